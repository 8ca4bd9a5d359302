/*
 * Ties a collection instance to its prefix: the link holds the fixture weakly and enters the
 * instance in that fixture's GC0. A flag records whether an entry exists, so that destruction or a
 * move to another prefix undoes only what was registered.
 */
#include "object_model/collection/Collection.hpp"

#include <cassert>

#include "core/utils/Exception.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"

namespace kvl::object_model {

swine_ptr<Fixture> CollectionLink::getFixture() const {
  swine_ptr<Fixture> fixture = m_fixture.lock();
  if (!fixture) THROWF(InternalException) << "Object instance inaccessible";
  return fixture;
}

AccessFlags CollectionLink::getLoadAccess() const noexcept {
  // Only no_cache is carried over; the other access flags of the link are dropped.
  return AccessFlags().set(AccessOptions::no_cache, m_access[AccessOptions::no_cache]);
}

void CollectionLink::registerWith(const void* instance, std::uint32_t opIndex, bool created) {
  const swine_ptr<Fixture> fixture = getFixture();
  GC0* gc0 = fixture->getGC0();
  // Without a GC0 the flag stays false, and unregisterOnDestroy later does nothing.
  if (!gc0) return;
  gc0->registerObject(const_cast<void*>(instance), opIndex, created);
  m_registered = true;
}

void CollectionLink::unregisterOnDestroy(const void* instance) noexcept {
  if (!m_registered) return;
  m_registered = false;
  // Locks directly because getFixture throws on an expired fixture, which would end the process in
  // this noexcept function.
  const swine_ptr<Fixture> fixture = m_fixture.lock();
  if (!fixture || !fixture->getGC0()) return;
  try {
    fixture->getGC0()->remove(const_cast<void*>(instance), false);
  } catch (...) {
    // A drop that failed leaves the collection where it was; the collector
    // list of the next commit names it again when it is still unreferenced.
  }
}

void CollectionLink::moveRegistration(const void* instance, std::uint32_t opIndex, const swine_ptr<Fixture>& source,
                                      const swine_ptr<Fixture>& target) {
  void* key = const_cast<void*>(instance);
  if (m_registered && source->getGC0()) source->getGC0()->unregister(key);
  // Reset first, so the flag stays false if the target has no GC0.
  m_registered = false;
  m_fixture = target;
  if (GC0* gc0 = target->getGC0()) {
    gc0->registerObject(key, opIndex, false);
    m_registered = true;
  }
}

void moveCollectionEntries(const swine_ptr<Fixture>& source, const swine_ptr<Fixture>& target,
                           std::uint64_t oldAddress, std::uint64_t newAddress) {
  target->getLangCacheView().moveFrom(source->getLangCacheView(), oldAddress, newAddress);
  AtomicContext* targetContext = target->getAtomicContext();
  AtomicContext* sourceContext = source->getAtomicContext();
  // Needs an atomic context on both sides; otherwise only the language cache entry moves to the
  // new address.
  if (targetContext && sourceContext) targetContext->replaceObject(*sourceContext, oldAddress, newAddress);
}

void throwReferencedElsewhere(const char* name) {
  THROWF(InputException) << name << " referenced in another prefix cannot be stored here";
  __builtin_unreachable();
}

}  // namespace kvl::object_model

/*
 * Keeps a hash set of memo objects without keeping them alive, so lookups and walks pass over
 * members whose object is gone. Values are checked for type on the way in, and a weak proxy is
 * swapped for its target before the buckets compare it. Changes that alter the set restore the
 * live iterators. The iterator loads its next live member during the end test and holds it until
 * next() hands it out or a change drops it.
 */
#include "object_model/set/WeakSet.hpp"

#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/WeakRefObjects.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/collection/ItemValues.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"

namespace kvl::object_model {

using python::PyTypeManager;
using python::shared_py_object;

namespace {

// What a lookup compares the members with: a weak proxy's target, else the
// value itself (which then equals no member unless == says so).
PyObject* probeOf(PyObject* value) {
  // A proxy without a target is compared as itself.
  PyObject* target = python::WeakProxy_Check(value) ? python::WeakProxy_target(value) : nullptr;
  return target ? target : value;
}

}  // namespace

std::uint32_t WeakSet::getGC0OpIndex() {
  static const std::uint32_t index = GC0::getSharedState()->addOps(
      toInt(kStorageClass),
      makeGC0Ops([](swine_ptr<Fixture>& fixture, std::uint64_t address) { WeakSet(fixture, address); }));
  return index;
}

WeakSet::WeakSet(const swine_ptr<Fixture>& fixture, AccessFlags access) : HashCollection(fixture, access) {
  registerWith(this, getGC0OpIndex(), true);
}

WeakSet::WeakSet(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access)
    : HashCollection(fixture, address, access) {
  registerWith(this, getGC0OpIndex(), false);
}

WeakSet::~WeakSet() { unregister(this); }

bool WeakSet::append(std::uint64_t hash, PyObject* value) {
  const std::optional<TypeId> id = PyTypeManager::get().tryGetTypeId(value);
  // A value whose type has no id becomes NULL_OBJECT and is refused by the default case.
  switch (id.value_or(TypeId::NULL_OBJECT)) {
    case TypeId::MEMO_OBJECT:
    case TypeId::KVL_WEAK_PROXY:
    case TypeId::KVL_MEMO_EXPIRED_REF:
    case TypeId::MEMO_IMMUTABLE_OBJECT:
      break;
    default:
      THROWF(InputException) << "weak_set only accepts memo object instances";
  }
  // The switch lets expired references through so that they get this message of their own.
  if (python::MemoExpiredRefObject_Check(value)) THROWF(InputException) << "Expected a memo object";
  // The hash is passed on as given while the value may be swapped for its target, so the caller
  // must hash a proxy as its target.
  if (!mutableBuckets().append(hash, probeOf(value))) return false;
  restoreIterators();
  return true;
}

bool WeakSet::add(std::uint64_t hash, PyObject* value) {
  getFixture()->onUpdated();
  return append(hash, value);
}

void WeakSet::insertAll(const WeakSet& other) {
  getFixture()->onUpdated();
  mutableBuckets().insertAll(other.buckets());
  restoreIterators();
}

bool WeakSet::has(std::uint64_t hash, PyObject* value) const {
  if (python::MemoExpiredRefObject_Check(value)) return false;
  return buckets().has(hash, probeOf(value));
}

bool WeakSet::remove(std::uint64_t hash, PyObject* value) {
  getFixture()->onUpdated();
  if (python::MemoExpiredRefObject_Check(value)) return false;
  if (!mutableBuckets().remove(hash, probeOf(value))) return false;
  restoreIterators();
  return true;
}

// Hides the base class's stored count: with three elements of which one is expired, this gives 2
// and getStoredCount() gives 3.
std::uint64_t WeakSet::size() const { return buckets().size(); }

void WeakSet::moveTo(const swine_ptr<Fixture>& target) { moveEmptyTo(this, getGC0OpIndex(), kName, target); }

std::shared_ptr<WeakSetIterator> WeakSet::getIterator(PyObject* owner) {
  auto iterator = std::make_shared<WeakSetIterator>(*this, owner);
  addIterator(iterator);
  return iterator;
}

WeakSetIterator::WeakSetIterator(WeakSet& set, PyObject* owner)
    : BaseIterator(owner, set.getLoadAccess()), m_set(set), m_walk(set.buckets()) {}

bool WeakSetIterator::hold() {
  // Repeated end tests reuse the held object, so next() returns the very one that isEnd() found.
  if (m_held) return true;
  const swine_ptr<Fixture> fixture = m_set.getFixture();
  // peek() leaves the walk on the member; only expired ones are taken here, and the live one is
  // taken by next().
  while (const o_typed_item* member = m_walk.peek()) {
    shared_py_object object = loadItem(fixture, *member, getAccess());
    // Gone since the walk found it live: read on.
    if (!python::MemoExpiredRefObject_Check(object.get())) {
      m_held = std::move(object);
      return true;
    }
    m_walk.take();
  }
  return false;
}

bool WeakSetIterator::isEnd() {
  settle();
  return !hold();
}

shared_py_object WeakSetIterator::next() {
  settle();
  if (!hold()) THROWF(InternalException) << "WeakSet iterator read past its end";
  // Without this step the following hold() would load the same member again.
  m_walk.take();
  return std::move(m_held);
}

void WeakSetIterator::restore() {
  // The change may have removed the held member. The walk has not stepped past it yet, so the next
  // hold() loads it again if it is still there.
  m_held = shared_py_object();
  if (!m_set.isNull()) m_walk.changed(m_set.buckets());
}

}  // namespace kvl::object_model

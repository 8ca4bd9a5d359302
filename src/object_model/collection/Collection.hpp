// What every persistent collection (List, Tuple, ByteArray, and the hash
// collections built on the same scaffolding) shares: the 12-byte object head
// of its root record, the link to its fixture and to the fixture's
// collector (GC0), relocation into another prefix, and the live-iterator
// list with its purge.
//
// Root record: every collection's root begins with o_object_base
// (object/ObjectHeader.hpp): u16 version 0, the reference counters (zero at
// creation), the instance word whose bits 0-13 carry the instance id of the
// unique allocation. The collection's UniqueAddress is (address << 14) | id.
//
// GC0 identity: the collector knows a collection by the address of its root
// record handle, which is also what the memspace lists as modified; every
// collection therefore keeps that handle at offset 0 of itself and has no
// virtual functions (asserted at registration). GC0 rows: one per type
// (T::getGC0OpIndex), all registered by registerCollectionGC0Rows
// (CollectionKinds.hpp) before a prefix is first opened.
//
// CollectionLink: the weak fixture reference, the access flags of the open
// (bit 3 no_cache) and the registered flag. getFixture raises
// InternalException "Object instance inaccessible" once the fixture is gone
// or the collection was invalidated.
//
// Thread safety: none; collections are used under the API lock, mutations
// also under a shared fixture lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/address/swine_ptr.hpp"
#include "object_model/object/ObjectHeader.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {

class CollectionLink {
public:
  CollectionLink() noexcept = default;
  CollectionLink(const swine_ptr<Fixture>& fixture, AccessFlags access) noexcept
      : m_fixture(fixture), m_access(access) {}

  // InternalException "Object instance inaccessible" when gone.
  swine_ptr<Fixture> getFixture() const;
  // Null when gone (no error).
  swine_ptr<Fixture> tryGetFixture() const noexcept { return m_fixture.lock(); }
  AccessFlags getAccess() const noexcept { return m_access; }
  // The no_cache bit alone: what member loads pass on.
  AccessFlags getLoadAccess() const noexcept;
  bool isRegistered() const noexcept { return m_registered; }

  // Enters the instance (its root handle) into the fixture's GC0 under the
  // row; created instances also join the innermost atomic frame. Without a
  // GC0 (a view) the flag stays false.
  void registerWith(const void* instance, std::uint32_t opIndex, bool created);
  // The in-memory object goes: GC0 decides whether the persisted collection
  // is dropped. Never throws.
  void unregisterOnDestroy(const void* instance) noexcept;
  // GC0 invalidate op: no fixture, not registered.
  void invalidate() noexcept {
    m_fixture.reset();
    m_registered = false;
  }
  // The GC0 registration (op index `opIndex`) of the instance moves from the
  // source fixture's GC0 to the target's, and so does the link.
  void moveRegistration(const void* instance, std::uint32_t opIndex, const swine_ptr<Fixture>& source,
                        const swine_ptr<Fixture>& target);
  void markDropped() noexcept { m_registered = false; }

private:
  weak_swine_ptr<Fixture> m_fixture;
  AccessFlags m_access;
  bool m_registered = false;
};

// The relocation steps that do not depend on the type: the language-cache
// entry and an active atomic context's registration are re-keyed from
// (source, old address) to (target, new address).
void moveCollectionEntries(const swine_ptr<Fixture>& source, const swine_ptr<Fixture>& target,
                           std::uint64_t oldAddress, std::uint64_t newAddress);

// A persisted collection of another prefix still referenced there cannot be
// stored here: neither moved nor referenced across prefixes.
[[noreturn]] void throwReferencedElsewhere(const char* name);

// Live iterators: weak references to the iterators handed out.
template <typename Iterator>
class LiveIterators {
public:
  // Drops the references that can no longer be locked (order kept); true
  // when none is left.
  bool removeExpired() {
    m_items.erase(std::remove_if(m_items.begin(), m_items.end(),
                                 [](const std::weak_ptr<Iterator>& item) { return item.expired(); }),
                  m_items.end());
    return m_items.empty();
  }
  void add(const std::shared_ptr<Iterator>& iterator) {
    removeExpired();
    m_items.push_back(iterator);
  }
  // Restores every live iterator, in list order.
  void restoreAll() {
    if (removeExpired()) return;
    for (const auto& item : m_items) {
      if (auto iterator = item.lock()) iterator->restore();
    }
  }
  // Flags every live iterator for a restore at its next step.
  void flagAll() {
    if (removeExpired()) return;
    for (const auto& item : m_items) {
      if (auto iterator = item.lock()) iterator->setRestoreFlag();
    }
  }
  std::size_t size() const noexcept { return m_items.size(); }

private:
  std::vector<std::weak_ptr<Iterator>> m_items;
};

}  // namespace kvl::object_model

// VObjectCache: the engine objects of one fixture that are expensive to open
// and reached again and again by the address of their persisted record (the
// tag index, inverted lists, class field masks). Entries hold their objects
// weakly; every object the cache builds is pinned in the workspace's
// SharedObjectRing, which keeps recently built objects alive while nobody
// else holds them. Asking again for a live object gives the same object.
//
// A cached type T provides getAddress() (its record's address), commit()
// (write pending in-memory changes, then drop its mappings) and, when pulled
// detachable, detach() (drop its mappings so that it re-reads storage).
//
// The cache follows the fixture's life:
//   commit, beginAtomic  run every live object's commit hook (beginAtomic then
//                        opens a frame of addresses);
//   detach               after refreshes and at the end or cancel of an atomic
//                        section: run every detach hook; objects without one
//                        are forgotten (unpinned, entry erased), so their
//                        next pull builds them again from storage;
//   endAtomic            the section's frame moves into the enclosing one;
//   cancelAtomic         the objects pulled or found in the section are
//                        forgotten.
// Every walk also erases the entries whose objects have expired. A hook may
// pull, find or erase entries of this cache: the walks work from a copy of
// the addresses. A hook that raises ends the walk; entries walked before stay
// as they were left.
//
// An object is unpinned only through its own pin: a pin evicted while the
// object lived on elsewhere may have left its slot to another object.
//
// When the cache goes (its fixture is destroyed) it unpins its live
// objects, so that none of them outlives the fixture through the shared
// ring; the ring must outlive every cache built on it.
//
// Errors: tryFind / findOrPull of a live entry of another type raise
// InternalException "VObjectCache: object of another type at address <a>".
//
// Thread safety: none; used under the fixture's locks and the API lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/vspace/SharedObjectRing.hpp"

namespace kvl {

class Memspace;

class VObjectCache {
public:
  VObjectCache(Memspace& memspace, SharedObjectRing& ring) : m_memspace(memspace), m_ring(ring) {}
  VObjectCache(const VObjectCache&) = delete;
  VObjectCache& operator=(const VObjectCache&) = delete;
  ~VObjectCache();

  // Builds a new T from the arguments, pins and caches it.
  template <typename T, typename... Args>
  std::shared_ptr<T> pull(bool detachable, Args&&... args) {
    makeRoom();
    auto object = std::make_shared<T>(std::forward<Args>(args)...);
    T* raw = object.get();
    std::function<void()> detach_hook;
    if (detachable) detach_hook = [raw] { raw->detach(); };
    insert(raw->getAddress(), typeid(T), object, std::move(detach_hook), [raw] { raw->commit(); });
    return object;
  }

  // The live object at the address, else a new one from pull.
  template <typename T, typename... Args>
  std::shared_ptr<T> findOrPull(std::uint64_t address, bool detachable, Args&&... args) {
    if (auto found = tryFind<T>(address)) return found;
    return pull<T>(detachable, std::forward<Args>(args)...);
  }

  // The live object at the address, or null; never builds one.
  template <typename T>
  std::shared_ptr<T> tryFind(std::uint64_t address) {
    return std::static_pointer_cast<T>(find(address, typeid(T)));
  }

  // Forgets the entry at the address (no-op when absent).
  void erase(std::uint64_t address);

  void commit();
  void detach();
  void beginAtomic();
  void endAtomic();
  void cancelAtomic();

  Memspace& getMemspace() const noexcept { return m_memspace; }
  SharedObjectRing& getRing() const noexcept { return m_ring; }
  std::size_t size() const noexcept { return m_entries.size(); }
  std::size_t getFrameCount() const noexcept { return m_frames.size(); }

private:
  struct Entry {
    std::function<void()> m_detach;
    std::function<void()> m_commit;
    std::uint32_t m_ring_index = 0;
    std::weak_ptr<void> m_object;
    const std::type_info* m_type = nullptr;
  };
  using EntryMap = std::unordered_map<std::uint64_t, Entry>;

  void makeRoom();
  void insert(std::uint64_t address, const std::type_info& type, std::shared_ptr<void> object,
              std::function<void()> detach_hook, std::function<void()> commit_hook);
  std::shared_ptr<void> find(std::uint64_t address, const std::type_info& type);
  void noteInFrame(std::uint64_t address);
  // Unpins (when live) and erases the entry.
  void forget(EntryMap::iterator entry);
  // Runs `visit` on each entry live at its turn, erasing expired ones.
  void walk(const std::function<void(std::uint64_t address, Entry& entry)>& visit);
  void runCommitHooks();

  Memspace& m_memspace;
  SharedObjectRing& m_ring;
  EntryMap m_entries;
  std::vector<std::unordered_set<std::uint64_t>> m_frames;
};

}  // namespace kvl

// PageMap<Lock>: the versions of one kind of page lock (DP_Lock, BoundaryLock,
// WideLock) that a page cache knows, keyed by (page number, state number):
// the page of the lock's first byte and the state whose content it holds.
//
// The map holds weak references only and never keeps a lock alive. An entry
// whose lock has expired still tells that a version of the range exists at
// that state, and of which extent (the lock's size when it was set): the
// cache rebuilds exactly that extent, or builds the range anew, on demand.
//
// find(page, state) answers the page's entry with the greatest state at or
// below `state`: a lookup at S sees the newest version not newer than S.
// Pages are hashed (open addressing, see PageHashMap); each page keeps its
// few versions sorted by state, so a lookup costs one hash probe and a short
// scan whatever the map holds.
// Compound changes (look up, re-key, replace) run under one exclusive lock
// through edit(), whose Editor works on the entries.
//
// Thread safety: a reader-writer spin lock (lookups are short and writers
// rare); lookups hold it shared only while they search and copy the
// reference, every change holds it exclusive. forEach runs its callback under
// the shared lock. Never hold two page maps' locks at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/memory/cache/InlineVector.hpp"
#include "core/memory/cache/PageHashMap.hpp"
#include "core/utils/SpinSharedMutex.hpp"

namespace kvl {

template <typename Lock>
class PageMap {
public:
  struct Entry {
    std::uint32_t state;
    std::weak_ptr<Lock> lock;
    // Size of the lock set here (0 for none).
    std::uint64_t extent;
    // The buffer of the lock set here: find has its first bytes fetched while
    // it takes the lock's reference (a hint, never read through).
    const void* buffer;
  };
  // A page's versions, oldest first.
  using Versions = InlineVector<Entry>;
  using Map = PageHashMap<Versions>;

  // Changes of the entries under the exclusive lock (see edit()). Entry
  // pointers stay valid until the next change.
  class Editor {
  public:
    Editor(Map& map, std::size_t& count, std::vector<std::uint64_t>& noted) noexcept
        : m_map(map), m_count(count), m_noted(noted) {}
    // The entry of `page` with the greatest state at or below `state`.
    Entry* find(std::uint64_t page, std::uint32_t state);
    Entry* findExact(std::uint64_t page, std::uint32_t state);
    // Sets (page, state) to the lock (null: an expired entry), replacing
    // what was there.
    void set(std::uint64_t page, std::uint32_t state, const std::shared_ptr<Lock>& lock);
    // Removes exactly (page, state); throws when it is missing.
    void erase(std::uint64_t page, std::uint32_t state);
    bool eraseIfPresent(std::uint64_t page, std::uint32_t state);

  private:
    Map& m_map;
    std::size_t& m_count;
    std::vector<std::uint64_t>& m_noted;
  };

  explicit PageMap(std::uint32_t page_shift) noexcept : m_page_shift(page_shift) {}
  PageMap(const PageMap&) = delete;
  PageMap& operator=(const PageMap&) = delete;

  // True when the page has an entry at or below `state`: `found_state` is its
  // state, `lock` its lock (null when expired) and `extent`, when given, the
  // size of the lock that was set. The bytes [fetch_offset, fetch_offset +
  // fetch_size) of the lock's buffer (up to kMaxFetch of them), which the
  // caller reads next, are fetched while the lock's reference is taken.
  bool find(std::uint64_t page, std::uint32_t state, std::uint32_t& found_state, std::shared_ptr<Lock>& lock,
            std::uint64_t* extent = nullptr, std::uint64_t fetch_offset = 0, std::uint64_t fetch_size = 1) const;
  static constexpr std::uint64_t kMaxFetch = 1024;
  // Sets the entry (lock address >> page shift, state).
  void insert(std::uint32_t state, const std::shared_ptr<Lock>& lock);
  void insert(std::uint64_t page, std::uint32_t state, const std::shared_ptr<Lock>& lock);
  // Removes exactly (page, state); InternalException "Attempt to erase
  // non-existing lock from PageMap" when there is no such entry.
  void erase(std::uint64_t page, std::uint32_t state);
  // Removes the entry (page, state) if there is one.
  void eraseIfPresent(std::uint64_t page, std::uint32_t state);
  void clear();
  // Calls back for every entry whose lock is alive.
  void forEach(const std::function<void(Lock&)>& callback) const;
  // Number of entries.
  std::size_t size() const;
  // For each page, from its oldest entry on, drops the expired entries at or
  // below `state`, stopping at the first live or newer one.
  void cleanup(std::uint32_t state);
  // The same for the pages given an entry since the last clean-up only (a
  // commit's: an expired entry keeps its lock's memory, though not its
  // buffer, until it goes).
  void cleanupNoted(std::uint32_t state);

  template <typename F>
  decltype(auto) edit(F&& f) {
    std::lock_guard<SpinSharedMutex> guard(m_lock);
    Editor editor(m_map, m_count, m_noted);
    return std::forward<F>(f)(editor);
  }

private:
  std::uint32_t m_page_shift;
  mutable SpinSharedMutex m_lock;
  Map m_map;
  std::size_t m_count = 0;
  // Pages given an entry since the last clean-up, repeats included while
  // they are no more than the entries (then every page is looked at).
  std::vector<std::uint64_t> m_noted;
  // With the page's entries: drops the expired ones at or below `state` from
  // the oldest on; false when none is left.
  bool cleanupPage(Versions& versions, std::uint32_t state);
};

class DP_Lock;
class BoundaryLock;
class WideLock;
extern template class PageMap<DP_Lock>;
extern template class PageMap<BoundaryLock>;
extern template class PageMap<WideLock>;

}  // namespace kvl

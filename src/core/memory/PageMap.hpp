// PageMap<Lock>: the versions of one kind of page lock (DP_Lock, BoundaryLock,
// WideLock) that a page cache knows, keyed by (page number, state number):
// the page of the lock's first byte and the state whose content it holds.
//
// The map holds weak references only and never keeps a lock alive. An entry
// whose lock has expired still tells that a version of the page exists at
// that state (the cache rebuilds it from storage on demand).
//
// find(page, state) answers the page's entry with the greatest state at or
// below `state`: a lookup at S sees the newest version not newer than S.
// Compound changes (look up, re-key, replace) run under one exclusive lock
// through edit(), whose Editor works on the raw map.
//
// Thread safety: a reader-writer lock; lookups hold it shared only while they
// search and copy the reference, every change holds it exclusive. forEach runs
// its callback under the shared lock. Never hold two page maps' locks at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace kvl {

template <typename Lock>
class PageMap {
public:
  using Key = std::pair<std::uint64_t, std::uint32_t>;
  using Map = std::map<Key, std::weak_ptr<Lock>>;

  // Changes of the raw map under the exclusive lock (see edit()).
  class Editor {
  public:
    explicit Editor(Map& map) noexcept : m_map(map) {}
    // The entry of `page` with the greatest state at or below `state`.
    typename Map::iterator find(std::uint64_t page, std::uint32_t state);
    typename Map::iterator findExact(std::uint64_t page, std::uint32_t state) { return m_map.find({page, state}); }
    typename Map::iterator end() noexcept { return m_map.end(); }
    // Sets (page, state) to the lock, replacing what was there.
    void set(std::uint64_t page, std::uint32_t state, const std::shared_ptr<Lock>& lock) {
      m_map.insert_or_assign(Key{page, state}, lock);
    }
    // Removes exactly (page, state); throws when it is missing.
    void erase(std::uint64_t page, std::uint32_t state);
    void erase(typename Map::iterator it) { m_map.erase(it); }
    Map& raw() noexcept { return m_map; }

  private:
    Map& m_map;
  };

  explicit PageMap(std::uint32_t page_shift) noexcept : m_page_shift(page_shift) {}
  PageMap(const PageMap&) = delete;
  PageMap& operator=(const PageMap&) = delete;

  // True when the page has an entry at or below `state`: `found_state` is its
  // state and `lock` its lock, null when expired.
  bool find(std::uint64_t page, std::uint32_t state, std::uint32_t& found_state, std::shared_ptr<Lock>& lock) const;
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
  std::size_t size() const;
  // For each page, from its oldest entry on, drops the expired entries at or
  // below `state`, stopping at the first live or newer one.
  void cleanup(std::uint32_t state);

  template <typename F>
  decltype(auto) edit(F&& f) {
    std::unique_lock<std::shared_mutex> guard(m_lock);
    Editor editor(m_map);
    return std::forward<F>(f)(editor);
  }

private:
  std::uint32_t m_page_shift;
  mutable std::shared_mutex m_lock;
  Map m_map;
};

class DP_Lock;
class BoundaryLock;
class WideLock;
extern template class PageMap<DP_Lock>;
extern template class PageMap<BoundaryLock>;
extern template class PageMap<WideLock>;

}  // namespace kvl

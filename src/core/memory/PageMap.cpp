/*
 * Keeps weak references to page locks in a map ordered by page, then state, so that one page's
 * versions are neighbours and a lookup is a binary search plus at most one step back. Public
 * methods take the reader-writer lock themselves, while Editor and findAtOrBelow expect the caller
 * to hold it.
 */
#include "core/memory/PageMap.hpp"

#include <limits>

#include "core/memory/BoundaryLock.hpp"
#include "core/memory/DP_Lock.hpp"
#include "core/memory/WideLock.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

// The first entry not below (page, state) is the answer when its key is
// exact; otherwise the entry just before it, when it belongs to the page.
template <typename Map>
typename Map::iterator findAtOrBelow(Map& map, std::uint64_t page, std::uint32_t state) {
  // With entries (7, 3), (7, 8) and (9, 1), a search for (7, 5) lands on (7, 8) and steps back to
  // (7, 3). A search for (9, 0) lands on (9, 1) and steps back to page 7, so it finds nothing.
  auto it = map.lower_bound({page, state});
  if (it != map.end() && it->first.first == page && it->first.second == state) return it;
  if (it == map.begin()) return map.end();
  --it;
  return it->first.first == page ? it : map.end();
}

}  // namespace

template <typename Lock>
typename PageMap<Lock>::Map::iterator PageMap<Lock>::Editor::find(std::uint64_t page, std::uint32_t state) {
  return findAtOrBelow(m_map, page, state);
}

template <typename Lock>
void PageMap<Lock>::Editor::erase(std::uint64_t page, std::uint32_t state) {
  auto it = m_map.find({page, state});
  if (it == m_map.end()) THROWF(InternalException) << "Attempt to erase non-existing lock from PageMap";
  m_map.erase(it);
}

template <typename Lock>
bool PageMap<Lock>::find(std::uint64_t page, std::uint32_t state, std::uint32_t& found_state,
                         std::shared_ptr<Lock>& lock) const {
  std::shared_lock<std::shared_mutex> guard(m_lock);
  // The cast only satisfies the helper's signature; it changes nothing, so the shared lock is
  // enough.
  auto it = findAtOrBelow(const_cast<Map&>(m_map), page, state);
  if (it == m_map.end()) return false;
  found_state = it->first.second;
  lock = it->second.lock();
  return true;
}

template <typename Lock>
void PageMap<Lock>::insert(std::uint32_t state, const std::shared_ptr<Lock>& lock) {
  // Takes no guard here: the overload locks m_lock, which is not recursive.
  insert(lock->getAddress() >> m_page_shift, state, lock);
}

template <typename Lock>
void PageMap<Lock>::insert(std::uint64_t page, std::uint32_t state, const std::shared_ptr<Lock>& lock) {
  std::unique_lock<std::shared_mutex> guard(m_lock);
  m_map.insert_or_assign(Key{page, state}, lock);
}

template <typename Lock>
void PageMap<Lock>::erase(std::uint64_t page, std::uint32_t state) {
  std::unique_lock<std::shared_mutex> guard(m_lock);
  // Uses an Editor directly because edit() would lock m_lock a second time.
  Editor(m_map).erase(page, state);
}

template <typename Lock>
void PageMap<Lock>::eraseIfPresent(std::uint64_t page, std::uint32_t state) {
  std::unique_lock<std::shared_mutex> guard(m_lock);
  m_map.erase({page, state});
}

template <typename Lock>
void PageMap<Lock>::clear() {
  std::unique_lock<std::shared_mutex> guard(m_lock);
  m_map.clear();
}

template <typename Lock>
void PageMap<Lock>::forEach(const std::function<void(Lock&)>& callback) const {
  std::shared_lock<std::shared_mutex> guard(m_lock);
  for (const auto& [key, weak] : m_map) {
    // Holding a strong reference keeps the lock alive during the call. The callback must not
    // change this map, as that would wait for the shared lock held here.
    if (auto lock = weak.lock()) callback(*lock);
  }
}

template <typename Lock>
std::size_t PageMap<Lock>::size() const {
  std::shared_lock<std::shared_mutex> guard(m_lock);
  // Expired entries count too.
  return m_map.size();
}

template <typename Lock>
void PageMap<Lock>::cleanup(std::uint32_t state) {
  std::unique_lock<std::shared_mutex> guard(m_lock);
  auto it = m_map.begin();
  while (it != m_map.end()) {
    const std::uint64_t page = it->first.first;
    // From the page's oldest entry: expired ones at or below the state go,
    // until a live or newer one; the page's later entries stay.
    while (it != m_map.end() && it->first.first == page && it->first.second <= state && it->second.expired()) {
      // For state 6 and a page with states 2 (expired), 4 (live) and 5 (expired), only 2 goes.
      it = m_map.erase(it);
    }
    // The inner loop already reached the next page's first entry, so no search is needed.
    if (it == m_map.end() || it->first.first != page) continue;
    // Here page + 1 would wrap to 0 and restart the walk from the first page.
    if (page == std::numeric_limits<std::uint64_t>::max()) break;
    it = m_map.lower_bound({page + 1, 0});
  }
}

// The member definitions above are visible only here, so another lock type needs its own
// instantiation line.
template class PageMap<DP_Lock>;
template class PageMap<BoundaryLock>;
template class PageMap<WideLock>;

}  // namespace kvl

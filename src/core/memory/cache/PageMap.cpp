/*
 * Keeps each page's versions sorted by state and answers lookups with the newest one not above the
 * state asked for. Single changes go through edit() and its Editor, which updates the map, the
 * entry count and the list of noted pages together under one exclusive hold. The clean-ups read
 * that count and list to choose between visiting the noted pages and walking the whole map, so the
 * three must change in step.
 */
#include "core/memory/cache/PageMap.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/memory/cache/BoundaryLock.hpp"
#include "core/memory/cache/DP_Lock.hpp"
#include "core/memory/cache/WideLock.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/Prefetch.hpp"

namespace kvl {

namespace {

// The last version at or below the state, in a page's versions (oldest
// first); null when all are newer. A page has few versions: a scan from the
// newest end is the fastest search.
template <typename Versions>
auto* atOrBelow(Versions& versions, std::uint32_t state) {
  // With states 3, 5 and 9, a lookup at 7 passes 9 and stops at 5; a lookup at 2 passes all three
  // and gets null.
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    if (it->state <= state) return &*it;
  }
  return static_cast<decltype(&versions.front())>(nullptr);
}

}  // namespace

template <typename Lock>
typename PageMap<Lock>::Entry* PageMap<Lock>::Editor::find(std::uint64_t page, std::uint32_t state) {
  auto it = m_map.find(page);
  return it == m_map.end() ? nullptr : atOrBelow(it->second, state);
}

// Takes the nearest entry at or below the state and then insists on equality: with states 3 and 9,
// asking for 5 reaches 3 and yields null.
template <typename Lock>
typename PageMap<Lock>::Entry* PageMap<Lock>::Editor::findExact(std::uint64_t page, std::uint32_t state) {
  Entry* entry = find(page, state);
  return entry && entry->state == state ? entry : nullptr;
}

template <typename Lock>
void PageMap<Lock>::Editor::set(std::uint64_t page, std::uint32_t state, const std::shared_ptr<Lock>& lock) {
  Versions& versions = m_map[page];
  // Walks back past newer versions, so the insert keeps the order that the lookups rely on. With
  // states 3, 5 and 9, setting 7 stops between 5 and 9, while setting 5 finds it just before the
  // position and replaces it.
  auto it = versions.end();
  while (it != versions.begin() && std::prev(it)->state > state) --it;
  // Size and buffer are copied out now because the entry keeps a weak reference only, and they are
  // still wanted once the lock has expired.
  const std::uint64_t extent = lock ? lock->getSize() : 0;
  const void* buffer = lock ? lock->getBuffer() : nullptr;
  if (it != versions.begin() && std::prev(it)->state == state) {
    std::prev(it)->lock = lock;
    std::prev(it)->extent = extent;
    std::prev(it)->buffer = buffer;
    return;
  }
  versions.insert(it, Entry{state, lock, extent, buffer});
  ++m_count;
  // The list stops growing once it is longer than the entry count, which bounds it when one entry
  // is set and erased over and over. Further sets and erases leave it longer, so an incomplete
  // list is never mistaken for a full one: cleanupNoted then walks the map.
  if (m_noted.size() <= m_count) m_noted.push_back(page);
}

template <typename Lock>
bool PageMap<Lock>::Editor::eraseIfPresent(std::uint64_t page, std::uint32_t state) {
  auto it = m_map.find(page);
  if (it == m_map.end()) return false;
  Versions& versions = it->second;
  for (auto entry = versions.begin(); entry != versions.end(); ++entry) {
    if (entry->state != state) continue;
    versions.erase(entry);
    --m_count;
    // The page leaves the map with its last version. This ends the use of `versions`, which refers
    // into the erased slot.
    if (versions.empty()) m_map.erase(it);
    return true;
  }
  return false;
}

template <typename Lock>
void PageMap<Lock>::Editor::erase(std::uint64_t page, std::uint32_t state) {
  if (!eraseIfPresent(page, state)) {
    THROWF(InternalException) << "Attempt to erase non-existing lock from PageMap";
  }
}

// A true result may still come with a null lock, when the entry's lock has expired. On false, none
// of the outputs is written.
template <typename Lock>
bool PageMap<Lock>::find(std::uint64_t page, std::uint32_t state, std::uint32_t& found_state,
                         std::shared_ptr<Lock>& lock, std::uint64_t* extent, std::uint64_t fetch_offset,
                         std::uint64_t fetch_size) const {
  std::shared_lock<SpinSharedMutex> guard(m_lock);
  auto it = m_map.find(page);
  if (it == m_map.end()) return false;
  const Entry* entry = atOrBelow(it->second, state);
  if (!entry) return false;
  found_state = entry->state;
  // The page is mapped to be read or written next: the bytes asked for are
  // on their way while the lock (another cache miss) is reached. A prefetch
  // never faults, whatever became of the buffer.
  if (entry->buffer) {
    constexpr std::uintptr_t kLine = 64;
    const auto from = reinterpret_cast<std::uintptr_t>(entry->buffer) + fetch_offset;
    const auto to = from + std::min(std::max<std::uint64_t>(fetch_size, 1), kMaxFetch);
    // Starts at the line that holds the first byte. For a buffer at 4096, offset 100 and size 200,
    // the bytes are 4196 to 4395 and the lines fetched start at 4160, 4224, 4288 and 4352.
    for (std::uintptr_t at = from & ~(kLine - 1); at < to; at += kLine) {
      prefetchLine(reinterpret_cast<const void*>(at));
    }
  }
  lock = entry->lock.lock();
  if (extent) *extent = entry->extent;
  return true;
}

// The lock must not be null, as its address gives the page: with a shift of 12, address 0x5010
// goes under page 5.
template <typename Lock>
void PageMap<Lock>::insert(std::uint32_t state, const std::shared_ptr<Lock>& lock) {
  insert(lock->getAddress() >> m_page_shift, state, lock);
}

template <typename Lock>
void PageMap<Lock>::insert(std::uint64_t page, std::uint32_t state, const std::shared_ptr<Lock>& lock) {
  edit([&](Editor& editor) { editor.set(page, state, lock); });
}

template <typename Lock>
void PageMap<Lock>::erase(std::uint64_t page, std::uint32_t state) {
  edit([&](Editor& editor) { editor.erase(page, state); });
}

template <typename Lock>
void PageMap<Lock>::eraseIfPresent(std::uint64_t page, std::uint32_t state) {
  edit([&](Editor& editor) { editor.eraseIfPresent(page, state); });
}

template <typename Lock>
void PageMap<Lock>::clear() {
  std::lock_guard<SpinSharedMutex> guard(m_lock);
  m_map.clear();
  m_count = 0;
  m_noted.clear();
}

// The callback must not change this map, since a change needs the same lock exclusive while this
// thread holds it shared. The strong reference keeps each lock alive during its call.
template <typename Lock>
void PageMap<Lock>::forEach(const std::function<void(Lock&)>& callback) const {
  std::shared_lock<SpinSharedMutex> guard(m_lock);
  for (const auto& [page, versions] : m_map) {
    for (const Entry& entry : versions) {
      if (auto lock = entry.lock.lock()) callback(*lock);
    }
  }
}

template <typename Lock>
std::size_t PageMap<Lock>::size() const {
  std::shared_lock<SpinSharedMutex> guard(m_lock);
  return m_count;
}

template <typename Lock>
bool PageMap<Lock>::cleanupPage(Versions& versions, std::uint32_t state) {
  // Only a leading run goes. With 2 expired, 4 live and 6 expired, a clean-up at 10 drops 2 and
  // stops at 4, so 6 stays.
  auto keep = versions.begin();
  while (keep != versions.end() && keep->state <= state && keep->lock.expired()) ++keep;
  m_count -= static_cast<std::size_t>(keep - versions.begin());
  versions.erase(versions.begin(), keep);
  return !versions.empty();
}

template <typename Lock>
void PageMap<Lock>::cleanup(std::uint32_t state) {
  std::lock_guard<SpinSharedMutex> guard(m_lock);
  for (auto it = m_map.begin(); it != m_map.end();) {
    it = cleanupPage(it->second, state) ? std::next(it) : m_map.erase(it);
  }
  m_noted.clear();
}

template <typename Lock>
void PageMap<Lock>::cleanupNoted(std::uint32_t state) {
  std::lock_guard<SpinSharedMutex> guard(m_lock);
  if (m_noted.size() > m_count) {
    // More entries were set than the map holds: one pass over the map costs
    // less than the list.
    for (auto it = m_map.begin(); it != m_map.end();) {
      it = cleanupPage(it->second, state) ? std::next(it) : m_map.erase(it);
    }
  } else {
    // A page may be listed twice; if its first visit removed it, the second finds nothing and
    // moves on.
    for (const std::uint64_t page : m_noted) {
      auto it = m_map.find(page);
      if (it != m_map.end() && !cleanupPage(it->second, state)) m_map.erase(it);
    }
  }
  m_noted.clear();
}

// The methods are defined in this source file, so another lock type needs its own line here to
// link.
template class PageMap<DP_Lock>;
template class PageMap<BoundaryLock>;
template class PageMap<WideLock>;

}  // namespace kvl

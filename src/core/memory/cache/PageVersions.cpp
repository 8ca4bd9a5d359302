/*
 * Records which locks hold bytes of each page at each state, and answers from that whether a copy
 * is still current, whether a range lock owns an address and whether several locks' bytes need
 * reconciling. note() adds versions and holders; dropHolder, erase and the clean-ups take them
 * away. Each change brings the page's summary of its newest version and the shared and range
 * totals up to date through summarize and recount, and queries test these first to avoid scanning.
 * m_lock guards it all, and the methods ending in Locked expect the caller to hold it. Holders are
 * weak references, so a query takes a strong one before it reads a holder's bytes.
 */
#include "core/memory/cache/PageVersions.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "core/memory/cache/PageLock.hpp"

namespace kvl {

const PageVersions::Version* PageVersions::atOrBelow(const Versions& versions, std::uint32_t state) noexcept {
  // A page has few versions: a scan from the newest end is the fastest.
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    if (it->state <= state) return &*it;
  }
  return nullptr;
}

// The versions are sorted, so the scan ends at the first state below the wanted one: looking for 5
// among 3, 7 and 9 passes 9 and 7 and gives up at 3.
PageVersions::Version* PageVersions::exactly(Versions& versions, std::uint32_t state) noexcept {
  for (auto it = versions.rbegin(); it != versions.rend() && it->state >= state; ++it) {
    if (it->state == state) return &*it;
  }
  return nullptr;
}

// Condenses the range holders of the newest version into a few numbers that mayOwn can test
// without a scan. In a 4096-byte page at 0x3000, a range [0x2800, 0x3400) gives head_end 1024, a
// range [0x3C00, 0x5000) gives tail_begin 3072, and [0x3100, 0x3200) only sets inner. Expired
// holders are counted too, so the summary can claim an owner that is gone, which costs a lookup
// but hides no live one.
PageVersions::Newest PageVersions::summaryOf(std::uint64_t page_number, const Versions& versions) const noexcept {
  Newest newest;
  const std::uint64_t page_size = std::uint64_t{1} << m_page_shift;
  // A tail that begins at the page's end means that no range holder reaches the end.
  newest.tail_begin = static_cast<std::uint32_t>(page_size);
  if (!versions.empty()) {
    const Version& version = versions.back();
    const std::uint64_t page_begin = page_number << m_page_shift;
    const std::uint64_t page_end = page_begin + page_size;
    newest.state = version.state;
    newest.shared = isShared(version);
    for (const Holder& h : version.holders) {
      // Ranges are half open: a holder that ends exactly where the page begins has no byte in it.
      if (!h.range || h.end <= page_begin || h.begin >= page_end) continue;
      // A holder that covers the whole page passes this test and the next, giving head_end the
      // page size and tail_begin 0.
      if (h.begin <= page_begin) {
        newest.head_end = std::max(newest.head_end, static_cast<std::uint32_t>(std::min(h.end, page_end) - page_begin));
      }
      if (h.end >= page_end) {
        newest.tail_begin =
            std::min(newest.tail_begin, static_cast<std::uint32_t>(std::max(h.begin, page_begin) - page_begin));
      }
      if (h.begin > page_begin && h.end < page_end) newest.inner = true;
    }
  }
  return newest;
}

// May answer true without an owner, and the caller then has to look closer. With head_end 1024 and
// tail_begin 3072, 256 bytes at offset 512 end at 768 and may be owned; 100 bytes at offset 1000
// end at 1100, fit in neither part and are not. An inner range, or bytes running past the page,
// always gives true because the summary has no exact bounds for them.
bool PageVersions::mayOwn(std::uint64_t page_number, const Newest& newest, std::uint64_t address,
                          std::uint64_t size) const noexcept {
  const std::uint64_t page_begin = page_number << m_page_shift;
  const std::uint64_t offset = address - page_begin;
  if (newest.inner || offset + size > (std::uint64_t{1} << m_page_shift)) return true;
  return offset + size <= newest.head_end || offset >= newest.tail_begin;
}

// Moves the totals from one version's old counts to its new ones, so callers take `was` before
// they touch the holders. The separate load and store are enough only because callers hold the
// lock exclusive. With a total of 10, a version going from 2 range holders to 3 gives 10 - 2 + 3 =
// 11.
void PageVersions::recount(std::uint64_t page, std::uint32_t state, const Counts& was, const Counts& now) {
  if (was.shared != now.shared) {
    if (now.shared) {
      // The set is keyed by state first, then page, which lets unsettledSharedVersions start at a
      // given state.
      m_shared_versions.emplace(state, page);
    } else {
      m_shared_versions.erase({state, page});
    }
  }
  assert(m_shared_versions.size() == m_shared.load(std::memory_order_relaxed) - (was.shared ? 1 : 0) +
                                         (now.shared ? 1 : 0));
  m_shared.store(m_shared_versions.size(), std::memory_order_release);
  m_range_holders.store(m_range_holders.load(std::memory_order_relaxed) - was.ranges + now.ranges,
                        std::memory_order_release);
}

// Lists `holder` for `state` on each page of [first, end), adding the version where it is missing.
// A null holder records just that the version exists. A lock that is already listed moves to the
// end of the list, so the last entry is always the one noted most recently, as isLatest expects.
void PageVersions::note(std::uint64_t first, std::uint64_t end, std::uint32_t state,
                        const std::shared_ptr<PageLock>& holder, bool range) {
  assert(first < end);
  std::lock_guard<SpinSharedMutex> guard(m_lock);
  bool changed = false;
  bool range_listed = false;
  for (std::uint64_t page = first; page < end; ++page) {
    Page& entry = m_pages[page];
    // The flag keeps a page from being listed twice between clean-ups; cleanupPage resets it.
    if (!entry.noted) {
      entry.noted = true;
      m_noted.push_back(page);
    }
    Versions& versions = entry.versions;
    auto it = versions.end();
    while (it != versions.begin() && std::prev(it)->state > state) --it;
    if (it == versions.begin() || std::prev(it)->state != state) {
      // Steps past the inserted version, so that std::prev(it) is the version for `state` whether
      // it was found or just added.
      it = std::next(versions.insert(it, Version{state, {}, {}}));
      changed = true;
    }
    if (!holder) {
      // Needed even without a holder: a newly added version may now be the page's newest, and the
      // summary must describe that one.
      summarize(page, entry);
      continue;
    }
    auto& holders = std::prev(it)->holders;
    const Counts was = countsOf(*std::prev(it));
    // Expired holders go as new ones come; the newest is last.
    bool listed = false;
    // Removes the holder's own earlier entry along with the expired ones, and remembers in
    // `listed` that it was there: listing it again is then no change in itself.
    holders.erase(std::remove_if(holders.begin(), holders.end(),
                                 [&](const Holder& h) {
                                   auto lock = h.lock.lock();
                                   if (lock == holder) listed = true;
                                   return !lock || lock == holder;
                                 }),
                  holders.end());
    holders.push_back(
        Holder{holder, range, holder->getAddress(), holder->getAddress() + holder->getSize(), holder.get()});
    // A range holder listed anew holds its own record's bytes only (records
    // are mapped whole and never overlap): no page lock serving another
    // record changes by it (see Prefix::getMappingGeneration).
    changed = changed || (!listed && !range);
    range_listed = range_listed || (!listed && range);
    recount(page, state, was, countsOf(*std::prev(it)));
    summarize(page, entry);
  }
  if (changed) {
    // The new version or holder changes what a mapping of these pages
    // shows, and of no other page.
    advancePages(first, end);
  } else if (range_listed) {
    m_holder_generation.fetch_add(1, std::memory_order_acq_rel);
  }
}

// Tells whether [first, end) has no version in (since, state]. With `copy` it also checks the
// version at `since` itself: if other live locks hold that version and the copy is not among them,
// their bytes may be missing from it and the answer is false. Pages without an entry count as
// unchanged.
bool PageVersions::unchangedSinceLocked(std::uint64_t first, std::uint64_t end, std::uint32_t since,
                                        std::uint32_t state, const PageLock* copy) const {
  if (m_pages.empty() || (since >= state && !copy)) return true;
  for (std::uint64_t page = first; page < end; ++page) {
    auto it = m_pages.find(page);
    if (it == m_pages.end()) continue;
    const Newest& summary = it->second.newest;
    // When the newest version is at or below `state`, the summary alone decides. Only a copy made
    // at exactly that version needs the holders looked at. With versions 3 and 7 and since 5,
    // state 9 sees 7 and returns false; state 6 must scan, finds 3 and goes on.
    if (state >= summary.state && (!copy || summary.state != since)) {
      if (summary.state > since) return false;
      continue;
    }
    const Version* newest = atOrBelow(it->second.versions, state);
    if (!newest) continue;
    if (newest->state > since) return false;
    if (!copy || newest->state != since) continue;
    bool holder = false;
    bool other = false;
    for (const Holder& h : newest->holders) {
      auto lock = h.lock.lock();
      if (!lock) continue;
      // No early exit on another lock: the copy may still come later in the list, and its presence
      // outweighs the others.
      if (lock.get() == copy) holder = true; else other = true;
    }
    if (other && !holder) return false;
  }
  return true;
}

bool PageVersions::unchangedSince(std::uint64_t first, std::uint64_t end, std::uint32_t since, std::uint32_t state,
                                  const PageLock* copy) const {
  // (since, state] is empty: the answer needs no lookup (a writer's own
  // version found again, a mapping's usual case).
  if (since >= state && !copy) return true;
  std::shared_lock<SpinSharedMutex> guard(m_lock);
  return unchangedSinceLocked(first, end, since, state, copy);
}

// Finds a live range lock that contains all the bytes asked for and is still current at `state`;
// with `exact`, the page's version must be that very state. Returns null when there is none. The
// strong reference returned keeps the lock alive after the map's lock is released.
std::shared_ptr<PageLock> PageVersions::ownerOf(std::uint64_t address, std::uint64_t size, std::uint32_t state,
                                                bool exact) const {
  // Asked before the lock is taken, so callers pay next to nothing while no range holder exists.
  if (!hasRangeHolders()) return nullptr;
  std::shared_lock<SpinSharedMutex> guard(m_lock);
  if (m_pages.empty()) return nullptr;
  const std::uint64_t page = address >> m_page_shift;
  auto it = m_pages.find(page);
  if (it == m_pages.end()) return nullptr;
  const Newest& summary = it->second.newest;
  // The summary speaks for the newest version only, so it may reject a lookup just when `state`
  // reaches that version; an older state goes on to the scan.
  if (state >= summary.state && ((exact && summary.state != state) || !mayOwn(page, summary, address, size))) {
    return nullptr;
  }
  const Version* newest = atOrBelow(it->second.versions, state);
  if (!newest || newest->holders.empty() || (exact && newest->state != state)) return nullptr;
  // Goes from the most recently noted holder back, so that one wins when several contain the
  // bytes.
  for (auto h = newest->holders.rbegin(); h != newest->holders.rend(); ++h) {
    if (!h->range || h->begin > address || address + size > h->end) continue;
    auto lock = h->lock.lock();
    if (!lock) continue;
    assert(lock->getAddress() == h->begin && lock->getAddress() + lock->getSize() == h->end);
    const std::uint64_t first = h->begin >> m_page_shift;
    // Subtracting one keeps out a page the range merely touches: with a shift of 12, [0x1800,
    // 0x3000) gives pages 1 and 2, not 3.
    const std::uint64_t end = ((h->end - 1) >> m_page_shift) + 1;
    // A range can span pages other than the one looked up. If one of them has a later version up
    // to `state`, the lock's bytes are out of date there and the search goes on.
    if (unchangedSinceLocked(first, end, newest->state, state)) return lock;
  }
  return nullptr;
}

// Tells whether a page lock found at version `found` can serve a read of these bytes at `state` as
// it is. False only means that the full path has to decide: the page has a version newer than
// `found` or `state`, its newest version is shared and not settled, or a range lock may own the
// bytes. The bytes must lie within the one page.
bool PageVersions::servesRead(std::uint64_t page, std::uint64_t address, std::uint64_t size, std::uint32_t found,
                              std::uint32_t state, bool* whole) const {
  assert((address >> m_page_shift) == page && ((address + size - 1) >> m_page_shift) == page);
  // Cleared first, so that each early false return also leaves it false.
  if (whole) *whole = false;
  std::shared_lock<SpinSharedMutex> guard(m_lock);
  auto it = m_pages.find(page);
  if (it == m_pages.end()) {
    if (whole) *whole = true;
    return true;
  }
  // The summary describes the page's newest version: the answer holds when
  // that is the one at or below `state`.
  const Newest& summary = it->second.newest;
  if (state < summary.state || summary.state > found) return false;
  if (summary.shared && !isSettled(summary.state)) return false;
  // Widens the answer to the page when no range holder is listed in it. With a range from offset
  // 3072 on, a read of 8 bytes at offset 0 is served, yet `whole` stays false.
  if (whole) {
    *whole = !summary.inner && summary.head_end == 0 && summary.tail_begin == (std::uint64_t{1} << m_page_shift);
  }
  return !mayOwn(page, summary, address, size);
}

// Stricter than unchangedSince: each page's newest version must also be at or below `state`, and
// not shared unless settled, since other holders could still have bytes to reconcile with the
// copy. A newer version gives false because the summary then says nothing about the one at
// `state`.
bool PageVersions::servesCopy(std::uint64_t first, std::uint64_t end, std::uint32_t since, std::uint32_t state,
                              const PageLock* copy) const {
  std::shared_lock<SpinSharedMutex> guard(m_lock);
  if (!unchangedSinceLocked(first, end, since, state, copy)) return false;
  for (std::uint64_t page = first; page < end; ++page) {
    auto it = m_pages.find(page);
    if (it == m_pages.end()) continue;
    const Newest& summary = it->second.newest;
    if (summary.state > state || (summary.shared && !isSettled(summary.state))) return false;
  }
  return true;
}

// Copies into `lock` the bytes that other live holders have for each page's version at or below
// `state`, and raises `shown` to the newest state copied; it never lowers it, so the caller sets
// the start value. Returns true when bytes of an atomic holder went into a lock that is not
// atomic. The lock must not be empty, as its last byte gives the last page.
bool PageVersions::overlay(PageLock& lock, std::uint32_t state, std::uint32_t& shown) const {
  const bool atomic = lock.getAccessOptions()[AccessOptions::atomic];
  bool from_section = false;
  std::shared_lock<SpinSharedMutex> guard(m_lock);
  if (m_pages.empty()) return false;
  const std::uint64_t lock_end = lock.getAddress() + lock.getSize();
  const std::uint64_t end_page = ((lock_end - 1) >> m_page_shift) + 1;
  for (std::uint64_t page = lock.getAddress() >> m_page_shift; page < end_page; ++page) {
    auto it = m_pages.find(page);
    if (it == m_pages.end()) continue;
    const Version* newest = atOrBelow(it->second.versions, state);
    if (!newest) continue;
    const std::uint64_t page_begin = page << m_page_shift;
    const std::uint64_t page_end = page_begin + (std::uint64_t{1} << m_page_shift);
    // Page locks are copied in the first pass and range locks in the second, so a range lock's
    // bytes end on top. Within a pass, later listed holders overwrite earlier ones.
    for (int pass = 0; pass < 2; ++pass) {
    for (const Holder& h : newest->holders) {
      if (h.range != (pass == 1)) continue;
      auto holder = h.lock.lock();
      if (!holder || holder.get() == &lock) continue;
      // Clips to the page, the target and the holder. For page [0x3000, 0x4000), lock [0x3800,
      // 0x5000) and holder [0x2000, 0x3A00) this gives [0x3800, 0x3A00): 512 bytes, from offset
      // 0x1800 in the holder to offset 0 in the lock. Keeping to the page matters because the next
      // page may have another version.
      const std::uint64_t begin = std::max({page_begin, lock.getAddress(), holder->getAddress()});
      const std::uint64_t end = std::min({page_end, lock_end, holder->getAddress() + holder->getSize()});
      if (begin >= end) continue;
      std::memcpy(lock.getBuffer() + (begin - lock.getAddress()), holder->getBuffer() + (begin - holder->getAddress()),
                  end - begin);
      if (!atomic && holder->getAccessOptions()[AccessOptions::atomic]) from_section = true;
      shown = std::max(shown, newest->state);
    }
    }
  }
  return from_section;
}

// Returns either two or more strong references or nothing, since a single live holder has nobody
// to be reconciled with.
std::vector<std::shared_ptr<PageLock>> PageVersions::liveHolders(const Version& version) {
  std::vector<std::shared_ptr<PageLock>> out;
  if (version.holders.size() < 2) return out;
  // Page locks first, then range locks: within its range a range lock's
  // bytes are the newest (parts of it map into it while it lives).
  for (bool range : {false, true}) {
    for (const Holder& h : version.holders) {
      if (h.range != range) continue;
      if (auto lock = h.lock.lock()) out.push_back(std::move(lock));
    }
  }
  // The early test counted expired holders too; only now is it known how many are alive.
  if (out.size() < 2) out.clear();
  return out;
}

// Answers for the version at exactly `state`; when the nearest one is older, the result is empty.
std::vector<std::shared_ptr<PageLock>> PageVersions::sharedHolders(std::uint64_t page, std::uint32_t state) const {
  if (!hasShared()) return {};
  std::shared_lock<SpinSharedMutex> guard(m_lock);
  if (m_pages.empty()) return {};
  auto it = m_pages.find(page);
  if (it == m_pages.end()) return {};
  const Version* version = atOrBelow(it->second.versions, state);
  if (!version || version->state != state) return {};
  return liveHolders(*version);
}

// `found` receives the state of the version examined and keeps its value when the search ends
// before one qualifies, so callers must not take it for a result on its own.
std::vector<std::shared_ptr<PageLock>> PageVersions::holdersToReconcile(std::uint64_t page, std::uint32_t state,
                                                                        bool exact, std::uint32_t& found,
                                                                        std::uint64_t begin, std::uint64_t end) const {
  if (!hasShared()) return {};
  std::shared_lock<SpinSharedMutex> guard(m_lock);
  auto it = m_pages.find(page);
  if (it == m_pages.end()) return {};
  return holdersToReconcileLocked(page, it->second, state, exact, found, begin, end);
}

// Answers two questions under one hold of the lock, so no change can come between them: whether
// `lock` is listed for exactly this version, and which holders then need reconciling. `holders` is
// emptied first and may stay empty on true.
bool PageVersions::holdsToReconcile(std::uint64_t page, std::uint32_t state, const PageLock* lock,
                                    std::vector<std::shared_ptr<PageLock>>& holders) const {
  holders.clear();
  std::shared_lock<SpinSharedMutex> guard(m_lock);
  auto it = m_pages.find(page);
  if (it == m_pages.end()) return false;
  const Version* version = atOrBelow(it->second.versions, state);
  if (!version || version->state != state) return false;
  if (std::none_of(version->holders.begin(), version->holders.end(),
                   [lock](const Holder& h) { return h.isHolder(lock); })) {
    return false;
  }
  if (hasShared()) {
    std::uint32_t found = state;
    // The widest possible bounds ask for the whole page; the callee clips them to it.
    holders = holdersToReconcileLocked(page, it->second, state, true, found, 0, ~std::uint64_t{0});
  }
  return true;
}

// Returns the live holders of the version when their bytes may have drifted apart. Without agreed
// bytes nothing can be compared, so they are all returned; otherwise at least one must differ from
// the agreed bytes within [begin, end). The caller holds m_lock.
std::vector<std::shared_ptr<PageLock>> PageVersions::holdersToReconcileLocked(std::uint64_t page, const Page& entry,
                                                                              std::uint32_t state, bool exact,
                                                                              std::uint32_t& found,
                                                                              std::uint64_t begin,
                                                                              std::uint64_t end) const {
  const Newest& summary = entry.newest;
  // Most cheaply decided from the summary: a newest version that is not shared, or is settled,
  // needs no work.
  if (state >= summary.state && (!summary.shared || isSettled(summary.state))) return {};
  const Version* version = atOrBelow(entry.versions, state);
  if (!version || (exact && version->state != state) || !isShared(*version) || isSettled(version->state)) {
    return {};
  }
  found = version->state;
  if (version->agreed.empty()) return liveHolders(*version);
  // Only the bytes asked for are compared: a holder changed elsewhere is
  // reconciled when those bytes are mapped, or at the latest by the
  // commit's pass over every shared version.
  const std::uint64_t page_begin = page << m_page_shift;
  const std::uint64_t page_end = page_begin + version->agreed.size();
  begin = std::max(begin, page_begin);
  end = std::min(end, page_end);
  std::size_t live = 0;
  bool differs = false;
  for (const Holder& h : version->holders) {
    auto holder = h.lock.lock();
    if (!holder) continue;
    ++live;
    // The holder's buffer starts at h.begin and the agreed bytes at the page's start, so each has
    // its own offset. For a page at 0x3000, a holder from 0x2000 and bytes [0x3100, 0x3200), 256
    // bytes at 0x1100 in the holder are compared with those at 0x100 in the agreed bytes.
    const std::uint64_t from = std::max(begin, h.begin);
    const std::uint64_t to = std::min(end, h.end);
    if (from < to && std::memcmp(holder->getBuffer() + (from - h.begin), version->agreed.data() + (from - page_begin),
                                 to - from) != 0) {
      differs = true;
    }
  }
  // The loop runs on after a difference because the live holders must be counted: one alone, even
  // if changed, has nothing to be merged with.
  return differs && live >= 2 ? liveHolders(*version) : std::vector<std::shared_ptr<PageLock>>{};
}

// Returns a copy, usable after the lock is released. Empty stands alike for a missing page, a
// missing version and one that has no agreed bytes.
std::vector<std::byte> PageVersions::agreed(std::uint64_t page, std::uint32_t state) const {
  std::shared_lock<SpinSharedMutex> guard(m_lock);
  auto it = m_pages.find(page);
  if (it == m_pages.end()) return {};
  const Version* version = atOrBelow(it->second.versions, state);
  if (!version || version->state != state) return {};
  return version->agreed;
}

// Does nothing when the page or version has gone in the meantime, so a reconcile that ran without
// the lock does not bring an erased version back.
void PageVersions::setAgreed(std::uint64_t page, std::uint32_t state, std::vector<std::byte> bytes) {
  std::lock_guard<SpinSharedMutex> guard(m_lock);
  auto it = m_pages.find(page);
  if (it == m_pages.end()) return;
  if (Version* version = exactly(it->second.versions, state)) version->agreed = std::move(bytes);
}

// Turns the (state, page) keys into (page, state) pairs and sorts them by page, then state. The
// sort works on a private copy, so it runs after the lock is released.
std::vector<std::pair<std::uint64_t, std::uint32_t>> PageVersions::sharedVersions() const {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
  {
    std::shared_lock<SpinSharedMutex> guard(m_lock);
    out.reserve(m_shared_versions.size());
    for (const auto& [state, page] : m_shared_versions) out.emplace_back(page, state);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<std::uint64_t, std::uint32_t>> PageVersions::unsettledSharedVersions() const {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
  if (!hasShared()) return out;
  std::shared_lock<SpinSharedMutex> guard(m_lock);
  // Settled: below the writing state (none settled while it is 0).
  const std::uint32_t writing = m_writing_state.load(std::memory_order_relaxed);
  // Starts at the first key of the writing state, page 0 being the lowest. With writing state 8
  // and keys (5, 2), (8, 1) and (9, 4), the result is (1, 8) and (4, 9). The order is by state
  // here, unlike in sharedVersions.
  for (auto it = m_shared_versions.lower_bound({writing, 0}); it != m_shared_versions.end(); ++it) {
    assert(!isSettled(it->first));
    out.emplace_back(it->second, it->first);
  }
  return out;
}

// Takes `lock` off the version at exactly `state` on each page, together with expired holders. The
// version stays even with no holder left, so unchangedSince still sees that the page changed at
// that state.
void PageVersions::dropHolder(std::uint64_t first, std::uint64_t end, std::uint32_t state, const PageLock* lock) {
  std::lock_guard<SpinSharedMutex> guard(m_lock);
  advance();
  for (std::uint64_t page = first; page < end; ++page) {
    auto it = m_pages.find(page);
    if (it == m_pages.end()) continue;
    Version* version = exactly(it->second.versions, state);
    if (!version) continue;
    const Counts was = countsOf(*version);
    std::erase_if(version->holders, [&](const Holder& h) {
      auto held = h.lock.lock();
      return !held || held.get() == lock;
    });
    recount(page, state, was, countsOf(*version));
    summarize(page, it->second);
  }
}

// True when `lock` is the last listed holder of exactly this version, which is the one noted most
// recently. A version without holders has none.
bool PageVersions::isLatest(std::uint64_t page, std::uint32_t state, const PageLock* lock) const {
  std::shared_lock<SpinSharedMutex> guard(m_lock);
  auto it = m_pages.find(page);
  if (it == m_pages.end()) return false;
  const Version* version = atOrBelow(it->second.versions, state);
  if (!version || version->state != state || version->holders.empty()) return false;
  return version->holders.back().isHolder(lock);
}

// Like isLatest, but `lock` may stand anywhere in the list.
bool PageVersions::holds(std::uint64_t page, std::uint32_t state, const PageLock* lock) const {
  std::shared_lock<SpinSharedMutex> guard(m_lock);
  auto it = m_pages.find(page);
  if (it == m_pages.end()) return false;
  const Version* version = atOrBelow(it->second.versions, state);
  if (!version || version->state != state) return false;
  return std::any_of(version->holders.begin(), version->holders.end(),
                     [lock](const Holder& h) { return h.isHolder(lock); });
}

// True when `lock` is listed as a page lock of exactly this version and no other holder is alive.
// If it is listed as a range holder, it fails the first test below and, being alive, makes the
// answer false.
bool PageVersions::soleHolder(std::uint64_t page, std::uint32_t state, const PageLock* lock) const {
  std::shared_lock<SpinSharedMutex> guard(m_lock);
  auto it = m_pages.find(page);
  if (it == m_pages.end()) return false;
  const Version* version = atOrBelow(it->second.versions, state);
  if (!version || version->state != state) return false;
  // Holders whose locks went stay listed until a new one comes: they count
  // as none. With such ones listed, the first reconcile of the version sets
  // its agreed bytes (from the one live holder); the next ones, finding one
  // live holder, do nothing: only then is a mapping of the page no more
  // than a lookup.
  if (version->holders.size() > 1 && version->agreed.empty()) return false;
  bool found = false;
  for (const Holder& h : version->holders) {
    if (h.isHolder(lock) && !h.range) {
      found = true;
    } else if (!h.lock.expired()) {
      return false;
    }
  }
  return found;
}

// Unlike holds, this accepts the nearest version at or below `state` and asks for no particular
// lock: one live holder is enough.
bool PageVersions::isHeld(std::uint64_t page, std::uint32_t state) const {
  std::shared_lock<SpinSharedMutex> guard(m_lock);
  auto it = m_pages.find(page);
  if (it == m_pages.end()) return false;
  const Version* version = atOrBelow(it->second.versions, state);
  if (!version) return false;
  for (const Holder& h : version->holders) {
    if (!h.lock.expired()) return true;
  }
  return false;
}

// Removes the version at exactly `state` from each page, whoever holds it, and the page itself
// once it has no version left.
void PageVersions::erase(std::uint64_t first, std::uint64_t end, std::uint32_t state) {
  std::lock_guard<SpinSharedMutex> guard(m_lock);
  advance();
  for (std::uint64_t page = first; page < end; ++page) {
    auto it = m_pages.find(page);
    if (it == m_pages.end()) continue;
    Versions& versions = it->second.versions;
    // The totals are corrected while the version still exists, since its counts are read from its
    // holders.
    for (const Version& v : versions) {
      if (v.state == state) recount(page, state, countsOf(v));
    }
    versions.erase(std::remove_if(versions.begin(), versions.end(),
                                  [&](const Version& v) { return v.state == state; }),
                   versions.end());
    if (versions.empty()) {
      m_pages.erase(it);
    } else {
      summarize(page, it->second);
    }
  }
}

// Keeps the newest version at or below `state` and all later ones, and drops the older. With
// versions 2, 5, 8 and 12, a clean-up at 9 drops 2 and 5: a lookup at 9 still finds 8, while one
// below 8 finds nothing afterwards. When even the oldest is above `state`, none is dropped. One
// version always remains, so callers need not remove the page.
void PageVersions::cleanupPage(std::uint64_t page_number, Page& page, std::uint32_t state) {
  page.noted = false;
  Versions& versions = page.versions;
  if (versions.empty()) return;
  auto keep = versions.begin();
  while (std::next(keep) != versions.end() && std::next(keep)->state <= state) ++keep;
  for (auto v = versions.begin(); v != keep; ++v) recount(page_number, v->state, countsOf(*v));
  versions.erase(versions.begin(), keep);
  for (Version& v : versions) {
    const Counts was = countsOf(v);
    // Dropping expired holders can end a version's sharing, so its counts are taken again
    // afterwards.
    v.holders.erase(std::remove_if(v.holders.begin(), v.holders.end(),
                                   [](const Holder& h) { return h.lock.expired(); }),
                    v.holders.end());
    recount(page_number, v.state, was, countsOf(v));
    // A page's worth of bytes that no reconcile reads again.
    if (isSettled(v.state)) std::vector<std::byte>().swap(v.agreed);
  }
  summarize(page_number, page);
}

// Costs as much as the pages noted since the last clean-up, however many the map holds.
void PageVersions::cleanupNoted(std::uint32_t state) {
  std::lock_guard<SpinSharedMutex> guard(m_lock);
  if (m_noted.empty()) return;
  advance();
  for (const std::uint64_t page : m_noted) {
    // A page erased since it was noted is gone (or noted again).
    auto it = m_pages.find(page);
    // A page erased and noted again is in the list twice. The first visit resets its flag, so the
    // second skips it.
    if (it != m_pages.end() && it->second.noted) cleanupPage(page, it->second, state);
  }
  m_noted.clear();
}

// Visits every page, which resets every noted flag; the list can therefore be emptied without
// leaving a page marked but unlisted.
void PageVersions::cleanup(std::uint32_t state) {
  std::lock_guard<SpinSharedMutex> guard(m_lock);
  advance();
  for (auto it = m_pages.begin(); it != m_pages.end(); ++it) cleanupPage(it->first, it->second, state);
  m_noted.clear();
#ifndef NDEBUG
  // The counts that let lookups skip work match what the versions list.
  std::size_t shared = 0;
  std::size_t ranges = 0;
  for (const auto& [page, entry] : m_pages) {
    const Newest summary = summaryOf(page, entry.versions);
    assert(summary.state == entry.newest.state && summary.shared == entry.newest.shared &&
           summary.inner == entry.newest.inner && summary.head_end == entry.newest.head_end &&
           summary.tail_begin == entry.newest.tail_begin);
    for (const Version& v : entry.versions) {
      const Counts counts = countsOf(v);
      shared += counts.shared ? 1 : 0;
      ranges += counts.ranges;
      assert(counts.shared == (m_shared_versions.count({v.state, page}) != 0));
    }
  }
  assert(shared == m_shared.load(std::memory_order_relaxed) && shared == m_shared_versions.size());
  assert(ranges == m_range_holders.load(std::memory_order_relaxed));
#endif
}

// The shared set and both totals are reset along with the pages: recount works by differences and
// would carry a stale total on for good.
void PageVersions::clear() {
  std::lock_guard<SpinSharedMutex> guard(m_lock);
  advance();
  m_pages.clear();
  m_noted.clear();
  m_shared_versions.clear();
  m_shared.store(0, std::memory_order_release);
  m_range_holders.store(0, std::memory_order_release);
}

// Clean-ups leave each page its last version, so once pages are noted it takes erase or clear to
// make this true again.
bool PageVersions::empty() const {
  std::shared_lock<SpinSharedMutex> guard(m_lock);
  return m_pages.empty();
}

}  // namespace kvl

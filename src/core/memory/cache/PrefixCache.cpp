#include "core/memory/cache/PrefixCache.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "core/memory/address/Alignment.hpp"
#include "core/memory/cache/CacheRecycler.hpp"
#include "core/storage/BaseStorage.hpp"
#include "core/utils/ByteCompare.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/ProcessTimer.hpp"

namespace kvl {

namespace {

constexpr AccessOptions kRead = AccessOptions::read;
constexpr AccessOptions kWrite = AccessOptions::write;
constexpr AccessOptions kAtomic = AccessOptions::atomic;
constexpr AccessOptions kNoCow = AccessOptions::no_cow;

// Access of a lock rebuilt for an expired entry: the request's own options
// when the entry is the requested version, a plain read of an older one.
AccessFlags rebuiltAccess(AccessFlags access, std::uint32_t entry_state, std::uint32_t state) {
  return (entry_state == state ? access : AccessFlags()) | kRead | kNoCow;
}

// From a difference on, a holder's bytes are taken this many at a time.
constexpr std::size_t kTakeBlock = 256;

// Per byte of `x`: 0xFF where it is not zero, 0 where it is.
std::uint64_t nonZeroBytes(std::uint64_t x) noexcept {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  const std::uint64_t high = (((x & kLow7) + kLow7) | x) & ~kLow7;
  return (high >> 7) * 0xFF;
}

// Takes into `now` every byte of `have` that differs from `was` (`n` bytes
// each, a word at a time). The offset of the first byte so taken that `now`
// held changed already, to another value (a conflict); `n` when none.
std::size_t takeChanges(const std::byte* have, const std::byte* was, std::byte* now, std::size_t n) noexcept {
  std::size_t clash = n;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t h, a, b;
    std::memcpy(&h, have + i, 8);
    std::memcpy(&a, was + i, 8);
    std::memcpy(&b, now + i, 8);
    const std::uint64_t changed = nonZeroBytes(h ^ a);
    const std::uint64_t both = changed & nonZeroBytes(b ^ a) & nonZeroBytes(b ^ h);
    // Words are loaded little-endian: the lowest set byte comes first.
    if (both != 0 && clash == n) clash = i + static_cast<std::size_t>(std::countr_zero(both) / 8);
    b = (h & changed) | (b & ~changed);
    std::memcpy(now + i, &b, 8);
  }
  for (; i < n; ++i) {
    if (have[i] == was[i]) continue;
    if (now[i] != was[i] && now[i] != have[i] && clash == n) clash = i;
    now[i] = have[i];
  }
  return clash;
}

}  // namespace

PrefixCache::PrefixCache(BaseStorage& storage, CacheRecycler* recycler, std::atomic<std::uint64_t>* dirty_meter)
    : m_page_size(storage.getPageSize()),
      m_page_shift(::kvl::getPageShift(m_page_size, true)),
      m_offset_mask(m_page_size - 1),
      m_storage(&storage),
      m_page_dirty(m_page_size, dirty_meter),
      m_wide_dirty(m_page_size, dirty_meter),
      m_page_context{&m_page_dirty, &storage},
      m_wide_context{&m_wide_dirty, &storage},
      m_page_map(m_page_shift),
      m_boundary_map(m_page_shift),
      m_wide_map(m_page_shift),
      m_versions(m_page_shift),
      m_recycler(recycler) {}

PrefixCache::~PrefixCache() {
  // Layers first: their locks may be the last holders of boundary locks,
  // whose destructors copy back into page locks.
  m_layers.clear();
}

template <typename Lock>
void PrefixCache::noteUse(const std::shared_ptr<Lock>& lock) {
  if (m_recycler && !m_recycler->noteUse(*lock)) m_recycler->update(lock);
}

bool PrefixCache::servesBoundaryRead(const BoundaryLock& lock, std::uint32_t found, std::uint32_t state) const {
  if (lock.getAccessOptions()[kWrite] || lock.getAccessOptions()[kAtomic] || found > state || !isSettled(found)) {
    return false;
  }
  return m_versions.servesCopy(lock.getAddress() >> m_page_shift, endPageOf(lock), found, state, &lock);
}

bool PrefixCache::movableInPlace(const PageLock& lock, long use_count) noexcept {
  const std::uint16_t flags = lock.getFlags();
  if (flags & (ResourceLock::DIRTY | ResourceLock::VIEW_SHARED)) return false;
  return use_count == 1 || (use_count == 2 && (flags & ResourceLock::RECYCLED));
}

PrefixCache::AtomicLayer& PrefixCache::topLayer() {
  if (m_layers.empty()) THROWF(InternalException) << "No atomic layer is open";
  return m_layers.back();
}

bool PrefixCache::keepsRebuilt(const PageLock& lock, std::uint32_t found_state) const noexcept {
  return lock.getAccessOptions()[kWrite] || isSettled(found_state);
}

std::uint64_t PrefixCache::endPageOf(const PageLock& lock) const noexcept {
  return ((lock.getAddress() + lock.getSize() - 1) >> m_page_shift) + 1;
}

void PrefixCache::noteVersion(const std::shared_ptr<PageLock>& lock, std::uint32_t state, bool range) {
  m_versions.note(lock->getAddress() >> m_page_shift, endPageOf(*lock), state, lock, range);
}

void PrefixCache::noteWriter(const std::shared_ptr<PageLock>& lock, std::uint32_t state) {
  // Page locks give way to range locks whatever their order (see
  // reconcile); among range locks the latest written wins.
  const bool range = dynamic_cast<const BoundaryLock*>(lock.get()) || dynamic_cast<const WideLock*>(lock.get());
  if (!range) return;
  // Inside a section the section's layer holds the range lock, so what is
  // written through it stays in its staging copy, not in the page locks,
  // until the section ends; outside one the lock hands its bytes to the page
  // locks when its writer lets it go. A read mapping kept of the page the
  // range starts on would meanwhile show the old bytes at the range's start,
  // and a reader that tells a record's extent from its own first bytes
  // (StringRecordPages) could take them for an in-page record: the kept
  // mappings go, and a new mapping of the page has its holders agree first.
  if (lock->getAccessOptions()[kAtomic]) m_versions.advance();
  const std::uint64_t first = lock->getAddress() >> m_page_shift;
  const std::uint64_t last = endPageOf(*lock) - 1;
  if (m_versions.isLatest(first, state, lock.get()) && m_versions.isLatest(last, state, lock.get())) return;
  noteVersion(lock, state, true);
}

void PrefixCache::holdVersion(const std::shared_ptr<PageLock>& lock, std::uint32_t state, bool range) {
  if (!m_versions.holds(lock->getAddress() >> m_page_shift, state, lock.get())) noteVersion(lock, state, range);
}

bool PrefixCache::overlay(DP_Lock& lock, std::uint32_t state) {
  // The holders agree first: what they show is then the page's content.
  agree(lock.getAddress(), lock.getSize(), state);
  // A lock read from storage at an older state that now shows newer
  // versions is neither: it is handed out, never kept.
  std::uint32_t shown = lock.getStateNum();
  const bool from_section = m_versions.overlay(lock, state, shown);
  return from_section || shown > lock.getStateNum();
}

std::shared_ptr<PageLock> PrefixCache::findOwner(std::uint64_t address, std::uint64_t size, std::uint32_t state,
                                                 AccessFlags access) {
  auto lock = m_versions.ownerOf(address, size, state, access[kWrite]);
  if (!lock) return nullptr;
  // A wide lock stays recently used (boundary locks never are in the
  // recycler).
  if (m_recycler && !lock->getAccessOptions()[kAtomic] && dynamic_cast<const WideLock*>(lock.get())) {
    m_recycler->update(lock);
  }
  return lock;
}

void PrefixCache::registerPage(const std::shared_ptr<DP_Lock>& lock) {
  if (lock->getAccessOptions()[kWrite]) noteVersion(lock, lock->getStateNum(), false);
  m_page_map.insert(lock->getStateNum(), lock);
  if (lock->getAccessOptions()[kAtomic]) {
    std::lock_guard<std::mutex> guard(m_layers_mutex);
    topLayer().pages.push_back(lock);
  } else if (m_recycler) {
    m_recycler->update(lock);
  }
}

void PrefixCache::registerRange(const std::shared_ptr<WideLock>& lock) {
  if (restsOnLayer(*lock, lock->getResidual().get(), nullptr)) return;
  if (lock->getAccessOptions()[kWrite]) noteVersion(lock, lock->getStateNum(), true);
  m_wide_map.insert(lock->getStateNum(), lock);
  if (lock->getAccessOptions()[kAtomic]) {
    std::lock_guard<std::mutex> guard(m_layers_mutex);
    topLayer().wides.push_back(lock);
  } else if (m_recycler) {
    m_recycler->update(lock);
  }
}

std::shared_ptr<DP_Lock> PrefixCache::findPage(std::uint64_t page, std::uint32_t state, AccessFlags access,
                                               std::uint32_t& found_state, bool* page_agreed,
                                               std::shared_ptr<DP_Lock> own) {
  if (page_agreed) *page_agreed = false;
  std::shared_ptr<DP_Lock> lock = std::move(own);
  std::uint32_t found = state;
  if (lock) {
    assert(lock->getStateNum() == state && (lock->getAddress() >> m_page_shift) == page);
  } else if (!m_page_map.find(page, state, found, lock)) {
    return nullptr;
  }
  // The page changed after that version (through any lock kind, or in
  // another process): it is no version of the page at `state`.
  if (!m_versions.unchangedSince(page, page + 1, found, state)) return nullptr;
  found_state = found;
  if (!lock) {
    lock = std::make_shared<DP_Lock>(m_page_context, page << m_page_shift, m_page_size,
                                     rebuiltAccess(access, found, state), found, found, nullptr);
    if (overlay(*lock, state) || !keepsRebuilt(*lock, found)) return lock;
    m_page_map.insert(page, found, lock);
    if (lock->getAccessOptions()[kWrite]) noteVersion(lock, found, false);
  }
  if (access[kWrite] && !access[kAtomic] && found != state && movableInPlace(*lock, lock.use_count())) {
    m_page_map.edit([&](PageMap<DP_Lock>::Editor& map) {
      map.erase(page, found);
      lock->updateStateNum(state, false);
      map.set(page, state, lock);
    });
    m_versions.dropHolder(page, page + 1, found, lock.get());
    noteVersion(lock, state, false);
    found_state = state;
  }
  // The page lock of the requested state, however it was built, is the one
  // page lock of that version: a writer makes it a holder (range locks rest
  // on it, it is written back), a reader has it show what the holders hold.
  // The page's whole content, also the parts that range locks over it have
  // not handed back yet, whatever the request reads of it.
  if (found_state == state) {
    // Whether the lock holds the version and which holders to reconcile,
    // in one lookup: a writer mapping its own version again.
    std::vector<std::shared_ptr<PageLock>> holders;
    // Set when the page has a version of exactly `state` (the newest at or
    // below it) whose holders now agree over the whole page.
    bool agreed = true;
    if (m_versions.holdsToReconcile(page, state, lock.get(), holders)) {
      if (!holders.empty()) reconcileHolders(page, state, holders);
    } else {
      agreed = access[kWrite];
      if (access[kWrite]) {
        noteVersion(lock, state, false);
      } else {
        reconcile(page, state);
        std::uint32_t shown = state;
        m_versions.overlay(*lock, state, shown);
      }
      reconcile(page, state);
    }
    if (page_agreed) *page_agreed = agreed;
  } else {
    reconcile(page, lock->getStateNum());
  }
  if (!access[kAtomic]) noteUse(lock);
  return lock;
}

std::shared_ptr<DP_Lock> PrefixCache::findPageToRead(std::uint64_t address, std::uint64_t size,
                                                     std::uint32_t state, std::shared_ptr<DP_Lock>* own,
                                                     bool* whole) {
  const std::uint64_t page = address >> m_page_shift;
  std::shared_ptr<DP_Lock> lock;
  std::uint32_t found = 0;
  // A lock of the state itself is a writer's (reads are kept at the state
  // they read): whether this read must reconcile or overlay it is findPage's.
  if (!m_page_map.find(page, state, found, lock, nullptr, address & m_offset_mask, size) || !lock) return nullptr;
  if (found == state) {
    if (own) *own = std::move(lock);
    return nullptr;
  }
  if (!m_versions.servesRead(page, address, size, found, state, whole)) return nullptr;
  noteUse(lock);
  return lock;
}

std::shared_ptr<DP_Lock> PrefixCache::createPage(std::uint64_t page, std::uint32_t read_state,
                                                 std::uint32_t own_state, AccessFlags access,
                                                 std::shared_ptr<PageLock> diff_base, std::uint32_t newest_state,
                                                 bool keep) {
  if (access[kAtomic]) diff_base.reset();
  auto lock = std::make_shared<DP_Lock>(m_page_context, page << m_page_shift, m_page_size, access, read_state,
                                        own_state, std::move(diff_base));
  if (lock->getDiffBaseLock()) noteBased(lock);
  // A read inside a section that shows the section's changes is handed out
  // unregistered, as a lock resting on a layer's lock is.
  if (newest_state != 0 && overlay(*lock, newest_state)) return lock;
  if (!keep) return lock;
  registerPage(lock);
  return lock;
}

void PrefixCache::reconcile(std::uint64_t page, std::uint32_t state) {
  std::uint32_t found = state;
  const auto holders = m_versions.holdersToReconcile(page, state, true, found);
  if (!holders.empty()) reconcileHolders(page, state, holders);
}

void PrefixCache::reconcileHolders(std::uint64_t page, std::uint32_t state,
                                   const std::vector<std::shared_ptr<PageLock>>& holders) {
  // The page as the holders show it. Where they agreed before, a byte that a
  // holder shows otherwise was written through it since and is the newest,
  // whatever the holder's kind or age. Without an earlier agreement (or where
  // two holders both changed a byte): page locks, then range locks over them
  // (a boundary lock over its parts, a wide lock over its residual), the
  // later one winning where two of a kind overlap.
  const std::uint64_t page_begin = page << m_page_shift;
  const std::uint64_t page_end = page_begin + m_page_size;
  const std::vector<std::byte> agreed = m_versions.agreed(page, state);
  // A byte of `bytes` that differs from `agreed` was written through a
  // holder since they agreed.
  std::vector<std::byte> bytes = agreed;
  bytes.resize(m_page_size);
  auto overlap = [&](const PageLock& lock) {
    return std::make_pair(std::max(page_begin, lock.getAddress()),
                          std::min(page_end, lock.getAddress() + lock.getSize()));
  };
  for (const auto& holder : holders) {
    const auto [begin, end] = overlap(*holder);
    if (begin >= end) continue;
    const std::byte* have = holder->getBuffer() - holder->getAddress();
    if (agreed.empty()) {
      std::memcpy(bytes.data() + (begin - page_begin), have + begin, end - begin);
      continue;
    }
    // The holder's changes since the agreement, in the blocks where it
    // differs from it.
    const std::byte* was = agreed.data() - page_begin;
    std::byte* now = bytes.data() - page_begin;
    for (std::uint64_t at = begin; at < end;) {
      at += firstDifference(have + at, was + at, end - at);
      if (at >= end) break;
      const std::uint64_t stop = std::min<std::uint64_t>(end, at + kTakeBlock);
      if (std::memcmp(now + at, was + at, stop - at) == 0) {
        // No earlier holder changed these bytes (the usual case): the
        // holder's are taken whole.
        std::memcpy(now + at, have + at, stop - at);
      } else {
        // Written through two mappings since they agreed, neither of which
        // contains the other: which write came last is unknown.
        const std::size_t clash = takeChanges(have + at, was + at, now + at, stop - at);
        if (clash < stop - at && !m_conflict.exchange(true)) m_conflict_address = at + clash;
      }
      at = stop;
    }
  }
  // Every holder shows that page, marked changed where it did not.
  for (const auto& holder : holders) {
    auto [begin, end] = overlap(*holder);
    const std::byte* want = bytes.data() - page_begin;
    std::byte* have = holder->getBuffer() - holder->getAddress();
    if (begin >= end) continue;
    begin += firstDifference(have + begin, want + begin, end - begin);
    end = begin + lastDifferenceEnd(have + begin, want + begin, end - begin);
    if (begin >= end) continue;
    std::memcpy(have + begin, want + begin, end - begin);
    holder->markModified(begin, end);
  }
  m_versions.setAgreed(page, state, std::move(bytes));
}

void PrefixCache::reconcileAll() {
  // A settled version's holders are not compared again (holdersToReconcile
  // passes them over): only the unsettled ones are visited, so that the
  // pass costs what was written since the last commit, not what is held.
  for (const auto& [page, state] : m_versions.unsettledSharedVersions()) reconcile(page, state);
}

void PrefixCache::agree(std::uint64_t address, std::uint64_t size, std::uint32_t state) {
  // Without a version of several holders there is nothing to reconcile (a
  // mapping's usual case: no lookup per page).
  if (!m_versions.hasShared()) return;
  const std::uint64_t end_page = ((address + size - 1) >> m_page_shift) + 1;
  for (std::uint64_t page = address >> m_page_shift; page < end_page; ++page) {
    std::uint32_t newest = 0;
    const auto holders = m_versions.holdersToReconcile(page, state, false, newest, address, address + size);
    if (!holders.empty()) reconcileHolders(page, newest, holders);
  }
}

void PrefixCache::settle() {
  reconcileAll();
  checkConflict();
}

void PrefixCache::reportConflict() {
  if (!m_conflict.exchange(false)) return;
  THROWF(InputException) << "Conflicting writes at address " << m_conflict_address.load()
                         << ": two writable mappings of overlapping ranges, neither containing the other, "
                            "both changed the same bytes (the bytes of the range mapping were kept)";
}

std::shared_ptr<DP_Lock> PrefixCache::copyPage(const std::shared_ptr<DP_Lock>& source, std::uint32_t state,
                                               AccessFlags access) {
  auto lock = std::make_shared<DP_Lock>(source, state, access);
  registerPage(lock);
  noteBased(lock);
  return lock;
}

bool PrefixCache::restsOnLayer(const PageLock& lock, const PageLock* part_a, const PageLock* part_b) noexcept {
  if (lock.getAccessOptions()[kAtomic]) return false;
  return (part_a && part_a->getAccessOptions()[kAtomic]) || (part_b && part_b->getAccessOptions()[kAtomic]);
}

std::shared_ptr<BoundaryLock> PrefixCache::addBoundary(std::uint64_t first_page, std::uint32_t state,
                                                       std::shared_ptr<BoundaryLock> lock) {
  // The wide part of a range from inside a page rests on its residual.
  const auto* rest = dynamic_cast<const WideLock*>(lock->getSecond().get());
  if (restsOnLayer(*lock, lock->getFirst().get(), lock->getSecond().get()) ||
      (rest && restsOnLayer(*lock, rest->getResidual().get(), nullptr))) {
    return lock;
  }
  // A read's staging copy of a state still being written (the writer's, or
  // an open section's) could be found again after later writes to that
  // state, once their locks are gone.
  if (!lock->getAccessOptions()[kWrite] && !isSettled(state)) return lock;
  m_boundary_map.insert(first_page, state, lock);
  if (lock->getAccessOptions()[kWrite]) noteVersion(lock, state, true);
  if (lock->getAccessOptions()[kAtomic]) {
    std::lock_guard<std::mutex> guard(m_layers_mutex);
    topLayer().boundaries.push_back(lock);
  }
  return lock;
}

std::shared_ptr<BoundaryLock> PrefixCache::findBoundary(std::uint64_t first_page, std::uint64_t address,
                                                        std::uint64_t size, std::uint32_t state,
                                                        AccessFlags access, std::uint32_t& found_state,
                                                        const std::shared_ptr<DP_Lock>& first_lock,
                                                        const std::shared_ptr<DP_Lock>& second_lock) {
  return findBoundaryImpl(first_page, address, size, state, access, found_state, first_lock, second_lock, true);
}

std::shared_ptr<BoundaryLock> PrefixCache::findSpan(std::uint64_t first_page, std::uint64_t address,
                                                    std::uint64_t size, std::uint32_t state, AccessFlags access,
                                                    std::uint32_t& found_state,
                                                    const std::shared_ptr<DP_Lock>& first_lock,
                                                    const std::shared_ptr<WideLock>& rest_lock) {
  return findBoundaryImpl(first_page, address, size, state, access, found_state, first_lock, rest_lock, false);
}

std::shared_ptr<BoundaryLock> PrefixCache::findBoundaryImpl(std::uint64_t first_page, std::uint64_t address,
                                                            std::uint64_t size, std::uint32_t state,
                                                            AccessFlags access, std::uint32_t& found_state,
                                                            std::shared_ptr<DP_Lock> first_lock,
                                                            std::shared_ptr<DP_Lock> second_lock,
                                                            bool look_up_pages) {
  const std::uint64_t first_length = ((first_page + 1) << m_page_shift) - address;
  const std::uint64_t second_length = size - first_length;
  std::shared_ptr<BoundaryLock> lock;
  std::uint32_t found = 0;
  const std::uint64_t end_page = ((address + size - 1) >> m_page_shift) + 1;
  // The staging copy is taken from the parts: the holders of their pages
  // agree first, or it would miss what another range lock over them holds
  // and has not handed back.
  auto build = [&](std::uint32_t key_state, AccessFlags options) {
    agree(address, size, state);
    return addBoundary(first_page, key_state,
                       std::make_shared<BoundaryLock>(m_page_context, address, std::move(first_lock), first_length,
                                                      std::move(second_lock), second_length, options));
  };
  if (m_boundary_map.find(first_page, state, found, lock) &&
      m_versions.unchangedSince(first_page, end_page, found, state, lock.get())) {
    found_state = found;
    // A live lock of another extent (a range mapped while an older one of
    // the same start page is still held) cannot serve the request: its
    // buffer would be too short or misplaced.
    if (lock && lock->getAddress() == address && lock->getSize() == size) {
      if (access[kWrite] && found == state) holdVersion(lock, state, true);
      return lock;
    }
    if (!first_lock || !second_lock) return nullptr;
    // Built at the requested state inside an atomic section, it belongs to
    // the section's layer like any other version of that state.
    return build(found, (found == state ? access : AccessFlags()) | kRead);
  }
  if (!first_lock || !second_lock) {
    if (!look_up_pages) return nullptr;
    std::uint32_t ignored = 0;
    first_lock = findPage(first_page, state, access, ignored);
    second_lock = findPage(first_page + 1, state, access, ignored);
    if (!first_lock || !second_lock) return nullptr;
  }
  const std::uint32_t lowest = std::min(first_lock->getStateNum(), second_lock->getStateNum());
  found_state = lowest;
  if (lowest != state && access[kWrite]) return nullptr;
  if (lowest < state) access.set(kAtomic, false);
  return build(lowest, access);
}

std::shared_ptr<BoundaryLock> PrefixCache::copyBoundary(std::uint64_t address, std::uint64_t size,
                                                        const BoundaryLock& source,
                                                        std::shared_ptr<DP_Lock> first_lock,
                                                        std::shared_ptr<DP_Lock> second_lock, std::uint32_t state,
                                                        AccessFlags access) {
  const std::uint64_t first_length = first_lock->getAddress() + first_lock->getSize() - address;
  const std::uint64_t second_length = size - first_length;
  return addBoundary(address >> m_page_shift, state,
                     std::make_shared<BoundaryLock>(m_page_context, address, source, std::move(first_lock),
                                                    first_length, std::move(second_lock), second_length, access));
}

std::pair<bool, std::shared_ptr<WideLock>> PrefixCache::findRange(std::uint64_t first_page, std::uint64_t end_page,
                                                                  std::uint64_t size, std::uint32_t state,
                                                                  AccessFlags access, std::uint32_t& found_state,
                                                                  const std::shared_ptr<DP_Lock>& residual) {
  std::shared_ptr<WideLock> lock;
  std::uint32_t found = 0;
  std::uint64_t extent = 0;
  if (!m_wide_map.find(first_page, state, found, lock, &extent)) return {false, nullptr};
  // A version of another extent (the address was reused by another record,
  // or a part of the range was mapped) is no version of this range; neither
  // is one whose pages changed since, through any lock kind.
  if (extent != size || !m_versions.unchangedSince(first_page, end_page, found, state, lock.get())) {
    return {false, nullptr};
  }
  found_state = found;
  const bool partial = (size & m_offset_mask) != 0;
  if (!lock) {
    if (!residual && partial) return {true, nullptr};
    lock = std::make_shared<WideLock>(m_wide_context, first_page << m_page_shift, size,
                                      rebuiltAccess(access, found, state), found, found, residual, nullptr);
    if (overlay(*lock, state) || restsOnLayer(*lock, residual.get(), nullptr) || !keepsRebuilt(*lock, found)) {
      return {true, lock};
    }
    m_wide_map.insert(first_page, found, lock);
    if (lock->getAccessOptions()[kWrite]) noteVersion(lock, found, true);
  }
  if (access[kWrite] && !access[kAtomic] && found != state && movableInPlace(*lock, lock.use_count())) {
    // A partial last page is handed back through the residual; a lock of
    // whole pages needs none.
    if (!residual && partial) return {true, nullptr};
    m_wide_map.edit([&](PageMap<WideLock>::Editor& map) {
      map.erase(first_page, found);
      lock->updateStateNum(state, false, partial ? residual : nullptr);
      map.set(first_page, state, lock);
    });
    m_versions.dropHolder(first_page, end_page, found, lock.get());
    noteVersion(lock, state, true);
    found_state = state;
  }
  if (access[kWrite] && found_state == state) holdVersion(lock, state, true);
  if (!access[kAtomic]) noteUse(lock);
  return {true, lock};
}

std::shared_ptr<WideLock> PrefixCache::createRange(std::uint64_t first_page, std::uint64_t size,
                                                   std::uint32_t read_state, std::uint32_t own_state,
                                                   AccessFlags access, std::shared_ptr<DP_Lock> residual,
                                                   std::shared_ptr<PageLock> diff_base, std::uint32_t newest_state,
                                                   bool keep) {
  if (access[kAtomic]) diff_base.reset();
  auto lock = std::make_shared<WideLock>(m_wide_context, first_page << m_page_shift, size, access, read_state,
                                         own_state, std::move(residual), std::move(diff_base));
  if (lock->getDiffBaseLock()) noteBased(lock);
  if (newest_state != 0 && overlay(*lock, newest_state)) return lock;
  if (!keep) return lock;
  registerRange(lock);
  return lock;
}

std::shared_ptr<WideLock> PrefixCache::copyRange(const std::shared_ptr<WideLock>& source, std::uint32_t state,
                                                 AccessFlags access, std::shared_ptr<DP_Lock> residual) {
  auto lock = std::make_shared<WideLock>(source, state, access, std::move(residual));
  registerRange(lock);
  noteBased(lock);
  return lock;
}

void PrefixCache::insertPage(std::uint64_t page, std::uint32_t state, const std::shared_ptr<DP_Lock>& lock) {
  m_page_map.insert(page, state, lock);
}

void PrefixCache::insertRange(std::uint64_t first_page, std::uint32_t state, const std::shared_ptr<WideLock>& lock) {
  m_wide_map.insert(first_page, state, lock);
}

void PrefixCache::eraseLock(std::uint64_t address, std::uint64_t size, std::uint32_t state) {
  advanceGenerations();
  if ((address & m_offset_mask) + size <= m_page_size) {
    m_page_map.eraseIfPresent(address >> m_page_shift, state);
  } else {
    m_wide_map.eraseIfPresent(address >> m_page_shift, state);
  }
}

void PrefixCache::commit(ProcessTimer* parent) {
  ProcessTimerScope timer("PrefixCache::commit", parent);
  advanceGenerations();
  reconcileAll();
  m_boundary_map.forEach([](BoundaryLock& lock) { lock.copyBack(); });
  if (m_boundary_map.size() > kMaxBoundaryEntries) m_boundary_map.clear();
  // Wide locks first: writing one hands its partial page to its residual
  // page lock, which the page-lock pass then writes.
  m_wide_dirty.flush(1);
  m_wide_dirty.flushAll();
  m_page_dirty.flush(1);
  m_page_dirty.flushAll();
}

void PrefixCache::flushBoundary() {
  advanceGenerations();
  reconcileAll();
  m_boundary_map.forEach([](BoundaryLock& lock) { lock.copyBack(); });
  m_wide_map.forEach([](WideLock& lock) { lock.syncResidual(); });
}

std::uint64_t PrefixCache::flushDirty(std::uint64_t limit) {
  // A lock written back early may be let go of: the other holders of its
  // pages must show its bytes first, or they would write older ones later.
  reconcileAll();
  std::uint64_t freed = m_wide_dirty.flushDirty(limit);
  if (freed < limit) freed += m_page_dirty.flushDirty(limit - freed);
  return freed;
}

std::uint64_t PrefixCache::getDirtySize() const { return m_wide_dirty.getSize() + m_page_dirty.getSize(); }

std::pair<std::uint64_t, std::uint64_t> PrefixCache::getCoWStats() const {
  std::uint64_t total = 0;
  std::uint64_t cow = 0;
  auto count = [&](const PageLock& lock, std::uint64_t pages) {
    total += pages;
    if (lock.hasDiffBase()) cow += pages;
  };
  const_cast<DirtyCache&>(m_page_dirty).forEach([&](PageLock& lock) { count(lock, 1); });
  const_cast<DirtyCache&>(m_wide_dirty).forEach([&](PageLock& lock) { count(lock, lock.getSize() / m_page_size); });
  return {total, cow};
}

void PrefixCache::invalidate(std::uint64_t page, std::uint32_t state) {
  // Every cached version of the page older than `state`, whatever lock kind
  // or first page holds it, stops serving lookups from `state` on.
  m_versions.note(page, page + 1, state, nullptr, false);
}

void PrefixCache::clearBoundary() {
  advanceGenerations();
  m_boundary_map.clear();
}

std::uint32_t PrefixCache::belowLayers(std::uint32_t state) const {
  // A version a section made may still be dropped: the versions below the
  // sections stay as they are.
  std::lock_guard<std::mutex> guard(m_layers_mutex);
  return m_layers.empty() ? state : std::min(state, m_layers.front().state - 1);
}

void PrefixCache::cleanup(std::uint32_t state) {
  m_page_map.cleanup(state);
  m_boundary_map.cleanup(state);
  m_wide_map.cleanup(state);
  m_versions.cleanup(belowLayers(state));
}

void PrefixCache::releaseRecycled() {
  if (!m_recycler) return;
  // Collected first: no map lock is held while the recycler is called.
  std::vector<std::shared_ptr<PageLock>> recycled;
  auto collect = [&](PageLock& lock) {
    // Only the locks this cache built: a snapshot view's maps also list
    // locks it borrowed from its prefix's cache, which stay with the prefix.
    const DirtyCache* owner = lock.getContext().dirty_cache;
    if (lock.isRecycled() && (owner == &m_page_dirty || owner == &m_wide_dirty)) {
      recycled.push_back(std::static_pointer_cast<PageLock>(lock.shared_from_this()));
    }
  };
  m_page_map.forEach(collect);
  m_wide_map.forEach(collect);
  for (const auto& lock : recycled) m_recycler->remove(*lock);
}

void PrefixCache::noteBased(const std::shared_ptr<DP_Lock>& lock) {
  std::lock_guard<std::mutex> guard(m_based_mutex);
  m_based.push_back(lock);
}

void PrefixCache::cleanupNoted(std::uint32_t state) {
  // The locks built over an older version that now stand at a committed
  // state let go of it, and so does the recycler: no lookup of the writer
  // finds a version older than the newest committed one again (a snapshot
  // view reads it anew from storage). The commit holds the prefix
  // exclusively: no mapping copies a lock, and a committed one is clean, so
  // no write-back reads its base meanwhile.
  std::vector<std::shared_ptr<PageLock>> superseded;
  {
    std::lock_guard<std::mutex> guard(m_based_mutex);
    std::erase_if(m_based, [&](const std::weak_ptr<DP_Lock>& entry) {
      const std::shared_ptr<DP_Lock> lock = entry.lock();
      if (!lock) return true;
      // A lock of an open section's state stays listed for a later commit.
      if (!isSettled(lock->getStateNum())) return false;
      const auto* base = dynamic_cast<const DP_Lock*>(lock->getDiffBaseLock().get());
      if (base && base->getStateNum() < lock->getStateNum() && !base->isDirty()) {
        superseded.push_back(lock->getDiffBaseLock());
      }
      lock->releaseDiffBaseLock();
      return true;
    });
  }
  if (m_recycler) {
    for (const auto& lock : superseded) m_recycler->remove(*lock);
  }
  // Those no one else holds go now, before their map entries are looked at.
  superseded.clear();
  m_page_map.cleanupNoted(state);
  m_boundary_map.cleanupNoted(state);
  m_wide_map.cleanupNoted(state);
  m_versions.cleanupNoted(belowLayers(state));
}

}  // namespace kvl

#include "core/memory/cache/PrefixImpl.hpp"

#include <algorithm>
#include <bit>
#include <utility>
#include <typeinfo>
#include <vector>

#include "core/memory/address/Alignment.hpp"
#include "core/memory/cache/CacheRecycler.hpp"
#include "core/memory/cache/PrefixCache.hpp"
#include "core/memory/cache/PrefixViewImpl.hpp"
#include "core/memory/cache/utils.hpp"
#include "core/storage/BaseStorage.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/ProcessTimer.hpp"

namespace kvl {

namespace {

constexpr AccessOptions kRead = AccessOptions::read;
constexpr AccessOptions kWrite = AccessOptions::write;
constexpr AccessOptions kCreate = AccessOptions::create;
constexpr AccessOptions kAtomic = AccessOptions::atomic;

}  // namespace

PrefixImpl::PrefixImpl(std::string name, std::atomic<std::uint64_t>* dirty_meter, CacheRecycler* recycler,
                       std::shared_ptr<BaseStorage> storage)
    : Prefix(std::move(name)),
      m_storage(std::move(storage)),
      m_storage_ptr(m_storage.get()),
      m_access(m_storage_ptr->getAccessType()),
      m_page_size(m_storage_ptr->getPageSize()),
      m_page_shift(getPageShift(m_page_size, true)),
      m_state_num(m_storage_ptr->getMaxStateNum()),
      m_cache(std::make_shared<PrefixCache>(*m_storage_ptr, recycler, dirty_meter)) {
  if (m_access == AccessType::READ_WRITE) {
    ++m_state_num;
    m_cache->setWritingState(m_state_num);
  }
}

PrefixImpl::~PrefixImpl() {
  // The cache (its layers, maps, dirty caches) goes before the storage its
  // locks point to; a snapshot view still holding it keeps the storage too.
  clearKeptPages();
  m_cache.reset();
}

// Inline: mapRange asks it at every mapping within a page.
inline std::shared_ptr<DP_Lock> PrefixImpl::findKept(std::uint64_t page, std::uint32_t state, bool write) {
  if (m_kept_busy.exchange(true, std::memory_order_acquire)) return nullptr;
  std::shared_ptr<DP_Lock> lock;
  const KeptPage& kept = m_kept_pages[page & (kKeptPages - 1)];
  if (kept.page == page && kept.state == state && !(write && kept.reads_only) &&
      kept.generation == m_cache->holderGeneration().load(std::memory_order_acquire)) {
    lock = kept.lock;
  }
  m_kept_busy.store(false, std::memory_order_release);
  return lock;
}

std::shared_ptr<BoundaryLock> PrefixImpl::findKeptBoundary(std::uint64_t address, std::uint64_t size,
                                                           std::uint32_t state) {
  if (m_kept_busy.exchange(true, std::memory_order_acquire)) return nullptr;
  std::shared_ptr<BoundaryLock> lock;
  const KeptBoundary& kept = m_kept_boundaries[(address >> m_page_shift) & (kKeptBoundaries - 1)];
  if (kept.address == address && kept.size == size && kept.state == state &&
      kept.generation == m_cache->holderGeneration().load(std::memory_order_acquire)) {
    lock = kept.lock;
  }
  m_kept_busy.store(false, std::memory_order_release);
  return lock;
}

void PrefixImpl::keepPage(std::uint64_t page, std::uint32_t state, const std::shared_ptr<DP_Lock>& lock) {
  // The generation first: a change after it makes the entry stale at once.
  const std::uint64_t generation = m_cache->holderGeneration().load(std::memory_order_acquire);
  if (!m_cache->soleHolder(page, state, lock.get())) return;
  storeKeptPage(page, state, generation, lock, false);
}

void PrefixImpl::keepRead(std::uint64_t page, std::uint32_t state, std::uint64_t generation,
                          const std::shared_ptr<DP_Lock>& lock) {
  storeKeptPage(page, state, generation, lock, true);
}

void PrefixImpl::storeKeptPage(std::uint64_t page, std::uint32_t state, std::uint64_t generation,
                               const std::shared_ptr<DP_Lock>& lock, bool readsOnly) {
  // Released outside the flag: a lock's release may reach the cache.
  std::shared_ptr<DP_Lock> replaced;
  if (m_kept_busy.exchange(true, std::memory_order_acquire)) return;
  const std::size_t slot = page & (kKeptPages - 1);
  KeptPage& kept = m_kept_pages[slot];
  kept.page = page;
  kept.state = state;
  kept.generation = generation;
  kept.reads_only = readsOnly;
  replaced = std::exchange(kept.lock, lock);
  markKept(slot);
  if (readsOnly) m_kept_reads.store(true, std::memory_order_relaxed);
  m_kept_busy.store(false, std::memory_order_release);
}

void PrefixImpl::keepBoundary(std::uint64_t address, std::uint64_t size, std::uint32_t state,
                              std::uint64_t generation, const std::shared_ptr<BoundaryLock>& lock) {
  std::shared_ptr<BoundaryLock> replaced;
  if (m_kept_busy.exchange(true, std::memory_order_acquire)) return;
  const std::size_t slot = (address >> m_page_shift) & (kKeptBoundaries - 1);
  KeptBoundary& kept = m_kept_boundaries[slot];
  kept.address = address;
  kept.size = size;
  kept.state = state;
  kept.generation = generation;
  replaced = std::exchange(kept.lock, lock);
  markKept(kKeptPages + slot);
  m_kept_reads.store(true, std::memory_order_relaxed);
  m_kept_busy.store(false, std::memory_order_release);
}

void PrefixImpl::dropKeptReads(std::uint64_t first, std::uint64_t last) {
  // Released outside the flag: a lock's release may reach the cache.
  std::vector<std::shared_ptr<PageLock>> dropped;
  while (m_kept_busy.exchange(true, std::memory_order_acquire)) {
  }
  // A boundary starting in the page before the first reaches into it.
  const std::uint64_t from = first == 0 ? 0 : first - 1;
  auto dropPage = [&](KeptPage& kept) {
    if (kept.reads_only && kept.page >= first && kept.page <= last) {
      kept.page = ~std::uint64_t{0};
      dropped.push_back(std::move(kept.lock));
    }
  };
  auto dropBoundary = [&](KeptBoundary& kept) {
    const std::uint64_t page = kept.address >> m_page_shift;
    if (kept.lock && page >= from && page <= last) {
      kept.address = ~std::uint64_t{0};
      dropped.push_back(std::move(kept.lock));
    }
  };
  if (last - from < kKeptBoundaries) {
    for (std::uint64_t page = from; page <= last; ++page) {
      if (page >= first) dropPage(m_kept_pages[page & (kKeptPages - 1)]);
      dropBoundary(m_kept_boundaries[page & (kKeptBoundaries - 1)]);
    }
  } else {
    for (KeptPage& kept : m_kept_pages) dropPage(kept);
    for (KeptBoundary& kept : m_kept_boundaries) dropBoundary(kept);
  }
  m_kept_busy.store(false, std::memory_order_release);
}

void PrefixImpl::clearKeptPages() noexcept {
  // A batch at a time: the locks are released outside the flag (a lock's
  // release may reach the cache), and a clear costs what was kept.
  constexpr std::size_t kBatch = 32;
  bool more = true;
  while (more) {
    std::array<std::shared_ptr<PageLock>, kBatch> locks;
    std::size_t count = 0;
    more = false;
    while (m_kept_busy.exchange(true, std::memory_order_acquire)) {
    }
    for (std::size_t word = 0; word < m_kept_used.size() && !more; ++word) {
      std::uint64_t& bits = m_kept_used[word];
      for (; bits != 0 && count < kBatch; bits &= bits - 1) {
        const std::size_t slot = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        if (slot < kKeptPages) {
          m_kept_pages[slot].page = ~std::uint64_t{0};
          locks[count++] = std::move(m_kept_pages[slot].lock);
        } else {
          m_kept_boundaries[slot - kKeptPages].address = ~std::uint64_t{0};
          locks[count++] = std::move(m_kept_boundaries[slot - kKeptPages].lock);
        }
      }
      more = bits != 0;
    }
    if (!more) m_kept_reads.store(false, std::memory_order_relaxed);
    m_kept_busy.store(false, std::memory_order_release);
  }
}

std::uint32_t PrefixImpl::getStateNum(bool finalized) const {
  const std::uint32_t state = m_state_num - m_atomic_depth;
  return finalized && m_access == AccessType::READ_WRITE ? state - 1 : state;
}

AccessType PrefixImpl::getAccessType() const { return m_storage_ptr->getAccessType(); }

MemLock PrefixImpl::mapRange(std::uint64_t address, std::uint64_t size, AccessFlags access) {
  if (m_atomic_depth > 0) access |= kAtomic;
  if (m_access == AccessType::READ_ONLY) access |= AccessOptions::no_cow;
  const std::uint32_t state = m_state_num;
  const bool in_page = size != 0 && size <= m_page_size - (address & (m_page_size - 1));
  const std::uint64_t first_page = address >> m_page_shift;
  if (access[kWrite] && size != 0 && m_kept_reads.load(std::memory_order_relaxed)) {
    dropKeptReads(first_page, (address + size - 1) >> m_page_shift);
  }
  // A page mapped again (see KeptPage): what the full path would do then is
  // noting the use and checking for a conflict.
  const bool plain_read = !access[kWrite] && !access[kAtomic];
  if (in_page && (plain_read || keepsPage(access))) {
    if (auto lock = findKept(first_page, state, access[kWrite])) {
      // A lock in the recycler's lists, the usual kept page, has its use
      // noted here with no call; any other goes to the recycler's update,
      // as a lookup's use would.
      CacheRecycler* const recycler = m_cache->getRecycler();
      if (recycler && !recycler->noteUse(*lock)) recycler->update(lock);
      m_cache->checkConflict();
      std::byte* data = lock->getBuffer() + (address - lock->getAddress());
      return MemLock(data, std::move(lock));
    }
  }
  return mapUnkept(address, size, access, state, first_page, in_page, plain_read);
}

MemLock PrefixImpl::mapUnkept(std::uint64_t address, std::uint64_t size, AccessFlags access, std::uint32_t state,
                              std::uint64_t first_page, bool in_page, bool plain_read) {
  const bool keepable = in_page && keepsPage(access);
  // The page lock of `state` itself found by the read below: a page mapping
  // then needs no second lookup of the page map.
  std::shared_ptr<DP_Lock> own;
  // The usual read: a range within one page whose cached page lock serves it
  // as it is; kept when it serves every read of the page so.
  if (plain_read && in_page) {
    const std::uint64_t generation = m_cache->holderGeneration().load(std::memory_order_acquire);
    bool whole = false;
    if (auto lock = m_cache->findPageToRead(address, size, state, &own, &whole)) {
      if (whole) keepRead(first_page, state, generation, lock);
      m_cache->checkConflict();
      std::byte* data = lock->getBuffer() + (address - lock->getAddress());
      return MemLock(data, std::move(lock));
    }
  }
  // A read across one page boundary mapped again.
  const bool boundary_read = plain_read && !in_page && (address & (m_page_size - 1)) != 0 &&
                             ((address + size - 1) >> m_page_shift) == first_page + 1;
  if (boundary_read) {
    if (auto lock = findKeptBoundary(address, size, state)) {
      m_cache->checkConflict();
      std::byte* data = lock->getBuffer() + (address - lock->getAddress());
      return MemLock(data, std::move(lock));
    }
  }
  // A part of a range mapped whole (a record's member, a string pool node)
  // shares that range's buffer, which holds its newest bytes.
  if (auto owner = m_cache->findOwner(address, size, state, access)) {
    agree(address, size, state);
    if (access[kWrite]) m_cache->noteWriter(owner, state);
    std::byte* data = owner->getBuffer() + (address - owner->getAddress());
    return MemLock(data, std::move(owner));
  }
  const RangeSplit split = splitRange(address, size, m_page_shift);
  std::shared_ptr<PageLock> lock;
  // The page's holders at `state` agree already (see PrefixCache::findPage).
  bool page_agreed = false;
  switch (split.kind) {
    case RangeSplit::page: {
      const bool whole_page = ((address | size) & (m_page_size - 1)) == 0;
      std::shared_ptr<DP_Lock> page = mapPage(split.first, state, whole_page ? access : access | kRead,
                                              &page_agreed, std::move(own));
      if (keepable && page_agreed && page->getStateNum() == state && typeid(*page) == typeid(DP_Lock)) {
        keepPage(split.first, state, page);
      }
      lock = std::move(page);
      break;
    }
    case RangeSplit::boundary: {
      const std::uint64_t generation = m_cache->holderGeneration().load(std::memory_order_acquire);
      std::uint32_t found = 0;
      std::shared_ptr<BoundaryLock> boundary =
          mapBoundaryRange(split.first, address, size, state, access | kRead, &found);
      if (boundary_read && m_cache->servesBoundaryRead(*boundary, found, state)) {
        keepBoundary(address, size, state, generation, boundary);
      }
      lock = std::move(boundary);
      break;
    }
    case RangeSplit::span:
      lock = mapSpanRange(split.first, split.last, address, size, state, access | kRead);
      break;
    case RangeSplit::wide:
      lock = mapWideRange(split.first, split.last + 1, size, state, access);
      break;
  }
  if (page_agreed) {
    m_cache->checkConflict();
  } else {
    agree(address, size, state);
  }
  // Only range locks are ordered among writers (noteWriter): a plain page
  // lock, the usual answer for a page, is told apart by one type compare
  // instead of noteWriter's two casts.
  if (access[kWrite] && typeid(*lock) != typeid(DP_Lock)) m_cache->noteWriter(lock, state);
  std::byte* data = lock->getBuffer() + (address - lock->getAddress());
  return MemLock(data, std::move(lock));
}

void PrefixImpl::agree(std::uint64_t address, std::uint64_t size, std::uint32_t state) {
  // Every lock holding the requested bytes shows what was written through
  // any of them, also one found in the cache as it was; holders that both
  // changed a byte since they last agreed are reported here, not lost
  // silently.
  m_cache->agree(address, size, state);
  m_cache->checkConflict();
}

std::shared_ptr<DP_Lock> PrefixImpl::mapPage(std::uint64_t page, std::uint32_t state, AccessFlags access,
                                             bool* page_agreed, std::shared_ptr<DP_Lock> own) {
  std::uint32_t found = 0;
  std::shared_ptr<DP_Lock> lock = m_cache->findPage(page, state, access, found, page_agreed, std::move(own));
  if (!access[kWrite]) {
    if (lock) return lock;
    if (page_agreed) *page_agreed = false;
    bool keep = true;
    AccessFlags read = access.without(kAtomic);
    const std::uint32_t mutation = readMutation(page, page + 1, state, read, keep);
    return m_cache->createPage(page, mutation, 0, read, nullptr, state, keep);
  }
  if (lock && found == state) return lock;
  if (page_agreed) *page_agreed = false;
  std::uint32_t mutation = 0;
  if (access[kRead]) {
    if (lock) return m_cache->copyPage(lock, state, access);
    if (m_storage_ptr->tryFindMutationToRead(page, state, mutation)) {
      return m_cache->createPage(page, mutation, state, access, nullptr, state);
    }
    return m_cache->createPage(page, 0, state, access.without(kRead) | kCreate, nullptr, state);
  }
  // Write only: the caller fills the whole page.
  if (!lock && m_access == AccessType::READ_WRITE && !m_storage_ptr->tryFindMutation(page, state, mutation)) {
    access |= kCreate;
  }
  return m_cache->createPage(page, 0, state, access, std::move(lock));
}

std::uint32_t PrefixImpl::readMutation(std::uint64_t first_page, std::uint64_t end_page, std::uint32_t state,
                                       AccessFlags& access, bool& keep) {
  std::uint32_t newest = 0;
  bool lacking = false;
  for (std::uint64_t page = first_page; page < end_page; ++page) {
    std::uint32_t mutation = 0;
    // A single page is read right after: its look-up serves that read too.
    const bool found = end_page == first_page + 1 ? m_storage_ptr->tryFindMutationToRead(page, state, mutation)
                                                  : m_storage_ptr->tryFindMutation(page, state, mutation);
    if (found) {
      newest = std::max(newest, mutation);
    } else if (m_cache->isHeld(page, state)) {
      lacking = true;
    } else {
      (void)m_storage_ptr->findMutation(page, state);  // throws: the page was never written
    }
  }
  if (lacking) access |= kCreate;
  keep = !lacking && m_cache->isSettled(newest);
  return newest;
}

std::shared_ptr<DP_Lock> PrefixImpl::mapPart(std::uint64_t page, std::uint32_t state, AccessFlags access) {
  // A page inside a wide lock that holds its newest bytes is part of that
  // lock: a range across its first or last page boundary rests on it, not on
  // an older copy of the page.
  if (auto owner = m_cache->findOwner(page << m_page_shift, m_page_size, state, access)) {
    if (auto wide = std::dynamic_pointer_cast<WideLock>(owner)) return wide;
  }
  return mapPage(page, state, access);
}

std::shared_ptr<BoundaryLock> PrefixImpl::mapBoundaryRange(std::uint64_t first_page, std::uint64_t address,
                                                           std::uint64_t size, std::uint32_t state,
                                                           AccessFlags access, std::uint32_t* found_state) {
  std::uint32_t found = 0;
  std::shared_ptr<DP_Lock> first;
  std::shared_ptr<DP_Lock> second;
  std::shared_ptr<BoundaryLock> lock = m_cache->findBoundary(first_page, address, size, state, access, found,
                                                             nullptr, nullptr);
  if (!lock) {
    // With the two page versions at hand the cache always answers.
    first = mapPart(first_page, state, access | kRead);
    second = mapPart(first_page + 1, state, access | kRead);
    lock = m_cache->findBoundary(first_page, address, size, state, access, found, first, second);
    if (!lock) THROWF(InternalException) << "No boundary lock for (@" << address << ", size = " << size << ")";
  }
  if (access[kWrite] && found != state) {
    if (!first) first = mapPart(first_page, state, access | kRead);
    if (!second) second = mapPart(first_page + 1, state, access | kRead);
    lock = m_cache->copyBoundary(address, size, *lock, std::move(first), std::move(second), state, access);
    found = state;
  }
  if (found_state) *found_state = found;
  return lock;
}

std::shared_ptr<BoundaryLock> PrefixImpl::mapSpanRange(std::uint64_t first_page, std::uint64_t last_page,
                                                       std::uint64_t address, std::uint64_t size,
                                                       std::uint32_t state, AccessFlags access) {
  const std::uint64_t head = ((first_page + 1) << m_page_shift) - address;
  std::uint32_t found = 0;
  std::shared_ptr<DP_Lock> first;
  std::shared_ptr<WideLock> rest;
  auto fetchParts = [&] {
    if (!first) first = mapPart(first_page, state, access);
    if (!rest) rest = mapWideRange(first_page + 1, last_page + 1, size - head, state, access);
  };
  std::shared_ptr<BoundaryLock> lock = m_cache->findSpan(first_page, address, size, state, access, found,
                                                         nullptr, nullptr);
  if (!lock) {
    fetchParts();
    lock = m_cache->findSpan(first_page, address, size, state, access, found, first, rest);
    if (!lock) THROWF(InternalException) << "No boundary lock for (@" << address << ", size = " << size << ")";
  }
  if (access[kWrite] && found != state) {
    fetchParts();
    lock = m_cache->copyBoundary(address, size, *lock, std::move(first), std::move(rest), state, access);
  }
  return lock;
}

std::shared_ptr<WideLock> PrefixImpl::mapWideRange(std::uint64_t first_page, std::uint64_t end_page,
                                                   std::uint64_t size, std::uint32_t state, AccessFlags access) {
  const bool partial = (size & (m_page_size - 1)) != 0;
  // Whole pages of the range (the partial last one lives in the residual): a
  // new version reads them, or starts zero-filled when none was written.
  const std::uint64_t whole_end = partial ? end_page - 1 : end_page;
  std::shared_ptr<DP_Lock> residual;
  auto fetchResidual = [&] {
    if (partial && !residual) residual = mapPage(end_page - 1, state, access | kRead);
  };
  std::uint32_t found = 0;
  auto [retry, lock] = m_cache->findRange(first_page, end_page, size, state, access, found, nullptr);
  if (retry && !lock) {
    fetchResidual();
    std::tie(retry, lock) = m_cache->findRange(first_page, end_page, size, state, access, found, residual);
  }
  if (!access[kWrite]) {
    if (lock) return lock;
    // The last page counts too: a partial one takes its bytes from the
    // residual, as of its newest mutation, and the version is keyed so.
    // The residual first: fetching it may have the recycler write back and
    // let go of the locks that hold the newest bytes, which the storage then
    // holds.
    fetchResidual();
    bool keep = true;
    AccessFlags read = access.without(kAtomic);
    const std::uint32_t mutation = readMutation(first_page, end_page, state, read, keep);
    return m_cache->createRange(first_page, size, mutation, 0, read, residual, nullptr, state, keep);
  }
  if (lock && found == state) return lock;
  if (!access[kRead]) {
    fetchResidual();
    return m_cache->createRange(first_page, size, 0, state, access, residual, std::move(lock));
  }
  if (lock) {
    fetchResidual();
    return m_cache->copyRange(lock, state, access, residual);
  }
  fetchResidual();
  const std::uint32_t mutation = tryFindRangeMutation(*m_storage_ptr, first_page, whole_end, state);
  if (mutation != 0) {
    return m_cache->createRange(first_page, size, mutation, state, access, residual, nullptr, state);
  }
  return m_cache->createRange(first_page, size, 0, state, access.without(kRead) | kCreate, residual, nullptr,
                              state);
}

std::uint32_t PrefixImpl::commit(ProcessTimer* parent) {
  ProcessTimerScope timer("Prefix::commit", parent);
  clearKeptPages();
  // A conflict is reported before anything is written.
  m_cache->settle();
  m_storage_ptr->beginCommit();
  m_cache->commit(timer.get());
  if (m_storage_ptr->flush(timer.get())) {
    ++m_state_num;
    m_cache->setWritingState(m_state_num - m_atomic_depth);
  }
  m_storage_ptr->endCommit();
  m_cache->cleanupNoted(m_state_num);
  return m_state_num;
}

void PrefixImpl::close(ProcessTimer* parent) {
  ProcessTimerScope timer("Prefix::close", parent);
  clearKeptPages();
  m_storage_ptr->close();
  // The closed prefix's pages leave the workspace's cache with it.
  m_cache->releaseRecycled();
}

std::int64_t PrefixImpl::getLastUpdated() const {
  return static_cast<std::int64_t>(m_storage_ptr->getLastModified());
}

bool PrefixImpl::beginRefresh() { return m_storage_ptr->beginRefresh(); }

std::uint64_t PrefixImpl::completeRefresh() {
  clearKeptPages();
  m_cache->clearBoundary();
  PrefixCache& cache = *m_cache;
  const std::uint64_t result = m_storage_ptr->completeRefresh(
      [&cache](std::uint64_t page, std::uint32_t state) { cache.invalidate(page, state); });
  if (result != 0) {
    m_state_num = m_storage_ptr->getMaxStateNum();
    // Each refresh notes a version of every page another process changed.
    m_cache->cleanupNoted(m_state_num);
  }
  return result;
}

std::shared_ptr<Prefix> PrefixImpl::getSnapshot(std::optional<std::uint32_t> state_num) const {
  // The open atomic sections are not part of any state a view could read.
  const std::uint32_t state = m_state_num - m_atomic_depth;
  const bool writer = m_access == AccessType::READ_WRITE;
  std::uint32_t view_state = state;
  if (state_num) {
    if (*state_num == 0 || (writer ? *state_num >= state : *state_num > state)) {
      THROWF(InputException) << "Requested state number is not available (" << getName() << "): " << *state_num;
    }
    view_state = *state_num;
  } else if (writer) {
    if (state < 2) THROWF(InputException) << "Unable to create snapshot, no data transaction yet";
    view_state = state - 1;
  }
  return std::make_shared<PrefixViewImpl>(getName(), m_storage, m_cache, view_state);
}

std::uint64_t PrefixImpl::getDirtySize() const { return m_cache->getDirtySize(); }

void PrefixImpl::beginAtomic() {
  clearKeptPages();
  m_cache->flushBoundary();
  m_cache->pushLayer(m_state_num + 1);
  ++m_state_num;
  ++m_atomic_depth;
}

void PrefixImpl::endAtomic() {
  clearKeptPages();
  std::vector<std::shared_ptr<PageLock>> merged;
  m_cache->mergeLayer(m_state_num, m_state_num - 1, merged);
  --m_state_num;
  --m_atomic_depth;
  if (CacheRecycler* recycler = m_cache->getRecycler()) {
    for (const auto& lock : merged) recycler->update(lock);
  }
}

void PrefixImpl::cancelAtomic() {
  clearKeptPages();
  m_cache->dropLayer(m_state_num);
  --m_state_num;
  --m_atomic_depth;
}

void PrefixImpl::cleanup(bool) {
  clearKeptPages();
  m_cache->cleanup(m_state_num);
}

std::uint64_t PrefixImpl::flushDirty(std::uint64_t limit) { return m_cache->flushDirty(limit); }

const std::atomic<std::uint64_t>* PrefixImpl::getMappingGeneration() const noexcept {
  return &m_cache->mappingGeneration();
}

const std::atomic<std::uint64_t>* PrefixImpl::getSizeGeneration() const noexcept {
  return &m_cache->sizeGeneration();
}

bool PrefixImpl::pageChangesSince(std::uint64_t since, std::uint64_t now,
                                  const std::function<void(std::uint64_t begin, std::uint64_t end)>& visit) const {
  return m_cache->pageChangesSince(since, now, visit);
}

void PrefixImpl::noteFree() noexcept { m_cache->noteFree(); }

void PrefixImpl::getStats(const StatsCallback& callback) const {
  const auto [total, cow] = m_cache->getCoWStats();
  callback("dirty_cache_bytes", m_cache->getDirtySize());
  callback("dirty_dp_total", total);
  callback("dirty_dp_cow", cow);
}

}  // namespace kvl

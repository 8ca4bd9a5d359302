/*
 * Answers each mapping at one fixed state from three places tried in turn: the view's own cache,
 * the cache shared with the prefix, and the storage. mapRange picks a path by how the range lies
 * on pages. Boundary and span locks are put together from the locks mapPage and mapWideRange
 * return, so only those two borrow from the shared cache. A borrowed lock is entered in the own
 * cache under its version's state, which may be below the view's.
 */
#include "core/memory/cache/PrefixViewImpl.hpp"

#include "core/memory/cache/PrefixCache.hpp"
#include "core/memory/cache/utils.hpp"
#include "core/storage/BaseStorage.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

constexpr AccessFlags kRead = AccessOptions::read;

}  // namespace

// The initializers depend on the order the members are declared in: m_storage_ptr is read from
// m_storage after the move, and m_cache is built from m_storage_ptr and m_shared_cache. Moving
// m_cache ahead of either would use an unset member.
PrefixViewImpl::PrefixViewImpl(std::string name, std::shared_ptr<BaseStorage> storage,
                               std::shared_ptr<PrefixCache> shared_cache, std::uint32_t state_num)
    : Prefix(std::move(name)),
      m_storage(std::move(storage)),
      m_storage_ptr(m_storage.get()),
      m_shared_cache(std::move(shared_cache)),
      m_cache(std::make_unique<PrefixCache>(*m_storage_ptr, m_shared_cache->getRecycler(), nullptr)),
      m_state_num(state_num),
      m_page_size(m_shared_cache->getPageSize()),
      m_page_shift(m_shared_cache->getPageShift()) {}

PrefixViewImpl::~PrefixViewImpl() {
  // The own cache goes before the storage its locks point to.
  m_cache.reset();
}

std::uint32_t PrefixViewImpl::commit(ProcessTimer*) {
  THROWF(InternalException) << "PrefixViewImpl::commit: cannot commit snapshot";
  return 0;
}

std::int64_t PrefixViewImpl::getLastUpdated() const {
  THROWF(InternalException) << "PrefixViewImpl::getLastUpdated: cannot get last updated timestamp from snapshot";
  return 0;
}

std::shared_ptr<Prefix> PrefixViewImpl::getSnapshot(std::optional<std::uint32_t>) const {
  THROWF(InternalException) << "PrefixViewImpl::getSnapshot: cannot create snapshot from snapshot";
  return nullptr;
}

MemLock PrefixViewImpl::mapRange(std::uint64_t address, std::uint64_t size, AccessFlags) {
  const RangeSplit split = splitRange(address, size, m_page_shift);
  std::shared_ptr<PageLock> lock;
  switch (split.kind) {
    case RangeSplit::page:
      lock = mapPage(split.first);
      break;
    case RangeSplit::boundary:
      lock = mapBoundaryRange(split.first, address, size);
      break;
    case RangeSplit::span:
      lock = mapSpanRange(split.first, split.last, address, size);
      break;
    case RangeSplit::wide:
      // split.last is the last page itself, while mapWideRange takes the page after the end.
      lock = mapWideRange(split.first, split.last + 1, size);
      break;
  }
  // The lock may start before the requested address: a page lock at 0x1000 asked for 0x1010 yields
  // buffer + 0x10. The pointer is worked out before the lock is moved into the result.
  std::byte* data = lock->getBuffer() + (address - lock->getAddress());
  return MemLock(data, std::move(lock));
}

void PrefixViewImpl::close(ProcessTimer*) { m_cache->releaseRecycled(); }

std::shared_ptr<DP_Lock> PrefixViewImpl::mapPage(std::uint64_t page) {
  std::uint32_t found = 0;
  if (auto lock = m_cache->findPage(page, m_state_num, kRead, found)) return lock;
  std::uint32_t mutation = 0;
  // With no mutation reported, the view's own state stands in for the version, both in the shared
  // lookup and in the read.
  if (!m_storage_ptr->tryFindMutation(page, m_state_num, mutation)) mutation = m_state_num;
  // The prefix's own lock of exactly that version (its lookup already told
  // the recycler).
  auto shared = m_shared_cache->findPage(page, mutation, kRead, found);
  // The shared cache may answer with an older version than the storage knows. With the view at 9,
  // a mutation of 7 and a cached lock of 5, the lock is refused and version 7 is created instead.
  if (shared && found == mutation) {
    shared->setViewShared();
    m_cache->insertPage(page, mutation, shared);
    return shared;
  }
  return m_cache->createPage(page, mutation, 0, kRead, nullptr);
}

std::shared_ptr<BoundaryLock> PrefixViewImpl::mapBoundaryRange(std::uint64_t first_page, std::uint64_t address,
                                                               std::uint64_t size) {
  std::uint32_t found = 0;
  // The first lookup passes no page locks, so a boundary lock already cached is returned without
  // mapping its two pages. Only on a miss are both mapped and handed to the second call, which
  // must then yield a lock.
  auto lock = m_cache->findBoundary(first_page, address, size, m_state_num, kRead, found, nullptr, nullptr);
  if (lock) return lock;
  lock = m_cache->findBoundary(first_page, address, size, m_state_num, kRead, found, mapPage(first_page),
                               mapPage(first_page + 1));
  if (!lock) THROWF(InternalException) << "No boundary lock for (@" << address << ", size = " << size << ")";
  return lock;
}

std::shared_ptr<BoundaryLock> PrefixViewImpl::mapSpanRange(std::uint64_t first_page, std::uint64_t last_page,
                                                           std::uint64_t address, std::uint64_t size) {
  std::uint32_t found = 0;
  auto lock = m_cache->findSpan(first_page, address, size, m_state_num, kRead, found, nullptr, nullptr);
  if (lock) return lock;
  // Bytes of the range on its first page. With 0x1000-byte pages, address 0x1f00 and size 0x2200,
  // head is 0x100; the wide lock takes the other 0x2100 bytes from page 2 on, the last 0x100 of
  // them on page 4.
  const std::uint64_t head = ((first_page + 1) << m_page_shift) - address;
  lock = m_cache->findSpan(first_page, address, size, m_state_num, kRead, found, mapPage(first_page),
                           mapWideRange(first_page + 1, last_page + 1, size - head));
  if (!lock) THROWF(InternalException) << "No boundary lock for (@" << address << ", size = " << size << ")";
  return lock;
}

std::shared_ptr<WideLock> PrefixViewImpl::mapWideRange(std::uint64_t first_page, std::uint64_t end_page,
                                                       std::uint64_t size) {
  const bool partial = (size & (m_page_size - 1)) != 0;
  std::shared_ptr<DP_Lock> residual;
  std::uint32_t found = 0;
  auto [retry, lock] = m_cache->findRange(first_page, end_page, size, m_state_num, kRead, found, nullptr);
  // A retry without a lock asks for the residual, the lock of the last page, which is mapped only
  // then and passed to the same lookup again.
  if (retry && !lock) {
    residual = mapPage(end_page - 1);
    std::tie(retry, lock) = m_cache->findRange(first_page, end_page, size, m_state_num, kRead, found, residual);
  }
  if (lock) return lock;
  // A partial last page counts too: its bytes come from the residual, as of
  // that page's newest mutation, and a version of the prefix holds them as of
  // its own state, which must be the same.
  std::uint32_t mutation = tryFindRangeMutation(*m_storage_ptr, first_page, end_page, m_state_num);
  // Zero means no mutation was found for the range, so the view's state is used, as in mapPage.
  if (mutation == 0) mutation = m_state_num;
  auto [shared_retry, shared] =
      m_shared_cache->findRange(first_page, end_page, size, mutation, kRead, found, residual);
  if (shared && found == mutation) {
    shared->setViewShared();
    m_cache->insertRange(first_page, mutation, shared);
    return shared;
  }
  // The residual may still be unset here, as it is mapped above only when the own cache asked for
  // it. A new wide lock with a partial last page needs it for its tail bytes.
  if (partial && !residual) residual = mapPage(end_page - 1);
  return m_cache->createRange(first_page, size, mutation, 0, kRead, residual, nullptr);
}

}  // namespace kvl

/*
 * Fills a page lock's buffer, moves its state word between clean, dirty and busy, and works out
 * what changed since the previous content. Dropping changes takes BUSY through lockBusyWhileDirty
 * and gives it back together with DIRTY in cleanAndReleaseBusy. getDiffBase picks the older
 * content and computeDiff compares against it; the zero base is told by its address, so that
 * pointer must be passed on unchanged.
 */
#include "core/memory/cache/PageLock.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/memory/cache/DirtyCache.hpp"
#include "core/memory/cache/diff_utils.hpp"

namespace kvl {

namespace {

// Stands for an all-zero previous content. The locks compare it by address
// and never read it; it is as long as the longest range a diff can cover.
alignas(64) const std::byte kZeroBase[0x10000] = {};

}  // namespace

PageLock::PageLock(const StorageContext& context, std::uint64_t address, std::uint64_t size, AccessFlags access,
                   std::shared_ptr<PageLock> diff_base, bool zero)
    : ResourceLock(address, size, access, nullptr),
      m_context(context),
      m_data(zero ? PageBuffer(size) : PageBuffer(size, PageBuffer::Unset{})),
      m_diff_base_lock(std::move(diff_base)) {
  // ResourceLock is constructed before m_data exists and so gets null; the pointer can be set only
  // here.
  m_buffer = m_data.data();
}

PageLock::PageLock(const std::shared_ptr<PageLock>& source, AccessFlags access)
    : ResourceLock(source->getAddress(), source->getSize(), access, nullptr),
      m_context(source->m_context),
      m_data(source->m_data.data(), source->m_data.size()),
      m_diff_base_lock(source) {
  m_buffer = m_data.data();
  // A plain store is enough while no other thread can see the new lock; the source's DIRTY, BUSY,
  // RECYCLED and USED stay behind.
  m_flags.store(source->getFlags() & VIEW_SHARED, std::memory_order_release);
}

PageLock::~PageLock() = default;

const std::byte* PageLock::zeroBase() noexcept { return kZeroBase; }

bool PageLock::lockBusyWhileDirty() noexcept {
  std::uint16_t flags = m_flags.load(std::memory_order_acquire);
  for (;;) {
    if (!(flags & DIRTY)) return false;
    if (flags & BUSY) {
      std::this_thread::yield();
      flags = m_flags.load(std::memory_order_acquire);
      continue;
    }
    // A failed exchange reloads `flags`, so the next round tests DIRTY and BUSY afresh; this also
    // covers the weak form's spurious failures.
    if (m_flags.compare_exchange_weak(flags, flags | BUSY, std::memory_order_acq_rel)) return true;
  }
}

// Only for the thread that took BUSY. DIRTY stays set, so the changes still count as unwritten.
void PageLock::releaseBusy() noexcept { m_flags.fetch_and(static_cast<std::uint16_t>(~BUSY), std::memory_order_acq_rel); }

void PageLock::cleanAndReleaseBusy() noexcept {
  // The ranges go while BUSY is still held; cleared after it, they could wipe out those of a newer
  // change.
  m_modified.clear();
  m_flags.fetch_and(static_cast<std::uint16_t>(~(BUSY | DIRTY)), std::memory_order_acq_rel);
}

// Must run before the first write to the buffer, or the diff would miss that write.
void PageLock::takeDiffBaseCopy() { m_diff_base_copy.assign(m_data.data(), m_data.data() + m_data.size()); }

void PageLock::discard() { resetDirty(); }

bool PageLock::resetDirty() {
  if (!lockBusyWhileDirty()) return false;
  cleanAndReleaseBusy();
  return true;
}

void PageLock::leaveAtomic() {
  // Only a lock that was atomic missed its registration when it became dirty.
  if (!m_access[AccessOptions::atomic]) return;
  m_access.set(AccessOptions::atomic, false);
  if (isDirty() && !m_access[AccessOptions::no_dirty_cache]) registerDirty();
}

void PageLock::copyFrom(PageLock& other) {
  // Comes before the self-check, so copying a lock onto itself still marks it dirty.
  setDirty();
  if (&other == this) return;
  // With 4096 bytes here and 8192 in the other, only the first 4096 are copied.
  std::memcpy(m_buffer, other.m_buffer, std::min(m_size, other.m_size));
  m_modified = other.m_modified;
  // Last, because cleaning empties the ranges copied just above.
  if (other.lockBusyWhileDirty()) other.cleanAndReleaseBusy();
}

void PageLock::setRecycled(bool on) {
  if (on) {
    m_flags.fetch_or(RECYCLED, std::memory_order_acq_rel);
  } else {
    m_flags.fetch_and(static_cast<std::uint16_t>(~RECYCLED), std::memory_order_acq_rel);
  }
}

void PageLock::setViewShared() { m_flags.fetch_or(VIEW_SHARED, std::memory_order_acq_rel); }

const std::byte* PageLock::getDiffBase() const noexcept {
  // A base shorter than this lock cannot stand for its previous content.
  if (m_diff_base_lock && m_diff_base_lock->getSize() >= m_size) return m_diff_base_lock->getBuffer();
  if (!m_diff_base_copy.empty()) return m_diff_base_copy.data();
  if (m_access[AccessOptions::create]) return kZeroBase;
  return nullptr;
}

bool PageLock::computeDiff(const std::byte* base, std::vector<std::uint16_t>& out) {
  if (m_modified.isOverflow()) return false;
  const DiffRange::View view(m_modified);
  if (base == kZeroBase) return getDiffsFromZero(m_buffer, m_size, out, 0, std::nullopt, view);
  return getDiffs(m_buffer, base, m_size, out, 0, std::nullopt, view);
}

std::uint64_t PageLock::memoryUsage() const noexcept {
  // A 4096-byte lock counts 2 × 4096 + 160 = 8352 bytes, or 4256 with no_cow.
  return m_size * (m_access[AccessOptions::no_cow] ? 1 : 2) + kLockOverhead;
}

void PageLock::registerDirty() {
  // shared_from_this needs a shared_ptr that already owns the lock, so this cannot run from a
  // constructor.
  if (m_context.dirty_cache) m_context.dirty_cache->add(std::static_pointer_cast<PageLock>(shared_from_this()));
}

void PageLock::addModifiedRange(std::uint16_t begin, std::uint16_t end) {
  m_modified.add(begin, end, kMaxModifiedRanges);
}

void PageLock::setModifiedOverflow() { m_modified.setOverflow(); }

}  // namespace kvl

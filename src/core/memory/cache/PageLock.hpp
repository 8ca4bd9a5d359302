// PageLock: what the page locks of a prefix's page cache and of the DRAM
// space have in common (DP_Lock, WideLock, BoundaryLock derive from it).
//
// A page lock owns the bytes of one range of the address space in the version
// of one state number. Besides the ResourceLock contract (state word,
// setDirty, markModified) it keeps:
//   - its StorageContext: the dirty cache it registers with when it becomes
//     dirty, and the storage it reads from and writes back to;
//   - the buffer, allocated zero-filled once at construction, never resized;
//     page-sized buffers live in the PageBufferArena's huge-page chunks (see
//     there), others on the heap;
//   - the diff base: the older version it was copied from or built over (a
//     lock), or a private copy of the content as read from storage, or, for a
//     range with no stored version (`create`), the zero base. A flush writes
//     a diff against it when it can, the whole range otherwise;
//   - the modified ranges (DiffRange): offsets of the bytes known to be
//     changed, at most 64 ranges; one more, or a range ending 0xffff bytes or
//     more past the lock's start, puts them in overflow (the whole lock);
//   - the cache recycler's bookkeeping: its node pointer, RECYCLED and USED
//     (used since the recycler last looked, see CacheRecycler).
//
// Memory usage, as the dirty caches and the recycler count it: buffer length
// × 2, or × 1 with `no_cow`, plus 160.
//
// Thread safety: the state word changes only by compare-and-swap. BUSY is a
// spin bit: flush, copy-back, discard, resetDirty and copyFrom take it before
// they touch the buffer for write-back, and release it (with DIRTY when they
// clean the lock). Writers fill the buffer without taking anything; the
// fixture locks keep the mutations and the commit of one prefix apart. The
// modified ranges are changed by the writing threads and under BUSY.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/memory/cache/PageBufferArena.hpp"
#include "core/memory/cache/ResourceLock.hpp"
#include "core/storage/DiffRange.hpp"

namespace kvl {

class BaseStorage;
class DirtyCache;

struct StorageContext {
  DirtyCache* dirty_cache = nullptr;
  BaseStorage* storage = nullptr;
};

class PageLock : public ResourceLock {
public:
  static constexpr std::size_t kMaxModifiedRanges = 64;
  static constexpr std::uint64_t kLockOverhead = 160;
  // Diffs a storage may chain after a page's last whole version.
  static constexpr std::uint32_t kMaxDiffChain = 32;

  ~PageLock() override;

  const StorageContext& getContext() const noexcept { return m_context; }

  // Drops unwritten changes: clears the modified ranges and DIRTY.
  void discard();
  // Like discard; true when the lock was dirty.
  bool resetDirty();
  // The lock leaves its atomic layer: clears `atomic`; a dirty lock that may
  // use the dirty cache registers with it now.
  void leaveAtomic();
  // Takes over another version's content (this lock's length) and modified
  // ranges, becoming dirty; the other version is cleaned.
  void copyFrom(PageLock& other);
  // The page cache clears `atomic` and `create` of a lock it re-keys.
  void clearAccess(AccessFlags options) noexcept { m_access = m_access.without(options); }

  void setRecycled(bool on);
  bool isRecycled() const noexcept { return (getFlags() & RECYCLED) != 0; }
  // Sets USED (a load first: a lock used again and again is not written).
  void markUsed() noexcept {
    if (!(getFlags() & USED)) m_flags.fetch_or(USED, std::memory_order_acq_rel);
  }
  // Clears USED; true when it was set.
  bool takeUsed() noexcept {
    return (getFlags() & USED) && (m_flags.fetch_and(static_cast<std::uint16_t>(~USED), std::memory_order_acq_rel) & USED);
  }
  void* getRecyclerNode() const noexcept { return m_recycler_node; }
  void setRecyclerNode(void* node) noexcept { m_recycler_node = node; }
  void setViewShared();
  bool isViewShared() const noexcept { return (getFlags() & VIEW_SHARED) != 0; }

  // The content to diff against: the diff base lock's buffer, else the
  // private copy, else the zero base when `create` is set, else null.
  const std::byte* getDiffBase() const noexcept;
  bool hasDiffBase() const noexcept { return getDiffBase() != nullptr; }
  const std::shared_ptr<PageLock>& getDiffBaseLock() const noexcept { return m_diff_base_lock; }
  // Lets go of the diff base lock (the private copy stays: the recycler
  // counts it). For a lock of a committed state, which is never written back
  // again: kept, the base would hold every older version of the range alive
  // behind it, one more per commit. Not while the lock may be flushed.
  void releaseDiffBaseLock() noexcept { m_diff_base_lock.reset(); }
  // The all-zero previous content, recognised by its address alone.
  static const std::byte* zeroBase() noexcept;

  // The diff of the whole buffer against `base` (as getDiffBase gives it);
  // false when the ranges are in overflow or the diff would be larger than
  // three quarters of the buffer. An empty result: nothing changed.
  bool computeDiff(const std::byte* base, std::vector<std::uint16_t>& out);

  std::uint64_t memoryUsage() const noexcept;
  const DiffRange& getModifiedRanges() const noexcept { return m_modified; }

protected:
  // `zero` false: the buffer's bytes are left as they are, for a lock that
  // reads every one of them from storage before it is handed out.
  PageLock(const StorageContext& context, std::uint64_t address, std::uint64_t size, AccessFlags access,
           std::shared_ptr<PageLock> diff_base, bool zero = true);
  // A newer version of `source`: same context and address, a copy of its
  // buffer, `source` as the diff base; only VIEW_SHARED is inherited.
  PageLock(const std::shared_ptr<PageLock>& source, AccessFlags access);

  // Takes BUSY while DIRTY is set, spinning while another thread holds it;
  // false (BUSY not taken) once the lock is clean.
  bool lockBusyWhileDirty() noexcept;
  void releaseBusy() noexcept;
  // Clears the modified ranges, then DIRTY and BUSY together.
  void cleanAndReleaseBusy() noexcept;
  // An offset from the lock's start as a bound of a window on the modified
  // ranges; those are u16, so windows beyond their reach come out empty.
  static std::uint16_t rangeOffset(std::uint64_t offset) noexcept {
    return static_cast<std::uint16_t>(offset < 0xffff ? offset : 0xffff);
  }
  // Copies the buffer into the private diff base.
  void takeDiffBaseCopy();

  void registerDirty() override;
  void addModifiedRange(std::uint16_t begin, std::uint16_t end) override;
  void setModifiedOverflow() override;

  StorageContext m_context;
  PageBuffer m_data;
  void* m_recycler_node = nullptr;
  std::shared_ptr<PageLock> m_diff_base_lock;
  std::vector<std::byte> m_diff_base_copy;
  DiffRange m_modified;
};

}  // namespace kvl

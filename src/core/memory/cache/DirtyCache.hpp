// DirtyCache: the page locks that became dirty and are not written back yet,
// oldest first. A lock enters once per dirty period (its DIRTY transition,
// or leaveAtomic) and the cache holds a shared pointer to it, so a dirty lock
// outlives its last user until it is written back.
//
// With a dirty meter (an atomic counter that several caches and the cache
// recycler share), the cache counts the memory usage of the locks it holds in
// its own byte count and in the meter; without one it counts nothing and
// getSize stays 0.
//
// Operations:
//   add           append a lock;
//   flush(m)      try every lock with flush(m); the ones that succeed leave,
//                 the rest keep their order;
//   flushAll      flushAll on every lock, then empty the queue;
//   flushDirty(n) write back, oldest first, locks that nobody uses until at
//                 least n bytes (memory usage) left; returns the bytes freed.
//                 A lock is in use while anyone holds it besides this queue
//                 and, when it is RECYCLED, the cache recycler;
//   forEachDirty  hand every lock that is still dirty to the callback as
//                 (page number, bytes), cleaning it without writing it (the
//                 callback is the write), then empty the queue;
//   forEach       call back for every queued lock.
//
// Thread safety: every operation holds the cache's mutex for its whole run,
// so the callbacks and the locks' write-backs run under it. The mutex is not
// recursive: a lock written back must not register a lock with the same
// cache (which is why wide locks, whose write-back dirties their residual
// page locks, have a dirty cache of their own). A failed write-back
// propagates with the mutex released.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kvl {

class PageLock;

class DirtyCache {
public:
  DirtyCache(std::uint64_t page_size, std::atomic<std::uint64_t>* dirty_meter);
  DirtyCache(const DirtyCache&) = delete;
  DirtyCache& operator=(const DirtyCache&) = delete;
  ~DirtyCache();

  void add(std::shared_ptr<PageLock> lock);
  void flush(std::uint8_t method);
  void flushAll();
  std::uint64_t flushDirty(std::uint64_t limit);
  void forEachDirty(const std::function<void(std::uint64_t page_num, std::byte* bytes)>& callback);
  void forEach(const std::function<void(PageLock& lock)>& callback);

  std::uint64_t getSize() const noexcept { return m_own_bytes.load(std::memory_order_acquire); }
  std::size_t count() const;

private:
  // Takes `bytes` off the own count and the meter (with a meter only).
  void release(std::uint64_t bytes);
  // Takes everything counted off the meter.
  void releaseAll();

  std::atomic<std::uint64_t>* m_dirty_meter;
  mutable std::mutex m_mutex;
  std::deque<std::shared_ptr<PageLock>> m_queue;
  std::uint64_t m_page_size;
  std::uint32_t m_page_shift;
  std::atomic<std::uint64_t> m_own_bytes{0};
};

}  // namespace kvl

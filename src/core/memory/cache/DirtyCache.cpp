#include "core/memory/cache/DirtyCache.hpp"

#include <algorithm>

#include "core/memory/address/Alignment.hpp"
#include "core/memory/cache/PageLock.hpp"

namespace kvl {

DirtyCache::DirtyCache(std::uint64_t page_size, std::atomic<std::uint64_t>* dirty_meter)
    : m_dirty_meter(dirty_meter), m_page_size(page_size), m_page_shift(getPageShift(page_size, false)) {}

DirtyCache::~DirtyCache() {
  // Locks still queued (a cache dropped without a final flush) no longer
  // count as dirty bytes of the workspace.
  releaseAll();
}

std::size_t DirtyCache::count() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_queue.size();
}

void DirtyCache::release(std::uint64_t bytes) {
  if (!m_dirty_meter || bytes == 0) return;
  m_own_bytes.fetch_sub(bytes, std::memory_order_acq_rel);
  m_dirty_meter->fetch_sub(bytes, std::memory_order_acq_rel);
}

void DirtyCache::releaseAll() { release(m_own_bytes.load(std::memory_order_acquire)); }

void DirtyCache::add(std::shared_ptr<PageLock> lock) {
  std::lock_guard<std::mutex> guard(m_mutex);
  const std::uint64_t bytes = lock->memoryUsage();
  m_queue.push_back(std::move(lock));
  if (m_dirty_meter) {
    m_own_bytes.fetch_add(bytes, std::memory_order_acq_rel);
    m_dirty_meter->fetch_add(bytes, std::memory_order_acq_rel);
  }
}

void DirtyCache::flush(std::uint8_t method) {
  std::lock_guard<std::mutex> guard(m_mutex);
  std::uint64_t freed = 0;
  // Locks written are dropped from their slots, then the slots are closed up
  // in order (also after a failure, which keeps every lock not written).
  auto compact = [&] {
    m_queue.erase(std::remove(m_queue.begin(), m_queue.end(), nullptr), m_queue.end());
    release(freed);
  };
  try {
    for (auto& lock : m_queue) {
      if (!lock->flush(method)) continue;
      freed += lock->memoryUsage();
      lock.reset();
    }
  } catch (...) {
    compact();
    throw;
  }
  compact();
}

void DirtyCache::flushAll() {
  std::lock_guard<std::mutex> guard(m_mutex);
  std::uint64_t freed = 0;
  try {
    while (!m_queue.empty()) {
      m_queue.front()->flushAll();
      freed += m_queue.front()->memoryUsage();
      m_queue.pop_front();
    }
  } catch (...) {
    release(freed);
    throw;
  }
  releaseAll();
}

std::uint64_t DirtyCache::flushDirty(std::uint64_t limit) {
  std::lock_guard<std::mutex> guard(m_mutex);
  std::uint64_t freed = 0;
  try {
    for (auto it = m_queue.begin(); it != m_queue.end() && freed < limit;) {
      PageLock& lock = **it;
      // Holders besides this queue: the recycler (when the lock sits in it)
      // and nobody else. Deciding by the use count alone would take a lock
      // that the recycler refused and a user still writes through for one
      // that is not in use.
      const long holders = 1 + (lock.isRecycled() ? 1 : 0);
      if (it->use_count() > holders) {
        ++it;
        continue;
      }
      lock.flushAll();
      freed += lock.memoryUsage();
      it = m_queue.erase(it);
    }
  } catch (...) {
    release(freed);
    throw;
  }
  release(freed);
  return freed;
}

void DirtyCache::forEachDirty(const std::function<void(std::uint64_t page_num, std::byte* bytes)>& callback) {
  std::lock_guard<std::mutex> guard(m_mutex);
  std::uint64_t freed = 0;
  try {
    while (!m_queue.empty()) {
      PageLock& lock = *m_queue.front();
      // The lock is cleaned after its bytes were taken: a callback that fails
      // leaves it dirty and queued for the next try.
      if (lock.isDirty()) {
        const std::uint64_t address = lock.getAddress();
        callback(m_page_shift ? address >> m_page_shift : address / m_page_size, lock.getBuffer());
        lock.resetDirty();
      }
      freed += lock.memoryUsage();
      m_queue.pop_front();
    }
  } catch (...) {
    release(freed);
    throw;
  }
  releaseAll();
}

void DirtyCache::forEach(const std::function<void(PageLock& lock)>& callback) {
  std::lock_guard<std::mutex> guard(m_mutex);
  for (const auto& lock : m_queue) callback(*lock);
}

}  // namespace kvl


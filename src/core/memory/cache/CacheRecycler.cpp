/*
 * Keeps recently used page locks alive by holding references to them in two lists, one for locks
 * with the secondary option and one for the rest, and bounds their total bytes by a capacity.
 * update adds a lock or notes its use; when the total exceeds the capacity, evictionRun calls
 * trim, which shares out the target and lets evict drop clean locks that nobody else holds. The
 * mutex guards lists and byte counts, while the release callback runs after it is unlocked. A
 * lock's recycled flag and node pointer must change together with its list membership.
 */
#include "core/memory/cache/CacheRecycler.hpp"

#include <algorithm>
#include <chrono>

#include "core/memory/cache/PageBufferArena.hpp"
#include "core/memory/cache/PageLock.hpp"
#include "core/utils/HugeRegion.hpp"

namespace kvl {

namespace {

// The first pool of a list: one node per 4 KiB of capacity, but no more than
// this; the pool doubles whenever it runs out.
constexpr std::size_t kMaxInitialPool = 1024;

std::uint64_t nowNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Rounds up to whole 4 KiB units: a capacity of 10000 gives 3 nodes. The lower bound of 1 matters
// because pushBack grows the pool by its own size, and an empty pool would stay empty.
std::size_t initialPool(std::uint64_t capacity) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>((capacity + 4095) / 4096, 1, kMaxInitialPool));
}

}  // namespace

// An empty list is a sentinel linked to itself, which spares linking and unlinking any null case.
// The sentinel's address is stored in the links, so a list must not be moved once built.
CacheRecycler::List::List(std::size_t initial_pool) {
  m_sentinel.prev = m_sentinel.next = &m_sentinel;
  grow(initial_pool);
}

// Locks may outlive the list through other references, so they must not keep a pointer to a node
// that is about to be freed.
CacheRecycler::List::~List() {
  for (Node* node = m_sentinel.next; node != &m_sentinel; node = node->next) {
    node->lock->setRecycled(false);
    node->lock->setRecyclerNode(nullptr);
  }
}

// Nodes are added in separate chunks and existing ones stay where they are, since locks and
// neighbours hold raw pointers to them.
void CacheRecycler::List::grow(std::size_t nodes) {
  auto chunk = std::make_unique<Node[]>(nodes);
  for (std::size_t i = 0; i < nodes; ++i) {
    chunk[i].next = m_free;
    m_free = &chunk[i];
  }
  m_chunks.push_back(std::move(chunk));
  m_pool_size += nodes;
}

CacheRecycler::Node* CacheRecycler::List::pushBack(const std::shared_ptr<PageLock>& lock) {
  if (!m_free) grow(m_pool_size);
  Node* node = m_free;
  m_free = node->next;
  node->lock = lock;
  node->prev = m_sentinel.prev;
  node->next = &m_sentinel;
  m_sentinel.prev->next = node;
  m_sentinel.prev = node;
  ++m_count;
  return node;
}

void CacheRecycler::List::unlink(Node* node) noexcept {
  node->prev->next = node->next;
  node->next->prev = node->prev;
}

void CacheRecycler::List::moveToBack(Node* node) noexcept {
  if (node == m_sentinel.prev) return;
  unlink(node);
  node->prev = m_sentinel.prev;
  node->next = &m_sentinel;
  m_sentinel.prev->next = node;
  m_sentinel.prev = node;
}

// The reference is moved out of the pooled node and returned, so the caller chooses when the lock
// may be destroyed.
std::shared_ptr<PageLock> CacheRecycler::List::remove(Node* node) noexcept {
  unlink(node);
  --m_count;
  std::shared_ptr<PageLock> lock = std::move(node->lock);
  node->prev = nullptr;
  node->next = m_free;
  m_free = node;
  return lock;
}

CacheRecycler::CacheRecycler(std::uint64_t capacity, const std::atomic<std::uint64_t>* dirty_meter,
                             std::optional<std::uint64_t> flush_size, FlushDirtyCallback flush_dirty,
                             ReleaseCallback release)
    : m_capacity(capacity),
      m_lists{List(initialPool(capacity)), List(initialPool(capacity))},
      m_dirty_meter(dirty_meter),
      m_flush_size(flush_size.value_or(kDefaultFlushSize)),
      m_flush_dirty(std::move(flush_dirty)),
      m_release(std::move(release)) {}

CacheRecycler::~CacheRecycler() = default;

CacheRecycler::SpareChunksLend::~SpareChunksLend() { PageBufferArena::shared().lendSpares(); }

void CacheRecycler::update(const std::shared_ptr<PageLock>& lock) {
  if (lock && noteUse(*lock)) return;
  bool ran = false;
  bool verdict = false;
  bool call_release = false;
  if (lock) {
    std::lock_guard<std::mutex> guard(m_mutex);
    const int i = lock->getAccessOptions()[AccessOptions::secondary] ? 1 : 0;
    // Tested again under the mutex, because another thread may have added the lock since noteUse.
    if (lock->isRecycled()) {
      lock->markUsed();
    } else {
      const std::uint64_t usage = lock->memoryUsage();
      // A lock larger than the whole capacity is not kept, as even emptying both lists would not
      // make it fit.
      if (usage > m_capacity) return;
      // The bytes are counted before the eviction but the lock is linked after it, so the run
      // makes room for the lock without being able to drop it.
      m_bytes[i] += usage;
      if (m_bytes[0] + m_bytes[1] > m_capacity && nowNs() >= m_next_eviction_ns) {
        verdict = evictionRun(i);
        ran = true;
      }
      // New at the back: no use to count yet (a lock that left the lists
      // may come back with the bit of an old use).
      lock->takeUsed();
      lock->setRecyclerNode(m_lists[i].pushBack(lock));
      lock->setRecycled(true);
    }
    call_release = m_release && (ran || !m_last_release_result);
  } else {
    std::lock_guard<std::mutex> guard(m_mutex);
    call_release = m_release && !m_last_release_result;
  }
  if (!call_release) return;
  // Outside the mutex: the workspace's release reaches the prefixes' caches.
  m_last_release_result.store(m_release(verdict), std::memory_order_release);
}

bool CacheRecycler::evictionRun(int list) {
  // Evicting a margin below the capacity spares a run for each new lock. With capacity 100 and
  // flush size 10 the target is 90, and a run that frees 1 or less counts as fruitless.
  const std::uint64_t margin = std::min(m_flush_size, m_capacity / 2);
  const std::uint64_t target = m_capacity - margin;
  const std::uint64_t before = m_bytes[0] + m_bytes[1];
  trim(target);
  const std::uint64_t freed = before - m_bytes[0] - m_bytes[1];
  if (freed > margin / 10) {
    m_backoff_ns = 0;
    m_next_eviction_ns = 0;
  } else {
    // Fruitless runs in a row wait 1, 3, 7 and so on nanoseconds, up to the limit, so that lists
    // full of held or dirty locks are not scanned at each insertion.
    m_backoff_ns = std::min(2 * m_backoff_ns + 1, kMaxBackoffNs);
    m_next_eviction_ns = nowNs() + m_backoff_ns;
  }
  return m_bytes[list] <= target;
}

// Needs m_mutex held. The target is a goal, not a guarantee: dirty locks and locks referenced
// elsewhere stay, and the second pass tries again if the first fell short.
void CacheRecycler::evict(int i, std::uint64_t target) {
  List& list = m_lists[i];
  for (int pass = 0; pass < 2; ++pass) {
    if (m_bytes[i] <= target) return;
    const std::uint64_t need = m_bytes[i] - target;
    if (m_flush_dirty && m_dirty_meter) {
      // Dirty locks can't be dropped, so a flush is requested when dirty bytes exceed half of what
      // both lists will keep. With 100 bytes held and 20 to free, half_kept is 40, and 50 dirty
      // bytes ask for 10 to be flushed.
      const std::uint64_t half_kept = (m_bytes[0] + m_bytes[1] - need) / 2;
      const std::uint64_t dirty = m_dirty_meter->load(std::memory_order_acquire);
      if (half_kept < dirty) m_flush_dirty(dirty - half_kept);
    }
    std::uint64_t freed = 0;
    // Every lock once to lose USED, once more to go (see the header).
    std::size_t visits = 2 * list.count();
    Node* node = list.front();
    for (; visits > 0 && freed < need && list.count() > 0; --visits) {
      // Round the clock: from the back to the front again.
      if (node == list.end()) node = list.front();
      // Read first, because both moving and removing the node change its links.
      Node* next = node->next;
      PageLock& lock = *node->lock;
      if (lock.takeUsed()) {
        // A count of 1 means the list alone holds the lock.
        list.moveToBack(node);
      } else if (node->lock.use_count() == 1 && !lock.isDirty()) {
        freed += lock.memoryUsage();
        lock.setRecycled(false);
        lock.setRecyclerNode(nullptr);
        // The list held the last reference: the lock goes now.
        list.remove(node);
      }
      node = next;
    }
    m_bytes[i] -= freed;
  }
}

void CacheRecycler::clear() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    evict(0, 0);
    evict(1, 0);
  }
  PageBufferArena::shared().releaseSpares();
  HugeRegion::releaseKept();
}

void CacheRecycler::remove(PageLock& lock) {
  std::shared_ptr<PageLock> gone;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!lock.isRecycled()) return;
    const int i = lock.getAccessOptions()[AccessOptions::secondary] ? 1 : 0;
    // Subtracts the present usage, so a lock's memory usage and secondary option must not change
    // while it is listed, or the counts drift.
    m_bytes[i] -= lock.memoryUsage();
    lock.setRecycled(false);
    gone = m_lists[i].remove(static_cast<Node*>(lock.getRecyclerNode()));
    lock.setRecyclerNode(nullptr);
  }
  // The list's reference goes outside the mutex (the caller holds another).
}

// The caller holds m_mutex. The secondary list may keep an eighth of the capacity and the other
// list the rest: for capacity 800 with 750 and 200 bytes held, the targets are 700 and 100.
void CacheRecycler::trim(std::uint64_t capacity) {
  const std::uint64_t t1 = std::min(m_bytes[1], capacity / 8);
  if (t1 < m_bytes[1]) evict(1, t1);
  const std::uint64_t t0 = std::min(m_bytes[0], capacity - t1);
  if (t0 < m_bytes[0]) evict(0, t0);
}

void CacheRecycler::setCapacity(std::uint64_t capacity) {
  std::lock_guard<std::mutex> guard(m_mutex);
  const std::uint64_t old = m_capacity;
  m_capacity = capacity;
  // Raising the capacity needs no eviction; lowering it trims to the new value itself, without the
  // margin of evictionRun.
  if (capacity < old) trim(capacity);
}

std::uint64_t CacheRecycler::getCapacity() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_capacity;
}

std::uint64_t CacheRecycler::size() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_bytes[0] + m_bytes[1];
}

std::vector<std::uint64_t> CacheRecycler::getPrioritySizes() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return {m_bytes[0], m_bytes[1]};
}

}  // namespace kvl

// CacheRecycler: the workspace-wide store that keeps recently used page locks
// alive. The page maps of the page caches hold only weak references, so a
// lock dies with its last user unless the recycler holds it.
//
// Two lists of strong references, bounded together by a byte capacity (each
// lock counts its memoryUsage): list 1 takes the locks whose access options
// hold `secondary`, list 0 all others. A lock never changes lists; while it
// is in one it carries RECYCLED and points to its list node.
//
// Which locks go first is decided as a clock does (second chance): a list
// holds its locks in the order they were added or last passed over, and a
// use of a lock already in a list only sets the lock's USED bit. Nothing is
// relinked and no mutex is taken for it: every mapping of a cached page
// updates the recycler, and a relink there (the node and its two neighbours,
// anywhere in memory, under the mutex) cost more than the rest of the
// mapping's bookkeeping. Locks used since the last eviction pass went by
// stay; among the others the oldest added go first.
//
// update(lock): notes a use of the lock (USED), adding it at the back when
//   new (USED clear). A lock larger than the whole capacity is not kept.
//   When the lists pass the
//   capacity, an eviction run (unless the backoff still holds it off) brings
//   list 1 down to an eighth of the target and list 0 to the rest, the target
//   being the capacity less min(flush size, capacity / 2). A run that frees
//   less than a tenth of that margin doubles the backoff (+1 ns, at most one
//   second) before the next run may start.
// evict: walks the list from the front, wrapping around to it, until enough
//   is freed: a lock with USED loses it and goes to the back; one without it
//   is dropped when only the list holds it and it is clean; dirty locks and
//   locks in use stay where they are. A walk visits at most twice as many
//   locks as the list holds (every lock once to lose its bit, once more to
//   go), so that locks used again while it runs cannot keep it going. Before
//   each of its (at most two) walks it asks the workspace, through the
//   flush-dirty callback, to write back the dirty bytes above half of what
//   will stay held.
// The release callback is told (argument: whether the run reached its target)
//   after every eviction run, and after every later update as long as its
//   last answer was false.
// clear: drops every lock that is clean and not used elsewhere, then lets
//   the page-buffer arena unmap its spare chunks (see PageBufferArena) and
//   unmaps the regions kept for reuse (HugeRegion::releaseKept); when the
//   recycler goes, after its locks, it lends the spares to the system.
// remove(lock): takes the lock out of its list whatever its state (its page
//   cache is closing: nothing maps or writes it back again); a lock in no
//   list is left alone.
// setCapacity: a smaller capacity trims list 1 to an eighth of it, then list 0
//   to the rest; a larger one evicts nothing.
//
// Nodes come from a pool per list that grows by doubling and never moves a
// node, so update allocates nothing once the pool is large enough.
//
// Thread safety: one mutex guards the lists; every operation but the release
// callback and the use of a lock already in a list runs under it, the
// flush-dirty callback included (which must not call back into the
// recycler). A use sets USED atomically without the mutex: the caller holds
// the lock, so no eviction can drop it meanwhile (an eviction drops only
// locks that the list alone holds). Callers hold no page-map lock while they
// call in. Exceptions from the callbacks propagate.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/memory/cache/PageLock.hpp"

namespace kvl {

class CacheRecycler {
public:
  using FlushDirtyCallback = std::function<void(std::uint64_t bytes)>;
  using ReleaseCallback = std::function<bool(bool reached_target)>;

  static constexpr std::uint64_t kDefaultFlushSize = 256ull << 20;
  static constexpr std::uint64_t kMaxBackoffNs = 1'000'000'000;

  CacheRecycler(std::uint64_t capacity, const std::atomic<std::uint64_t>* dirty_meter,
                std::optional<std::uint64_t> flush_size = std::nullopt, FlushDirtyCallback flush_dirty = {},
                ReleaseCallback release = {});
  CacheRecycler(const CacheRecycler&) = delete;
  CacheRecycler& operator=(const CacheRecycler&) = delete;
  ~CacheRecycler();

  // A null lock adds nothing (the release callback may still be called).
  void update(const std::shared_ptr<PageLock>& lock);
  // What update does first, for a lock already in a list: the use noted on
  // the lock alone. False when update is needed. Takes no reference: a
  // caller holding a lock of a derived type needs no converted copy.
  // Inline: every kept page mapped again asks it.
  bool noteUse(PageLock& lock) noexcept {
    // A lock in a list: the use is noted on the lock (see the header).
    // RECYCLED cannot be cleared meanwhile: the caller's reference keeps any
    // eviction from dropping the lock.
    if (!lock.isRecycled() || !m_last_release_result.load(std::memory_order_acquire)) return false;
    lock.markUsed();
    return true;
  }
  void clear();
  void remove(PageLock& lock);
  void setCapacity(std::uint64_t capacity);
  std::uint64_t getCapacity() const;
  // Bytes held by both lists.
  std::uint64_t size() const;
  // Bytes held by list 0 and list 1.
  std::vector<std::uint64_t> getPrioritySizes() const;

private:
  struct Node {
    Node* prev = nullptr;
    Node* next = nullptr;
    std::shared_ptr<PageLock> lock;
  };

  // A doubly linked list with a sentinel over a pool of nodes that grows by
  // doubling; free nodes are chained through `next`.
  class List {
  public:
    explicit List(std::size_t initial_pool);
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    ~List();

    Node* front() noexcept { return m_sentinel.next; }
    const Node* end() const noexcept { return &m_sentinel; }
    std::size_t count() const noexcept { return m_count; }
    std::size_t poolSize() const noexcept { return m_pool_size; }

    Node* pushBack(const std::shared_ptr<PageLock>& lock);
    void moveToBack(Node* node) noexcept;
    // Unlinks the node and returns it to the pool; the lock is moved out.
    std::shared_ptr<PageLock> remove(Node* node) noexcept;

  private:
    void grow(std::size_t nodes);
    void unlink(Node* node) noexcept;

    Node m_sentinel;
    std::size_t m_count = 0;
    Node* m_free = nullptr;
    std::size_t m_pool_size = 0;
    std::vector<std::unique_ptr<Node[]>> m_chunks;
  };

  // Both called with the mutex held. evict returns nothing; the byte count of
  // the list tells what is left.
  void evict(int list, std::uint64_t target);
  // Returns the run's verdict: whether list `list` ended within the target.
  bool evictionRun(int list);
  // List 1 down to an eighth of `target`, list 0 to the rest.
  void trim(std::uint64_t target);

  // Declared first, so that it goes last: the locks of the lists have given
  // their buffers back by then.
  struct SpareChunksLend {
    ~SpareChunksLend();
  } m_spare_chunks_lend;
  std::uint64_t m_capacity;
  List m_lists[2];
  std::uint64_t m_bytes[2] = {0, 0};
  const std::atomic<std::uint64_t>* m_dirty_meter;
  std::uint64_t m_flush_size;
  mutable std::mutex m_mutex;
  FlushDirtyCallback m_flush_dirty;
  ReleaseCallback m_release;
  std::atomic<bool> m_last_release_result{true};
  std::uint64_t m_next_eviction_ns = 0;
  std::uint64_t m_backoff_ns = 0;
};

}  // namespace kvl

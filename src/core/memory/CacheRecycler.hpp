// CacheRecycler: the workspace-wide store that keeps recently used page locks
// alive. The page maps of the page caches hold only weak references, so a
// lock dies with its last user unless the recycler holds it.
//
// Two least-recently-used lists of strong references, bounded together by a
// byte capacity (each lock counts its memoryUsage): list 1 takes the locks
// whose access options hold `secondary`, list 0 all others. A lock never
// changes lists; while it is in one it carries RECYCLED and points to its
// list node, so marking it used again is a relink.
//
// update(lock): marks the lock most recently used, adding it when new. A lock
//   larger than the whole capacity is not kept. When the lists pass the
//   capacity, an eviction run (unless the backoff still holds it off) brings
//   list 1 down to an eighth of the target and list 0 to the rest, the target
//   being the capacity less min(flush size, capacity / 2). A run that frees
//   less than a tenth of that margin doubles the backoff (+1 ns, at most one
//   second) before the next run may start.
// evict: drops, least recently used first, the locks that only the list holds
//   and that are clean; dirty locks and locks in use are skipped. Before each
//   of its (at most two) passes it asks the workspace, through the flush-dirty
//   callback, to write back the dirty bytes above half of what will stay held.
// The release callback is told (argument: whether the run reached its target)
//   after every eviction run, and after every later update as long as its
//   last answer was false.
// clear: drops every lock that is clean and not used elsewhere.
// setCapacity: a smaller capacity trims list 1 to an eighth of it, then list 0
//   to the rest; a larger one evicts nothing.
//
// Nodes come from a pool per list that grows by doubling and never moves a
// node, so update allocates nothing once the pool is large enough; updating
// the lock that was updated last takes no lock at all. Marking a lock used
// again is deferred: the node is noted, and the notes are applied in order
// (each a relink to the back, the same list as relinking at once) in batches,
// and always before a list's order is read (eviction). A relink touches the
// node's neighbours, which are anywhere in memory; in a batch their loads
// overlap instead of each stalling a mapping.
//
// Thread safety: one mutex guards everything; every operation but the release
// callback runs under it, the flush-dirty callback included (which must not
// call back into the recycler). Callers hold no page-map lock while they call
// in. Exceptions from the callbacks propagate.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kvl {

class PageLock;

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
  void clear();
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
    // Marks the node most recently used: noted, relinked to the back by the
    // next settle (at the latest once kBatch notes are pending).
    void touch(Node* node);
    // Applies the pending touches in order: the list is then ordered by last
    // use. Before front() or remove().
    void settle() noexcept;
    bool settled() const noexcept { return m_touched.empty(); }
    // Unlinks the node and returns it to the pool; the lock is moved out.
    std::shared_ptr<PageLock> remove(Node* node) noexcept;

  private:
    static constexpr std::size_t kBatch = 256;

    void grow(std::size_t nodes);
    void unlink(Node* node) noexcept;
    void moveToBack(Node* node) noexcept;

    Node m_sentinel;
    std::size_t m_count = 0;
    // Nodes used again, oldest use first, not yet relinked (at most kBatch).
    std::vector<Node*> m_touched;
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

  std::uint64_t m_capacity;
  List m_lists[2];
  std::uint64_t m_bytes[2] = {0, 0};
  const std::atomic<std::uint64_t>* m_dirty_meter;
  std::uint64_t m_flush_size;
  mutable std::mutex m_mutex;
  FlushDirtyCallback m_flush_dirty;
  ReleaseCallback m_release;
  std::atomic<bool> m_last_release_result{true};
  // The lock most recently moved to the back of its list (it is at the back
  // as long as this holds it); null once it left the lists. Read without the
  // mutex, to skip relinking a lock used twice in a row.
  std::atomic<const PageLock*> m_last_used{nullptr};
  std::uint64_t m_next_eviction_ns = 0;
  std::uint64_t m_backoff_ns = 0;
};

}  // namespace kvl

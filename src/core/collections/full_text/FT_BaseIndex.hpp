// FT_BaseIndex<K>: an inverted index (InvertedIndex.hpp) changed in batches.
// Between flushes the tag index records every (tag key, object) change in a
// BatchOperation; a flush applies a whole batch at once: it sorts and
// de-duplicates the pairs, makes sure every key of an addition has an entry
// (one bulk insert), then per key, in ascending key order, opens or creates
// the key's list once and inserts or erases all that key's objects in one
// bulk step with at most one change of kind, keeping the key's entry in step.
//
// Kinds of a list after a flush: the kind its size calls for (0 to 4 by
// size, 5 up to 48, 6 above), except that kinds 5 and 6 never shrink into a
// smaller kind. A list of any kind that loses its last object is freed and
// dropped with its key entry (onKeyRemoved), so that a tag no object carries
// holds no storage and no key.
//
// Pending pairs: the last change of a pair is the one the flush applies: an
// add replaces a pending remove of the same pair and the other way round (a
// remove of a pair its list lacks, or an add of one it holds, then changes
// nothing), so that a tag removed and added again, or added and removed
// again, in one transaction ends as its last change whatever was stored. An object tagged before it has an address is held by a
// pointer to a cell that will receive its UniqueAddress; such a pair waits
// until the cell holds one. excludeObject makes the next flush skip every
// pair of that object. Objects (and the items of a one-item list) must lie
// below 2^60: add refuses larger ones with InputException "Inverted index:
// object address out of range: <a>", and a flush refuses a cell holding one
// before changing anything (that pair is dropped, the others stay pending).
//
// Callbacks (all optional, null = none): onAdded / onRemoved run once for
// each object actually added to / removed from a list, except for keys
// stored in short form (a short-form TagAddress; a long key whose word 1 is
// in short form), whatever form the pending pairs came in; a key made by a
// flush is stored in plain form when any of its pairs is. onKeyAdded /
// onKeyRemoved run once per key entry created / erased.
//
// Failure: a flush first checks every entry it will read (a damaged
// reference raises before anything changes). A failure part way (allocation,
// mapping) leaves every entry naming a live list: a list's new container is
// built before the old one is freed, and its entry's block is made writable
// before the list changes, so writing the new reference cannot fail after
// the old container went. The pairs of keys not yet finished stay pending,
// so a retry completes the flush; keys whose new entries were made but not
// yet filled keep the reference 0, which reads as no list.
//
// Thread safety: the flush lock (exclusive for a whole flush), then the
// batch's recursive mutex; every batch operation holds the batch mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/collections/full_text/InvertedIndex.hpp"

namespace kvl {

struct FlushStats {
  std::int32_t total = 0;    // pairs added (after de-duplication) minus pairs removed
  std::int32_t added = 0;    // objects actually added
  std::int32_t removed = 0;  // objects actually removed
};

// The object side of a pending pair: its address, or (address 0) the cell
// that will receive it.
struct PendingItem {
  UniqueAddress address;
  const std::uint64_t* cell = nullptr;
};

template <typename K>
class FT_BaseIndex : public InvertedIndex<K> {
public:
  using ItemCallback = std::function<void(UniqueAddress)>;
  using KeyCallback = std::function<void(const K&)>;
  class BatchOperation;
  class BatchOperationBuilder;

  using InvertedIndex<K>::InvertedIndex;
  ~FT_BaseIndex() override;

  BatchOperationBuilder makeBatchOperation();

private:
  friend class BatchOperation;
  using iterator = typename InvertedIndex<K>::iterator;
  using Pair = std::pair<K, UniqueAddress>;

  progressive_mutex m_flush_lock;
};

template <typename K>
class FT_BaseIndex<K>::BatchOperation {
public:
  explicit BatchOperation(FT_BaseIndex& index) : m_index(&index) {}
  virtual ~BatchOperation();

  void add(PendingItem item, std::span<const K> keys);
  void remove(PendingItem item, const K& key);
  void excludeObject(UniqueAddress address);
  void clear();
  // True when a flush would apply something.
  bool hasPending() const;
  // What a flush would change in the number of pairs of the materialised
  // object: its pending adds of pairs the index lacks, less its pending
  // removes of pairs the index holds. Changes nothing.
  std::int64_t pendingDelta(UniqueAddress address) const;
  FlushStats flush(const ItemCallback* onAdded, const ItemCallback* onRemoved, const KeyCallback* onKeyAdded,
                   const KeyCallback* onKeyRemoved);

  std::recursive_mutex& getMutex() noexcept { return m_mutex; }

private:
  friend class BatchOperationBuilder;
  struct ResolvedHash {
    std::size_t operator()(const std::pair<K, std::uint64_t>& p) const noexcept;
  };
  struct UnresolvedHash {
    std::size_t operator()(const std::pair<K, const std::uint64_t*>& p) const noexcept;
  };
  struct WordHash {
    std::size_t operator()(std::uint64_t word) const noexcept;
  };
  struct PendingMap {
    std::unordered_set<std::pair<K, std::uint64_t>, ResolvedHash> resolved;
    std::unordered_set<std::pair<K, const std::uint64_t*>, UnresolvedHash> unresolved;
    std::unordered_set<std::uint64_t, WordHash> excluded;

    void insert(const K& key, const PendingItem& item);
    bool erase(const K& key, const PendingItem& item);
    bool hasPending() const;
    void clear();
  };
  // A pair to apply and where it is pending (cell null: the resolved set).
  struct Collected {
    K key;
    UniqueAddress address;
    const std::uint64_t* cell;
  };

  // The map's pairs to apply now, sorted (excluded ones dropped from the
  // map); the applied ones leave the map as their keys complete. With
  // refuseOutOfRange, a cell holding an address of 2^60 or more is dropped
  // and refused (InputException) once the others are collected.
  static std::vector<Collected> collect(PendingMap& map, bool refuseOutOfRange);
  static void sortRuns(std::vector<Collected>& pairs);
  static void forgetRun(PendingMap& map, const Collected* first, const Collected* last);
  // Refuses damaged entries before any change.
  void check(const std::vector<Collected>& adds, const std::vector<Collected>& removes) const;
  void insertPass(std::vector<Collected>& pairs, const ItemCallback* onAdded, const KeyCallback* onKeyAdded,
                  FlushStats& stats);
  void erasePass(std::vector<Collected>& pairs, const ItemCallback* onRemoved, const KeyCallback* onKeyRemoved,
                 FlushStats& stats);

  mutable std::recursive_mutex m_mutex;
  FT_BaseIndex* m_index;
  PendingMap m_adds;
  PendingMap m_removes;
};

template <typename K>
class FT_BaseIndex<K>::BatchOperationBuilder {
public:
  BatchOperationBuilder() = default;
  explicit BatchOperationBuilder(std::shared_ptr<BatchOperation> batch) : m_batch(std::move(batch)) {}
  virtual ~BatchOperationBuilder() = default;
  BatchOperationBuilder(const BatchOperationBuilder&) = default;
  BatchOperationBuilder& operator=(const BatchOperationBuilder&) = default;

  bool empty() const noexcept { return !m_batch; }
  bool isEmpty() const;
  bool tryReset();
  void reset();
  void release();
  BatchOperation* operator->() const noexcept { return m_batch.get(); }
  BatchOperation& operator*() const noexcept { return *m_batch; }

private:
  std::shared_ptr<BatchOperation> m_batch;
};

extern template class FT_BaseIndex<TagAddress>;
extern template class FT_BaseIndex<LongTagKey>;

}  // namespace kvl

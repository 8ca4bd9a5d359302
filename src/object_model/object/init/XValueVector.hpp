// XValueVector: the member values staged by an object initializer before
// materialization, kept as appended and sorted lazily.
//
// Items are XValues (key, storage class, value). The first `sorted` items
// are sorted by key, one per key; the others form the unsorted tail in
// staging order, each with a mask: 0 for a full value, the 3-bit group mask
// (7 << 3s) for a packed one. When the tail reaches the threshold, and
// before any lookup by key that needs the order, the vector compacts:
//   1. the tail's packed items are merged per key into the newest one, which
//      takes from each older one the groups no newer item has set;
//   2. a packed row of the sorted prefix completes the newest packed item of
//      its key outside the groups the tail set;
//   3. all items are sorted by key, stably, and of each key only the newest
//      is kept.
// So full values replace the older values of their key and packed values
// merge group by group, the newest write of each group winning. Compaction
// reports every dropped item that held a full value (the initializer
// releases what it refers to).
//
// Storage is reserved for 128 items at construction and reused: staging,
// compacting and clearing allocate nothing until an object stages more.
// Thread safety: none (the API lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "object_model/value/XValue.hpp"

namespace kvl::object_model {

class XValueVector {
public:
  static constexpr std::size_t kDefaultThreshold = 32;
  static constexpr std::size_t kReserved = 128;

  explicit XValueVector(std::size_t threshold = kDefaultThreshold);

  // Appends; compacts first when the tail has reached the threshold
  // (dropped full values land in `dropped`).
  void push(const XValue& item, std::uint64_t mask, std::vector<XValue>& dropped);
  // Sorts and merges everything into the sorted prefix.
  void compact(std::vector<XValue>& dropped);

  // The newest value of the key: the tail from its newest item back (a full
  // item answers at once; packed items merge, newer groups over older ones),
  // completed from the sorted prefix. False when nothing of the key is
  // staged.
  bool tryGet(std::uint32_t key, XValue& out) const;
  // Position of the key in the sorted prefix (compact first), or npos.
  std::size_t findSorted(std::uint32_t key) const noexcept;
  static constexpr std::size_t npos = ~std::size_t{0};
  // Erases the sorted item at a position; sets its value (same key, class).
  void eraseSorted(std::size_t position);
  void setSortedValue(std::size_t position, std::uint64_t value) noexcept { m_items[position].setValue(value); }

  bool empty() const noexcept { return m_items.empty(); }
  std::size_t size() const noexcept { return m_items.size(); }
  std::size_t sortedCount() const noexcept { return m_sorted; }
  // The items (only the sorted prefix is ordered).
  std::span<const XValue> items() const noexcept { return m_items; }
  // Empties the vector, keeping its storage.
  void clear() noexcept;

private:
  void stableSortTail() noexcept;

  std::vector<XValue> m_items;
  std::vector<std::uint64_t> m_masks;  // one per tail item
  std::vector<XValue> m_scratch;
  // Per key met in the tail during compaction: its newest packed item and
  // the groups newer items have set.
  struct Newest {
    std::uint32_t key;
    std::size_t position;
    std::uint64_t mask;
  };
  std::vector<Newest> m_newest;
  std::size_t m_sorted = 0;
  std::size_t m_threshold;
};

}  // namespace kvl::object_model

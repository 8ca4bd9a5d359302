// The node record of a compressed lookup tree and its node operations.
// Template code: included by the tree's implementation only.
//
// Persisted layout (little-endian; S = sizeof(CompressedItemT)):
//   0  u64 parent node address      8  u64 left child
//   16 u64 right child              24 u16 node size in bytes
//   26 u16 item count               28 u32 block header
//   32 u16 lookup counter           34 u16 flags: 0x1 sorted, 0x2 descending
//   36 capacity x S item slots, capacity = floor((node size - 36) / S)
// Logical slot i lies at 36 + i*S in the ascending layout and at
// 36 + (capacity - 1 - i)*S in the descending one. Slots 0..count-1 hold the
// items as a binary min-heap under the compressed ordering; a sorted node
// holds them in ascending order. Items are stored unaligned and copied with
// memcpy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/collections/SGB_Tree/SGB_Node.hpp"

namespace kvl {

template <typename CompressedItemT, typename BlockHeaderT, typename CompressedCompT>
class SGB_CompressedNode {
public:
  static_assert(std::is_trivially_copyable_v<CompressedItemT>);
  static constexpr unsigned kCountOffset = 26;
  static constexpr unsigned kHeaderOffset = 28;
  static constexpr unsigned kLookupCounterOffset = 32;
  static constexpr unsigned kFlagsOffset = 34;
  static constexpr unsigned kSlotsOffset = 36;
  static constexpr unsigned S = sizeof(CompressedItemT);
  static constexpr std::uint16_t kSorted = 0x1;
  static constexpr std::uint16_t kDescending = 0x2;

  explicit SGB_CompressedNode(std::byte* data) : m_data(data) {}

  static unsigned capacityFor(std::uint16_t node_size) { return (node_size - kSlotsOffset) / S; }

  // A new node: no links, empty, sorted, ascending, counter 0.
  void init(std::uint16_t node_size, BlockHeaderT header) {
    std::memset(m_data, 0, kSlotsOffset);
    storeLE<std::uint16_t>(m_data + sgb_layout::kNodeSizeOffset, node_size);
    storeLE<std::uint32_t>(m_data + kHeaderOffset, header.m_value);
    setFlags(kSorted);
  }

  std::byte* data() const { return m_data; }
  std::uint16_t nodeSize() const { return loadLE<std::uint16_t>(m_data + sgb_layout::kNodeSizeOffset); }
  std::uint16_t count() const { return loadLE<std::uint16_t>(m_data + kCountOffset); }
  BlockHeaderT header() const { return BlockHeaderT{loadLE<std::uint32_t>(m_data + kHeaderOffset)}; }
  std::uint16_t lookupCounter() const { return loadLE<std::uint16_t>(m_data + kLookupCounterOffset); }
  std::uint16_t flags() const { return loadLE<std::uint16_t>(m_data + kFlagsOffset); }
  bool isSorted() const { return (flags() & kSorted) != 0; }
  bool isDescending() const { return (flags() & kDescending) != 0; }
  unsigned capacity() const { return capacityFor(nodeSize()); }
  bool isFull() const { return nodeSize() - kSlotsOffset - unsigned(count()) * S < S; }
  // Whether the node's own size and count lie within a mapping of
  // mapped_size bytes (a damaged node does not).
  bool fits(std::uint32_t mapped_size) const {
    const unsigned size = nodeSize();
    return size <= mapped_size && size >= kSlotsOffset + S && count() <= capacity();
  }

  std::byte* slotAddress(unsigned i) const {
    return m_data + kSlotsOffset + (isDescending() ? capacity() - 1 - i : i) * S;
  }
  CompressedItemT slot(unsigned i) const { return loadLE<CompressedItemT>(slotAddress(i)); }
  // Logical slot of an address inside this node.
  unsigned slotOf(const std::byte* at) const {
    const unsigned physical = static_cast<unsigned>(at - (m_data + kSlotsOffset)) / S;
    return isDescending() ? capacity() - 1 - physical : physical;
  }

  void setCount(std::uint16_t n) { storeLE<std::uint16_t>(m_data + kCountOffset, n); }
  void setLookupCounter(std::uint16_t n) { storeLE<std::uint16_t>(m_data + kLookupCounterOffset, n); }
  void setFlags(std::uint16_t f) { storeLE<std::uint16_t>(m_data + kFlagsOffset, f); }
  void setSlot(unsigned i, const CompressedItemT& c) { storeLE<CompressedItemT>(slotAddress(i), c); }

  // Appends c, sifts it up; the node becomes unsorted with counter 0.
  void pushItem(const CompressedItemT& c, const CompressedCompT& comp) {
    const unsigned i = count();
    setCount(static_cast<std::uint16_t>(i + 1));
    siftUp(i, c, comp);
    setLookupCounter(0);
    setFlags(static_cast<std::uint16_t>(flags() & ~kSorted));
  }

  // Adds c to a node that is not full. A sorted node stays sorted (c goes
  // after the items equal to it, the ones above move up a slot; a sorted run
  // is a heap as well), so that look-ups never have to sort it again and
  // never write it; an unsorted node takes c as pushItem does.
  void insertItem(const CompressedItemT& c, const CompressedCompT& comp) {
    if (!isSorted()) {
      pushItem(c, comp);
      return;
    }
    const unsigned n = count();
    unsigned lo = 0, hi = n;
    while (lo < hi) {
      const unsigned mid = lo + (hi - lo) / 2;
      if (comp(c, slot(mid))) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    // Logical slots lo..n-1 move to lo+1..n: up in memory in the ascending
    // layout, down in the descending one.
    if (lo < n) {
      std::byte* from = isDescending() ? slotAddress(n - 1) : slotAddress(lo);
      std::byte* to = isDescending() ? from - S : from + S;
      std::memmove(to, from, (n - lo) * S);
    }
    setCount(static_cast<std::uint16_t>(n + 1));
    setSlot(lo, c);
  }

  // Appends an item already known not to be less than the node's largest,
  // keeping a sorted node sorted.
  void appendInOrder(const CompressedItemT& c) {
    const unsigned i = count();
    setCount(static_cast<std::uint16_t>(i + 1));
    setSlot(i, c);
  }

  // Logical slot of the greatest item. Needs count > 0.
  unsigned maxSlot(const CompressedCompT& comp) const {
    const unsigned n = count();
    if (isSorted()) return n - 1;
    unsigned best = n - 1;
    CompressedItemT best_item = slot(best);
    for (unsigned i = n - 1; i-- > n / 2;) {
      const CompressedItemT x = slot(i);
      if (comp(best_item, x)) {
        best = i;
        best_item = x;
      }
    }
    return best;
  }

  // Heap sort by removing the minimum; flips the layout and sets the sorted
  // flag, leaving the lookup counter as it is.
  void sort(const CompressedCompT& comp) {
    if (isSorted()) return;
    const unsigned n = count();
    const unsigned cap = capacity();
    if (n == cap) {
      for (unsigned last = n - 1; last >= 1; --last) {
        const CompressedItemT top = slot(0);
        const CompressedItemT x = slot(last);
        setSlot(last, top);
        siftDown(0, x, last, comp);
      }
    } else {
      for (unsigned k = 0; k + 2 <= n; ++k) {
        const CompressedItemT top = slot(0);
        setSlot(cap - 1 - k, top);
        const CompressedItemT x = slot(n - 1 - k);
        siftDown(0, x, n - 1 - k, comp);
      }
      setSlot(cap - n, slot(0));
    }
    setFlags(static_cast<std::uint16_t>((flags() ^ kDescending) | kSorted));
  }

private:
  void siftUp(unsigned i, const CompressedItemT& x, const CompressedCompT& comp) {
    while (i > 0) {
      const unsigned parent = (i - 1) / 2;
      const CompressedItemT p = slot(parent);
      if (!comp(x, p)) break;
      setSlot(i, p);
      i = parent;
    }
    setSlot(i, x);
  }

  // Within logical slots 0..n-1; on a tie between children the first.
  void siftDown(unsigned i, const CompressedItemT& x, unsigned n, const CompressedCompT& comp) {
    for (;;) {
      unsigned child = 2 * i + 1;
      if (child >= n) break;
      CompressedItemT c = slot(child);
      if (child + 1 < n) {
        const CompressedItemT c2 = slot(child + 1);
        if (comp(c2, c)) {
          ++child;
          c = c2;
        }
      }
      if (!comp(c, x)) break;
      setSlot(i, c);
      i = child;
    }
    setSlot(i, x);
  }

  std::byte* m_data;
};

}  // namespace kvl

// The node record of an SGB tree (o_sgb_tree_node) and the four operations
// on one node. Template code: included by the tree's implementation only.
//
// Persisted layout (little-endian; S = sizeof(ItemT)):
//   0  u64 parent node address      8  u64 left child (0: none)
//   16 u64 right child (0: none)    24 u16 node size in bytes (whole record)
//   26 u16 item count               28 count x S items, index 0 first
// The items form a binary min-heap under CompT (index 0 is the node's
// minimum); they are not sorted. A node is full when fewer than S bytes are
// free, so its capacity is floor((node size - 28) / S).
//
// Items are stored unaligned: every access copies them with memcpy.
// The view holds a pointer into a mapped node; it is valid while the node's
// mapping is held. Writing members need a writable mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/storage/ByteOrder.hpp"

namespace kvl {

namespace sgb_layout {

inline constexpr unsigned kParentOffset = 0;
inline constexpr unsigned kLeftOffset = 8;
inline constexpr unsigned kRightOffset = 16;
inline constexpr unsigned kNodeSizeOffset = 24;

// Whether nodes of node_size bytes leave the first node (built in the head's
// block, after a head of head_size bytes) room for two items of item_size
// after its items_offset bytes: a split of a full node must leave both halves
// non-empty.
inline constexpr bool firstNodeHoldsTwo(std::uint32_t node_size, std::uint32_t head_size,
                                        std::uint32_t items_offset, std::uint32_t item_size) {
  return node_size >= head_size + items_offset + 2 * item_size;
}

}  // namespace sgb_layout

template <typename ItemT, typename CompT>
class o_sgb_tree_node {
public:
  static_assert(std::is_trivially_copyable_v<ItemT>);
  static constexpr unsigned kCountOffset = 26;
  static constexpr unsigned kItemsOffset = 28;
  static constexpr unsigned S = sizeof(ItemT);

  o_sgb_tree_node(std::byte* data, const CompT& comp) : m_data(data), m_comp(&comp) {}

  static unsigned capacityFor(std::uint16_t node_size) { return (node_size - kItemsOffset) / S; }

  // Writes an empty node of node_size bytes with no links.
  void init(std::uint16_t node_size) {
    std::memset(m_data, 0, kItemsOffset);
    storeLE<std::uint16_t>(m_data + sgb_layout::kNodeSizeOffset, node_size);
  }

  std::byte* data() const { return m_data; }
  std::uint16_t nodeSize() const { return loadLE<std::uint16_t>(m_data + sgb_layout::kNodeSizeOffset); }
  std::uint16_t count() const { return loadLE<std::uint16_t>(m_data + kCountOffset); }
  unsigned capacity() const { return capacityFor(nodeSize()); }
  bool isFull() const { return nodeSize() - kItemsOffset - unsigned(count()) * S < S; }
  // Whether the node's own size and count lie within a mapping of
  // mapped_size bytes (a damaged node does not).
  static bool fits(const std::byte* data, std::uint32_t mapped_size) {
    const unsigned size = loadLE<std::uint16_t>(data + sgb_layout::kNodeSizeOffset);
    const unsigned count = loadLE<std::uint16_t>(data + kCountOffset);
    return size <= mapped_size && size >= kItemsOffset + S && count <= (size - kItemsOffset) / S;
  }

  std::byte* itemAddress(unsigned i) const { return m_data + kItemsOffset + i * S; }
  ItemT item(unsigned i) const { return loadLE<ItemT>(itemAddress(i)); }
  // Index of the item at an address inside this node.
  unsigned indexOf(const std::byte* at) const { return static_cast<unsigned>(at - itemAddress(0)) / S; }

  // Appends the item and sifts it up; gives its final index.
  unsigned pushItem(const ItemT& item) {
    unsigned i = count();
    setCount(static_cast<std::uint16_t>(i + 1));
    while (i > 0) {
      const unsigned parent = (i - 1) / 2;
      const ItemT p = this->item(parent);
      if (!(*m_comp)(item, p)) break;
      setItem(i, p);
      i = parent;
    }
    setItem(i, item);
    return i;
  }

  // Removes the item at index i; gives whether it was the last one.
  bool removeAt(unsigned i) {
    const unsigned n = count();
    if (n == 1) {
      setCount(0);
      return true;
    }
    const ItemT last = item(n - 1);
    const ItemT replaced = item(i);
    setCount(static_cast<std::uint16_t>(n - 1));
    if (i == n - 1) return false;
    if ((*m_comp)(last, replaced)) {
      siftUp(i, last);
    } else {
      siftDown(i, last, n - 1);
    }
    return false;
  }

  // Index of the greatest item: among the leaves, scanned from the last one
  // down, a candidate is replaced only by a greater item. Needs count > 0.
  unsigned maxIndex() const {
    const unsigned n = count();
    unsigned best = n - 1;
    ItemT best_item = item(best);
    for (unsigned i = n - 1; i-- > n / 2;) {
      const ItemT x = item(i);
      if ((*m_comp)(best_item, x)) {
        best = i;
        best_item = x;
      }
    }
    return best;
  }

  // Moves items of a split node X (this) and the new node Y holding X's
  // largest item so that the two hold about the same number, every item of Y
  // staying greater than every item of X.
  void balanceWith(o_sgb_tree_node& other) {
    if (count() == other.count()) return;
    o_sgb_tree_node& src = count() > other.count() ? *this : other;
    o_sgb_tree_node& dst = count() > other.count() ? other : *this;
    for (int passes = 2; passes > 0 && src.count() > dst.count();) {
      const ItemT pivot = src.item((src.count() + dst.count()) / 2);
      // An item not less than the pivot leaves (unless it is the last one);
      // the item moved into its index is examined next.
      unsigned end = src.count();
      for (unsigned i = 0; i < end;) {
        const ItemT x = src.item(i);
        if ((*m_comp)(x, pivot)) {
          ++i;
          continue;
        }
        if (src.count() > 1) {
          dst.pushItem(x);
          src.removeAt(i);
        }
        --end;
      }
      const double a = src.count(), b = dst.count();
      if ((a > b ? a - b : b - a) / (a + b) < 0.25) break;
      --passes;
    }
  }

private:
  void setCount(std::uint16_t n) { storeLE<std::uint16_t>(m_data + kCountOffset, n); }
  void setItem(unsigned i, const ItemT& x) { storeLE<ItemT>(itemAddress(i), x); }

  void siftUp(unsigned i, const ItemT& x) {
    while (i > 0) {
      const unsigned parent = (i - 1) / 2;
      const ItemT p = item(parent);
      if (!(*m_comp)(x, p)) break;
      setItem(i, p);
      i = parent;
    }
    setItem(i, x);
  }

  // Within the first n items.
  void siftDown(unsigned i, const ItemT& x, unsigned n) {
    for (;;) {
      unsigned child = 2 * i + 1;
      if (child >= n) break;
      ItemT c = item(child);
      if (child + 1 < n) {
        const ItemT c2 = item(child + 1);
        if ((*m_comp)(c2, c)) {
          ++child;
          c = c2;
        }
      }
      if (!(*m_comp)(c, x)) break;
      setItem(i, c);
      i = child;
    }
    setItem(i, x);
  }

  std::byte* m_data;
  const CompT* m_comp;
};

}  // namespace kvl

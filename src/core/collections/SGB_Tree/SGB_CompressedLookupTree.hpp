// SGB_CompressedLookupTree: a persistent ordered multiset of fixed-size items
// built to answer "the largest item not greater than a key". It holds the
// sparse and diff page indexes and the relative page index.
//
// Items are grouped into nodes of one byte size (a page of the owner's DRAM
// space). A node keeps its items compressed against a 32-bit block header
// holding the high key bits they share (SGB_CompressedNode.hpp), as a binary
// min-heap that is heap-sorted in place once the node has been searched
// `sort threshold` (3) times in read/write mode. New nodes start sorted and
// an insert keeps a sorted node sorted, so that only nodes of files written
// as heaps are ever sorted by a look-up. The nodes are the nodes of
// a v_sgtree ordered by their minimum. Items are never removed.
//
// Head record (persisted, node-size bytes; little-endian):
//   0  u64 root node (0 when empty)   8  u64 leftmost node (head when empty)
//   16 u64 rightmost node (head when empty)
//   24 u16 node size                  26 u64 node count
//   34 u64 maximum node count         42 u64 item count
//   50 TreeHeaderT, the owner's header (zero when created)
//   50 + sizeof(TreeHeaderT) ...  room for the first node
// The first node is built in that room and is node size - head size bytes
// long; later nodes are allocated one by one with the node size. Handles map
// the head record and the first node apart, never past the block's end.
//
// The compression contract of the item types (see SparseIndexItems.hpp,
// REL_IndexItems.hpp): ItemT::KeyT, item.key(), ItemT::leadNumber(key);
// BlockHeaderT::ofLead(lead) and header.accepts(lead);
// CompressedItemT(header, item) (may throw: nothing is changed then),
// CompressedItemT(header, key) (a probe) and compressed.uncompress(header).
//
// Contract:
//   - In read/write mode (the access type of the memspace, set by the owner)
//     every look-up may WRITE the node it searches (its lookup counter, and a
//     sort on the threshold-th look-up): callers must serialise look-ups with
//     each other and with inserts exactly as they serialise writes, and a
//     Position is valid only until the next insert or look-up. In read-only
//     mode look-ups never change a node.
//   - A node with no item is corruption: look-ups throw InternalException
//     "Corrupted SGB_CompressedLookupTree node found at <address>".
//   - Equal items are kept side by side; a look-up gives one of them.
// Thread safety: none; see the first point.
//
// Template code: the member definitions are in SGB_CompressedLookupTreeImpl.hpp,
// instanced in SGB_IndexTrees.cpp for the instances of SGB_IndexTrees.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/collections/SGB_Tree/SGB_CompressedNode.hpp"
#include "core/collections/sgtree/v_sgtree.hpp"
#include "core/memory/address/AccessOptions.hpp"

namespace kvl {

class Memspace;

template <typename ItemT, typename CompressedItemT, typename BlockHeaderT, typename ItemCompT,
          typename CompressedItemCompT, typename ItemEqualT, typename CompressedItemEqualT, typename TreeHeaderT,
          typename NodeSizeT = std::uint16_t, typename AddressT = std::uint64_t>
class SGB_CompressedLookupTree {
public:
  using KeyT = typename ItemT::KeyT;
  using node_ptr = sg_node_ptr;
  using Node = SGB_CompressedNode<CompressedItemT, BlockHeaderT, CompressedItemCompT>;

  static constexpr std::uint32_t kNodeSizeOffset = 24;
  static constexpr std::uint32_t kItemCountOffset = 42;
  static constexpr std::uint32_t kTreeHeaderOffset = 50;
  static constexpr std::uint32_t kHeadSize = 50 + sizeof(TreeHeaderT);
  static constexpr std::uint32_t kDefaultSortThreshold = 3;

  // Orders items and keys against nodes through the node's minimum,
  // uncompressed with the node's header.
  // A node's bytes, checked to lie within its mapping: a damaged size or
  // count throws InternalException "Corrupted SGB_CompressedLookupTree node
  // found at <address>".
  static Node view(const node_ptr& node) { return checked(node, const_cast<std::byte*>(node.data())); }
  static Node edit(const node_ptr& node) { return checked(node, node.modify()); }
  static Node checked(const node_ptr& node, std::byte* data);
  [[noreturn]] static void corrupt(const node_ptr& node);

  struct NodeComp {
    static ItemT minimumOf(const sg_node_ptr& node) {
      const Node items = view(node);
      return items.slot(0).uncompress(items.header());
    }
    template <typename K>
    bool operator()(const K& key, const sg_node_ptr& node) const {
      return ItemCompT()(key, minimumOf(node));
    }
    template <typename K>
    bool operator()(const sg_node_ptr& node, const K& key) const {
      return ItemCompT()(minimumOf(node), key);
    }
  };

  // A compressed item inside its node: the node's handle and the item's
  // logical slot.
  class Position {
  public:
    Position() = default;
    Position(node_ptr node, int slot) : m_node(std::move(node)), m_slot(slot) {}

    bool isNull() const noexcept { return m_slot < 0; }
    explicit operator bool() const noexcept { return m_slot >= 0; }
    const node_ptr& getNode() const noexcept { return m_node; }
    int getSlot() const noexcept { return m_slot; }
    // The compressed item's bytes in the node's current mapping.
    const std::byte* getAddress() const { return view(m_node).slotAddress(unsigned(m_slot)); }
    // Maps the node writable and gives the compressed item's writable bytes.
    std::byte* modify() const { return edit(m_node).slotAddress(unsigned(m_slot)); }
    ItemT getItem() const {
      const Node items = view(m_node);
      return items.slot(unsigned(m_slot)).uncompress(items.header());
    }

  private:
    node_ptr m_node;
    int m_slot = -1;
  };

  // Every item in ascending order, uncompressed. Never changes a node: the
  // items of an unsorted node are copied and read by heap pops.
  class const_iterator {
  public:
    const_iterator() = default;
    const_iterator(node_ptr node, std::uint64_t head_address);

    ItemT operator*() const { return m_items[m_pos].uncompress(m_header); }
    const_iterator& operator++();
    bool is_end() const noexcept { return m_end; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      if (a.m_end || b.m_end) return a.m_end == b.m_end;
      return a.m_node == b.m_node && a.m_remaining == b.m_remaining;
    }

  private:
    void load();
    void popHeap();

    node_ptr m_node;
    std::uint64_t m_head_address = 0;
    BlockHeaderT m_header{};
    std::vector<CompressedItemT> m_items;
    bool m_heap = false;        // m_items is a min-heap (front is next)
    std::size_t m_pos = 0;      // sorted: the next index; heap: always 0
    std::size_t m_remaining = 0;
    bool m_end = true;
  };

  SGB_CompressedLookupTree() = default;

  // A new empty tree: one block of node_size bytes, the tree header zero.
  // Read/write, sort threshold 3.
  static SGB_CompressedLookupTree create(Memspace& memspace, std::uint16_t node_size, AccessFlags flags = {});
  // The tree whose head is at `address`; the node size is read from it.
  static SGB_CompressedLookupTree open(Memspace& memspace, std::uint64_t address, AccessType access);

  void setSortThreshold(std::uint32_t threshold) noexcept { m_sort_threshold = threshold; }
  void setAccessType(AccessType access) noexcept { m_access = access; }
  AccessType getAccessType() const noexcept { return m_access; }
  std::uint64_t getAddress() const noexcept { return m_tree.getAddress(); }
  std::uint16_t getNodeSize() const noexcept { return m_node_size; }
  bool empty() const { return m_tree.empty(); }
  // Item count (head offset 42).
  std::uint64_t size() const;
  std::uint64_t nodeCount() const { return m_tree.nodeCount(); }
  // Drops the cached mapping of the head.
  void detach() { m_tree.detach(); }

  TreeHeaderT getTreeHeader() const;
  void setTreeHeader(const TreeHeaderT& header);

  // Adds the item; equal items are kept side by side. An item the
  // compression refuses changes nothing.
  void insert(const ItemT& item);

  // The largest item not greater than the key; none when every item is
  // greater.
  std::optional<ItemT> lower_equal_bound(const KeyT& key);
  // The same search, giving the stored item's position; findInNode gives its
  // bytes (null when none) and the node's handle through `node`.
  Position findLowerEqual(const KeyT& key);
  // Where searches through it went down to: a few nodes, each with the keys
  // it answers for, those above its minimum and below the next node's. A
  // search for such a key looks in that node alone, with no descent from
  // the root; any other descends and remembers its node in place of the
  // oldest one. It stays true while the tree's nodes and their minimums
  // stay: the owner resets it at every insert and every reload of the nodes
  // (refresh, detach, reopen).
  struct NodeHint {
    struct Entry {
      node_ptr node;
      ItemT low{};
      std::optional<ItemT> high;
    };
    static constexpr unsigned kEntries = 4;
    Entry entries[kEntries];
    unsigned next = 0;
    void reset() noexcept {
      for (Entry& entry : entries) entry.node = node_ptr();
    }
  };
  // findLowerEqual through a hint (none: the plain search).
  Position findLowerEqual(const KeyT& key, NodeHint* hint);
  const std::byte* findInNode(const KeyT& key, node_ptr& node);
  // The least item greater than the key, found with no search when the item
  // at `at` is not greater than the key and the next one in its node (a
  // sorted node) is. None otherwise: the caller searches on
  // (strict_upper_bound_from).
  std::optional<ItemT> nextInNode(const Position& at, const KeyT& key) const;
  // The least item not less than the key.
  std::optional<ItemT> upper_bound(const KeyT& key);
  // The least item greater than the key.
  std::optional<ItemT> strict_upper_bound(const KeyT& key);
  // The same, searched forward from `from` instead of from the root: `from`
  // is a node of this tree whose minimum is not above the key (the node a
  // look-up of the key or of a smaller key found, with no insert since), so
  // that no item past the key lies before it. `at` (when given) becomes the
  // node of the item found, itself a valid `from` for any larger key. A walk
  // over one key's neighbours then pays one descent, not one per step.
  std::optional<ItemT> strict_upper_bound_from(node_ptr from, const KeyT& key, node_ptr* at = nullptr);
  // The item whose second key (SecondKeyT::of, on both item forms) is the
  // greatest not above `key`. Sound only when the second key grows with the
  // first (REL_Index's absolute pages).
  template <typename SecondKeyT>
  std::optional<ItemT> lower_equal_bound_by(std::uint64_t key);

  const_iterator begin() const { return empty() ? end() : const_iterator(m_tree.begin(), getAddress()); }
  const_iterator end() const { return const_iterator(); }

private:
  SGB_CompressedLookupTree(sgtree_base base, std::uint16_t node_size, AccessType access)
      : m_tree(std::move(base)), m_node_size(node_size), m_access(access) {}

  static std::uint64_t leadOf(const KeyT& key) { return ItemT::leadNumber(key); }
  static CompressedItemT recompress(const CompressedItemT& c, BlockHeaderT from, BlockHeaderT to) {
    return CompressedItemT(to, c.uncompress(from));
  }

  void addToSize(std::uint64_t delta);
  void createFirstNode(const ItemT& item);
  node_ptr createNode(const ItemT& item);
  void insertIntoNode(node_ptr node, unsigned depth, const ItemT& item);
  // Moves logical slots [first, last) of source after target's items.
  void appendRun(const node_ptr& target, const Node& source, unsigned first, unsigned last);
  void countLookup(const node_ptr& node);
  // Throws on a node with no item (a look-up needs one).
  static void checkNode(const node_ptr& node);
  // Logical slot of the largest item not greater than the key in the node
  // (-1 when none), after counting the look-up.
  int lowerEqualSlot(const node_ptr& node, const KeyT& key);
  // Least item not less than (strict: greater than) the key in the node
  // when its header accepts the key; -1 when none.
  int leastSlot(const node_ptr& node, const KeyT& key, bool strict) const;

  v_sgtree<NodeComp> m_tree;
  std::uint16_t m_node_size = 0;
  std::uint32_t m_sort_threshold = kDefaultSortThreshold;
  AccessType m_access = AccessType::READ_WRITE;
};

}  // namespace kvl

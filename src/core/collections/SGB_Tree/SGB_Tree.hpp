// SGB_TreeBase: a persistent ordered set of small fixed-size items, cheap to
// change one item at a time. It holds the allocators' indexes (slab
// definitions and capacities of the slab manager; the Alloc, Blank, aligned
// Blank and Stripe trees of CRDT_Allocator).
//
// Items are grouped into nodes of one byte size (the page size of the
// hosting space). Inside a node they form a binary min-heap (o_sgb_tree_node,
// SGB_Node.hpp), so an insert is an append and a sift-up and a removal moves
// one item. The nodes are the nodes of a v_sgtree ordered by their minimum;
// every item of a node lies between its minimum and the next node's minimum.
// A full node splits: its largest item starts a new node and the two are
// balanced by value. Nothing within a node is sorted: the only walk over many
// items is upper_slice (node by node, heap order within a node).
//
// Head record (persisted, node-size bytes; little-endian):
//   0  u64 root node (0 when empty)   8  u64 leftmost node (head when empty)
//   16 u64 rightmost node (head when empty)
//   24 u16 node size                  26 u64 node count
//   34 u64 maximum node count         42 u64 item count
//   50 ...  room for the first node (node size - 50 bytes)
// The first node of an empty tree is built in the head's own block, at
// head + 50, and is node size - 50 bytes long; later nodes are allocated one
// by one with the node size. The first node is not an allocation: removing
// it frees nothing. Handles map the head record (50 bytes) and the first node
// (the rest of the block) apart, never past the block's end.
//
// Contract:
//   - items are unique under CompT in every instance;
//   - a key is a whole item or, where the instance allows it (a `bare key`,
//     CompT taking a u32), a u32 standing for the item's first field;
//   - positions (ConstItemIterator, ItemWindow, unsorted_const_iterator) hold
//     their node mapped while they live, and designate their item only until
//     the tree is next changed;
//   - an item found may be changed in place through the position's modify()
//     when the change keeps its place in the order (capacity fields of a
//     SlabDef, the fill map of an Alloc);
//   - create and open take the ordering's state (the aligned blank order's
//     alignment); every node but the first uses the node size, which must
//     leave the first node room for two items.
// Failures: lookups give none (a null position), erase gives false; memspace
// allocation and mapping failures pass out unchanged, and an insert that
// fails on the way leaves the tree as it was. A node whose size or count
// does not fit its page throws InternalException "Corrupted SGB_TreeBase
// node found at <address>".
// Thread safety: none. The owner serialises all use of a tree.
//
// Template code: the member definitions are in SGB_TreeImpl.hpp, instanced in
// SGB_AllocatorTrees.cpp for the instances declared in SGB_AllocatorTrees.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/collections/SGB_Tree/SGB_Node.hpp"
#include "core/collections/sgtree/v_sgtree.hpp"
#include "core/memory/address/AccessOptions.hpp"

namespace kvl {

class Memspace;

// No header: the tree and node header of every SGB_TreeBase instance.
struct o_null {};

template <typename ItemT, typename CompT, typename EqualT, typename NodeSizeT = std::uint16_t,
          typename AddressT = std::uint64_t, typename TreeHeaderT = o_null, typename NodeHeaderT = o_null>
struct sgb_types {
  using item_t = ItemT;
  using comp_t = CompT;
  using equal_t = EqualT;
  using node_size_t = NodeSizeT;
  using address_t = AddressT;
  using tree_header_t = TreeHeaderT;
  using node_header_t = NodeHeaderT;
  static_assert(std::is_same_v<NodeSizeT, std::uint16_t> && std::is_same_v<TreeHeaderT, o_null> &&
                std::is_same_v<NodeHeaderT, o_null>);
};

// Orders items and keys against nodes through the node's minimum (index 0).
template <typename ItemT, typename CompT>
struct sgb_node_traits {
  struct comp_t {
    CompT m_comp;

    static ItemT minimumOf(const sg_node_ptr& node) {
      return loadLE<ItemT>(node.data() + o_sgb_tree_node<ItemT, CompT>::kItemsOffset);
    }
    template <typename K>
    bool operator()(const K& key, const sg_node_ptr& node) const {
      return m_comp(key, minimumOf(node));
    }
    template <typename K>
    bool operator()(const sg_node_ptr& node, const K& key) const {
      return m_comp(minimumOf(node), key);
    }
  };
};

template <typename TypesT>
class SGB_TreeBase {
public:
  using ItemT = typename TypesT::item_t;
  using CompT = typename TypesT::comp_t;
  using EqualT = typename TypesT::equal_t;
  using node_ptr = sg_node_ptr;
  using Node = o_sgb_tree_node<ItemT, CompT>;
  using NodeComp = typename sgb_node_traits<ItemT, CompT>::comp_t;

  static constexpr std::uint32_t kHeadSize = 50;
  static constexpr std::uint32_t kNodeSizeOffset = 24;
  static constexpr std::uint32_t kItemCountOffset = 42;
  // The instance searches by a bare u32 (the item's first field).
  static constexpr bool kBareKey = std::is_invocable_r_v<bool, const CompT&, const ItemT&, std::uint32_t> &&
                                   std::is_invocable_r_v<bool, const CompT&, std::uint32_t, const ItemT&>;
  // ... and finds by one.
  static constexpr bool kBareFind = kBareKey && std::is_invocable_r_v<bool, const EqualT&, const ItemT&, std::uint32_t>;

  // An item inside its node: the node's handle and the item's index. A null
  // position (no item) may still carry the node searched.
  class ConstItemIterator {
  public:
    ConstItemIterator() = default;
    ConstItemIterator(node_ptr node, int index) : m_node(std::move(node)), m_index(index) {}

    bool isNull() const noexcept { return m_index < 0; }
    explicit operator bool() const noexcept { return m_index >= 0; }
    ItemT operator*() const { return loadLE<ItemT>(getAddress()); }
    // The item's bytes in the node's current mapping.
    const std::byte* getAddress() const { return m_node.data() + Node::kItemsOffset + unsigned(m_index) * Node::S; }
    // Maps the node writable and gives the item's writable bytes.
    std::byte* modify() const { return m_node.modify() + Node::kItemsOffset + unsigned(m_index) * Node::S; }
    const node_ptr& getNode() const noexcept { return m_node; }
    int getIndex() const noexcept { return m_index; }

  private:
    node_ptr m_node;
    int m_index = -1;
  };

  // The items around a key: previous, current and next in key order.
  struct ItemWindow {
    ConstItemIterator m_prev;
    ConstItemIterator m_current;
    ConstItemIterator m_next;

    // Makes the current node writable and gives the current item's writable
    // bytes; neighbours in the same node share the writable mapping.
    std::byte* modify_current();
  };

  // Items from a start item on: the rest of its node in array order, then
  // every item of every following node. Nothing within a node is in order.
  class unsorted_const_iterator {
  public:
    unsorted_const_iterator() = default;
    unsorted_const_iterator(const ConstItemIterator& start, std::uint64_t head_address);

    bool is_end() const noexcept { return m_end; }
    ItemT operator*() const { return loadLE<ItemT>(m_node.data() + Node::kItemsOffset + m_index * Node::S); }
    ConstItemIterator position() const { return ConstItemIterator(m_node, int(m_index)); }
    unsorted_const_iterator& operator++();

  private:
    node_ptr m_node;
    unsigned m_index = 0;
    unsigned m_node_end = 0;  // the node's count
    std::uint64_t m_head_address = 0;
    bool m_end = true;
  };

  // Walks the nodes in order; the end is the head.
  class const_node_iterator {
  public:
    const_node_iterator() = default;
    explicit const_node_iterator(node_ptr node) : m_node(std::move(node)) {}

    const node_ptr& node() const noexcept { return m_node; }
    unsigned size() const { return countOf(m_node); }
    ItemT operator[](unsigned i) const { return at(i).operator*(); }
    ConstItemIterator at(unsigned i) const { return ConstItemIterator(m_node, int(i)); }
    const_node_iterator& operator++() {
      m_node = sgtree_base::increment(m_node);
      return *this;
    }
    friend bool operator==(const const_node_iterator& a, const const_node_iterator& b) { return a.m_node == b.m_node; }

  private:
    node_ptr m_node;
  };

  SGB_TreeBase() = default;

  // A new empty tree: one block of node_size bytes (locality 1 when access
  // holds no_cache).
  static SGB_TreeBase create(Memspace& memspace, std::uint16_t node_size, AccessFlags access = {},
                             const CompT& comp = CompT());
  // The tree whose head is at `address`.
  static SGB_TreeBase open(Memspace& memspace, std::uint64_t address, std::uint16_t node_size,
                           AccessFlags access = {}, const CompT& comp = CompT());

  std::uint64_t getAddress() const noexcept { return m_tree.getAddress(); }
  std::uint16_t getNodeSize() const noexcept { return m_node_size; }
  const CompT& getComp() const noexcept { return m_tree.comp().m_comp; }
  bool empty() const { return m_tree.empty(); }
  // Item count (head offset 42) and node count.
  std::uint64_t size() const;
  std::uint64_t nodeCount() const { return m_tree.nodeCount(); }
  // Drops the cached mapping of the head.
  void detach() { m_tree.detach(); }

  ConstItemIterator insert(const ItemT& item);
  template <typename... Args>
  ConstItemIterator emplace(Args&&... args) {
    return insert(ItemT(std::forward<Args>(args)...));
  }

  // The stored item equal to the key under EqualT; null when absent.
  ConstItemIterator find(const ItemT& key) const;
  ConstItemIterator find(std::uint32_t key) const
    requires kBareFind;
  // Removes the item equal to the key; false when absent.
  bool erase(const ItemT& key);
  bool erase(std::uint32_t key)
    requires kBareFind;
  // Removes a stored item.
  void erase(const ConstItemIterator& position);

  // In the node whose range holds the key, the greatest item whose first
  // field is not above the key (ties between equal first fields go to the
  // greater second field); null when none. findLowerEqual is the same search.
  ConstItemIterator lower_equal_bound(std::uint32_t key) const
    requires kBareKey;
  ConstItemIterator findLowerEqual(std::uint32_t key) const
    requires kBareKey
  {
    return lower_equal_bound(key);
  }
  // The least item not less than the key.
  ConstItemIterator lower_bound(const ItemT& key) const;
  // The least item greater than the key.
  ConstItemIterator upper_bound(const ItemT& key) const;
  // The greatest item.
  ConstItemIterator find_max() const;
  // Current: the item with the greatest first field not above the key;
  // previous and next: its neighbours in order. False (all three null) when
  // every item is above the key.
  bool lower_equal_window(std::uint32_t key, ItemWindow& window) const
    requires kBareKey;
  unsorted_const_iterator upper_slice(const ConstItemIterator& position) const {
    return unsorted_const_iterator(position, getAddress());
  }

  const_node_iterator node_begin() const { return const_node_iterator(m_tree.begin()); }
  const_node_iterator node_end() const { return const_node_iterator(m_tree.end()); }

private:
  SGB_TreeBase(sgtree_base base, std::uint16_t node_size, const CompT& comp)
      : m_tree(std::move(base), NodeComp{comp}), m_node_size(node_size) {}

  const CompT& comp() const noexcept { return m_tree.comp().m_comp; }
  // A node's bytes, checked to lie within its mapping: a damaged size or
  // count throws InternalException "Corrupted SGB_TreeBase node found at
  // <address>".
  Node view(const node_ptr& node) const { return checked(node, const_cast<std::byte*>(node.data())); }
  Node edit(const node_ptr& node) const { return checked(node, node.modify()); }
  // As view, for a node of the tree that must hold items (every node but
  // the one being made): a count of 0 is damage as well, since its greatest
  // item would be looked for below index 0.
  Node viewItems(const node_ptr& node) const {
    const Node items = view(node);
    if (items.count() == 0) throwCorrupted(node);
    return items;
  }
  [[noreturn]] static void throwCorrupted(const node_ptr& node);
  Node checked(const node_ptr& node, std::byte* data) const {
    checkFits(node, data);
    return Node(data, comp());
  }
  static void checkFits(const node_ptr& node, const std::byte* data);
  // A node size that leaves the first node no room for two items throws
  // InternalException "Corrupted SGB_TreeBase node found at <address>" (0
  // on create).
  static void checkNodeSize(std::uint32_t node_size, std::uint64_t address);
  // The item count of a checked node.
  static unsigned countOf(const node_ptr& node) {
    const std::byte* data = node.data();
    checkFits(node, data);
    return loadLE<std::uint16_t>(data + Node::kCountOffset);
  }
  std::uint64_t firstNodeAddress() const { return getAddress() + kHeadSize; }
  void addToSize(std::int64_t delta);

  ConstItemIterator createFirstNode(const ItemT& item);
  node_ptr createNode(const ItemT& item);
  void removeNode(const node_ptr& node);

  template <typename K>
  ConstItemIterator findImpl(const K& key) const;
  template <typename K>
  bool eraseImpl(const K& key);
  // The upper node search: a node whose minimum equals the key, else the
  // first node whose minimum is greater, else the end.
  node_ptr upperNode(const ItemT& key) const;
  // Index of the least item of the node not less than (or, strict, greater
  // than) the key; -1 when none.
  int leastFrom(const node_ptr& node, const ItemT& key, bool strict) const;

  v_sgtree<NodeComp> m_tree;
  std::uint16_t m_node_size = 0;
};

}  // namespace kvl

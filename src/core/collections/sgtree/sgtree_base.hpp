// The balancing core of the persistent scapegoat tree (`v_sgtree`): the
// head record, navigation, attaching and unlinking nodes, and the rebuilds.
// Nothing here compares keys; the searching half, which does, is the
// template `v_sgtree` (v_sgtree.hpp).
//
// Persisted layout. Every node of every tree begins with three links, then
// the owning container's payload (its key first):
//
//   offset  width  field
//   0       u64    parent: address of the parent node; the head's address
//                  for the root
//   8       u64    left child address, 0 when none
//   16      u64    right child address, 0 when none
//   24      ...    payload (container-defined)
//
// The head is the record the tree is known by. It is a sentinel node: its
// first three words sit where a node's links are and are read as links by
// the navigation, with other meanings:
//
//   0       u64    root node address, 0 when the tree is empty
//   8       u64    leftmost node address (the head's own when empty)
//   16      u64    rightmost node address (the head's own when empty)
//
// followed by the node counts in one of two layouts (sgtree_head_layout):
//
//   kHeadCountsU32 (b-index and string map heads):
//   24      u32    node count
//   28      u32    max node count: the largest count since the tree was
//                  created or last rebuilt whole
//   32      ...    zero to the end of the record
//
//   kHeadCountsU64 (SGB tree heads):
//   24      u16    left to the SGB tree (its node size)
//   26      u64    node count
//   34      u64    max node count
//   42      ...    left to the SGB tree
//
// All integers little-endian; records are packed, so every field is read and
// written with memcpy.
//
// Balance: a node may sit no deeper than h(n) (h_alpha_sqrt2.hpp) in a tree
// of n nodes. Nodes store no sizes: an insertion that lands too deep counts
// subtree sizes by walking up its path and rebuilds the subtree of the first
// ancestor that breaks the bound, in place (Day-Stout-Warren). An erasure
// rebuilds the whole tree when the count falls below h(max node count).
//
// Invariants: in-order traversal is non-decreasing in key order, an equal
// key inserted later is placed after the existing ones; every child's parent
// link names its parent; leftmost/rightmost name the extreme nodes or the
// head; root is 0 exactly when the tree is empty; node count is the number
// of nodes and is never above max node count after an insertion.
//
// Thread safety: none. A tree is used by one thread at a time under the
// locks of its owner; node handles map each record once (record handles).
#pragma once

#include <cstdint>
#include <utility>

#include "core/collections/sgtree/sg_node_ptr.hpp"

namespace kvl {

// Where the head keeps its two node counts.
struct sgtree_head_layout {
  std::uint8_t countOffset;
  std::uint8_t maxCountOffset;
  std::uint8_t countWidth;  // 4 or 8 bytes
};

inline constexpr sgtree_head_layout kHeadCountsU32{24, 28, 4};
inline constexpr sgtree_head_layout kHeadCountsU64{26, 34, 8};

// Where an insertion attaches its new node (findInsertPos).
struct sgtree_insert_pos {
  sg_node_ptr parent;  // the head when the tree is empty
  bool linkLeft;
  std::uint64_t depth;  // the new node's level, the root being level 0
};

// A scapegoat tree of 2^64 nodes is less than 130 levels deep (the balance
// above), so a descent or climb of more steps follows a cycle of damaged
// links: step() then throws InternalException "Corrupted tree node found at
// <address>: a path deeper than any tree" rather than loop for ever. One
// guard per descent or climb.
class sgtree_path_guard {
public:
  static constexpr unsigned kMaxDepth = 160;
  void step(std::uint64_t address) {
    if (++m_steps > kMaxDepth) tooDeep(address);
  }
  [[noreturn]] static void tooDeep(std::uint64_t address);

private:
  unsigned m_steps = 0;
};

class sgtree_base {
public:
  using node_ptr = sg_node_ptr;

  // A null tree (no head).
  sgtree_base() = default;
  // Opens the tree whose head `head` addresses.
  sgtree_base(node_ptr head, sgtree_head_layout layout) : m_head(std::move(head)), m_layout(layout) {}

  // Allocates a zeroed head of `headSize` bytes (at least the 24 link bytes
  // and the counts of `layout`) and makes it an empty tree. Nodes reached
  // from it are mapped with `nodeSize` bytes, 0 meaning the size the
  // allocator recorded for each.
  // headRecordSize, when not 0, tells a tree that builds a node in its head's
  // block (headSize = nodeSize bytes): the head record is its first
  // headRecordSize bytes and the node the rest, each mapped with its own size
  // (sg_node_ptr.hpp). Open such a tree with the same headRecordSize.
  static sgtree_base create(Memspace& memspace, std::uint32_t headSize, std::uint32_t nodeSize,
                            sgtree_head_layout layout, AccessFlags access = AccessFlags(),
                            std::uint32_t headRecordSize = 0);
  static sgtree_base open(Memspace& memspace, std::uint64_t headAddress, std::uint32_t nodeSize,
                          sgtree_head_layout layout, AccessFlags access = AccessFlags(),
                          std::uint32_t headRecordSize = 0);

  const node_ptr& head() const noexcept { return m_head; }
  std::uint64_t getAddress() const noexcept { return m_head.getAddress(); }
  sgtree_head_layout layout() const noexcept { return m_layout; }

  // Null handle when the tree is empty.
  node_ptr root() const { return m_head.parent(); }
  // The leftmost node; the head when empty.
  node_ptr begin() const { return m_head.left(); }
  // The end position: the head.
  const node_ptr& end() const noexcept { return m_head; }
  node_ptr rightmost() const { return m_head.right(); }
  bool empty() const { return m_head.leftAddress() == m_head.getAddress(); }

  std::uint64_t nodeCount() const;
  std::uint64_t maxNodeCount() const;

  // Back to empty: root 0, leftmost and rightmost the head, node count 0; the
  // max node count stays. Frees nothing (see destroyAll).
  void reset();
  // Drops the cached mapping of the head.
  void detach() { m_head.detach(); }

  // --- navigation; none of it needs the tree object ----------------------
  static bool isHead(const node_ptr& x);
  static node_ptr minimum(node_ptr x);
  static node_ptr maximum(node_ptr x);
  // In-order successor; past the rightmost node, the head.
  static node_ptr increment(const node_ptr& x);
  // In-order predecessor; from the head, the rightmost node. From the
  // leftmost node: the head, unless the leftmost node is the root, which
  // then comes back (callers test for the first node before stepping back).
  static node_ptr decrement(const node_ptr& x);

  // --- insertion: the container drives these (v_sgtree::insert) ----------
  void attachNode(const node_ptr& z, const node_ptr& parent, bool linkLeft);
  // attachNode, node count + 1, rebalanceAfterInsert, max node count raised.
  void insertNode(const node_ptr& z, const sgtree_insert_pos& pos);
  // `count` is the node count before the insertion of x, `depth` x's level.
  void rebalanceAfterInsert(const node_ptr& x, std::uint64_t depth, std::uint64_t count);
  static std::uint64_t subtreeSize(const node_ptr& r);

  // --- rebuilds ------------------------------------------------------------
  // Flattens the subtree of s into a right-linked vine in key order;
  // returns (top of the vine, node count).
  std::pair<node_ptr, std::uint64_t> treeToVine(const node_ptr& s);
  // `count` left rotations, at every second node down the vine; returns the
  // new top.
  node_ptr compress(const node_ptr& v, std::uint64_t count);
  void vineToTree(const node_ptr& v, std::uint64_t count);
  void rebuildSubtree(const node_ptr& s);
  void rebuild();

  // --- removal ---------------------------------------------------------------
  // Node count - 1, unlink, and the whole-tree rule. The container frees z
  // afterwards.
  void erase(const node_ptr& z);
  void unlink(const node_ptr& z);

  // Runs destroyNode on every node, children before parents; false when the
  // tree is empty. The head's words are left as they were.
  template <typename DestroyNode>
  bool destroyAll(DestroyNode&& destroyNode) {
    const std::uint64_t root = m_head.parentAddress();
    if (root == 0 || root == m_head.getAddress()) return false;
    destroySubtree(m_head.at(root), m_head.getAddress(), destroyNode);
    return true;
  }
  // Recursion depth is the tree height, which the scapegoat bound keeps
  // within twice log2 of the largest count.
  template <typename DestroyNode>
  static void destroySubtree(const node_ptr& x, std::uint64_t headAddress, DestroyNode& destroyNode) {
    const std::uint64_t left = x.leftAddress();
    if (left != 0 && left != headAddress) destroySubtree(x.at(left), headAddress, destroyNode);
    const std::uint64_t right = x.rightAddress();
    if (right != 0 && right != headAddress) destroySubtree(x.at(right), headAddress, destroyNode);
    destroyNode(x);
  }

protected:
  void setNodeCount(std::uint64_t count);
  void setMaxNodeCount(std::uint64_t count);
  // Puts `with` (an address, possibly 0) where z hangs from its parent.
  void replaceChild(const node_ptr& z, std::uint64_t with);
  // Repairs the parent P of a rebuilt subtree, as noted before the rebuild.
  static void repairParent(const node_ptr& p, bool parentIsHead, bool wasRightChild, std::uint64_t parentRight,
                           const node_ptr& top);

  node_ptr m_head;
  sgtree_head_layout m_layout = kHeadCountsU32;
};

// Position over the nodes of a tree, stepping in order; the end is the head.
class sgtree_iterator {
public:
  sgtree_iterator() = default;
  explicit sgtree_iterator(sg_node_ptr node) : m_node(std::move(node)) {}

  const sg_node_ptr& operator*() const noexcept { return m_node; }
  const sg_node_ptr* operator->() const noexcept { return &m_node; }
  sgtree_iterator& operator++() {
    m_node = sgtree_base::increment(m_node);
    return *this;
  }
  sgtree_iterator& operator--() {
    m_node = sgtree_base::decrement(m_node);
    return *this;
  }
  friend bool operator==(const sgtree_iterator& a, const sgtree_iterator& b) { return a.m_node == b.m_node; }

private:
  sg_node_ptr m_node;
};

}  // namespace kvl

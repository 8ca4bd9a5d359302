// v_sgtree<Comp>: the persistent scapegoat tree under every ordered
// container of the engine (b-index index nodes, string map, SGB trees).
// Layout, balance and invariants: sgtree_base.hpp.
//
// The container supplies the order, `Comp`, which compares a search key
// with a node's key in both directions:
//     bool operator()(const K& key, const sg_node_ptr& node) const;  // key < key(node)
//     bool operator()(const sg_node_ptr& node, const K& key) const;  // key(node) < key
// for every key type K it searches with (a node's own key included, where it
// inserts). The tree creates and frees no node itself: the container
// allocates a node between findInsertPos and insertNode (insert() runs the
// sequence), and frees it after erase().
//
// Node stacks (for the b-index's joinable iterators) are std::lists of node
// handles; the back is the top.
//
// Thread safety: none (see sgtree_base.hpp).
#pragma once

#include <list>
#include <utility>

#include "core/collections/sgtree/sgtree_base.hpp"

namespace kvl {

using sgtree_node_stack = std::list<sg_node_ptr>;

template <typename Comp>
class v_sgtree : public sgtree_base {
public:
  using comp_type = Comp;
  using iterator = sgtree_iterator;

  v_sgtree() = default;
  explicit v_sgtree(sgtree_base base, Comp comp = Comp()) : sgtree_base(std::move(base)), m_comp(std::move(comp)) {}

  const Comp& comp() const noexcept { return m_comp; }

  // The node with the greatest key <= key, an exact match preferred: among
  // equal keys met on the way down, the search slides down the chain of
  // equal left children. The head (none) when every key is greater.
  template <typename K>
  node_ptr lower_equal_bound(const K& key) const {
    node_ptr y = head();
    node_ptr x = root();
    sgtree_path_guard guard;
    while (x) {
      guard.step(x.getAddress());
      if (m_comp(x, key)) {
        y = x;
        x = x.right();
      } else if (m_comp(key, x)) {
        x = x.left();
      } else {
        node_ptr l = x.left();
        if (!l || m_comp(l, key) || m_comp(key, l)) return x;
        y = l;
        x = std::move(l);
      }
    }
    return y;
  }

  // Where a node with this key goes: equal keys descend right, so the new
  // node follows the existing ones in order.
  template <typename K>
  sgtree_insert_pos findInsertPos(const K& key) const {
    node_ptr y = head();
    node_ptr x = root();
    std::uint64_t depth = 0;
    sgtree_path_guard guard;
    while (x) {
      guard.step(x.getAddress());
      y = x;
      x = m_comp(key, x) ? x.left() : x.right();
      ++depth;
    }
    const bool linkLeft = y.getAddress() == getAddress() || m_comp(key, y);
    return {std::move(y), linkLeft, depth};
  }

  // findInsertPos, then createNode() (the container allocates and fills the
  // node record and returns its handle), then insertNode. Returns the node.
  template <typename K, typename CreateNode>
  node_ptr insert(const K& key, CreateNode&& createNode) {
    const sgtree_insert_pos pos = findInsertPos(key);
    node_ptr node = createNode();
    insertNode(node, pos);
    return node;
  }

  // --- node stacks ---------------------------------------------------------------

  // Seeds an empty stack for a forward (direction >= 1) or backward walk
  // towards key. Forward: the root, then down the left links while the key is
  // below. Backward: the root, and its right child when that child's key is
  // below the key (a single step).
  template <typename K>
  void seekStack(sgtree_node_stack& stack, const K& key, int direction) const {
    node_ptr r = root();
    if (!r) return;
    stack.push_back(r);
    if (direction >= 1) {
      sgtree_path_guard guard;
      for (node_ptr x = r.left(); x && m_comp(key, x); x = x.left()) {
        guard.step(x.getAddress());
        stack.push_back(x);
      }
    } else {
      node_ptr x = r.right();
      if (x && m_comp(x, key)) stack.push_back(std::move(x));
    }
  }

  void seekRightSpine(sgtree_node_stack& stack) const {
    sgtree_path_guard guard;
    for (node_ptr x = root(); x; x = x.right()) {
      guard.step(x.getAddress());
      stack.push_back(x);
    }
  }

  // Repositions a non-empty stack for a new key: pops the entries that no
  // longer bound it, then descends from the last one popped or the new top
  // (which is pushed again when it still bounds the key). After a forward
  // reseek the top is the smallest key >= key met on the path (or an equal
  // node); after a backward one the greatest key <= key. True when an equal
  // node was met or the stack is not empty.
  template <typename K>
  bool reseekStack(sgtree_node_stack& stack, const K& key, int direction) const {
    const bool forward = direction >= 1;
    // Forward: below(n) is key(n) < key; backward: key < key(n).
    auto below = [&](const node_ptr& n) { return forward ? m_comp(n, key) : m_comp(key, n); };
    auto above = [&](const node_ptr& n) { return forward ? m_comp(key, n) : m_comp(n, key); };
    node_ptr c = stack.back();
    while (!stack.empty() && below(stack.back())) {
      stack.pop_back();
      if (!stack.empty()) c = stack.back();
    }
    sgtree_path_guard guard;
    for (;;) {
      if (!c) return !stack.empty();
      guard.step(c.getAddress());
      if (below(c)) {
        c = forward ? c.right() : c.left();
      } else {
        stack.push_back(c);
        if (!above(c)) return true;
        c = forward ? c.left() : c.right();
      }
    }
  }

private:
  Comp m_comp;
};

}  // namespace kvl

// v_bindex_joinable_const_iterator<T, A, Cmp>: the seekable cursor over a
// whole b-index (v_bindex.hpp), forward (direction 1 or more) or backward
// (below 1), on which merge joins of queries run. It offers over all blocks
// what joinable_const_iterator offers over one array: steps, a one-way seek
// (`join`), a backward lower-bound seek (`joinBound`), a probe that does not
// move (`peek`), and a limit (`limitBy`) that ends the iteration at the
// first item beyond it in the iterator's direction.
//
// It keeps the open block of its current node and a joinable_const_iterator
// over its items; a seek searches that block first and only then moves
// through the tree, with a stack of nodes (v_sgtree node stack) that is
// built on the first seek leaving the block and reused afterwards, so that a
// seek pops and pushes a few nodes instead of descending from the root.
// Such a reseek is a finger search: it is right only for a key at or past
// the last one in the direction the stack was last moved in (the nodes it
// skipped on the way are not on the stack). A seek in the other direction,
// or back, seeds the stack again from the root.
//
// Keys of join, joinBound and peek are the comparator's key type (the item
// type unless Cmp names one, packed_items.hpp); the limit is an item. Items
// equal to a key may fill several blocks (items ordered by more than the
// key, or runs from v_bindex's sorted-range constructor): join forward and
// joinBound land on the first of them, join backward and peek on the last,
// wherever they lie.
//
// States: positioned or at end. ++, --, join and limitBy may end it; join
// may bring it back (it reseeks through the tree), and joinBound repositions
// it at the lower bound of the key at or before the position (at end: at or
// before the last item of the open block, or of the index). ++ and -- at end
// do nothing; dereference needs a position.
//
// Requires: the index is not changed while the iterator lives (it keeps a
// copy of the tree handle, its nodes and block mapped). Thread safety: none;
// one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/collections/b_index/bindex_node.hpp"
#include "core/collections/b_index/v_sorted_vector.hpp"
#include "core/collections/vector/joinable_const_iterator.hpp"
#include "core/memory/address/UniqueAddress.hpp"

namespace kvl {

template <typename T, typename A, typename Cmp>
class v_bindex_joinable_const_iterator {
public:
  using tree_type = bindex::node_tree<T, Cmp>;
  using block_type = v_sorted_vector<T, A, Cmp>;
  using items_type = joinable_const_iterator<T, Cmp>;
  using key_traits = item_key_traits<T, Cmp>;
  using key_type = typename key_traits::key_type;

  v_bindex_joinable_const_iterator() = default;
  // On the first item (direction >= 1) or the last item; at end when the
  // index is empty.
  v_bindex_joinable_const_iterator(const tree_type& tree, std::uint32_t maxItems, int direction);

  T operator*() const { return *m_items; }
  v_bindex_joinable_const_iterator& operator++();
  v_bindex_joinable_const_iterator& operator--();
  bool isEnd() const noexcept { return m_items.current() == nullptr || m_items.isEnd(); }
  void stop() noexcept { m_items = items_type(); }

  // Seeks in `direction`, never back: the first item >= key (direction 1 or
  // more) or the last item <= key, from the position on; at end, anywhere.
  // False, and at end, when there is none or it is beyond the limit (or the
  // key itself is).
  bool join(const key_type& key, int direction);
  // Moves back to the first item >= key at or before the position.
  // Throws InternalException when a limit is set.
  void joinBound(const key_type& key);
  // The greatest item <= key at or before the position (anywhere at end),
  // inside the limit; the iterator does not move.
  std::optional<key_type> peek(const key_type& key) const;
  // Sets the limit; false, and at end, when the current item is beyond it
  // or the iterator is at end.
  bool limitBy(const T& limit);
  bool isLimited() const noexcept { return m_limited; }
  const T* getLimit() const noexcept { return &m_limit; }
  // Whether the neighbour in the iteration direction has the current item's
  // key (false at end).
  bool nextKeyEquals() const;
  // A copy on the same item, with an empty node stack.
  std::shared_ptr<v_bindex_joinable_const_iterator> clone() const;

  int getDirection() const noexcept { return m_direction; }
  // The position, for a plain iterator made from it (v_bindex.hpp): the
  // tree, the current node, its open block and the item's index in it.
  const tree_type& getTree() const noexcept { return m_tree; }
  const sg_node_ptr& getNode() const noexcept { return m_node; }
  const block_type& getBlock() const noexcept { return m_block; }
  std::uint32_t getItemIndex() const noexcept { return static_cast<std::uint32_t>(m_items.index()); }
  // For the fast paths of the morphing index's handle (bindex_iterator.hpp):
  // the cursor over the open block (one object for the iterator's life,
  // whatever block it is over) and the flag that a limit is set, under
  // which the handle takes the full path.
  items_type* blockCursor() noexcept { return &m_items; }
  const bool* limitFlag() const noexcept { return &m_limited; }

private:
  using format = bindex::node_format<T>;
  using search = packed_search<T, Cmp>;

  // What the node stack was last positioned for.
  struct StackState {
    enum Mode : std::uint8_t { kNone, kForward, kBackward, kRightSpine };
    Mode mode = kNone;
    key_type key{};
  };

  // Positions `stack` on the node with the smallest key >= key (forward) or
  // the greatest key <= key; false when there is none.
  bool seekNode(sgtree_node_stack& stack, StackState& state, const key_type& key, bool forward) const;

  // From a node whose key is not below key, back to the first such node;
  // from a node whose key is not above key, on to the last such node. Nodes
  // with equal keys follow each other when equal items fill several blocks.
  sg_node_ptr firstNodeNotBelow(sg_node_ptr node, const key_type& key) const;
  sg_node_ptr lastNodeNotAbove(sg_node_ptr node, const key_type& key) const;

  // Opens node's block and stands on its first (forward) or last item.
  void open(const sg_node_ptr& node, bool forward);
  block_type blockOf(const sg_node_ptr& node) const;
  bool isHead(const sg_node_ptr& node) const noexcept { return node == m_tree.end(); }
  bool insideLimit(const T& item) const { return kvl::insideLimit<Cmp>(item, m_limit, m_limit_direction); }
  // The end of a successful seek: true when the item is inside the limit.
  bool acceptFound();
  void applyLimit();

  tree_type m_tree;
  std::uint32_t m_max_items = 0;
  std::int32_t m_direction = 1;
  sgtree_node_stack m_stack;
  StackState m_stack_state;
  sg_node_ptr m_node;
  block_type m_block;
  items_type m_items;
  std::int32_t m_limit_direction = 1;
  bool m_limited = false;
  T m_limit{};
};

extern template class v_bindex_joinable_const_iterator<UniqueAddress, Address, std::less<UniqueAddress>>;
extern template class v_bindex_joinable_const_iterator<UniqueAddress, std::uint64_t, std::less<UniqueAddress>>;

}  // namespace kvl

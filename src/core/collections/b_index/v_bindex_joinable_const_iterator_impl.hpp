// Member definitions of v_bindex_joinable_const_iterator
// (v_bindex_joinable_const_iterator.hpp). Included only by the translation
// units that instantiate it explicitly.
#pragma once

#include "core/collections/b_index/v_bindex_joinable_const_iterator.hpp"
#include "core/collections/b_index/v_sorted_vector_impl.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

template <typename T, typename A, typename Cmp>
v_bindex_joinable_const_iterator<T, A, Cmp>::v_bindex_joinable_const_iterator(const tree_type& tree,
                                                                              std::uint32_t maxItems, int direction)
    : m_tree(tree), m_max_items(maxItems), m_direction(direction), m_limit_direction(direction) {
  if (m_tree.empty()) return;
  if (direction < 1) {
    open(sgtree_base::decrement(m_tree.end()), false);
  } else {
    open(m_tree.begin(), true);
  }
}

template <typename T, typename A, typename Cmp>
typename v_bindex_joinable_const_iterator<T, A, Cmp>::block_type
v_bindex_joinable_const_iterator<T, A, Cmp>::blockOf(const sg_node_ptr& node) const {
  return bindex::openNodeBlock<block_type>(node, {}, node.getAccessMode(), true);
}

template <typename T, typename A, typename Cmp>
void v_bindex_joinable_const_iterator<T, A, Cmp>::open(const sg_node_ptr& node, bool forward) {
  m_node = node;
  m_block = blockOf(node);
  const std::byte* begin = m_block.items();
  const std::byte* end = m_block.itemsEnd();
  const std::byte* current = forward || begin == end ? begin : end - sizeof(T);
  m_items = items_type(begin, end, current, m_direction);
}

template <typename T, typename A, typename Cmp>
void v_bindex_joinable_const_iterator<T, A, Cmp>::applyLimit() {
  if (m_limited && !isEnd() && !insideLimit(*m_items)) stop();
}

template <typename T, typename A, typename Cmp>
v_bindex_joinable_const_iterator<T, A, Cmp>& v_bindex_joinable_const_iterator<T, A, Cmp>::operator++() {
  if (isEnd()) return *this;
  ++m_items;
  if (m_items.isEnd()) {
    sg_node_ptr next = sgtree_base::increment(m_node);
    if (isHead(next)) {
      m_node = std::move(next);
      stop();
      return *this;
    }
    open(next, true);
  }
  applyLimit();
  return *this;
}

template <typename T, typename A, typename Cmp>
v_bindex_joinable_const_iterator<T, A, Cmp>& v_bindex_joinable_const_iterator<T, A, Cmp>::operator--() {
  if (isEnd()) return *this;
  if (m_items.current() == m_items.begin()) {
    if (m_node == m_tree.begin()) {
      stop();
      return *this;
    }
    open(sgtree_base::decrement(m_node), false);
  } else {
    --m_items;
  }
  applyLimit();
  return *this;
}

template <typename T, typename A, typename Cmp>
bool v_bindex_joinable_const_iterator<T, A, Cmp>::acceptFound() {
  if (!m_limited || insideLimit(*m_items)) return true;
  stop();
  return false;
}

template <typename T, typename A, typename Cmp>
bool v_bindex_joinable_const_iterator<T, A, Cmp>::seekNode(sgtree_node_stack& stack, StackState& state,
                                                           const key_type& key, bool forward) const {
  const Cmp cmp;
  bool usable = false;
  if (!stack.empty()) {
    switch (state.mode) {
      case StackState::kForward: usable = forward && !cmp(key, state.key); break;
      case StackState::kBackward: usable = !forward && !cmp(state.key, key); break;
      case StackState::kRightSpine: usable = !forward; break;
      case StackState::kNone: break;
    }
  }
  if (!usable) {
    stack.clear();
    m_tree.seekStack(stack, key, forward ? 1 : -1);
    if (stack.empty()) {
      state.mode = StackState::kNone;
      return false;
    }
  }
  const bool found = m_tree.reseekStack(stack, key, forward ? 1 : -1);
  state.mode = found ? (forward ? StackState::kForward : StackState::kBackward) : StackState::kNone;
  state.key = key;
  return found;
}

template <typename T, typename A, typename Cmp>
sg_node_ptr v_bindex_joinable_const_iterator<T, A, Cmp>::firstNodeNotBelow(sg_node_ptr node,
                                                                          const key_type& key) const {
  const Cmp cmp;
  while (node != m_tree.begin()) {
    sg_node_ptr before = sgtree_base::decrement(node);
    if (cmp(format::key(before), key)) break;
    node = std::move(before);
  }
  return node;
}

template <typename T, typename A, typename Cmp>
sg_node_ptr v_bindex_joinable_const_iterator<T, A, Cmp>::lastNodeNotAbove(sg_node_ptr node,
                                                                         const key_type& key) const {
  const Cmp cmp;
  for (;;) {
    sg_node_ptr after = sgtree_base::increment(node);
    if (isHead(after) || cmp(key, format::key(after))) return node;
    node = std::move(after);
  }
}

template <typename T, typename A, typename Cmp>
bool v_bindex_joinable_const_iterator<T, A, Cmp>::join(const key_type& key, int direction) {
  if (m_limited && !kvl::insideLimit<Cmp>(key, m_limit, m_limit_direction)) {
    stop();
    return false;
  }
  // The node whose block was searched without success: everything at or
  // before (forward) or after (backward) the position in it is on the wrong
  // side of the key.
  sg_node_ptr searched;
  if (!isEnd()) {
    if (m_items.join(key, direction)) return acceptFound();
    searched = m_node;
  }
  const bool forward = direction >= 1;
  if (!forward) {
    // The last item <= key lies in the block of the last node whose key is
    // <= key (the stack stops at one of them when several keys equal key).
    if (!seekNode(m_stack, m_stack_state, key, false)) {
      stop();
      return false;
    }
    sg_node_ptr target = lastNodeNotAbove(m_stack.back(), key);
    if (target == searched) {
      if (target == m_tree.begin()) {
        stop();
        return false;
      }
      target = sgtree_base::decrement(target);
    }
    open(target, false);
    if (m_items.join(key, direction)) return acceptFound();
    stop();
    return false;
  }
  // The first item >= key lies at the end of the block of the last node whose
  // key is below key, or else first in the next block: the first node whose
  // key is not below key (head when none).
  sg_node_ptr first = m_tree.end();
  if (seekNode(m_stack, m_stack_state, key, true)) first = firstNodeNotBelow(m_stack.back(), key);
  if (first != m_tree.begin()) {
    sg_node_ptr below = sgtree_base::decrement(first);
    if (below != searched) {
      open(below, true);
      if (m_items.join(key, direction)) return acceptFound();
    }
  }
  if (isHead(first)) {
    stop();
    return false;
  }
  open(first, true);
  if (m_items.join(key, direction)) return acceptFound();
  stop();
  return false;
}

template <typename T, typename A, typename Cmp>
void v_bindex_joinable_const_iterator<T, A, Cmp>::joinBound(const key_type& key) {
  if (m_limited) {
    THROWF(InternalException) << "joinBound cannot be used with limited iterator, first call joinBound, set limits next";
  }
  if (isEnd()) {
    // At end: the lower bound at or before the last item of the open block,
    // or of the index when no block is open.
    if (m_tree.empty()) return;
    open(!m_node || isHead(m_node) ? sgtree_base::decrement(m_tree.end()) : m_node, false);
  }
  const Cmp cmp;
  // With a node key below key the lower bound lies in this block (or after
  // the position). Otherwise it may lie in an earlier block: at the end of
  // the block of the last node whose key is below key, or first in the next
  // block, which is still at or before the position.
  if (!cmp(format::key(m_node), key) && m_node != m_tree.begin()) {
    if (m_stack.empty()) {
      m_tree.seekRightSpine(m_stack);
      m_stack_state.mode = StackState::kRightSpine;
    }
    // The greatest node key <= key, or one of several equal to it; none
    // below the first node's key, whose items are then all >= key.
    sg_node_ptr target = m_tree.begin();
    if (seekNode(m_stack, m_stack_state, key, false)) {
      // `below`: the last node whose key is below key; `target` the next.
      const sg_node_ptr& top = m_stack.back();
      sg_node_ptr below;
      if (cmp(format::key(top), key)) {
        below = top;
        target = sgtree_base::increment(top);
      } else {
        target = firstNodeNotBelow(top, key);
        if (target != m_tree.begin()) below = sgtree_base::decrement(target);
      }
      if (below) {
        const block_type block = blockOf(below);
        if (!cmp(block.at(block.size() - 1), key)) target = std::move(below);
      }
    }
    if (target != m_node) open(target, false);
  }
  m_items.joinBound(key);
}

template <typename T, typename A, typename Cmp>
std::optional<typename v_bindex_joinable_const_iterator<T, A, Cmp>::key_type>
v_bindex_joinable_const_iterator<T, A, Cmp>::peek(const key_type& key) const {
  if (m_limited && !kvl::insideLimit<Cmp>(key, m_limit, m_limit_direction)) return std::nullopt;
  std::optional<T> candidate;
  if (!isEnd()) {
    if (const std::byte* found = search::lastNotGreater(m_items.begin(), m_items.current() + sizeof(T), key)) {
      candidate = loadLE<T>(found);
    }
  }
  if (!candidate) {
    // Nothing <= key at or before the position in its block: every node key
    // <= key lies before it, and the last of them holds the answer.
    sgtree_node_stack stack = m_stack;
    StackState state = m_stack_state;
    if (!seekNode(stack, state, key, false)) return std::nullopt;
    const block_type block = blockOf(lastNodeNotAbove(stack.back(), key));
    const std::byte* found = search::lastNotGreater(block.items(), block.itemsEnd(), key);
    if (!found) return std::nullopt;
    candidate = loadLE<T>(found);
  }
  if (m_limited && !insideLimit(*candidate)) return std::nullopt;
  return key_type(key_traits::keyOf(*candidate));
}

template <typename T, typename A, typename Cmp>
bool v_bindex_joinable_const_iterator<T, A, Cmp>::limitBy(const T& limit) {
  m_limit = limit;
  m_limited = true;
  if (isEnd()) return false;
  if (insideLimit(*m_items)) return true;
  stop();
  return false;
}

template <typename T, typename A, typename Cmp>
bool v_bindex_joinable_const_iterator<T, A, Cmp>::nextKeyEquals() const {
  if (isEnd()) return false;
  const key_type current(key_traits::keyOf(*m_items));
  if (m_direction < 1) {
    if (m_items.current() != m_items.begin()) return search::equal(current, loadLE<T>(m_items.current() - sizeof(T)));
    if (m_node == m_tree.begin()) return false;
    const block_type block = blockOf(sgtree_base::decrement(m_node));
    return search::equal(current, block.at(block.size() - 1));
  }
  if (m_items.current() + sizeof(T) != m_items.end()) {
    return search::equal(current, loadLE<T>(m_items.current() + sizeof(T)));
  }
  const sg_node_ptr next = sgtree_base::increment(m_node);
  if (isHead(next)) return false;
  return search::equal(current, blockOf(next).at(0));
}

template <typename T, typename A, typename Cmp>
std::shared_ptr<v_bindex_joinable_const_iterator<T, A, Cmp>> v_bindex_joinable_const_iterator<T, A, Cmp>::clone()
    const {
  // The copy shares the mapping of the open block, so it stands on the very
  // same item (also among equal ones); its node stack starts empty.
  auto copy = std::make_shared<v_bindex_joinable_const_iterator>(*this);
  copy->m_stack.clear();
  copy->m_stack_state = StackState();
  return copy;
}

}  // namespace kvl

// Member definitions of SGB_TreeBase (SGB_Tree.hpp). Included only by the
// translation units that instance the tree (and by tests of private
// instances).
#pragma once

#include "core/collections/SGB_Tree/SGB_Tree.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

// Keeps sorted items in a tree of fixed-size nodes: the tree orders nodes by their smallest item,
// kept in slot 0, while a node's other items lie in no order. A look-up descends to one node by
// its minimum, then scans its slots; insertion and removal use the same descent, then edit that
// node, splitting it when full or dropping it when its last item goes. The first node shares the
// head's block and is therefore shorter than the others. The head also stores the item count,
// which insertion and removal must keep in step with the nodes.
template <typename TypesT>
void SGB_TreeBase<TypesT>::checkNodeSize(std::uint32_t node_size, std::uint64_t address) {
  // A split takes the largest item out of a full node and must leave at least one behind, so the
  // shorter first node sets the limit.
  if (!sgb_layout::firstNodeHoldsTwo(node_size, kHeadSize, Node::kItemsOffset, Node::S)) {
    THROWF(InternalException) << "Corrupted SGB_TreeBase node found at " << address;
  }
}

// The size is checked before anything is allocated. One block of node_size bytes is created for
// the head, and its remainder later serves as the first node.
template <typename TypesT>
SGB_TreeBase<TypesT> SGB_TreeBase<TypesT>::create(Memspace& memspace, std::uint16_t node_size, AccessFlags access,
                                                  const CompT& comp) {
  checkNodeSize(node_size, 0);
  SGB_TreeBase tree(sgtree_base::create(memspace, node_size, node_size, kHeadCountsU64, access, kHeadSize), node_size,
                    comp);
  storeLE<std::uint16_t>(tree.m_tree.head().modify() + kNodeSizeOffset, node_size);
  return tree;
}

// The node size comes from the caller, not from the head, so it must be the one the tree was
// created with: node capacity and first-node length both follow from it.
template <typename TypesT>
SGB_TreeBase<TypesT> SGB_TreeBase<TypesT>::open(Memspace& memspace, std::uint64_t address, std::uint16_t node_size,
                                                AccessFlags access, const CompT& comp) {
  checkNodeSize(node_size, address);
  return SGB_TreeBase(sgtree_base::open(memspace, address, node_size, kHeadCountsU64, access, kHeadSize), node_size,
                      comp);
}

template <typename TypesT>
void SGB_TreeBase<TypesT>::checkFits(const node_ptr& node, const std::byte* data) {
  // Against the size the node is mapped with: the first node's is shorter.
  if (!Node::fits(data, node.size())) {
    THROWF(InternalException) << "Corrupted SGB_TreeBase node found at " << node.getAddress();
  }
}

template <typename TypesT>
void SGB_TreeBase<TypesT>::throwCorrupted(const node_ptr& node) {
  THROWF(InternalException) << "Corrupted SGB_TreeBase node found at " << node.getAddress();
  // Tells the compiler that control does not continue past the throw.
  __builtin_unreachable();
}

template <typename TypesT>
std::uint64_t SGB_TreeBase<TypesT>::size() const {
  return loadLE<std::uint64_t>(m_tree.head().data() + kItemCountOffset);
}

// A negative delta works through unsigned wrap-around: with a count of 5, adding -1 adds 2^64 - 1,
// which leaves 4.
template <typename TypesT>
void SGB_TreeBase<TypesT>::addToSize(std::int64_t delta) {
  std::byte* head = m_tree.head().modify();
  const std::uint64_t count = loadLE<std::uint64_t>(head + kItemCountOffset);
  storeLE<std::uint64_t>(head + kItemCountOffset, count + static_cast<std::uint64_t>(delta));
}

// --- insertion ------------------------------------------------------------

template <typename TypesT>
typename SGB_TreeBase<TypesT>::ConstItemIterator SGB_TreeBase<TypesT>::insert(const ItemT& item) {
  if (empty()) return createFirstNode(item);
  node_ptr node = m_tree.lower_equal_bound(item);
  // An item below every minimum goes into the first node and becomes its new minimum. The tree
  // order still holds, so no node has to be relinked.
  if (node == m_tree.end()) node = m_tree.begin();
  if (view(node).isFull()) {
    // The largest item starts the new node; the balancing then moves the
    // upper part of the old node after it. The allocation comes first, so a
    // failure leaves the tree unchanged.
    const unsigned m = view(node).maxIndex();
    node_ptr upper = createNode(view(node).item(m));
    Node lower = edit(node);
    lower.removeAt(m);
    Node fresh = edit(upper);
    lower.balanceWith(fresh);
    // Decided only after the balancing, which lowers the upper node's minimum. If {10, 20, 30, 40}
    // ends up as {10, 20} and {30, 40}, then 35 goes to the upper node and 25 to the lower.
    if (!comp()(item, NodeComp::minimumOf(upper))) node = std::move(upper);
  }
  const unsigned index = edit(node).pushItem(item);
  addToSize(1);
  return ConstItemIterator(std::move(node), int(index));
}

template <typename TypesT>
typename SGB_TreeBase<TypesT>::ConstItemIterator SGB_TreeBase<TypesT>::createFirstNode(const ItemT& item) {
  // Mapped, like every handle on it, up to the end of the head's block.
  node_ptr node = m_tree.head().at(firstNodeAddress());
  Node first(node.modify(), comp());  // not written yet: nothing to check
  // The first node's capacity is counted without the bytes the head takes from the shared block.
  first.init(static_cast<std::uint16_t>(m_node_size - kHeadSize));
  first.pushItem(item);
  // Linked only once it holds its item, because the tree compares nodes by their minimum.
  m_tree.insertNode(node, m_tree.findInsertPos(item));
  addToSize(1);
  return ConstItemIterator(std::move(node), 0);
}

// Makes a full-size node holding one item and links it. The item count is left alone: the split
// moves an item that is already counted, and the caller must remove it from the old node.
template <typename TypesT>
sg_node_ptr SGB_TreeBase<TypesT>::createNode(const ItemT& item) {
  // Nodes take locality 0 whatever the head took.
  const AccessFlags access = m_tree.head().getAccessMode().without(AccessOptions::no_cache);
  node_ptr node = m_tree.head().createNode(m_node_size, access);
  Node fresh(node.modify(), comp());
  fresh.init(m_node_size);
  fresh.pushItem(item);
  m_tree.insertNode(node, m_tree.findInsertPos(item));
  return node;
}

// --- removal ----------------------------------------------------------------

template <typename TypesT>
void SGB_TreeBase<TypesT>::removeNode(const node_ptr& node) {
  // Unlinked before the block is freed, as the links to its neighbours are stored in the node
  // itself.
  m_tree.erase(node);
  // The first node lives in the head's block: it is no allocation of its
  // own, and its bytes stay with the head for the next first node.
  node_ptr doomed = node;
  // The space in the head's block is used again only when the tree has become empty; until then
  // new nodes are allocated separately.
  if (doomed.getAddress() == firstNodeAddress()) {
    doomed.detach();
  } else {
    doomed.destroy();
  }
}

template <typename TypesT>
template <typename K>
bool SGB_TreeBase<TypesT>::eraseImpl(const K& key) {
  const ConstItemIterator found = findImpl(key);
  // A miss may come back with a node but index -1, and must count as null here: otherwise -1 would
  // reach removeAt() as a huge unsigned index.
  if (found.isNull()) return false;
  erase(found);
  return true;
}

template <typename TypesT>
bool SGB_TreeBase<TypesT>::erase(const ItemT& key) {
  return eraseImpl(key);
}

template <typename TypesT>
bool SGB_TreeBase<TypesT>::erase(std::uint32_t key)
  requires kBareFind
{
  return eraseImpl(key);
}

// The position must refer to an item. It must not be used afterwards, since its slot or its whole
// node is gone.
template <typename TypesT>
void SGB_TreeBase<TypesT>::erase(const ConstItemIterator& position) {
  const node_ptr node = position.getNode();
  addToSize(-1);
  // A node without items would have no minimum to be ordered by, so removing the last item removes
  // the node.
  if (view(node).count() == 1) {
    removeNode(node);
  } else {
    edit(node).removeAt(unsigned(position.getIndex()));
  }
}

// --- look-ups -----------------------------------------------------------------

template <typename TypesT>
template <typename K>
typename SGB_TreeBase<TypesT>::ConstItemIterator SGB_TreeBase<TypesT>::findImpl(const K& key) const {
  // Picks the last node whose minimum is not above the key. Nodes after it start above the key, so
  // this is the one to search.
  node_ptr node = m_tree.lower_equal_bound(key);
  if (node == m_tree.end()) return ConstItemIterator();
  const Node items = view(node);
  const EqualT equal;
  for (unsigned i = 0, n = items.count(); i < n; ++i) {
    if (equal(items.item(i), key)) return ConstItemIterator(std::move(node), int(i));
  }
  // A miss keeps the node that was searched and marks the absence with index -1.
  return ConstItemIterator(std::move(node), -1);
}

template <typename TypesT>
typename SGB_TreeBase<TypesT>::ConstItemIterator SGB_TreeBase<TypesT>::find(const ItemT& key) const {
  return findImpl(key);
}

template <typename TypesT>
typename SGB_TreeBase<TypesT>::ConstItemIterator SGB_TreeBase<TypesT>::find(std::uint32_t key) const
  requires kBareFind
{
  return findImpl(key);
}

template <typename TypesT>
typename SGB_TreeBase<TypesT>::ConstItemIterator SGB_TreeBase<TypesT>::lower_equal_bound(std::uint32_t key) const
  requires kBareKey
{
  node_ptr node = m_tree.lower_equal_bound(key);
  if (node == m_tree.end()) return ConstItemIterator();
  const Node items = view(node);
  // Slots are unordered, so the whole node is scanned for the largest item not above the key. For
  // {5, 30, 12, 20} and key 25, best moves from slot 0 to 2 to 3. Slot 0 itself qualifies, so a
  // result exists.
  int best = -1;
  ItemT best_item{};
  for (unsigned i = 0, n = items.count(); i < n; ++i) {
    const ItemT x = items.item(i);
    if (comp()(key, x)) continue;
    if (best < 0 || comp()(best_item, x)) {
      best = int(i);
      best_item = x;
    }
  }
  return ConstItemIterator(std::move(node), best);
}

// Finds the node whose minimum equals the key, else the first one with a minimum above it, else
// end(). With minima 10, 20 and 30, key 20 gives the node of 20, key 25 that of 30, and key 35
// end().
template <typename TypesT>
sg_node_ptr SGB_TreeBase<TypesT>::upperNode(const ItemT& key) const {
  const NodeComp& nodeComp = m_tree.comp();
  node_ptr y = m_tree.end();
  node_ptr x = m_tree.root();
  sgtree_path_guard guard;
  while (x) {
    guard.step(x.getAddress());
    if (nodeComp(key, x)) {
      y = x;
      x = x.left();
    } else if (nodeComp(x, key)) {
      x = x.right();
    } else {
      // On a tie, moves on to the right child only while that child ties as well.
      node_ptr r = x.right();
      if (!r || nodeComp(r, key) || nodeComp(key, r)) return x;
      x = std::move(r);
    }
  }
  return y;
}

// Slot of the smallest item not below the key, or strictly above it when strict is set; -1 if
// there is none. In {10, 40, 20, 30} with key 20 the result is slot 2, or slot 3 when strict.
template <typename TypesT>
int SGB_TreeBase<TypesT>::leastFrom(const node_ptr& node, const ItemT& key, bool strict) const {
  const Node items = view(node);
  int best = -1;
  ItemT best_item{};
  for (unsigned i = 0, n = items.count(); i < n; ++i) {
    const ItemT x = items.item(i);
    if (strict ? !comp()(key, x) : comp()(x, key)) continue;
    if (best < 0 || comp()(x, best_item)) {
      best = int(i);
      best_item = x;
    }
  }
  return best;
}

template <typename TypesT>
typename SGB_TreeBase<TypesT>::ConstItemIterator SGB_TreeBase<TypesT>::lower_bound(const ItemT& key) const {
  if (empty()) return ConstItemIterator();
  node_ptr q = upperNode(key);
  if (q == m_tree.end()) {
    // With all minima below the key, only the last node can still hold an item that reaches it;
    // index -1 means none does.
    q = m_tree.rightmost();
    const int i = leastFrom(q, key, false);
    return ConstItemIterator(std::move(q), i);
  }
  const NodeComp& nodeComp = m_tree.comp();
  if ((!nodeComp(q, key) && !nodeComp(key, q)) || q == m_tree.begin()) return ConstItemIterator(std::move(q), 0);
  // The node before q starts below the key but may hold larger items. With {10, 40, 20} before
  // {50, 60}, key 30 finds 40 in slot 1, while key 45 finds nothing there and falls back to 50.
  node_ptr p = sgtree_base::decrement(q);
  const int i = leastFrom(p, key, false);
  if (i >= 0) return ConstItemIterator(std::move(p), i);
  return ConstItemIterator(std::move(q), 0);
}

template <typename TypesT>
typename SGB_TreeBase<TypesT>::ConstItemIterator SGB_TreeBase<TypesT>::upper_bound(const ItemT& key) const {
  if (empty()) return ConstItemIterator();
  node_ptr node = m_tree.lower_equal_bound(key);
  // Every minimum is above the key: the first one is the answer.
  if (node == m_tree.end()) return ConstItemIterator(m_tree.begin(), 0);
  const NodeComp& nodeComp = m_tree.comp();
  for (;;) {
    const int i = leastFrom(node, key, true);
    if (i >= 0) return ConstItemIterator(std::move(node), i);
    // Nothing above the key is left in this node. The next node's minimum is the answer if it is
    // above the key; if it ties with the key, that node has to be scanned too.
    node = sgtree_base::increment(node);
    if (node == m_tree.end()) return ConstItemIterator();
    if (nodeComp(key, node)) return ConstItemIterator(std::move(node), 0);
  }
}

template <typename TypesT>
typename SGB_TreeBase<TypesT>::ConstItemIterator SGB_TreeBase<TypesT>::find_max() const {
  if (empty()) return ConstItemIterator();
  node_ptr last = m_tree.rightmost();
  const unsigned i = viewItems(last).maxIndex();
  return ConstItemIterator(std::move(last), int(i));
}

template <typename TypesT>
bool SGB_TreeBase<TypesT>::lower_equal_window(std::uint32_t key, ItemWindow& window) const
  requires kBareKey
{
  window = ItemWindow();
  node_ptr node = m_tree.lower_equal_bound(key);
  if (node == m_tree.end()) return false;
  // Indexes in the node; the first field is the address.
  const Node items = view(node);
  // One pass finds the largest item not above the key, its predecessor and the smallest item above
  // the key. For {10, 40, 20, 30} and key 30: 10 becomes current, 40 next, 20 pushes 10 to prev,
  // then 30 pushes 20 to prev.
  int prev = -1, current = -1, next = -1;
  ItemT prev_item{}, current_item{}, next_item{};
  for (unsigned i = 0, n = items.count(); i < n; ++i) {
    const ItemT x = items.item(i);
    if (comp()(key, x)) {
      if (next < 0 || comp()(x, next_item)) {
        next = int(i);
        next_item = x;
      }
    } else if (current >= 0 && !comp()(current_item, x)) {
      if (prev < 0 || comp()(prev_item, x)) {
        prev = int(i);
        prev_item = x;
      }
    } else {
      prev = current;
      prev_item = current_item;
      current = int(i);
      current_item = x;
    }
  }
  window.m_current = ConstItemIterator(node, current);
  window.m_prev = ConstItemIterator(node, prev);
  window.m_next = ConstItemIterator(node, next);
  // A neighbour missing from this node lies across its border: the maximum of the node before, or
  // slot 0 of the node after. At either end of the tree the index stays -1.
  if (prev < 0 && node != m_tree.begin()) {
    node_ptr before = sgtree_base::decrement(node);
    const unsigned i = viewItems(before).maxIndex();
    window.m_prev = ConstItemIterator(std::move(before), int(i));
  }
  if (next < 0) {
    node_ptr after = sgtree_base::increment(node);
    if (after != m_tree.end()) window.m_next = ConstItemIterator(std::move(after), 0);
  }
  return true;
}

template <typename TypesT>
std::byte* SGB_TreeBase<TypesT>::ItemWindow::modify_current() {
  // Must come first, since the loop below hands out the handle that this call has made writable.
  std::byte* item = m_current.modify();
  // Copies of the node's handle keep their own mapping: hand the writable
  // one to the neighbours of the same node.
  for (ConstItemIterator* other : {&m_prev, &m_next}) {
    if (other->getNode() == m_current.getNode()) {
      *other = ConstItemIterator(m_current.getNode(), other->getIndex());
    }
  }
  return item;
}

// --- slices -------------------------------------------------------------------

template <typename TypesT>
SGB_TreeBase<TypesT>::unsorted_const_iterator::unsorted_const_iterator(const ConstItemIterator& start,
                                                                       std::uint64_t head_address)
    : m_node(start.getNode()), m_head_address(head_address), m_end(start.isNull()) {
  if (m_end) return;
  // The walk goes by slot, not by order: started at slot 2 of {10, 40, 20, 30} it yields 20 and
  // 30, then the next node, and does not return to 40.
  m_index = unsigned(start.getIndex());
  m_node_end = countOf(m_node);
}

template <typename TypesT>
typename SGB_TreeBase<TypesT>::unsorted_const_iterator& SGB_TreeBase<TypesT>::unsorted_const_iterator::operator++() {
  if (m_end) return *this;
  if (++m_index < m_node_end) return *this;
  m_index = 0;
  do {
    m_node = sgtree_base::increment(m_node);
    // Stepping past the last node arrives at the head, which ends the walk. This is tested before
    // countOf(), as the head is not an item node.
    if (m_node.getAddress() == m_head_address) {
      m_end = true;
      return *this;
    }
    m_node_end = countOf(m_node);
  } while (m_node_end == 0);
  return *this;
}

}  // namespace kvl

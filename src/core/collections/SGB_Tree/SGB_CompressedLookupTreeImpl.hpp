// Member definitions of SGB_CompressedLookupTree
// (SGB_CompressedLookupTree.hpp). Included only by the translation units
// that instance the tree.
#pragma once

#include <algorithm>
#include <cassert>
#include <utility>

#include "core/collections/SGB_Tree/SGB_CompressedLookupTree.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/utils/Exception.hpp"

// Fills, searches and walks a tree whose nodes hold items compressed against their shared high key
// bits. An insert picks a node by its minimum, splits it when it is full or, within limits, when
// its header refuses the item, and then adds the item there or in a new node. A look-up descends
// by node minimum, counts the search on that node and then picks a slot, by halving in a sorted
// node and by a full scan in a heap. Counting may sort the node and so move its slots, which is
// why it comes before a slot is chosen. Iteration works on copies of the items.
#define KVL_CLT_TEMPLATE                                                                                          \
  template <typename ItemT, typename CompressedItemT, typename BlockHeaderT, typename ItemCompT,                 \
            typename CompressedItemCompT, typename ItemEqualT, typename CompressedItemEqualT, typename TreeHeaderT, \
            typename NodeSizeT, typename AddressT>
// Must name the parameters in the order of the class template. The defaults of NodeSizeT and
// AddressT stay with the class, as C++ allows them to be given only once.
#define KVL_CLT                                                                                                \
  SGB_CompressedLookupTree<ItemT, CompressedItemT, BlockHeaderT, ItemCompT, CompressedItemCompT, ItemEqualT, \
                           CompressedItemEqualT, TreeHeaderT, NodeSizeT, AddressT>

namespace kvl {

namespace sgb_detail {

// The smallest node size: the first node, after the head, must hold two
// items, so that a split leaves both halves non-empty.
inline void checkNodeSize(std::uint32_t node_size, std::uint32_t head_size, std::uint32_t item_size,
                          std::uint64_t address) {
  // The size is tested on creation and again on opening, where it comes from storage; the split in
  // insertIntoNode relies on a full node having at least two items.
  if (!sgb_layout::firstNodeHoldsTwo(node_size, head_size, 36, item_size)) {
    THROWF(InternalException) << "Corrupted SGB_CompressedLookupTree node found at " << address;
  }
}

}  // namespace sgb_detail

KVL_CLT_TEMPLATE
KVL_CLT KVL_CLT::create(Memspace& memspace, std::uint16_t node_size, AccessFlags flags) {
  // Tested before anything is allocated, so a refused size leaves the memspace as it was; the
  // message then carries address 0, there being no node yet.
  sgb_detail::checkNodeSize(node_size, kHeadSize, sizeof(CompressedItemT), 0);
  SGB_CompressedLookupTree tree(sgtree_base::create(memspace, node_size, node_size, kHeadCountsU64, flags, kHeadSize),
                                node_size, memspace.getAccessType());
  // open() has no other source for the node size, so it must be in the head before the address is
  // handed on.
  storeLE<std::uint16_t>(tree.m_tree.head().modify() + kNodeSizeOffset, node_size);
  return tree;
}

KVL_CLT_TEMPLATE
KVL_CLT KVL_CLT::open(Memspace& memspace, std::uint64_t address, AccessType access) {
  // Only the head record is mapped at first, since the node size needed to open the tree is itself
  // stored there.
  const sg_node_ptr head(memspace, address, kHeadSize, AccessFlags());
  const auto node_size = loadLE<std::uint16_t>(head.data() + kNodeSizeOffset);
  sgb_detail::checkNodeSize(node_size, kHeadSize, sizeof(CompressedItemT), address);
  return SGB_CompressedLookupTree(
      sgtree_base::open(memspace, address, node_size, kHeadCountsU64, AccessFlags(), kHeadSize), node_size, access);
}

KVL_CLT_TEMPLATE
std::uint64_t KVL_CLT::size() const {
  return loadLE<std::uint64_t>(m_tree.head().data() + kItemCountOffset);
}

// Reads and rewrites the count through one writable mapping of the head; only insert calls it,
// with 1.
KVL_CLT_TEMPLATE
void KVL_CLT::addToSize(std::uint64_t delta) {
  std::byte* head = m_tree.head().modify();
  storeLE<std::uint64_t>(head + kItemCountOffset,
                                   loadLE<std::uint64_t>(head + kItemCountOffset) + delta);
}

KVL_CLT_TEMPLATE
TreeHeaderT KVL_CLT::getTreeHeader() const {
  return loadLE<TreeHeaderT>(m_tree.head().data() + kTreeHeaderOffset);
}

KVL_CLT_TEMPLATE
void KVL_CLT::setTreeHeader(const TreeHeaderT& header) {
  storeLE<TreeHeaderT>(m_tree.head().modify() + kTreeHeaderOffset, header);
}

// --- insertion ---------------------------------------------------------------

KVL_CLT_TEMPLATE
void KVL_CLT::insert(const ItemT& item) {
  // Compress first: an item the compression refuses changes nothing, not
  // even the item count (the compressed form never depends on the header).
  (void)CompressedItemT(BlockHeaderT::ofLead(leadOf(item.key())), item);
  if (empty()) {
    createFirstNode(item);
  } else {
    // Gives a node whose minimum is not above the item. An item below every minimum has no such
    // node and goes to the leftmost one, where it becomes the new minimum or is refused by the
    // header.
    node_ptr node = m_tree.lower_equal_bound(item);
    if (node == m_tree.end()) node = m_tree.begin();
    insertIntoNode(std::move(node), 0, item);
  }
  // Raised last, so that an insert that throws on the way leaves the count as it was.
  addToSize(1);
}

KVL_CLT_TEMPLATE
void KVL_CLT::createFirstNode(const ItemT& item) {
  // Mapped, like every handle on it, up to the end of the head's block.
  node_ptr node = m_tree.head().at(getAddress() + kHeadSize);
  const BlockHeaderT header = BlockHeaderT::ofLead(leadOf(item.key()));
  Node first(node.modify());  // not written yet: nothing to check
  // This node shares its block with the head, so its size is what the head leaves over. With a
  // node size of 4096 and a head of 60 bytes it would be 4036.
  first.init(static_cast<std::uint16_t>(m_node_size - kHeadSize), header);
  first.appendInOrder(CompressedItemT(header, item));
  // Linked only once it holds its item, because from then on descents compare against the node's
  // minimum in slot 0.
  m_tree.insertNode(node, m_tree.findInsertPos(item));
}

// Makes a node that holds just this item, with a header taken from the item's own lead, so that
// the header is sure to accept it. The node is filled before it is linked, and the handle is
// returned so that a split can append the rest of its run.
KVL_CLT_TEMPLATE
sg_node_ptr KVL_CLT::createNode(const ItemT& item) {
  const AccessFlags access = m_tree.head().getAccessMode().without(AccessOptions::no_cache);
  node_ptr node = m_tree.head().createNode(m_node_size, access);
  const BlockHeaderT header = BlockHeaderT::ofLead(leadOf(item.key()));
  Node fresh(node.modify());
  fresh.init(m_node_size, header);
  fresh.appendInOrder(CompressedItemT(header, item));
  m_tree.insertNode(node, m_tree.findInsertPos(item));
  return node;
}

// Each pass either finishes the insert or moves on to the upper half of a split. The limit on
// depth applies only to splits caused by a refusing header: after two moves upward a refused item
// gets a node of its own, while a full node is split at any depth.
KVL_CLT_TEMPLATE
void KVL_CLT::insertIntoNode(node_ptr node, unsigned depth, const ItemT& item) {
  const CompressedItemCompT comp;
  const std::uint64_t lead = leadOf(item.key());
  for (;;) {
    const Node current = view(node);
    const bool accepts = current.header().accepts(lead);
    // An item refused by a node of 8 and lying above it splits off 4 items, then splits those 4
    // into 2 and 2, and then gets its own node next to them.
    if (current.isFull() || (current.count() > 2 && depth < 2 && !accepts)) {
      // Split at the middle of the sorted node: the middle item starts the
      // upper node and the items above it follow in order.
      Node lower = edit(node);
      // A heap has no middle, so the node is put in ascending order first; appendRun also needs
      // the run to ascend.
      lower.sort(comp);
      const unsigned count = lower.count();
      // With 5 items mid is 2: slots 0 and 1 stay, slot 2 opens the upper node and slots 3 and 4
      // follow. With 2 items each side keeps one.
      const unsigned mid = count / 2;
      node_ptr upper = createNode(lower.slot(mid).uncompress(lower.header()));
      // createNode has allocated and linked a node in between, so the bytes are fetched again.
      lower = edit(node);
      appendRun(upper, lower, mid + 1, count);
      // The count is cut only after the copy, which still reads the slots from mid + 1 up.
      lower.setCount(static_cast<std::uint16_t>(mid));
      // An item equal to the upper minimum goes up too. The loop then tests the upper node's own
      // fullness and header; an item below it stays with the lower node, whose header, and so the
      // earlier answer on acceptance, has not changed.
      if (!ItemCompT()(item, NodeComp::minimumOf(upper))) {
        node = std::move(upper);
        ++depth;
        continue;
      }
    }
    if (accepts) {
      Node target = edit(node);
      target.insertItem(CompressedItemT(target.header(), item), comp);
    } else {
      // The header cannot express this item's high bits, so it starts a node that takes its place
      // in the order by its own minimum.
      createNode(item);
    }
    return;
  }
}

// Recompresses each moved item from the source's header to the target's, as compressed forms are
// only read together with the header of their node. The source slots must ascend for the quick
// path to keep the target sorted.
KVL_CLT_TEMPLATE
void KVL_CLT::appendRun(const node_ptr& target, const Node& source, unsigned first, unsigned last) {
  // Reached with an empty run when a node of two items is split: the middle item was the last one.
  if (first >= last) return;
  const CompressedItemCompT comp;
  Node t = edit(target);
  const BlockHeaderT from = source.header(), to = t.header();
  // Comparing the run's first item with the target's largest is enough, since the rest of the run
  // is not smaller. Otherwise every item is inserted in its own right.
  if (t.isSorted() && !comp(recompress(source.slot(first), from, to), t.slot(t.maxSlot(comp)))) {
    for (unsigned i = first; i < last; ++i) t.appendInOrder(recompress(source.slot(i), from, to));
  } else {
    for (unsigned i = first; i < last; ++i) t.insertItem(recompress(source.slot(i), from, to), comp);
  }
}

// --- look-ups ------------------------------------------------------------------

KVL_CLT_TEMPLATE
void KVL_CLT::corrupt(const node_ptr& node) {
  THROWF(InternalException) << "Corrupted SGB_CompressedLookupTree node found at " << node.getAddress();
  __builtin_unreachable();
}

// Both view and edit pass through here, so a node's size and count are tested before its slots are
// used. The test for a node without items is separate, in checkNode.
KVL_CLT_TEMPLATE
typename KVL_CLT::Node KVL_CLT::checked(const node_ptr& node, std::byte* data) {
  const Node items(data);
  // Against the size the node is mapped with: the first node's is shorter.
  if (!items.fits(node.size())) corrupt(node);
  return items;
}

KVL_CLT_TEMPLATE
void KVL_CLT::checkNode(const node_ptr& node) {
  if (view(node).count() == 0) corrupt(node);
}

// Writes only to an unsorted node in read/write mode. With the threshold at 3, a counter of 0 goes
// to 1, then 2, and the third look-up sorts. Since this can reorder the node, slots found earlier
// no longer hold afterwards.
KVL_CLT_TEMPLATE
void KVL_CLT::countLookup(const node_ptr& node) {
  if (m_access != AccessType::READ_WRITE || view(node).isSorted()) return;
  Node writable = edit(node);
  const std::uint32_t counter = writable.lookupCounter() + 1u;
  // The stored counter stops at 65535 instead of wrapping to 0, while the test below uses the
  // uncapped sum.
  writable.setLookupCounter(static_cast<std::uint16_t>(std::min<std::uint32_t>(counter, 0xffff)));
  if (counter >= m_sort_threshold) writable.sort(CompressedItemCompT());
}

KVL_CLT_TEMPLATE
int KVL_CLT::lowerEqualSlot(const node_ptr& node, const KeyT& key) {
  checkNode(node);
  // Must come before the view and the search below, as a sort would move the item away from the
  // slot returned.
  countLookup(node);
  const CompressedItemCompT comp;
  const Node items = view(node);
  const unsigned count = items.count();
  // High bits above the node's: every item is below the key.
  if (!items.header().accepts(leadOf(key))) return int(items.maxSlot(comp));
  const CompressedItemT probe(items.header(), key);
  // Heap order says nothing about where the largest fitting item lies, so all slots are read.
  // Among equal items the first slot met is kept.
  if (!items.isSorted()) {
    int best = -1;
    CompressedItemT best_item{};
    for (unsigned i = 0; i < count; ++i) {
      const CompressedItemT c = items.slot(i);
      if (comp(probe, c)) continue;
      if (best < 0 || comp(best_item, c)) {
        best = int(i);
        best_item = c;
      }
    }
    return best;
  }
  // Slots from hi on are above the probe, and lo is not above it unless it is still 0. With 10,
  // 20, 30, 40 and probe 25, slot 2 sets hi to 2, slot 1 sets lo to 1, and slot 1 is the answer.
  unsigned lo = 0, hi = count;
  while (hi - lo > 1) {
    const unsigned m = lo + (hi - lo) / 2;
    const CompressedItemT c = items.slot(m);
    if (comp(probe, c)) {
      hi = m;
    } else if (comp(c, probe)) {
      lo = m;
    } else {
      return int(m);
    }
  }
  // Slot 0 may never have been compared in the loop, so the last candidate is tested here.
  return comp(probe, items.slot(lo)) ? -1 : int(lo);
}

KVL_CLT_TEMPLATE
std::optional<ItemT> KVL_CLT::lower_equal_bound(const KeyT& key) {
  const Position found = findLowerEqual(key);
  if (found.isNull()) return std::nullopt;
  return found.getItem();
}

KVL_CLT_TEMPLATE
typename KVL_CLT::Position KVL_CLT::findLowerEqual(const KeyT& key) {
  node_ptr node = m_tree.lower_equal_bound(key);
  // No node starts at or below the key, so no item does either.
  if (node == m_tree.end()) return Position();
  const int slot = lowerEqualSlot(node, key);
  return Position(std::move(node), slot);
}

KVL_CLT_TEMPLATE
typename KVL_CLT::Position KVL_CLT::findLowerEqual(const KeyT& key, NodeHint* hint) {
  if (!hint) return findLowerEqual(key);
  const ItemCompT comp;
  // No node's minimum lies strictly between an entry's bounds, so a key
  // strictly between them is answered by the entry's node, as the descent
  // would find it (an equal minimum sends the descent to the first node of
  // that minimum: such keys take the descent).
  for (const auto& entry : hint->entries) {
    // With bounds 100 and 200, key 150 is answered here, while 100 and 200 themselves descend. A
    // missing high bound marks the last node, which answers for all larger keys. The search still
    // counts as a look-up on the node.
    if (entry.node && comp(entry.low, key) && (!entry.high || comp(key, *entry.high))) {
      const int slot = lowerEqualSlot(entry.node, key);
      return Position(entry.node, slot);
    }
  }
  node_ptr node = m_tree.lower_equal_bound(key);
  if (node == m_tree.end()) return Position();
  const int slot = lowerEqualSlot(node, key);
  // The bounds come from the node (checked by the search) and the next
  // node; a next node that does not read as one leaves no entry, and the
  // search that meets it reports it as before.
  auto& entry = hint->entries[hint->next];
  // Cleared first, so that an early return or a throw leaves an unused entry and not a node paired
  // with old bounds. The index moves on only after success, so a failed entry is the next one to
  // be filled.
  entry.node = node_ptr();
  try {
    const node_ptr next = sgtree_base::increment(node);
    std::optional<ItemT> high;
    if (next != m_tree.end()) {
      if (view(next).count() == 0) return Position(std::move(node), slot);
      high = NodeComp::minimumOf(next);
    }
    entry.low = NodeComp::minimumOf(node);
    entry.high = high;
    entry.node = node;
    hint->next = (hint->next + 1) % NodeHint::kEntries;
  } catch (const InternalException&) {
    entry.node = node_ptr();
  }
  return Position(std::move(node), slot);
}

// Relies on neighbours in a sorted node having nothing between them. With 10, 20, 30 and a
// position on 10, key 15 gives 20; key 25 gives none, as 20 is not above it. The last slot also
// gives none, since its successor lies in another node. No look-up is counted, so the position
// stays valid.
KVL_CLT_TEMPLATE
std::optional<ItemT> KVL_CLT::nextInNode(const Position& at, const KeyT& key) const {
  if (at.isNull()) return std::nullopt;
  const Node items = view(at.getNode());
  const unsigned slot = unsigned(at.getSlot());
  if (!items.isSorted() || slot + 1 >= items.count()) return std::nullopt;
  const ItemCompT comp;
  if (comp(key, items.slot(slot).uncompress(items.header()))) return std::nullopt;
  ItemT next = items.slot(slot + 1).uncompress(items.header());
  if (!comp(key, next)) return std::nullopt;
  return next;
}

// The returned bytes lie in the mapping of the handle given back through node. For a key below
// every item the handle is null as well.
KVL_CLT_TEMPLATE
const std::byte* KVL_CLT::findInNode(const KeyT& key, node_ptr& node) {
  const Position found = findLowerEqual(key);
  node = found.getNode();
  return found.isNull() ? nullptr : found.getAddress();
}

// A header that refuses the key gives -1, which sends the callers on to the next node. The look-up
// is not counted here: callers do so beforehand.
KVL_CLT_TEMPLATE
int KVL_CLT::leastSlot(const node_ptr& node, const KeyT& key, bool strict) const {
  const CompressedItemCompT comp;
  const Node items = view(node);
  const unsigned count = items.count();
  if (!items.header().accepts(leadOf(key))) return -1;
  const CompressedItemT probe(items.header(), key);
  auto qualifies = [&](const CompressedItemT& c) { return strict ? comp(probe, c) : !comp(c, probe); };
  if (!items.isSorted()) {
    int best = -1;
    CompressedItemT best_item{};
    for (unsigned i = 0; i < count; ++i) {
      const CompressedItemT c = items.slot(i);
      if (!qualifies(c)) continue;
      if (best < 0 || comp(c, best_item)) {
        best = int(i);
        best_item = c;
      }
    }
    return best;
  }
  // The first qualifying slot of the ascending node.
  unsigned lo = 0, hi = count;
  while (lo < hi) {
    const unsigned m = lo + (hi - lo) / 2;
    if (qualifies(items.slot(m))) {
      hi = m;
    } else {
      lo = m + 1;
    }
  }
  return lo < count ? int(lo) : -1;
}

KVL_CLT_TEMPLATE
std::optional<ItemT> KVL_CLT::upper_bound(const KeyT& key) {
  // In an empty tree the leftmost link is the head itself, which must not be read as a node.
  if (empty()) return std::nullopt;
  node_ptr node = m_tree.lower_equal_bound(key);
  const bool below_all = node == m_tree.end();
  if (below_all) node = m_tree.begin();
  checkNode(node);
  countLookup(node);
  // Below every minimum: the first node's minimum, whatever its high bits.
  if (below_all) return NodeComp::minimumOf(node);
  const int slot = leastSlot(node, key, false);
  if (slot >= 0) return Position(node, slot).getItem();
  // Everything in this node is below the key, and the next node's minimum is above it, so that
  // minimum is the answer.
  node = sgtree_base::increment(node);
  if (node == m_tree.end()) return std::nullopt;
  checkNode(node);
  return NodeComp::minimumOf(node);
}

KVL_CLT_TEMPLATE
std::optional<ItemT> KVL_CLT::strict_upper_bound(const KeyT& key) {
  if (empty()) return std::nullopt;
  node_ptr node = m_tree.lower_equal_bound(key);
  if (node == m_tree.end()) {
    node = m_tree.begin();
    checkNode(node);
    countLookup(node);
    return NodeComp::minimumOf(node);
  }
  return strict_upper_bound_from(std::move(node), key);
}

// For key 20 and nodes (10, 20), (20, 20), (20, 30) the walk searches all three and gives 30. The
// handle at is written only when an item is found.
KVL_CLT_TEMPLATE
std::optional<ItemT> KVL_CLT::strict_upper_bound_from(node_ptr node, const KeyT& key, node_ptr* at) {
  assert(node != m_tree.end());
  const NodeComp nodeComp;
  for (;;) {
    checkNode(node);
    countLookup(node);
    const int slot = leastSlot(node, key, true);
    if (slot >= 0) {
      std::optional<ItemT> found = Position(node, slot).getItem();
      if (at) *at = std::move(node);
      return found;
    }
    node = sgtree_base::increment(node);
    if (node == m_tree.end()) return std::nullopt;
    // Equal items may run on into the next node: go on while its minimum
    // is not above the key.
    if (nodeComp(key, node)) {
      checkNode(node);
      std::optional<ItemT> found = NodeComp::minimumOf(node);
      if (at) *at = std::move(node);
      return found;
    }
  }
}

// An explicit instancing of the class does not cover this member template, so a unit that calls it
// needs this definition or an instancing of its own.
KVL_CLT_TEMPLATE
template <typename SecondKeyT>
std::optional<ItemT> KVL_CLT::lower_equal_bound_by(std::uint64_t key) {
  struct SecondComp {
    bool operator()(std::uint64_t k, const sg_node_ptr& node) const {
      return k < SecondKeyT::of(NodeComp::minimumOf(node));
    }
    bool operator()(const sg_node_ptr& node, std::uint64_t k) const {
      return SecondKeyT::of(NodeComp::minimumOf(node)) < k;
    }
  };
  // Searches the same nodes under another order, through a second tree object built on the same
  // base.
  const v_sgtree<SecondComp> by_second(static_cast<const sgtree_base&>(m_tree));
  const node_ptr node = by_second.lower_equal_bound(key);
  if (node == m_tree.end()) return std::nullopt;
  checkNode(node);
  countLookup(node);
  const CompressedItemCompT comp;
  const Node items = view(node);
  const unsigned count = items.count();
  int best = -1;
  if (!items.isSorted()) {
    CompressedItemT best_item{};
    for (unsigned i = 0; i < count; ++i) {
      const CompressedItemT c = items.slot(i);
      if (key < SecondKeyT::of(c)) continue;
      if (best < 0 || comp(best_item, c)) {
        best = int(i);
        best_item = c;
      }
    }
  } else {
    unsigned lo = 0, hi = count;
    // Here -2 means still searching, apart from -1 for no item. With second keys 5, 9, 14 and key
    // 10 the loop ends with lo at 1 and slot 1 is taken.
    best = -2;
    while (hi - lo > 1 && best == -2) {
      const unsigned m = lo + (hi - lo) / 2;
      const std::uint64_t second = SecondKeyT::of(items.slot(m));
      if (key < second) {
        hi = m;
      } else if (second < key) {
        lo = m;
      } else {
        best = int(m);
      }
    }
    if (best == -2) best = key < SecondKeyT::of(items.slot(lo)) ? -1 : int(lo);
  }
  if (best < 0) return std::nullopt;
  return items.slot(unsigned(best)).uncompress(items.header());
}

// --- ordered iteration -------------------------------------------------------------

KVL_CLT_TEMPLATE
KVL_CLT::const_iterator::const_iterator(node_ptr node, std::uint64_t head_address)
    : m_node(std::move(node)), m_head_address(head_address), m_end(false) {
  load();
}

// Copies the items of the next node that has any, stepping over empty ones. Reaching the head's
// address ends the walk, as the node order runs back into the head.
KVL_CLT_TEMPLATE
void KVL_CLT::const_iterator::load() {
  for (;;) {
    if (m_node.getAddress() == m_head_address) {
      m_end = true;
      m_items.clear();
      return;
    }
    const Node items = view(m_node);
    const unsigned count = items.count();
    if (count > 0) {
      m_header = items.header();
      m_items.resize(count);
      for (unsigned i = 0; i < count; ++i) m_items[i] = items.slot(i);
      m_heap = !items.isSorted();
      m_pos = 0;
      m_remaining = count;
      return;
    }
    m_node = sgtree_base::increment(m_node);
  }
}

// Uses m_remaining before the caller lowers it. From 1, 3, 2 the front swaps with the last to give
// 2, 3, 1; only the first two still count as the heap, and 2 is next.
KVL_CLT_TEMPLATE
void KVL_CLT::const_iterator::popHeap() {
  // The front goes to the back of the shrinking heap; the new front sifts
  // down (towards the smaller child, the first on a tie).
  const CompressedItemCompT comp;
  const std::size_t n = m_remaining - 1;
  std::swap(m_items[0], m_items[n]);
  std::size_t i = 0;
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && comp(m_items[child + 1], m_items[child])) ++child;
    if (!comp(m_items[child], m_items[i])) break;
    std::swap(m_items[i], m_items[child]);
    i = child;
  }
}

KVL_CLT_TEMPLATE
typename KVL_CLT::const_iterator& KVL_CLT::const_iterator::operator++() {
  if (m_end) return *this;
  // The current item is the node's last, so the copy is replaced by that of a following node. At
  // the end the iterator stays where it is.
  if (m_remaining == 1) {
    m_node = sgtree_base::increment(m_node);
    load();
    return *this;
  }
  if (m_heap) {
    popHeap();
  } else {
    ++m_pos;
  }
  --m_remaining;
  return *this;
}

}  // namespace kvl

#undef KVL_CLT
#undef KVL_CLT_TEMPLATE

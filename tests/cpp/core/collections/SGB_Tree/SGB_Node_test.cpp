// The node operations of both SGB node kinds, on plain buffers.
#include "core/collections/SGB_Tree/SGB_CompressedNode.hpp"
#include "core/collections/SGB_Tree/SGB_Node.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "core/crdt/CRDT_AllocatorItems.hpp"
#include "core/memory/alloc/SlabManagerItems.hpp"
#include "core/storage/REL_IndexItems.hpp"
#include "core/storage/SparseIndexItems.hpp"

namespace kvl {
namespace {

using Stripe = CRDT_AllocatorTypes::Stripe;
using Node = o_sgb_tree_node<Stripe, Stripe::CompT>;

std::vector<Stripe> itemsOf(const Node& node) {
  std::vector<Stripe> out;
  for (unsigned i = 0; i < node.count(); ++i) out.push_back(node.item(i));
  return out;
}

// A child may equal its parent, since only a strictly smaller child fails. Empty and one-item
// nodes pass because the loop starts at index 1.
bool isMinHeap(const Node& node, const Stripe::CompT& less) {
  for (unsigned i = 1; i < node.count(); ++i) {
    if (less(node.item(i), node.item((i - 1) / 2))) return false;
  }
  return true;
}

// std::pair compares unit size first and address second, which gives the model an order of its own
// to hold against the node's comparator.
std::pair<std::uint32_t, std::uint32_t> key(const Stripe& s) { return {s.m_unit_size, s.m_address}; }

TEST(SGB_Node, CapacitiesOf4KiBPages) {
  // The first node lives in the head's block, after the 50-byte head.
  using Node12 = o_sgb_tree_node<SlabDef, SlabDef::CompT>;
  using Node16 = o_sgb_tree_node<CRDT_AllocatorTypes::Alloc, CRDT_AllocatorTypes::Alloc::CompT>;
  // A 28-byte node header comes off the size and the rest is divided by the item size, rounding
  // down: (4096 - 28) / 12 = 339 exactly, while (4096 - 50 - 28) / 12 = 334.8 gives 334.
  EXPECT_EQ(339u, Node12::capacityFor(4096));
  EXPECT_EQ(334u, Node12::capacityFor(4096 - 50));
  EXPECT_EQ(254u, Node16::capacityFor(4096));
  EXPECT_EQ(251u, Node16::capacityFor(4096 - 50));
  EXPECT_EQ(508u, Node::capacityFor(4096));
  EXPECT_EQ(502u, Node::capacityFor(4096 - 50));
}

TEST(SGB_Node, PushRemoveAndMaxKeepTheHeapAgainstAModel) {
  const Stripe::CompT less;
  std::mt19937 rng(11);  // 32-bit results
  std::vector<std::byte> buf(4096);
  Node node(buf.data(), less);
  node.init(4096);
  std::multiset<std::pair<std::uint32_t, std::uint32_t>> model;
  for (int step = 0; step < 20000; ++step) {
    // An empty node forces a push and a full one forces a removal. Otherwise pushes win two times
    // in three, so the node fills up and then stays near its capacity of 508, where both paths
    // keep running.
    const bool push = model.empty() || (!node.isFull() && rng() % 3 != 0);
    if (push) {
      // Only 8 x 64 = 512 distinct keys exist, so duplicates are common and the model has to be a
      // multiset.
      const Stripe s{static_cast<std::uint32_t>(rng() % 8), static_cast<std::uint32_t>(rng() % 64)};
      const unsigned at = node.pushItem(s);
      EXPECT_EQ(key(s), key(node.item(at)));
      model.insert(key(s));
    } else {
      const unsigned i = rng() % node.count();
      // The key is read before removeAt rearranges the array. Erasing through the iterator from
      // find drops one copy; erasing by value would drop all equal ones.
      model.erase(model.find(key(node.item(i))));
      // removeAt returns true when it took the last item. The model has already shrunk at this
      // point, so its emptiness is the expected answer.
      EXPECT_EQ(model.empty(), node.removeAt(i));
    }
    ASSERT_EQ(model.size(), node.count());
    ASSERT_TRUE(isMinHeap(node, less));
    if (!model.empty()) {
      ASSERT_EQ(*model.begin(), key(node.item(0)));
      ASSERT_EQ(*model.rbegin(), key(node.item(node.maxIndex())));
    }
  }
}

TEST(SGB_Node, FullWhenFewerThanOneItemIsFree) {
  const Stripe::CompT less;
  // Header, three 8-byte items and 7 spare bytes, one short of a fourth item, so the capacity must
  // round down to 3.
  std::vector<std::byte> buf(28 + 3 * 8 + 7);
  Node node(buf.data(), less);
  node.init(static_cast<std::uint16_t>(buf.size()));
  EXPECT_EQ(3u, node.capacity());
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(node.isFull());
    node.pushItem(Stripe{i, 0});
  }
  EXPECT_TRUE(node.isFull());
}

// The split's balancing: every item left in the old node is less than every
// item of the new one, and nothing is lost.
TEST(SGB_Node, BalanceSplitsByValue) {
  const Stripe::CompT less;
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::byte> a(4096), b(4096);
    Node x(a.data(), less), y(b.data(), less);
    x.init(4096);
    y.init(4096);
    std::vector<Stripe> all;
    while (!x.isFull()) {
      // Distinct items (the trees' items are unique).
      const Stripe s{static_cast<std::uint32_t>(rng() % 1000), static_cast<std::uint32_t>(all.size())};
      all.push_back(s);
      x.pushItem(s);
    }
    // Moving the greatest item over gives the new node its first entry and already puts every item
    // of x below y. The item must be copied before removeAt, which invalidates the index m.
    const unsigned m = x.maxIndex();
    y.pushItem(x.item(m));
    x.removeAt(m);
    x.balanceWith(y);
    EXPECT_EQ(all.size(), std::size_t(x.count()) + y.count());
    EXPECT_TRUE(isMinHeap(x, less) && isMinHeap(y, less));
    // Comparing against the greatest item of x covers every pair across the two nodes. The
    // comparison can be strict because the items are distinct.
    const Stripe max_x = x.item(x.maxIndex());
    for (const Stripe& s : itemsOf(y)) EXPECT_TRUE(less(max_x, s));
    // The pivot is a heap entry, not a median: the halves come out only
    // roughly even, but neither is emptied.
    EXPECT_GT(x.count(), 0u);
    // y started with one item, so more than one shows that balancing moved something.
    EXPECT_GT(y.count(), 1u);
  }
}

TEST(SGB_Node, BalanceOfEqualCountsDoesNothing) {
  const Stripe::CompT less;
  std::vector<std::byte> a(256), b(256);
  Node x(a.data(), less), y(b.data(), less);
  x.init(256);
  y.init(256);
  x.pushItem(Stripe{1, 0});
  y.pushItem(Stripe{2, 0});
  x.balanceWith(y);
  EXPECT_EQ(1u, x.count());
  EXPECT_EQ(1u, y.count());
}

using SINode = SGB_CompressedNode<SI_CompressedItem, SI_BlockHeader, SI_CompressedItemCompT>;

std::vector<std::uint64_t> logicalWords(const SINode& node) {
  std::vector<std::uint64_t> out;
  // The low 8 bits of each word are dropped here and in the expected values alike, so differences
  // in them go unnoticed.
  for (unsigned i = 0; i < node.count(); ++i) out.push_back(node.slot(i).word() >> 8);
  return out;
}

// Sorting a full node (in place) and a node with free slots (into the far
// end) gives the same ascending logical order, and flips the layout.
TEST(SGB_CompressedNode, SortFullAndNotFullAlike) {
  const SI_CompressedItemCompT less;
  std::mt19937 rng(3);
  const SI_BlockHeader header{0};
  for (unsigned spare : {0u, 1u, 5u}) {
    for (bool start_descending : {false, true}) {
      const unsigned count = 40;
      // The size is a 36-byte header plus 12 bytes per slot, so spare = 0 gives 516 bytes and a
      // node that 40 items fill exactly.
      const std::uint16_t size = static_cast<std::uint16_t>(36 + (count + spare) * 12);
      std::vector<std::byte> buf(size);
      SINode node(buf.data());
      node.init(size, header);
      // The direction decides where each slot lies, so it is set before the first push.
      if (start_descending) node.setFlags(SINode::kDescending);
      std::vector<std::uint64_t> expected;
      for (unsigned i = 0; i < count; ++i) {
        const SI_Item item{rng() % 50, static_cast<std::uint32_t>(rng() % 4), i};
        node.pushItem(SI_CompressedItem(header, item), less);
        expected.push_back(SI_CompressedItem(header, item).word() >> 8);
      }
      EXPECT_EQ(spare == 0, node.isFull());
      EXPECT_FALSE(node.isSorted());
      // A nonzero counter set before the sort shows that sorting leaves it alone.
      node.setLookupCounter(2);
      node.sort(less);
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(expected, logicalWords(node)) << spare;
      EXPECT_TRUE(node.isSorted());
      EXPECT_NE(start_descending, node.isDescending());
      EXPECT_EQ(2, node.lookupCounter());
      EXPECT_EQ(count - 1, node.maxSlot(less));
    }
  }
}

TEST(SGB_CompressedNode, SlotsAddressTheLayout) {
  const std::uint16_t size = 36 + 4 * 13 + 3;
  std::vector<std::byte> buf(size);
  using RELNode = SGB_CompressedNode<REL_CompressedItem, REL_IndexTypes::BlockHeader, REL_CompressedItemCompT>;
  RELNode node(buf.data());
  node.init(size, REL_IndexTypes::BlockHeader{7});
  EXPECT_EQ(4u, node.capacity());
  EXPECT_EQ(buf.data() + 36 + 13, node.slotAddress(1));
  EXPECT_EQ(1u, node.slotOf(buf.data() + 36 + 13));
  node.setFlags(RELNode::kDescending);
  // Descending slots count back from the capacity, not from the item count: slot 1 of 4 lies at
  // physical position 4 - 1 - 1 = 2, even though the node is empty.
  EXPECT_EQ(buf.data() + 36 + 2 * 13, node.slotAddress(1));
  EXPECT_EQ(1u, node.slotOf(buf.data() + 36 + 2 * 13));
  EXPECT_EQ(7u, node.header().m_value);
  std::uint32_t raw_header;
  std::memcpy(&raw_header, buf.data() + 28, 4);
  EXPECT_EQ(7u, raw_header);
}

// maxSlot of an unsorted node reads the leaves in the node's current layout.
TEST(SGB_CompressedNode, MaxOfUnsortedDescendingNode) {
  const SI_CompressedItemCompT less;
  const SI_BlockHeader header{0};
  // Ten slots for five items keep the capacity and the count apart, so a layout wrongly based on
  // the count would show.
  const std::uint16_t size = 36 + 10 * 12;
  std::vector<std::byte> buf(size);
  SINode node(buf.data());
  node.init(size, header);
  node.setFlags(SINode::kDescending);
  for (std::uint32_t state : {5u, 9u, 1u, 7u, 3u}) {
    node.pushItem(SI_CompressedItem(header, SI_Item{0, state, 0}), less);
  }
  EXPECT_FALSE(node.isSorted());
  EXPECT_TRUE(node.isDescending());
  EXPECT_EQ(9u, node.slot(node.maxSlot(less)).uncompress(header).m_state_num);
  // Physically the first pushed item sits at the far end.
  EXPECT_EQ(buf.data() + 36 + 9 * 12, node.slotAddress(0));
}

}  // namespace
}  // namespace kvl

#include "core/collections/SGB_Tree/SGB_AllocatorTrees.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/utils/Exception.hpp"
#include "support/MappingLog.hpp"
#include "support/TestMemspace.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using Alloc = CRDT_AllocatorTypes::Alloc;
using Blank = CRDT_AllocatorTypes::Blank;
using Stripe = CRDT_AllocatorTypes::Stripe;

// Small nodes give deep trees quickly: 12 items of 8 bytes (8 of 12 bytes)
// per node, 6 (4) in the first one, inside the head's block.
constexpr std::uint16_t kSmallNode = 128;

template <typename Tree>
struct NodeSnapshot {
  std::uint64_t address;
  std::vector<typename Tree::ItemT> items;  // in array order
};

template <typename Tree>
std::vector<NodeSnapshot<Tree>> nodesOf(const Tree& tree) {
  std::vector<NodeSnapshot<Tree>> out;
  for (auto it = tree.node_begin(); it != tree.node_end(); ++it) {
    NodeSnapshot<Tree> node{it.node().getAddress(), {}};
    for (unsigned i = 0; i < it.size(); ++i) node.items.push_back(it[i]);
    out.push_back(std::move(node));
  }
  return out;
}

// The tree's invariants: non-empty heap nodes in order of their minimum,
// every item below the next node's minimum, and the head's counts.
template <typename Tree>
void checkStructure(const Tree& tree) {
  const auto& less = tree.getComp();
  const auto nodes = nodesOf(tree);
  std::uint64_t items = 0;
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    const auto& node = nodes[n].items;
    ASSERT_FALSE(node.empty());
    items += node.size();
    for (std::size_t i = 1; i < node.size(); ++i) ASSERT_FALSE(less(node[i], node[(i - 1) / 2])) << "heap";
    if (n + 1 < nodes.size()) {
      const auto& next_min = nodes[n + 1].items[0];
      for (const auto& x : node) ASSERT_TRUE(less(x, next_min)) << "node order";
    }
  }
  ASSERT_EQ(items, tree.size());
  ASSERT_EQ(nodes.size(), tree.nodeCount());
  ASSERT_EQ(nodes.empty(), tree.empty());
}

test::TestSpaceOptions strictSpace() {
  test::TestSpaceOptions options;
  options.strict_mapping = true;
  return options;
}

class SGB_TreeTest : public ::testing::Test {
protected:
  // Every mapping must end within its allocation: the first node, built
  // inside the head's block at head + 50, ends where that block ends.
  test::TestMemspace m_space{strictSpace()};
};

TEST_F(SGB_TreeTest, EmptyTreeAnswers) {
  CRDT_AllocTree tree = CRDT_AllocTree::create(m_space, 4096);
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(0u, tree.size());
  EXPECT_TRUE(tree.find(5u).isNull());
  EXPECT_TRUE(tree.lower_bound(Alloc(5, 8, 1, 0)).isNull());
  EXPECT_TRUE(tree.upper_bound(Alloc(5, 8, 1, 0)).isNull());
  EXPECT_TRUE(tree.lower_equal_bound(5u).isNull());
  EXPECT_TRUE(tree.find_max().isNull());
  CRDT_AllocTree::ItemWindow window;
  EXPECT_FALSE(tree.lower_equal_window(5u, window));
  EXPECT_TRUE(window.m_prev.isNull() && window.m_current.isNull() && window.m_next.isNull());
  EXPECT_FALSE(tree.erase(5u));
  EXPECT_TRUE(tree.node_begin() == tree.node_end());
  // The head is one block of the node size, with its node size at 24.
  EXPECT_EQ(4096u, m_space.allocator().getInfo(tree.getAddress())->size);
  const auto head = m_space.prefix().readCurrent(tree.getAddress(), 50);
  std::uint16_t node_size;
  std::memcpy(&node_size, head.data() + 24, 2);
  EXPECT_EQ(4096, node_size);
}

TEST_F(SGB_TreeTest, FirstNodeLivesInTheHeadAndIsNeverFreed) {
  SlabDefTree tree = SlabDefTree::create(m_space, 4096);
  const auto allocs = m_space.allocator().getAllocCount();
  const auto pos = tree.emplace(7u, 100u, 3u);
  EXPECT_EQ(allocs, m_space.allocator().getAllocCount());
  EXPECT_EQ(tree.getAddress() + 50, pos.getNode().getAddress());
  const auto node = m_space.prefix().readCurrent(tree.getAddress() + 50, 28);
  std::uint16_t node_size, count;
  std::memcpy(&node_size, node.data() + 24, 2);
  std::memcpy(&count, node.data() + 26, 2);
  EXPECT_EQ(4096 - 50, node_size);
  EXPECT_EQ(1, count);
  const auto head = m_space.prefix().readCurrent(tree.getAddress(), 50);
  std::uint64_t words[7];
  std::memcpy(&words[0], head.data(), 24);
  std::memcpy(&words[3], head.data() + 26, 24);
  EXPECT_EQ(tree.getAddress() + 50, words[0]);  // root, leftmost, rightmost
  EXPECT_EQ(tree.getAddress() + 50, words[1]);
  EXPECT_EQ(tree.getAddress() + 50, words[2]);
  EXPECT_EQ(1u, words[3]);  // node count, max node count, item count
  EXPECT_EQ(1u, words[4]);
  EXPECT_EQ(1u, words[5]);

  // Erasing the last item empties the tree without freeing the first node
  // (the test allocator throws on a free of an address it never gave).
  const auto frees = m_space.allocator().getFreeCount();
  EXPECT_TRUE(tree.erase(7u));
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(frees, m_space.allocator().getFreeCount());
  EXPECT_EQ(tree.getAddress() + 50, tree.emplace(9u, 1u, 1u).getNode().getAddress());
  EXPECT_EQ(9u, (*tree.find(9u)).m_slab_id);
  EXPECT_TRUE(m_space.commit());
}

// The head record and the first node share one block: they are mapped apart
// (the strict space refuses a mapping past the block's end), and no two
// mappings overlap unless they are the same range, so no writable copy of
// one record holds bytes of another.
TEST_F(SGB_TreeTest, HeadAndFirstNodeAreMappedApart) {
  const test::MappingLog log(m_space.prefix());
  SlabDefTree tree = SlabDefTree::create(m_space, kSmallNode);
  for (std::uint32_t round = 0; round < 2; ++round) {
    for (std::uint32_t id = 0; id < 40; ++id) tree.emplace(id * 7 % 40, 1u, 0u);
    ASSERT_GT(tree.nodeCount(), 3u);
    for (auto it = tree.upper_slice(tree.find(0u)); !it.is_end(); ++it) (void)*it;
    const SlabDef changed(0, 5, 0);
    std::memcpy(tree.find(0u).modify(), &changed, sizeof(changed));
    EXPECT_EQ(5u, (*tree.find(0u)).m_remaining_capacity);
    EXPECT_EQ(39u, (*tree.find_max()).m_slab_id);
    EXPECT_TRUE(m_space.commit());
    tree.detach();
    tree = SlabDefTree::open(m_space, tree.getAddress(), kSmallNode);
    for (std::uint32_t id = 0; id < 40; ++id) ASSERT_TRUE(tree.erase(id));
    EXPECT_TRUE(tree.empty());
  }
  EXPECT_TRUE(m_space.commit());
  EXPECT_TRUE(log.contains(tree.getAddress(), 50));
  EXPECT_TRUE(log.contains(tree.getAddress() + 50, kSmallNode - 50));
  EXPECT_EQ(std::vector<std::string>{}, log.overlaps());
}

// Capacities of 4 KiB nodes: the first node (inside the head's block) and
// the nodes allocated later.
TEST_F(SGB_TreeTest, NodeCapacitiesOf4KiBPages) {
  auto fill = [](auto tree, unsigned first_capacity, unsigned capacity, auto make) {
    for (std::uint32_t i = 0; i < first_capacity; ++i) tree.insert(make(i));
    EXPECT_EQ(1u, tree.nodeCount());
    tree.insert(make(first_capacity));
    EXPECT_EQ(2u, tree.nodeCount());
    // Items in ascending order: the split leaves the first node at about
    // half; fill the last node until it splits.
    std::uint32_t next = first_capacity + 1;
    for (;;) {
      auto it = tree.node_begin();
      for (unsigned n = 1; n < tree.nodeCount(); ++n) ++it;
      if (it.size() == capacity) break;
      tree.insert(make(next++));
      ASSERT_LE(it.size(), capacity);
    }
    tree.insert(make(next));
    EXPECT_EQ(3u, tree.nodeCount());
  };
  fill(SlabDefTree::create(m_space, 4096), 334, 339, [](std::uint32_t i) { return SlabDef(i, 0, 0); });
  fill(CRDT_AllocTree::create(m_space, 4096), 251, 254, [](std::uint32_t i) { return Alloc(i, 8, 1, 0); });
  fill(CRDT_BlankTree::create(m_space, 4096), 502, 508, [](std::uint32_t i) { return Blank{i, 0}; });
}

// A full node splits by value: the new node takes the upper items and keeps
// its place after the old one; the item goes where it belongs.
TEST_F(SGB_TreeTest, SplitOfAFullNode) {
  for (std::uint32_t seed : {0u, 50u, 99u, 1000u}) {
    SCOPED_TRACE(seed);
    CRDT_StripeTree tree = CRDT_StripeTree::create(m_space, kSmallNode);
    std::vector<Stripe> items;
    // Fill the first node (6 items), then two more nodes' worth, keyed apart
    // from the probe (even addresses, probe odd).
    std::mt19937 rng(seed);
    while (tree.nodeCount() < 2 || nodesOf(tree).back().items.size() < 12) {
      const Stripe s{static_cast<std::uint32_t>(rng() % 50 * 2), static_cast<std::uint32_t>(items.size() * 2)};
      items.push_back(s);
      tree.insert(s);
    }
    const auto before = nodesOf(tree);
    ASSERT_EQ(12u, before.back().items.size());
    // An item that lands in the last (full) node.
    const Stripe item{before.back().items[0].m_unit_size + 1, 1};
    const auto at = tree.insert(item);
    const auto after = nodesOf(tree);
    ASSERT_EQ(before.size() + 1, after.size());
    // The full node keeps its address and place; the new one follows it.
    EXPECT_EQ(before.back().address, after[after.size() - 2].address);
    const auto& upper = after.back().items;
    const bool in_upper = !Stripe::CompT()(item, upper[0]);
    EXPECT_EQ(in_upper ? after.back().address : after[after.size() - 2].address, at.getNode().getAddress());
    EXPECT_EQ(item.m_address, (*at).m_address);
    checkStructure(tree);
  }
}

TEST_F(SGB_TreeTest, ItemBelowEveryMinimumGoesToTheFirstNode) {
  SlabDefTree tree = SlabDefTree::create(m_space, kSmallNode);
  for (std::uint32_t id = 100; id < 160; id += 2) tree.emplace(id, 0u, 0u);
  ASSERT_GT(tree.nodeCount(), 2u);
  const auto first = tree.node_begin().node().getAddress();
  const auto pos = tree.emplace(1u, 0u, 0u);
  EXPECT_EQ(first, pos.getNode().getAddress());
  EXPECT_EQ(1u, tree.node_begin()[0].m_slab_id);
  checkStructure(tree);
}

// lower_bound at node boundaries: above every minimum, between a node's
// items and the next minimum, and on a minimum.
TEST_F(SGB_TreeTest, LowerBoundAcrossNodes) {
  CRDT_BlankTree tree = CRDT_BlankTree::create(m_space, kSmallNode);
  for (std::uint32_t size = 10; size <= 400; size += 10) tree.insert(Blank{size, 0});
  const auto nodes = nodesOf(tree);
  ASSERT_GT(nodes.size(), 3u);
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    const auto& items = nodes[n].items;
    const std::uint32_t min = items[0].m_size;
    std::uint32_t max = 0;
    for (const Blank& b : items) max = std::max(max, b.m_size);
    EXPECT_EQ(min, (*tree.lower_bound(Blank{min, 0})).m_size);
    const auto above_max = tree.lower_bound(Blank{max, 1});
    if (n + 1 < nodes.size()) {
      EXPECT_EQ(nodes[n + 1].items[0].m_size, (*above_max).m_size);
    } else {
      EXPECT_TRUE(above_max.isNull());
    }
  }
  EXPECT_EQ(10u, (*tree.lower_bound(Blank{0, 0})).m_size);
  EXPECT_EQ(400u, (*tree.lower_bound(Blank{391, 0})).m_size);
}

TEST_F(SGB_TreeTest, CapacityItemsWalkFromMostRoomToLeast) {
  CapacityTree tree = CapacityTree::create(m_space, kSmallNode);
  for (std::uint32_t slab = 0; slab < 40; ++slab) tree.emplace(1000 - slab % 7 * 100, slab, slab);
  // The first node's minimum has the most room and the lowest slab id.
  EXPECT_EQ(1000u, tree.node_begin()[0].m_remaining_capacity);
  EXPECT_EQ(0u, tree.node_begin()[0].m_slab_id);
  // Walking with lower_bound from the top visits capacities descending.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> walk;
  for (auto it = tree.lower_bound(CapacityItem(0xffffffffu, 0, 0)); it; it = tree.upper_bound(*it)) {
    walk.emplace_back((*it).m_remaining_capacity, (*it).m_slab_id);
  }
  ASSERT_EQ(40u, walk.size());
  for (std::size_t i = 1; i < walk.size(); ++i) {
    EXPECT_TRUE(walk[i - 1].first > walk[i].first ||
                (walk[i - 1].first == walk[i].first && walk[i - 1].second < walk[i].second));
  }
  // Erase by item matches on capacity and slab id, not on the lost capacity.
  EXPECT_TRUE(tree.erase(CapacityItem(1000, 12345, 7)));
  EXPECT_FALSE(tree.erase(CapacityItem(900, 0, 7)));
  checkStructure(tree);
}

// Changing an item in place through its position reaches the file, and a
// reopened tree sees it.
TEST_F(SGB_TreeTest, InPlaceChangesPersist) {
  const std::uint64_t address = [&] {
    SlabDefTree tree = SlabDefTree::create(m_space, kSmallNode);
    for (std::uint32_t id = 0; id < 30; ++id) tree.emplace(id, 1000u, 0u);
    const auto pos = tree.find(17u);
    SlabDef def = *pos;
    def.m_remaining_capacity = 5;
    def.m_lost_capacity = 6;
    std::memcpy(pos.modify(), &def, sizeof(def));
    return tree.getAddress();
  }();
  EXPECT_TRUE(m_space.commit());
  SlabDefTree tree = SlabDefTree::open(m_space, address, kSmallNode);
  EXPECT_EQ(30u, tree.size());
  const SlabDef def = *tree.find(17u);
  EXPECT_EQ(5u, def.m_remaining_capacity);
  EXPECT_EQ(6u, def.m_lost_capacity);
  checkStructure(tree);
}

TEST_F(SGB_TreeTest, WindowAtTheEdgesAndAcrossNodes) {
  CRDT_AllocTree tree = CRDT_AllocTree::create(m_space, 28 + 12 * 16 + 4);
  for (std::uint32_t a = 0; a < 100; ++a) tree.emplace(a * 64, 64u, 1u, 0u);
  ASSERT_GT(tree.nodeCount(), 4u);
  CRDT_AllocTree::ItemWindow w;
  ASSERT_TRUE(tree.lower_equal_window(0, w));
  EXPECT_TRUE(w.m_prev.isNull());
  EXPECT_EQ(0u, (*w.m_current).m_address);
  EXPECT_EQ(64u, (*w.m_next).m_address);
  ASSERT_TRUE(tree.lower_equal_window(99 * 64 + 10, w));
  EXPECT_EQ(98u * 64, (*w.m_prev).m_address);
  EXPECT_EQ(99u * 64, (*w.m_current).m_address);
  EXPECT_TRUE(w.m_next.isNull());
  // Every node minimum and maximum: neighbours from the adjacent nodes.
  for (const auto& node : nodesOf(tree)) {
    std::uint32_t lo = 0xffffffffu, hi = 0;
    for (const Alloc& a : node.items) {
      lo = std::min(lo, a.m_address);
      hi = std::max(hi, a.m_address);
    }
    for (std::uint32_t at : {lo, hi}) {
      ASSERT_TRUE(tree.lower_equal_window(at + 63, w));
      EXPECT_EQ(at, (*w.m_current).m_address);
      if (at > 0) {
        EXPECT_EQ(at - 64, (*w.m_prev).m_address);
      }
      if (at < 99 * 64) {
        EXPECT_EQ(at + 64, (*w.m_next).m_address);
      }
    }
  }
  // modify_current changes the current item; its neighbours stay readable.
  ASSERT_TRUE(tree.lower_equal_window(640, w));
  Alloc a = *w.m_current;
  a.m_fill_map = CRDT_AllocatorTypes::FillMap(8, 1);
  std::memcpy(w.modify_current(), &a, sizeof(a));
  EXPECT_EQ(576u, (*w.m_prev).m_address);
  EXPECT_EQ(704u, (*w.m_next).m_address);
  EXPECT_EQ(8u, (*tree.find(640u)).m_fill_map.unitCount());
  EXPECT_TRUE(m_space.commit());
}

TEST_F(SGB_TreeTest, EmplaceThatCannotBuildItsItemChangesNothing) {
  CRDT_AllocTree tree = CRDT_AllocTree::create(m_space, 4096);
  tree.emplace(0u, 16u, 56u, 1u);
  EXPECT_THROW(tree.emplace(4096u, 16u, 3u, 1u), InternalException);
  EXPECT_EQ(1u, tree.size());
  EXPECT_TRUE(tree.find(4096u).isNull());
}

TEST_F(SGB_TreeTest, UpperSliceReadsOnToTheLastNode) {
  CRDT_StripeTree tree = CRDT_StripeTree::create(m_space, kSmallNode);
  for (std::uint32_t i = 0; i < 60; ++i) tree.insert(Stripe{i % 5 * 16, i});
  const auto start = tree.lower_equal_bound(32u);
  ASSERT_FALSE(start.isNull());
  EXPECT_EQ(32u, (*start).m_unit_size);
  // The slice: the start item, the items after it in its node, then every
  // following node.
  std::vector<std::uint32_t> expected;
  bool on = false;
  for (const auto& node : nodesOf(tree)) {
    for (unsigned i = 0; i < node.items.size(); ++i) {
      if (node.address == start.getNode().getAddress() && int(i) == start.getIndex()) on = true;
      if (on) expected.push_back(node.items[i].m_address);
    }
  }
  std::vector<std::uint32_t> seen;
  for (auto it = tree.upper_slice(start); !it.is_end(); ++it) seen.push_back((*it).m_address);
  EXPECT_EQ(expected, seen);
  EXPECT_TRUE(tree.upper_slice(tree.find(Stripe{16, 1000})).is_end());
}

// A node whose count does not fit its page is reported, not read past.
TEST_F(SGB_TreeTest, DamagedNodeIsReported) {
  SlabDefTree tree = SlabDefTree::create(m_space, kSmallNode);
  for (std::uint32_t id = 0; id < 40; ++id) tree.emplace(id, 0u, 0u);
  const auto nodes = nodesOf(tree);
  ASSERT_GT(nodes.size(), 2u);
  const sg_node_ptr node(m_space, nodes[1].address, kSmallNode, AccessFlags());
  const std::uint16_t count = 9;  // 8 fit
  std::memcpy(node.modify() + 26, &count, 2);
  const std::uint32_t id = nodes[1].items[0].m_slab_id;
  const std::string expected = "Corrupted SGB_TreeBase node found at " + std::to_string(nodes[1].address) + "\n";
  EXPECT_EQ(expected, test::messageOf<InternalException>([&] { tree.find(id); }));
  EXPECT_EQ(expected, test::messageOf<InternalException>([&] { tree.erase(id); }));
  EXPECT_EQ(expected, test::messageOf<InternalException>([&] { nodesOf(tree); }));

  // The first node ends with the head's block: a size field claiming the
  // tree's node size would let it run past that end.
  ASSERT_EQ(tree.getAddress() + 50, nodes[0].address);
  const sg_node_ptr first(m_space, nodes[0].address, kSmallNode - 50, AccessFlags());
  std::memcpy(first.modify() + 24, &kSmallNode, 2);
  EXPECT_EQ("Corrupted SGB_TreeBase node found at " + std::to_string(nodes[0].address) + "\n",
            test::messageOf<InternalException>([&] { tree.find(nodes[0].items[0].m_slab_id); }));
}

// The first node must hold two items, so that a split leaves both halves
// non-empty: 50 + 28 + 2 x 12 bytes for the slab definitions. The smallest
// such tree works through splits and back to empty.
TEST_F(SGB_TreeTest, NodeSizeMustLeaveTheFirstNodeTwoItems) {
  EXPECT_EQ("Corrupted SGB_TreeBase node found at 0\n",
            test::messageOf<InternalException>([&] { SlabDefTree::create(m_space, 101); }));
  SlabDefTree tree = SlabDefTree::create(m_space, 102);
  EXPECT_EQ("Corrupted SGB_TreeBase node found at " + std::to_string(tree.getAddress()) + "\n",
            test::messageOf<InternalException>([&] { SlabDefTree::open(m_space, tree.getAddress(), 101); }));
  for (std::uint32_t id = 0; id < 30; ++id) tree.emplace(29 - id, 0u, 0u);
  checkStructure(tree);
  EXPECT_GT(tree.nodeCount(), 10u);
  for (std::uint32_t id = 0; id < 30; ++id) ASSERT_TRUE(tree.erase(id * 7 % 30));
  EXPECT_TRUE(tree.empty());
  EXPECT_TRUE(m_space.commit());
}

// --- randomized model tests, one per instance order --------------------------

template <typename Tree, typename Less>
void runModel(test::TestMemspace& space, Tree tree, std::function<typename Tree::ItemT(std::mt19937&)> random_item,
              Less less, unsigned steps, std::uint32_t seed) {
  using ItemT = typename Tree::ItemT;
  std::mt19937 rng(seed);
  std::set<ItemT, Less> model(less);
  auto same = [&](const ItemT& a, const ItemT& b) { return !less(a, b) && !less(b, a); };
  // Items are unique under the tree's equality too (a blank's address, a
  // slab's id): the model keeps that, as the owners do.
  auto stored_equal = [&](const ItemT& x) -> const ItemT* {
    const typename Tree::EqualT equal;
    for (const ItemT& m : model) {
      if (equal(m, x)) return &m;
    }
    return nullptr;
  };
  for (unsigned step = 0; step < steps; ++step) {
    const unsigned op = rng() % 10;
    ItemT x = random_item(rng);
    if (op < 5 || model.size() < 5) {
      if (stored_equal(x) == nullptr) {
        model.insert(x);
        const auto at = tree.insert(x);
        ASSERT_TRUE(same(x, *at));
      }
    } else if (op < 7) {
      // Erase a stored item or a random one, by item or through its position.
      if (rng() % 2 == 0) x = *std::next(model.begin(), long(rng() % model.size()));
      const ItemT* stored = stored_equal(x);
      if (stored != nullptr && !same(*stored, x)) continue;
      const bool present = model.erase(x) > 0;
      if (op == 5) {
        ASSERT_EQ(present, tree.erase(x));
      } else {
        const auto at = tree.find(x);
        ASSERT_EQ(present, !at.isNull());
        if (present) tree.erase(at);
      }
    } else {
      const auto lb = tree.lower_bound(x);
      const auto model_lb = model.lower_bound(x);
      ASSERT_EQ(model_lb == model.end(), lb.isNull());
      if (!lb.isNull()) {
        ASSERT_TRUE(same(*model_lb, *lb));
      }
      const auto ub = tree.upper_bound(x);
      const auto model_ub = model.upper_bound(x);
      ASSERT_EQ(model_ub == model.end(), ub.isNull());
      if (!ub.isNull()) {
        ASSERT_TRUE(same(*model_ub, *ub));
      }
      const auto max = tree.find_max();
      ASSERT_EQ(model.empty(), max.isNull());
      if (!model.empty()) {
        ASSERT_TRUE(same(*model.rbegin(), *max));
      }
    }
    if (step % 97 == 0) {
      checkStructure(tree);
      ASSERT_EQ(model.size(), tree.size());
    }
    if (step % 1000 == 999) {
      // Every write went through a marked mapping; handles are dropped.
      space.commit();
      tree.detach();
    }
  }
  checkStructure(tree);
  // Drain: every node goes, the first one without a free.
  for (auto it = model.begin(); it != model.end(); it = model.erase(it)) ASSERT_TRUE(tree.erase(*it));
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(0u, tree.nodeCount());
  space.commit();
}

TEST_F(SGB_TreeTest, ModelBySlabId) {
  runModel(m_space, SlabDefTree::create(m_space, kSmallNode),
           std::function<SlabDef(std::mt19937&)>([](std::mt19937& rng) {
             return SlabDef(static_cast<std::uint32_t>(rng() % 600), static_cast<std::uint32_t>(rng()), 0);
           }),
           SlabDef::CompT(), 6000, 1);
}

TEST_F(SGB_TreeTest, ModelBySizeThenAddress) {
  runModel(m_space, CRDT_BlankTree::create(m_space, kSmallNode),
           std::function<Blank(std::mt19937&)>([](std::mt19937& rng) {
             return Blank{static_cast<std::uint32_t>(rng() % 40 * 8), static_cast<std::uint32_t>(rng() % 1500 * 64)};
           }),
           Blank::CompT(), 6000, 2);
}

TEST_F(SGB_TreeTest, ModelByAlignedSize) {
  const Blank::AlignedCompT aligned(4096);
  runModel(m_space, CRDT_AlignedBlankTree::create(m_space, kSmallNode, {}, aligned),
           std::function<Blank(std::mt19937&)>([](std::mt19937& rng) {
             return Blank{static_cast<std::uint32_t>(rng() % 40 * 512), static_cast<std::uint32_t>(rng() % 1500 * 1000)};
           }),
           aligned, 6000, 3);
}

TEST_F(SGB_TreeTest, ModelByCapacityDescending) {
  runModel(m_space, CapacityTree::create(m_space, kSmallNode),
           std::function<CapacityItem(std::mt19937&)>([](std::mt19937& rng) {
             return CapacityItem(static_cast<std::uint32_t>(rng() % 20 * 1000), 7, static_cast<std::uint32_t>(rng() % 60));
           }),
           CapacityItem::CompT(), 6000, 4);
}

TEST_F(SGB_TreeTest, ModelAtPageSize) {
  runModel(m_space, CRDT_BlankTree::create(m_space, 4096),
           std::function<Blank(std::mt19937&)>([](std::mt19937& rng) {
             return Blank{static_cast<std::uint32_t>(rng() % 4000), static_cast<std::uint32_t>(rng() % 4000)};
           }),
           Blank::CompT(), 8000, 5);
}

// Look-ups by a bare address (the Alloc tree): the window and the
// lower-equal bound against a model.
TEST_F(SGB_TreeTest, ModelOfAddressLookups) {
  CRDT_AllocTree tree = CRDT_AllocTree::create(m_space, 28 + 10 * 16 + 50);
  std::set<std::uint32_t> model;
  std::mt19937 rng(6);
  for (unsigned step = 0; step < 4000; ++step) {
    const std::uint32_t a = static_cast<std::uint32_t>(rng() % 3000);
    if (rng() % 3 != 0) {
      if (model.insert(a).second) tree.emplace(a, 16u, 1u, 0u);
    } else {
      ASSERT_EQ(model.erase(a) > 0, tree.erase(a));
    }
    const std::uint32_t key = static_cast<std::uint32_t>(rng() % 3100);
    auto it = model.upper_bound(key);
    const auto le = tree.lower_equal_bound(key);
    CRDT_AllocTree::ItemWindow w;
    const bool found = tree.lower_equal_window(key, w);
    if (it == model.begin()) {
      ASSERT_TRUE(le.isNull());
      ASSERT_FALSE(found);
      continue;
    }
    const auto next = it;
    --it;
    ASSERT_EQ(*it, (*le).m_address);
    ASSERT_TRUE(found);
    ASSERT_EQ(*it, (*w.m_current).m_address);
    if (it == model.begin()) {
      ASSERT_TRUE(w.m_prev.isNull());
    } else {
      ASSERT_EQ(*std::prev(it), (*w.m_prev).m_address);
    }
    if (next == model.end()) {
      ASSERT_TRUE(w.m_next.isNull());
    } else {
      ASSERT_EQ(*next, (*w.m_next).m_address);
    }
  }
  checkStructure(tree);
}

// By unit size: the lower-equal bound stays in the node whose range holds
// the key; it finds an item whenever one has a unit size not above the key.
TEST_F(SGB_TreeTest, StripeLowerEqualByUnitSize) {
  CRDT_StripeTree tree = CRDT_StripeTree::create(m_space, kSmallNode);
  std::set<std::pair<std::uint32_t, std::uint32_t>> model;
  std::mt19937 rng(8);
  for (unsigned i = 0; i < 300; ++i) {
    const Stripe s{static_cast<std::uint32_t>(rng() % 12 * 16), static_cast<std::uint32_t>(rng() % 5000)};
    if (model.emplace(s.m_unit_size, s.m_address).second) tree.insert(s);
  }
  for (std::uint32_t key = 0; key < 200; key += 4) {
    const auto found = tree.lower_equal_bound(key);
    const auto it = model.upper_bound({key, 0xffffffffu});
    ASSERT_EQ(it == model.begin(), found.isNull()) << key;
    if (found.isNull()) continue;
    const auto greatest = *std::prev(it);
    EXPECT_LE((*found).m_unit_size, key);
    // Without an exact unit size, the greatest item below is found.
    if (greatest.first < key) {
      EXPECT_EQ(greatest, std::make_pair((*found).m_unit_size, (*found).m_address)) << key;
    } else {
      EXPECT_EQ(key, (*found).m_unit_size);
    }
  }
}

}  // namespace
}  // namespace kvl

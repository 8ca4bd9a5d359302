#include "core/collections/SGB_Tree/SGB_IndexTrees.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

constexpr std::uint64_t k2_24 = std::uint64_t(1) << 24;
constexpr std::uint64_t k2_32 = std::uint64_t(1) << 32;
// 9 items of 12 bytes in the first node (after the 104-byte head), 18 later.
constexpr std::uint16_t kSmallNode = 256;

using SINode = SGB_CompressedNode<SI_CompressedItem, SI_BlockHeader, SI_CompressedItemCompT>;
using Key = std::pair<std::uint64_t, std::uint32_t>;

Key keyOf(const SI_Item& item) { return {item.m_page_num, item.m_state_num}; }

struct NodeInfo {
  std::uint64_t address;
  std::uint16_t node_size;
  std::uint32_t header;
  std::uint16_t counter;
  bool sorted;
  bool descending;
  std::vector<Key> items;  // in logical slot order
};

// The nodes of a tree in order, read through handles of their own.
template <typename Tree>
std::vector<NodeInfo> nodesOf(Memspace& space, const Tree& tree) {
  std::vector<NodeInfo> out;
  const sg_node_ptr head(space, tree.getAddress(), tree.getNodeSize(), Tree::kHeadSize, AccessFlags());
  for (sg_node_ptr n = head.left(); n != head; n = sgtree_base::increment(n)) {
    const SINode node(const_cast<std::byte*>(n.data()));
    NodeInfo info{n.getAddress(), node.nodeSize(), node.header().m_value, node.lookupCounter(),
                  node.isSorted(), node.isDescending(), {}};
    for (unsigned i = 0; i < node.count(); ++i) info.items.push_back(keyOf(node.slot(i).uncompress(node.header())));
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<std::size_t> countsOf(const std::vector<NodeInfo>& nodes) {
  std::vector<std::size_t> out;
  for (const NodeInfo& n : nodes) out.push_back(n.items.size());
  return out;
}

test::TestSpaceOptions strictSpace() {
  test::TestSpaceOptions options;
  options.strict_mapping = true;
  return options;
}

class CompressedLookupTreeTest : public ::testing::Test {
protected:
  SparseIndexTree createSparse(std::uint16_t node_size = kSmallNode) {
    SparseIndexTree tree = SparseIndexTree::create(m_space, node_size);
    tree.setSortThreshold(3);
    return tree;
  }
  std::vector<NodeInfo> nodes(const SparseIndexTree& tree) { return nodesOf(m_space, tree); }
  // Clears every node's sorted flag, keeping its layout: a sorted run is a
  // heap as well.
  void unsortNodes(const SparseIndexTree& tree) {
    const sg_node_ptr head(m_space, tree.getAddress(), tree.getNodeSize(), SparseIndexTree::kHeadSize, AccessFlags());
    for (sg_node_ptr n = head.left(); n != head; n = sgtree_base::increment(n)) {
      SINode node(n.modify());
      node.setFlags(static_cast<std::uint16_t>(node.flags() & ~SINode::kSorted));
    }
  }
  void modelAcrossBlockHeaders(bool heaps);

  // Every mapping must end within its allocation: the first node, built
  // inside the head's block at head + head size, ends where that block ends.
  test::TestMemspace m_space{strictSpace()};
};

TEST_F(CompressedLookupTreeTest, EmptyTreeAndTheFirstInsert) {
  SparseIndexTree tree = createSparse(4096);
  EXPECT_TRUE(tree.empty());
  EXPECT_FALSE(tree.lower_equal_bound({5, 1}).has_value());
  EXPECT_FALSE(tree.upper_bound({5, 1}).has_value());
  EXPECT_FALSE(tree.strict_upper_bound({5, 1}).has_value());
  EXPECT_TRUE(tree.findLowerEqual({5, 1}).isNull());
  EXPECT_TRUE(tree.begin() == tree.end());
  // The head block: node size at 24, the owner's header zero.
  const auto head = m_space.prefix().readCurrent(tree.getAddress(), 104);
  std::uint16_t node_size;
  std::memcpy(&node_size, head.data() + 24, 2);
  EXPECT_EQ(4096, node_size);
  EXPECT_TRUE(std::all_of(head.begin() + 50, head.end(), [](std::byte b) { return b == std::byte{0}; }));

  tree.insert({5, 1, 77});
  EXPECT_EQ(1u, tree.size());
  EXPECT_EQ(1u, tree.nodeCount());
  const auto all = nodes(tree);
  ASSERT_EQ(1u, all.size());
  EXPECT_EQ(tree.getAddress() + 104, all[0].address);
  EXPECT_EQ(4096 - 104, all[0].node_size);
  EXPECT_TRUE(all[0].sorted);
  EXPECT_EQ((SI_Item{5, 1, 77}), tree.lower_equal_bound({5, 1}));

  // The relative index's head is 108 bytes.
  REL_IndexTree rel = REL_IndexTree::create(m_space, 4096);
  rel.insert({1, 4097, 0});
  const sg_node_ptr rel_head(m_space, rel.getAddress(), 4096, AccessFlags());
  EXPECT_EQ(rel.getAddress() + 108, rel_head.parentAddress());
  EXPECT_TRUE(m_space.commit());
}

// The head record and the first node share one block: they are mapped apart
// and never past its end (the strict space), and no two mappings overlap
// unless they are the same range; through splits, look-ups that write the
// first node, ordered iteration and a read-only reopen.
TEST_F(CompressedLookupTreeTest, HeadAndFirstNodeAreMappedApart) {
  auto exercise = [&](auto tree, std::uint32_t head_size, auto item_of) {
    const test::MappingLog log(m_space.prefix());
    for (std::uint64_t i = 0; i < 60; ++i) tree.insert(item_of(i * 37 % 60));
    ASSERT_GT(tree.nodeCount(), 3u);
    for (int lookup = 0; lookup < 3; ++lookup) ASSERT_TRUE(tree.lower_equal_bound(item_of(1).key()).has_value());
    std::size_t count = 0;
    for (auto it = tree.begin(); it != tree.end(); ++it) ++count;
    EXPECT_EQ(60u, count);
    EXPECT_TRUE(m_space.commit());
    tree.detach();
    auto reader = decltype(tree)::open(m_space, tree.getAddress(), AccessType::READ_ONLY);
    EXPECT_TRUE(reader.upper_bound(item_of(0).key()).has_value());
    EXPECT_TRUE(log.contains(tree.getAddress(), head_size));
    EXPECT_TRUE(log.contains(tree.getAddress() + head_size, tree.getNodeSize() - head_size));
    EXPECT_EQ(std::vector<std::string>{}, log.overlaps());
  };
  exercise(createSparse(), 104,
           [](std::uint64_t i) { return SI_Item{7, static_cast<std::uint32_t>(i), i}; });
  exercise(REL_IndexTree::create(m_space, 36 + 108 + 13 * 8), 108,
           [](std::uint64_t i) { return REL_Item{i, 1000 + i, 0}; });
}

TEST_F(CompressedLookupTreeTest, OwnersHeaderRoundTrips) {
  SparseIndexTree tree = createSparse();
  o_sparse_index_header h = tree.getTreeHeader();
  h.setNextStoragePageNum(12);
  h.setMaxStateNum(3);
  tree.setTreeHeader(h);
  tree.insert({1, 1, 1});
  EXPECT_TRUE(m_space.commit());
  tree.detach();
  SparseIndexTree reopened = SparseIndexTree::open(m_space, tree.getAddress(), AccessType::READ_WRITE);
  EXPECT_EQ(12u, reopened.getTreeHeader().nextStoragePageNum());
  EXPECT_EQ(3u, reopened.getTreeHeader().maxStateNum());
  EXPECT_EQ(kSmallNode, reopened.getNodeSize());
  const auto head = m_space.prefix().readCommitted(tree.getAddress() + 52, 8);
  std::uint64_t next;
  std::memcpy(&next, head.data(), 8);
  EXPECT_EQ(12u, next);
}

TEST_F(CompressedLookupTreeTest, KeyBelowEveryItem) {
  SparseIndexTree tree = createSparse();
  for (std::uint32_t s = 10; s < 20; ++s) tree.insert({3 * k2_24 + 5, s, s});
  // Same high bits, and lower ones.
  EXPECT_FALSE(tree.lower_equal_bound({3 * k2_24 + 5, 9}).has_value());
  EXPECT_EQ(10u, tree.upper_bound({3 * k2_24 + 5, 9})->m_state_num);
  EXPECT_FALSE(tree.lower_equal_bound({k2_24, 0}).has_value());
  EXPECT_EQ(10u, tree.upper_bound({k2_24, 0})->m_state_num);
  EXPECT_EQ(10u, tree.strict_upper_bound({k2_24, 0})->m_state_num);
  EXPECT_EQ(10u, tree.upper_bound({0, 0})->m_state_num);

  // An item below every minimum that the header accepts becomes the
  // leftmost node's minimum.
  tree.insert({3 * k2_24 + 5, 1, 1});
  auto all = nodes(tree);
  EXPECT_EQ(Key(3 * k2_24 + 5, 1), all.front().items[0]);
  const std::size_t before = all.size();
  // One the header refuses: the leftmost node (more than 2 items) splits
  // first, and the item starts a node of its own.
  tree.insert({7, 1, 1});
  all = nodes(tree);
  EXPECT_EQ(before + 2, all.size());
  EXPECT_EQ(std::vector<Key>{Key(7, 1)}, all.front().items);
  EXPECT_EQ(0u, all.front().header);
  EXPECT_EQ(Key(7, 1), keyOf(*tree.upper_bound({0, 0})));
}

TEST_F(CompressedLookupTreeTest, KeyAboveItsNodeWithOtherHighBits) {
  SparseIndexTree tree = createSparse();
  for (std::uint32_t s = 1; s <= 5; ++s) tree.insert({2 * k2_24 + s, s, s});
  tree.insert({9 * k2_24, 1, 99});
  // Between the nodes: the lower node's largest item.
  EXPECT_EQ(Key(2 * k2_24 + 5, 5), keyOf(*tree.lower_equal_bound({5 * k2_24, 0})));
  EXPECT_EQ(Key(9 * k2_24, 1), keyOf(*tree.upper_bound({5 * k2_24, 0})));
  EXPECT_EQ(Key(9 * k2_24, 1), keyOf(*tree.lower_equal_bound({20 * k2_24, 0})));
  EXPECT_FALSE(tree.upper_bound({20 * k2_24, 0}).has_value());
}

// A node that is not full, with 8 items, receiving an item of greater high
// bits: 4 and 4, the upper half 2 and 2 at depth 1, and at depth 2 the item
// starts a node of its own.
TEST_F(CompressedLookupTreeTest, SplitsOnRefusedHighBits) {
  SparseIndexTree tree = createSparse(4096);
  for (std::uint32_t s = 1; s <= 8; ++s) tree.insert({k2_24 + s, 0, s});
  ASSERT_EQ(1u, tree.nodeCount());
  tree.insert({2 * k2_24, 0, 100});
  const auto all = nodes(tree);
  EXPECT_EQ((std::vector<std::size_t>{4, 2, 2, 1}), countsOf(all));
  EXPECT_EQ(2u, all.back().header);
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_EQ(1u, all[i].header);
    EXPECT_TRUE(all[i].sorted);
  }
  EXPECT_EQ(9u, tree.size());
}

// A full node whose header accepts the item: halves of floor(count / 2) and
// the rest, the item in the half it belongs to.
TEST_F(CompressedLookupTreeTest, SplitsAFullNode) {
  for (std::uint32_t probe_state : {2u, 15u}) {
    SparseIndexTree tree = createSparse();
    for (std::uint32_t s = 1; s <= 9; ++s) tree.insert({7, s * 2, s});
    auto all = nodes(tree);
    ASSERT_EQ(1u, all.size());
    ASSERT_EQ(9u, all[0].items.size());  // full first node
    tree.insert({7, probe_state + 1, 0});
    all = nodes(tree);
    ASSERT_EQ(2u, all.size());
    // Lower half 4 items (2..8), upper 5 (10..18), plus the new one.
    const std::vector<std::size_t> expected = probe_state < 10 ? std::vector<std::size_t>{5, 5}
                                                               : std::vector<std::size_t>{4, 6};
    EXPECT_EQ(expected, countsOf(all));
    EXPECT_EQ(Key(7, 10), all[1].items[0]);
    EXPECT_EQ(10u, tree.size());
  }
}

// Inserts keep a node sorted. A node written as a heap (older files hold
// them) is counted by lookups in read/write mode; the third sorts it and flips
// its layout; then it counts no more and inserts keep it sorted in that layout.
TEST_F(CompressedLookupTreeTest, ThirdLookupSortsAHeapNode) {
  SparseIndexTree tree = createSparse(4096);
  for (std::uint32_t s : {50u, 10u, 40u, 20u, 30u}) tree.insert({1, s, s});
  auto node = nodes(tree)[0];
  ASSERT_TRUE(node.sorted);
  ASSERT_FALSE(node.descending);
  ASSERT_EQ((std::vector<Key>{{1, 10}, {1, 20}, {1, 30}, {1, 40}, {1, 50}}), node.items);
  unsortNodes(tree);
  for (std::uint16_t lookup = 1; lookup <= 2; ++lookup) {
    EXPECT_EQ(30u, tree.lower_equal_bound({1, 35})->m_state_num);
    node = nodes(tree)[0];
    EXPECT_EQ(lookup, node.counter);
    EXPECT_FALSE(node.sorted);
  }
  EXPECT_EQ(40u, tree.upper_bound({1, 35})->m_state_num);
  node = nodes(tree)[0];
  EXPECT_TRUE(node.sorted);
  EXPECT_TRUE(node.descending);
  EXPECT_EQ((std::vector<Key>{{1, 10}, {1, 20}, {1, 30}, {1, 40}, {1, 50}}), node.items);
  const auto bytes = m_space.prefix().readCurrent(node.address, node.node_size);
  EXPECT_EQ(30u, tree.lower_equal_bound({1, 35})->m_state_num);
  EXPECT_EQ(bytes, m_space.prefix().readCurrent(node.address, node.node_size));
  // Below every item, between two, equal to one, above every item.
  for (std::uint32_t s : {5u, 35u, 20u, 60u}) tree.insert({1, s, s});
  node = nodes(tree)[0];
  EXPECT_TRUE(node.sorted);
  EXPECT_TRUE(node.descending);
  EXPECT_EQ(3, node.counter);
  EXPECT_EQ((std::vector<Key>{{1, 5}, {1, 10}, {1, 20}, {1, 20}, {1, 30}, {1, 35}, {1, 40}, {1, 50}, {1, 60}}),
            node.items);
  EXPECT_EQ(35u, tree.lower_equal_bound({1, 36})->m_state_num);
  EXPECT_TRUE(m_space.commit());
}

TEST_F(CompressedLookupTreeTest, ReadOnlyLookupsChangeNothing) {
  SparseIndexTree tree = createSparse();
  std::mt19937 rng(4);
  for (int i = 0; i < 300; ++i) {
    tree.insert({rng() % 4 * k2_24 + rng() % 50, static_cast<std::uint32_t>(rng() % 9), 1});
  }
  EXPECT_TRUE(m_space.commit());
  tree.detach();
  SparseIndexTree reader = SparseIndexTree::open(m_space, tree.getAddress(), AccessType::READ_ONLY);
  const auto all = nodes(reader);
  std::vector<std::vector<std::byte>> before;
  for (const NodeInfo& n : all) before.push_back(m_space.prefix().readCurrent(n.address, n.node_size));
  for (int i = 0; i < 200; ++i) {
    const SI_Key key{rng() % 5 * k2_24 + rng() % 60, static_cast<std::uint32_t>(rng() % 10)};
    reader.lower_equal_bound(key);
    reader.upper_bound(key);
    reader.strict_upper_bound(key);
    reader.findLowerEqual(key);
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(before[i], m_space.prefix().readCurrent(all[i].address, all[i].node_size)) << i;
  }
  EXPECT_TRUE(m_space.prefix().getDirtyPages().empty());
}

TEST_F(CompressedLookupTreeTest, EmptyNodeIsReportedAsCorrupt) {
  SparseIndexTree tree = createSparse();
  for (std::uint32_t s = 1; s < 40; ++s) tree.insert({9, s, s});
  const auto all = nodes(tree);
  ASSERT_GT(all.size(), 2u);
  const NodeInfo& victim = all[1];
  const sg_node_ptr node(m_space, victim.address, kSmallNode, AccessFlags());
  const std::uint16_t zero = 0;
  std::memcpy(node.modify() + 26, &zero, 2);
  const std::string expected = "Corrupted SGB_CompressedLookupTree node found at " + std::to_string(victim.address) + "\n";
  const SI_Key key{9, static_cast<std::uint32_t>(victim.items[0].second)};
  EXPECT_EQ(expected, test::messageOf<InternalException>([&] { tree.lower_equal_bound(key); }));
  EXPECT_EQ(expected, test::messageOf<InternalException>([&] { tree.findLowerEqual(key); }));
  EXPECT_EQ(expected, test::messageOf<InternalException>([&] { tree.upper_bound(key); }));
  EXPECT_EQ(expected, test::messageOf<InternalException>([&] { tree.strict_upper_bound(key); }));
  // A node size past the page, or a count past the node's capacity.
  for (const auto& [offset, value] : {std::pair<unsigned, std::uint16_t>{24, kSmallNode + 1}, {26, 19}}) {
    const NodeInfo& other = all[2];
    const sg_node_ptr damaged(m_space, other.address, kSmallNode, AccessFlags());
    std::memcpy(damaged.modify() + offset, &value, 2);
    const std::string text = "Corrupted SGB_CompressedLookupTree node found at " + std::to_string(other.address) + "\n";
    const SI_Key other_key{9, static_cast<std::uint32_t>(other.items[0].second)};
    EXPECT_EQ(text, test::messageOf<InternalException>([&] { tree.lower_equal_bound(other_key); }));
    EXPECT_EQ(text, test::messageOf<InternalException>([&] { tree.insert({9, 1000, 1}); }));
    const std::uint16_t restore = offset == 24 ? kSmallNode : std::uint16_t(other.items.size());
    std::memcpy(damaged.modify() + offset, &restore, 2);
  }
}

// A refused item changes nothing: no count, no split.
TEST_F(CompressedLookupTreeTest, RefusedItemChangesNothing) {
  SparseIndexTree tree = createSparse();
  for (std::uint32_t s = 1; s <= 9; ++s) tree.insert({7, s, s});
  const auto before = nodes(tree);
  ASSERT_EQ(9u, before[0].items.size());
  EXPECT_EQ("storage page number 1099511627776 is too large\n",
            test::messageOf<InputException>([&] { tree.insert({7, 20, std::uint64_t(1) << 40}); }));
  EXPECT_EQ(9u, tree.size());
  EXPECT_EQ(1u, tree.nodeCount());
  EXPECT_EQ(before[0].items, nodes(tree)[0].items);
  tree.insert({7, 20, (std::uint64_t(1) << 40) - 1});
  EXPECT_EQ((std::uint64_t(1) << 40) - 1, tree.lower_equal_bound({7, 20})->m_storage_page_num);
}

// The diff index reads a stored item through its position and rewrites its
// chain in place.
TEST_F(CompressedLookupTreeTest, DiffItemChangedInPlace) {
  DiffIndexTree tree = DiffIndexTree::create(m_space, 512);
  for (std::uint32_t s = 1; s <= 30; s += 2) tree.insert(DI_Item(k2_24 + 3, s, 100 + s));
  const auto position = tree.findLowerEqual({k2_24 + 3, 12});
  ASSERT_FALSE(position.isNull());
  DI_Item item = position.getItem();
  EXPECT_EQ(11u, item.m_state_num);
  std::byte* bytes = position.modify();
  const std::uint8_t chain[3] = {2, 0x01, 0x02};
  std::memcpy(bytes + DI_CompressedItem::kChainSizeOffset, chain, 3);
  EXPECT_TRUE(m_space.commit());
  tree.detach();
  DiffIndexTree reader = DiffIndexTree::open(m_space, tree.getAddress(), AccessType::READ_ONLY);
  item = *reader.lower_equal_bound({k2_24 + 3, 11});
  EXPECT_EQ(2, item.m_chain_size);
  EXPECT_EQ(0x01, item.m_chain[0]);
  EXPECT_EQ(0x02, item.m_chain[1]);
  EXPECT_EQ(111u, item.m_storage_page_num);
  EXPECT_EQ(13u, reader.strict_upper_bound({k2_24 + 3, 11})->m_state_num);
  sg_node_ptr node;
  EXPECT_EQ(nullptr, reader.findInNode({k2_24 + 3, 0}, node));
  EXPECT_NE(nullptr, reader.findInNode({k2_24 + 3, 1}, node));
}

// --- randomized model tests ----------------------------------------------------

// Page numbers around multiples of 2^24, a few states each, duplicates
// included; look-ups in read/write mode while growing, then read-only.
// Random items against a model. With `heaps`, every node is turned into a
// heap node after each commit (as older files hold them), so that inserts
// push onto heaps and look-ups sort them.
void CompressedLookupTreeTest::modelAcrossBlockHeaders(bool heaps) {
  std::mt19937_64 rng(21);
  auto random_page = [&] {
    const std::uint64_t block = 1 + rng() % 4;
    const std::uint64_t offset = rng() % 6;
    return rng() % 2 == 0 ? block * k2_24 + offset : block * k2_24 - 1 - offset;
  };
  SparseIndexTree tree = createSparse();
  std::multiset<Key> model;
  std::mt19937_64 walk_rng(22);  // apart from rng: the items stay as they were
  auto check = [&](SparseIndexTree& t) {
    const SI_Key key{random_page(), static_cast<std::uint32_t>(rng() % 12)};
    const Key k(key.m_page_num, key.m_state_num);
    const auto le = t.lower_equal_bound(key);
    auto it = model.upper_bound(k);
    ASSERT_EQ(it != model.begin(), le.has_value());
    if (le) {
      ASSERT_EQ(*std::prev(it), keyOf(*le));
    }
    const auto ub = t.upper_bound(key);
    it = model.lower_bound(k);
    ASSERT_EQ(it != model.end(), ub.has_value());
    if (ub) {
      ASSERT_EQ(*it, keyOf(*ub));
    }
    const auto sub = t.strict_upper_bound(key);
    it = model.upper_bound(k);
    ASSERT_EQ(it != model.end(), sub.has_value());
    if (sub) {
      ASSERT_EQ(*it, keyOf(*sub));
    }
    // The same search gone on from the node a smaller key's look-up found,
    // then on from each item's node to the next item: every step gives the
    // model's next item, whichever node the walk is in.
    SI_Key smaller{key.m_page_num - walk_rng() % 3, static_cast<std::uint32_t>(walk_rng() % 12)};
    if (Key(smaller.m_page_num, smaller.m_state_num) > k) smaller = key;
    const auto from = t.findLowerEqual(smaller);
    if (!from.getNode()) return;
    SparseIndexTree::node_ptr at;
    auto step = t.strict_upper_bound_from(from.getNode(), key, &at);
    it = model.upper_bound(k);
    for (int i = 0; i < 6; ++i) {
      ASSERT_EQ(it != model.end(), step.has_value());
      if (!step) break;
      ASSERT_EQ(*it, keyOf(*step));
      ASSERT_TRUE(at);
      it = model.upper_bound(*it);
      step = t.strict_upper_bound_from(at, step->key(), &at);
    }
  };
  for (int step = 0; step < 3000; ++step) {
    const SI_Item item{random_page(), static_cast<std::uint32_t>(rng() % 10), rng() % 1000};
    tree.insert(item);
    model.insert(keyOf(item));
    check(tree);
    if (step % 500 == 499) {
      ASSERT_TRUE(m_space.commit());
      tree.detach();
      if (heaps) unsortNodes(tree);
    }
  }
  ASSERT_EQ(model.size(), tree.size());
  // In order (unsorted nodes read through their heaps).
  std::vector<Key> ordered;
  for (auto it = tree.begin(); it != tree.end(); ++it) ordered.push_back(keyOf(*it));
  EXPECT_EQ(std::vector<Key>(model.begin(), model.end()), ordered);
  // Every node accepts its items and holds at least one; unless made a heap,
  // it is sorted.
  for (const NodeInfo& n : nodes(tree)) {
    ASSERT_FALSE(n.items.empty());
    if (!heaps) {
      ASSERT_TRUE(n.sorted);
      ASSERT_TRUE(std::is_sorted(n.items.begin(), n.items.end()));
    }
    for (const Key& k : n.items) ASSERT_EQ(n.header, k.first >> 24);
  }

  m_space.commit();
  tree.detach();
  if (!heaps) {
    // Sorted nodes: look-ups in read/write mode write nothing either.
    for (int i = 0; i < 500; ++i) check(tree);
    EXPECT_TRUE(m_space.prefix().getDirtyPages().empty());
  }
  SparseIndexTree reader = SparseIndexTree::open(m_space, tree.getAddress(), AccessType::READ_ONLY);
  for (int i = 0; i < 2000; ++i) check(reader);
  EXPECT_TRUE(m_space.prefix().getDirtyPages().empty());
}

TEST_F(CompressedLookupTreeTest, ModelAcrossBlockHeaders) { modelAcrossBlockHeaders(false); }
TEST_F(CompressedLookupTreeTest, ModelAcrossBlockHeadersOverHeapNodes) { modelAcrossBlockHeaders(true); }

// Relative pages around multiples of 2^32, absolute pages growing with them:
// both look-ups against a model.
TEST_F(CompressedLookupTreeTest, RelativeIndexModel) {
  REL_IndexTree tree = REL_IndexTree::create(m_space, 36 + 108 + 13 * 8);
  std::set<std::uint64_t> rel_pages;
  std::mt19937_64 rng(22);
  while (rel_pages.size() < 600) {
    const std::uint64_t block = rng() % 4;
    rel_pages.insert(block * k2_32 + (rng() % 2 ? rng() % 100 : k2_32 - 1 - rng() % 100));
  }
  // Insert in random order; the absolute page of a run grows with its rank.
  std::vector<std::uint64_t> order(rel_pages.begin(), rel_pages.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // (relative, absolute)
  for (std::size_t i = 0; i < order.size(); ++i) runs.emplace_back(order[i], 1000 + i * 7);
  std::vector<std::size_t> shuffled(runs.size());
  for (std::size_t i = 0; i < shuffled.size(); ++i) shuffled[i] = i;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  for (std::size_t i : shuffled) tree.insert({runs[i].first, runs[i].second, 0});
  for (int i = 0; i < 3000; ++i) {
    const std::uint64_t rel = rng() % 4 * k2_32 + (rng() % 2 ? rng() % 120 : k2_32 - 1 - rng() % 120);
    auto it = std::upper_bound(runs.begin(), runs.end(), std::make_pair(rel, ~std::uint64_t(0)));
    const auto by_rel = tree.lower_equal_bound(rel);
    ASSERT_EQ(it != runs.begin(), by_rel.has_value());
    if (by_rel) {
      ASSERT_EQ(std::prev(it)->first, by_rel->m_rel_page_num);
      ASSERT_EQ(std::prev(it)->second, by_rel->m_abs_page_num);
    }
    const std::uint64_t abs = rng() % (1000 + 7 * runs.size() + 10);
    const auto by_abs = tree.lower_equal_bound_by<REL_AbsolutePage>(abs);
    ASSERT_EQ(abs >= 1000, by_abs.has_value()) << abs;
    if (by_abs) {
      ASSERT_EQ(std::min(1000 + (abs - 1000) / 7 * 7, runs.back().second), by_abs->m_abs_page_num);
    }
  }
  std::vector<std::uint64_t> ordered;
  for (auto it = tree.begin(); it != tree.end(); ++it) ordered.push_back((*it).m_rel_page_num);
  EXPECT_EQ(order, ordered);
  EXPECT_TRUE(m_space.commit());
}

}  // namespace
}  // namespace kvl

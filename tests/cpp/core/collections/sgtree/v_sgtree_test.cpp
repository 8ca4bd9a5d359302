#include "core/collections/sgtree/v_sgtree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "core/collections/sgtree/h_alpha_sqrt2.hpp"
#include "support/TestMemspace.hpp"

namespace kvl {
namespace {

// Test node: the links, a u64 key, then a u64 insertion number that tells
// equal keys apart.
constexpr std::uint32_t kNodeSize = 40;
constexpr std::uint32_t kKeyOffset = 24;
constexpr std::uint32_t kSeqOffset = 32;

std::uint64_t wordAt(const sg_node_ptr& node, std::uint32_t offset) {
  std::uint64_t value;
  std::memcpy(&value, node.data() + offset, sizeof(value));
  return value;
}
std::uint64_t keyOf(const sg_node_ptr& node) { return wordAt(node, kKeyOffset); }
std::uint64_t seqOf(const sg_node_ptr& node) { return wordAt(node, kSeqOffset); }

struct KeyComp {
  bool operator()(std::uint64_t key, const sg_node_ptr& node) const { return key < keyOf(node); }
  bool operator()(const sg_node_ptr& node, std::uint64_t key) const { return keyOf(node) < key; }
};

using Tree = v_sgtree<KeyComp>;
using Entry = std::pair<std::uint64_t, std::uint64_t>;  // (key, insertion number)

class SgTree : public ::testing::Test {
protected:
  Tree create() { return Tree(sgtree_base::create(space, kNodeSize, kNodeSize, kHeadCountsU32)); }
  Tree reopen(const Tree& tree) {
    return Tree(sgtree_base::open(space, tree.getAddress(), kNodeSize, kHeadCountsU32));
  }

  sg_node_ptr insert(Tree& tree, std::uint64_t key) {
    return tree.insert(key, [&] {
      sg_node_ptr node = sg_node_ptr::create(space, kNodeSize, kNodeSize, {});
      const std::uint64_t seq = ++m_seq;
      std::memcpy(node.modify() + kKeyOffset, &key, sizeof(key));
      std::memcpy(node.modify() + kSeqOffset, &seq, sizeof(seq));
      return node;
    });
  }
  void erase(Tree& tree, sg_node_ptr node) {
    tree.erase(node);
    node.destroy();
  }
  sg_node_ptr find(const Tree& tree, std::uint64_t key) {
    sg_node_ptr node = tree.lower_equal_bound(key);
    EXPECT_FALSE(node == tree.end());
    EXPECT_EQ(key, keyOf(node));
    return node;
  }

  std::vector<std::uint64_t> inOrderKeys(const Tree& tree) {
    std::vector<std::uint64_t> keys;
    for (sg_node_ptr n = tree.begin(); !(n == tree.end()); n = Tree::increment(n)) keys.push_back(keyOf(n));
    return keys;
  }

  // Walks the whole tree and checks it against the model: in-order entries
  // both ways, parent links, leftmost and rightmost, counts, and the depth
  // bound h(max node count).
  void check(const Tree& tree, const std::set<Entry>& model) {
    const sg_node_ptr head = tree.head();
    const std::vector<Entry> expected(model.begin(), model.end());
    ASSERT_EQ(expected.size(), tree.nodeCount());
    ASSERT_LE(tree.nodeCount(), tree.maxNodeCount());
    if (expected.empty()) {
      EXPECT_EQ(0u, head.parentAddress());
      EXPECT_EQ(head.getAddress(), head.leftAddress());
      EXPECT_EQ(head.getAddress(), head.rightAddress());
      return;
    }
    std::vector<Entry> walked;
    std::uint64_t maxDepth = 0;
    walk(tree.root(), head.getAddress(), 0, walked, maxDepth);
    ASSERT_EQ(expected, walked);
    EXPECT_LE(maxDepth, h_alpha_sqrt2_t()(tree.maxNodeCount()));

    std::vector<Entry> forward;
    for (sg_node_ptr n = tree.begin(); !(n == tree.end()); n = Tree::increment(n)) {
      forward.emplace_back(keyOf(n), seqOf(n));
      ASSERT_LE(forward.size(), expected.size());
    }
    EXPECT_EQ(expected, forward);
    std::vector<Entry> backward;
    for (sg_node_ptr n = Tree::decrement(tree.end());; n = Tree::decrement(n)) {
      backward.emplace_back(keyOf(n), seqOf(n));
      if (n == tree.begin()) break;
      ASSERT_LE(backward.size(), expected.size());
    }
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(expected, backward);
    EXPECT_EQ(expected.front(), Entry(keyOf(tree.begin()), seqOf(tree.begin())));
    EXPECT_EQ(expected.back(), Entry(keyOf(tree.rightmost()), seqOf(tree.rightmost())));
  }

  void walk(const sg_node_ptr& node, std::uint64_t parent, std::uint64_t depth, std::vector<Entry>& out,
            std::uint64_t& maxDepth) {
    ASSERT_EQ(parent, node.parentAddress()) << "node " << node.getAddress();
    maxDepth = std::max(maxDepth, depth);
    if (node.leftAddress() != 0) walk(node.left(), node.getAddress(), depth + 1, out, maxDepth);
    out.emplace_back(keyOf(node), seqOf(node));
    if (node.rightAddress() != 0) walk(node.right(), node.getAddress(), depth + 1, out, maxDepth);
  }

  test::TestMemspace space;
  std::uint64_t m_seq = 0;
};

TEST_F(SgTree, EmptyTree) {
  Tree tree = create();
  const sg_node_ptr head = tree.head();
  EXPECT_TRUE(tree.empty());
  EXPECT_TRUE(tree.begin() == tree.end());
  EXPECT_TRUE(Tree::isHead(head));
  EXPECT_TRUE(tree.lower_equal_bound(std::uint64_t{42}) == head);
  EXPECT_TRUE(Tree::decrement(head) == head);
  EXPECT_TRUE(Tree::increment(head) == head);
  EXPECT_FALSE(tree.destroyAll([](const sg_node_ptr&) { FAIL(); }));
  EXPECT_EQ(0u, tree.nodeCount());
  EXPECT_EQ(0u, tree.maxNodeCount());
}

// Head and node bytes are a stored format.
TEST_F(SgTree, GoldenBytesOfHeadAndNode) {
  Tree tree = create();
  const std::uint64_t h = tree.getAddress();
  sg_node_ptr a = insert(tree, 0x1122334455667788ull);
  sg_node_ptr b = insert(tree, 0x99ull);
  space.commit();
  auto le64 = [](std::vector<std::byte>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
  };
  std::vector<std::byte> head;
  le64(head, a.getAddress());  // root
  le64(head, b.getAddress());  // leftmost
  le64(head, a.getAddress());  // rightmost
  for (std::uint8_t byte : {2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) head.push_back(std::byte{byte});
  EXPECT_EQ(head, space.prefix().readCommitted(h, kNodeSize));

  std::vector<std::byte> node;
  le64(node, a.getAddress());  // parent
  le64(node, 0);               // left
  le64(node, 0);               // right
  le64(node, 0x99);            // payload: key, insertion number
  le64(node, 2);
  EXPECT_EQ(node, space.prefix().readCommitted(b.getAddress(), kNodeSize));
}

TEST_F(SgTree, FirstInsertionIsRootAndBothEnds) {
  Tree tree = create();
  sg_node_ptr n = insert(tree, 7);
  EXPECT_TRUE(tree.root() == n);
  EXPECT_TRUE(tree.begin() == n);
  EXPECT_TRUE(tree.rightmost() == n);
  EXPECT_EQ(tree.getAddress(), n.parentAddress());
  EXPECT_EQ(1u, tree.nodeCount());
  EXPECT_EQ(1u, tree.maxNodeCount());
  EXPECT_FALSE(Tree::isHead(n));
  EXPECT_TRUE(Tree::isHead(tree.head()));
}

// 1..5 ascending stay a right chain (depth 4 <= h(4)); the sixth lands at
// depth 5 > h(5) = 4 and its scapegoat is node 2 (4 levels up, 5 nodes):
// 5 becomes the top of that subtree with 3 (2, 4) on its left, 6 on its
// right, still under root 1.
TEST_F(SgTree, AscendingSixRebuildsAtNodeTwo) {
  Tree tree = create();
  for (std::uint64_t k = 1; k <= 5; ++k) insert(tree, k);
  sg_node_ptr n = tree.root();
  for (std::uint64_t k = 1; k <= 5; ++k, n = n.right()) {
    ASSERT_EQ(k, keyOf(n));
    ASSERT_EQ(0u, n.leftAddress());
  }
  insert(tree, 6);
  const sg_node_ptr root = tree.root();
  EXPECT_EQ(1u, keyOf(root));
  EXPECT_EQ(0u, root.leftAddress());
  const sg_node_ptr five = root.right();
  EXPECT_EQ(5u, keyOf(five));
  const sg_node_ptr three = five.left();
  EXPECT_EQ(3u, keyOf(three));
  EXPECT_EQ(2u, keyOf(three.left()));
  EXPECT_EQ(4u, keyOf(three.right()));
  EXPECT_EQ(6u, keyOf(five.right()));
  EXPECT_EQ(0u, three.left().leftAddress() | three.left().rightAddress());
  EXPECT_EQ(0u, three.right().leftAddress() | three.right().rightAddress());
  EXPECT_EQ(0u, five.right().leftAddress() | five.right().rightAddress());
  EXPECT_EQ(6u, tree.nodeCount());
  EXPECT_EQ(6u, tree.maxNodeCount());
  check(tree, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}});
}

// Stepping off either end: past the rightmost is the head (also when it is
// the root); back from the leftmost is the head unless the leftmost is the
// root, which then comes back; back from the head is the rightmost.
TEST_F(SgTree, SteppingOffTheEnds) {
  struct Row {
    std::vector<std::uint64_t> keys;
    std::uint64_t from;
    bool forward;
    std::uint64_t expected;  // 0: the head
  };
  const Row rows[] = {
      {{5}, 5, true, 0},          {{5, 3, 7}, 7, true, 0},  {{5, 3}, 5, true, 0},
      {{5, 3, 7}, 3, false, 0},   {{5, 7}, 5, false, 5},    {{5}, 5, false, 5},
      {{5, 3, 7}, 0, false, 7},   {{5, 3}, 0, false, 5},    {{5, 3, 7, 6}, 5, true, 6},
      {{5, 3, 7, 4}, 5, false, 4}, {{5, 3, 7, 6}, 6, true, 7}, {{5, 3, 7, 4}, 4, false, 3},
  };
  for (const Row& row : rows) {
    Tree tree = create();
    for (std::uint64_t k : row.keys) insert(tree, k);
    const sg_node_ptr from = row.from == 0 ? tree.end() : find(tree, row.from);
    const sg_node_ptr to = row.forward ? Tree::increment(from) : Tree::decrement(from);
    SCOPED_TRACE(::testing::Message() << "keys " << ::testing::PrintToString(row.keys) << " from " << row.from
                                      << (row.forward ? " forward" : " backward"));
    if (row.expected == 0) {
      EXPECT_TRUE(to == tree.end());
    } else {
      EXPECT_EQ(row.expected, keyOf(to));
    }
  }
}

TEST_F(SgTree, LowerEqualBound) {
  Tree tree = create();
  for (std::uint64_t k : {20, 10, 30, 10, 10, 25}) insert(tree, k);
  EXPECT_TRUE(tree.lower_equal_bound(std::uint64_t{5}) == tree.end());
  EXPECT_TRUE(tree.lower_equal_bound(std::uint64_t{99}) == tree.rightmost());
  EXPECT_EQ(10u, keyOf(tree.lower_equal_bound(std::uint64_t{10})));
  EXPECT_EQ(10u, keyOf(tree.lower_equal_bound(std::uint64_t{19})));
  EXPECT_EQ(25u, keyOf(tree.lower_equal_bound(std::uint64_t{29})));
  EXPECT_EQ(30u, keyOf(tree.lower_equal_bound(std::uint64_t{30})));
}

// Equal keys go after the ones already there, whatever the shape.
TEST_F(SgTree, EqualKeysFollowEarlierOnes) {
  Tree tree = create();
  std::set<Entry> model;
  std::mt19937_64 rng(3);
  for (int i = 0; i < 300; ++i) {
    const std::uint64_t key = rng() % 7;
    insert(tree, key);
    model.emplace(key, m_seq);
  }
  check(tree, model);
}

// From 1000 nodes the whole tree is rebuilt only when the count falls below
// h(1000) = 19: never from 999 down to 19, then at 18, which becomes the
// new max node count and the next bound (h(18) = 8).
TEST_F(SgTree, EraseRebuildsWholeTreeAtTheBound) {
  Tree tree = create();
  std::set<Entry> model;
  std::vector<std::uint64_t> keys(1000);
  for (std::uint64_t i = 0; i < keys.size(); ++i) keys[i] = i * 2;
  std::mt19937_64 rng(11);
  std::shuffle(keys.begin(), keys.end(), rng);
  for (std::uint64_t k : keys) {
    insert(tree, k);
    model.emplace(k, m_seq);
  }
  ASSERT_EQ(1000u, tree.maxNodeCount());
  std::shuffle(keys.begin(), keys.end(), rng);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::uint64_t remaining = keys.size() - i - 1;
    sg_node_ptr node = find(tree, keys[i]);
    model.erase(Entry(keys[i], seqOf(node)));
    erase(tree, node);
    // Each rebuild sets the next bound: h(18) = 8, h(7) = 5, h(4) = 4,
    // h(3) = 3, h(2) = 2, h(1) = 0.
    const std::uint64_t expectedMax = remaining >= 19 ? 1000
                                      : remaining >= 8 ? 18
                                      : remaining >= 5 ? 7
                                      : std::max<std::uint64_t>(remaining, 1);
    ASSERT_EQ(expectedMax, tree.maxNodeCount()) << remaining << " left";
    if (remaining == 18) {
      // Perfectly balanced: 18 nodes fill four levels and one more.
      std::vector<Entry> walked;
      std::uint64_t depth = 0;
      walk(tree.root(), tree.getAddress(), 0, walked, depth);
      EXPECT_EQ(4u, depth);
    }
    if (remaining % 97 == 0 || remaining < 20) check(tree, model);
  }
  // The last erase leaves an empty tree and the max node count as it was.
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(0u, tree.nodeCount());
  check(tree, model);
}

TEST_F(SgTree, ErasingTheOnlyNodeEmptiesTheTree) {
  Tree tree = create();
  for (std::uint64_t k : {1, 2, 3}) insert(tree, k);
  erase(tree, find(tree, 1));  // 2 < h(3) = 3: rebuilt, max node count 2
  erase(tree, find(tree, 2));  // 1 < h(2) = 2: rebuilt, max node count 1
  ASSERT_EQ(1u, tree.maxNodeCount());
  erase(tree, find(tree, 3));  // count 0: the rule is skipped
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(0u, tree.root().getAddress());
  EXPECT_TRUE(tree.begin() == tree.end());
  EXPECT_TRUE(tree.rightmost() == tree.end());
  EXPECT_EQ(0u, tree.nodeCount());
  EXPECT_EQ(1u, tree.maxNodeCount());
  // And it grows again from nothing.
  insert(tree, 4);
  check(tree, {{4, 4}});
}

TEST_F(SgTree, DestroyAllVisitsChildrenBeforeParents) {
  Tree tree = create();
  for (std::uint64_t k = 0; k < 50; ++k) insert(tree, (k * 37) % 50);
  std::set<std::uint64_t> destroyed;
  EXPECT_TRUE(tree.destroyAll([&](const sg_node_ptr& node) {
    for (std::uint64_t child : {node.leftAddress(), node.rightAddress()}) {
      if (child != 0) {
        EXPECT_TRUE(destroyed.count(child)) << "child after parent";
      }
    }
    destroyed.insert(node.getAddress());
    sg_node_ptr(node).destroy();
  }));
  EXPECT_EQ(50u, destroyed.size());
  tree.reset();
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(50u, tree.maxNodeCount());
  check(tree, {});
}

// The model test: random inserts (with many equal keys) and erases against
// a std::set of (key, insertion number), checking the whole tree as it
// goes; halfway it is committed and reopened from its head's address.
TEST_F(SgTree, RandomOperationsMatchModel) {
  for (std::uint64_t seed : {1, 2, 3, 4}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    Tree tree = create();
    std::set<Entry> model;
    const std::uint64_t keySpace = seed % 2 ? 50 : 100000;
    for (int round = 0; round < 2; ++round) {
      for (int op = 0; op < 1500; ++op) {
        // Phases of growth and of shrinking, so that whole rebuilds happen.
        const bool grow = ((op / 300) % 2 == 0) ? rng() % 4 != 0 : rng() % 4 == 0;
        if (grow || model.empty()) {
          const std::uint64_t key = rng() % keySpace;
          insert(tree, key);
          model.emplace(key, m_seq);
        } else {
          auto it = model.begin();
          std::advance(it, rng() % model.size());
          sg_node_ptr node = find(tree, it->first);
          ASSERT_TRUE(model.erase(Entry(keyOf(node), seqOf(node))));
          erase(tree, node);
        }
        if (op % 50 == 0) {
          ASSERT_NO_FATAL_FAILURE(check(tree, model));
        }
      }
      ASSERT_NO_FATAL_FAILURE(check(tree, model));
      space.commit();
      tree = reopen(tree);
      ASSERT_NO_FATAL_FAILURE(check(tree, model));
    }
  }
}

TEST_F(SgTree, NodeStacks) {
  Tree tree = create();
  for (std::uint64_t k = 10; k <= 150; k += 10) insert(tree, k);
  auto keys = [](const sgtree_node_stack& stack) {
    std::vector<std::uint64_t> out;
    for (const sg_node_ptr& n : stack) out.push_back(keyOf(n));
    return out;
  };
  const std::uint64_t rootKey = keyOf(tree.root());

  // Forward seeding goes down the left links while the key is below.
  sgtree_node_stack forward;
  tree.seekStack(forward, std::uint64_t{5}, 1);
  std::vector<std::uint64_t> leftSpine;
  for (sg_node_ptr n = tree.root(); n; n = n.left()) leftSpine.push_back(keyOf(n));
  EXPECT_EQ(leftSpine, keys(forward));

  // A forward reseek leaves on top the smallest key >= the key on the path.
  for (std::uint64_t k : {5, 10, 15, 70, 71, 150}) {
    EXPECT_TRUE(tree.reseekStack(forward, k, 1));
    EXPECT_EQ((k + 9) / 10 * 10, keyOf(forward.back())) << k;
  }
  EXPECT_FALSE(tree.reseekStack(forward, std::uint64_t{151}, 1));

  // Backward: the root, then one step right when that key is below.
  sgtree_node_stack backward;
  tree.seekStack(backward, std::uint64_t{1000}, -1);
  ASSERT_EQ(2u, backward.size());
  EXPECT_EQ(rootKey, keys(backward).front());
  for (std::uint64_t k : {150, 149, 75, 11, 10}) {
    EXPECT_TRUE(tree.reseekStack(backward, k, -1));
    EXPECT_EQ(k / 10 * 10, keyOf(backward.back())) << k;
  }
  EXPECT_FALSE(tree.reseekStack(backward, std::uint64_t{9}, -1));

  sgtree_node_stack spine;
  tree.seekRightSpine(spine);
  EXPECT_EQ(150u, keyOf(spine.back()));
  EXPECT_EQ(rootKey, keyOf(spine.front()));
}

// A tree that builds its first node inside the head's block, as the SGB trees
// do: an 80-byte block holds a 40-byte head record and a 40-byte node; later
// nodes are 80 bytes. In a strict space every handle on that node, however
// reached (navigation, rebuilds on insert and erase, created nodes, a
// reopened head), maps it with 40 bytes: none runs past the block's end.
TEST(SgTreeNodeInHead, EveryHandleMapsItUpToTheBlocksEnd) {
  constexpr std::uint32_t kBlock = 80;
  constexpr std::uint32_t kHeadRecord = 40;
  test::TestSpaceOptions options;
  options.strict_mapping = true;
  test::TestMemspace space(options);
  Tree tree(sgtree_base::create(space, kBlock, kBlock, kHeadCountsU32, {}, kHeadRecord));
  const std::uint64_t first = tree.getAddress() + kHeadRecord;
  auto insert = [&](std::uint64_t key, bool inHead) {
    tree.insert(key, [&] {
      sg_node_ptr node = inHead ? tree.head().at(first) : tree.head().createNode(kBlock, {});
      std::memcpy(node.modify() + kKeyOffset, &key, sizeof(key));
      return node;
    });
  };
  std::set<std::uint64_t> keys{500};
  insert(500, true);
  std::mt19937 rng(3);
  for (int i = 0; i < 300; ++i) {
    const std::uint64_t key = rng() % 1000;
    if (keys.insert(key).second) insert(key, false);
  }
  EXPECT_TRUE(space.commit());
  tree = Tree(sgtree_base::open(space, tree.getAddress(), kBlock, kHeadCountsU32, {}, kHeadRecord));
  EXPECT_EQ(kHeadRecord, tree.head().size());
  std::vector<std::uint64_t> seen;
  for (sg_node_ptr n = tree.begin(); !(n == tree.end()); n = Tree::increment(n)) {
    seen.push_back(keyOf(n));
    EXPECT_EQ(n.getAddress() == first ? kBlock - kHeadRecord : kBlock, n.size());
  }
  EXPECT_EQ(std::vector<std::uint64_t>(keys.begin(), keys.end()), seen);
  for (std::uint64_t key : keys) {
    if (key == 500) continue;
    sg_node_ptr node = tree.lower_equal_bound(key);
    ASSERT_EQ(key, keyOf(node));
    tree.erase(node);
    node.destroy();
  }
  EXPECT_EQ(1u, tree.nodeCount());
  EXPECT_EQ(first, tree.root().getAddress());
  EXPECT_TRUE(space.commit());
}

}  // namespace
}  // namespace kvl

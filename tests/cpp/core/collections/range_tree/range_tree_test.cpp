/*
 * Checks RangeTree for signed and unsigned 64-bit keys: stored bytes, block lookups, bulk inserts
 * and erases, and refusal of damaged records. Most tests set a very small block limit before the
 * first insert, so that a handful of pairs already spreads over several blocks. blocksOf reads the
 * stored blocks back, pairsOf flattens them into pair order, and checkTree compares both with a
 * model and verifies the layout rules. The random test drives the same calls with generated
 * batches and runs checkTree after each one.
 */
#include "core/collections/range_tree/RangeTree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "core/memory/alloc/Memspace.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"
#include "support/TestMemspace.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using I64Tree = RangeTree<std::int64_t>;
using U64Tree = RangeTree<std::uint64_t>;

UniqueAddress ua(std::uint64_t v) { return UniqueAddress::fromValue(v); }

// Callers with literal keys name K explicitly, because a plain 1 would deduce int and give a
// different item type.
template <typename K>
BlockItemT<K> pair(K key, std::uint64_t object) {
  return BlockItemT<K>{key, ua(object)};
}

// A copy of one block, detached from the tree. The bound follows pair order (key, then object),
// while the pairs keep block order (object, then key).
template <typename Tree>
struct BlockView {
  typename Tree::ItemT bound;
  std::vector<typename Tree::ItemT> pairs;  // in block order
};

// Every block with its bound and its pairs as stored.
template <typename Tree>
std::vector<BlockView<Tree>> blocksOf(const Tree& tree) {
  std::vector<BlockView<Tree>> out;
  for (auto it = tree.getBlockIndex().begin(); !it.isEnd(); ++it) {
    const auto entry = *it;
    const auto block = tree.openBlock(entry.block);
    BlockView<Tree> view{entry.bound, {}};
    for (auto p = block.begin(); !p.isEnd(); ++p) view.pairs.push_back(*p);
    out.push_back(std::move(view));
  }
  return out;
}

// All pairs in pair order (blocks partition the pairs by range).
template <typename Tree>
std::vector<typename Tree::ItemT> pairsOf(const Tree& tree) {
  std::vector<typename Tree::ItemT> all;
  for (auto& block : blocksOf(tree)) {
    // Inside a block the pairs lie by object, so they are sorted again by key. Joining the blocks
    // then gives a sorted whole, because a block's pairs all come before those of the next.
    std::sort(block.pairs.begin(), block.pairs.end());
    all.insert(all.end(), block.pairs.begin(), block.pairs.end());
  }
  return all;
}

// The invariants of the layout, with the model's pairs.
template <typename Tree>
void checkTree(const Tree& tree, const std::multiset<typename Tree::ItemT>& model, std::uint64_t nullCount = 0) {
  using ItemT = typename Tree::ItemT;
  // The model must list each pair once, since the tree does not store repeats. A failed ASSERT
  // returns from this function only, so callers that loop have to check for it themselves.
  const auto blocks = blocksOf(tree);
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& block = blocks[i];
    // An erase that empties a block must also remove its entry from the block index.
    ASSERT_FALSE(block.pairs.empty()) << "block " << i << " is empty";
    ASSERT_LE(block.pairs.size(), tree.getMaxBlockSize()) << "block " << i;
    ASSERT_TRUE(std::is_sorted(block.pairs.begin(), block.pairs.end(), typename ItemT::CompT()))
        << "block order in block " << i;
    for (const ItemT& p : block.pairs) {
      // Block i holds the pairs from its own bound up to, but not including, the next one. With
      // bounds (10, 1) and (20, 1), the pair (20, 0) belongs to the first block, although its key
      // equals the second bound's key.
      ASSERT_FALSE(p < block.bound) << p << " below the bound " << block.bound << " of block " << i;
      if (i + 1 < blocks.size()) {
        ASSERT_TRUE(p < blocks[i + 1].bound) << p << " above block " << i;
      }
    }
    if (i > 0) {
      ASSERT_TRUE(blocks[i - 1].bound < block.bound);
    }
    count += block.pairs.size();
  }
  ASSERT_EQ(model.size(), count);
  // size() counts null keys as well as pairs, while the blocks hold pairs alone: 20 pairs and one
  // null key give 21.
  ASSERT_EQ(model.size() + nullCount, tree.size());
  ASSERT_EQ(tree.blockCount(), blocks.size());
  const auto stored = pairsOf(tree);
  ASSERT_TRUE(std::equal(stored.begin(), stored.end(), model.begin(), model.end()));
  // Every pair is found through findBlock: it names the block holding it.
  std::map<ItemT, std::uint64_t> holder;
  // Records by a full walk which block really holds each pair, so that findBlock is checked
  // against the stored data and not against itself.
  for (auto it = tree.getBlockIndex().begin(); !it.isEnd(); ++it) {
    const auto block = tree.openBlock((*it).block);
    for (auto p = block.begin(); !p.isEnd(); ++p) holder[*p] = (*it).block;
  }
  for (const ItemT& p : model) {
    auto entry = tree.findBlock(p);
    ASSERT_FALSE(entry.isEnd()) << p;
    ASSERT_EQ(holder.at(p), (*entry).block) << p;
  }
}

// --- layout ---------------------------------------------------------------------

TEST(RangeTreeLayout, NewTreeRootBytesAndEmptyState) {
  test::TestMemspace space;
  I64Tree tree(space);
  // The root's fields sit at offsets 0, 2, 6, 14 and 22 with widths 2, 4, 8, 8 and 8, which makes
  // the 30 bytes checked below.
  const std::byte* root = tree.getRoot();
  EXPECT_EQ(0u, loadLE<std::uint16_t>(root + 0));
  EXPECT_EQ(262144u, loadLE<std::uint32_t>(root + 2));
  EXPECT_EQ(tree.getBlockIndex().getAddress(), loadLE<std::uint64_t>(root + 6));
  EXPECT_NE(0u, loadLE<std::uint64_t>(root + 6));
  EXPECT_EQ(0u, loadLE<std::uint64_t>(root + 14));
  EXPECT_EQ(0u, loadLE<std::uint64_t>(root + 22));
  EXPECT_EQ(30u, space.allocator().getAllocSize(tree.getAddress()));
  EXPECT_EQ(0u, tree.blockCount());
  int visits = 0;
  tree.forEach([&](UniqueAddress) { ++visits; });
  EXPECT_EQ(0, visits);

  // The committed root, byte for byte.
  space.commit();
  // Just two fields of a new root are nonzero: the block limit, 0x40000 = 262144, and the address
  // of the block index.
  std::vector<std::byte> golden(30, std::byte{0});
  storeLE<std::uint32_t>(golden.data() + 2, 0x40000);
  storeLE<std::uint64_t>(golden.data() + 6, tree.getBlockIndex().getAddress());
  EXPECT_EQ(golden, space.prefix().readCommitted(tree.getAddress(), 30));
  // Opening by address takes the tree's state from its root, so the defaults must come back from
  // what was stored.
  I64Tree reopened(mptr(space, tree.getAddress()));
  EXPECT_EQ(0u, reopened.size());
  EXPECT_EQ(262144u, reopened.getMaxBlockSize());
  EXPECT_EQ(0u, reopened.blockCount());
}

TEST(RangeTreeLayout, SignedAndUnsignedKeyOrder) {
  test::TestMemspace space;
  // The same 64 bits are the smallest signed key and a large unsigned one, so the two trees must
  // place this pair at different ends of the small keys.
  const std::uint64_t top = std::uint64_t{1} << 63;
  I64Tree signedTree(space);
  U64Tree unsignedTree(space);
  // Five pairs in blocks of two need at least three blocks, so the key order is tested across
  // blocks as well as within one.
  signedTree.setMaxBlockSize(2);
  unsignedTree.setMaxBlockSize(2);
  std::vector<BlockItemT<std::int64_t>> s{pair<std::int64_t>(1, 10), pair<std::int64_t>(-1, 20),
                                          pair<std::int64_t>(static_cast<std::int64_t>(top), 30),
                                          pair<std::int64_t>(5, 40), pair<std::int64_t>(7, 50)};
  std::vector<BlockItemT<std::uint64_t>> u{pair<std::uint64_t>(1, 10), pair<std::uint64_t>(~std::uint64_t{0}, 20),
                                           pair<std::uint64_t>(top, 30), pair<std::uint64_t>(5, 40),
                                           pair<std::uint64_t>(7, 50)};
  signedTree.bulkInsert(s.begin(), s.end());
  unsignedTree.bulkInsert(u.begin(), u.end());
  ASSERT_GE(signedTree.blockCount(), 2u);

  std::vector<std::int64_t> signedKeys;
  for (const auto& p : pairsOf(signedTree)) signedKeys.push_back(p.key);
  EXPECT_EQ((std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), -1, 1, 5, 7}), signedKeys);
  std::vector<std::uint64_t> unsignedKeys;
  for (const auto& p : pairsOf(unsignedTree)) unsignedKeys.push_back(p.key);
  EXPECT_EQ((std::vector<std::uint64_t>{1, 5, 7, top, ~std::uint64_t{0}}), unsignedKeys);
  // The first block's bound is the smallest pair in each order.
  EXPECT_EQ(std::numeric_limits<std::int64_t>::min(), (*signedTree.getBlockIndex().begin()).bound.key);
  EXPECT_EQ(1u, (*unsignedTree.getBlockIndex().begin()).bound.key);
}

TEST(RangeTreeLayout, BlockOrderIsByObjectThenKey) {
  test::TestMemspace space;
  I64Tree tree(space);
  // Object 2 comes first despite having the largest key, 9. Object 9 follows with its keys in
  // order, 3 then 5, and object 12 comes last despite having the smallest key.
  std::vector<BlockItemT<std::int64_t>> batch{pair<std::int64_t>(5, 9), pair<std::int64_t>(3, 9),
                                              pair<std::int64_t>(1, 12), pair<std::int64_t>(9, 2)};
  tree.bulkInsert(batch.begin(), batch.end());
  const auto blocks = blocksOf(tree);
  ASSERT_EQ(1u, blocks.size());
  std::vector<std::pair<std::uint64_t, std::int64_t>> got;
  for (const auto& p : blocks[0].pairs) got.emplace_back(p.value.getValue(), p.key);
  EXPECT_EQ((std::vector<std::pair<std::uint64_t, std::int64_t>>{{2, 9}, {9, 3}, {9, 5}, {12, 1}}), got);
}

TEST(RangeTreeLayout, CopyIntoAnotherMemspaceIsIndependent) {
  test::TestMemspace space, other;
  I64Tree source(space);
  source.setMaxBlockSize(3);
  std::vector<BlockItemT<std::int64_t>> batch;
  // Keys 0 to 5 get three objects each and key 6 gets two, so equal keys can cross block borders
  // when a block holds at most three pairs.
  for (int i = 0; i < 20; ++i) batch.push_back(pair<std::int64_t>(i % 7, 100 + i));
  source.bulkInsert(batch.begin(), batch.end());
  auto nulls = source.nullIndex(true);
  nulls->insert(ua(7));
  // Inserting into the null index directly does not update the tree's size, so the caller adds the
  // number of new entries.
  source.adjustSize(1);
  const auto before = pairsOf(source);

  I64Tree copy(other, source);
  EXPECT_EQ(source.size(), copy.size());
  EXPECT_EQ(3u, copy.getMaxBlockSize());
  EXPECT_EQ(before, pairsOf(copy));
  EXPECT_NE(0u, copy.getNullIndexAddress());
  EXPECT_TRUE(copy.nullIndex()->contains(ua(7)));

  // Emptying the source leaves the copy; changing the copy leaves the source.
  auto all = before;
  // Erases through a copy, so `before` stays intact for building the model of the copied tree.
  source.bulkErase(all.begin(), all.end());
  EXPECT_EQ(0u, source.blockCount());
  EXPECT_EQ(1u, source.size());
  std::multiset<BlockItemT<std::int64_t>> model(before.begin(), before.end());
  checkTree(copy, model, 1);

  // One pair above and one below all present keys, so both ends of the copied tree change.
  std::vector<BlockItemT<std::int64_t>> more{pair<std::int64_t>(50, 1), pair<std::int64_t>(-3, 2)};
  model.insert(more.begin(), more.end());
  copy.bulkInsert(more.begin(), more.end());
  checkTree(copy, model, 1);
  EXPECT_EQ(0u, source.blockCount());
  EXPECT_EQ(1u, source.size());
}

TEST(RangeTreeLayout, ForEachVisitsPairsThenNullKeys) {
  test::TestMemspace space;
  U64Tree tree(space);
  std::vector<BlockItemT<std::uint64_t>> batch{pair<std::uint64_t>(4, 77), pair<std::uint64_t>(9, 77),
                                               pair<std::uint64_t>(5, 30)};
  tree.bulkInsert(batch.begin(), batch.end());
  auto nulls = tree.nullIndex(true);
  nulls->insert(ua(77));
  nulls->insert(ua(10));
  // Three pairs and two null keys make the size 5.
  tree.adjustSize(2);
  EXPECT_EQ(5u, tree.size());
  std::vector<std::uint64_t> seen;
  tree.forEach([&](UniqueAddress a) { seen.push_back(a.getValue()); });
  // Block order (30, 77, 77), then the null keys ascending.
  EXPECT_EQ((std::vector<std::uint64_t>{30, 77, 77, 10, 77}), seen);
  // Object 77 has keys 4 and 9 and a null key. forEach does not merge them, so it is visited three
  // times.
  EXPECT_EQ(3, std::count(seen.begin(), seen.end(), 77u));
}

// --- lookups --------------------------------------------------------------------

// Blocks bounded by (10, *), (20, *), (30, *): pairs with keys 10..39.
class RangeTreeLookup : public ::testing::Test {
protected:
  // Each batch of four pairs fills a block to its limit, and the next batch lies wholly above it
  // and gets a block of its own. The bounds become (10, 1), (20, 1) and (30, 1), all three blocks
  // are full, and the lookup tests rely on that.
  RangeTreeLookup() : tree(space) {
    tree.setMaxBlockSize(4);
    std::vector<BlockItemT<std::int64_t>> batch;
    for (std::int64_t key = 10; key < 40; key += 10) {
      for (std::uint64_t object = 1; object <= 4; ++object) batch.push_back(pair(key, object));
      tree.bulkInsert(batch.begin(), batch.end());
      batch.clear();
    }
  }
  // Declared before the tree, which is constructed from it and must be destroyed first.
  test::TestMemspace space;
  I64Tree tree;
};

TEST_F(RangeTreeLookup, FindBlockAndLowerBound) {
  ASSERT_EQ(3u, tree.blockCount());
  // findBlock gives the last block whose bound is not above the pair. (9, 100) is below (10, 1),
  // so there is none, while (25, 0) falls to the block bounded by (20, 1).
  EXPECT_TRUE(tree.findBlock(pair<std::int64_t>(9, 100)).isEnd());
  EXPECT_EQ(20, (*tree.findBlock(pair<std::int64_t>(25, 0))).bound.key);
  EXPECT_EQ(30, (*tree.findBlock(pair<std::int64_t>(1000, 0))).bound.key);

  // Unlike findBlock, lowerBound starts at the first block when the key is below all bounds,
  // because an ascending walk from there still meets the larger keys.
  auto below = tree.lowerBound(-5);
  ASSERT_FALSE(below.isEnd());
  EXPECT_TRUE(below.isFirstBlock());
  EXPECT_EQ(10, below.lower().key);
  // upper() is the bound of the following block, so the last block has none.
  ASSERT_TRUE(below.upper().has_value());
  EXPECT_EQ(20, below.upper()->key);

  // (20, 0) lies below the bound (20, 1): the block before.
  EXPECT_EQ(10, tree.lowerBound(20).lower().key);
  // For key 21 the block at (20, 1) is the right start, since its bound is already below any pair
  // with that key.
  auto middle = tree.lowerBound(21);
  EXPECT_FALSE(middle.isFirstBlock());
  EXPECT_EQ(20, middle.lower().key);

  auto last = tree.lowerBound(35);
  EXPECT_EQ(30, last.lower().key);
  EXPECT_TRUE(last.isLastBlock());
  EXPECT_FALSE(last.upper().has_value());
  last.next();
  EXPECT_TRUE(last.isEnd());

  // Descending walk over the blocks.
  std::vector<std::int64_t> bounds;
  for (auto it = tree.beginBlocks(0); !it.isEnd(); it.next()) bounds.push_back(it.lower().key);
  EXPECT_EQ((std::vector<std::int64_t>{30, 20, 10}), bounds);
}

TEST_F(RangeTreeLookup, LowerBoundNeverLandsAfterABlockHoldingTheKey) {
  // Spread key 25 over two blocks: with room 4 the pairs (25, 10..17) split.
  std::vector<BlockItemT<std::int64_t>> batch;
  // The eight pairs belong to the full block at (20, 1). Its range then holds 12 pairs, which need
  // at least three blocks of four.
  for (std::uint64_t object = 10; object < 18; ++object) batch.push_back(pair<std::int64_t>(25, object));
  tree.bulkInsert(batch.begin(), batch.end());
  std::set<std::uint64_t> holders;
  for (const auto& block : blocksOf(tree)) {
    for (const auto& p : block.pairs) {
      // Packs a bound into one number to tell blocks apart: (25, 14) gives 25014. This stays
      // unique because the objects here are below 1000.
      if (p.key == 25) holders.insert(block.bound.key * 1000 + block.bound.value.getValue());
    }
  }
  ASSERT_GE(holders.size(), 2u) << "key 25 must span two blocks";
  // An ascending walk from lowerBound(25) meets every pair with key 25.
  std::size_t met = 0;
  // Starting one block too late would lose the pairs with key 25 in the block before, and the
  // count would fall short of 8.
  for (auto it = tree.lowerBound(25); !it.isEnd(); it.next()) {
    auto& block = it.getBlock();
    for (auto p = block.begin(); !p.isEnd(); ++p) met += (*p).key == 25;
  }
  EXPECT_EQ(8u, met);
}

TEST(RangeTreeLookupEmpty, TreeWithoutBlocks) {
  test::TestMemspace space;
  I64Tree tree(space);
  // With no blocks, all three lookups return an iterator at its end instead of throwing.
  EXPECT_TRUE(tree.findBlock(pair<std::int64_t>(0, 0)).isEnd());
  EXPECT_TRUE(tree.lowerBound(0).isEnd());
  EXPECT_TRUE(tree.beginBlocks(0).isEnd());
}

// --- bulk changes ------------------------------------------------------------------

using Batch = std::vector<BlockItemT<std::int64_t>>;

// Collects the objects a bulk call reports, in call order. The callback captures `this`, so the
// object must stay in place and outlive the callback.
struct Reported {
  std::vector<std::uint64_t> objects;
  I64Tree::Callback callback() {
    return [this](UniqueAddress a) { objects.push_back(a.getValue()); };
  }
};

TEST(RangeTreeBulk, EmptyBatchAndEraseWithoutBlocksChangeNothing) {
  test::TestMemspace space;
  I64Tree tree(space);
  Batch none;
  tree.bulkInsert(none.begin(), none.end());
  EXPECT_EQ(0u, tree.blockCount());
  Batch some{pair<std::int64_t>(1, 1), pair<std::int64_t>(2, 2)};
  // bulkErase takes iterators into a mutable batch, so a copy is kept to show that nothing was
  // moved or dropped.
  const Batch kept = some;
  Reported reported;
  auto cb = reported.callback();
  tree.bulkErase(some.begin(), some.end(), &cb);
  EXPECT_EQ(kept, some) << "the batch is left as it was";
  EXPECT_TRUE(reported.objects.empty());
  EXPECT_EQ(0u, tree.size());
}

TEST(RangeTreeBulk, FirstInsertAndBoundLowering) {
  test::TestMemspace space;
  I64Tree tree(space);
  tree.setMaxBlockSize(4);
  // The batch is unsorted, and its smallest pair is (5, 9): the key decides before the object,
  // even though 9 is the largest object here.
  Batch first{pair<std::int64_t>(7, 1), pair<std::int64_t>(5, 9), pair<std::int64_t>(6, 2)};
  tree.bulkInsert(first.begin(), first.end());
  ASSERT_EQ(1u, tree.blockCount());
  EXPECT_EQ(pair<std::int64_t>(5, 9), (*tree.getBlockIndex().begin()).bound);

  // Below the only block's bound, with room: into it, lowering the bound.
  Batch below{pair<std::int64_t>(2, 4)};
  tree.bulkInsert(below.begin(), below.end());
  ASSERT_EQ(1u, tree.blockCount());
  EXPECT_EQ(pair<std::int64_t>(2, 4), (*tree.getBlockIndex().begin()).bound);
  EXPECT_EQ(pair<std::int64_t>(2, 4), (*tree.findBlock(pair<std::int64_t>(2, 4))).bound);

  // The only block is full: a new first block.
  Batch lower{pair<std::int64_t>(1, 4)};
  // The block now holds four pairs, its limit, so lowering the bound again is not possible and (1,
  // 4) gets its own block.
  tree.bulkInsert(lower.begin(), lower.end());
  ASSERT_EQ(2u, tree.blockCount());
  EXPECT_EQ(pair<std::int64_t>(1, 4), (*tree.getBlockIndex().begin()).bound);

  // Two blocks: a pair below every bound starts a new first block.
  Batch lowest{pair<std::int64_t>(-10, 3)};
  // This happens although the block holding just (1, 4) still has room.
  tree.bulkInsert(lowest.begin(), lowest.end());
  ASSERT_EQ(3u, tree.blockCount());
  EXPECT_EQ(pair<std::int64_t>(-10, 3), (*tree.getBlockIndex().begin()).bound);
  checkTree(tree, {pair<std::int64_t>(-10, 3), pair<std::int64_t>(1, 4), pair<std::int64_t>(2, 4),
                   pair<std::int64_t>(5, 9), pair<std::int64_t>(6, 2), pair<std::int64_t>(7, 1)});
}

TEST(RangeTreeBulk, RepeatsAndPresentPairsAreAddedAndReportedOnce) {
  test::TestMemspace space;
  I64Tree tree(space);
  // The callback runs once per pair added, not per object or per batch entry: the repeated (3, 8)
  // counts once and (4, 8) once, so object 8 is reported twice.
  Batch batch{pair<std::int64_t>(3, 8), pair<std::int64_t>(3, 8), pair<std::int64_t>(4, 8)};
  Reported reported;
  auto cb = reported.callback();
  tree.bulkInsert(batch.begin(), batch.end(), &cb);
  EXPECT_EQ(2u, tree.size());
  EXPECT_EQ((std::vector<std::uint64_t>{8, 8}), reported.objects);

  reported.objects.clear();
  // (4, 8) is already stored, so (5, 8) alone is added and reported.
  Batch again{pair<std::int64_t>(4, 8), pair<std::int64_t>(5, 8)};
  tree.bulkInsert(again.begin(), again.end(), &cb);
  EXPECT_EQ(3u, tree.size());
  EXPECT_EQ((std::vector<std::uint64_t>{8}), reported.objects);

  // Erase: absent pairs and pairs below every bound are skipped, the others
  // of the batch still go.
  reported.objects.clear();
  // (1, 8) lies below the first bound, (3, 8), and (4, 9) is absent. The repeated (3, 8) is
  // removed and reported once, which leaves (4, 8) and (5, 8).
  Batch erase{pair<std::int64_t>(1, 8), pair<std::int64_t>(4, 9), pair<std::int64_t>(3, 8),
              pair<std::int64_t>(3, 8)};
  tree.bulkErase(erase.begin(), erase.end(), &cb);
  EXPECT_EQ((std::vector<std::uint64_t>{8}), reported.objects);
  checkTree(tree, {pair<std::int64_t>(4, 8), pair<std::int64_t>(5, 8)});
}

TEST(RangeTreeBulk, ErasingABlockDropsItAndItsEntry) {
  test::TestMemspace space;
  I64Tree tree(space);
  tree.setMaxBlockSize(2);
  Batch batch;
  // Six ascending keys with a limit of two give the blocks {0, 1}, {2, 3} and {4, 5}.
  for (std::int64_t k = 0; k < 6; ++k) batch.push_back(pair<std::int64_t>(k, 1));
  Batch copy = batch;
  tree.bulkInsert(copy.begin(), copy.end());
  ASSERT_EQ(3u, tree.blockCount());
  const auto freedBefore = space.allocator().getFreeCount();
  // The address is taken before the erase, as the entry that names the block is gone afterwards.
  const std::uint64_t middleBlock = (*tree.findBlock(pair<std::int64_t>(2, 1))).block;
  Batch middle{pair<std::int64_t>(2, 1), pair<std::int64_t>(3, 1)};
  tree.bulkErase(middle.begin(), middle.end());
  EXPECT_EQ(2u, tree.blockCount());
  EXPECT_GE(space.allocator().getFreeCount(), freedBefore + 3) << "container, head and data block freed";
  EXPECT_FALSE(space.allocator().isAllocated(middleBlock, nullptr));
  checkTree(tree, {batch[0], batch[1], batch[4], batch[5]});

  auto nulls = tree.nullIndex(true);
  nulls->insert(ua(5));
  tree.adjustSize(1);
  Batch all = batch;
  // The batch still lists (2, 1) and (3, 1), erased above; absent pairs are skipped and the other
  // four go.
  tree.bulkErase(all.begin(), all.end());
  EXPECT_EQ(0u, tree.blockCount());
  EXPECT_EQ(1u, tree.size()) << "the null-key entry stays";
}

// The last block full with pairs at or above its bound left: ascending keys
// append blocks, keys inside its range split it. Each batch must end.
TEST(RangeTreeBulk, LastBlockFullTakesAscendingAndRandomBatches) {
  for (const std::uint32_t maxBlock : {2u, 3u, 8u}) {
    SCOPED_TRACE(::testing::Message() << "max block " << maxBlock);
    test::TestMemspace space;
    I64Tree tree(space);
    tree.setMaxBlockSize(maxBlock);
    std::multiset<BlockItemT<std::int64_t>> model;
    Batch batch;
    // Keys 0 .. maxBlock - 1 fill the first block exactly to its limit.
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(maxBlock); ++k) batch.push_back(pair<std::int64_t>(k, 1));
    model.insert(batch.begin(), batch.end());
    tree.bulkInsert(batch.begin(), batch.end());
    ASSERT_EQ(1u, tree.blockCount());

    batch.clear();
    // Forty ascending keys above all others: each time the last block is full, the rest must
    // continue in a new one.
    for (std::int64_t k = 100; k < 140; ++k) batch.push_back(pair<std::int64_t>(k, 2));
    model.insert(batch.begin(), batch.end());
    tree.bulkInsert(batch.begin(), batch.end());
    checkTree(tree, model);

    std::mt19937_64 rng(maxBlock);
    batch.clear();
    for (int i = 0; i < 60; ++i) {
      // Keys from -20 to 179 fall below, inside and between the ranges filled so far, so full
      // blocks get split too.
      const auto k = static_cast<std::int64_t>(rng() % 200) - 20;
      batch.push_back(pair<std::int64_t>(k, rng() % 5));
    }
    for (const auto& p : batch) model.insert(p);
    // The batch may repeat itself or hit stored pairs. The multiset would count those twice, so it
    // is rebuilt from distinct pairs before the check.
    std::set<BlockItemT<std::int64_t>> unique(model.begin(), model.end());
    model = std::multiset<BlockItemT<std::int64_t>>(unique.begin(), unique.end());
    tree.bulkInsert(batch.begin(), batch.end());
    checkTree(tree, model);
  }
}

int modelRounds() {
  const char* env = std::getenv("KVL_TEST_ROUNDS");
  // atoi gives 0 for text that is not a number, and max raises that, like zero or a negative
  // value, to one round.
  return env ? std::max(1, std::atoi(env)) : 25;
}

// The strong test: random insert and erase batches against a multiset,
// with small blocks (the root's test hook) and small data blocks (several
// b-index nodes per block), narrow and wide key spaces (many pairs under one
// key, or keys at both ends of the signed range), reopening the tree from
// its address at random points. After every batch: size, every pair found,
// the blocks' range invariant, and the callback saw exactly the pairs added
// or removed.
template <typename K>
void runModel(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  test::TestSpaceOptions options;
  options.prefix.page_size = (rng() % 2) ? 4096 : 256;
  test::TestMemspace space(options);
  using Tree = RangeTree<K>;
  auto tree = std::make_unique<Tree>(space);
  const std::uint32_t maxBlock = std::vector<std::uint32_t>{2, 3, 5, 16, 40}[rng() % 5];
  tree->setMaxBlockSize(maxBlock);
  // The narrow space has 4 keys and 6 objects, so 24 possible pairs: batches often hit stored
  // pairs, and many pairs share a key.
  const bool narrow = rng() % 2;
  const std::uint64_t objects = narrow ? 6 : 300;
  auto randomKey = [&]() -> K {
    if (narrow) return static_cast<K>(rng() % 4);
    const std::uint64_t raw = rng() % 64;
    // Raw values 0 to 3 give keys from 2^63 up, which are the lowest signed keys but large
    // unsigned ones. The others are spaced widely with small clusters: raw = 4 gives 4000012 to
    // 4000014.
    return static_cast<K>(raw < 4 ? (std::uint64_t{1} << 63) + raw * 977 : raw * 1000003 + (rng() % 3));
  };
  std::set<BlockItemT<K>> model;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " round " << round << " max block " << maxBlock);
    std::vector<BlockItemT<K>> batch;
    // An erase needs a non-empty model, because picking a stored pair below takes a remainder by
    // its size.
    const bool erase = !model.empty() && rng() % 3 == 0;
    // One draw per statement: the order of two draws in one expression is
    // unspecified.
    const std::size_t sizeLimit = rng() % 4 == 0 ? 200 : 20;
    const std::size_t n = 1 + rng() % sizeLimit;
    for (std::size_t i = 0; i < n; ++i) {
      // About three in four erase entries are stored pairs and the rest are random and often
      // absent. The model does not change while the batch is built, so the same stored pair can be
      // picked twice.
      if (erase && rng() % 4 != 0) {
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        batch.push_back(*it);
      } else {
        batch.push_back(BlockItemT<K>{randomKey(), ua(1 + rng() % objects)});
      }
      if (rng() % 8 == 0) batch.push_back(batch.back());  // a repeat within the batch
    }
    if (!erase && rng() % 3 == 0) std::sort(batch.begin(), batch.end());  // ascending batch
    std::multiset<std::uint64_t> expected, reported;
    // Going through a set counts repeats once. The comparison keeps stored pairs for an erase and
    // absent pairs for an insert, so it has to run before the model is changed below.
    for (const auto& p : std::set<BlockItemT<K>>(batch.begin(), batch.end())) {
      if (erase == (model.count(p) > 0)) expected.insert(p.value.getValue());
    }
    typename Tree::Callback cb = [&](UniqueAddress a) { reported.insert(a.getValue()); };
    if (erase) {
      for (const auto& p : batch) model.erase(p);
      tree->bulkErase(batch.begin(), batch.end(), &cb);
    } else {
      model.insert(batch.begin(), batch.end());
      tree->bulkInsert(batch.begin(), batch.end(), &cb);
    }
    // Multisets are compared because the callback order is not part of the check, while an object
    // added under two keys must be reported twice.
    ASSERT_EQ(expected, reported);
    checkTree(*tree, std::multiset<BlockItemT<K>>(model.begin(), model.end()));
    if (rng() % 5 == 0) {
      space.commit();
      // The new tree is opened from the old one's address before the assignment destroys the old
      // one. Later rounds then work on state read back from the memspace.
      tree = std::make_unique<Tree>(mptr(space, tree->getAddress()));
    }
  }
}

TEST(RangeTreeModel, RandomBatchesAgainstAMultiset) {
  for (int i = 0; i < modelRounds(); ++i) {
    runModel<std::int64_t>(1000 + static_cast<std::uint64_t>(i));
    runModel<std::uint64_t>(5000 + static_cast<std::uint64_t>(i));
    // A fatal failure ends runModel but not this loop, so it is checked here to stop before the
    // next seeds.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// --- bad input ------------------------------------------------------------------

TEST(RangeTreeDamage, ZeroMaxBlockSizeIsRefusedAtOpen) {
  test::TestMemspace space;
  I64Tree tree(space);
  v_object<o_range_tree> root(mptr(space, tree.getAddress()));
  // Overwrites the block limit, the 4-byte field at offset 2 of the root, behind the tree's back.
  // Opening the same address again must then throw.
  storeLE<std::uint32_t>(reinterpret_cast<std::byte*>(root.modify()) + 2, 0);
  const std::string message = test::messageOf<InternalException>([&] { I64Tree(mptr(space, tree.getAddress())); });
  EXPECT_NE(std::string::npos, message.find("max_block_size 0")) << message;
}

TEST(RangeTreeDamage, BlockEntryNamingNoLiveAllocationIsRefused) {
  test::TestMemspace space;
  I64Tree tree(space);
  tree.setMaxBlockSize(2);
  Batch batch{pair<std::int64_t>(1, 1), pair<std::int64_t>(2, 1), pair<std::int64_t>(3, 1)};
  tree.bulkInsert(batch.begin(), batch.end());
  ASSERT_EQ(2u, tree.blockCount());
  // The addresses are zero, a place inside the tree's own root that is not the start of an
  // allocation, and 2^29.
  for (const std::uint64_t bogus : {std::uint64_t{0}, tree.getAddress() + 3, std::uint64_t{1} << 29}) {
    SCOPED_TRACE(bogus);
    auto entryIt = tree.getBlockIndex().begin();
    // The second entry is the one damaged, because the pair (9, 9) and lowerBound(4) below both
    // lead to the last block.
    ++entryIt;
    auto entry = *entryIt;
    const std::uint64_t good = entry.block;
    entry.block = bogus;
    // Only the block address changes. The bound stays, so the block index keeps its order and
    // lookups still arrive at this entry.
    entryIt.modifyItem(entry);
    EXPECT_THROW(tree.forEach([](UniqueAddress) {}), InternalException);
    auto more = Batch{pair<std::int64_t>(9, 9)};
    EXPECT_THROW(tree.bulkInsert(more.begin(), more.end()), InternalException);
    EXPECT_THROW(tree.lowerBound(4).getBlock(), InternalException);
    entry.block = good;
    // The entry is looked up again from the start instead of reusing the iterator from before the
    // refused calls.
    auto restore = tree.getBlockIndex().begin();
    ++restore;
    restore.modifyItem(entry);
  }
  // The tree must hold exactly the three first pairs, so the refused inserts of (9, 9) left
  // neither a pair nor a changed size behind.
  checkTree(tree, {batch.begin(), batch.end()});
}

}  // namespace
}  // namespace kvl

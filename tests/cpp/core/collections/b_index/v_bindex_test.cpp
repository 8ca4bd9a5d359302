#include "core/collections/b_index/v_bindex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/collections/b_index/bindex_check.hpp"
#include "core/collections/b_index/test_items.hpp"
#include "core/collections/b_index/v_bindex_impl.hpp"
#include "core/collections/b_index/v_bindex_joinable_const_iterator_impl.hpp"
#include "core/dram/DRAMSpace.hpp"
#include "support/TestMemspace.hpp"
#include "support/throws.hpp"

namespace kvl {

template class v_sorted_vector<test::Item9, Address, test::Item9Less>;
template class v_bindex<test::Item9, Address, test::Item9Less>;
template class v_bindex_const_iterator<test::Item9, Address, test::Item9Less>;
template class v_bindex_joinable_const_iterator<test::Item9, Address, test::Item9Less>;

namespace {

using test::BlockShape;
using test::item9;
using test::ua;
using Index = v_bindex<UniqueAddress, Address, test::UaLess>;
using Index9 = v_bindex<test::Item9, Address, test::Item9Less>;

// Block size giving `n` 8-byte items per block.
constexpr std::uint32_t blockFor(std::uint32_t n) { return 12 + 8 * n; }

std::vector<std::uint64_t> valuesOf(const Index& index) {
  std::vector<std::uint64_t> values;
  for (auto it = index.begin(); !it.isEnd(); ++it) values.push_back((*it).getValue());
  return values;
}

std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last, std::uint64_t step = 1) {
  std::vector<std::uint64_t> values;
  for (std::uint64_t v = first; v < last; v += step) values.push_back(v);
  return values;
}

std::vector<UniqueAddress> uas(const std::vector<std::uint64_t>& values) {
  std::vector<UniqueAddress> out;
  for (std::uint64_t v : values) out.push_back(ua(v));
  return out;
}

class BIndex : public ::testing::Test {
protected:
  Index filled(const std::vector<std::uint64_t>& values, std::optional<std::uint32_t> blockSize = std::nullopt,
               Index::ItemCallback callback = {}) {
    Index index(space, blockSize, std::move(callback));
    for (std::uint64_t v : values) index.insert(ua(v));
    return index;
  }

  test::TestMemspace space;
};

TEST_F(BIndex, NewIndexRecords) {
  Index index(space);
  EXPECT_EQ(510u, index.getNodeCapacity());
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(0u, index.size());
  EXPECT_EQ(26u, space.allocator().getInfo(index.getAddress())->size);
  index.insert(ua(5));
  const std::vector<std::byte> root = space.prefix().readCurrent(index.getAddress(), 26);
  std::uint64_t head = 0, count = 0;
  std::memcpy(&head, root.data() + 10, 8);
  std::memcpy(&count, root.data() + 18, 8);
  EXPECT_EQ(index.getTree().getAddress(), head);
  EXPECT_EQ(1u, count);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(0, std::to_integer<int>(root[i])) << "version and counter unit";
  EXPECT_EQ(40u, space.allocator().getInfo(head)->size);
  EXPECT_EQ(std::vector<BlockShape>({{8, 1}}), test::shapesOf(index));
}

TEST_F(BIndex, NodeCapacityFromTheBlockSize) {
  EXPECT_EQ(510u, Index::nodeCapacityFor(4096));
  EXPECT_EQ(453u, Index9::nodeCapacityFor(4096));
  EXPECT_EQ(0u, Index::nodeCapacityFor(12));
  EXPECT_EQ(1u, Index::nodeCapacityFor(20));
  EXPECT_EQ(16u, Index(space, blockFor(16)).getNodeCapacity());
  const std::string message = test::messageOf<InternalException>([&] { Index(space, blockFor(3)); });
  EXPECT_NE(std::string::npos, message.find("fewer than 4 items")) << message;
}

// 4 KiB pages, 8-byte items: 8, 16, ..., 256, 510, then the split at 510
// leaves capacity - 3 items in the old block.
TEST_F(BIndex, AscendingInsertsGrowTheBlockByDoublingUpToTheNodeCapacity) {
  Index index(space);
  std::vector<std::uint32_t> capacities;
  for (std::uint64_t v = 0; v < 509; ++v) {
    index.insert(ua(v));
    const std::uint32_t capacity = test::shapesOf(index).front().capacity;
    if (capacities.empty() || capacities.back() != capacity) capacities.push_back(capacity);
  }
  EXPECT_EQ(std::vector<std::uint32_t>({8, 16, 32, 64, 128, 256, 510}), capacities);
  EXPECT_EQ(1u, index.nodeCount());
  index.insert(ua(509));
  EXPECT_EQ(std::vector<BlockShape>({{510, 507}, {510, 3}}), test::shapesOf(index));

  for (std::uint64_t v = 510; v < 2000; ++v) index.insert(ua(v));
  const std::vector<BlockShape> shapes = test::shapesOf(index);
  for (std::size_t i = 0; i + 1 < shapes.size(); ++i) EXPECT_EQ(507u, shapes[i].size) << "block " << i;
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(index));
  EXPECT_EQ(range(0, 2000), valuesOf(index));
}

TEST_F(BIndex, SplitOfAnInnerBlockKeepsHalfPlusOne) {
  Index index = filled(range(10, 180, 10), blockFor(16));
  ASSERT_EQ(std::vector<BlockShape>({{16, 13}, {16, 4}}), test::shapesOf(index));
  for (std::uint64_t v : {1, 2, 3}) index.insert(ua(v));
  EXPECT_EQ(std::vector<BlockShape>({{16, 9}, {16, 7}, {16, 4}}), test::shapesOf(index));
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(index));
}

// A block left holding node-capacity items is split before the next insert
// into it (the split rule of inserts), so no block outgrows its page;
// nothing lands outside a block.
TEST_F(BIndex, InsertIntoABlockLeftFullSplitsItFirst) {
  const std::vector<UniqueAddress> sorted = uas(range(0, 2040, 2));
  Index appended(space, sorted);
  ASSERT_EQ(std::vector<BlockShape>({{510, 510}, {510, 510}}), test::shapesOf(appended));
  appended.insert(ua(3));
  EXPECT_EQ(std::vector<BlockShape>({{510, 257}, {510, 254}, {510, 510}}), test::shapesOf(appended));
  appended.insert(ua(2041));
  EXPECT_EQ(std::vector<BlockShape>({{510, 257}, {510, 254}, {510, 507}, {510, 4}}), test::shapesOf(appended));
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(appended));
  std::vector<std::uint64_t> expected = range(0, 2040, 2);
  expected.insert(expected.begin() + 2, 3);
  expected.push_back(2041);
  EXPECT_EQ(expected, valuesOf(appended));

  Index bulk(space);
  std::vector<UniqueAddress> batch = uas(range(0, 510));
  bulk.bulkInsert(batch, true, false);
  ASSERT_EQ(std::vector<BlockShape>({{510, 510}}), test::shapesOf(bulk));
  bulk.insert(ua(1000));
  EXPECT_EQ(std::vector<BlockShape>({{510, 507}, {510, 4}}), test::shapesOf(bulk));
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(bulk));
}

TEST_F(BIndex, InsertBelowEveryKeyLowersTheFirstNodeKey) {
  Index index = filled(range(100, 300, 10), blockFor(8));
  ASSERT_GT(index.nodeCount(), 1u);
  index.insert(ua(5));
  EXPECT_EQ(5u, Index::format::key(index.getTree().begin()).getValue());
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(index));
  EXPECT_EQ(5u, (*index.begin()).getValue());
}

TEST_F(BIndex, EqualItemsAreNeverSplitAndGrowTheBlockPastItsCapacity) {
  Index index(space, blockFor(16));
  for (int i = 0; i < 40; ++i) index.insert(ua(7));
  EXPECT_EQ(std::vector<BlockShape>({{40, 40}}), test::shapesOf(index));
  index.insert(ua(9));
  EXPECT_EQ(std::vector<BlockShape>({{41, 40}, {41, 1}}), test::shapesOf(index));
  // With equal items from the middle to the end, the cut goes before them:
  // a smaller item leaves the equal ones.
  index.insert(ua(1));
  EXPECT_EQ(std::vector<BlockShape>({{41, 1}, {41, 40}, {41, 1}}), test::shapesOf(index));
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(index));
  EXPECT_EQ(42u, index.size());
}

TEST_F(BIndex, EraseRaisesTheNodeKeyAndDropsEmptiedBlocks) {
  std::vector<std::uint64_t> erased;
  Index index = filled(range(10, 180, 10), blockFor(16), [&](const UniqueAddress& item) { erased.push_back(item.getValue()); });
  ASSERT_EQ(std::vector<BlockShape>({{16, 13}, {16, 4}}), test::shapesOf(index));
  const std::vector<sg_node_ptr> nodes = test::nodesOf(index);
  const std::uint64_t lastBlock = Index::format::block(nodes[1]);

  EXPECT_TRUE(index.erase(ua(140)));
  EXPECT_EQ(150u, Index::format::key(nodes[1]).getValue());
  EXPECT_FALSE(index.erase(ua(140)));
  for (std::uint64_t v : {150, 160, 170}) EXPECT_TRUE(index.erase(ua(v)));
  EXPECT_EQ(1u, index.nodeCount());
  EXPECT_FALSE(space.allocator().getInfo(lastBlock).has_value()) << "the emptied block is freed";
  EXPECT_FALSE(space.allocator().getInfo(nodes[1].getAddress()).has_value()) << "and its node";
  EXPECT_EQ(std::vector<std::uint64_t>({140, 150, 160, 170}), erased);
  EXPECT_EQ(13u, index.size());
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(index));
}

TEST_F(BIndex, EraseMergesTheNextBlockWhenItFits) {
  std::vector<std::uint64_t> erased;
  Index index = filled(range(10, 180, 10), blockFor(16), [&](const UniqueAddress& item) { erased.push_back(item.getValue()); });
  // 13 items of 16 slots, then 4. An erase from the last block tries no
  // merge with the block before it.
  EXPECT_TRUE(index.erase(ua(170)));
  EXPECT_EQ(std::vector<BlockShape>({{16, 13}, {16, 3}}), test::shapesOf(index));
  EXPECT_TRUE(index.erase(ua(20)));
  EXPECT_EQ(std::vector<BlockShape>({{16, 15}}), test::shapesOf(index));
  EXPECT_EQ(std::vector<std::uint64_t>({170, 20}), erased) << "moved items run no callback";
  EXPECT_EQ(15u, index.size());
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(index));

  // A next block that fills the free slots exactly is merged too: 12 items
  // of 16 slots take the 4 of the next block, by erase and by bulkErase.
  Index exact = filled(range(10, 180, 10), blockFor(16));
  exact.erase(ua(20));
  EXPECT_EQ(std::vector<BlockShape>({{16, 16}}), test::shapesOf(exact));
  Index exactBulk = filled(range(10, 180, 10), blockFor(16));
  std::vector<UniqueAddress> key = uas({20});
  exactBulk.bulkErase(key);
  EXPECT_EQ(std::vector<BlockShape>({{16, 16}}), test::shapesOf(exactBulk));
  EXPECT_EQ(valuesOf(exact), valuesOf(exactBulk));

  // Through an iterator: the same steps.
  Index other = filled(range(10, 180, 10), blockFor(16));
  other.erase(other.find(ua(170)));
  other.erase(other.find(ua(20)));
  EXPECT_EQ(std::vector<BlockShape>({{16, 15}}), test::shapesOf(other));
}

TEST_F(BIndex, ALoneBlockShrinksDownToEightSlots) {
  Index index = filled(range(0, 64));
  ASSERT_EQ(std::vector<BlockShape>({{64, 64}}), test::shapesOf(index));
  std::vector<BlockShape> seen;
  for (std::uint64_t v = 63; v >= 1; --v) {
    index.erase(ua(v));
    const BlockShape shape = test::shapesOf(index).front();
    if (shape.capacity != (seen.empty() ? 64u : seen.back().capacity)) seen.push_back(shape);
  }
  EXPECT_EQ(std::vector<BlockShape>({{32, 32}, {16, 16}, {8, 8}}), seen);
  EXPECT_EQ(std::vector<BlockShape>({{8, 1}}), test::shapesOf(index));

  // With two nodes no erase shrinks a block.
  Index two = filled(range(0, 140), blockFor(128));
  ASSERT_EQ(2u, two.nodeCount());
  for (std::uint64_t v = 0; v < 60; ++v) two.erase(ua(v));
  EXPECT_EQ(128u, test::shapesOf(two).front().capacity);
}

TEST_F(BIndex, BulkInsertFlags) {
  std::vector<test::Item9> taken;
  const auto record = [&](const test::Item9& item) { taken.push_back(item); };
  const auto tags = [](const Index9& index) {
    std::vector<int> out;
    for (auto it = index.begin(); !it.isEnd(); ++it) out.push_back((*it).tag);
    return out;
  };
  const auto make = [&] {
    Index9 index(space);
    index.insert(item9(1, 'a'));
    index.insert(item9(2, 'a'));
    return index;
  };

  Index9 unique = make();
  std::vector<test::Item9> batch = {item9(3, 'c'), item9(2, 'b'), item9(4, 'e'), item9(3, 'd')};
  EXPECT_EQ(std::make_pair(4u, 2u), unique.bulkInsert(batch, true, false, record));
  EXPECT_EQ(4u, unique.size());
  EXPECT_EQ(2u, taken.size()) << "the callback runs on inserted items only";
  EXPECT_EQ('a', tags(unique)[1]) << "a present item is left as it is";
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(unique));

  Index9 update = make();
  batch = {item9(3, 'c'), item9(2, 'b'), item9(1, 'a')};
  EXPECT_EQ(std::make_pair(3u, 1u), update.bulkInsert(batch, true, true));
  EXPECT_EQ(std::vector<int>({'a', 'b', 'c'}), tags(update));

  Index9 plain = make();
  batch = {item9(3, 'c'), item9(2, 'b'), item9(3, 'd')};
  EXPECT_EQ(std::make_pair(3u, 3u), plain.bulkInsert(batch, false, false));
  EXPECT_EQ(5u, plain.size());
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(plain));
}

// Repeats within one batch come off the heap side by side; with the unique
// flag only one of them is inserted, whatever the block sizes.
TEST_F(BIndex, BulkInsertUniqueTakesRepeatsWithinABatchOnce) {
  for (std::uint32_t capacity : {4u, 7u, 510u}) {
    SCOPED_TRACE(capacity);
    Index index(space, blockFor(capacity));
    std::vector<UniqueAddress> batch;
    for (std::uint64_t v = 0; v < 300; ++v) batch.push_back(ua(v % 100));
    std::vector<std::uint64_t> reported;
    const auto result = index.bulkInsert(batch, true, false, [&](const UniqueAddress& i) { reported.push_back(i.getValue()); });
    EXPECT_EQ(std::make_pair(300u, 100u), result);
    EXPECT_EQ(range(0, 100), valuesOf(index));
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(range(0, 100), reported);
    ASSERT_NO_FATAL_FAILURE(test::checkIndex(index));
  }
}

// A full block of equal items offers no split point: without the unique
// flag the items join it past the capacity; with it, items that are all
// present end the pass instead of splitting it again and again.
TEST_F(BIndex, BulkInsertIntoAFullBlockOfEqualItems) {
  Index index(space, blockFor(8));
  std::vector<UniqueAddress> sevens(8, ua(7));
  index.bulkInsert(sevens, false, false);
  ASSERT_EQ(std::vector<BlockShape>({{8, 8}}), test::shapesOf(index));

  std::vector<UniqueAddress> again(3, ua(7));
  EXPECT_EQ(std::make_pair(3u, 0u), index.bulkInsert(again, true, false));
  EXPECT_EQ(8u, index.size());

  std::vector<UniqueAddress> more = {ua(7), ua(7), ua(8)};
  EXPECT_EQ(std::make_pair(3u, 3u), index.bulkInsert(more, false, false));
  EXPECT_EQ(11u, index.size());
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(index));
}

TEST_F(BIndex, BulkEraseCountNewAndCountExisting) {
  Index index = filled(range(0, 100, 2), blockFor(8));
  const bindex_storage_stats before = index.getStorageStats();
  std::vector<UniqueAddress> absent = uas({1, 3, 99, 1000});
  EXPECT_EQ(0u, index.bulkErase(absent));
  EXPECT_EQ(50u, index.size());
  EXPECT_EQ(before.total(), index.getStorageStats().total());
  EXPECT_EQ(test::shapesOf(filled(range(0, 100, 2), blockFor(8))), test::shapesOf(index));

  const std::vector<UniqueAddress> probe = uas({1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(4u, index.countNew(probe, 100));
  EXPECT_EQ(2u, index.countNew(probe, 2));
  EXPECT_EQ(0u, index.countNew(probe, 0));
  EXPECT_EQ(3u, index.countExisting(probe, 100));
  EXPECT_EQ(1u, index.countExisting(probe, 1));

  std::vector<std::uint64_t> seen;
  std::vector<UniqueAddress> keys = uas({98, 4, 4, 5, 0, 50});
  EXPECT_EQ(4u, index.bulkErase(keys, [&](const UniqueAddress& i) { seen.push_back(i.getValue()); }));
  EXPECT_EQ(std::vector<std::uint64_t>({0, 4, 50, 98}), seen);
  EXPECT_EQ(46u, index.size());
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(index));

  std::vector<UniqueAddress> all = uas(range(0, 100));
  EXPECT_EQ(46u, index.bulkErase(all));
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(0u, index.size());
}

TEST_F(BIndex, StorageStatisticsClearAndTheItemCallback) {
  std::vector<std::uint64_t> left;
  Index index = filled(range(0, 1200), std::nullopt, [&](const UniqueAddress& i) { left.push_back(i.getValue()); });
  EXPECT_TRUE(left.empty()) << "splits run no callback";
  const bindex_storage_stats stats = index.getStorageStats();
  std::uint64_t blocks = 0;
  for (const BlockShape& shape : test::shapesOf(index)) blocks += 12 + 8 * shape.capacity;
  EXPECT_EQ(40u, stats.headBytes);
  EXPECT_EQ(3u, stats.nodeCount);
  EXPECT_EQ(120u, stats.nodeBytes);
  EXPECT_EQ(blocks, stats.blockBytes);
  EXPECT_EQ(40u + 120u + blocks, stats.total());

  const std::uint64_t maxCount = index.getTree().maxNodeCount();
  const std::size_t live = space.allocator().getLiveCount();
  index.clear();
  EXPECT_EQ(range(0, 1200), left) << "clear hands every item over, in order";
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(0u, index.size());
  EXPECT_EQ(maxCount, index.getTree().maxNodeCount());
  EXPECT_EQ(live - 6, space.allocator().getLiveCount()) << "three nodes and three blocks freed";
  EXPECT_TRUE(index.begin().isEnd());

  index.insert(ua(3));
  EXPECT_EQ(std::vector<BlockShape>({{8, 1}}), test::shapesOf(index));
  left.clear();
  index.destroy();
  EXPECT_TRUE(left.empty()) << "destroy runs no callback";
  EXPECT_TRUE(index.isNull());
  EXPECT_EQ(live - 6 - 2, space.allocator().getLiveCount()) << "root and head freed too";
}

TEST_F(BIndex, DestroyFreesEveryRecord) {
  const std::size_t live = space.allocator().getLiveCount();
  Index index = filled(range(0, 3000, 3), blockFor(16));
  ASSERT_GT(index.nodeCount(), 10u);
  index.destroy();
  EXPECT_EQ(live, space.allocator().getLiveCount());
}

TEST_F(BIndex, Lookups) {
  Index empty(space);
  EXPECT_TRUE(empty.find(ua(1)).isEnd());
  EXPECT_TRUE(empty.lowerBound(ua(1)).isEnd());
  EXPECT_TRUE(empty.findLowerEqual(ua(1)).isEnd());
  EXPECT_TRUE(empty.begin() == empty.end());

  Index index = filled(range(10, 400, 10), blockFor(8));
  ASSERT_GT(index.nodeCount(), 3u);
  struct Case {
    std::uint64_t key;
    std::optional<std::uint64_t> lower, floor;
  };
  const Case cases[] = {{5, 10, std::nullopt}, {10, 10, 10},   {15, 20, 10},
                        {80, 80, 80},          {85, 90, 80},   {395, std::nullopt, 390}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const auto lower = index.lowerBound(ua(c.key));
    const auto floor = index.findLowerEqual(ua(c.key));
    EXPECT_EQ(c.lower.has_value(), !lower.isEnd());
    if (c.lower && !lower.isEnd()) {
      EXPECT_EQ(*c.lower, (*lower).getValue());
    }
    EXPECT_EQ(c.floor.has_value(), !floor.isEnd());
    if (c.floor && !floor.isEnd()) {
      EXPECT_EQ(*c.floor, (*floor).getValue());
    }
    EXPECT_EQ(c.key % 10 == 0 && c.key <= 390 && c.key >= 10, index.contains(ua(c.key)));
  }
  auto it = index.find(ua(80));
  ASSERT_FALSE(it.isEnd());
  EXPECT_TRUE(it == index.lowerBound(ua(75)));
  ++it;
  EXPECT_EQ(90u, (*it).getValue());
  --it;
  --it;
  EXPECT_EQ(70u, (*it).getValue());
  auto last = index.end();
  --last;
  EXPECT_EQ(390u, (*last).getValue());
  auto first = index.begin();
  --first;
  EXPECT_TRUE(first.isEnd());

  std::vector<std::uint64_t> backwards;
  for (auto b = --index.end(); !b.isEnd(); --b) backwards.push_back((*b).getValue());
  std::vector<std::uint64_t> expected = range(10, 400, 10);
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(expected, backwards);
}

TEST_F(BIndex, FindOneUpdateExistingAndWritesThroughAnIterator) {
  Index9 index(space, 12 + 9 * 8);
  for (std::uint64_t k = 0; k < 40; ++k) index.insert(item9(k, 'x'));
  test::Item9 probe = item9(17, 0);
  EXPECT_TRUE(index.findOne(probe));
  EXPECT_EQ('x', probe.tag);
  test::Item9 old{};
  EXPECT_TRUE(index.updateExisting(item9(17, 'y'), &old));
  EXPECT_EQ('x', old.tag);
  EXPECT_FALSE(index.updateExisting(item9(99, 'y')));
  probe = item9(17, 0);
  index.findOne(probe);
  EXPECT_EQ('y', probe.tag);

  auto it = index.find(item9(30));
  it.modifyItem(item9(30, 'z'));
  EXPECT_EQ('z', (*it).tag);
  probe = item9(30, 0);
  index.findOne(probe);
  EXPECT_EQ('z', probe.tag);
  space.commit();  // every write went through a mapping marked dirty
  index.detach();
  probe = item9(30, 0);
  EXPECT_TRUE(Index9(mptr(space, index.getAddress()), {}, {}, 12 + 9 * 8).findOne(probe));
  EXPECT_EQ('z', probe.tag);
}

// insertIfAbsent against a multimap, from indexes built by inserts and from
// sorted ranges whose runs of equal keys straddle blocks (node keys equal to
// the item, items equal to a later node's key ending the block before), with
// erases moving node keys and emptying blocks in between: a held key gives
// one of its stored items back and adds nothing, an absent one is added.
TEST_F(BIndex, InsertIfAbsentFindsEqualItemsWhereverTheyLie) {
  constexpr std::uint32_t kBlock = 12 + 9 * 4;
  std::mt19937 rng(53);
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    std::multimap<std::uint64_t, std::uint8_t> model;
    std::vector<test::Item9> sorted;
    if (start > 0) {
      // Runs of 1 to 9 equal keys, every other key left out.
      for (std::uint64_t key = 0; key < 60; key += 2) {
        const unsigned run = start == 1 ? 1 + rng() % 9 : 9;
        for (unsigned i = 0; i < run; ++i) sorted.push_back(item9(key, static_cast<std::uint8_t>(i)));
      }
      for (const test::Item9& item : sorted) model.emplace(test::keyOf(item), item.tag);
    }
    Index9 index(space, std::span<const test::Item9>(sorted), kBlock);
    for (int step = 0; step < 1500; ++step) {
      const std::uint64_t key = rng() % 64;
      if (rng() % 4 == 0) {
        EXPECT_EQ(index.erase(item9(key)), model.count(key) != 0) << key;
        // Which of equal items goes is the index's choice: the key's items
        // are read back.
        model.erase(key);
        for (auto it = index.lowerBound(item9(key)); !it.isEnd() && test::keyOf(*it) == key; ++it) {
          model.emplace(key, (*it).tag);
        }
        continue;
      }
      const auto tag = static_cast<std::uint8_t>(100 + rng() % 100);
      test::Item9 item = item9(key, tag);
      const auto [first, last] = model.equal_range(key);
      const bool held = first != last;
      ASSERT_EQ(index.insertIfAbsent(item), !held) << key;
      EXPECT_EQ(test::keyOf(item), key);
      if (held) {
        EXPECT_TRUE(std::any_of(first, last, [&](const auto& stored) { return stored.second == item.tag; }))
            << key << " gave " << int(item.tag);
      } else {
        EXPECT_EQ(item.tag, tag);
        model.emplace(key, tag);
      }
      if (step % 50 == 0) {
        std::vector<std::uint64_t> keys;
        for (auto it = index.begin(); !it.isEnd(); ++it) keys.push_back(test::keyOf(*it));
        std::vector<std::uint64_t> expected;
        for (const auto& [k, t] : model) expected.push_back(k);
        ASSERT_EQ(keys, expected);
        ASSERT_NO_FATAL_FAILURE(test::checkIndex(index, false));
      }
    }
  }
}

// findOrInsert against a multimap: block sizes from 4 items to a page, key
// ranges that make indexes of one block and of dozens (splits), starts from
// inserts and from sorted runs of equal keys straddling blocks, erases that
// empty blocks and free keys to be added again, a maker that fails now and
// then, and the index reopened from its address every few hundred steps. A
// held key gives back one of its stored items and never runs the maker; an
// absent one runs it once and its item is stored; a failing maker leaves
// every item as it was.
TEST_F(BIndex, FindOrInsertMakesTheItemOnlyForAnAbsentKey) {
  struct Case {
    std::optional<std::uint32_t> blockSize;
    std::uint64_t keys;
    int steps;
  };
  const Case cases[] = {{12 + 9 * 4, 64, 1500}, {12 + 9 * 32, 1200, 4000}, {std::nullopt, 3000, 6000}};
  std::mt19937 rng(59);
  using Pairs = std::vector<std::pair<std::uint64_t, std::uint8_t>>;
  // Blocks a walk entered through the node directory.
  int walkedThroughDirectory = 0;
  // The iterator's own steps, then the index's (advance, through the node
  // directory once the handle holds one): the same items in the same order.
  const auto contents = [&](const Index9& index) {
    Pairs pairs;
    for (auto it = index.begin(); !it.isEnd(); ++it) pairs.emplace_back(test::keyOf(*it), (*it).tag);
    Pairs walked;
    for (auto it = index.begin(); !it.isEnd();) {
      walked.emplace_back(test::keyOf(*it), (*it).tag);
      const sg_node_ptr node = it.getNode();
      index.advance(it);
      walkedThroughDirectory += !it.isEnd() && it.getNode() != node && it.steppedThroughDirectory() ? 1 : 0;
    }
    EXPECT_EQ(pairs, walked);
    std::sort(pairs.begin(), pairs.end());
    return pairs;
  };
  for (const Case& c : cases) {
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(testing::Message() << "block " << c.blockSize.value_or(0) << ", keys " << c.keys << ", start "
                                      << start);
      std::multimap<std::uint64_t, std::uint8_t> model;
      std::vector<test::Item9> sorted;
      if (start == 1) {
        // Runs of 1 to 6 equal keys, every third key left out.
        for (std::uint64_t key = 0; key < c.keys; key += 3) {
          const unsigned run = 1 + rng() % 6;
          for (unsigned i = 0; i < run; ++i) sorted.push_back(item9(key, static_cast<std::uint8_t>(i)));
        }
        for (const test::Item9& item : sorted) model.emplace(test::keyOf(item), item.tag);
      }
      std::optional<Index9> index;
      index.emplace(space, std::span<const test::Item9>(sorted), c.blockSize);
      const auto expected = [&] {
        Pairs pairs(model.begin(), model.end());
        std::sort(pairs.begin(), pairs.end());
        return pairs;
      };
      std::uint64_t splitsSeen = index->nodeCount();
      // Steps that found their node through the directory held in memory.
      int throughDirectory = 0;
      for (int step = 0; step < c.steps; ++step) {
        ASSERT_TRUE(index->nodeDirectoryMatchesTree()) << "step " << step;
        throughDirectory += index->holdsNodeDirectory() ? 1 : 0;
        const std::uint64_t key = rng() % c.keys;
        if (rng() % 5 == 0) {
          ASSERT_EQ(index->erase(item9(key)), model.count(key) != 0) << key;
          model.erase(key);
          for (auto it = index->lowerBound(item9(key)); !it.isEnd() && test::keyOf(*it) == key; ++it) {
            model.emplace(key, (*it).tag);
          }
          continue;
        }
        const auto tag = static_cast<std::uint8_t>(100 + rng() % 100);
        const auto [first, last] = model.equal_range(key);
        const bool held = first != last;
        int made = 0;
        test::Item9 probe = item9(key, 7);
        if (rng() % 20 == 0) {
          // A maker that fails (held keys never run it): nothing of the
          // index changes.
          const Pairs before = contents(*index);
          const auto failing = [&]() -> test::Item9 {
            ++made;
            throw std::runtime_error("no item");
          };
          if (held) {
            EXPECT_FALSE(index->findOrInsert(probe, failing)) << key;
          } else {
            EXPECT_THROW(index->findOrInsert(probe, failing), std::runtime_error) << key;
          }
          EXPECT_EQ(made, held ? 0 : 1) << key;
          ASSERT_EQ(before, contents(*index)) << key;
          continue;
        }
        const bool added = index->findOrInsert(probe, [&] {
          ++made;
          return item9(key, tag);
        });
        ASSERT_EQ(added, !held) << key;
        ASSERT_EQ(made, held ? 0 : 1) << key;
        EXPECT_EQ(test::keyOf(probe), key);
        if (held) {
          EXPECT_TRUE(std::any_of(first, last, [&](const auto& stored) { return stored.second == probe.tag; }))
              << key << " gave " << int(probe.tag);
        } else {
          model.emplace(key, tag);
        }
        splitsSeen = std::max<std::uint64_t>(splitsSeen, index->nodeCount());
        if (step % 300 == 299) {
          // Reopened from its address: the same items, found the same way.
          space.commit();
          const std::uint64_t address = index->getAddress();
          index->detach();
          index.emplace(mptr(space, address), AccessFlags{}, Index9::ItemCallback{}, c.blockSize);
        }
        if (step % 100 == 0) {
          ASSERT_EQ(expected(), contents(*index));
          ASSERT_EQ(model.size(), index->size());
          ASSERT_NO_FATAL_FAILURE(test::checkIndex(*index, false));
        }
      }
      ASSERT_EQ(expected(), contents(*index));
      ASSERT_NO_FATAL_FAILURE(test::checkIndex(*index, false));
      EXPECT_GT(splitsSeen, 2u) << "the walk never spanned blocks";
      // Small blocks make trees of many nodes; default pages few.
      if (c.blockSize) {
        EXPECT_GT(throughDirectory, c.steps / 4);
        EXPECT_GT(walkedThroughDirectory, 0);
      }
    }
  }
}

// Blocks of four 9-byte items after their 12-byte header.
constexpr std::uint32_t kFourItemBlocks = 12 + 9 * 4;

// The keys 0, 4, ..., 396 filled in blocks of four items, then 1, 5, ...
// added until the index holds its node directory; `model` gets every key.
std::unique_ptr<Index9> indexHoldingItsDirectory(test::TestMemspace& space, std::set<std::uint64_t>& model) {
  std::vector<test::Item9> sorted;
  for (std::uint64_t key = 0; key < 400; key += 4) sorted.push_back(item9(key));
  auto index = std::make_unique<Index9>(space, std::span<const test::Item9>(sorted), kFourItemBlocks);
  for (const test::Item9& item : sorted) model.insert(test::keyOf(item));
  for (std::uint64_t key = 1; !index->holdsNodeDirectory() && key < 400; key += 4) {
    test::Item9 probe = item9(key);
    EXPECT_TRUE(index->findOrInsert(probe, [&] { return item9(key); })) << key;
    model.insert(key);
  }
  return index;
}

// The node directory belongs to the handle that writes the index: another
// handle's splits change the node count, and the first handle's next add
// drops its directory and descends.
TEST_F(BIndex, AnotherHandlesSplitsDropTheNodeDirectory) {
  std::set<std::uint64_t> model;
  const std::unique_ptr<Index9> made = indexHoldingItsDirectory(space, model);
  Index9& first = *made;
  const auto add = [&](Index9& index, std::uint64_t key) {
    test::Item9 probe = item9(key);
    ASSERT_EQ(index.findOrInsert(probe, [&] { return item9(key); }), model.insert(key).second) << key;
  };
  ASSERT_TRUE(first.holdsNodeDirectory());
  Index9 second(mptr(space, first.getAddress()), AccessFlags{}, Index9::ItemCallback{}, kFourItemBlocks);
  const std::uint64_t nodes = first.nodeCount();
  for (std::uint64_t key = 2; second.nodeCount() == nodes; key += 4) ASSERT_NO_FATAL_FAILURE(add(second, key));
  const auto walk = [](const Index9& index) {
    std::vector<std::uint64_t> keys;
    for (auto it = index.begin(); !it.isEnd(); index.advance(it)) keys.push_back(test::keyOf(*it));
    return keys;
  };
  // A walk of the first handle steps across the new node, not through its
  // directory.
  EXPECT_EQ(std::vector<std::uint64_t>(model.begin(), model.end()), walk(first));
  for (std::uint64_t key = 3; key < 400; key += 4) ASSERT_NO_FATAL_FAILURE(add(first, key));
  std::vector<std::uint64_t> keys;
  for (auto it = first.begin(); !it.isEnd(); ++it) keys.push_back(test::keyOf(*it));
  EXPECT_EQ(std::vector<std::uint64_t>(model.begin(), model.end()), keys);
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(first));
  // Walks by either handle, each after the other's adds (advance steps
  // through the directory when the handle holds a current one): the model.
  for (Index9* index : {&first, &second}) {
    ASSERT_NO_FATAL_FAILURE(add(second, 401 + 2 * index->nodeCount()));
    EXPECT_EQ(std::vector<std::uint64_t>(model.begin(), model.end()), walk(*index));
  }
}

// Another handle raises a node's key (its block's first item erased): the
// node count stays, so the first handle keeps its directory, whose entry of
// that node now names the old key. A walk that starts in that node does not
// find it there: it steps by the tree, and the directory is dropped.
TEST_F(BIndex, AWalkFromANodeReKeyedByAnotherHandleFollowsTheTree) {
  std::set<std::uint64_t> model;
  const std::unique_ptr<Index9> made = indexHoldingItsDirectory(space, model);
  Index9& first = *made;
  ASSERT_TRUE(first.holdsNodeDirectory());
  // The keys of each node's block, in order.
  std::vector<std::vector<std::uint64_t>> blocks;
  sg_node_ptr node;
  for (auto it = first.begin(); !it.isEnd(); ++it) {
    if (blocks.empty() || it.getNode() != node) blocks.emplace_back();
    node = it.getNode();
    blocks.back().push_back(test::keyOf(*it));
  }
  ASSERT_GT(blocks.size(), 4u);
  // The last block: with no block after it, one item fewer merges nothing.
  const std::vector<std::uint64_t>& last = blocks.back();
  ASSERT_GE(last.size(), 2u);
  Index9 second(mptr(space, first.getAddress()), AccessFlags{}, Index9::ItemCallback{}, kFourItemBlocks);
  const std::uint64_t nodes = first.nodeCount();
  ASSERT_TRUE(second.erase(item9(last[0])));
  model.erase(last[0]);
  ASSERT_EQ(nodes, second.nodeCount());
  ASSERT_TRUE(first.holdsNodeDirectory());
  std::vector<std::uint64_t> walked;
  for (auto it = first.lowerBound(item9(last[1])); !it.isEnd(); first.advance(it)) {
    walked.push_back(test::keyOf(*it));
  }
  EXPECT_EQ(std::vector<std::uint64_t>(model.lower_bound(last[1]), model.end()), walked);
  EXPECT_FALSE(first.holdsNodeDirectory());
}

TEST_F(BIndex, EraseIfDropsEmptiedBlocksAndMergesNeighbours) {
  std::uint64_t callbacks = 0;
  Index index = filled(range(0, 200), blockFor(16), [&](const UniqueAddress&) { ++callbacks; });
  const std::uint64_t nodes = index.nodeCount();
  std::uint64_t reported = 0;
  EXPECT_EQ(162u, index.eraseIf([](const UniqueAddress& i) { return i.getValue() % 4 != 0 || i.getValue() > 150; },
                                [&](const UniqueAddress&) { ++reported; }));
  EXPECT_EQ(162u, callbacks);
  EXPECT_EQ(162u, reported);
  EXPECT_EQ(range(0, 151, 4), valuesOf(index));
  EXPECT_LT(index.nodeCount(), nodes / 2);
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(index));
  for (const BlockShape& shape : test::shapesOf(index)) EXPECT_GT(shape.size, 0u);
}

TEST_F(BIndex, ReopenAndCopyIntoAnotherMemspace) {
  std::uint64_t callbacks = 0;
  Index index = filled(range(0, 5000, 7), std::nullopt, [&](const UniqueAddress&) { ++callbacks; });
  space.commit();
  index.detach();

  Index reopened(mptr(space, index.getAddress()));
  EXPECT_EQ(valuesOf(index), valuesOf(reopened));
  EXPECT_EQ(index.size(), reopened.size());
  EXPECT_EQ(index.nodeCount(), reopened.nodeCount());

  test::TestMemspace other;
  Index copy = index.copyInto(other);
  EXPECT_EQ(&other, &copy.getMemspace());
  EXPECT_EQ(valuesOf(index), valuesOf(copy));
  EXPECT_EQ(index.size(), copy.size());
  EXPECT_EQ(index.getStorageStats().total(), copy.getStorageStats().total());
  EXPECT_EQ(test::shapesOf(index), test::shapesOf(copy));
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(copy));
  copy.erase(ua(7));
  EXPECT_EQ(1u, callbacks) << "the copy carries the item callback";
  EXPECT_TRUE(index.contains(ua(7)));
  other.commit();
}

// Built from a sorted range, a run of equal items can end one block and
// fill the next ones, whose nodes then share its key. Bulk passes take what
// belongs to each block and always end; a split links its new node right
// after the split one, also among nodes with equal keys.
TEST_F(BIndex, BulkPassesOverRunsThatStraddleBlocks) {
  // 1 2 3 4 5 6 9 9 | 9 9 9 9 9 9 9 10
  std::vector<std::uint64_t> values = {1, 2, 3, 4, 5, 6};
  values.insert(values.end(), 9, 9);
  values.push_back(10);
  struct Case {
    std::vector<std::uint64_t> keys;
    std::uint64_t erased;
  };
  const Case cases[] = {{{9}, 1}, {{9, 9, 9}, 3}, {std::vector<std::uint64_t>(9, 9), 9},
                        {std::vector<std::uint64_t>(12, 9), 9}, {{8, 9, 9, 10, 11}, 3}, {{6, 9, 10}, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.keys.size() << " keys, " << c.erased << " erased");
    Index index(space, uas(values), blockFor(8));
    ASSERT_EQ(std::vector<BlockShape>({{8, 8}, {8, 8}}), test::shapesOf(index));
    std::vector<UniqueAddress> keys = uas(c.keys);
    EXPECT_EQ(c.erased, index.bulkErase(keys));
    std::multiset<std::uint64_t> expected(values.begin(), values.end());
    for (std::uint64_t k : c.keys) {
      if (const auto at = expected.find(k); at != expected.end()) expected.erase(at);
    }
    EXPECT_EQ(std::vector<std::uint64_t>(expected.begin(), expected.end()), valuesOf(index));
    ASSERT_NO_FATAL_FAILURE(test::checkIndex(index, false));
  }

  // 0 0 0 0 | 0 0 0 0 | 3 3 3 3 | 3 3 3 3 | 3 3 5 5 | 5 5 5 5 | 5 5 5 5:
  // splitting the second block puts a node keyed 3 before the other two.
  values.assign(8, 0);
  values.insert(values.end(), 10, 3);
  values.insert(values.end(), 10, 5);
  Index index(space, uas(values), blockFor(4));
  std::vector<UniqueAddress> batch = uas({1, 4, 5, 3, 0});
  EXPECT_EQ(std::make_pair(5u, 5u), index.bulkInsert(batch, false, false));
  for (std::uint64_t v : {1, 4, 5, 3, 0}) values.push_back(v);
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, valuesOf(index));
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(index, false));
  for (std::uint64_t v : {2, 3, 4, 0}) index.insert(ua(v));
  for (std::uint64_t v : {2, 3, 4, 0}) values.push_back(v);
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, valuesOf(index));
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(index, false));

  // 0 0 0 3 | 3 3 3 3 | 3 5 5 5: an insert splits the full first block
  // before the 3, and the new node keyed 3 comes second, not last.
  Index single(space, uas({0, 0, 0, 3, 3, 3, 3, 3, 3, 5, 5, 5}), blockFor(4));
  single.insert(ua(1));
  EXPECT_EQ(std::vector<std::uint64_t>({0, 0, 0, 1, 3, 3, 3, 3, 3, 3, 5, 5, 5}), valuesOf(single));
  EXPECT_EQ(std::vector<BlockShape>({{8, 3}, {8, 1}, {8, 1}, {8, 4}, {8, 4}}), test::shapesOf(single));
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(single, false));
}

// A DRAM space maps no record beyond its page: a block left full by a bulk
// insert or a sorted range splits before the next insert instead of
// growing past the page.
TEST(BIndexDram, ABlockLeftFullSplitsInsteadOfOutgrowingThePage) {
  DRAM_Pair pair{std::make_shared<DRAM_Prefix>(4096), std::make_shared<DRAM_Allocator>(4096)};
  Memspace dram;
  DRAMSpace::create(dram, pair);
  Index bulk(dram);
  ASSERT_EQ(510u, bulk.getNodeCapacity());
  std::vector<UniqueAddress> batch = uas(range(0, 1020, 2));
  bulk.bulkInsert(batch, true, false);
  ASSERT_EQ(std::vector<BlockShape>({{510, 510}}), test::shapesOf(bulk));
  bulk.insert(ua(1));
  EXPECT_EQ(std::vector<BlockShape>({{510, 508}, {510, 3}}), test::shapesOf(bulk));
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(bulk));

  Index appended(dram, uas(range(0, 1020)));
  ASSERT_EQ(std::vector<BlockShape>({{510, 510}, {510, 510}}), test::shapesOf(appended));
  appended.insert(ua(1020));
  appended.insert(ua(300));
  EXPECT_EQ(std::vector<BlockShape>({{510, 256}, {510, 255}, {510, 507}, {510, 4}}), test::shapesOf(appended));
  std::vector<std::uint64_t> expected = range(0, 1021);
  expected.insert(expected.begin() + 301, 300);
  EXPECT_EQ(expected, valuesOf(appended));
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(appended, false));
}

// A block header or a block address that does not fit its record is damage:
// every road to the block refuses it by name before reading an item.
TEST_F(BIndex, DamagedBlockHeadersAndAddressesAreRefused) {
  struct Damage {
    const char* what;
    // Damages the block holding 20 (or its node); returns the message's start.
    std::function<std::string(Index&, const sg_node_ptr&)> apply;
    bool readersOnly;  // only the iterators, which read its items, refuse it
  };
  const auto header = [&](std::uint64_t block, std::size_t offset, std::uint32_t value) {
    v_object<o_sorted_vector> record(mptr(space, block));
    storeLE(reinterpret_cast<std::byte*>(record.modify()) + offset, value);
  };
  const Damage damages[] = {
      {"size above capacity",
       [&](Index&, const sg_node_ptr& node) {
         const std::uint64_t block = Index::format::block(node);
         header(block, 4, 9);
         return "Corrupted v_bindex data block found at " + std::to_string(block) + ": size 9, capacity 8";
       },
       false},
      {"capacity beyond the record",
       [&](Index&, const sg_node_ptr& node) {
         const std::uint64_t block = Index::format::block(node);
         header(block, 0, 4000);
         return "Corrupted v_bindex data block found at " + std::to_string(block) + ": size ";
       },
       false},
      {"no block address",
       [&](Index&, const sg_node_ptr& node) {
         Index::format::setBlock(node, 0);
         return "Corrupted v_bindex node found at " + std::to_string(node.getAddress()) + ": no data block";
       },
       false},
      {"empty block",
       [&](Index&, const sg_node_ptr& node) {
         const std::uint64_t block = Index::format::block(node);
         header(block, 4, 0);
         return "Corrupted v_bindex data block found at " + std::to_string(block) + ": no item";
       },
       true},
  };
  struct Road {
    const char* name;
    std::function<void(Index&)> go;
    bool reader;
  };
  const Road roads[] = {
      {"find", [](Index& i) { i.find(ua(20)); }, false},
      {"insert", [](Index& i) { i.insert(ua(21)); }, false},
      {"erase", [](Index& i) { i.erase(ua(20)); }, false},
      {"bulkErase", [](Index& i) { std::vector<UniqueAddress> k = uas({20}); i.bulkErase(k); }, false},
      {"bulkInsert", [](Index& i) { std::vector<UniqueAddress> k = uas({21}); i.bulkInsert(k, true, false); }, false},
      {"walk", [](Index& i) { for (auto it = i.begin(); !it.isEnd(); ++it) *it; }, true},
      {"walk back", [](Index& i) { auto it = i.end(); for (--it; !it.isEnd(); --it) *it; }, true},
      {"walk by the index", [](Index& i) { for (auto it = i.begin(); !it.isEnd(); i.advance(it)) *it; }, true},
      {"join", [](Index& i) { i.beginJoin(1).join(ua(20), 1); }, true},
      {"join back", [](Index& i) { i.beginJoin(-1).join(ua(21), -1); }, true},
  };
  for (const Damage& damage : damages) {
    for (const Road& road : roads) {
      if (damage.readersOnly && !road.reader) continue;
      SCOPED_TRACE(::testing::Message() << damage.what << ", " << road.name);
      Index index = filled(range(0, 64, 2), blockFor(8));
      ASSERT_GT(index.nodeCount(), 3u);
      sg_node_ptr node = index.find(ua(20)).getNode();
      ASSERT_NE(node, index.getTree().begin()) << "a block inside the index";
      const std::string expected = damage.apply(index, node);
      const std::string message = test::messageOf<InternalException>([&] { road.go(index); });
      EXPECT_EQ(expected, message.substr(0, expected.size()));
    }
  }

  // Links turned round, which a walk would follow for ever: the index's
  // step refuses to go back or to stay.
  for (const bool toItself : {false, true}) {
    SCOPED_TRACE(toItself ? "a node its own parent" : "a right link back to the first node");
    Index index = filled(range(0, 64, 2), blockFor(8));
    const sg_node_ptr node = index.find(ua(20)).getNode();
    const std::uint64_t first = index.getTree().begin().getAddress();
    ASSERT_NE(node.getAddress(), first);
    if (toItself) {
      node.setRight(0);
      node.setParent(node.getAddress());
    } else {
      node.setRight(first);
    }
    const std::string expected = "Corrupted v_bindex node found at " + std::to_string(node.getAddress());
    const std::string message = test::messageOf<InternalException>([&] {
      for (auto it = index.begin(); !it.isEnd(); index.advance(it)) *it;
    });
    EXPECT_EQ(expected, message.substr(0, expected.size()));
  }

  // A root record without its tree head is refused on open.
  Index index = filled(range(0, 10));
  space.commit();
  {
    v_object<o_bindex_container> root(mptr(space, index.getAddress()));
    storeLE(reinterpret_cast<std::byte*>(root.modify()) + 10, std::uint64_t{0});
  }
  EXPECT_EQ("Corrupted v_bindex found at " + std::to_string(index.getAddress()) + ": no tree head\n",
            test::messageOf<InternalException>([&] { Index(mptr(space, index.getAddress())); }));
}

}  // namespace
}  // namespace kvl

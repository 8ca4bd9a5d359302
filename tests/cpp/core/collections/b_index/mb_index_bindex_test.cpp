// The b-index kind of the morphing index: its blocks follow the page-sized
// node capacity (510 items on 4 KiB pages) through the index's own single
// inserts and erases, and a block left full by a bulk load takes one more
// item without writing past its record.
#include <gtest/gtest.h>

#include <vector>

#include "core/collections/b_index/bindex_check.hpp"
#include "core/collections/b_index/mb_test_support.hpp"

namespace kvl {
namespace {

using test::BlockShape;
using test::Kind;
using test::MBBIndex;
using test::MBIndex;
using test::iota;
using test::ua;
using test::valuesOf;

std::vector<BlockShape> shapes(Memspace& space, const MBIndex& index) {
  return test::shapesOf(test::bindexOf(space, index));
}

MBIndex emptyBIndex(Memspace& space) {
  MBIndex index(space, 48);
  index.createNew();
  index.morphToBIndex();
  return index;
}

TEST(MorphingBIndexKind, BlocksGrowToThePageAndSplit) {
  test::TestMemspace space(test::spaceOptions());
  MBIndex index = emptyBIndex(space);
  std::vector<std::uint32_t> capacities;
  // Even items, so that odd ones fit between them later.
  for (std::uint64_t v = 2; v <= 1018; v += 2) {
    index.morphToAndInsert(ua(v));
    const std::uint32_t capacity = shapes(space, index).front().capacity;
    if (capacities.empty() || capacities.back() != capacity) capacities.push_back(capacity);
  }
  EXPECT_EQ(std::vector<std::uint32_t>({8, 16, 32, 64, 128, 256, 510}), capacities);
  EXPECT_EQ(40u + 40u + 12u + 8u * 510u, index.getStorageSize());
  index.morphToAndInsert(ua(1020));  // the 510th item: the last block keeps all but 3
  EXPECT_EQ(std::vector<BlockShape>({{510, 507}, {510, 3}}), shapes(space, index));

  // An inner block brought to 510 items splits after 510 / 2 + 1.
  for (std::uint64_t v : {1, 3, 5}) index.morphToAndInsert(ua(v));
  EXPECT_EQ(std::vector<BlockShape>({{510, 256}, {510, 254}, {510, 3}}), shapes(space, index));
  // Below every item: the first node's key follows.
  index.morphToAndInsert(ua(0));
  const MBBIndex bindex = test::bindexOf(space, index);
  EXPECT_EQ(0u, MBBIndex::format::key(bindex.getTree().begin()).getValue());
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(bindex));
  EXPECT_EQ(514u, index.size());
}

TEST(MorphingBIndexKind, ErasesRaiseKeysDropNodesMergeAndShrink) {
  test::TestMemspace space(test::spaceOptions(128));  // 14 items per block
  MBIndex index = emptyBIndex(space);
  test::fill(index, iota(10, 150, 10));
  ASSERT_EQ(std::vector<BlockShape>({{14, 11}, {14, 3}}), shapes(space, index));

  index.morphToAndErase(ua(120));  // the first item of the last block
  MBBIndex bindex = test::bindexOf(space, index);
  EXPECT_EQ(130u, MBBIndex::format::key(test::nodesOf(bindex)[1]).getValue());
  index.morphToAndErase(ua(130));
  index.morphToAndErase(ua(140));  // the block empties: its node goes
  EXPECT_EQ(std::vector<BlockShape>({{14, 11}}), shapes(space, index));
  EXPECT_EQ(2u + 2u, space.allocator().getLiveCount());

  test::fill(index, {120, 130, 140});
  ASSERT_EQ(std::vector<BlockShape>({{14, 11}, {14, 3}}), shapes(space, index));
  index.morphToAndErase(ua(50));  // 10 + 3 items fit in one block
  EXPECT_EQ(std::vector<BlockShape>({{14, 13}}), shapes(space, index));

  test::TestMemspace pages(test::spaceOptions());  // 4 KiB pages: one block for 17 items
  MBIndex lone = emptyBIndex(pages);
  test::fill(lone, iota(1, 18));
  ASSERT_EQ(std::vector<BlockShape>({{32, 17}}), shapes(pages, lone));
  lone.morphToAndErase(ua(17));
  EXPECT_EQ(std::vector<BlockShape>({{16, 16}}), shapes(pages, lone));
  for (std::uint64_t v = 16; v >= 3; --v) lone.morphToAndErase(ua(v));
  EXPECT_EQ(std::vector<BlockShape>({{8, 2}}), shapes(pages, lone));
  EXPECT_EQ(Kind::BIndex, lone.getIndexType());
}

// A bulk load leaves blocks holding the node capacity. The b-index's rule
// for one more item: the block splits first and the item goes into its
// half, so no block outgrows its page and no item is written past a
// block's record.
TEST(MorphingBIndexKind, InsertIntoABlockLeftFull) {
  test::TestMemspace space(test::spaceOptions());
  MBIndex index = emptyBIndex(space);
  const test::Pairs pairs(iota(2, 1022, 2));
  auto range = pairs.range();
  EXPECT_EQ(std::make_pair(510u, 510u), index.bulkInsert(range));
  ASSERT_EQ(std::vector<BlockShape>({{510, 510}}), shapes(space, index));

  index.morphToAndInsert(ua(1));
  index.morphToAndInsert(ua(2001));
  const MBBIndex bindex = test::bindexOf(space, index);
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(bindex));
  for (const BlockShape& shape : test::shapesOf(bindex)) EXPECT_LE(shape.size, shape.capacity);
  std::vector<std::uint64_t> expected = iota(2, 1022, 2);
  expected.insert(expected.begin(), 1);
  expected.push_back(2001);
  EXPECT_EQ(expected, valuesOf(index));
  space.commit();
  EXPECT_EQ(expected, valuesOf(MBIndex(space, index.getAddress(), Kind::BIndex, 48)));
}

}  // namespace
}  // namespace kvl

// Bulk operations of the morphing index through the input range over
// (tag, item) pairs, with short and long tag keys: every kind's facet, and the b-index's bulk insert and
// erase with their block rules.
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
using test::internalMessage;
using test::iota;
using test::ua;
using test::valuesOf;

using BIndexFacet = bindex::IContainerInputRange<MBBIndex, UniqueAddress>;

// The range over one-word (short tag) and two-word (long tag) keys.
template <typename K>
class MorphingBIndexBulk : public ::testing::Test {};
using TagKeys = ::testing::Types<TagAddress, num_pack<std::uint64_t, 2>>;
TYPED_TEST_SUITE(MorphingBIndexBulk, TagKeys);

// An index of the kind holding 10, 20, ... (kinds 5 and 6 hold `count`).
MBIndex makeIndex(Memspace& space, Kind kind, std::uint64_t count = 0) {
  MBIndex index(space, 48);
  index.createNew();
  if (kind == Kind::SortedVector) index.morphToSortedVector();
  if (kind == Kind::BIndex) index.morphToBIndex();
  if (kind < Kind::SortedVector) count = static_cast<std::uint64_t>(kind);
  for (std::uint64_t i = 1; i <= count; ++i) {
    if (kind >= Kind::SortedVector) {
      index.insert(ua(i * 10));
    } else {
      index.morphToAndInsert(ua(i * 10));
    }
  }
  return index;
}

TYPED_TEST(MorphingBIndexBulk, ImmutableKindsRefuseNonEmptyRanges) {
  using Pairs = test::PairsOf<TypeParam>;
  test::TestMemspace space(test::spaceOptions());
  const Pairs some({15, 20});
  const Pairs none({});
  for (Kind kind : {Kind::EmptyIndex, Kind::IttyIndex, Kind::SortedSequence2, Kind::SortedSequence3,
                    Kind::SortedSequence4}) {
    MBIndex index = makeIndex(space, kind);
    const std::vector<std::uint64_t> before = valuesOf(index);
    auto range = some.range();
    EXPECT_EQ("Insert not supported in immutable container", internalMessage([&] { index.bulkInsert(range); }));
    EXPECT_EQ("Erase not supported in immutable container", internalMessage([&] { index.bulkErase(range); }));
    auto empty = none.range();
    EXPECT_EQ(std::make_pair(0u, 0u), index.bulkInsert(empty));
    EXPECT_EQ(0u, index.bulkErase(empty));
    EXPECT_EQ(before, valuesOf(index));
    EXPECT_EQ(kind, index.getIndexType());
  }
}

TYPED_TEST(MorphingBIndexBulk, CountsOfEveryKindStopAtTheLimit) {
  using Pairs = test::PairsOf<TypeParam>;
  test::TestMemspace space(test::spaceOptions());
  // Held by every kind below: 10 .. 10 * size.
  const Pairs pairs({5, 10, 15, 20, 25, 30, 40, 50, 55});
  struct Case {
    Kind kind;
    std::uint64_t count;
    std::uint64_t absent;
    std::uint64_t present;
  };
  const Case cases[] = {
      {Kind::EmptyIndex, 0, 9, 0},      {Kind::IttyIndex, 1, 8, 1},       {Kind::SortedSequence2, 2, 7, 2},
      {Kind::SortedSequence3, 3, 6, 3}, {Kind::SortedSequence4, 4, 5, 4}, {Kind::SortedVector, 5, 4, 5},
      {Kind::BIndex, 40, 4, 5},
  };
  for (const Case& c : cases) {
    MBIndex index = makeIndex(space, c.kind, c.count);
    auto range = pairs.range();
    EXPECT_EQ(c.absent, index.countNew(range, 100)) << int(c.kind);
    EXPECT_EQ(c.present, index.countExisting(range, 100)) << int(c.kind);
    EXPECT_EQ(std::min<std::uint64_t>(c.absent, 3), index.countNew(range, 3)) << int(c.kind);
    EXPECT_EQ(std::min<std::uint64_t>(c.present, 2), index.countExisting(range, 2)) << int(c.kind);
    EXPECT_EQ(0u, index.countNew(range, 0)) << int(c.kind);
  }
}

// Present items and repeats within the range are neither inserted, counted
// nor called back; the vector grows by the new items only.
TYPED_TEST(MorphingBIndexBulk, InsertSkipsPresentItemsAndRepeats) {
  using Pairs = test::PairsOf<TypeParam>;
  test::TestMemspace space(test::spaceOptions());
  const Pairs pairs({5, 10, 25, 25, 30, 35, 35, 60});
  for (Kind kind : {Kind::SortedVector, Kind::BIndex}) {
    MBIndex index = makeIndex(space, kind, 3);  // 10 20 30
    std::vector<std::uint64_t> seen;
    auto range = pairs.range();
    const auto result = index.bulkInsert(range, [&](const UniqueAddress& item) { seen.push_back(item.getValue()); });
    EXPECT_EQ(std::make_pair(8u, 4u), result) << int(kind);
    EXPECT_EQ(std::vector<std::uint64_t>({5, 25, 35, 60}), seen) << int(kind);
    EXPECT_EQ(std::vector<std::uint64_t>({5, 10, 20, 25, 30, 35, 60}), valuesOf(index)) << int(kind);
    if (kind == Kind::SortedVector) {
      EXPECT_EQ(12u + 8u * 8u, index.getStorageSize()) << "3 held and 4 new items fit the 8 slots";
    } else {
      EXPECT_EQ(7u, index.size());
      ASSERT_NO_FATAL_FAILURE(test::checkIndex(test::bindexOf(space, index)));
    }

    // Erase: absent keys are skipped, held ones called back.
    seen.clear();
    const Pairs erase({1, 10, 11, 35, 60, 61});
    auto eraseRange = erase.range();
    EXPECT_EQ(3u, index.bulkErase(eraseRange, [&](const UniqueAddress& item) { seen.push_back(item.getValue()); }));
    EXPECT_EQ(std::vector<std::uint64_t>({10, 35, 60}), seen);
    EXPECT_EQ(std::vector<std::uint64_t>({5, 20, 25, 30}), valuesOf(index)) << int(kind);
    if (kind == Kind::SortedVector) {
      EXPECT_EQ(12u + 8u * 8u, index.getStorageSize()) << "a vector never shrinks here";
    }
  }

  // 40 held items given 1,000 times over: nothing new, no growth.
  MBIndex vector = makeIndex(space, Kind::SortedVector, 40);
  ASSERT_EQ(12u + 8u * 64u, vector.getStorageSize());
  std::vector<std::uint64_t> again;
  for (int i = 0; i < 25; ++i) {
    for (std::uint64_t v = 10; v <= 400; v += 10) again.push_back(v);
  }
  const Pairs held(again);
  auto heldRange = held.range();
  EXPECT_EQ(std::make_pair(1000u, 0u), vector.bulkInsert(heldRange));
  EXPECT_EQ(12u + 8u * 64u, vector.getStorageSize());
}

// The first bulk insert into an empty b-index makes one node keyed by the
// smallest item, with a block of 8 slots that grows as needed; an item below
// every other lowers the first node's key.
TYPED_TEST(MorphingBIndexBulk, BIndexGrowsFromItsFirstNode) {
  using Pairs = test::PairsOf<TypeParam>;
  test::TestMemspace space(test::spaceOptions());
  MBIndex index = makeIndex(space, Kind::BIndex);
  const Pairs first({30, 40, 50, 60});
  auto range = first.range();
  EXPECT_EQ(std::make_pair(4u, 4u), index.bulkInsert(range));
  MBBIndex bindex = test::bindexOf(space, index);
  EXPECT_EQ(std::vector<BlockShape>({{8, 4}}), test::shapesOf(bindex));
  EXPECT_EQ(30u, MBBIndex::format::key(bindex.getTree().begin()).getValue());

  const Pairs more(iota(1, 12));
  auto moreRange = more.range();
  EXPECT_EQ(std::make_pair(11u, 11u), index.bulkInsert(moreRange));
  bindex = test::bindexOf(space, index);
  EXPECT_EQ(std::vector<BlockShape>({{16, 15}}), test::shapesOf(bindex));
  EXPECT_EQ(1u, MBBIndex::format::key(bindex.getTree().begin()).getValue());
  EXPECT_EQ(40u + 40u + 12u + 8u * 16u, index.getStorageSize());
  EXPECT_EQ(15u, index.size());
}

// With 10 items per block: a full last block splits 6 / 4, a full inner
// block 5 / 5, and the run goes on into the block it belongs to.
TYPED_TEST(MorphingBIndexBulk, BIndexSplitsFullBlocks) {
  using Pairs = test::PairsOf<TypeParam>;
  test::TestMemspace space(test::spaceOptions());
  MBBIndex bindex(space, 12 + 8 * 10);
  ASSERT_EQ(10u, bindex.getNodeCapacity());
  const auto insert = [&](const std::vector<std::uint64_t>& values) {
    const Pairs pairs(values);
    auto range = pairs.range();
    return static_cast<BIndexFacet&>(range).bulkInsert(bindex, {}).second;
  };
  EXPECT_EQ(10u, insert(iota(10, 110, 10)));
  EXPECT_EQ(std::vector<BlockShape>({{10, 10}}), test::shapesOf(bindex));
  EXPECT_EQ(1u, insert({1000}));
  EXPECT_EQ(std::vector<BlockShape>({{10, 6}, {10, 5}}), test::shapesOf(bindex));
  EXPECT_EQ(4u, insert({11, 12, 13, 14}));
  EXPECT_EQ(std::vector<BlockShape>({{10, 10}, {10, 5}}), test::shapesOf(bindex));
  EXPECT_EQ(1u, insert({15}));
  EXPECT_EQ(std::vector<BlockShape>({{10, 6}, {10, 5}, {10, 5}}), test::shapesOf(bindex));
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(bindex));
  EXPECT_EQ(16u, bindex.size());
}

TYPED_TEST(MorphingBIndexBulk, BIndexEraseDropsEmptiedNodesAndShrinksALoneBlock) {
  using Pairs = test::PairsOf<TypeParam>;
  test::TestMemspace space(test::spaceOptions());
  MBBIndex bindex(space, 12 + 8 * 64);
  const auto run = [&](const std::vector<std::uint64_t>& values, bool insert) -> std::uint64_t {
    const Pairs pairs(values);
    auto range = pairs.range();
    auto& facet = static_cast<BIndexFacet&>(range);
    return insert ? facet.bulkInsert(bindex, {}).second : facet.bulkErase(bindex, {});
  };
  run(iota(1, 71), true);
  ASSERT_EQ(std::vector<BlockShape>({{64, 60}, {64, 10}}), test::shapesOf(bindex));

  // Absent keys, some below every item: nothing changes.
  EXPECT_EQ(0u, run({0, 100, 200}, false));
  EXPECT_EQ(70u, bindex.size());
  EXPECT_EQ(std::vector<BlockShape>({{64, 60}, {64, 10}}), test::shapesOf(bindex));

  // The second block empties and its node goes; the lone block left then
  // shrinks to the smallest power of two that holds its items.
  EXPECT_EQ(61u, run(iota(10, 71), false));
  EXPECT_EQ(std::vector<BlockShape>({{16, 9}}), test::shapesOf(bindex));
  EXPECT_EQ(9u, bindex.size());
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(bindex));
}

}  // namespace
}  // namespace kvl

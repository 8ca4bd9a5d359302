// The join iterators of the morphing index: the examples of each iterator
// family, the refusals, and every operation of every kind against a model
// over a std::vector.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "core/collections/b_index/mb_join_model.hpp"
#include "core/collections/b_index/mb_test_support.hpp"
#include "support/TestMemspace.hpp"

namespace kvl {
namespace {

using test::Kind;
using test::MBIndex;
using test::internalMessage;
using test::ua;

using test::kArrayBoundRefusal;
using test::kBIndexBoundRefusal;

std::uint64_t at(const MBIndex::Iterator& it) { return (*it).getValue(); }

// An index of the given kind holding the values (kinds 5 and 6 at any size).
MBIndex makeIndex(Memspace& space, Kind kind, const std::vector<std::uint64_t>& values) {
  MBIndex index(space, 48);
  test::fillJoinIndex(index, kind, values, ua);
  return index;
}

// Direction -1 starts at the largest item, and the two step operators keep their meaning by value:
// -- moves to smaller items, ++ back to larger ones.
TEST(MorphingBIndexJoin, DescendingSequenceExamples) {
  test::TestMemspace space(test::spaceOptions());
  MBIndex index = makeIndex(space, Kind::SortedSequence3, {20, 10, 30});

  auto it = index.beginJoin(-1);
  EXPECT_EQ(30u, at(it));
  EXPECT_EQ(20u, at(--it));
  EXPECT_EQ(10u, at(--it));
  EXPECT_EQ(20u, at(++it));
  // Returns to 10, the smallest item, so that the next step down runs off the end.
  --it;
  EXPECT_TRUE((--it).isEnd());

  it = index.beginJoin(-1);
  // Descending, peek gives the nearest item at or below the key, 20 for 25, and leaves the
  // iterator on 30; join moves it there instead.
  EXPECT_EQ(20u, it.peek(ua(25))->getValue());
  EXPECT_FALSE(it.peek(ua(5)).has_value());
  EXPECT_EQ(30u, at(it));
  EXPECT_TRUE(it.join(ua(25), -1));
  EXPECT_EQ(20u, at(it));
  EXPECT_FALSE(it.join(ua(5), -1));
  EXPECT_TRUE(it.isEnd());

  it = index.beginJoin(-1);
  // Stops on 20, the last item not below 15, rather than passing the bound to 10.
  it.joinBound(ua(15));
  EXPECT_EQ(20u, at(it));

  it = index.beginJoin(-1);
  EXPECT_FALSE(it.isLimited());
  EXPECT_TRUE(it.limitBy(ua(15)));
  EXPECT_TRUE(it.isLimited());
  EXPECT_EQ(15u, it.getLimitKey()->getValue());
  EXPECT_EQ(20u, at(--it));
  EXPECT_TRUE((--it).isEnd());  // 10 lies beyond the limit 15
  EXPECT_EQ(kArrayBoundRefusal, internalMessage([&] { it.joinBound(ua(15)); }));

  it = index.beginJoin(-1);
  // Walking down, the limit is a lower bound; the current item 30 is already below 35, so the call
  // fails and ends the iterator.
  EXPECT_FALSE(it.limitBy(ua(35)));
  EXPECT_TRUE(it.isEnd());
  EXPECT_FALSE(it.limitBy(ua(35)));  // at end: nothing left inside the limit, as in the b-index
}

TEST(MorphingBIndexJoin, IttyAndEmptyIterators) {
  test::TestMemspace space(test::spaceOptions());
  MBIndex itty = makeIndex(space, Kind::IttyIndex, {7});
  for (int direction : {1, -1}) {
    auto it = itty.beginJoin(direction);
    // With a single item, ++ reaches the end in either direction.
    EXPECT_EQ(7u, at(it));
    EXPECT_FALSE(it.nextKeyEquals());
    EXPECT_TRUE((++it).isEnd());
  }

  MBIndex empty = makeIndex(space, Kind::EmptyIndex, {});
  auto it = empty.beginJoin(1);
  const std::string outOfBounds = "increment out of bounds with empty const iterator";
  // On the empty kind only stepping and dereferencing raise an error; the calls from stop() on
  // must return quietly with a negative answer.
  EXPECT_EQ(outOfBounds, internalMessage([&] { ++it; }));
  EXPECT_EQ(outOfBounds, internalMessage([&] { --it; }));
  EXPECT_EQ("attempt to dereference end iterator", internalMessage([&] { *it; }));
  EXPECT_TRUE(it.isEnd());
  it.stop();
  it.joinBound(ua(3));
  EXPECT_FALSE(it.join(ua(3), 1));
  EXPECT_FALSE(it.limitBy(ua(3)));
  EXPECT_FALSE(it.isLimited());
  EXPECT_FALSE(it.nextKeyEquals());
  EXPECT_FALSE(it.peek(ua(3)).has_value());
  EXPECT_EQ(nullptr, it.getLimitKey());
  EXPECT_TRUE(it.clone().isEnd());
}

TEST(MorphingBIndexJoin, BIndexCrossesNodesAndClonesIndependently) {
  // 128-byte pages: 14 items per block.
  test::TestMemspace space(test::spaceOptions(128));
  const std::vector<std::uint64_t> values = test::iota(1, 101);
  MBIndex index = makeIndex(space, Kind::BIndex, values);
  // At most 14 items fit in a block, so 100 items need at least 8 nodes and the walks below must
  // cross node borders.
  ASSERT_GT(test::bindexOf(space, index).nodeCount(), 3u);

  std::vector<std::uint64_t> seen;
  for (auto it = index.beginJoin(1); !it.isEnd(); ++it) seen.push_back(at(it));
  EXPECT_EQ(values, seen);

  auto it = index.beginJoin(1);
  ASSERT_TRUE(it.join(ua(40), 1));
  auto copy = it.clone();
  // The 31 items from 40 to 70 span at least three blocks, so the original changes node while the
  // clone must stay on 40.
  for (int i = 0; i < 30; ++i) ++it;
  EXPECT_EQ(70u, at(it));
  EXPECT_EQ(40u, at(copy));
  EXPECT_EQ(41u, at(++copy));

  EXPECT_EQ(kBIndexBoundRefusal, internalMessage([&] {
              // 70 lies inside the limit 90, so the iterator is limited but not at its end when
              // joinBound is called.
              it.limitBy(ua(90));
              it.joinBound(ua(50));
            }));
  auto done = index.beginJoin(1);
  done.stop();
  EXPECT_FALSE(done.limitBy(ua(10)));  // the b-index iterator answers false at end
}

struct JoinCase {
  Kind kind;
  std::size_t count;
};

// GoogleTest finds this overload by argument-dependent lookup and prints it for a failing
// parameter instead of raw bytes.
void PrintTo(const JoinCase& c, std::ostream* out) { *out << "kind " << int(c.kind) << ", " << c.count << " items"; }

class MorphingBIndexJoinModel : public ::testing::TestWithParam<JoinCase> {};

TEST_P(MorphingBIndexJoinModel, EveryOperationMatchesTheModel) {
  const JoinCase param = GetParam();
  test::TestMemspace space(test::spaceOptions(128));
  // A seed fixed by the case makes a failure repeatable.
  std::mt19937_64 rng(param.count * 31 + static_cast<unsigned>(param.kind));
  // The set drops repeats and sorts. Values are even, from 2 to 8 * count + 16 (2 to 120 for 13
  // items), so odd keys are always absent, and the range exceeds the count, so the loop can
  // finish.
  std::set<std::uint64_t> unique;
  while (unique.size() < param.count) unique.insert(rng() % (4 * param.count + 8) * 2 + 2);
  const std::vector<std::uint64_t> values(unique.begin(), unique.end());
  MBIndex index = makeIndex(space, param.kind, values);
  test::checkJoinModel(index, values, false, rng, ua, [](const UniqueAddress& item) { return item.getValue(); });
}

// The small kinds take exactly the count they hold. For the b-index, 13 items fit one 14-slot
// block, while 200 need at least 15 blocks.
INSTANTIATE_TEST_SUITE_P(Kinds, MorphingBIndexJoinModel,
                         ::testing::Values(JoinCase{Kind::IttyIndex, 1}, JoinCase{Kind::SortedSequence2, 2},
                                           JoinCase{Kind::SortedSequence3, 3}, JoinCase{Kind::SortedSequence4, 4},
                                           JoinCase{Kind::SortedVector, 0}, JoinCase{Kind::SortedVector, 1},
                                           JoinCase{Kind::SortedVector, 7}, JoinCase{Kind::SortedVector, 40},
                                           JoinCase{Kind::BIndex, 0}, JoinCase{Kind::BIndex, 1},
                                           JoinCase{Kind::BIndex, 13}, JoinCase{Kind::BIndex, 200}));

}  // namespace
}  // namespace kvl

/*
 * Exercises the joinable iterator of v_bindex, which steps, seeks by key, takes a limit and peeks
 * without moving, on trees whose blocks are mostly tiny so that seeks cross block boundaries.
 * Fixed cases run on a fixture index of 40 known items and compare each landing place, with the
 * end turned into an empty optional. Random drives then compare iterators with
 * std::set_intersection or with a position in a sorted vector. The last tests use pairs searched
 * by only one of their fields, so that one search key matches a whole run of items. A bound seek
 * has to come before a limit is set, since a limited iterator refuses it.
 */
#include "core/collections/b_index/v_bindex_joinable_const_iterator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "core/collections/b_index/test_items.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/b_index/v_bindex_impl.hpp"
#include "core/collections/b_index/v_bindex_joinable_const_iterator_impl.hpp"
#include "core/collections/vector/join_model.hpp"
#include "support/TestMemspace.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace test {

// A range-tree style pair, ordered by its object first, searched by object.
struct Pair {
  std::uint64_t key;
  UniqueAddress value;
};

// The pair order and the search by object agree because the object leads the order: all pairs of
// one object stand next to each other, and a search for that object meets them as one run.
struct PairCmp {
  using key_type = UniqueAddress;
  static UniqueAddress keyOf(const Pair& p) { return p.value; }
  bool operator()(const Pair& a, const Pair& b) const {
    // Key decides only between equal objects: {30, 100} sorts before {10, 110}, but after {10,
    // 100}.
    return a.value != b.value ? a.value < b.value : a.key < b.key;
  }
  // Against a bare object the key is left out, so {10, 100} and {30, 100} are both equivalent to
  // the search key 100.
  bool operator()(const Pair& a, const UniqueAddress& b) const { return a.value < b; }
  bool operator()(const UniqueAddress& a, const Pair& b) const { return a < b.value; }
  bool operator()(const UniqueAddress& a, const UniqueAddress& b) const { return a < b; }
};

}  // namespace test

// Explicit instantiation compiles all the member functions for the pair type, including those no
// test calls, so one that only works for plain addresses fails the build.
template class v_sorted_vector<test::Pair, Address, test::PairCmp>;
template class v_bindex<test::Pair, Address, test::PairCmp>;
template class v_bindex_const_iterator<test::Pair, Address, test::PairCmp>;
template class v_bindex_joinable_const_iterator<test::Pair, Address, test::PairCmp>;

namespace {

using test::ua;
using Index = v_bindex<UniqueAddress, Address, test::UaLess>;
using Join = Index::joinable_iterator;

// blockFor(4) is 44, blockFor(510) is 4092. Pairs take 16 bytes each instead of 8, so their tests
// work out the size themselves.
constexpr std::uint32_t blockFor(std::uint32_t n) { return 12 + 8 * n; }

// The end is exclusive: range(10, 410, 10) ends with 400 and holds 40 values. A step of 0 would
// never finish when first is below last.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last, std::uint64_t step = 1) {
  std::vector<std::uint64_t> values;
  for (std::uint64_t v = first; v < last; v += step) values.push_back(v);
  return values;
}

// Search keys of the random drives (join_model.hpp): object addresses.
std::uint64_t valueOfKey(const UniqueAddress& key) { return key.getValue(); }

// Conversions the random drive needs to compare in plain numbers: item to number, number to search
// key, and search key to number.
auto uaKeys() {
  return test::joinKeys([](const UniqueAddress& i) { return i.getValue(); }, [](std::uint64_t k) { return ua(k); },
                        valueOfKey);
}

// Gives the end a value of its own, so a test can compare "at end" like any position and never
// dereferences an ended iterator.
std::optional<std::uint64_t> at(const Join& it) {
  if (it.isEnd()) return std::nullopt;
  return (*it).getValue();
}

class BIndexJoin : public ::testing::Test {
protected:
  // 10, 20, ..., 400 in blocks of at most 4 items.
  BIndexJoin() : tens(space, blockFor(4)) {
    for (std::uint64_t v : range(10, 410, 10)) tens.insert(ua(v));
  }

  // The value must be one of the tens, otherwise the join lands beside it and the second check
  // fails. EXPECT is used because ASSERT returns without a value and does not compile in a
  // function that returns one.
  Join positioned(int direction, std::uint64_t value) {
    Join it = tens.beginJoin(direction);
    EXPECT_TRUE(it.join(ua(value), direction));
    EXPECT_EQ(value, at(it));
    return it;
  }

  // Must stay declared before tens: members are constructed in declaration order, and the
  // constructor hands space to tens.
  test::TestMemspace space;
  Index tens;
};

TEST_F(BIndexJoin, EmptyIndexIsAtEndInBothDirections) {
  Index empty(space);
  for (int direction : {1, -1}) {
    Join it = empty.beginJoin(direction);
    EXPECT_TRUE(it.isEnd());
    EXPECT_FALSE(it.join(ua(5), direction));
    EXPECT_FALSE(it.peek(ua(5)).has_value());
    // The bound seek returns nothing, so whether it found an item shows only in isEnd afterwards.
    it.joinBound(ua(5));
    EXPECT_TRUE(it.isEnd());
    EXPECT_FALSE(it.nextKeyEquals());
    EXPECT_TRUE(it.clone()->isEnd());
    EXPECT_FALSE(it.limitBy(ua(5)));
  }
}

TEST_F(BIndexJoin, StepsWalkEveryBlockInBothDirections) {
  // With at most 4 items a block, 40 items need at least 10 nodes; the walks below therefore do
  // cross blocks.
  ASSERT_GE(tens.nodeCount(), 10u);
  std::vector<std::uint64_t> forward, backward;
  for (Join it = tens.beginJoin(1); !it.isEnd(); ++it) forward.push_back((*it).getValue());
  for (Join it = tens.beginJoin(-1); !it.isEnd(); --it) backward.push_back((*it).getValue());
  EXPECT_EQ(range(10, 410, 10), forward);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(range(10, 410, 10), backward);

  // Steps may go against the direction given to beginJoin. Leaving the index at either side gives
  // the same end state: ++ from 400 and -- from 10 both report isEnd.
  Join last = tens.beginJoin(-1);
  EXPECT_EQ(400u, at(last));
  ++last;
  EXPECT_TRUE(last.isEnd());
  ++last;
  EXPECT_TRUE(last.isEnd()) << "++ at end stays at end";
  Join first = tens.beginJoin(1);
  --first;
  EXPECT_TRUE(first.isEnd());
}

TEST_F(BIndexJoin, Join) {
  struct Case {
    int direction;
    std::optional<std::uint64_t> from;  // position before the join, none for the start
    std::uint64_t key;
    std::optional<std::uint64_t> to;
  };
  // Forward, a join lands on the first item >= key; backward, on the last item <= key, so 155
  // gives 150. A key behind the position leaves the iterator where it is: backward from 300, key
  // 350 stays on 300.
  const Case cases[] = {
      {1, std::nullopt, 255, 260},  // into a later block, on its first item >= key
      {1, std::nullopt, 260, 260},  {1, std::nullopt, 5, 10},   {1, std::nullopt, 401, std::nullopt},
      {1, 370, 395, 400},           // the rightmost block holds it
      {1, 390, 399, 400},           {1, 400, 401, std::nullopt},  // rightmost block, nothing >= key
      {1, 250, 100, 250},           // never back
      {-1, std::nullopt, 155, 150}, {-1, std::nullopt, 5, std::nullopt}, {-1, std::nullopt, 999, 400},
      {-1, 300, 35, 30},            // into an earlier block
      {-1, 300, 350, 300},          {-1, 20, 15, 10}, {-1, 10, 5, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "dir " << c.direction << " from " << c.from.value_or(0) << " key " << c.key);
    // Without a starting item the iterator stands where beginJoin puts it, on 10 going forward or
    // 400 going backward.
    Join it = c.from ? positioned(c.direction, *c.from) : tens.beginJoin(c.direction);
    EXPECT_EQ(c.to.has_value(), it.join(ua(c.key), c.direction));
    EXPECT_EQ(c.to, at(it));
  }

  // A join after the end seeks through the tree again.
  Join it = tens.beginJoin(1);
  // A failed join leaves the iterator at the end but still usable: the next join finds 60 for key
  // 55, although the failed one had run past 400.
  EXPECT_FALSE(it.join(ua(401), 1));
  EXPECT_TRUE(it.join(ua(55), 1));
  EXPECT_EQ(60u, at(it));
  EXPECT_TRUE(it.join(ua(275), 1));
  EXPECT_EQ(280u, at(it));
}

TEST_F(BIndexJoin, LimitBy) {
  Join it = positioned(1, 10);
  // The limit need not be an item. 45 lies between 40 and 50, so 40 is the last item seen.
  EXPECT_TRUE(it.limitBy(ua(45)));
  EXPECT_TRUE(it.isLimited());
  EXPECT_EQ(45u, it.getLimit()->getValue());
  std::vector<std::uint64_t> seen;
  for (; !it.isEnd(); ++it) seen.push_back((*it).getValue());
  EXPECT_EQ(std::vector<std::uint64_t>({10, 20, 30, 40}), seen) << "++ stops before the first item >= limit";

  struct Case {
    int direction;
    std::uint64_t from, limit;
    bool result;
  };
  // The limit is exclusive and the direction decides which side is beyond it: at 100, a limit of
  // 100 ends the iterator both ways, 101 leaves it going forward and 99 going backward. With
  // direction 0, limit 5 ends it as it would going forward.
  const Case cases[] = {{1, 100, 100, false}, {1, 100, 90, false}, {1, 100, 101, true},
                        {-1, 100, 100, false}, {-1, 100, 110, false}, {-1, 100, 99, true}, {0, 100, 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "dir " << c.direction << " at " << c.from << " limit " << c.limit);
    Join limited = positioned(c.direction, c.from);
    EXPECT_EQ(c.result, limited.limitBy(ua(c.limit)));
    // limitBy returns false exactly when it has put the iterator at its end, so callers may test
    // either.
    EXPECT_EQ(c.result, !limited.isEnd());
  }

  Join ended = tens.beginJoin(1);
  ended.stop();
  EXPECT_TRUE(ended.isEnd());
  // 1000 lies above all the items, so the false comes from the end state and not from the limit.
  EXPECT_FALSE(ended.limitBy(ua(1000))) << "false at end";

  Join joined = positioned(1, 10);
  joined.limitBy(ua(200));
  EXPECT_TRUE(joined.join(ua(150), 1));
  // The key 195 is still inside the limit, but the first item >= 195 is 200, which the exclusive
  // limit shuts out.
  EXPECT_FALSE(joined.join(ua(195), 1)) << "the item found lies beyond the limit";
  EXPECT_TRUE(joined.isEnd());
  Join keyBeyond = positioned(1, 10);
  keyBeyond.limitBy(ua(200));
  EXPECT_FALSE(keyBeyond.join(ua(250), 1)) << "the key itself lies beyond the limit";

  Join backward = positioned(-1, 400);
  // Going backward the limit is a lower one: 390 and 380 lie above 375, and the step to 370 ends
  // the iterator.
  backward.limitBy(ua(375));
  --backward;
  EXPECT_EQ(390u, at(backward));
  --backward;
  EXPECT_EQ(380u, at(backward));
  --backward;
  EXPECT_TRUE(backward.isEnd());

  Join bounded = positioned(-1, 400);
  bounded.limitBy(ua(5));
  EXPECT_EQ("joinBound cannot be used with limited iterator, first call joinBound, set limits next\n",
            test::messageOf<InternalException>([&] { bounded.joinBound(ua(50)); }));
  // The refused call throws before it moves anything, so the iterator still stands on 400.
  EXPECT_EQ(400u, at(bounded));
}

TEST_F(BIndexJoin, JoinBoundMovesBackToTheLowerBound) {
  struct Case {
    std::uint64_t from, key;
    std::optional<std::uint64_t> to;
  };
  // The bound is the first item >= key whatever the direction. From 300 with key 155 that is 160,
  // where a forward join would stay on 300 and a backward join would land on 150.
  const Case cases[] = {{300, 155, 160}, {300, 160, 160}, {300, 5, 10}, {300, 295, 300}, {300, 41, 50}, {20, 15, 20}};
  for (const Case& c : cases) {
    for (int direction : {1, -1}) {
      SCOPED_TRACE(::testing::Message() << "dir " << direction << " from " << c.from << " key " << c.key);
      Join it = positioned(direction, c.from);
      it.joinBound(ua(c.key));
      EXPECT_EQ(c.to, at(it));
    }
  }
  Join ended = tens.beginJoin(1);
  while (!ended.isEnd()) ++ended;
  // An ended iterator has no position to move back from, so the search covers the whole index.
  ended.joinBound(ua(150));
  EXPECT_EQ(150u, at(ended)) << "at end: the lower bound at or before the last item";

  Join then = positioned(-1, 300);
  then.joinBound(ua(155));
  // Bound first, limit second, the order the exception in LimitBy enforces. The walk starts on
  // 160, just above the key 155, and stops before the limit 100 itself.
  EXPECT_TRUE(then.limitBy(ua(100)));
  std::vector<std::uint64_t> seen;
  for (; !then.isEnd(); --then) seen.push_back((*then).getValue());
  EXPECT_EQ(std::vector<std::uint64_t>({160, 150, 140, 130, 120, 110}), seen);
}

TEST_F(BIndexJoin, PeekNeverMoves) {
  Join it = positioned(1, 250);
  // Peek answers with the greatest item that is <= the key and not past the current position,
  // hence 170 for 175 but 250 for 265.
  EXPECT_EQ(170u, it.peek(ua(175))->getValue()) << "from an earlier block";
  EXPECT_EQ(250u, it.peek(ua(265))->getValue()) << "260 lies after the position";
  EXPECT_EQ(240u, it.peek(ua(249))->getValue());
  EXPECT_FALSE(it.peek(ua(5)).has_value());
  EXPECT_EQ(250u, at(it));
  // The step and the join continue from 250 after four peeks, one of them into an earlier block; a
  // peek that disturbed the iterator's place in the tree would show here.
  ++it;
  EXPECT_EQ(260u, at(it));
  EXPECT_TRUE(it.join(ua(330), 1));
  EXPECT_EQ(330u, at(it));

  Join limited = positioned(-1, 250);
  // Limit and position now enclose what peek may return: items above 200 and up to 250. Key 205
  // would give 200, which is the limit itself, so there is no answer.
  limited.limitBy(ua(200));
  EXPECT_EQ(230u, limited.peek(ua(235))->getValue());
  EXPECT_FALSE(limited.peek(ua(195)).has_value()) << "the key lies beyond the limit";
  EXPECT_FALSE(limited.peek(ua(205)).has_value()) << "200 lies beyond the limit";

  Join ended = tens.beginJoin(1);
  ended.stop();
  EXPECT_EQ(400u, ended.peek(ua(999))->getValue()) << "at end, the whole index";
}

TEST_F(BIndexJoin, NextKeyEqualsAcrossABlockBoundary) {
  // Built from a range, equal items can end one block and start the next.
  const std::vector<UniqueAddress> sorted = {ua(1), ua(2), ua(3), ua(5), ua(5), ua(6), ua(7), ua(8), ua(9)};
  Index index(space, sorted, blockFor(4));
  // Nine items at 4 a block fill three: 1 2 3 5, then 5 6 7 8, then 9. The two fives fall on
  // either side of the first boundary.
  ASSERT_EQ(3u, index.nodeCount());
  Join forward = index.beginJoin(1);
  ASSERT_TRUE(forward.join(ua(5), 1));
  std::vector<bool> flags;
  for (; !forward.isEnd(); ++forward) flags.push_back(forward.nextKeyEquals());
  // The join asserted above guarantees at least one flag, which flags.begin() + 1 depends on.
  EXPECT_EQ(std::vector<bool>({false, false, false, false, false}), std::vector<bool>(flags.begin() + 1, flags.end()));
  EXPECT_TRUE(flags[0]) << "the 5 ending the first block sees the 5 starting the second";

  Join backward = index.beginJoin(-1);
  std::vector<bool> back;
  for (; !backward.isEnd(); --backward) back.push_back(backward.nextKeyEquals());
  // "Next" follows the direction of travel: going backward, the 5 of the second block comes first,
  // as the fifth item, and sees the 5 of the first block.
  EXPECT_EQ(std::vector<bool>({false, false, false, false, true, false, false, false, false}), back);
}

TEST_F(BIndexJoin, CloneLandsOnTheSameItem) {
  Join it = positioned(1, 170);
  it.limitBy(ua(300));
  auto copy = it.clone();
  EXPECT_EQ(170u, at(*copy));
  EXPECT_TRUE(copy->isLimited());
  ++it;
  EXPECT_EQ(170u, at(*copy));
  // The limit of 300 was copied with the position, so a key of 305 is beyond it for the clone too.
  EXPECT_FALSE(copy->join(ua(305), 1));

  Index dups(space, blockFor(8));
  for (int i = 0; i < 5; ++i) dups.insert(ua(7));
  Join d = dups.beginJoin(1);
  ++d;
  ++d;
  // The iterator stands on the third of five sevens, so three are left counting its own. A clone
  // that searched for 7 again could land on another one and count differently.
  auto dcopy = d.clone();
  int left = 0, copyLeft = 0;
  for (; !d.isEnd(); ++d) ++left;
  for (; !dcopy->isEnd(); ++*dcopy) ++copyLeft;
  EXPECT_EQ(3, left);
  EXPECT_EQ(left, copyLeft) << "on the same one of equal items";

  Join ended = tens.beginJoin(-1);
  ended.stop();
  EXPECT_TRUE(ended.clone()->isEnd());
}

// Merge intersection of two random indexes by leapfrogging joins, checked
// against std::set_intersection, in both directions and at several block
// sizes; peeks along the way are checked against the items passed.
TEST(BIndexJoinProperty, MergeIntersectionMatchesTheStandardOne) {
  test::TestMemspace space;
  std::mt19937_64 rng(2024);
  for (std::uint32_t capacity : {4u, 5u, 16u, 510u}) {
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(::testing::Message() << "capacity " << capacity << " round " << round);
      const std::uint64_t span = 100 + rng() % 5000;
      std::set<std::uint64_t> a, b;
      const std::size_t na = rng() % 1500, nb = rng() % 300;
      for (std::size_t i = 0; i < na; ++i) a.insert(rng() % span);
      for (std::size_t i = 0; i < nb; ++i) b.insert(rng() % span);
      // Equal sets in the first round make each item a match, the case in which no join is needed
      // to catch up.
      if (round == 0) b = a;
      Index ia(space, blockFor(capacity)), ib(space, blockFor(capacity));
      for (std::uint64_t v : a) ia.insert(ua(v));
      std::vector<UniqueAddress> batch;
      for (std::uint64_t v : b) batch.push_back(ua(v));
      // The batch is ascending because it comes from a std::set. One index grows item by item and
      // the other from a single batch, so the merge meets trees built both ways.
      ib.bulkInsert(batch, true, false);

      std::vector<std::uint64_t> expected;
      std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(expected));
      for (int direction : {1, -1}) {
        Join ja = ia.beginJoin(direction), jb = ib.beginJoin(direction);
        std::vector<std::uint64_t> found;
        while (!ja.isEnd() && !jb.isEnd()) {
          const std::uint64_t x = (*ja).getValue(), y = (*jb).getValue();
          const std::uint64_t probe = rng() % span;
          const std::optional<UniqueAddress> peeked = ja.peek(ua(probe));
          // Peek is bounded by the probe and by the position, so the model takes the smaller:
          // probe 70 at item 50 gives the last element <= 50. An upper bound at begin() means
          // there is none.
          auto le = a.upper_bound(std::min(probe, x));
          ASSERT_EQ(le != a.begin(), peeked.has_value()) << probe;
          if (peeked) {
            ASSERT_EQ(*std::prev(le), peeked->getValue());
          }
          if (x == y) {
            found.push_back(x);
            // Stepping only ja is enough after a match: values are unique within each index, so ja
            // is now ahead and the next round joins jb up to it.
            if (direction >= 1) {
              ++ja;
            } else {
              --ja;
            }
          } else if (direction >= 1 ? x < y : x > y) {
            ja.join(ua(y), direction);
          } else {
            jb.join(ua(x), direction);
          }
        }
        // A backward merge finds the matches in descending order, while the expected list ascends.
        if (direction < 1) std::reverse(found.begin(), found.end());
        ASSERT_EQ(expected, found) << "direction " << direction;
      }
      ia.destroy();
      ib.destroy();
    }
  }
}

// One iterator driven by random steps, joins, lower-bound seeks and peeks in
// any order, against the position in a sorted vector. Seeks in both
// directions share the iterator's node stack.
TEST(BIndexJoinProperty, RandomSeeksMatchASortedModel) {
  test::TestMemspace space;
  std::mt19937_64 rng(99);
  for (std::uint32_t capacity : {4u, 16u, 510u}) {
    // Collected in a set so that the count is of distinct values: 240, 360 and 5300 for capacities
    // 4, 16 and 510, enough for several blocks at each size.
    std::set<std::uint64_t> values;
    while (values.size() < 40 * capacity / 4 + 200) values.insert(rng() % 100000);
    const std::vector<std::uint64_t> model(values.begin(), values.end());
    Index index(space, blockFor(capacity));
    for (std::uint64_t v : model) index.insert(ua(v));
    std::vector<UniqueAddress> items;
    for (std::uint64_t v : model) items.push_back(ua(v));
    for (int direction : {1, -1}) {
      SCOPED_TRACE(::testing::Message() << "capacity " << capacity << " direction " << direction);
      Join it = index.beginJoin(direction);
      // Values stay below 100000, so the bound 100010 lies just past the largest possible item.
      test::driveJoins(it, items, direction, true, 100010, rng, 3000, uaKeys(), [&](long pos, int) {
        const v_bindex_iterator<UniqueAddress, Address, test::UaLess> plain(it);
        ASSERT_EQ(pos == test::kEndPos, plain.isEnd()) << "a plain iterator from the joinable one";
        // The end position is a marker and no index into the model, so it must be ruled out before
        // model[pos] is read.
        if (pos != test::kEndPos) {
          ASSERT_EQ(model[pos], (*plain).getValue());
        }
      });
    }
  }
}

TEST(BIndexJoinKeys, ItemsLedByAnObjectAreSearchedByIt) {
  using PairIndex = v_bindex<test::Pair, Address, test::PairCmp>;
  test::TestMemspace space;
  PairIndex index(space, 12 + 16 * 4);
  for (std::uint64_t object = 1; object <= 20; ++object) {
    // Key 30 goes in before 10, so finding 10 first below proves the order comes from the
    // comparator and not from insertion.
    for (std::uint64_t key : {30u, 10u}) index.insert(test::Pair{key, ua(object * 10)});
  }
  auto it = index.beginJoin(1);
  ASSERT_TRUE(it.join(ua(95), 1));
  EXPECT_EQ(100u, (*it).value.getValue());
  EXPECT_EQ(10u, std::uint64_t{(*it).key}) << "the first pair of the object";
  EXPECT_TRUE(it.nextKeyEquals()) << "the next pair has the same object";
  // Peek yields the search key, an address, and not the whole pair.
  EXPECT_EQ(90u, it.peek(ua(99))->getValue());
  // The limit is a whole pair here. {0, 120} sorts before both pairs of object 120, so the four
  // steps pass {30, 100}, {10, 110} and {30, 110} and then end.
  EXPECT_TRUE(it.limitBy(test::Pair{0, ua(120)}));
  ++it;
  ++it;
  EXPECT_EQ(110u, (*it).value.getValue());
  ++it;
  ++it;
  EXPECT_TRUE(it.isEnd());
}

// The same random drive over range-tree style pairs: runs of pairs share one
// object (the search key) and differ in their key, and with small blocks a
// run spans several blocks, as the sorted-range constructor leaves it or as
// inserts split it. Every search by object lands on the first pair of its
// run (join forward, joinBound) or the last (join backward, peek); a plain
// iterator made from the joinable one stands on the very same pair and
// walks on from it.
struct KeyedCase {
  std::uint32_t capacity;
  // True builds the index from the sorted pairs in one go, false inserts them one at a time in
  // shuffled order.
  bool fromRange;
  unsigned seed;
};

// GoogleTest finds this overload through the parameter's namespace and prints readable case data
// on a failure.
void PrintTo(const KeyedCase& c, std::ostream* out) {
  *out << c.capacity << (c.fromRange ? " from a range" : "") << " seed " << c.seed;
}

class BIndexJoinKeyedModel : public ::testing::TestWithParam<KeyedCase> {};

TEST_P(BIndexJoinKeyedModel, SearchesByObjectLandOnTheFirstOrLastPairOfItsRun) {
  using PairIndex = v_bindex<test::Pair, Address, test::PairCmp>;
  using PairJoin = PairIndex::joinable_iterator;
  using Plain = v_bindex_iterator<test::Pair, Address, test::PairCmp>;
  const KeyedCase param = GetParam();
  // The seed leaves out fromRange, so cases that differ only in it, such as capacity 4 with seed
  // 1, draw the same pairs and test both ways of building on one model.
  std::mt19937_64 rng(param.seed * 7919 + param.capacity);

  // Objects 10, 20, ... with runs of 1 to 3 * capacity pairs.
  std::vector<test::Pair> model;
  // At capacity 4 this collects at least 160 pairs in runs of up to 12, so a run can cover three
  // or more blocks.
  for (std::uint64_t object = 10; model.size() < 30 * param.capacity + 40; object += 10) {
    const std::uint64_t run = 1 + rng() % (3 * param.capacity);
    // Keys in a run ascend without repeats: k = 0 gives 0 to 2, k = 1 gives 3 to 5.
    for (std::uint64_t k = 0; k < run; ++k) model.push_back(test::Pair{k * 3 + rng() % 3, ua(object)});
  }
  const test::PairCmp cmp;
  std::sort(model.begin(), model.end(), cmp);
  // Positions in the model are compared pair by pair, so no two pairs may be equivalent;
  // equivalent means that neither sorts before the other.
  model.erase(std::unique(model.begin(), model.end(),
                          [&](const test::Pair& a, const test::Pair& b) { return !cmp(a, b) && !cmp(b, a); }),
              model.end());
  test::TestMemspace space;
  const std::uint32_t blockSize = 12 + 16 * param.capacity;
  // The range has to be sorted with the index's own comparator, as the sort above ensures. Both
  // arms are temporaries of the same type, so index is constructed in place without a copy or
  // move.
  PairIndex index = param.fromRange ? PairIndex(space, std::span<const test::Pair>(model), blockSize)
                                    : PairIndex(space, blockSize);
  if (!param.fromRange) {
    std::vector<test::Pair> shuffled = model;
    // Random insertion order makes splits fall inside runs and not just at the right edge, as
    // ascending inserts would.
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (const test::Pair& p : shuffled) index.insert(p);
  }
  ASSERT_EQ(model.size(), index.size());

  // Compares both fields, because an iterator on the wrong pair of the right run would pass a
  // check by object alone.
  const auto samePair = [](const test::Pair& a, const test::Pair& b) {
    return a.key == b.key && a.value == b.value;
  };
  const auto keys = test::joinKeys([](const test::Pair& p) { return p.value.getValue(); },
                                   [](std::uint64_t k) { return ua(k); }, valueOfKey);
  const long n = static_cast<long>(model.size());
  for (int direction : {1, -1}) {
    SCOPED_TRACE(::testing::Message() << "direction " << direction);
    PairJoin it = index.beginJoin(direction);
    test::driveJoins(it, model, direction, true, model.back().value.getValue() + 15, rng, 2000, keys,
                     [&](long pos, int) {
                       Plain plain(it);
                       ASSERT_EQ(pos == test::kEndPos, plain.isEnd());
                       if (pos == test::kEndPos) return;
                       ASSERT_TRUE(samePair(model[pos], *it)) << "the very pair";
                       ASSERT_TRUE(samePair(model[pos], *plain));
                       // Walks at most two pairs further, and none from the last pair. The plain
                       // iterator steps in ascending order whichever direction the joinable one
                       // was begun with.
                       for (long i = pos + 1; i < std::min(n, pos + 3); ++i) {
                         ++plain;
                         ASSERT_TRUE(samePair(model[i], *plain)) << "the plain iterator walks on";
                       }
                     });
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BIndexJoinKeyedModel,
                         ::testing::Values(KeyedCase{4, false, 1}, KeyedCase{4, false, 2}, KeyedCase{4, true, 1},
                                           KeyedCase{4, true, 2}, KeyedCase{4, true, 3}, KeyedCase{7, false, 3},
                                           KeyedCase{7, true, 4}, KeyedCase{7, true, 5}, KeyedCase{255, true, 6}),
                         [](const auto& info) {
                           // Test names must be unique within the suite, and seed and capacity
                           // alone repeat; the suffix tells 4_seed1 from 4_fromRange_seed1.
                           return std::to_string(info.param.capacity) + (info.param.fromRange ? "_fromRange" : "") +
                                  "_seed" + std::to_string(info.param.seed);
                         });

}  // namespace
}  // namespace kvl

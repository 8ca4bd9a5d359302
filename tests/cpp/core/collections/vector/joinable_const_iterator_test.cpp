/*
 * Checks an iterator over packed, sorted items against expected positions. Small tables of cases
 * start it at an index of a five-item array, apply one step, join, limit or peek, and compare the
 * index it ends on, with kEnd for the end. A random drive then compares it with a sorted vector
 * whose items share keys, where landing on the wrong item of a run would otherwise go unseen.
 */
#include "core/collections/vector/joinable_const_iterator.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "core/collections/vector/join_model.hpp"
#include "core/memory/address/UniqueAddress.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

// A range-tree style item: ordered by (key, value), searched by its key
// alone, so that several items share one search key and differ otherwise.
#pragma pack(push, 1)
struct KV {
  std::uint32_t key;
  std::uint32_t value;
};
#pragma pack(pop)

// The mixed overloads compare an item with a bare key by the key alone, so KV{10, 1} and KV{10, 8}
// both count as equal to key 10 while still being ordered between themselves.
struct KVCmp {
  using key_type = std::uint32_t;
  static std::uint32_t keyOf(const KV& item) { return item.key; }
  bool operator()(const KV& a, const KV& b) const { return a.key != b.key ? a.key < b.key : a.value < b.value; }
  bool operator()(const KV& a, std::uint32_t b) const { return a.key < b; }
  bool operator()(std::uint32_t a, const KV& b) const { return a < b.key; }
  bool operator()(std::uint32_t a, std::uint32_t b) const { return a < b; }
};

using It = joinable_const_iterator<UniqueAddress, std::less<UniqueAddress>>;
constexpr std::size_t S = sizeof(UniqueAddress);
constexpr int kEnd = -1;

UniqueAddress ua(std::uint64_t v) { return UniqueAddress::fromValue(v); }

// The keys packed at an odd offset of a byte buffer, as items lie in
// records.
class Array {
public:
  // Nothing sorts the keys here, so they must be given in ascending order. The one extra byte at
  // the front is what makes the offset odd, and items go in by memcpy because of it.
  explicit Array(std::vector<std::uint64_t> keys) : m_bytes(1 + keys.size() * S) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const UniqueAddress item = ua(keys[i]);
      std::memcpy(m_bytes.data() + 1 + i * S, &item, S);
    }
    m_count = keys.size();
  }
  // At index `at` (kEnd for the end).
  It at(int at, int direction) const {
    const std::byte* begin = m_bytes.data() + 1;
    const std::byte* end = begin + m_count * S;
    // kEnd has to be told apart first: multiplied by S, -1 would point before the first item.
    return It(begin, end, at == kEnd ? end : begin + at * S, direction);
  }
  static int position(const It& it) { return it.isEnd() ? kEnd : static_cast<int>(it.index()); }

private:
  std::vector<std::byte> m_bytes;
  std::size_t m_count;
};

// Key k sits at index k / 10 - 1. Tests can share the array because it is const and each at()
// gives a fresh iterator.
const Array kTens({10, 20, 30, 40, 50});

TEST(JoinableConstIterator, StepsEndAtBothSides) {
  It it = kTens.at(3, 1);
  EXPECT_EQ(40u, (*it).getValue());
  ++it;
  EXPECT_EQ(50u, (*it).getValue());
  ++it;
  EXPECT_TRUE(it.isEnd());
  ++it;
  EXPECT_TRUE(it.isEnd()) << "++ at end stays at end";
  --it;
  EXPECT_EQ(4, Array::position(it)) << "-- from end gives the last item";

  // Stepping back from the first item gives the same end state as running off the other side.
  It back = kTens.at(0, -1);
  --back;
  EXPECT_TRUE(back.isEnd());

  const Array empty({});
  EXPECT_TRUE(empty.at(0, 1).isEnd());
}

TEST(JoinableConstIterator, JoinNeverMovesBack) {
  struct Case {
    int from;
    std::uint64_t key;
    int direction;
    bool result;
    int to;
  };
  // Forward, 25 from index 1 finds 30 at index 2; backward, 25 from index 3 finds 20 at index 1. A
  // key already behind the position, such as 20 from index 2 forward, succeeds without moving.
  // Direction 0 stays put, and an iterator at end remains there whatever the key.
  const Case cases[] = {
      {1, 25, 1, true, 2},   {2, 20, 1, true, 2},       {0, 50, 1, true, 4},  {1, 60, 1, false, kEnd},
      {3, 25, -1, true, 1},  {3, 45, -1, true, 3},      {3, 40, -1, true, 3}, {3, 5, -1, false, kEnd},
      {0, 30, 0, true, 0}, {kEnd, 30, 1, false, kEnd}, {kEnd, 30, -1, false, kEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "from " << c.from << " join " << c.key << " dir " << c.direction);
    It it = kTens.at(c.from, c.direction);
    EXPECT_EQ(c.result, it.join(ua(c.key), c.direction));
    EXPECT_EQ(c.to, Array::position(it));
  }
}

TEST(JoinableConstIterator, LimitBy) {
  struct Case {
    int from, direction;
    std::uint64_t bound;
    bool result;
  };
  // The current item must lie strictly before the bound in the iteration direction: 20 going
  // forward passes 30 but not 20 or 10. Direction 0 refuses even 99 from item 30.
  const Case cases[] = {
      {1, 1, 30, true},  {1, 1, 20, false},  {1, 1, 10, false}, {3, -1, 30, true},
      {3, -1, 40, false}, {2, 0, 99, false}, {kEnd, 1, 99, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "from " << c.from << " limit " << c.bound << " dir " << c.direction);
    It it = kTens.at(c.from, c.direction);
    EXPECT_EQ(c.result, it.limitBy(ua(c.bound)));
    EXPECT_EQ(c.result ? c.from : kEnd, Array::position(it));
    // The limit is recorded even when limitBy gives false and leaves the iterator at end.
    EXPECT_TRUE(it.isLimited());
    EXPECT_EQ(c.bound, it.getLimit()->getValue());
  }

  It forward = kTens.at(1, 1);
  ASSERT_TRUE(forward.limitBy(ua(40)));
  ++forward;
  EXPECT_EQ(2, Array::position(forward));
  ++forward;
  EXPECT_TRUE(forward.isEnd()) << "the bound is exclusive";

  // The first item not below 45 is 50, which lies past the limit of 40, so the join fails and ends
  // the iterator.
  It joined = kTens.at(1, 1);
  joined.limitBy(ua(40));
  EXPECT_FALSE(joined.join(ua(45), 1));
  EXPECT_TRUE(joined.isEnd());

  It backward = kTens.at(4, -1);
  backward.limitBy(ua(20));
  --backward;
  --backward;
  EXPECT_EQ(2, Array::position(backward));
  --backward;
  EXPECT_TRUE(backward.isEnd());
}

TEST(JoinableConstIterator, JoinBound) {
  struct Case {
    int from;
    std::uint64_t key;
    int to;
  };
  // From 40, key 25 goes back to 30, the first item not below it. Key 45 from there gives end,
  // since 50 lies after the start, yet key 60 from the last item stays at index 4.
  const Case cases[] = {
      {3, 25, 2}, {3, 40, 3}, {3, 5, 0}, {3, 45, kEnd}, {4, 60, 4}, {kEnd, 25, 2}, {kEnd, 60, kEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "from " << c.from << " joinBound " << c.key);
    It it = kTens.at(c.from, -1);
    it.joinBound(ua(c.key));
    EXPECT_EQ(c.to, Array::position(it));
  }

  It bounded = kTens.at(4, -1);
  bounded.limitBy(ua(10));
  EXPECT_EQ("Operation not permitted over bounded iterator\n",
            test::messageOf<InternalException>([&] { bounded.joinBound(ua(30)); }));
  // The refusal comes before any movement.
  EXPECT_EQ(4, Array::position(bounded));
}

TEST(JoinableConstIterator, PeekLooksAtOrBeforeThePositionAndDoesNotMove) {
  It it = kTens.at(3, 1);
  EXPECT_EQ(30u, it.peek(ua(35))->getValue());
  EXPECT_EQ(40u, it.peek(ua(45))->getValue()) << "50 lies after the position";
  EXPECT_FALSE(it.peek(ua(5)).has_value());
  EXPECT_EQ(3, Array::position(it));
  EXPECT_EQ(50u, kTens.at(kEnd, 1).peek(ua(99))->getValue()) << "at end the whole array";

  It bounded = kTens.at(3, -1);
  bounded.limitBy(ua(25));
  EXPECT_EQ(30u, bounded.peek(ua(35))->getValue());
  EXPECT_FALSE(bounded.peek(ua(22)).has_value()) << "20 lies outside the bound";
}

TEST(JoinableConstIterator, NextKeyEqualsLooksInTheIterationDirection) {
  // Only the neighbour in the given direction counts: from index 1, forward meets 7 and backward
  // meets 5. With no neighbour the answer is false.
  const Array dups({5, 5, 7});
  EXPECT_TRUE(dups.at(0, 1).nextKeyEquals());
  EXPECT_FALSE(dups.at(1, 1).nextKeyEquals());
  EXPECT_FALSE(dups.at(2, 1).nextKeyEquals());
  EXPECT_TRUE(dups.at(1, -1).nextKeyEquals());
  EXPECT_FALSE(dups.at(0, -1).nextKeyEquals());
  EXPECT_FALSE(dups.at(kEnd, 1).nextKeyEquals());
}

TEST(JoinableConstIterator, CloneIsIndependent) {
  It it = kTens.at(1, 1);
  it.limitBy(ua(45));
  auto copy = it.clone();
  ++it;
  EXPECT_EQ(1, Array::position(*copy));
  EXPECT_TRUE(copy->isLimited());
  // The clone keeps its own limit of 45; joining 48 would reach 50, which is past it.
  EXPECT_FALSE(copy->join(ua(48), 1));
}

// Random steps and seeks over key/value items with runs of one key, against
// positions in the sorted vector (join_model.hpp): every search by key lands
// on the very first item of the run (join forward, joinBound) or the last
// (join backward, peek), whatever the run's length and place; the saved
// position moves only by syncPosition. Several seeds, runs of 1 to 12 items.
TEST(JoinableConstIteratorModel, KeySearchesLandOnTheFirstOrLastOfEqualItems) {
  using KVIt = joinable_const_iterator<KV, KVCmp>;
  const auto keys = test::joinKeys([](const KV& item) { return std::uint64_t{item.key}; },
                                   [](std::uint64_t k) { return static_cast<std::uint32_t>(k); },
                                   [](std::uint32_t k) { return std::uint64_t{k}; });
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937_64 rng(seed);
    std::vector<KV> items;
    // Whole runs are added until the target is reached, so seed 1 gives 60 to 71 items. Key gaps
    // of 1 to 3 leave some keys absent, which makes searches fall between runs too.
    for (std::uint32_t key = 10; items.size() < 40 + seed * 20; key += 1 + rng() % 3) {
      const std::uint32_t run = 1 + rng() % 12;
      // Values rise within a run, which keeps the items sorted by (key, value) as KVCmp demands.
      for (std::uint32_t v = 0; v < run; ++v) items.push_back(KV{key, v * 7 + seed});
    }
    std::vector<std::byte> bytes(1 + items.size() * sizeof(KV));
    std::memcpy(bytes.data() + 1, items.data(), items.size() * sizeof(KV));
    const std::byte* begin = bytes.data() + 1;
    const std::byte* end = begin + items.size() * sizeof(KV);
    for (int direction : {1, -1}) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " direction " << direction);
      KVIt it(begin, end, direction >= 1 ? begin : end - sizeof(KV), direction);
      const std::byte* saved = it.current();
      // Drawn keys reach two past the last one and down below 10, so searches also miss on both
      // sides.
      test::driveJoins(it, items, direction, false, items.back().key + 3, rng, 400, keys, [&](long pos, int) {
        ASSERT_EQ(saved, it.saved()) << "only syncPosition moves the saved position";
        // Syncing on about one step in six lets the saved position lag behind the current one in
        // between.
        if (rng() % 6 == 0) {
          it.syncPosition();
          saved = it.current();
          ASSERT_EQ(saved, it.saved());
        }
        if (pos == test::kEndPos) return;
        const KV item = *it;
        // driveJoins compares keys only, which cannot tell items of one run apart; the value can.
        ASSERT_EQ(items[pos].value, item.value) << "the very item";
      });
    }
  }
}

}  // namespace
}  // namespace kvl

// The join iterators of the morphing index: the examples of each iterator
// family, the refusals, and every operation of every kind against a model
// over a std::vector.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "core/collections/b_index/mb_test_support.hpp"
#include "support/TestMemspace.hpp"

namespace kvl {
namespace {

using test::Kind;
using test::MBIndex;
using test::internalMessage;
using test::ua;

const std::string kArrayBoundRefusal = "Operation not permitted over bounded iterator";
const std::string kBIndexBoundRefusal =
    "joinBound cannot be used with limited iterator, first call joinBound, set limits next";

std::uint64_t at(const MBIndex::Iterator& it) { return (*it).getValue(); }

// An index of the given kind holding the values (kinds 5 and 6 at any size).
MBIndex makeIndex(Memspace& space, Kind kind, const std::vector<std::uint64_t>& values) {
  MBIndex index(space, 48);
  index.createNew();
  if (kind == Kind::SortedVector) index.morphToSortedVector();
  if (kind == Kind::BIndex) index.morphToBIndex();
  for (std::uint64_t v : values) {
    if (kind >= Kind::SortedVector) {
      index.insert(ua(v));
    } else {
      index.morphToAndInsert(ua(v));
    }
  }
  EXPECT_EQ(kind, index.getIndexType());
  return index;
}

TEST(MorphingBIndexJoin, DescendingSequenceExamples) {
  test::TestMemspace space(test::spaceOptions());
  MBIndex index = makeIndex(space, Kind::SortedSequence3, {20, 10, 30});

  auto it = index.beginJoin(-1);
  EXPECT_EQ(30u, at(it));
  EXPECT_EQ(20u, at(--it));
  EXPECT_EQ(10u, at(--it));
  EXPECT_EQ(20u, at(++it));
  --it;
  EXPECT_TRUE((--it).isEnd());

  it = index.beginJoin(-1);
  EXPECT_EQ(20u, it.peek(ua(25))->getValue());
  EXPECT_FALSE(it.peek(ua(5)).has_value());
  EXPECT_EQ(30u, at(it));
  EXPECT_TRUE(it.join(ua(25), -1));
  EXPECT_EQ(20u, at(it));
  EXPECT_FALSE(it.join(ua(5), -1));
  EXPECT_TRUE(it.isEnd());

  it = index.beginJoin(-1);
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
  EXPECT_FALSE(it.limitBy(ua(35)));
  EXPECT_TRUE(it.isEnd());
  EXPECT_FALSE(it.limitBy(ua(35)));  // at end: nothing left inside the limit, as in the b-index
}

TEST(MorphingBIndexJoin, IttyAndEmptyIterators) {
  test::TestMemspace space(test::spaceOptions());
  MBIndex itty = makeIndex(space, Kind::IttyIndex, {7});
  for (int direction : {1, -1}) {
    auto it = itty.beginJoin(direction);
    EXPECT_EQ(7u, at(it));
    EXPECT_FALSE(it.nextKeyEquals());
    EXPECT_TRUE((++it).isEnd());
  }

  MBIndex empty = makeIndex(space, Kind::EmptyIndex, {});
  auto it = empty.beginJoin(1);
  const std::string outOfBounds = "increment out of bounds with empty const iterator";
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
  ASSERT_GT(test::bindexOf(space, index).nodeCount(), 3u);

  std::vector<std::uint64_t> seen;
  for (auto it = index.beginJoin(1); !it.isEnd(); ++it) seen.push_back(at(it));
  EXPECT_EQ(values, seen);

  auto it = index.beginJoin(1);
  ASSERT_TRUE(it.join(ua(40), 1));
  auto copy = it.clone();
  for (int i = 0; i < 30; ++i) ++it;
  EXPECT_EQ(70u, at(it));
  EXPECT_EQ(40u, at(copy));
  EXPECT_EQ(41u, at(++copy));

  EXPECT_EQ(kBIndexBoundRefusal, internalMessage([&] {
              it.limitBy(ua(90));
              it.joinBound(ua(50));
            }));
  auto done = index.beginJoin(1);
  done.stop();
  EXPECT_FALSE(done.limitBy(ua(10)));  // the b-index iterator answers false at end
}

// The iterator semantics over a sorted vector of values. The array family
// (kinds 1 to 5) and the b-index differ in two places:
// join at end (the b-index seeks its whole tree again), and a join or peek
// key that itself lies beyond the limit (the b-index answers no at once).
class ModelIterator {
public:
  ModelIterator(std::vector<std::uint64_t> values, int direction, bool bindex)
      : m_v(std::move(values)), m_dir(direction), m_bindex(bindex) {
    m_pos = direction >= 1 || m_v.empty() ? 0 : m_v.size() - 1;
  }

  bool isEnd() const { return m_pos == m_v.size(); }
  std::uint64_t current() const { return m_v[m_pos]; }
  bool limited() const { return m_limited; }
  std::uint64_t limit() const { return m_limit; }

  void increment() {
    ++m_pos;
    check();
  }
  void decrement() {
    if (m_pos == 0) {
      stop();
      return;
    }
    --m_pos;
    check();
  }
  void stop() { m_pos = m_v.size(); }

  bool join(std::uint64_t key, int direction) {
    if (m_bindex && m_limited && !inside(key)) return stopped();
    if (isEnd() && !m_bindex) return false;
    const std::size_t last = isEnd() ? m_v.size() : m_pos + 1;
    const std::size_t first = isEnd() ? 0 : m_pos;
    std::optional<std::size_t> found;
    if (direction < 1) {
      found = lastNotAbove(last, key);
    } else {
      auto i = std::lower_bound(m_v.begin() + first, m_v.end(), key);
      if (i != m_v.end()) found = i - m_v.begin();
    }
    if (!found) return stopped();
    m_pos = *found;
    if (m_limited && !inside(current())) return stopped();
    return true;
  }

  // Requires a position and key <= the current item.
  void joinBound(std::uint64_t key) {
    m_pos = std::lower_bound(m_v.begin(), m_v.begin() + m_pos + 1, key) - m_v.begin();
  }

  std::optional<std::uint64_t> peek(std::uint64_t key) const {
    if (m_bindex && m_limited && !inside(key)) return std::nullopt;
    const std::optional<std::size_t> found = lastNotAbove(isEnd() ? m_v.size() : m_pos + 1, key);
    if (!found || (m_limited && !inside(m_v[*found]))) return std::nullopt;
    return m_v[*found];
  }

  bool limitBy(std::uint64_t key) {
    m_limited = true;
    m_limit = key;
    if (isEnd()) return false;
    if (inside(current())) return true;
    return stopped();
  }

private:
  bool inside(std::uint64_t x) const { return m_dir >= 1 ? x < m_limit : m_limit < x; }
  void check() {
    if (!isEnd() && m_limited && !inside(current())) stop();
  }
  bool stopped() {
    stop();
    return false;
  }
  std::optional<std::size_t> lastNotAbove(std::size_t last, std::uint64_t key) const {
    auto i = std::upper_bound(m_v.begin(), m_v.begin() + last, key);
    if (i == m_v.begin()) return std::nullopt;
    return (i - m_v.begin()) - 1;
  }

  std::vector<std::uint64_t> m_v;
  std::size_t m_pos;
  int m_dir;
  bool m_bindex;
  bool m_limited = false;
  std::uint64_t m_limit = 0;
};

struct JoinCase {
  Kind kind;
  std::size_t count;
};

void PrintTo(const JoinCase& c, std::ostream* out) { *out << "kind " << int(c.kind) << ", " << c.count << " items"; }

class MorphingBIndexJoinModel : public ::testing::TestWithParam<JoinCase> {};

void expectSame(const ModelIterator& model, const MBIndex::Iterator& it, const std::string& where) {
  ASSERT_EQ(model.isEnd(), it.isEnd()) << where;
  if (!model.isEnd()) {
    ASSERT_EQ(model.current(), at(it)) << where;
    ASSERT_FALSE(it.nextKeyEquals()) << where;
  }
  ASSERT_EQ(model.limited(), it.isLimited()) << where;
  if (model.limited()) {
    ASSERT_EQ(model.limit(), it.getLimitKey()->getValue()) << where;
  }
}

TEST_P(MorphingBIndexJoinModel, EveryOperationMatchesTheModel) {
  const JoinCase param = GetParam();
  const bool bindex = param.kind == Kind::BIndex;
  test::TestMemspace space(test::spaceOptions(128));
  std::mt19937_64 rng(param.count * 31 + static_cast<unsigned>(param.kind));
  std::set<std::uint64_t> unique;
  while (unique.size() < param.count) unique.insert(rng() % (4 * param.count + 8) * 2 + 2);
  const std::vector<std::uint64_t> values(unique.begin(), unique.end());
  const std::uint64_t top = values.empty() ? 10 : values.back() + 4;
  MBIndex index = makeIndex(space, param.kind, values);
  const std::string boundRefusal = bindex ? kBIndexBoundRefusal : kArrayBoundRefusal;

  for (int direction : {1, -1}) {
    for (int round = 0; round < 40; ++round) {
      ModelIterator model(values, direction, bindex);
      auto it = index.beginJoin(direction);
      // The operations so far, for the failure report.
      std::string trace;
      for (int step = 0; step < 25; ++step) {
        const std::string where = "direction " + std::to_string(direction) + ", round " + std::to_string(round) +
                                  " after" + trace;
        ASSERT_NO_FATAL_FAILURE(expectSame(model, it, where));
        const std::uint64_t key = rng() % (top + 1);
        const auto operation = rng() % 9;
        trace += " " + std::to_string(operation) + ":" + std::to_string(key);
        switch (operation) {
          case 0:
          case 1:
            if (model.isEnd()) break;
            model.increment();
            ++it;
            break;
          case 2:
            if (model.isEnd()) break;
            model.decrement();
            --it;
            break;
          case 3:
          case 4:
            ASSERT_EQ(model.join(key, direction), it.join(ua(key), direction)) << where << " join " << key;
            break;
          case 5:
            if (model.isEnd()) break;
            if (model.limited()) {
              ASSERT_EQ(boundRefusal, internalMessage([&] { it.joinBound(ua(key)); })) << where;
            } else {
              const std::uint64_t bound = key % (model.current() + 1);
              model.joinBound(bound);
              it.joinBound(ua(bound));
            }
            break;
          case 6: {
            const std::optional<std::uint64_t> expected = model.peek(key);
            const std::optional<UniqueAddress> got = it.peek(ua(key));
            ASSERT_EQ(expected.has_value(), got.has_value()) << where << " peek " << key;
            if (expected) {
              ASSERT_EQ(*expected, got->getValue()) << where << " peek " << key;
            }
            break;
          }
          case 7:
            if (rng() % 3 != 0) break;
            ASSERT_EQ(model.limitBy(key), it.limitBy(ua(key))) << where << " limitBy " << key;
            break;
          case 8: {
            // A clone goes on from the same state; moving the original does
            // not move it.
            auto copy = it.clone();
            ModelIterator copyModel = model;
            if (!model.isEnd()) {
              model.increment();
              ++it;
            }
            ASSERT_NO_FATAL_FAILURE(expectSame(copyModel, copy, where + " clone"));
            if (rng() % 2 == 0) {
              it = copy;
              model = copyModel;
            }
            break;
          }
        }
      }
      it.stop();
      EXPECT_TRUE(it.isEnd());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, MorphingBIndexJoinModel,
                         ::testing::Values(JoinCase{Kind::IttyIndex, 1}, JoinCase{Kind::SortedSequence2, 2},
                                           JoinCase{Kind::SortedSequence3, 3}, JoinCase{Kind::SortedSequence4, 4},
                                           JoinCase{Kind::SortedVector, 0}, JoinCase{Kind::SortedVector, 1},
                                           JoinCase{Kind::SortedVector, 7}, JoinCase{Kind::SortedVector, 40},
                                           JoinCase{Kind::BIndex, 0}, JoinCase{Kind::BIndex, 1},
                                           JoinCase{Kind::BIndex, 13}, JoinCase{Kind::BIndex, 200}));

}  // namespace
}  // namespace kvl

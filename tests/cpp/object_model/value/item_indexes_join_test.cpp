// The join iterators of the object model's morphing indexes: the landed
// differential test run for each item type (keys carry other bytes than the
// stored items), and the examples and refusals of each kind.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "core/collections/b_index/mb_join_model.hpp"
#include "object_model/value/item_index_support.hpp"

namespace kvl {
namespace {

using test::Kind;

template <typename C>
class ItemJoin : public ::testing::Test {};
using MorphingCases = ::testing::Types<test::XValueCase, test::TypedCase, test::PairCase>;
TYPED_TEST_SUITE(ItemJoin, MorphingCases);

// Stored items carry tag 1..6; keys carry tag 200.
template <typename C>
typename C::T stored(std::uint64_t v) {
  return C::make(v, static_cast<std::uint8_t>(v % 6 + 1));
}
template <typename C>
typename C::T key(std::uint64_t v) {
  return C::make(v, 200);
}

TYPED_TEST(ItemJoin, EveryOperationMatchesTheModel) {
  using C = TypeParam;
  const std::pair<Kind, std::size_t> cases[] = {
      {Kind::IttyIndex, 1},    {Kind::SortedSequence2, 2}, {Kind::SortedSequence3, 3}, {Kind::SortedSequence4, 4},
      {Kind::SortedVector, 0}, {Kind::SortedVector, 7},    {Kind::SortedVector, 40},   {Kind::BIndex, 0},
      {Kind::BIndex, 1},       {Kind::BIndex, 200}};
  for (const auto& [kind, count] : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int(kind) << ", " << count << " items");
    test::TestMemspace space(test::spaceOptions(256));
    std::mt19937_64 rng(count * 31 + static_cast<unsigned>(kind));
    std::set<std::uint64_t> unique;
    while (unique.size() < count) unique.insert(rng() % (4 * count + 8) * 2 + 2);
    const std::vector<std::uint64_t> values(unique.begin(), unique.end());
    typename C::Index index(space, object_model::kMaxSortedVectorSize);
    test::fillJoinIndex(index, kind, values, stored<C>);
    if (kind == Kind::BIndex && count == 200) {
      ASSERT_GE(test::bindexOf<C>(space, index).nodeCount(), 3u);
    }
    test::checkJoinModel(index, values, true, rng, key<C>, C::keyOf);
  }
}

TYPED_TEST(ItemJoin, EmptyKindRefusesSteps) {
  using C = TypeParam;
  test::TestMemspace space(test::spaceOptions());
  typename C::Index index(space, object_model::kMaxSortedVectorSize);
  index.createNew();
  auto it = index.beginJoin(1);
  EXPECT_TRUE(it.isEnd());
  EXPECT_EQ("increment out of bounds with empty const iterator", test::internalMessage([&] { ++it; }));
  EXPECT_EQ("increment out of bounds with empty const iterator", test::internalMessage([&] { --it; }));
  EXPECT_EQ("attempt to dereference end iterator", test::internalMessage([&] { *it; }));
  EXPECT_FALSE(it.join(key<C>(1), 1));
  EXPECT_FALSE(it.limitBy(key<C>(1)));
  EXPECT_FALSE(it.isLimited());
  EXPECT_FALSE(it.peek(key<C>(1)).has_value());
  EXPECT_EQ(nullptr, it.getLimitKey());
  EXPECT_FALSE(it.nextKeyEquals());
  it.stop();
  EXPECT_TRUE(it.isEnd());
  EXPECT_TRUE(it.clone().isEnd());
}

// One index per kind over the values 10, 20, ... (kind 6 of several nodes
// at 256-byte pages).
template <typename C>
typename C::Index makeIndex(Memspace& space, Kind kind, std::size_t count) {
  std::vector<std::uint64_t> values;
  for (std::size_t i = 1; i <= count; ++i) values.push_back(10 * i);
  typename C::Index index(space, object_model::kMaxSortedVectorSize);
  test::fillJoinIndex(index, kind, values, stored<C>);
  return index;
}

TYPED_TEST(ItemJoin, ExamplesOfEachKind) {
  using C = TypeParam;
  const std::pair<Kind, std::size_t> cases[] = {{Kind::IttyIndex, 1},       {Kind::SortedSequence2, 2},
                                                {Kind::SortedSequence3, 3}, {Kind::SortedSequence4, 4},
                                                {Kind::SortedVector, 20},   {Kind::BIndex, 120}};
  for (const auto& [kind, count] : cases) {
    SCOPED_TRACE(int(kind));
    test::TestMemspace space(test::spaceOptions(256));
    const typename C::Index index = makeIndex<C>(space, kind, count);
    const std::uint64_t last = 10 * count;
    const bool bindex = kind == Kind::BIndex;
    if (bindex) {
      ASSERT_GE(test::bindexOf<C>(space, index).nodeCount(), 3u);
    }

    // Both directions, from the first and the last item; the stored bytes.
    auto up = index.beginJoin(1);
    EXPECT_TRUE(test::sameBytes(stored<C>(10), *up));
    auto down = index.beginJoin(-1);
    EXPECT_TRUE(test::sameBytes(stored<C>(last), *down));
    std::size_t seen = 0;
    for (; !up.isEnd(); ++up) EXPECT_EQ(10 * ++seen, C::keyOf(*up));
    EXPECT_EQ(count, seen);
    for (; !down.isEnd(); --down) EXPECT_EQ(10 * seen--, C::keyOf(*down));
    EXPECT_EQ(0u, seen);

    // join right after beginJoin(1), both ways.
    auto it = index.beginJoin(1);
    EXPECT_TRUE(it.join(key<C>(10), -1));
    EXPECT_TRUE(test::sameBytes(stored<C>(10), *it));
    it = index.beginJoin(1);
    EXPECT_FALSE(it.join(key<C>(5), -1));
    EXPECT_TRUE(it.isEnd());
    it = index.beginJoin(1);
    EXPECT_EQ(count > 1, it.join(key<C>(15), 1));
    if (count > 1) {
      EXPECT_EQ(20u, C::keyOf(*it));
      // The stored item with an equal key, whatever its other bytes.
      EXPECT_TRUE(it.join(key<C>(20), 1));
      EXPECT_TRUE(test::sameBytes(stored<C>(20), *it));
      EXPECT_EQ(10u, C::keyOf(*it.peek(key<C>(19))));
    }
    EXPECT_FALSE(it.join(key<C>(last + 1), 1));
    EXPECT_TRUE(it.isEnd());

    // The limit is exclusive; at end limitBy answers true for kinds 1 to 5,
    // false for kind 6.
    it = index.beginJoin(1);
    if (count > 1) {
      EXPECT_TRUE(it.limitBy(key<C>(20)));
      ++it;
      EXPECT_TRUE(it.isEnd());
    }
    EXPECT_EQ(!bindex, it.limitBy(key<C>(20)));
    it = index.beginJoin(1);
    EXPECT_FALSE(it.limitBy(key<C>(10)));
    EXPECT_TRUE(it.isEnd());

    // nextKeyEquals: distinct keys; false at the last item either way.
    it = index.beginJoin(1);
    EXPECT_FALSE(it.nextKeyEquals());
    it = index.beginJoin(-1);
    EXPECT_FALSE(it.nextKeyEquals());

    // A clone goes on from the same item, independently.
    it = index.beginJoin(1);
    ++it;
    auto copy = it.clone();
    if (count > 1) {
      ++it;
      EXPECT_EQ(20u, C::keyOf(*copy));
    } else {
      EXPECT_TRUE(copy.isEnd());
    }

    // joinBound after limitBy is refused.
    it = index.beginJoin(1);
    it.limitBy(key<C>(last + 10));
    const std::string refusal = bindex ? test::kBIndexBoundRefusal : test::kArrayBoundRefusal;
    EXPECT_EQ(refusal, test::internalMessage([&] { it.joinBound(key<C>(10)); }));
  }
}

}  // namespace
}  // namespace kvl

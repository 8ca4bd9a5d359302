// Range, range-join and sort iterators over range trees of small blocks,
// the range factory, and the serialized form of queries with its readers
// (golden bytes, errors, bad input), over in-memory fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/collections/full_text/FT_ANDNOTIterator.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_JoinORXIterator.hpp"
#include "core/collections/full_text/FT_Serialization.hpp"
#include "core/collections/range_tree/RT_FTIterator.hpp"
#include "core/collections/range_tree/RT_RangeIterator.hpp"
#include "core/collections/range_tree/RT_Serialization.hpp"
#include "core/collections/range_tree/RT_SortIterator.hpp"
#include "core/collections/range_tree/RangeIteratorFactory.hpp"
#include "core/collections/range_tree/range_query_support.hpp"
#include "core/serialization/serial.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/sha256.hpp"
#include "object_model/index/Index.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using test::drain;
using test::expectedJoin;
using test::expectedSort;
using test::IndexContent;
using test::makeIndex;
using test::messageOf;
using test::ua;

using Bytes = std::vector<std::byte>;

// Takes ints so that tests can write 0xFF or small numbers directly; the cast keeps the low eight
// bits, so 0xFF becomes the byte FF.
Bytes bytesOf(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// Uses the serializer's own primitive for one 64-bit value, so a golden byte string built here
// checks which values are written, how wide they are and in what order, while the byte order is
// spelled out separately in GoldenBytes.
void appendU64(Bytes& out, std::uint64_t v) { serial::write<std::uint64_t>(out, v); }

// Works for any type whose serialize appends to a byte vector: queries, sorts and factories alike.
// The bytes describe the query and not the read position, so an iterator that has been drained can
// still be serialized and read back whole.
template <typename T>
Bytes serialized(const T& object) {
  Bytes out;
  object.serialize(out);
  return out;
}

// One in-memory prefix with its tag index.
struct Env {
  // The fixture comes from the view in the initializer list; the object model is added in the body
  // because it needs the finished fixture.
  Env() : fixture(view.addFixture()) {
    tags = &test::addObjectModel(fixture);
  }

  // The reader advances the cursor it is given. Requiring it to end exactly at the end of the
  // input catches a reader that leaves trailing bytes unread. On bad input the reader throws, so
  // the check is not reached. A null result is legitimate: a tag without a list reads back as
  // null.
  std::unique_ptr<FT_Iterator> readQuery(const Bytes& bytes) {
    const std::byte* at = bytes.data();
    auto result = deserializeFT_Iterator(view, at, bytes.data() + bytes.size());
    EXPECT_EQ(at, bytes.data() + bytes.size());
    return result;
  }
  // Same contract as readQuery, for the sorted form: the whole input must be consumed, and errors
  // pass through as exceptions.
  std::unique_ptr<SortedIterator> readSorted(const Bytes& bytes) {
    const std::byte* at = bytes.data();
    auto result = deserializeSortedIterator(view, at, bytes.data() + bytes.size());
    EXPECT_EQ(at, bytes.data() + bytes.size());
    return result;
  }
  // Same contract again for factories. The caller still has to ask the factory for an iterator, so
  // this covers reading the index record and the range, not iterating.
  std::unique_ptr<IteratorFactory> readFactory(const Bytes& bytes) {
    const std::byte* at = bytes.data();
    auto result = deserializeIteratorFactory(view, at, bytes.data() + bytes.size());
    EXPECT_EQ(at, bytes.data() + bytes.size());
    return result;
  }
  // Catches at the level of AbstractException, so the error tests compare texts without caring
  // which derived type was thrown. The text can end in a newline, which callers strip before
  // comparing.
  template <typename F>
  std::string errorOf(F&& f) {
    return messageOf<AbstractException>(std::forward<F>(f));
  }

  // Members are initialized in declaration order, so view must stay above fixture: the constructor
  // calls view.addFixture() to fill the latter.
  test::MemoryView view;
  swine_ptr<Fixture> fixture;
  // Not owned: it points into the object model that the constructor added, and is used to create
  // tag lists and tag streams.
  object_model::TagIndex* tags = nullptr;
};

// The order a range iterator gives, from the tree's own blocks: blocks by
// bound, pairs of a block by descending (object, key), those in range; the
// null-key objects descending, first or last, when the null side is open.
template <typename K>
std::vector<std::uint64_t> expectedRangeOrder(const IndexHandle& index, const KeyRange<K>& range, bool nullsFirst) {
  // Pairs and null-key objects are gathered separately and joined at the end, because nullsFirst
  // decides which list leads. With no tree both stay empty.
  std::vector<std::uint64_t> blocks, nulls;
  auto tree = openIndexTree<K>(index);
  if (tree) {
    // lowerBound lands on the block where min would fall, so that block may still hold pairs below
    // min. The walk then runs to the last block with no early stop, which is what lets it expose
    // an iterator that stops too soon.
    auto cursor = range.min ? tree->lowerBound(*range.min) : tree->beginBlocks(1);
    for (; !cursor.isEnd(); cursor.next()) {
      // The block is read forwards, so its pairs are copied out first and then walked backwards to
      // get the descending order.
      std::vector<BlockItemT<K>> pairs;
      for (auto it = cursor.getBlock().begin(); !it.isEnd(); ++it) pairs.push_back(*it);
      for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
        if (range.contains(it->key)) blocks.push_back(it->value.getValue());
      }
    }
    // The null side counts as open when the range has no bound at the end where nulls stand: no
    // min with nulls first, no max with nulls last. Inserting each one at the front turns the
    // stored order round, so 50, 7000 becomes 7000, 50.
    if ((nullsFirst ? !range.min : !range.max) && tree->nullIndex()) {
      for (auto it = tree->nullIndex()->begin(); !it.isEnd(); ++it) nulls.insert(nulls.begin(), (*it).getValue());
    }
  }
  std::vector<std::uint64_t> out = nullsFirst ? nulls : blocks;
  const auto& second = nullsFirst ? blocks : nulls;
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

// The kinds of the range join's children, in order.
template <typename K>
std::vector<std::string> childKinds(const FT_Iterator& join) {
  std::vector<std::string> kinds;
  // Depth 0 is the join itself and is skipped. The typeid tests match the exact dynamic type, so a
  // subclass or an unexpected child shows up as "?" and fails the comparison.
  join.scanQueryTree(
      [&](const FT_Iterator& node, int depth) {
        if (depth == 0) return;
        if (typeid(node) == typeid(FT_BoundIterator<K>)) {
          // isEnd is not callable on the const node handed to the scan, hence the cast. Since a
          // drained bound stream would also report its end here, callers take the kinds before
          // they drain the join.
          kinds.push_back(const_cast<FT_Iterator&>(node).isEnd() ? "bound-empty" : "bound");
        } else if (typeid(node) == typeid(FT_IndexIterator<RangeTreeBlock<K>, std::uint64_t>)) {
          kinds.push_back("whole");
        } else if (typeid(node) == typeid(FT_IndexIterator<NullKeyIndex, std::uint64_t>)) {
          kinds.push_back("null");
        } else {
          kinds.push_back("?");
        }
      },
      0);
  return kinds;
}

// An absent bound is forced to not inclusive whatever flags are passed, so rangeOf(nullopt, 5) has
// minInclusive false although the default argument is true. This is the same form a deserialized
// range takes.
KeyRange<std::int64_t> rangeOf(std::optional<std::int64_t> min, std::optional<std::int64_t> max, bool minIncl = true,
                               bool maxIncl = true) {
  return KeyRange<std::int64_t>{min, min ? minIncl : false, max, max ? maxIncl : false};
}

// Keys 0..39 on objects 1000 - 7 k (so addresses fall while keys rise),
// object 5000 under keys 1 and 2, nulls 50 and 7000; blocks of 4 pairs.
IndexContent<std::int64_t> sampleContent() {
  IndexContent<std::int64_t> c;
  // Key 0 gets object 1000 and key 39 gets object 727. Opposite orders of key and address make it
  // visible when an iterator sorts by the wrong one.
  for (std::int64_t k = 0; k < 40; ++k) c.pairs.push_back({k, ua(static_cast<std::uint64_t>(1000 - 7 * k))});
  c.pairs.push_back({1, ua(5000)});
  c.pairs.push_back({2, ua(5000)});
  c.nulls = {50, 7000};
  return c;
}

TEST(RangeIteratorTest, YieldsTheRangeBlockByBlockWithNullKeysOnTheOpenSide) {
  Env env;
  const auto content = sampleContent();
  const IndexHandle index = makeIndex(*env.fixture, content, 4);
  const auto tree = openIndexTree<std::int64_t>(index);
  // The ranges below must cross several blocks; with too few blocks the block-by-block order would
  // hardly be exercised.
  ASSERT_GT(tree->blockCount(), 5u);
  struct Case {
    KeyRange<std::int64_t> range;
    bool nullsFirst;
    std::size_t count;  // pairs and nulls expected
  };
  // Counts worked out by hand from sampleContent: unbounded is 40 + 2 extra pairs + 2 nulls = 44.
  // From 5 up there are 35 keys, plus 2 nulls when these come last. Up to 5 there are 6 keys and
  // the 2 extra pairs, 8, or 10 with nulls first. The open interval (5, 9) holds 6, 7 and 8. An
  // inverted range and one past the last key give nothing.
  const Case cases[] = {
      {rangeOf(std::nullopt, std::nullopt), true, 44},  {rangeOf(std::nullopt, std::nullopt), false, 44},
      {rangeOf(5, std::nullopt), true, 35},            {rangeOf(5, std::nullopt), false, 37},
      {rangeOf(std::nullopt, 5), false, 8},            {rangeOf(std::nullopt, 5), true, 10},
      {rangeOf(5, 9, false, false), true, 3},          {rangeOf(1, 2), true, 4},
      {rangeOf(9, 5), true, 0},                        {rangeOf(100, std::nullopt), true, 0},
  };
  for (const Case& c : cases) {
    // -99 in the trace stands for an absent bound; it is not a key of the content.
    SCOPED_TRACE(testing::Message() << "nullsFirst " << c.nullsFirst << " min " << c.range.min.value_or(-99)
                                    << " max " << c.range.max.value_or(-99));
    RangeIteratorFactory<std::int64_t> factory(index, tree, c.range, c.nullsFirst);
    auto it = factory.createRangeIterator();
    const auto got = drain(*it);
    // The order is compared with a walk over the tree's own blocks, the size with the hand-made
    // count, so a mistake shared by the iterator and that walk would still show in the count.
    EXPECT_EQ(got, expectedRangeOrder(index, c.range, c.nullsFirst));
    EXPECT_EQ(got.size(), c.count);
    // An object under two keys in range comes out twice.
    if (c.range.contains(1) && c.range.contains(2)) {
      EXPECT_EQ(std::count(got.begin(), got.end(), 5000), 2);
    }
    // Stepping an iterator that is already at its end must be harmless and leave it there.
    it->next();
    EXPECT_TRUE(it->isEnd());
  }

  // detach ends it; begin starts again.
  RangeIteratorFactory<std::int64_t> factory(index, tree, rangeOf(std::nullopt, std::nullopt), true);
  auto it = factory.createRangeIterator();
  // One step is taken first, so that the restart below has to return to the first element instead
  // of continuing from the second.
  it->next();
  it->detach();
  EXPECT_TRUE(it->isEnd());
  auto again = it->begin();
  // The restarted iterator keeps the UID, so it still identifies the same query.
  EXPECT_EQ(again->getUID(), it->getUID());
  EXPECT_EQ(drain(*again), expectedRangeOrder(index, rangeOf(std::nullopt, std::nullopt), true));
  std::ostringstream text;
  it->dump(text);
  EXPECT_EQ(text.str(), "RT_RangeIterator");
}

// Both range iterators stop at the first block whose lower bound passes the
// upper end, and no sooner: upper ends on every block bound, inclusive and
// exclusive, with one key's pairs spread over several blocks (so that blocks
// start with that key).
TEST(RangeIteratorTest, StopsAtTheFirstBlockPastTheUpperEnd) {
  Env env;
  IndexContent<std::int64_t> content;
  for (std::int64_t k = 0; k < 40; ++k) content.pairs.push_back({k, ua(static_cast<std::uint64_t>(1000 - 7 * k))});
  // Together with object 860 from the loop above, key 20 has 15 pairs. In blocks of 4 that run
  // cannot fit into one or two blocks, so more than one block begins with key 20, as the assertion
  // below requires.
  for (std::uint64_t o = 1; o <= 14; ++o) content.pairs.push_back({20, ua(2000 + o * 3)});
  content.nulls = {50, 7000};
  const IndexHandle index = makeIndex(*env.fixture, content, 4);
  const auto tree = openIndexTree<std::int64_t>(index);
  std::vector<std::int64_t> bounds;
  // The key of each block's lower bound, in block order; these are the upper ends at which
  // stopping one block too early or too late would show.
  for (auto c = tree->beginBlocks(1); !c.isEnd(); c.next()) bounds.push_back(c.lower().key);
  ASSERT_GT(std::count(bounds.begin(), bounds.end(), 20), 1) << "blocks that start with key 20";
  std::vector<KeyRange<std::int64_t>> ranges;
  for (std::int64_t b : bounds) {
    // For a bound b this gives [b-3, b], [b-3, b), everything below b, and (b-3, b-1]. With lo
    // equal to b the same lines give [b, b], the empty [b, b) and the inverted (b, b-1], so empty
    // results at a block edge are covered too.
    for (std::int64_t lo : {b - 3, b}) {
      ranges.push_back(rangeOf(lo, b));
      ranges.push_back(rangeOf(lo, b, true, false));
      ranges.push_back(rangeOf(std::nullopt, b, true, false));
      ranges.push_back(rangeOf(lo, b - 1, false, true));
    }
  }
  for (const auto& range : ranges) {
    // The upper end is dereferenced without a check because each range built above has one; the
    // lower end may be absent.
    SCOPED_TRACE(testing::Message() << "min " << range.min.value_or(-99) << (range.minInclusive ? "" : " excl")
                                    << " max " << *range.max << (range.maxInclusive ? "" : " excl"));
    for (bool nullsFirst : {true, false}) {
      RangeIteratorFactory<std::int64_t> factory(index, tree, range, nullsFirst);
      // All ranges here are closed above, so null keys can appear just in the combination of
      // nullsFirst with an absent min.
      EXPECT_EQ(drain(*factory.createRangeIterator()), expectedRangeOrder(index, range, nullsFirst));
      RT_FTIterator<std::int64_t> join(index, tree, range, nullsFirst);
      // Only the first block may hold nothing of the range.
      const auto kinds = childKinds<std::int64_t>(join);
      // Child 0 is exempt because the lower bound may fall after the last matching pair of its
      // block. An empty bound stream further on would mean that a block past the upper end was
      // opened.
      for (std::size_t i = 1; i < kinds.size(); ++i) EXPECT_NE(kinds[i], "bound-empty") << "child " << i;
      // This expectation is computed from the content and not from the tree, so it does not depend
      // on how pairs were split into blocks.
      EXPECT_EQ(drain(join), expectedJoin(content, range, nullsFirst));
    }
  }
}

TEST(RangeIteratorTest, MissingOrEmptyTreesAndNullKeysOnly) {
  Env env;
  // Two kinds of empty index: without pairs or nulls the default arguments leave the tree address
  // at 0, while the last argument of the next line asks for a tree all the same. Iterators have to
  // treat both as having nothing.
  const IndexHandle noTree = makeIndex<std::int64_t>(*env.fixture, {});
  const IndexHandle emptyTree = makeIndex<std::int64_t>(*env.fixture, {}, 0, true);
  const IndexHandle nullsOnly = makeIndex<std::int64_t>(*env.fixture, {{}, {9, 3}});
  EXPECT_EQ(indexTreeAddress(noTree), 0u);
  EXPECT_EQ(openIndexTree<std::int64_t>(noTree), nullptr);
  for (const IndexHandle* index : {&noTree, &emptyTree}) {
    for (bool nullsFirst : {true, false}) {
      RangeIteratorFactory<std::int64_t> f(*index, openIndexTree<std::int64_t>(*index), {}, nullsFirst);
      EXPECT_TRUE(f.createRangeIterator()->isEnd());
      EXPECT_TRUE(f.createFTIterator()->isEnd());
    }
  }
  RangeIteratorFactory<std::int64_t> open(nullsOnly, openIndexTree<std::int64_t>(nullsOnly), {}, false);
  auto it = open.createRangeIterator();
  EXPECT_EQ(drain(*it), (std::vector<std::uint64_t>{9, 3}));
  // The index holds null keys, but a min together with nullsFirst closes the null side, so nothing
  // comes out.
  RangeIteratorFactory<std::int64_t> closed(nullsOnly, openIndexTree<std::int64_t>(nullsOnly), rangeOf(1, std::nullopt),
                                            true);
  EXPECT_TRUE(closed.createRangeIterator()->isEnd());
}

TEST(RangeIteratorTest, SignatureIsTheDigestOfThe34BytesAndDistanceIgnoresBounds) {
  Env env;
  const IndexHandle index = makeIndex(*env.fixture, sampleContent(), 4);
  // Same content as index but a record of its own, so a difference between the two can come from
  // the address and not from the data.
  const IndexHandle other = makeIndex(*env.fixture, sampleContent(), 4);
  const auto tree = openIndexTree<std::int64_t>(index);
  const auto range = rangeOf(3, 8, true, false);
  auto it = RangeIteratorFactory<std::int64_t>(index, tree, range, true).createRangeIterator();
  // Two type ids, 4 for the keys and 10 for the values, then the fixture's UUID and the index
  // address, then two single bytes: 4 * 8 + 2 = 34. The bounds 3 and 8 appear nowhere in it.
  Bytes expectedInput;
  appendU64(expectedInput, 4);
  appendU64(expectedInput, 10);
  appendU64(expectedInput, env.fixture->getUUID());
  appendU64(expectedInput, index.getAddress());
  expectedInput.push_back(std::byte{1});
  expectedInput.push_back(std::byte{0});
  ASSERT_EQ(expectedInput.size(), 34u);
  // appendSha256 adds to the vector it is given, so both vectors must start empty for the
  // comparison to hold.
  std::vector<std::uint8_t> expected, got;
  appendSha256({reinterpret_cast<const std::uint8_t*>(expectedInput.data()), expectedInput.size()}, expected);
  it->getSignature(got);
  EXPECT_EQ(got, expected);

  // Differs from the first iterator in both bounds and in nullsFirst, yet its distance must be 0,
  // because it reads the same index.
  auto sameIndex = RangeIteratorFactory<std::int64_t>(index, tree, rangeOf(20, 30), false).createRangeIterator();
  auto otherIndex =
      RangeIteratorFactory<std::int64_t>(other, openIndexTree<std::int64_t>(other), range, true).createRangeIterator();
  EXPECT_EQ(it->compareTo(*sameIndex), 0.0);
  EXPECT_EQ(it->compareTo(*otherIndex), 1.0);
  // A different kind of iterator is at full distance, the same 1.0 as a range over another index.
  FT_FixedKeyIterator fixed(std::vector<UniqueAddress>{ua(1)}, -1);
  EXPECT_EQ(it->compareTo(fixed), 1.0);
}

TEST(RangeJoinTest, ChildrenPerBlockAndAddressOrder) {
  Env env;
  // Keys 0..39, one object each: blocks of 4 keys each after the splits.
  IndexContent<std::int64_t> content;
  // 37 and 40 have no common factor, so the 40 keys map to 40 different objects from 100 to 139 in
  // scrambled order: key 1 gives 137, key 2 gives 134. A join that merely followed key order would
  // fail the address order.
  for (std::int64_t k = 0; k < 40; ++k) content.pairs.push_back({k, ua(static_cast<std::uint64_t>(100 + (k * 37) % 40))});
  content.nulls = {7, 500};
  const IndexHandle index = makeIndex(*env.fixture, content, 4);
  const auto tree = openIndexTree<std::int64_t>(index);
  const std::size_t blocks = tree->blockCount();
  // Where each block starts, to know which ones the range cuts.
  std::vector<std::int64_t> bounds;
  for (auto c = tree->beginBlocks(1); !c.isEnd(); c.next()) bounds.push_back(c.lower().key);

  // Starting one past the first key of block 2 leaves part of that block outside, and ending one
  // past the first key of block 5 does the same there. Blocks 3 and 4 lie fully inside and need no
  // key check.
  const std::int64_t lo = bounds[2] + 1, hi = bounds[5] + 1;  // cuts blocks 2 and 5
  const auto range = rangeOf(lo, hi);
  RT_FTIterator<std::int64_t> join(index, tree, range, false);
  // No stream for the blocks past the upper end.
  const std::vector<std::string> expected = {"bound", "whole", "whole", "bound"};
  EXPECT_EQ(childKinds<std::int64_t>(join), expected);
  EXPECT_EQ(drain(join), expectedJoin(content, range, false));

  // Open on the null side: the null-key stream joins; both bounds absent
  // over a tree of one block: one bound stream.
  RT_FTIterator<std::int64_t> all(index, tree, {}, false);
  EXPECT_EQ(childKinds<std::int64_t>(all).back(), "null");
  EXPECT_EQ(childKinds<std::int64_t>(all).size(), blocks + 1);
  const auto got = drain(all);
  // The reversed view being sorted ascending means that the output is descending by address,
  // null-key object 500 first and 7 last.
  EXPECT_TRUE(std::is_sorted(got.rbegin(), got.rend()));
  EXPECT_EQ(got, expectedJoin(content, {}, false));
  // Blocks 0 and 1 lie wholly below lo, which leaves blocks - 2 children. The min with nullsFirst
  // closes the null side, so there is no null stream; the last block gets a bound stream even
  // though the range has no upper end.
  RT_FTIterator<std::int64_t> nullsFirstMin(index, tree, rangeOf(lo, std::nullopt), true);
  EXPECT_EQ(childKinds<std::int64_t>(nullsFirstMin).size(), blocks - 2);
  EXPECT_EQ(childKinds<std::int64_t>(nullsFirstMin).back(), "bound");
  // Object 3 stands under keys 1 and 2 within one block, so the same small tree serves the
  // one-block case and the repeated-object cases below.
  const IndexHandle small = makeIndex<std::int64_t>(*env.fixture, {{{1, ua(3)}, {2, ua(3)}, {5, ua(4)}}, {9}});
  RT_FTIterator<std::int64_t> one(small, openIndexTree<std::int64_t>(small), {}, true);
  EXPECT_EQ(childKinds<std::int64_t>(one), (std::vector<std::string>{"bound", "null"}));

  // [1, 2] gives the object under both keys twice, [1, 1] once.
  EXPECT_EQ(drain(*RT_FTIterator<std::int64_t>(small, openIndexTree<std::int64_t>(small), rangeOf(1, 2), true).beginFT()),
            (std::vector<std::uint64_t>{3, 3}));
  RT_FTIterator<std::int64_t> once(small, openIndexTree<std::int64_t>(small), rangeOf(1, 1), true);
  EXPECT_EQ(drain(once), (std::vector<std::uint64_t>{3}));

  // No tree: an OR without children, at its end; copies are range joins.
  const IndexHandle none = makeIndex<std::int64_t>(*env.fixture, {});
  RT_FTIterator<std::int64_t> empty(none, nullptr, {}, true);
  EXPECT_EQ(empty.childCount(), 0u);
  EXPECT_TRUE(empty.isEnd());
  EXPECT_EQ(empty.getSerialTypeId(), 2);
  // The join was drained above, yet its copy yields the complete result: beginTyped starts from
  // the beginning and keeps the type id and the UID.
  EXPECT_EQ(join.beginTyped(-1)->getSerialTypeId(), 2);
  EXPECT_EQ(join.beginTyped(-1)->getUID(), join.getUID());
  EXPECT_EQ(drain(*join.beginTyped(-1)), expectedJoin(content, range, false));
}

// A range join detached at any point reads on from the pair it stood on: an
// object under several keys of a block comes out once per pair, never again
// for the pairs it had already given.
TEST(RangeJoinTest, DetachAtEveryPositionOverRepeatedObjects) {
  Env env;
  {
    // Within [1, 2] the pairs in descending address order give 20, 10, 10, 5, with object 10 once
    // for each of its keys.
    const IndexHandle index = makeIndex<std::int64_t>(*env.fixture, {{{1, ua(10)}, {2, ua(10)}, {1, ua(5)}, {2, ua(20)}}, {}});
    RT_FTIterator<std::int64_t> join(index, openIndexTree<std::int64_t>(index), rangeOf(1, 2), false);
    std::vector<std::uint64_t> got;
    for (int i = 0; i < 2; ++i) {
      UniqueAddress key;
      join.next(&key);
      got.push_back(key.getValue());
    }
    join.detach();  // on the second pair of object 10
    // Two reads gave 20 and the first 10, so the rest must be 10, 5. Finding the place again by
    // object address alone could repeat the first 10 or skip the second; the position has to name
    // the pair.
    for (std::uint64_t k : drain(join)) got.push_back(k);
    EXPECT_EQ(got, (std::vector<std::uint64_t>{20, 10, 10, 5}));
  }
  // A fixed seed, so that a failing round reported by the trace can be run again with the same
  // build.
  std::mt19937_64 rng(52);
  for (int round = 0; round < 40; ++round) {
    // Few objects under many keys, so that blocks hold runs of one object.
    IndexContent<std::int64_t> content;
    std::set<std::pair<std::int64_t, std::uint64_t>> seen;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      // Keys -3 to 8 and objects 100 to 105 allow 72 different pairs. Drawing up to 40 of them
      // makes repeated objects common, and also repeated draws, which the set drops so that the
      // content names a pair once.
      const std::int64_t k = static_cast<std::int64_t>(rng() % 12) - 3;
      const std::uint64_t object = 100 + rng() % 6;
      if (seen.insert({k, object}).second) content.pairs.push_back({k, ua(object)});
    }
    // These null keys must never appear in the results: the ranges below have an upper end and
    // nulls come last, so the null side is closed. Address 103 can also belong to a pair, in which
    // case it may appear for that pair alone.
    if (rng() % 2) content.nulls = {50, 103};
    // Block sizes from 2 to 6 vary where a run of one object is split between blocks.
    const IndexHandle index = makeIndex(*env.fixture, content, 2 + static_cast<std::uint32_t>(rng() % 5));
    const auto tree = openIndexTree<std::int64_t>(index);
    const std::int64_t lo = static_cast<std::int64_t>(rng() % 10) - 4;
    // About one round in four leaves the lower end open. The others span 0 to 5 keys with random
    // inclusiveness, so empty ranges such as (2, 2) occur as well.
    const auto range = rng() % 4 == 0 ? rangeOf(std::nullopt, lo + 3) : rangeOf(lo, lo + static_cast<std::int64_t>(rng() % 6), rng() % 2, rng() % 2);
    for (int direction : {-1, 1}) {
      std::vector<std::uint64_t> expected = expectedJoin(content, range, false);
      // expectedJoin gives the descending order. Reversing it is enough for the ascending
      // direction because repeated entries of one object are equal values.
      if (direction > 0) std::reverse(expected.begin(), expected.end());
      SCOPED_TRACE(::testing::Message() << "round " << round << " direction " << direction);
      // Both ends are included: at 0 the join is detached before its first read, at
      // expected.size() after its last, where the drain must add nothing. A new join is built for
      // each position.
      for (std::size_t at = 0; at <= expected.size(); ++at) {
        RT_FTIterator<std::int64_t> join(index, tree, range, false, direction);
        std::vector<std::uint64_t> got;
        while (got.size() < at) {
          UniqueAddress key;
          join.next(&key);
          got.push_back(key.getValue());
        }
        join.detach();
        for (std::uint64_t k : drain(join)) got.push_back(k);
        ASSERT_EQ(got, expected) << "detached after " << at << " keys";
      }
      // Detached before every read.
      RT_FTIterator<std::int64_t> join(index, tree, range, false, direction);
      std::vector<std::uint64_t> got;
      // Detaching in the initializer and in the step means that every isEnd and every next works
      // on a join that has just lost its position in memory, the final isEnd included.
      for (join.detach(); !join.isEnd(); join.detach()) {
        UniqueAddress key;
        join.next(&key);
        got.push_back(key.getValue());
      }
      ASSERT_EQ(got, expected) << "detached at every step";
    }
  }
}

TEST(SortIteratorTest, KeyOrderTiesAndNullKeys) {
  Env env;
  // Keys 3, 1, 2 across blocks of two; ties under key 2.
  const IndexContent<std::int64_t> content{{{3, ua(10)}, {1, ua(30)}, {2, ua(20)}, {2, ua(40)}, {2, ua(5)}}, {70, 8}};
  const IndexHandle index = makeIndex(*env.fixture, content, 2);
  const auto tree = openIndexTree<std::int64_t>(index);
  ASSERT_GE(tree->blockCount(), 2u);
  // A plain list of (key or none, object) that expectedSort orders without the tree, so the
  // comparison does not depend on how the blocks were split.
  std::vector<std::pair<std::optional<std::int64_t>, std::uint64_t>> model;
  for (const auto& p : content.pairs) model.push_back({p.key, p.value.getValue()});
  for (auto a : content.nulls) model.push_back({std::nullopt, a});
  for (bool ascending : {true, false}) {
    for (bool nullsFirst : {true, false}) {
      SCOPED_TRACE(testing::Message() << "ascending " << ascending << " nullsFirst " << nullsFirst);
      RT_SortIterator<std::int64_t> sort(index, tree, ascending, nullsFirst);
      EXPECT_EQ(drain(sort), expectedSort(model, ascending, nullsFirst));
    }
  }
  RT_SortIterator<std::int64_t> ascending(index, tree, true, true);
  // Traced by hand: nulls first and descending, 70 and 8; key 1 gives 30; the tie under key 2
  // comes in ascending address, 5, 20, 40; key 3 gives 10.
  EXPECT_EQ(drain(ascending), (std::vector<std::uint64_t>{70, 8, 30, 5, 20, 40, 10}));

  // Filtered by a query: only what it yields, nulls included.
  auto filter = std::make_unique<FT_FixedKeyIterator>(std::vector<UniqueAddress>{ua(5), ua(10), ua(70)}, -1);
  RT_SortIterator<std::int64_t> filtered(index, tree, std::move(filter), false, true);
  EXPECT_EQ(drain(filtered), (std::vector<std::uint64_t>{10, 5, 70}));
  // An empty filter query: nothing, not even null keys; an empty result
  // (no query at all) likewise, with no query to begin.
  RT_SortIterator<std::int64_t> none(index, tree, std::make_unique<FT_FixedKeyIterator>(std::vector<UniqueAddress>{}, -1),
                                     true, true);
  EXPECT_TRUE(none.isEnd());
  // The null pointer needs its explicit type to reach the constructor that takes a query. Leaving
  // the argument out means the whole index, as in the sorts above; passing null means an empty
  // result.
  RT_SortIterator<std::int64_t> emptyResult(index, tree, std::unique_ptr<FT_Iterator>(), true, true);
  EXPECT_TRUE(emptyResult.isEnd());
  EXPECT_EQ(emptyResult.beginFTQuery(), nullptr);
  EXPECT_TRUE(emptyResult.beginSorted()->isEnd());
  EXPECT_TRUE(emptyResult.begin()->isEnd());

  // A tree without blocks: only its null keys.
  const IndexHandle nullsOnly = makeIndex<std::int64_t>(*env.fixture, {{}, {4, 2}});
  RT_SortIterator<std::int64_t> nulls(nullsOnly, openIndexTree<std::int64_t>(nullsOnly), true, false);
  EXPECT_EQ(drain(nulls), (std::vector<std::uint64_t>{4, 2}));
}

TEST(SortIteratorTest, ANestedSortBreaksTiesInTheInnerOrder) {
  Env env;
  // Outer keys: objects 1..6 under 7, 7, 5, 7, null, null; inner keys give
  // the order 6, 4, 2, 1, 5, 3 (descending inner keys, ascending sort).
  const IndexContent<std::int64_t> outer{{{7, ua(1)}, {7, ua(2)}, {5, ua(3)}, {7, ua(4)}}, {5, 6}};
  const IndexContent<std::int64_t> inner{{{1, ua(6)}, {2, ua(4)}, {3, ua(2)}, {4, ua(1)}, {5, ua(5)}, {6, ua(3)}}, {}};
  const IndexHandle outerIndex = makeIndex(*env.fixture, outer, 2);
  const IndexHandle innerIndex = makeIndex(*env.fixture, inner, 2);
  auto innerSort = std::make_unique<RT_SortIterator<std::int64_t>>(innerIndex, openIndexTree<std::int64_t>(innerIndex),
                                                                   true, true);
  RT_SortIterator<std::int64_t> nested(outerIndex, openIndexTree<std::int64_t>(outerIndex), std::move(innerSort), true,
                                       true);
  // Null group {5, 6} in inner order is 6, 5; key 5 gives 3; the tie {1, 2, 4} under key 7 follows
  // the inner order 4, 2, 1. By address the tie would be 1, 2, 4, so that group is the one that
  // proves the inner sort is used.
  EXPECT_EQ(drain(nested), (std::vector<std::uint64_t>{6, 5, 3, 4, 2, 1}));
  RT_SortIterator<std::int64_t> nullsLast(outerIndex, openIndexTree<std::int64_t>(outerIndex),
                                          std::make_unique<RT_SortIterator<std::int64_t>>(
                                              innerIndex, openIndexTree<std::int64_t>(innerIndex), true, true),
                                          true, false);
  EXPECT_EQ(drain(nullsLast), (std::vector<std::uint64_t>{3, 4, 2, 1, 6, 5}));
  // Unlike begin, beginSorted carries the inner sort along, and it starts over although the source
  // was drained.
  EXPECT_EQ(drain(*nested.beginSorted()), (std::vector<std::uint64_t>{6, 5, 3, 4, 2, 1}));
  // begin drops the inner sort: ties by address.
  EXPECT_EQ(drain(*nested.begin()), (std::vector<std::uint64_t>{6, 5, 3, 1, 2, 4}));
  // Serialized with its inner sort, read back the same.
  auto back = env.readSorted(serialized(nested));
  EXPECT_EQ(drain(*back), (std::vector<std::uint64_t>{6, 5, 3, 4, 2, 1}));
}

TEST(QuerySerializationTest, GoldenBytes) {
  Env env;
  // Fixed keys {5, 9} descending.
  FT_FixedKeyIterator fixed(std::vector<UniqueAddress>{ua(9), ua(5)}, -1);
  // Layout of a fixed-key query: type id 6 in two bytes, low byte first, the 64-bit key type id
  // 10, direction -1 as FF, a four-byte count, then the keys. That is 2 + 8 + 1 + 4 + 2 * 8 = 31
  // bytes.
  Bytes expected = bytesOf({6, 0});
  appendU64(expected, 10);
  expected.push_back(std::byte{0xFF});
  for (int b : {2, 0, 0, 0}) expected.push_back(static_cast<std::byte>(b));
  // The keys were passed as 9, 5 and the direction is descending, but the stored order is
  // ascending; the reader refuses any other order.
  appendU64(expected, 5);
  appendU64(expected, 9);
  EXPECT_EQ(serialized(fixed), expected);
  EXPECT_EQ(expected.size(), 31u);
  auto back = env.readQuery(expected);
  EXPECT_EQ(drain(*back), (std::vector<std::uint64_t>{9, 5}));

  // Range factories: both bounds absent, and min -1 inclusive.
  const IndexHandle index = makeIndex<std::int64_t>(*env.fixture, {{{1, ua(2)}}, {}});
  auto tree = openIndexTree<std::int64_t>(index);
  // Where the range begins: after a two-byte type id and four 64-bit values, which are key type,
  // value type, fixture UUID and index address. That makes 34.
  const std::size_t rangeAt = 2 + 4 * 8;
  const Bytes open = serialized(RangeIteratorFactory<std::int64_t>(index, tree, {}, true));
  // One zero byte for each absent bound, with no value or inclusive byte following, then
  // nullsFirst as 1.
  EXPECT_EQ(Bytes(open.begin() + rangeAt, open.end()), bytesOf({0, 0, 1}));
  // A bound that is present takes ten bytes: the flag 1, eight bytes of the key (-1 is all FF) and
  // the inclusive byte. The absent max adds 0 and nullsFirst another 0, twelve bytes in all.
  const Bytes minOnly = serialized(RangeIteratorFactory<std::int64_t>(index, tree, rangeOf(-1, std::nullopt), false));
  EXPECT_EQ(Bytes(minOnly.begin() + rangeAt, minOnly.end()),
            bytesOf({1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0}));
  Bytes head = bytesOf({1, 0});
  appendU64(head, 4);
  appendU64(head, 10);
  appendU64(head, env.fixture->getUUID());
  appendU64(head, index.getAddress());
  EXPECT_EQ(Bytes(open.begin(), open.begin() + rangeAt), head);
}

TEST(QuerySerializationTest, RoundTrips) {
  Env env;
  test::tagObjects(*env.tags, 11, {3, 5, 8, 13});
  test::tagObjects(*env.tags, 12, {5, 13, 21});
  // AND of two fixed-key streams.
  FT_JoinANDIterator<true> join(std::make_unique<FT_FixedKeyIterator>(std::vector<UniqueAddress>{ua(1), ua(4), ua(6)}, -1),
                                std::make_unique<FT_FixedKeyIterator>(std::vector<UniqueAddress>{ua(4), ua(6), ua(9)}, -1),
                                -1);
  auto andBack = env.readQuery(serialized(join));
  EXPECT_EQ(andBack->getSerialTypeId(), 3);
  EXPECT_EQ(drain(*andBack), (std::vector<std::uint64_t>{6, 4}));
  // andBack has been drained by now, and its bytes still equal those of the untouched join: the
  // position is no part of the serialized form.
  EXPECT_EQ(serialized(*andBack), serialized(join));

  // Tag lists, and a tag with no list: an AND over it is empty, an OR of
  // nothing but such streams is at its end.
  auto tag = env.tags->getIndexIterator({11}, -1);
  auto tagBack = env.readQuery(serialized(*tag));
  EXPECT_EQ(drain(*tagBack), (std::vector<std::uint64_t>{13, 8, 5, 3}));
  Bytes missing = serialized(FT_JoinORXIterator(FT_IteratorList{}, -1, false));
  Bytes missingLeaf = serialized(*tag);
  // The serialized tag query ends with the tag as a 64-bit value, low byte first, so the byte
  // eight from the end is the 11 that becomes 99.
  missingLeaf[missingLeaf.size() - 8] = std::byte{99};  // tag 99 has no list
  FT_IteratorList two;
  two.push_back(std::make_unique<FT_FixedKeyIterator>(std::vector<UniqueAddress>{ua(1)}, -1));
  two.push_back(std::make_unique<FT_FixedKeyIterator>(std::vector<UniqueAddress>{ua(2)}, -1));
  Bytes orBytes = serialized(FT_JoinORXIterator(std::move(two), -1, false));
  EXPECT_EQ(env.readQuery(missingLeaf), nullptr);
  // Replace both children by the missing tag.
  Bytes orOfMissing(orBytes.begin(), orBytes.begin() + 2 + 8 + 1 + 1 + 4);
  orOfMissing.insert(orOfMissing.end(), missingLeaf.begin(), missingLeaf.end());
  orOfMissing.insert(orOfMissing.end(), missingLeaf.begin(), missingLeaf.end());
  auto emptyOr = env.readQuery(orOfMissing);
  ASSERT_NE(emptyOr, nullptr);
  EXPECT_TRUE(emptyOr->isEnd());
  Bytes andOfMissing = serialized(join);
  // The AND has a header of the same 16 bytes. Its count of 2 is kept, then one child with a key
  // and one without a list follow. One missing side makes the whole AND null, whereas the OR
  // survives as an iterator at its end.
  andOfMissing.resize(2 + 8 + 1 + 1 + 4);
  Bytes firstChild = serialized(FT_FixedKeyIterator(std::vector<UniqueAddress>{ua(4)}, -1));
  andOfMissing.insert(andOfMissing.end(), firstChild.begin(), firstChild.end());
  andOfMissing.insert(andOfMissing.end(), missingLeaf.begin(), missingLeaf.end());
  EXPECT_EQ(env.readQuery(andOfMissing), nullptr);

  // Range factory: index, range and nullsFirst come back; an absent bound
  // reads back not inclusive.
  const IndexContent<std::uint64_t> content{{{1, ua(5)}, {~0ULL, ua(3)}, {7, ua(13)}}, {21}};
  const IndexHandle index = makeIndex(*env.fixture, content);
  // maxInclusive is set on purpose although there is no max, to show that the flag is not carried
  // for an absent bound.
  KeyRange<std::uint64_t> range{2, false, std::nullopt, true};
  RangeIteratorFactory<std::uint64_t> factory(index, openIndexTree<std::uint64_t>(index), range, false);
  auto factoryBack = env.readFactory(serialized(factory));
  auto* rf = dynamic_cast<RangeIteratorFactory<std::uint64_t>*>(factoryBack.get());
  ASSERT_NE(rf, nullptr);
  EXPECT_EQ(rf->getIndex().getAddress(), index.getAddress());
  EXPECT_EQ(rf->getRange().min, std::optional<std::uint64_t>(2));
  EXPECT_FALSE(rf->getRange().minInclusive);
  EXPECT_FALSE(rf->getRange().max.has_value());
  EXPECT_FALSE(rf->getRange().maxInclusive);
  EXPECT_FALSE(rf->isNullsFirst());
  // Above 2 stand key 7 with object 13 and ~0 with object 3. The upper side is open and nulls come
  // last, so object 21 joins them; by descending address that is 21, 13, 3.
  EXPECT_EQ(drain(*rf->createFTIterator()), (std::vector<std::uint64_t>{21, 13, 3}));

  // Fault mended: a range join inside a query is framed with type id 2,
  // carries nullsFirst and reads back; it signs as its range iterator.
  FT_JoinANDIterator<true> tagAndRange(env.tags->getIndexIterator({12}, -1), factory.createFTIterator(), -1);
  const Bytes bytes = serialized(tagAndRange);
  auto rangeBack = env.readQuery(bytes);
  // Tag 12 lists 5, 13 and 21 and the range gives 21, 13, 3, so two objects remain. Object 21 is
  // there just because nullsFirst came back as false.
  EXPECT_EQ(drain(*rangeBack), (std::vector<std::uint64_t>{21, 13}));
  std::vector<std::uint8_t> joinSig, rangeSig;
  factory.createFTIterator()->getSignature(joinSig);
  factory.createRangeIterator()->getSignature(rangeSig);
  EXPECT_EQ(joinSig, rangeSig);
  std::vector<std::uint8_t> a, b;
  tagAndRange.getSignature(a);
  rangeBack->getSignature(b);
  EXPECT_EQ(a, b);
  // The same range with nullsFirst true: the min now closes the null side, so 21 drops out. Losing
  // the flag in serialization would bring it back.
  RangeIteratorFactory<std::uint64_t> nullsFirst(index, openIndexTree<std::uint64_t>(index), range, true);
  EXPECT_EQ(drain(*env.readQuery(serialized(*nullsFirst.createFTIterator()))), (std::vector<std::uint64_t>{13, 3}));

  // A sort filtered by a range reads back.
  RT_SortIterator<std::uint64_t> sortByRange(index, openIndexTree<std::uint64_t>(index), factory.createFTIterator(),
                                             false, false);
  const auto sorted = drain(sortByRange);
  // Descending with nullsFirst false puts the null-key object 21 in front, then key ~0 with object
  // 3, then key 7 with object 13.
  EXPECT_EQ(sorted, (std::vector<std::uint64_t>{21, 3, 13}));
  EXPECT_EQ(drain(*env.readSorted(serialized(sortByRange))), sorted);
  EXPECT_EQ(drain(*env.readSorted(serialized(*sortByRange.beginSorted()))), sorted);
  std::vector<std::uint8_t> sortSig;
  // A sort around a sort around the range still signs as the range alone: ordering does not change
  // which objects are selected, so neither the directions nor nullsFirst enter the signature.
  RT_SortIterator<std::uint64_t>(index, openIndexTree<std::uint64_t>(index), sortByRange.beginSorted(), true, true)
      .getSignature(sortSig);
  EXPECT_EQ(sortSig, rangeSig);

  // An index record whose tree address is 0: at its end.
  const IndexHandle noTree = makeIndex<std::int64_t>(*env.fixture, {});
  RangeIteratorFactory<std::int64_t> empty(noTree, nullptr, {}, true);
  auto emptyBack = env.readFactory(serialized(empty));
  EXPECT_TRUE(emptyBack->createFTIterator()->isEnd());
  EXPECT_TRUE(emptyBack->createRangeIterator()->isEnd());
  EXPECT_TRUE(env.readSorted(serialized(RT_SortIterator<std::int64_t>(noTree, nullptr, true, true)))->isEnd());
}

TEST(QuerySerializationTest, Errors) {
  Env env;
  const IndexHandle index = makeIndex<std::int64_t>(*env.fixture, {{{1, ua(2)}}, {}});
  const auto tree = openIndexTree<std::int64_t>(index);
  const Bytes factory = serialized(RangeIteratorFactory<std::int64_t>(index, tree, {}, true));
  const Bytes sort = serialized(RT_SortIterator<std::int64_t>(index, tree, true, true));
  // Takes the bytes by value, so the shared inputs stay intact between cases. Offsets in a framed
  // factory or sort: 2 key type, 10 value type; in the factory also 18 fixture UUID and 26 index
  // address.
  auto patched = [](Bytes bytes, std::size_t at, std::uint64_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
    return bytes;
  };
  // The template flag false is written into the bytes, while the reader accepts an AND with the
  // flag 1. The expected text contains both flags as raw bytes, a zero among them, so it is
  // assembled as a std::string and not as one C literal.
  FT_JoinANDIterator<false> flavour0(
      FT_IteratorList([] {
        FT_IteratorList l;
        l.push_back(std::make_unique<FT_FixedKeyIterator>(std::vector<UniqueAddress>{ua(1)}, -1));
        l.push_back(std::make_unique<FT_FixedKeyIterator>(std::vector<UniqueAddress>{ua(1)}, -1));
        return l;
      }()),
      -1);
  const Bytes fixed = serialized(FT_FixedKeyIterator(std::vector<UniqueAddress>{ua(5), ua(9)}, -1));
  struct Case {
    const char* what;
    std::function<void()> read;
    std::string message;
  };
  const Case cases[] = {
      {"flavour 0", [&] { env.readQuery(serialized(flavour0)); },
       std::string("Unique keys mismatch: ") + '\0' + " != " + '\1'},
      {"cut", [&] { env.readQuery(Bytes(fixed.begin(), fixed.end() - 1)); }, "Not enough bytes to read"},
      {"type 7", [&] { env.readQuery(bytesOf({7, 0})); }, "Unsupported FT_Iterator type: 7"},
      {"value type", [&] { env.readFactory(patched(factory, 10, 9)); }, "Value type mismatch: 9 != 10"},
      {"factory key type", [&] { env.readFactory(patched(factory, 2, 5)); }, "Unsupported key type ID: 5"},
      {"factory type", [&] { env.readFactory(bytesOf({2, 0})); }, "Unsupported IteratorFactory type: 2"},
      {"sort value type", [&] { env.readSorted(patched(sort, 10, 9)); }, "Key type mismatch: 9"},
      {"sort key type", [&] { env.readSorted(patched(sort, 2, 10)); }, "RT_SortIterator unsupported key type ID: 10"},
      {"sort type", [&] { env.readSorted(bytesOf({2, 0})); }, "Unsupported SortedIterator type: 2"},
      {"sort body key type",
       [&] {
         // This reader starts after the two-byte type id, so the id is cut off. The body names
         // 64-bit signed keys and is read as unsigned ones, a mismatch the framed reader would not
         // produce, as it picks the reader by that very id.
         const Bytes body(sort.begin() + 2, sort.end());
         const std::byte* at = body.data();
         deserializeRT_SortIterator<std::uint64_t>(env.view, at, body.data() + body.size());
       },
       "Deserialize: invalid key type"},
      {"sort body value type",
       [&] {
         // Without the type id the offsets move down by two: the key type is at 0 and the value
         // type at 8.
         const Bytes body = patched(Bytes(sort.begin() + 2, sort.end()), 8, 9);
         const std::byte* at = body.data();
         deserializeRT_SortIterator<std::int64_t>(env.view, at, body.data() + body.size());
       },
       "Deserialize: invalid value type"},
      {"unknown prefix", [&] { env.readFactory(patched(factory, 18, 12345)); }, "Prefix: 12345 not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = env.errorOf(c.read);
    // Exception texts may end in a newline; removing one keeps the expected messages in the table
    // free of it.
    if (!got.empty() && got.back() == '\n') got.pop_back();
    EXPECT_EQ(got, c.message);
  }
}

TEST(QuerySerializationTest, IndexDataTypeOfTheFirstKey) {
  using bindings::TypeId;
  using object_model::getIndexDataType;
  // The six date, time and decimal types share index data type 3, while integers have 2. Several
  // key types thus map to one number, which cannot be turned back into a single type.
  for (TypeId id : {TypeId::DATETIME, TypeId::DATETIME_TZ, TypeId::DATE, TypeId::TIME, TypeId::TIME_TZ, TypeId::DECIMAL}) {
    EXPECT_EQ(getIndexDataType(id), 3);
  }
  EXPECT_EQ(getIndexDataType(TypeId::INTEGER), 2);
  for (TypeId id : {TypeId::BOOLEAN, TypeId::FLOAT, TypeId::STRING}) {
    // Here the text goes straight from messageOf into the comparison, so the trailing newline has
    // to be part of the expectation.
    EXPECT_EQ(messageOf<InputException>([&] { getIndexDataType(id); }),
              "Unsupported index key type: " + std::to_string(static_cast<int>(id)) + "\n");
  }
}

// Bytes from outside: counts beyond the bytes left, deep nesting, keys out
// of order and index addresses that name no index are refused before
// anything is allocated or read as a tree.
TEST(QuerySerializationTest, BadInputIsRefused) {
  Env env;
  // One helper for the three readers: sorted is tested before factory, and with neither flag the
  // bytes are read as a query.
  auto error = [&](const Bytes& bytes, bool sorted = false, bool factory = false) {
    std::string got = env.errorOf([&] {
      if (sorted) {
        env.readSorted(bytes);
      } else if (factory) {
        env.readFactory(bytes);
      } else {
        env.readQuery(bytes);
      }
    });
    if (!got.empty() && got.back() == '\n') got.pop_back();
    return got;
  };
  // Counts: a fixed-key count of 2^32 - 1, an AND-NOT child count of 2^63.
  Bytes fixed = serialized(FT_FixedKeyIterator(std::vector<UniqueAddress>{ua(5), ua(9)}, -1));
  Bytes hugeFixed = fixed;
  // The count occupies bytes 11 to 14, after type id, key type and direction. The input still
  // holds two keys.
  for (int i = 0; i < 4; ++i) hugeFixed[11 + i] = std::byte{0xFF};
  EXPECT_EQ(error(hugeFixed), "Not enough bytes to read");
  Bytes andNot = bytesOf({5, 0});
  appendU64(andNot, 10);
  andNot.push_back(std::byte{0xFF});
  // The AND-NOT count is 64 bits wide. Multiplied by an 8-byte size, 2^63 wraps to 0, so a size
  // check done by multiplication would let it pass; the count must be weighed against the bytes
  // left.
  appendU64(andNot, 1ULL << 63);
  EXPECT_EQ(error(andNot), "Not enough bytes to read");
  // Directions: +1 or -1 only, and a child's must be its parent's (joins
  // step children in their own direction; a leaf reads 0 as descending).
  Bytes zero = fixed;
  // Byte 10 is the direction, right after the two-byte type id and the eight-byte key type.
  zero[10] = std::byte{0};
  EXPECT_EQ(error(zero), "Invalid query direction: 0");
  FT_IteratorList mixedChildren;
  mixedChildren.push_back(std::make_unique<FT_FixedKeyIterator>(std::vector<UniqueAddress>{ua(5)}, 1));
  EXPECT_EQ(error(serialized(FT_JoinORXIterator(std::move(mixedChildren), -1, false))),
            "Query direction 1 inside a query of direction -1");
  // Keys out of order.
  Bytes unordered = fixed;
  // Exchanges the two 8-byte keys at 15 and 23, so the input lists 9 before 5 with everything else
  // valid.
  std::swap_ranges(unordered.begin() + 15, unordered.begin() + 23, unordered.begin() + 23);
  EXPECT_EQ(error(unordered), "Fixed keys are not in ascending order");
  // Nesting: ORs of one child each, 101 deep.
  Bytes deep;
  // The loop runs kMaxQueryDepth + 1 times and so wraps the leaf in one OR more than is allowed.
  // Each level is 16 bytes: a type id, a key type, a direction, a flag and a count of 1.
  for (int i = 0; i <= kMaxQueryDepth; ++i) {
    Bytes level = bytesOf({4, 0});
    appendU64(level, 10);
    level.push_back(std::byte{0xFF});
    level.push_back(std::byte{0});
    for (int b : {1, 0, 0, 0}) level.push_back(static_cast<std::byte>(b));
    deep.insert(deep.end(), level.begin(), level.end());
  }
  deep.insert(deep.end(), fixed.begin(), fixed.end());
  EXPECT_EQ(error(deep), "Serialized query nested deeper than 100 levels");
  // Dropping the outermost 16 bytes leaves 100 ORs over the leaf, the deepest form that is
  // accepted, which pins the limit from both sides.
  Bytes shallow(deep.begin() + 16, deep.end());
  EXPECT_EQ(drain(*env.readQuery(shallow)), (std::vector<std::uint64_t>{9, 5}));

  // Index records.
  const IndexHandle index = makeIndex<std::int64_t>(*env.fixture, {{{1, ua(2)}}, {}});
  const Bytes good = serialized(RangeIteratorFactory<std::int64_t>(index, openIndexTree<std::int64_t>(index), {}, true));
  auto withAddress = [&](std::uint64_t address) {
    Bytes b = good;
    // 26 = 2 + 3 * 8, the place of the index address in the factory's bytes.
    std::memcpy(b.data() + 26, &address, 8);
    return b;
  };
  const std::uint64_t treeAddress = indexTreeAddress(index);
  EXPECT_EQ(error(withAddress(0), false, true), "No index at address 0");
  // Eight bytes past the start of a real record, then the address of the range tree itself: both
  // point at existing data, so the reader must recognize an index and not merely a valid location.
  EXPECT_EQ(error(withAddress(index.getAddress() + 8), false, true),
            "No index at address " + std::to_string(index.getAddress() + 8));
  EXPECT_EQ(error(withAddress(treeAddress), false, true), "No index at address " + std::to_string(treeAddress));
  IndexHandle damaged = makeIndex<std::int64_t>(*env.fixture, {});
  storeLE<std::uint16_t>(damaged.modify()->bytes + index_record::kDataTypeOffset, 7);
  EXPECT_EQ(error(withAddress(damaged.getAddress()), false, true), "Unsupported index data type: 7");
  // The data type is put back to 2, the one for integers, so that the tree address is now the
  // single wrong field. It names an index record, which exists but is no range tree.
  storeLE<std::uint16_t>(damaged.modify()->bytes + index_record::kDataTypeOffset, 2);
  storeLE<std::uint64_t>(damaged.modify()->bytes + index_record::kTreeOffset, index.getAddress());
  EXPECT_EQ(error(withAddress(damaged.getAddress()), false, true),
            "Index at " + std::to_string(damaged.getAddress()) + " names no range tree at " +
                std::to_string(index.getAddress()));
  // The key type of the query must be the index's.
  storeLE<std::uint16_t>(damaged.modify()->bytes + index_record::kDataTypeOffset, 3);
  // The tree address is now a real tree and the data type 3 is a known one, so what is left to
  // refuse is the mismatch with the query's integer keys, type id 4.
  storeLE<std::uint64_t>(damaged.modify()->bytes + index_record::kTreeOffset, treeAddress);
  EXPECT_EQ(error(withAddress(damaged.getAddress()), false, true), "Index data type 3 does not hold keys of type id 4");
}

}  // namespace
}  // namespace kvl

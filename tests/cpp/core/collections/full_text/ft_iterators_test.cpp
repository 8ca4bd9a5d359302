// Query streams: the examples of each stream kind as one table, then the
// interface (ids, copies, skip, fetchKeys, dump), factories, the serialized
// bodies, signatures and distances, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "core/collections/full_text/FT_ANDNOTIterator.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_JoinORXIterator.hpp"
#include "core/collections/full_text/FT_MissingIndexIterator.hpp"
#include "core/collections/full_text/FT_SpanIterator.hpp"
#include "core/utils/Exception.hpp"
#include "ft_test_support.hpp"

namespace kvl {
namespace {

using namespace fttest;

// Matches a substring, so a test can pin the telling part of an exception message without fixing
// the text around it. The text must not be null, since a std::string is built from it.
bool contains(const char* text, const std::string& part) {
  return std::string(text).find(part) != std::string::npos;
}
using Keys = std::vector<std::uint64_t>;

using AND1 = FT_JoinANDIterator<true>;
using AND0 = FT_JoinANDIterator<false>;

// Takes ownership of the children. Nothing here checks that d agrees with the children's own
// direction. The tests that walk a join pass equal directions, while the signature test mixes them
// and compares only signatures.
FT_IteratorPtr and1(FT_IteratorList children, int d) {
  return std::make_unique<AND1>(std::move(children), d);
}
FT_IteratorPtr and0(FT_IteratorList children, int d) {
  return std::make_unique<AND0>(std::move(children), d);
}
// With exclusive set, a key comes out once however many children hold it. Without it, the key is
// repeated, so {1, 4} and {2, 4} descending give 4, 4, 2, 1.
FT_IteratorPtr orx(FT_IteratorList children, int d, bool exclusive) {
  return std::make_unique<FT_JoinORXIterator>(std::move(children), d, exclusive);
}
// The order of children matters: the first is the base stream, and the keys of all later ones are
// taken out of it.
FT_IteratorPtr andNot(FT_IteratorList children, int d) {
  return std::make_unique<FT_ANDNOTIterator>(std::move(children), d);
}
Keys range1to10() { return {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}; }

// The stream is kept as a builder, not as an object, so it is created only when its row runs. The
// expected keys are listed in the order the stream yields them, repeats included.
struct Example {
  const char* name;
  std::function<FT_IteratorPtr()> build;
  Keys expected;
};

TEST(FTStreams, ExamplesYieldTheirKeys) {
  // The two AND flavours differ only in how they treat repeated keys. Flavour 1 yields a common
  // key once. Flavour 0 repeats it: with 2 held twice by one child and three times by the other,
  // four 2s come out, which is 2 + 3 - 1 and neither the smaller count nor the product.
  const std::vector<Example> examples = {
      {"AND ascending", [] { return and1(list(fixed({1, 3, 5, 7}, 1), fixed({3, 4, 5}, 1)), 1); }, {3, 5}},
      {"AND descending", [] { return and1(list(fixed({1, 3, 5, 7}, -1), fixed({3, 4, 5}, -1)), -1); }, {5, 3}},
      {"AND flavour 1 duplicates", [] { return and1(list(fixed({2, 2, 5}, 1), fixed({2, 5}, 1)), 1); }, {2, 5}},
      {"AND flavour 0 duplicates", [] { return and0(list(fixed({2, 2, 5}, 1), fixed({2, 2, 2, 5}, 1)), 1); },
       {2, 2, 2, 2, 5}},
      {"AND flavour 0 descending", [] { return and0(list(fixed({2, 2, 5}, -1), fixed({2, 2, 2, 5}, -1)), -1); },
       {5, 2, 2, 2, 2}},
      {"AND with an empty child", [] { return and1(list(fixed({1, 2}, 1), fixed({}, 1)), 1); }, {}},
      {"AND of three", [] { return and1(list(fixed({1, 2, 3, 8, 9}, -1), fixed({2, 3, 9}, -1), fixed({3, 9, 11}, -1)), -1); },
       {9, 3}},
      {"ORX descending", [] { return orx(list(fixed({1, 4}, -1), fixed({2, 4}, -1)), -1, true); }, {4, 2, 1}},
      {"OR descending", [] { return orx(list(fixed({1, 4}, -1), fixed({2, 4}, -1)), -1, false); }, {4, 4, 2, 1}},
      {"OR ascending", [] { return orx(list(fixed({1, 4}, 1), fixed({2, 4}, 1)), 1, false); }, {1, 2, 4, 4}},
      {"ORX one child with repeats", [] { return orx(list(fixed({3, 3}, 1)), 1, true); }, {3}},
      {"OR without children", [] { return orx({}, -1, false); }, {}},
      {"AND-NOT descending",
       [] { return andNot(list(fixedOf(range1to10(), -1), fixed({2, 4}, -1), fixed({4, 6}, -1)), -1); },
       {10, 9, 8, 7, 5, 3, 1}},
      {"AND-NOT ascending",
       [] { return andNot(list(fixedOf(range1to10(), 1), fixed({2, 4}, 1), fixed({4, 6}, 1)), 1); },
       {1, 3, 5, 7, 8, 9, 10}},
      {"AND-NOT first key excluded", [] { return andNot(list(fixed({1, 2, 3}, -1), fixed({3}, -1)), -1); }, {2, 1}},
      {"AND-NOT without subtracted streams", [] { return andNot(list(fixed({1, 5}, -1)), -1); }, {5, 1}},
      {"AND-NOT everything excluded", [] { return andNot(list(fixed({1, 5}, -1), fixed({1, 5}, -1)), -1); }, {}},
      {"fixed keys sorted ascending", [] { return fixed({9, 3, 5}, 1); }, {3, 5, 9}},
      {"fixed keys descending", [] { return fixed({9, 3, 5}, -1); }, {9, 5, 3}},
      {"fixed keys empty", [] { return fixed({}, -1); }, {}},
  };
  for (const auto& example : examples) {
    auto it = example.build();
    EXPECT_EQ(drain(*it), example.expected) << example.name;
    // A drained stream must also report its end, which for the rows with no expected keys is the
    // state it starts in.
    EXPECT_TRUE(it->isEnd()) << example.name;
  }
}

TEST(FTStreams, UniqueIdsCopiesAndFind) {
  auto a = fixed({1, 2}, 1);
  auto b = fixed({2, 3}, 1);
  EXPECT_EQ(b->getUID(), a->getUID() + 1);
  // The id is saved first because the move on the next line leaves the pointer null.
  const std::uint64_t aId = a->getUID();
  // Ids are handed out in construction order, so the join built after its two leaves gets the id
  // two above the first leaf. Creating another stream in between would break this count.
  AND1 join(std::move(a), std::move(b), 1);
  EXPECT_EQ(join.getUID(), aId + 2);

  auto copy = join.beginTyped(1);
  EXPECT_EQ(copy->getUID(), join.getUID()) << "a join copy keeps the id";
  EXPECT_EQ(copy->find(join.getUID()), copy.get());
  // Lookup goes by id, so the copy answers to the join's id but not to the id of an original leaf.
  EXPECT_EQ(copy->find(aId), nullptr) << "the copied leaves have fresh ids";
  ASSERT_NE(join.find(aId), nullptr) << "leaves are found below the join";
  EXPECT_EQ(join.find(aId)->getUID(), aId);
  // An id far above the ones handed out so far belongs to no stream in this tree, and the lookup
  // answers null.
  EXPECT_EQ(join.find(FT_IteratorBase::nextUniqueId() + 1000), nullptr);

  FT_FixedKeyIterator leaf(keys({1}), 1);
  EXPECT_NE(leaf.beginTyped(1)->getUID(), leaf.getUID()) << "a leaf copy takes a fresh id";
}

TEST(FTStreams, BeginIsDescendingAndLeavesTheOriginal) {
  auto join = and1(list(fixed({1, 2, 3}, 1), fixed({1, 2, 3}, 1)), 1);
  // The original is moved off its first key so that the checks below can tell its position from a
  // fresh start: the copy must begin at 3, and the original must still stand on 2.
  join->next();  // on 2
  auto copy = join->begin();
  // begin returns a more general type, so the cast is needed to drain the copy. A cast to a
  // reference throws if the type is wrong instead of giving null.
  auto& stream = dynamic_cast<FT_Iterator&>(*copy);
  EXPECT_EQ(drain(stream), (Keys{3, 2, 1}));
  EXPECT_EQ(join->getKey().getValue(), 2u);

  // A fixed-key stream's begin keeps its own direction.
  FT_FixedKeyIterator leaf(keys({4, 6}), 1);
  auto leafCopy = leaf.beginFT();
  // A descending copy would give 6, 4 here, so the order shows that the leaf's ascending direction
  // survived.
  EXPECT_EQ(drain(*leafCopy), (Keys{4, 6}));
}

TEST(FTStreams, SkipAndKeyChanged) {
  struct Row {
    Keys keys;
    std::size_t n;
    bool result;
    bool endAfter;
  };
  // The result says whether all n steps could be made, not whether a key follows. Three steps over
  // three keys succeed and land on the end, a fourth fails, and zero steps succeed even on an
  // empty stream.
  for (const Row& row : std::vector<Row>{{{1, 2, 3}, 0, true, false},
                                         {{1, 2, 3}, 3, true, true},
                                         {{1, 2, 3}, 4, false, true},
                                         {{}, 0, true, true}}) {
    auto it = fixedOf(row.keys, 1);
    EXPECT_EQ(it->skip(row.n), row.result) << row.n;
    EXPECT_EQ(it->isEnd(), row.endAfter) << row.n;
  }
  auto it = fixed({5, 7}, 1);
  UniqueAddress last = key(1);
  // The call compares the current key with the passed one and stores the current key there. The
  // first call sees 1 against 5 and writes 5, so the second reports no change although the stream
  // has not moved.
  EXPECT_TRUE(it->keyChanged(last));
  EXPECT_EQ(last.getValue(), 5u);
  EXPECT_FALSE(it->keyChanged(last));
}

TEST(FTStreams, FetchKeysInAscendingBatchesWithoutMoving) {
  for (int direction : {1, -1}) {
    // Key 8 is in one child only, so seven keys are common. In batches of three they arrive as 3,
    // 3 and 1, and in ascending order even when the join itself runs descending.
    auto it = and1(list(fixed({1, 2, 3, 4, 5, 6, 7}, direction), fixed({1, 2, 3, 4, 5, 6, 7, 8}, direction)),
                   direction);
    const UniqueAddress before = it->getKey();
    std::vector<Keys> batches;
    it->fetchKeys(
        [&](const UniqueAddress* ks, std::size_t n) {
          Keys batch;
          // The keys are copied out during the callback, so the test does not depend on the
          // pointer after the callback returns.
          for (std::size_t i = 0; i < n; ++i) batch.push_back(ks[i].getValue());
          batches.push_back(batch);
        },
        3);
    EXPECT_EQ(batches, (std::vector<Keys>{{1, 2, 3}, {4, 5, 6}, {7}})) << direction;
    EXPECT_EQ(it->getKey(), before);
  }
  auto empty = fixed({}, -1);
  int calls = 0;
  // An empty stream makes no callback at all, rather than one with a count of zero.
  empty->fetchKeys([&](const UniqueAddress*, std::size_t) { ++calls; }, 3);
  EXPECT_EQ(calls, 0);
  // A batch size of zero is refused even when there is nothing to fetch.
  EXPECT_THROW(empty->fetchKeys({}, 0), InputException);
}

TEST(FTStreams, DumpTexts) {
  // Addresses differ from run to run, so they are matched by pattern. regex_match must cover the
  // whole text, which means that extra output before or after it fails the test too.
  const std::string ptr = "0x[0-9a-f]+";
  auto text = [](const FT_Iterator& it) {
    std::ostringstream os;
    it.dump(os);
    return os.str();
  };
  auto leaf = fixed({1, 2, 3}, 1);
  leaf->next();
  // The leaf prints its position and key count: after one step over three keys it shows 1/3.
  EXPECT_TRUE(std::regex_match(text(*leaf), std::regex("FIXED@" + ptr + "\\[1/3\\]")));
  auto join = and1(list(fixed({1, 2}, 1), fixed({2}, 1)), 1);
  // The leaf positions are left open as any digit, because building the join may already have
  // moved its children.
  EXPECT_TRUE(std::regex_match(text(*join), std::regex("AND@" + ptr + "\\[FIXED@" + ptr + "\\[[0-9]/[0-9]\\],FIXED@" + ptr +
                                        "\\[[0-9]/[0-9]\\]\\]")));
  EXPECT_TRUE(std::regex_match(text(*orx(list(fixed({1}, 1), fixed({2}, 1)), 1, false)), std::regex("OR@" + ptr + "\\[.*\\]")));
  EXPECT_TRUE(std::regex_match(text(*orx(list(fixed({1}, 1), fixed({2}, 1)), 1, true)), std::regex("ORX@" + ptr + "\\[.*\\]")));
  EXPECT_TRUE(std::regex_match(text(*andNot(list(fixed({1}, 1)), 1)), std::regex("ANDNOT@" + ptr + "\\[FIXED@.*\\]")));
  // The span prints no address of its own, only that of the stream it wraps.
  EXPECT_TRUE(std::regex_match(text(FT_SpanIterator(fixed({1}, -1), 2, -1)), std::regex("SPAN\\[FIXED@" + ptr + "\\[0/1\\]\\]")));
  EXPECT_TRUE(std::regex_match(text(FT_MissingIndexIterator(7, -1, {1})), std::regex("FTMissingIndex@" + ptr)));
}

TEST(FTStreams, Factories) {
  {
    FT_ANDIteratorFactory<true> factory;
    EXPECT_EQ(factory.release(), nullptr) << "no children: an empty query";
    auto only = fixed({1}, -1);
    const std::uint64_t id = only->getUID();
    factory.add(std::move(only));
    // The same factory is used again after an empty release, so a release that returned null
    // leaves it usable.
    auto released = factory.release();
    ASSERT_NE(released, nullptr);
    EXPECT_EQ(released->getUID(), id) << "one child is returned as it is";
  }
  {
    FT_ANDIteratorFactory<true> factory;
    factory.add(fixed({1}, -1));
    // The null sits between two valid children, so a valid child added later must not bring the
    // query back to life.
    factory.add(nullptr);
    factory.add(fixed({1}, -1));
    EXPECT_EQ(factory.release(), nullptr) << "a null child makes the AND empty";
  }
  {
    FT_ANDIteratorFactory<false> factory;
    factory.add(fixed({1, 2}, -1));
    factory.add(fixed({2, 3}, -1));
    auto join = factory.release(-1, false);
    ASSERT_NE(join, nullptr);
    EXPECT_EQ(join->typeInfo(), typeid(AND0));
    EXPECT_EQ(drain(*join), (Keys{2}));
  }
  {
    FT_ORXIteratorFactory factory;
    // A null child does not spoil a union the way it does an AND: the same factory still returns
    // the real child added afterwards, unwrapped and with its id unchanged.
    factory.add(nullptr);
    EXPECT_EQ(factory.release(), nullptr);
    auto only = fixed({1}, -1);
    const std::uint64_t id = only->getUID();
    factory.add(std::move(only));
    EXPECT_EQ(factory.release()->getUID(), id);
  }
  {
    FT_OR_ORXIteratorFactory factory(false);
    // The observer starts as a non-null dummy that is never dereferenced, so the null check below
    // proves that the call overwrote it even with nothing to release.
    FT_JoinORXIterator* observer = reinterpret_cast<FT_JoinORXIterator*>(1);
    EXPECT_EQ(factory.releaseWithObserver(-1, observer), nullptr);
    EXPECT_EQ(observer, nullptr);
    factory.add(fixed({4, 5}, -1));
    auto join = factory.releaseWithObserver(-1, observer);
    ASSERT_NE(join, nullptr);
    // The observer points into the join that the returned pointer owns, so it may be used only
    // while that join is alive.
    EXPECT_EQ(join.get(), observer) << "one child still gets a join";
    EXPECT_FALSE(observer->isExclusive());
    EXPECT_EQ(observer->topKey().getValue(), 5u);
  }
}

TEST(FTStreams, AndJoinSeeksDetachesAndPeeks) {
  auto join = and1(list(fixed({1, 3, 5, 7, 9}, 1), fixed({3, 4, 5, 9}, 1)), 1);
  // The common keys are 3, 5 and 9. Key 4 is only in the second child, so the seek goes on to 5.
  EXPECT_TRUE(join->join(key(4), 1));
  EXPECT_EQ(join->getKey().getValue(), 5u) << "a key one child lacks moves on to the next common one";
  // Detaching twice in a row must be harmless, and the key must still be readable afterwards.
  join->detach();
  join->detach();
  EXPECT_EQ(join->getKey().getValue(), 5u);
  EXPECT_FALSE(join->join(key(10), 1));
  EXPECT_TRUE(join->isEnd());
  join->detach();
  EXPECT_TRUE(join->isEnd()) << "a join detached at its end stays there";

  auto descending = and1(list(fixed({1, 3, 5, 7, 9}, -1), fixed({3, 4, 5, 9}, -1)), -1);
  // In a descending join the peek looks for the nearest common key at or below the given one. From
  // 8 it passes 7, which only the first child has, and answers 5. Below 3 nothing is common, so
  // peeking at 2 gives no key.
  EXPECT_EQ(descending->peek(key(8)), key(5));
  EXPECT_EQ(descending->peek(key(2)), std::nullopt);
  EXPECT_EQ(descending->getKey().getValue(), 9u) << "peek moves nothing";
}

TEST(FTStreams, OrJoinSeeksAndDuplicates) {
  auto orJoin = orx(list(fixed({1, 4}, -1), fixed({2, 4}, -1)), -1, false);
  // The plain union will yield 4 a second time, so the next key equals the current one. The
  // exclusive join below folds both into one and must answer false.
  EXPECT_TRUE(orJoin->nextKeyEquals()) << "two children stand on 4";
  auto orxJoin = orx(list(fixed({1, 4}, -1), fixed({2, 4}, -1)), -1, true);
  EXPECT_FALSE(orxJoin->nextKeyEquals());

  auto high = orx(list(fixed({1, 4}, -1), fixed({2, 6}, -1)), -1, true);
  // The union descends 6, 4, 2, 1. A seek to 100, beyond its first key, lands on 6, a seek to 3
  // lands on 2, and a seek to 0 finds nothing and leaves the stream at its end.
  EXPECT_TRUE(high->join(key(100), -1));
  EXPECT_EQ(high->getKey().getValue(), 6u);
  EXPECT_TRUE(high->join(key(3), -1));
  EXPECT_EQ(high->getKey().getValue(), 2u);
  EXPECT_FALSE(high->join(key(0), -1));
  EXPECT_TRUE(high->isEnd());

  auto peeked = orx(list(fixed({1, 4}, -1), fixed({2, 6}, -1)), -1, true);
  EXPECT_EQ(peeked->peek(key(5)), key(4));
  EXPECT_EQ(peeked->peek(key(0)), std::nullopt);

  // Detached and re-attached on a key a child still holds.
  auto detached = orx(list(fixed({1, 4, 8}, -1), fixed({2, 4}, -1)), -1, true);
  // One step moves from 8 to 4, which both children hold. After the detach, draining must resume
  // with 4 itself, exactly once, and must neither skip it nor repeat it.
  detached->next();
  detached->detach();
  EXPECT_EQ(detached->getKey().getValue(), 4u);
  EXPECT_EQ(drain(*detached), (Keys{4, 2, 1}));

  // A deferred join fills its heap on its first join.
  FT_JoinORXIterator deferred(list(fixed({1, 4}, -1), fixed({2, 6}, -1)), -1, true, true);
  // The first seek must already respect its bound: 6 lies above 5 in a descending stream, so the
  // join lands on 4.
  EXPECT_TRUE(deferred.join(key(5), -1));
  EXPECT_EQ(deferred.getKey().getValue(), 4u);
}

TEST(FTStreams, AndNotRefusalsDepthAndSeeks) {
  try {
    FT_ANDNOTIterator none(FT_IteratorList{}, -1);
    // FAIL records the failure and returns from the test, so it is reached only if the constructor
    // did not throw.
    FAIL() << "an AND-NOT without a base was built";
  } catch (const InputException& e) {
    EXPECT_TRUE(contains(e.what(), "Needed at least 1 inner-iterator")) << e.what();
  }
  auto it = andNot(list(fixedOf(range1to10(), -1), fixed({2, 4}, -1), fixed({4, 6}, -1)), -1);
  try {
    it->peek(key(3));
    FAIL() << "peek answered";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "FT_ANDNOTIterator::peek not implemented");
  }
  try {
    it->joinBound(key(3));
    FAIL() << "joinBound answered";
  } catch (const InternalException& e) {
    EXPECT_TRUE(contains(e.what(), "FT_ANDNOTIterator::joinBound not supported")) << e.what();
  }
  EXPECT_EQ(it->getDepth(), 2);
  std::vector<int> depths;
  it->scanQueryTree([&](const FT_Iterator&, int depth) { depths.push_back(depth); }, 5);
  // The scan reports the join first at the depth it was given, then each of its three children one
  // level deeper.
  EXPECT_EQ(depths, (std::vector<int>{5, 6, 6, 6}));

  EXPECT_TRUE(it->join(key(4), -1)) << "an excluded key moves on to the next admitted one";
  // The seek to 4 hits a subtracted key. Going down, 3 is the next one left, and going up, 5 is,
  // since 4 and 6 are taken out but 5 is not.
  EXPECT_EQ(it->getKey().getValue(), 3u);
  auto ascending = andNot(list(fixedOf(range1to10(), 1), fixed({2, 4}, 1), fixed({4, 6}, 1)), 1);
  EXPECT_TRUE(ascending->join(key(4), 1));
  EXPECT_EQ(ascending->getKey().getValue(), 5u);
  EXPECT_FALSE(ascending->join(key(11), 1));
}

TEST(FTStreams, FixedKeySeeksAndSteps) {
  auto it = fixed({3, 5, 9}, -1);
  // The keys run 9, 5, 3. The seek to 6 lands on 5, and the later seek to 8 has been passed
  // already, so it succeeds without moving.
  EXPECT_TRUE(it->join(key(6), -1));
  EXPECT_EQ(it->getKey().getValue(), 5u);
  EXPECT_TRUE(it->join(key(8), -1)) << "never backwards";
  EXPECT_EQ(it->getKey().getValue(), 5u);
  EXPECT_FALSE(it->join(key(2), -1));
  EXPECT_TRUE(it->isEnd());

  auto dups = fixed({4, 4, 7}, 1);
  // On the first 4 another 4 follows. After one step the stream stands on the second 4 and is
  // followed by 7.
  EXPECT_TRUE(dups->nextKeyEquals());
  dups->next();
  EXPECT_FALSE(dups->nextKeyEquals());

  auto first = fixed({3, 5}, 1);
  --*first;
  EXPECT_TRUE(first->isEnd()) << "-- from the first key is the end";
  EXPECT_THROW(fixed({1}, 1)->limitBy(key(1)), std::runtime_error);

  auto peeking = fixed({3, 5, 9}, 1);
  EXPECT_EQ(peeking->peek(key(4)), key(5));
  EXPECT_EQ(peeking->peek(key(10)), std::nullopt);

  // Given in order with the sorted flag: taken as is.
  FT_FixedKeyIterator given(keys({3, 5, 9}), 1, true);
  EXPECT_EQ(drain(given), (Keys{3, 5, 9}));
}

TEST(FTStreams, SpanWidensKeysToTheirSpan) {
  auto at = [](std::uint64_t address) { return UniqueAddress(Address(address), 0); };
  {
    // Exponent 2 groups addresses in fours, so 8 >> 2 and 10 >> 2 are both 2. The inner key 8
    // therefore admits every key from address 8 to 11.
    FT_SpanIterator span(std::make_unique<FT_FixedKeyIterator>(std::vector<UniqueAddress>{at(8)}, -1), 2, -1);
    EXPECT_TRUE(span.join(at(10), -1)) << "address 10 lies in span 2 like address 8";
    EXPECT_EQ(span.getKey(), at(10));
    UniqueAddress out;
    // The out parameter receives the key being left, not the one arrived at. Going down from
    // instance 0 of address 10, the next key is address 9 with instance 0x3fff.
    span.next(&out);
    EXPECT_EQ(out, at(10));
    EXPECT_EQ(span.getKey(), UniqueAddress(Address(9), 0x3fff)) << "the neighbouring key of the span";
  }
  {
    FT_SpanIterator span(std::make_unique<FT_FixedKeyIterator>(std::vector<UniqueAddress>{at(8)}, -1), 2, -1);
    EXPECT_FALSE(span.join(at(13), 1)) << "nothing in addresses 12 to 15";
  }
  {
    // Steps go key by key through a span, from its last key to the edge of
    // the next span that holds an inner key (first in the direction); the
    // first key is such an edge too.
    const std::vector<UniqueAddress> inner{at(2), at(8), at(10)};
    FT_SpanIterator span(std::make_unique<FT_FixedKeyIterator>(inner, -1), 2, -1);
    // The inner keys fall in span 0 (2) and span 2 (8 and 10). A descending stream starts at the
    // top edge of span 2, which is above its highest inner key.
    EXPECT_EQ(span.getKey(), UniqueAddress(Address(11), 0x3fff));
    ASSERT_TRUE(span.join(at(8), -1));
    --span;
    // Span 1, addresses 4 to 7, holds no inner key and is skipped, so the step goes from 8.0
    // straight to the top edge of span 0.
    EXPECT_EQ(span.getKey(), UniqueAddress(Address(3), 0x3fff)) << "8.0 is the first key of span 2";
    FT_SpanIterator up(std::make_unique<FT_FixedKeyIterator>(inner, 1), 2, 1);
    EXPECT_EQ(up.getKey(), at(0));
    ASSERT_TRUE(up.join(UniqueAddress(Address(3), 0x3fff), 1));
    ++up;
    EXPECT_EQ(up.getKey(), at(8)) << "10 lies in the span of 8";
    ASSERT_TRUE(up.join(UniqueAddress(Address(11), 0x3fff), 1));
    ++up;
    // Address 11 with instance 0x3fff is the last key of the last span that holds an inner key, so
    // one more step reaches the end.
    EXPECT_TRUE(up.isEnd());
  }
  {
    // Addresses 32-47 are span 2 at exponent 4: the AND keeps both keys of
    // that span in either direction, also the one before the inner key.
    const auto ua = [](std::uint64_t address, std::uint16_t instance) { return UniqueAddress(Address(address), instance); };
    // With exponent 4, 42 >> 4 is 2, and so are 40 >> 4 and 45 >> 4. 10 >> 4 is 0 and 60 >> 4 is
    // 3, so these two keys drop out.
    const std::vector<UniqueAddress> base{ua(10, 0), ua(40, 2), ua(45, 3), ua(60, 0)};
    for (int direction : {1, -1}) {
      FT_JoinANDIterator<true> join(
          std::make_unique<FT_FixedKeyIterator>(base, direction),
          std::make_unique<FT_SpanIterator>(
              std::make_unique<FT_FixedKeyIterator>(std::vector<UniqueAddress>{ua(42, 3)}, direction), 4, direction),
          direction);
      std::vector<std::uint64_t> expected{ua(40, 2).getValue(), ua(45, 3).getValue()};
      // The expected keys are written in ascending order and must be turned round for a descending
      // join.
      if (direction < 0) std::reverse(expected.begin(), expected.end());
      EXPECT_EQ(drain(join), expected) << "direction " << direction;
    }
  }
  FT_SpanIterator span(fixed({1}, -1), 2, -1);
  for (auto op : std::vector<std::function<void()>>{
           [&] { span.getSerialTypeId(); }, [&] { span.isSimple(); }, [&] { span.limitBy(key(1)); },
           [&] { span.nextKeyEquals(); }, [&] { span.peek(key(1)); }, [&] { span.joinBound(key(1)); },
           [&] {
             std::vector<std::uint8_t> sig;
             span.getSignature(sig);
           }}) {
    // A call that does not throw is recorded without leaving the test, so the remaining operations
    // are still checked.
    try {
      op();
      ADD_FAILURE() << "answered";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Not implemented");
    }
  }
}

TEST(FTStreams, MissingIndexStream) {
  FT_MissingIndexIterator missing(0x1122, 1, {7, 9});
  // The stream holds no keys to walk: it is at its end from the start, seeks fail, and reading the
  // current key is an error instead of a default value.
  EXPECT_TRUE(missing.isEnd());
  EXPECT_FALSE(missing.join(key(1), 1));
  EXPECT_FALSE(missing.limitBy(key(1)));
  EXPECT_EQ(missing.peek(key(1)), std::nullopt);
  EXPECT_THROW(missing.getKey(), InputException);
  UniqueAddress last;
  EXPECT_THROW(missing.keyChanged(last), InputException);
  EXPECT_TRUE(missing.isSimple());
  FT_MissingIndexIterator other(0x3344, -1, {1});
  // Two such streams are at distance 0 even though their ids, directions and keys all differ,
  // while a stream of another kind is at distance 1.
  EXPECT_EQ(missing.compareTo(other), 0.0);
  EXPECT_EQ(missing.compareTo(*fixed({1}, 1)), 1.0);

  std::vector<std::byte> bytes;
  missing.serialize(bytes);
  // The size is 2 bytes of type, four 64-bit words, 1 byte of direction, a 4-byte key count and 8
  // bytes for each of the two keys: 2 + 32 + 1 + 4 + 16 = 55. It is asserted so that the reads
  // below stay inside the buffer.
  ASSERT_EQ(bytes.size(), 2u + 8 * 4 + 1 + 4 + 2 * 8);
  const std::byte* pos = bytes.data();
  const std::byte* end = pos + bytes.size();
  EXPECT_EQ(serial::read<std::uint16_t>(pos, end), 1);
  EXPECT_EQ(serial::read<std::uint64_t>(pos, end), (10ull << 32) | (9ull << 16) | 1);
  EXPECT_EQ(serial::read<std::uint64_t>(pos, end), 10u);
  EXPECT_EQ(serial::read<std::uint64_t>(pos, end), 14u);
  EXPECT_EQ(serial::read<std::uint64_t>(pos, end), 0x1122u);
  EXPECT_EQ(serial::read<std::int8_t>(pos, end), 1);
  EXPECT_EQ(serial::read<std::uint32_t>(pos, end), 2u);
  EXPECT_EQ(serial::read<std::uint64_t>(pos, end), 7u);
  EXPECT_EQ(serial::read<std::uint64_t>(pos, end), 9u);

  FT_MissingIndexIterator keyless(1, 1, {});
  // A stream without keys can be built but not serialized.
  EXPECT_THROW(keyless.serialize(bytes), InternalException);
}

// Reads the serialized tree back into (type, fields) for the layout checks.
struct Reader {
  // The position moves forward with each read, so fields must be fetched in the order and width
  // they were written. It points into the byte vector, so a new Reader is needed once that vector
  // is filled again.
  const std::byte* pos;
  const std::byte* end;
  template <typename T>
  T get() {
    return serial::read<T>(pos, end);
  }
};

TEST(FTStreams, SerializedBodies) {
  std::vector<std::byte> bytes;
  fixed({9, 5}, -1)->serialize(bytes);
  // The bytes are a 16-bit type, a 64-bit word, the direction (0xff is -1), a 32-bit count and the
  // keys, with the low byte first. The keys are written ascending, 5 before 9, although the stream
  // descends.
  const std::vector<std::uint8_t> expected = {0x06, 0x00, 0x0a, 0, 0, 0, 0, 0, 0, 0, 0xff, 0x02, 0, 0, 0,
                                              0x05, 0,    0,    0, 0, 0, 0, 0, 0x09, 0, 0, 0, 0, 0, 0, 0};
  // The size must hold before the loop below, which indexes the expected bytes by the actual
  // length.
  ASSERT_EQ(bytes.size(), 31u);
  for (std::size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(std::to_integer<std::uint8_t>(bytes[i]), expected[i]) << i;

  bytes.clear();
  and0(list(fixed({1}, 1), fixed({1}, 1)), 1)->serialize(bytes);
  Reader r{bytes.data(), bytes.data() + bytes.size()};
  EXPECT_EQ(r.get<std::uint16_t>(), 3);
  EXPECT_EQ(r.get<std::uint64_t>(), 10u);
  EXPECT_EQ(r.get<std::uint8_t>(), 0) << "flavour";
  EXPECT_EQ(r.get<std::int8_t>(), 1);
  EXPECT_EQ(r.get<std::uint32_t>(), 2u);
  EXPECT_EQ(r.get<std::uint16_t>(), 6) << "children follow as whole nodes";

  bytes.clear();
  orx(list(fixed({1}, -1), fixed({2}, -1), fixed({3}, -1)), -1, true)->serialize(bytes);
  r = Reader{bytes.data(), bytes.data() + bytes.size()};
  EXPECT_EQ(r.get<std::uint16_t>(), 4);
  EXPECT_EQ(r.get<std::uint64_t>(), 10u);
  // The union writes its direction before its flag, while the AND writes its flavour first.
  // Reading the two in the wrong order would swap the values.
  EXPECT_EQ(r.get<std::int8_t>(), -1);
  EXPECT_EQ(r.get<std::uint8_t>(), 1) << "exclusive";
  EXPECT_EQ(r.get<std::uint32_t>(), 3u);

  bytes.clear();
  andNot(list(fixed({1}, -1), fixed({2}, -1)), -1)->serialize(bytes);
  r = Reader{bytes.data(), bytes.data() + bytes.size()};
  EXPECT_EQ(r.get<std::uint16_t>(), 5);
  EXPECT_EQ(r.get<std::uint64_t>(), 10u);
  EXPECT_EQ(r.get<std::int8_t>(), -1);
  EXPECT_EQ(r.get<std::uint64_t>(), 2u) << "the AND-NOT counts its children in 64 bits";
}

std::vector<std::uint8_t> signature(const FT_Iterator& it) {
  // The vector starts empty, so the size check shows that a signature is 32 bytes long. The check
  // is not fatal, and the bytes are returned either way.
  std::vector<std::uint8_t> sig;
  it.getSignature(sig);
  EXPECT_EQ(sig.size(), 32u);
  return sig;
}

TEST(FTStreams, Signatures) {
  EXPECT_NE(signature(*fixed({1, 2}, 1)), signature(*fixed({1, 2}, -1))) << "a leaf's direction counts";
  EXPECT_EQ(signature(*and1(list(fixed({1}, 1), fixed({2}, 1)), 1)),
            signature(*and1(list(fixed({2}, 1), fixed({1}, 1)), -1)))
      << "neither the child order nor the join's own direction enters it";
  // Both joins have the same children, so the AND flavour does not enter the signature. The next
  // check shows the same for the exclusive flag of a union.
  EXPECT_EQ(signature(*and1(list(fixed({1}, 1), fixed({2}, 1)), 1)),
            signature(*and0(list(fixed({1}, 1), fixed({2}, 1)), 1)));
  EXPECT_EQ(signature(*orx(list(fixed({1}, -1), fixed({2}, -1)), -1, false)),
            signature(*orx(list(fixed({2}, -1), fixed({1}, -1)), -1, true)));
  // Each join takes ownership of its children, so every use needs a newly built base.
  const auto base = [] { return fixed({1, 2, 3}, -1); };
  EXPECT_EQ(signature(*andNot(list(base(), fixed({1}, -1), fixed({2}, -1)), -1)),
            signature(*andNot(list(base(), fixed({2}, -1), fixed({1}, -1)), -1)));
  // The order of the subtracted streams is free, but the base is not: different base keys must
  // change the signature.
  EXPECT_NE(signature(*andNot(list(base(), fixed({1}, -1)), -1)),
            signature(*andNot(list(fixed({1, 2}, -1), fixed({1}, -1)), -1)));
}

TEST(FTStreams, Distances) {
  auto a = [] { return fixed({1, 2}, -1); };
  auto b = [] { return fixed({5}, -1); };
  {
    auto join = and1(list(a()), -1);
    auto leaf = a();
    EXPECT_EQ(join->compareTo(*leaf), 0.0) << "a one-child AND is its child";
  }
  // ANDs with different numbers of children are at full distance even though two of the children
  // match. With equal numbers the order of children does not matter.
  EXPECT_EQ(and1(list(a(), b()), -1)->compareTo(*and1(list(a(), b(), a()), -1)), 1.0);
  EXPECT_EQ(and1(list(a(), b()), -1)->compareTo(*and1(list(b(), a()), -1)), 0.0);
  // One of the two children matches the leaf, which gives 1/2. With no match at all the distance
  // is 1, and whether the union is exclusive adds nothing.
  EXPECT_EQ(orx(list(a(), b()), -1, false)->compareTo(*a()), 0.5);
  EXPECT_EQ(orx(list(a(), b()), -1, false)->compareTo(*fixed({9}, -1)), 1.0);
  EXPECT_EQ(orx(list(a()), -1, false)->compareTo(*orx(list(a(), b()), -1, true)), 0.5);

  // AND-NOT: the other without subtracted streams, and this one with more.
  struct Row {
    FT_IteratorPtr lhs, rhs;
    double expected;
  };
  // The rows are pushed one at a time because they hold unique pointers, and a vector's
  // initializer list would have to copy them.
  std::vector<Row> rows;
  rows.push_back({andNot(list(a()), -1), andNot(list(a()), -1), 0.0});
  rows.push_back({andNot(list(a(), b()), -1), andNot(list(a()), -1), 1.0});
  rows.push_back({andNot(list(a()), -1), andNot(list(a(), b()), -1), 1.0});
  // The bases agree, and of the subtracted streams {5} and {7} only {5} is on both sides, hence
  // 1/2. The next row swaps the sides and expects the same.
  rows.push_back({andNot(list(a(), b(), fixed({7}, -1)), -1), andNot(list(a(), b()), -1), 0.5});
  rows.push_back({andNot(list(a(), b()), -1), andNot(list(a(), b(), fixed({7}, -1)), -1), 0.5});
  // Different bases give full distance although the subtracted streams are equal.
  rows.push_back({andNot(list(a(), b()), -1), andNot(list(fixed({3}, -1), b()), -1), 1.0});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_DOUBLE_EQ(rows[i].lhs->compareTo(*rows[i].rhs), rows[i].expected) << i;
  }
}

// Random trees of joins over fixed-key leaves: every distance lies in [0, 1]
// and a query is at distance 0 from itself.
FT_IteratorPtr randomTree(std::mt19937_64& rng, int depth) {
  // At depth 0 the range shrinks to 0, which forces a leaf and ends the recursion.
  std::uniform_int_distribution<int> pick(0, depth > 0 ? 5 : 0);
  const int kind = pick(rng);
  if (kind == 0) {
    Keys ks;
    // A leaf gets 0 to 5 keys from 1 to 12, so empty streams, repeated keys and overlaps between
    // leaves all occur.
    const int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) ks.push_back(1 + rng() % 12);
    return fixedOf(ks, -1);
  }
  FT_IteratorList children;
  // At least one child is required, because an AND-NOT without a base throws on construction.
  // One-child joins are among the shapes covered.
  const int n = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) children.push_back(randomTree(rng, depth - 1));
  switch (kind) {
    case 1: return and1(std::move(children), -1);
    case 2: return and0(std::move(children), -1);
    case 3: return orx(std::move(children), -1, false);
    case 4: return orx(std::move(children), -1, true);
    default: return andNot(std::move(children), -1);
  }
}

TEST(FTStreams, DistancesStayInRangeAndSelfIsZero) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    // The seed printed on failure rebuilds the same pair of trees with the same standard library.
    // Another library may build different ones, since the standard does not fix how
    // uniform_int_distribution maps its input.
    std::mt19937_64 rng(seed);
    auto x = randomTree(rng, 3);
    auto y = randomTree(rng, 3);
    EXPECT_EQ(x->compareTo(*x), 0.0) << seed;
    const double d = x->compareTo(*y);
    EXPECT_GE(d, 0.0) << seed;
    EXPECT_LE(d, 1.0) << seed;
    auto copy = x->beginTyped(-1);
    // A copy has new leaf ids, so equal signatures also show that ids stay out of the signature.
    EXPECT_EQ(signature(*copy), signature(*x)) << seed;
  }
}

TEST(FTStreams, VisitorsAndPredicates) {
  auto join = and1(list(fixed({1, 2, 3}, 1), fixed({2, 3}, 1)), 1);
  std::size_t visited = 0;
  // The predicate holds for every node, so no node can end the walk early and the count covers the
  // join and both leaves.
  EXPECT_TRUE(join->forAll([&](const FT_Iterator&) { return ++visited > 0; }));
  EXPECT_EQ(visited, 3u);
  // The join has depth 2 and passes, but a leaf has depth 1 and fails, and one failing node makes
  // the whole answer false.
  EXPECT_FALSE(join->forAll([](const FT_Iterator& it) { return it.getDepth() > 1; }));

  // A visitor that stops one leaf invalidates the join.
  const std::uint64_t self = join->getUID();
  const auto result = join->applyVisitor([&](FT_Iterator& it) -> FT_Iterator::VisitResult {
    // The visitor reports the join itself as unchanged and valid. Only the stopped leaves report a
    // change and an invalid state, so both must travel up into the combined result.
    if (it.getUID() == self) return {false, true};
    it.stop();
    return {true, false};
  });
  EXPECT_TRUE(result.changed);
  EXPECT_FALSE(result.valid);
  EXPECT_TRUE(join->isEnd());
  // An empty predicate is called rather than ignored, even though the join is already at its end.
  EXPECT_THROW(join->forAll({}), std::bad_function_call);
}

}  // namespace
}  // namespace kvl

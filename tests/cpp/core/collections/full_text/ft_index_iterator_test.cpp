/*
 * Checks the iterators over four kinds of index: an inverted list, a range-tree block, a null-key
 * index and a sorted run. A harness per kind hides how an index is filled and how an iterator gets
 * it back, so the same tests run on each kind. The harness keeps a multiset beside its index, and
 * the two agree only while changes go through addObject and removeObject. Tests that change an
 * index under a stream detach the stream first; its next use re-joins it. Later tests cover key
 * ranges, serialized bytes, distances and lifetime, then compare random operations with a
 * sorted-vector model and joins with set algebra.
 */
#include "core/collections/full_text/FT_IndexIterator.hpp"

#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_JoinORXIterator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/collections/full_text/ft_test_support.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/serialization/serial.hpp"
#include "core/utils/Exception.hpp"
#include "support/TestMemspace.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using fttest::drain;
using fttest::key;

using ListIterator = FT_IndexIterator<MorphingUniqueIndex, TagAddress>;
using Block = RangeTreeBlock<std::int64_t>;
using BlockIterator = FT_IndexIterator<Block, std::uint64_t>;
using NullIterator = FT_IndexIterator<NullKeyIndex, std::uint64_t>;
using RunIterator = FT_IndexIterator<FT_MemoryIndex<>, std::uint64_t>;

// Unwraps to a plain number, so one EXPECT_EQ compares both whether a key was found and which one
// it is.
std::optional<std::uint64_t> valueOf(const std::optional<UniqueAddress>& k) {
  if (!k) return std::nullopt;
  return k->getValue();
}

// One kind of index, with content that changes between detaches: the
// iterators it makes re-fetch the index through their loader, which gives
// null once the index is dropped.
class Harness {
public:
  virtual ~Harness() = default;
  virtual std::string name() const = 0;
  // Adds an occurrence of the object (the block kind may hold one object
  // under several keys; the other kinds hold each object once).
  virtual void add(std::uint64_t object) = 0;
  virtual void remove(std::uint64_t object) = 0;
  // Direction 1 streams ascending and -1 descending. The loaders capture the harness by pointer,
  // so the harness must outlive the iterators it makes.
  virtual FT_IteratorPtr make(int direction) = 0;
  // Decides two things: whether addObject passes a repeated object on to the index, and what the
  // differential test expects of nextKeyEquals.
  virtual bool allowsRepeats() const { return false; }
  // Persisted b-index kinds refuse a peek whose key lies beyond the limit.
  virtual bool peekChecksKeyLimit() const { return false; }

  void fill(const std::vector<std::uint64_t>& objects) {
    for (auto o : objects) addObject(o);
  }
  // add must run before the model grows: the block harness derives the new pair's key from
  // model.count(object), the number of occurrences that exist so far.
  void addObject(std::uint64_t object) {
    if (!allowsRepeats() && model.count(object)) return;
    add(object);
    model.insert(object);
  }
  // An absent object is ignored, so remove may rely on the object being there. The model entry
  // goes last because the block harness still needs the old count, and erasing by iterator takes
  // one occurrence, not all equal ones.
  void removeObject(std::uint64_t object) {
    auto it = model.find(object);
    if (it == model.end()) return;
    remove(object);
    model.erase(it);
  }

  // The expected content in ascending order, one entry per occurrence.
  std::multiset<std::uint64_t> model;
  // Loaders read this flag when they run, so setting it also affects iterators made earlier.
  bool dropped = false;
};

class ListHarness final : public Harness {
public:
  ListHarness() : m_list(std::make_shared<MorphingUniqueIndex>(m_space, 48)) { m_list->createNew(); }
  std::string name() const override { return "inverted list"; }
  void add(std::uint64_t o) override { m_list->morphToAndInsert(key(o)); }
  void remove(std::uint64_t o) override { m_list->morphToAndErase(key(o)); }
  // The b-index kind refuses a peek beyond the limit; the small kinds look
  // at the key found only.
  bool peekChecksKeyLimit() const override { return m_list->getIndexType() == bindex::type::BIndex; }
  // The loader returns the same shared list each time, so the iterators share ownership of it and
  // a re-fetch sees the changes made in place.
  FT_IteratorPtr make(int direction) override {
    return std::make_unique<ListIterator>(m_list, direction, TagAddress(7), std::vector<TagAddress>{},
                                          [this]() -> ListIterator::IndexPtr {
                                            if (dropped) return nullptr;
                                            return m_list;
                                          });
  }

private:
  // Declared before the list, so it is built first and destroyed last; the constructor passes it
  // to the list.
  test::TestMemspace m_space;
  std::shared_ptr<MorphingUniqueIndex> m_list;
};

// The b-index kinds: the loader opens a fresh handle at the index address.
template <typename Index, typename Iterator>
class BIndexHarness : public Harness {
public:
  explicit BIndexHarness(test::TestSpaceOptions options = {}) : m_space(options), m_index(m_space) {}
  FT_IteratorPtr make(int direction) override {
    // Called once below for the first index and then handed to the iterator for later re-fetches.
    auto loader = [this]() -> typename Iterator::IndexPtr {
      if (dropped) return nullptr;
      // The address is read at load time, so the handle opens the index where m_index has it at
      // that moment.
      return std::make_shared<const Index>(mptr(m_space, m_index.getAddress()));
    };
    // No index key and no key vector are given, so these streams could not be serialized; the
    // harness tests do not need that.
    return std::make_unique<Iterator>(loader(), direction, std::nullopt, std::vector<std::uint64_t>{}, loader);
  }

protected:
  test::TestMemspace m_space;
  Index m_index;
};

class BlockHarness final : public BIndexHarness<Block, BlockIterator> {
public:
  BlockHarness() : BIndexHarness(small()) {}
  std::string name() const override { return "range-tree block"; }
  bool allowsRepeats() const override { return true; }
  bool peekChecksKeyLimit() const override { return true; }
  // The n-th occurrence of an object gets key n - 1 (keys may be negative
  // for the second one, to see the limit ignore keys).
  static std::int64_t keyOf(std::size_t occurrence) {
    // The occurrence counts from zero: keyOf(0) is 0, keyOf(1) is -5 and keyOf(2) is 2. An object
    // with three pairs therefore holds them in key order -5, 0, 2, which is not the order they
    // were added in.
    return occurrence == 1 ? -5 : static_cast<std::int64_t>(occurrence);
  }
  // The keys of an object's pairs when it has `count`, in the order a
  // stream in the direction meets them.
  static std::vector<std::int64_t> keysOf(std::size_t count, int direction) {
    // For a count of 3 this collects 0, -5, 2 and sorts them to -5, 0, 2; a descending stream
    // meets them as 2, 0, -5.
    std::vector<std::int64_t> keys;
    for (std::size_t n = 0; n < count; ++n) keys.push_back(keyOf(n));
    std::sort(keys.begin(), keys.end());
    if (direction < 0) std::reverse(keys.begin(), keys.end());
    return keys;
  }
  // The count before the insert is the zero-based number of the new occurrence, so an object never
  // gets the same key twice.
  void add(std::uint64_t o) override { m_index.insert(BlockItemT<std::int64_t>{keyOf(model.count(o)), key(o)}); }
  // Takes out the occurrence added last. The rest are then still occurrences 0 to count - 1, which
  // is what keysOf assumes when it rebuilds the keys from a count alone.
  void remove(std::uint64_t o) override {
    ASSERT_TRUE(m_index.erase(BlockItemT<std::int64_t>{keyOf(model.count(o) - 1), key(o)}));
  }

private:
  // Small data blocks: steps and seeks cross b-index nodes.
  static test::TestSpaceOptions small() {
    test::TestSpaceOptions options;
    options.prefix.page_size = 256;
    return options;
  }
};

class NullHarness final : public BIndexHarness<NullKeyIndex, NullIterator> {
public:
  std::string name() const override { return "null-key index"; }
  bool peekChecksKeyLimit() const override { return true; }
  void add(std::uint64_t o) override { m_index.insert(key(o)); }
  void remove(std::uint64_t o) override { ASSERT_TRUE(m_index.erase(key(o))); }
};

// The run is plain sorted memory that cannot be changed under a view, so a change makes a new run
// and the loader picks up the newest.
class RunHarness final : public Harness {
public:
  std::string name() const override { return "sorted run"; }
  void add(std::uint64_t o) override { rebuild(o, true); }
  void remove(std::uint64_t o) override { rebuild(o, false); }
  FT_IteratorPtr make(int direction) override {
    auto loader = [this]() -> RunIterator::IndexPtr {
      if (dropped) return nullptr;
      const auto& run = m_runs.back();
      // The view is built from raw pointers into the run, so the vector behind it has to stay
      // alive and unchanged.
      return std::make_shared<const FT_MemoryIndex<>>(run.data(), run.data() + run.size());
    };
    return std::make_unique<RunIterator>(loader(), direction, std::nullopt, std::vector<std::uint64_t>{}, loader);
  }

private:
  // A new run per change; old runs stay alive for views made before.
  void rebuild(std::uint64_t o, bool add) {
    std::vector<UniqueAddress> run = m_runs.back();
    if (add) {
      // Inserting at the lower bound keeps the run sorted, which the searches over it depend on.
      run.insert(std::lower_bound(run.begin(), run.end(), key(o)), key(o));
    } else {
      // The key must be present, otherwise this would erase a neighbour or the end position.
      // removeObject has already checked the model for it.
      run.erase(std::lower_bound(run.begin(), run.end(), key(o)));
    }
    m_runs.push_back(std::move(run));
  }
  // Starts with one empty run, so back() is valid before the first add. Appending to a deque
  // leaves its earlier elements in place.
  std::deque<std::vector<UniqueAddress>> m_runs{1};
};

// The numbers must match the order of names in kindName, the Values list of the suite and the kind
// loop of the differential test.
std::unique_ptr<Harness> makeHarness(int kind) {
  switch (kind) {
    case 0: return std::make_unique<ListHarness>();
    case 1: return std::make_unique<BlockHarness>();
    case 2: return std::make_unique<NullHarness>();
    default: return std::make_unique<RunHarness>();
  }
}

// Each test gets a fresh harness holding 5, 9 and 12, so a test may change or drop the index
// without touching the next one.
class IndexKinds : public ::testing::TestWithParam<int> {
protected:
  void SetUp() override {
    harness = makeHarness(GetParam());
    harness->fill({5, 9, 12});
  }
  std::unique_ptr<Harness> harness;
};

// GoogleTest accepts only letters and digits in these suffixes, so the harness names, which
// contain spaces and hyphens, cannot be used.
std::string kindName(const ::testing::TestParamInfo<int>& info) {
  static const char* names[] = {"InvertedList", "RangeTreeBlock", "NullKeyIndex", "SortedRun"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(All, IndexKinds, ::testing::Values(0, 1, 2, 3), kindName);

// A join moves to the first key at or past its target in the stream's direction and tells whether
// there is one. For target 10 that is 9 going down and 12 going up; for 13 going up there is none,
// so the stream ends.
TEST_P(IndexKinds, StreamsAndSeeks) {
  EXPECT_EQ((std::vector<std::uint64_t>{12, 9, 5}), drain(*harness->make(-1)));
  EXPECT_EQ((std::vector<std::uint64_t>{5, 9, 12}), drain(*harness->make(1)));

  auto down = harness->make(-1);
  EXPECT_TRUE(down->join(key(10), -1));
  EXPECT_EQ(9u, down->getKey().getValue());
  EXPECT_TRUE(down->join(key(10), -1)) << "a second join stays";
  EXPECT_EQ(9u, down->getKey().getValue());

  auto up = harness->make(1);
  EXPECT_TRUE(up->join(key(10), 1));
  EXPECT_EQ(12u, up->getKey().getValue());
  EXPECT_FALSE(up->join(key(13), 1));
  EXPECT_TRUE(up->isEnd());

  auto onNine = harness->make(1);
  ASSERT_TRUE(onNine->join(key(9), 1));
  // The target 4 lies behind the stream, so the join succeeds without moving.
  EXPECT_TRUE(onNine->join(key(4), 1)) << "never backwards";
  EXPECT_EQ(9u, onNine->getKey().getValue());
}

// limitBy reports whether the stream still has a key before the limit. Going down with limit 9,
// only 12 is left; with limit 12 the current key is itself the limit and the stream ends at once.
TEST_P(IndexKinds, ExclusiveLimits) {
  auto down = harness->make(-1);
  EXPECT_TRUE(down->limitBy(key(9)));
  EXPECT_EQ(12u, down->getKey().getValue());
  down->next();
  EXPECT_TRUE(down->isEnd()) << "9 is not yielded";

  auto atTwelve = harness->make(-1);
  EXPECT_FALSE(atTwelve->limitBy(key(12)));
  EXPECT_TRUE(atTwelve->isEnd());

  auto up = harness->make(1);
  EXPECT_TRUE(up->limitBy(key(13)));
  EXPECT_EQ((std::vector<std::uint64_t>{5, 9, 12}), drain(*up));
}

// A stop looks like an end, yet a later join searches from the start again: the stream stood on
// 12, and joining at 9 finds 9.
TEST_P(IndexKinds, StopThenJoinRepositions) {
  auto it = harness->make(-1);
  it->stop();
  EXPECT_TRUE(it->isEnd());
  EXPECT_FALSE(it->peek(key(100)).has_value());
  EXPECT_TRUE(it->join(key(9), -1));
  EXPECT_FALSE(it->isEnd());
  EXPECT_EQ(9u, it->getKey().getValue());
}

TEST_P(IndexKinds, DetachedStreamComesBackAfterChanges) {
  auto it = harness->make(-1);
  ASSERT_TRUE(it->join(key(9), -1));
  it->detach();
  it->detach();  // twice is once
  harness->removeObject(9);
  harness->addObject(7);
  // The stream was detached on 9, which is gone. The re-join seeks downwards from 9 and lands on
  // 7, which was added in the meantime.
  EXPECT_EQ(7u, it->getKey().getValue());
  EXPECT_EQ((std::vector<std::uint64_t>{7, 5}), drain(*it));

  // Detached at its end, it stays there.
  it->detach();
  // Going down, 1 comes after 5, so a stream that searched again would find it. The end has to be
  // remembered across the detach.
  harness->addObject(1);
  EXPECT_TRUE(it->isEnd());

  // A loader that finds nothing ends the stream, without an error.
  auto other = harness->make(1);
  other->detach();
  // Set after the stream was made and detached, so its next use runs the loader and gets null.
  harness->dropped = true;
  EXPECT_TRUE(other->isEnd());
  EXPECT_FALSE(other->join(key(1), 1));
  EXPECT_TRUE(drain(*other).empty());
}

TEST_P(IndexKinds, EmptyIndexIsAtItsEndBothWays) {
  // The fixture's harness is already filled, so this test makes an empty one of the same kind.
  auto empty = makeHarness(GetParam());
  for (int direction : {1, -1}) {
    auto it = empty->make(direction);
    EXPECT_TRUE(it->isEnd());
    EXPECT_FALSE(it->join(key(5), direction));
    EXPECT_FALSE(it->peek(key(5)).has_value());
    EXPECT_FALSE(it->limitBy(key(5)));
    EXPECT_TRUE(drain(*it).empty());
  }
}

TEST_P(IndexKinds, CopiesKeepTheIdAndDoNotMoveTheSource) {
  auto it = harness->make(-1);
  ASSERT_TRUE(it->join(key(9), -1));
  // The copy starts afresh in the other direction, at 5, while the source keeps its place on 9.
  // The two still share an id and have distance 0.
  auto copy = it->beginTyped(1);
  EXPECT_EQ(it->getUID(), copy->getUID());
  EXPECT_EQ((std::vector<std::uint64_t>{5, 9, 12}), drain(*copy));
  EXPECT_EQ(9u, it->getKey().getValue());
  EXPECT_EQ(0.0, it->compareTo(*copy));
}

// --- the sorted run and its join iterator -----------------------------------------

TEST(MemoryIndex, RunOfThreeDescending) {
  const std::vector<UniqueAddress> run = fttest::keys({5, 9, 12});
  FT_MemoryIndex<> index(run.data(), run.data() + run.size());
  auto it = index.beginJoin(-1);
  EXPECT_EQ(12u, (*it).getValue());
  // peek gives the greatest key not above its argument: 9 for 10, although the stream stands on
  // 12.
  EXPECT_EQ(9u, valueOf(it.peek(key(10))));
  EXPECT_EQ(12u, (*it).getValue()) << "peek does not move";
  EXPECT_TRUE(it.join(key(10), -1));
  EXPECT_EQ(9u, (*it).getValue());
  --it;
  // The stream's own position caps the answer too. It has passed 9, so peeking at 10 now gives 5.
  EXPECT_EQ(5u, valueOf(it.peek(key(10))));
  --it;
  EXPECT_TRUE(it.isEnd());

  FT_MemoryIndex<> empty;
  EXPECT_TRUE(empty.beginJoin(1).isEnd());
  EXPECT_TRUE(empty.beginJoin(-1).isEnd());

  auto limited = index.beginJoin(-1);
  EXPECT_TRUE(limited.limitBy(key(9)));
  // The limit leaves the stream on 12, so the refusal comes from having a limit and not from being
  // at the end. The expected text includes the trailing newline.
  EXPECT_EQ("Operation not permitted over bounded iterator\n",
            test::messageOf<InternalException>([&] { limited.joinBound(key(9)); }));

  // Through the index iterator: the same refusal, and peek at the start.
  auto stream = RunIterator::constructor(index, -1);
  EXPECT_EQ(9u, valueOf(stream->peek(key(10))));
  EXPECT_TRUE(stream->limitBy(key(9)));
  EXPECT_THROW(stream->joinBound(key(5)), InternalException);
}

// The join lands on the first 9 in either direction, so one more 9 follows. After a step the
// neighbour is 12 or 5 and the repeat is over.
TEST(MemoryIndex, NextKeyEqualsOnARepeatedKey) {
  const std::vector<UniqueAddress> run = fttest::keys({5, 9, 9, 12});
  for (int direction : {1, -1}) {
    auto it = RunIterator::constructor(FT_MemoryIndex<>(run.data(), run.data() + run.size()), direction);
    ASSERT_TRUE(it->join(key(9), direction));
    EXPECT_TRUE(it->nextKeyEquals());
    it->next();
    EXPECT_FALSE(it->nextKeyEquals());
  }
}

// --- the bound iterator ---------------------------------------------------------------

TEST(BoundIterator, YieldsOnlyPairsInTheKeyRange) {
  test::TestMemspace space;
  Block block(space);
  // The pairs are (key, object). Streams run in object order and filter by key, so the order of
  // insertion and the order of the keys do not show in the results.
  for (auto [k, o] : std::vector<std::pair<std::int64_t, std::uint64_t>>{{3, 100}, {8, 200}, {5, 300}}) {
    block.insert(BlockItemT<std::int64_t>{k, key(o)});
  }
  // Lower bound and whether it is included, then upper bound and whether it is included. Keys 4 to
  // 8 admit objects 300 (key 5) and 200 (key 8) and leave out 100 (key 3).
  const KeyRange<std::int64_t> closed{4, true, 8, true};
  FT_BoundIterator<std::int64_t> down(block, -1, closed);
  EXPECT_EQ((std::vector<std::uint64_t>{300, 200}), drain(down));
  FT_BoundIterator<std::int64_t> up(block, 1, closed);
  EXPECT_EQ(200u, up.currentItem().value.getValue());
  EXPECT_EQ(8, up.currentItem().key);
  EXPECT_EQ((std::vector<std::uint64_t>{200, 300}), drain(up));

  // The lower bound 8 is excluded and there is no upper one. The largest key in the block is 8, so
  // nothing qualifies.
  FT_BoundIterator<std::int64_t> above(block, 1, KeyRange<std::int64_t>{8, false, std::nullopt, true});
  EXPECT_TRUE(above.isEnd());
  EXPECT_EQ("Not implemented", [&] {
    try {
      above.peek(key(5));
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string();
  }());

  // Seeks skip to the range; a copy keeps it; a re-join does too.
  FT_BoundIterator<std::int64_t> seek(block, 1, closed);
  EXPECT_TRUE(seek.join(key(101), 1));
  EXPECT_EQ(200u, seek.getKey().getValue());
  EXPECT_EQ((std::vector<std::uint64_t>{300, 200}), drain(*seek.beginTyped(-1)));
  // A bound iterator reports the type of the plain block iterator, not its own.
  EXPECT_EQ(typeid(BlockIterator), seek.typeInfo());

  // An object under a key in the range and one outside it: no repeat.
  block.insert(BlockItemT<std::int64_t>{20, key(200)});
  for (int direction : {1, -1}) {
    // Object 200 now has the keys 8 and 20. The range stops at 8, so the second pair must not
    // count as a repeat.
    FT_BoundIterator<std::int64_t> narrow(block, direction, closed);
    ASSERT_TRUE(narrow.join(key(200), direction));
    EXPECT_FALSE(narrow.nextKeyEquals());
    FT_BoundIterator<std::int64_t> wide(block, direction, KeyRange<std::int64_t>{4, true, 20, true});
    ASSERT_TRUE(wide.join(key(200), direction));
    EXPECT_TRUE(wide.nextKeyEquals());
    // Pairs of one object come in key order in the stream's direction, so the join meets 8 first
    // going up and 20 first going down.
    EXPECT_EQ(direction > 0 ? 8 : 20, wide.currentItem().key);
  }
  // Takes the extra pair out again, so the last check starts from the three original pairs.
  block.erase(BlockItemT<std::int64_t>{20, key(200)});

  FT_BoundIterator<std::int64_t> detached(block, 1, KeyRange<std::int64_t>{5, true, 5, true});
  EXPECT_EQ(300u, detached.getKey().getValue());
  detached.detach();
  // Moves object 300 from key 5 to key 9 while the stream is detached on it. The re-join still
  // finds the object, but outside the range, and has to go on to 400.
  block.erase(BlockItemT<std::int64_t>{5, key(300)});
  block.insert(BlockItemT<std::int64_t>{9, key(300)});
  block.insert(BlockItemT<std::int64_t>{5, key(400)});
  EXPECT_EQ((std::vector<std::uint64_t>{400}), drain(detached)) << "(9, 300) lies outside the range";
}

// --- serialization and distance ---------------------------------------------------

// Reads fields one after the other from a buffer.
struct Reader {
  // Reads in place without copying, so the buffer must stay alive and unchanged while the reader
  // is used. skip passes over leading bytes that a test does not look at.
  explicit Reader(const std::vector<std::byte>& buf, std::size_t skip = 0)
      : pos(buf.data() + skip), end(buf.data() + buf.size()) {}
  template <typename T>
  T next() {
    return serial::read<T>(pos, end);
  }
  bool done() const { return pos == end; }
  const std::byte* pos;
  const std::byte* end;
};

// When nothing is thrown the result names the byte count. That matches none of the expected
// messages and shows in the failure output what happened instead.
std::string serializeError(const FT_Iterator& it) {
  std::vector<std::byte> buf;
  try {
    it.serialize(buf);
  } catch (const InternalException& e) {
    return e.getMessage();
  }
  return "serialized " + std::to_string(buf.size()) + " bytes";
}

TEST(IndexIteratorBody, InvertedListBodyAndRefusals) {
  test::TestSpaceOptions options;
  // A fixed id with distinct bytes, so the check further down also notices a wrong byte order.
  options.uuid = 0x1122334455667788ull;
  test::TestMemspace space(options);
  auto list = std::make_shared<MorphingUniqueIndex>(space, 48);
  list->createNew();
  list->morphToAndInsert(key(3));
  // Bit 62 is set on top of the address 777. The body must carry the key as given, with that bit
  // still in it.
  const TagAddress tag((std::uint64_t{1} << 62) | 777);

  ListIterator one(list, -1, tag);
  std::vector<std::byte> buf;
  one.serialize(buf);
  Reader r(buf);
  EXPECT_EQ(1u, r.next<std::uint16_t>());
  // One 64-bit word packs three numbers: 10 in the upper half, 9 from bit 16 and 1 in the lowest
  // bits. The null-key index below has 8 and 2 in the lower two places.
  EXPECT_EQ((std::uint64_t{10} << 32) | (9 << 16) | 1, r.next<std::uint64_t>());
  EXPECT_EQ(10u, r.next<std::uint64_t>());
  EXPECT_EQ(14u, r.next<std::uint64_t>());
  EXPECT_EQ(0x1122334455667788ull, r.next<std::uint64_t>());
  EXPECT_EQ(-1, r.next<std::int8_t>());
  EXPECT_EQ(1u, r.next<std::uint32_t>()) << "an empty key vector writes the index key";
  EXPECT_EQ(tag.getValue(), r.next<std::uint64_t>());
  EXPECT_TRUE(r.done());

  ListIterator many(list, 1, tag, {TagAddress(1), TagAddress(2)});
  buf.clear();
  many.serializeFTIterator(buf);
  // serializeFTIterator writes no 16-bit head, so the key count follows four 64-bit fields and the
  // direction byte: 8 * 4 + 1 = 33 bytes.
  Reader counted(buf, 8 * 4 + 1);
  EXPECT_EQ(2u, counted.next<std::uint32_t>());
  EXPECT_EQ(1u, counted.next<std::uint64_t>());
  EXPECT_EQ(2u, counted.next<std::uint64_t>());
  EXPECT_TRUE(counted.done());

  ListIterator keyless(list, 1);
  EXPECT_EQ("Index key is required for serialization\n", serializeError(keyless));
  auto block = BlockIterator::constructor(Block(space), 1);
  EXPECT_EQ("Index key is required for serialization\n", serializeError(*block));

  const std::vector<UniqueAddress> run = fttest::keys({1, 2});
  // This run has an index key, so it gets past the key check and is refused at the next one: a
  // view of plain memory has no memspace id.
  auto keyedRun = RunIterator::constructor(FT_MemoryIndex<>(run.data(), run.data() + run.size()), 1, 5);
  buf.clear();
  EXPECT_EQ("Memspace.UUID is not set\n", serializeError(*keyedRun));

  // Null-key index with a key: its own index type id.
  auto nulls = NullIterator::constructor(NullKeyIndex(space), 1, 4);
  buf.clear();
  nulls->serializeFTIterator(buf);
  EXPECT_EQ((std::uint64_t{10} << 32) | (8 << 16) | 2, Reader(buf).next<std::uint64_t>());
}

// The distance is 0 for streams over the same index and 1 otherwise. Index keys decide when both
// sides have one; when a side has none, the indexes themselves are compared.
TEST(IndexIteratorBody, Distances) {
  test::TestMemspace space;
  auto list = std::make_shared<MorphingUniqueIndex>(space, 48);
  list->createNew();
  auto other = std::make_shared<MorphingUniqueIndex>(space, 48);
  other->createNew(key(4));
  const std::uint64_t address = 777;
  // This key and the bare one differ in bit 62 alone and have to count as the same index.
  ListIterator shortForm(list, 1, TagAddress((std::uint64_t{1} << 62) | address));
  ListIterator bare(list, 1, TagAddress(address));
  ListIterator different(list, 1, TagAddress(address + 1));
  ListIterator keylessSame(list, 1), keylessOther(other, 1);
  EXPECT_EQ(0.0, shortForm.compareTo(bare));
  EXPECT_EQ(1.0, shortForm.compareTo(different));
  EXPECT_EQ(0.0, keylessSame.compareTo(shortForm));
  EXPECT_EQ(1.0, keylessOther.compareTo(shortForm));
  // A long-form key (bits above 50 set) is not normalized.
  ListIterator longForm(list, 1, TagAddress((std::uint64_t{1} << 62) | (std::uint64_t{1} << 51) | address));
  EXPECT_EQ(1.0, longForm.compareTo(bare));

  const std::vector<UniqueAddress> run = fttest::keys({1});
  const FT_MemoryIndex<> view(run.data(), run.data() + run.size());
  auto a = RunIterator::constructor(view, 1), b = RunIterator::constructor(view, 1, 3),
       c = RunIterator::constructor(view, 1, 4);
  EXPECT_EQ(0.0, a->compareTo(*b));
  // Both streams read the same view, but their index keys 3 and 4 differ, and the keys take
  // precedence.
  EXPECT_EQ(1.0, b->compareTo(*c));
  EXPECT_EQ(1.0, a->compareTo(shortForm));
}

// An inverted-list stream and its copies hold the list: it outlives every
// other holder (run under ASan this reads no freed memory).
TEST(IndexIteratorLifetime, StreamOutlivesEveryOtherHolderOfItsList) {
  test::TestMemspace space;
  auto list = std::make_shared<MorphingUniqueIndex>(space, 48);
  list->createNew();
  // Stores the multiples of 3 from 3 to 300, so the join at 150 below hits a stored key exactly.
  for (std::uint64_t o = 1; o <= 100; ++o) list->morphToAndInsert(key(o * 3));
  // Pins the kind the list has morphed into. If that changed, the test would stop here instead of
  // quietly covering another kind.
  ASSERT_EQ(6, static_cast<int>(list->getIndexType()));
  auto it = std::make_unique<ListIterator>(list, 1, TagAddress(1));
  ASSERT_TRUE(it->join(key(150), 1));
  auto copy = it->beginTyped(-1);
  // A weak pointer observes the list without holding it, so it tells when the last real holder is
  // gone.
  std::weak_ptr<MorphingUniqueIndex> watch = list;
  list.reset();
  EXPECT_FALSE(watch.expired()) << "the streams hold the list";
  EXPECT_EQ(150u, it->getKey().getValue());
  EXPECT_EQ(100u, drain(*copy).size());
  // From here the copy is the sole holder, and it must still be able to start further streams.
  it.reset();
  EXPECT_EQ(100u, drain(*copy->beginTyped(1)).size());
  copy.reset();
  // With the last stream gone the list must be freed, which shows that the streams did not keep
  // one another alive.
  EXPECT_TRUE(watch.expired());
}

// --- differential test per kind ---------------------------------------------------------

// The stream's expected behaviour over a sorted vector (with repeats for the
// block kind): the sequence in the stream's direction, the position in it,
// and the limit.
struct Model {
  // Kept in the order the stream yields keys, so moving on is ++pos in both directions.
  std::vector<std::uint64_t> seq;
  int direction = 1;
  std::size_t pos = 0;
  // Exclusive: the limit itself is not yielded.
  std::optional<std::uint64_t> limit;

  // Leaves pos as it was, so after a reload the caller must seek or call end.
  void load(const std::multiset<std::uint64_t>& keys) {
    seq.assign(keys.begin(), keys.end());
    if (direction < 0) std::reverse(seq.begin(), seq.end());
  }
  bool inside(std::uint64_t k) const { return !limit || (direction > 0 ? k < *limit : *limit < k); }
  bool reaches(std::uint64_t k, std::uint64_t target) const { return direction > 0 ? k >= target : k <= target; }
  bool atEnd() const { return pos >= seq.size() || !inside(seq[pos]); }
  // Moves pos behind the sequence, so an end caused by a limit lasts: a wider limit set later does
  // not bring the stream back.
  void end() { pos = seq.size(); }
  // First position from `from` at or past the key.
  void seek(std::uint64_t k, std::size_t from) {
    // Passing the current position means a seek never goes back; passing 0 restarts, as a join
    // after stop does.
    pos = from;
    while (pos < seq.size() && !reaches(seq[pos], k)) ++pos;
    if (atEnd()) end();
  }
  // Gives the greatest key not above both the argument and the current key. Over 5, 9, 12 going
  // down from 12, a peek at 10 finds 9; with limit 9 that key is excluded, so the result is empty.
  std::optional<std::uint64_t> peek(std::uint64_t k, bool checkKey) const {
    if (atEnd()) return std::nullopt;
    // Some kinds test the argument as well as the key found. Going up from 5 with limit 10, a peek
    // at 11 is refused here, while the other kinds answer 5.
    if (checkKey && !inside(k)) return std::nullopt;
    const std::uint64_t bound = std::min(k, seq[pos]);
    std::optional<std::uint64_t> best;
    for (auto v : seq) {
      if (v <= bound && (!best || v > *best)) best = v;
    }
    if (best && !inside(*best)) return std::nullopt;
    return best;
  }
};

// The environment variable overrides the default of 200. atoi turns text that is not a number into
// 0, and the lower bound of 1 keeps at least one round running.
int modelRounds() {
  const char* env = std::getenv("KVL_TEST_ROUNDS");
  return env ? std::max(1, std::atoi(env)) : 200;
}

// Applies each random operation to the stream and the model and compares their positions at the
// start of the next step. The seed fixes the whole run, so the traced kind, seed and step are
// enough to repeat a failure.
void runDifferential(int kind, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto harness = makeHarness(kind);
  // One draw per statement: the order of two draws in one expression is
  // unspecified.
  const std::uint64_t spanLimit = rng() % 2 ? 12 : 200;
  // Small spans make repeated objects, direct hits and removals of present objects frequent; wide
  // ones leave gaps between keys.
  const std::uint64_t span = 1 + rng() % spanLimit;
  const std::size_t initialLimit = rng() % 3 == 0 ? 120 : 12;
  const std::size_t initial = rng() % initialLimit;
  for (std::size_t i = 0; i < initial; ++i) harness->addObject(1 + rng() % span);
  Model model;
  model.direction = rng() % 2 ? 1 : -1;
  model.load(harness->model);
  auto it = harness->make(model.direction);
  // Tells an end made by stop, from which a join may restart, from an ordinary end, on which this
  // test does not join.
  bool stopped = false;
  for (int step = 0; step < 80; ++step) {
    SCOPED_TRACE(::testing::Message() << harness->name() << " seed " << seed << " step " << step << " direction "
                                      << model.direction);
    ASSERT_EQ(model.atEnd(), it->isEnd());
    if (!model.atEnd()) {
      ASSERT_EQ(model.seq[model.pos], it->getKey().getValue());
    }
    // Objects lie in 1 to span, so a probe in 0 to span + 1 can also fall below the smallest and
    // above the greatest.
    const std::uint64_t probe = rng() % (span + 2);
    switch (rng() % 9) {
      case 0:
      case 1:
      case 2:
        // next also runs on an ended stream, where the model stays put and the stream must do the
        // same.
        if (!model.atEnd()) ++model.pos;
        if (model.atEnd()) model.end();
        it->next();
        break;
      case 3:
        // Joins run on live streams (the joins never seek an ended child),
        // or after stop, which they re-position.
        if (model.atEnd() && !stopped) break;
        {
          const bool found = it->join(key(probe), model.direction);
          // After a stop the search starts from the beginning, otherwise from the current place. A
          // limit set earlier still holds after a stop, and seek applies it.
          model.seek(probe, stopped ? 0 : model.pos);
          stopped = false;
          ASSERT_EQ(!model.atEnd(), found);
        }
        break;
      case 4:
        ASSERT_EQ(model.peek(probe, harness->peekChecksKeyLimit()), valueOf(it->peek(key(probe))));
        break;
      case 5:
        if (rng() % 3 != 0 || stopped) break;
        {
          model.limit = probe;
          const bool ok = it->limitBy(key(probe));
          // A limit at or behind the current key ends the stream at once.
          if (model.atEnd()) model.end();
          ASSERT_EQ(!model.atEnd(), ok);
        }
        break;
      case 6:
        if (!model.atEnd() && !harness->allowsRepeats()) {
          ASSERT_FALSE(it->nextKeyEquals());
        }
        if (!model.atEnd() && harness->allowsRepeats()) {
          const bool repeat = model.pos + 1 < model.seq.size() && model.seq[model.pos + 1] == model.seq[model.pos];
          ASSERT_EQ(repeat, it->nextKeyEquals());
        }
        break;
      case 7: {
        // Detach, change the index, re-join. A block stream keeps the pair
        // it stood on: the key of that pair among the object's keys.
        const bool wasEnd = model.atEnd();
        const std::uint64_t was = wasEnd ? 0 : model.seq[model.pos];
        std::optional<std::int64_t> pairKey;
        if (!wasEnd && harness->allowsRepeats()) {
          std::size_t first = model.pos;
          while (first > 0 && model.seq[first - 1] == was) --first;
          // Finds the key of the pair the stream stands on by counting back to the object's first
          // pair. Going up on the second of three pairs, the keys are -5, 0, 2 and the index is 1,
          // so the key is 0.
          pairKey = BlockHarness::keysOf(harness->model.count(was), model.direction)[model.pos - first];
        }
        it->detach();
        for (int changes = static_cast<int>(rng() % 4); changes > 0; --changes) {
          const std::uint64_t o = 1 + rng() % span;
          if (rng() % 2) {
            harness->addObject(o);
          } else {
            harness->removeObject(o);
          }
        }
        // The model drops the limit here because a re-joined stream no longer has one.
        model.limit.reset();
        model.load(harness->model);
        if (wasEnd) {
          model.end();
        } else {
          // Lands on the object's first pair, or on the next object if it is gone; the key of the
          // old pair is dealt with below.
          model.seek(was, 0);
          if (pairKey && !model.atEnd() && model.seq[model.pos] == was) {
            for (std::int64_t k : BlockHarness::keysOf(harness->model.count(was), model.direction)) {
              // Skips pairs that come before the old one. Standing on key 2 going up, with that
              // pair removed and -5 and 0 left, both are skipped and the stream goes on to the
              // next object.
              if (model.direction > 0 ? k < *pairKey : *pairKey < k) ++model.pos;
            }
            if (model.atEnd()) model.end();
          }
        }
        // A stop followed by a detach counts as an ordinary end, so the test does not join again
        // until another stop.
        stopped = false;
        break;
      }
      default:
        if (rng() % 4 == 0) {
          it->stop();
          model.end();
          stopped = true;
        }
        break;
    }
  }
}

TEST(IndexIteratorModel, EveryKindAgainstASortedVector) {
  for (int kind = 0; kind < 4; ++kind) {
    for (int i = 0; i < modelRounds(); ++i) {
      runDifferential(kind, 77 + static_cast<std::uint64_t>(i) * 31 + static_cast<std::uint64_t>(kind));
      // A fatal assertion returns only from the function it stands in, so the loops have to check
      // for it themselves.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// The leaves of every kind under the joins: an AND of an inverted list, a
// null-key index, a bound block and a sorted run, and an OR of them, against
// set algebra (ORX: each key once), in both directions, with the tree
// detached part way.
TEST(IndexIteratorJoins, LeavesOfEveryKindUnderAndAndOr) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    test::TestMemspace space;
    auto list = std::make_shared<MorphingUniqueIndex>(space, 48);
    list->createNew();
    NullKeyIndex nulls(space);
    Block block(space);
    std::set<std::uint64_t> inList, inNulls, inRange, inRun;
    // Keys from -3 up to but not including 3. The keys drawn below run from -5 to 5, so 6 of the
    // 11 values fall inside.
    const KeyRange<std::int64_t> range{-3, true, 3, false};
    for (std::uint64_t o = 1; o <= 120; ++o) {
      if (rng() % 2) {
        list->morphToAndInsert(key(o));
        inList.insert(o);
      }
      if (rng() % 2) {
        nulls.insert(key(o));
        inNulls.insert(o);
      }
      const auto k = static_cast<std::int64_t>(rng() % 11) - 5;
      block.insert(BlockItemT<std::int64_t>{k, key(o)});
      if (range.contains(k)) inRange.insert(o);
      if (rng() % 3) inRun.insert(o);
    }
    // The set yields its objects in ascending order, as a sorted run needs. The vector must
    // outlive the view made from it.
    const std::vector<UniqueAddress> run = fttest::keys({inRun.begin(), inRun.end()});
    const FT_MemoryIndex<> view(run.data(), run.data() + run.size());
    // Builds new streams on every call, because a join takes over its children.
    auto leaves = [&](int direction) {
      return fttest::list(std::make_unique<ListIterator>(list, direction, TagAddress(1)),
                          NullIterator::constructor(nulls, direction),
                          std::make_unique<FT_BoundIterator<std::int64_t>>(block, direction, range),
                          RunIterator::constructor(view, direction));
    };
    std::vector<std::uint64_t> all, any;
    for (std::uint64_t o = 1; o <= 120; ++o) {
      const int hits = inList.count(o) + inNulls.count(o) + inRange.count(o) + inRun.count(o);
      // A key in all four sources belongs to the AND, a key in at least one to the OR.
      if (hits == 4) all.push_back(o);
      if (hits > 0) any.push_back(o);
    }
    for (int direction : {1, -1}) {
      auto expectAll = all, expectAny = any;
      if (direction < 0) {
        std::reverse(expectAll.begin(), expectAll.end());
        std::reverse(expectAny.begin(), expectAny.end());
      }
      FT_JoinANDIterator<true> both(leaves(direction), direction);
      std::vector<std::uint64_t> got;
      while (!both.isEnd()) {
        UniqueAddress k;
        both.next(&k);
        got.push_back(k.getValue());
        // Detaches with half of the keys read. The indexes do not change, so the join has to go on
        // without losing or repeating a key.
        if (got.size() == expectAll.size() / 2) both.detach();
      }
      EXPECT_EQ(expectAll, got);
      FT_JoinORXIterator either(leaves(direction), direction, true);
      got.clear();
      while (!either.isEnd()) {
        UniqueAddress k;
        either.next(&k);
        got.push_back(k.getValue());
        if (got.size() == expectAny.size() / 3) either.detach();
      }
      EXPECT_EQ(expectAny, got);
    }
  }
}

// ANDs whose children are inverted lists seek and step them on their array
// cursors in place (two of them leapfrog there) and cross block edges, limits
// and detaches through the lists' own calls. Lists of every kind, in small
// pages (blocks of 30 items) or 4 KiB ones, dense, sparse and skewed against
// each other, sometimes beside a fixed-key child; either flavour, read in
// both directions with steps, joins, a limit and detaches, against the
// intersection.
TEST(IndexIteratorJoins, AndsOfInvertedListsAgainstTheIntersection) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer slows the run down, so fewer seeds are tried under it.
  const std::uint64_t seeds = 40;
#else
  const std::uint64_t seeds = 150;
#endif
  for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    test::TestSpaceOptions options;
    options.prefix.page_size = rng() % 2 ? 256 : 4096;
    test::TestMemspace space(options);
    const std::uint64_t range = 1 + rng() % 2500;
    const std::size_t listCount = 2 + rng() % 2;
    std::vector<std::shared_ptr<MorphingUniqueIndex>> lists;
    std::set<std::uint64_t> common;
    // Starts as every possible key and is cut down by each list in turn. Keys are multiples of 3,
    // so seeks can also aim at the gaps between them.
    for (std::uint64_t o = 1; o <= range; ++o) common.insert(o * 3);
    for (std::size_t l = 0; l < listCount; ++l) {
      // Per list a density from nearly empty to nearly full: kinds 0 to 6,
      // and lists of very different sizes under one AND.
      const std::uint64_t percent = std::array<std::uint64_t, 5>{1, 10, 50, 90, 100}[rng() % 5];
      auto list = std::make_shared<MorphingUniqueIndex>(space, rng() % 2 ? 6 : 48);
      list->createNew();
      std::set<std::uint64_t> held;
      for (std::uint64_t o = 1; o <= range; ++o) {
        if (rng() % 100 < percent) {
          list->morphToAndInsert(key(o * 3));
          held.insert(o * 3);
        }
      }
      std::set<std::uint64_t> both;
      // Both inputs must be sorted, and the output may not overlap them, hence the separate set
      // and the swap.
      std::set_intersection(common.begin(), common.end(), held.begin(), held.end(), std::inserter(both, both.end()));
      common.swap(both);
      lists.push_back(std::move(list));
    }
    const bool withFixed = rng() % 4 == 0;
    std::vector<std::uint64_t> fixed;
    if (withFixed) {
      for (std::uint64_t o = 1; o <= range; ++o) {
        if (rng() % 4) fixed.push_back(o * 3);
      }
      std::set<std::uint64_t> both;
      std::set_intersection(common.begin(), common.end(), fixed.begin(), fixed.end(), std::inserter(both, both.end()));
      common.swap(both);
    }
    for (int direction : {1, -1}) {
      SCOPED_TRACE(direction);
      FT_IteratorList children;
      for (const auto& list : lists) children.push_back(std::make_unique<ListIterator>(list, direction, TagAddress(9)));
      if (withFixed) {
        // The slot is drawn from size + 1 places, so the fixed child may come first, between the
        // lists or last.
        children.insert(children.begin() + static_cast<std::ptrdiff_t>(rng() % (children.size() + 1)),
                        fttest::fixedOf(fixed, direction));
      }
      // Flavour 0 yields the same keys here: the lists hold each key once.
      const FT_IteratorPtr join =
          rng() % 2 ? FT_IteratorPtr(std::make_unique<FT_JoinANDIterator<true>>(std::move(children), direction))
                    : FT_IteratorPtr(std::make_unique<FT_JoinANDIterator<false>>(std::move(children), direction));
      std::vector<std::uint64_t> expected(common.begin(), common.end());
      if (direction < 0) std::reverse(expected.begin(), expected.end());
      const auto past = [direction](std::uint64_t a, std::uint64_t b) { return direction > 0 ? a >= b : a <= b; };
      std::size_t pos = 0;
      bool limited = false;
      std::vector<std::uint64_t> got, want;
      // Seeks behind the stream, detaches and limits do not always consume a key, so the number of
      // operations is capped.
      for (int op = 0; op < 4000 && !join->isEnd(); ++op) {
        // Stops before expected[pos] is read out of range when the join goes on after the last
        // expected key.
        ASSERT_LT(pos, expected.size());
        ASSERT_EQ(expected[pos], join->getKey().getValue());
        const std::uint64_t roll = rng() % 100;
        if (roll < 70) {
          UniqueAddress k;
          join->next(&k);
          got.push_back(k.getValue());
          // Seeks skip keys, so the keys actually read are collected apart from the full expected
          // sequence.
          want.push_back(expected[pos]);
          ++pos;
        } else if (roll < 90) {
          // A seek some way on (or behind, which does not move back).
          const std::int64_t offset = static_cast<std::int64_t>(rng() % 200) - 20;
          const std::int64_t target =
              static_cast<std::int64_t>(expected[pos]) + (direction > 0 ? offset : -offset);
          // Keeps the target positive, since a negative one would wrap to a huge key in the cast.
          // Going down from 30 with offset 50 gives -20, which becomes 1.
          const std::uint64_t to = static_cast<std::uint64_t>(std::max<std::int64_t>(1, target));
          while (pos < expected.size() && !past(expected[pos], to)) ++pos;
          EXPECT_EQ(pos < expected.size(), join->join(key(to), direction));
        } else if (roll < 97 || limited || withFixed) {  // fixed keys take no limit
          // No detach once a limit is set: a re-join drops the limit, while expected has been cut
          // for good.
          if (!limited) join->detach();
        } else {
          // A limit a little way on: the stream ends before it.
          const std::uint64_t on = rng() % 100;
          // Going down, the distance is capped at the current key so the subtraction cannot wrap:
          // from 30 with 50 the limit is 0. A distance of 0 puts the limit on the current key and
          // ends the stream at once.
          const std::uint64_t limit = direction > 0 ? expected[pos] + on : expected[pos] - std::min(expected[pos], on);
          std::size_t end = pos;
          while (end < expected.size() && (direction > 0 ? expected[end] < limit : expected[end] > limit)) ++end;
          // Cutting the sequence at the limit lets the later steps and the final check work as if
          // the stream simply ended there.
          expected.resize(end);
          EXPECT_EQ(pos < expected.size(), join->limitBy(key(limit)));
          limited = true;
        }
      }
      EXPECT_EQ(want, got);
      // The loop can also stop at the cap with keys left, so only a join at its end must have gone
      // through the whole sequence.
      if (join->isEnd()) {
        EXPECT_EQ(expected.size(), pos);
      }
    }
  }
}

}  // namespace
}  // namespace kvl

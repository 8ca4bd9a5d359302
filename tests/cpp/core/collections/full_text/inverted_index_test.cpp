// The inverted index of tags: key order, the key index's records, list
// kinds and packed references, batches and their callbacks, list iterators,
// the object cache, damaged entries and failed flushes. Both key types run
// every typed test.
#include "core/collections/full_text/FT_BaseIndex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "core/collections/full_text/ft_test_support.hpp"
#include "core/collections/full_text/inverted_index_support.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/utils/Exception.hpp"
#include "support/TestMemspace.hpp"
#include "support/throws.hpp"
#include "core/vspace/SharedObjectRing.hpp"
#include "core/vspace/VObjectCache.hpp"

namespace kvl {
namespace {

using test::entryOf;
using test::item;
using test::listOf;
using Values = std::vector<std::uint64_t>;

TEST(TagKeyOrder, ShortFormsCompareAsTheAddressTheyCarry) {
  constexpr std::uint64_t kMarker = test::kShortMarker;
  struct Case {
    std::uint64_t a, b;
    int order;  // sign of a <=> b
  } cases[] = {
      {kMarker | 5, 5, 0},                 // short form and its bare address: one key
      {kMarker | 5, 6, -1},                // compares by the carried address
      {kMarker, 0, 0},                     // the short form of 0
      {kMarker | (1ULL << 50), kMarker | (1ULL << 50), 0},  // bit 50 set: not short, itself
      {kMarker | (1ULL << 50), 1ULL << 50, 1},               // ... so not equal to the bare value
      {(1ULL << 63) | kMarker | 5, 5, 1},  // bit 63 set: not short
      {kMarker | ((1ULL << 50) - 1), (1ULL << 50) - 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.a << " " << c.b);
    const auto got = TagAddress(c.a) <=> TagAddress(c.b);
    EXPECT_EQ(c.order == 0, got == 0);
    EXPECT_EQ(c.order < 0, got < 0);
    EXPECT_EQ(c.order > 0, got > 0);
    // Long keys: word 0 first (plain), then word 1 in the tag order.
    EXPECT_EQ(c.order == 0, LongTagKey(1, c.a) == LongTagKey(1, c.b));
    EXPECT_TRUE(LongTagKey(0, c.a) < LongTagKey(1, c.b));
    EXPECT_TRUE(LongTagKey(2, c.b) > LongTagKey(1, c.a));
  }
  EXPECT_TRUE(LongTagKey(1, kMarker | 3).isShortForm());
  EXPECT_FALSE(LongTagKey(kMarker | 3, 3).isShortForm());
}

// A recording factory for addIterator.
class CollectingFactory final : public FT_IteratorFactory {
public:
  void add(std::unique_ptr<FT_Iterator> child) override { children.push_back(std::move(child)); }
  std::unique_ptr<FT_Iterator> release(int, bool) override { return nullptr; }
  void clear() override { children.clear(); }
  FT_IteratorList children;
};

template <typename K>
struct Env {
  explicit Env(test::TestSpaceOptions options = test::TestSpaceOptions{}) : space(options) {}
  test::TestMemspace space;
  SharedObjectRing ring{64};
  VObjectCache cache{space, ring};
  std::unique_ptr<FT_BaseIndex<K>> index = std::make_unique<FT_BaseIndex<K>>(space, &cache);
  typename FT_BaseIndex<K>::BatchOperationBuilder batch = index->makeBatchOperation();
  test::FlushRecorder<K> rec;

  void add(const K& key, std::initializer_list<std::uint64_t> values) {
    for (std::uint64_t v : values) batch->add(item(v), std::span<const K>(&key, 1));
  }
  void remove(const K& key, std::initializer_list<std::uint64_t> values) {
    for (std::uint64_t v : values) batch->remove(item(v), key);
  }
  FlushStats flush() { return rec.flush(batch); }
  bindex::type kindOf(const K& key) { return inverted::kindOf(entryOf(*index, key).value()); }
};

template <typename K>
class InvertedIndexTest : public ::testing::Test {};
using KeyTypes = ::testing::Types<TagAddress, LongTagKey>;
TYPED_TEST_SUITE(InvertedIndexTest, KeyTypes);

TYPED_TEST(InvertedIndexTest, KeyIndexRecordsFromNewToEmptyAgain) {
  using K = TypeParam;
  using Keys = test::Keys<K>;
  Env<K> env;
  auto& keys = env.index->getKeyIndex();
  EXPECT_EQ(0u, keys.size());
  EXPECT_EQ(0u, keys.nodeCount());
  EXPECT_TRUE(keys.beginJoin(1).isEnd());
  EXPECT_EQ(sizeof(K) == 8 ? 255u : 170u, keys.getNodeCapacity());
  EXPECT_EQ(sizeof(K) == 8 ? 48u : 56u, keys.getStorageStats().headBytes);
  // Root and head only.
  EXPECT_EQ(2u, env.space.allocator().getLiveCount());

  env.add(Keys::plain(9), {100});
  env.flush();
  EXPECT_EQ(1u, keys.size());
  EXPECT_EQ(1u, keys.nodeCount());
  EXPECT_EQ(sizeof(K) == 8 ? 140u : 204u, keys.getStorageStats().blockBytes);

  // Opening reads the root only: the index works from its address.
  FT_BaseIndex<K> reopened(env.space, env.index->getAddress(), &env.cache);
  EXPECT_EQ(Values{100}, listOf<K>(reopened, Keys::plain(9)));

  env.remove(Keys::plain(9), {100});
  env.flush();
  EXPECT_EQ(0u, keys.size());
  EXPECT_EQ(0u, keys.nodeCount());
  EXPECT_TRUE(keys.beginJoin(1).isEnd());
  EXPECT_EQ(2u, env.space.allocator().getLiveCount());
}

// Kinds after one flush of n new objects into a list of m, and the packed
// reference that names them.
TYPED_TEST(InvertedIndexTest, ListKindsFollowTheirSizes) {
  using K = TypeParam;
  using Keys = test::Keys<K>;
  struct Case {
    unsigned before, added;
    bindex::type kind;
  } cases[] = {
      {0, 1, bindex::type::IttyIndex},       {0, 3, bindex::type::SortedSequence3},
      {0, 5, bindex::type::SortedVector},    {0, 49, bindex::type::BIndex},
      {48, 1, bindex::type::BIndex},         {1, 1, bindex::type::SortedSequence2},
      {2, 2, bindex::type::SortedSequence4}, {4, 1, bindex::type::SortedVector},
      {3, 60, bindex::type::BIndex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " + " << c.added);
    Env<K> env;
    const K key = Keys::plain(4);
    Values expected;
    std::uint64_t next = 1000;
    for (unsigned i = 0; i < c.before; ++i) {
      env.batch->add(item(next), std::span<const K>(&key, 1));
      expected.push_back(next++);
    }
    if (c.before) env.flush();
    env.rec.clear();
    for (unsigned i = 0; i < c.added; ++i) {
      env.batch->add(item(next), std::span<const K>(&key, 1));
      expected.push_back(next++);
    }
    const FlushStats stats = env.flush();
    EXPECT_EQ(static_cast<int>(c.added), stats.total);
    EXPECT_EQ(static_cast<int>(c.added), stats.added);
    EXPECT_EQ(Values(expected.end() - c.added, expected.end()), env.rec.added);
    EXPECT_EQ(c.before == 0 ? 1u : 0u, env.rec.keysAdded.size());
    EXPECT_EQ(c.kind, env.kindOf(key));
    EXPECT_EQ(expected, listOf<K>(*env.index, key));
    const std::uint64_t reference = *entryOf<K>(*env.index, key);
    if (c.kind == bindex::type::IttyIndex) {
      EXPECT_EQ((1ULL << 60) | expected[0], reference);
    }
    // All present: counted, not added, no callback, nothing rewritten.
    env.rec.clear();
    for (std::uint64_t v : expected) env.batch->add(item(v), std::span<const K>(&key, 1));
    const FlushStats again = env.flush();
    EXPECT_EQ(static_cast<int>(expected.size()), again.total);
    EXPECT_EQ(0, again.added);
    EXPECT_TRUE(env.rec.added.empty());
    EXPECT_EQ(reference, entryOf<K>(*env.index, key));
  }
}

// Removals: small lists shrink, large ones keep their kind while objects
// remain; every list loses its entry when emptied; short-form keys report
// keys but no objects.
TYPED_TEST(InvertedIndexTest, RemovalsShrinkSmallListsAndDropEmptiedOnes) {
  using K = TypeParam;
  using Keys = test::Keys<K>;
  for (unsigned size : {1u, 2u, 4u, 5u, 30u, 60u}) {
    for (bool shortForm : {false, true}) {
      SCOPED_TRACE(testing::Message() << size << (shortForm ? " short" : ""));
      Env<K> env;
      const K key = shortForm ? Keys::shortForm(77) : Keys::plain(77);
      Values all;
      for (unsigned i = 0; i < size; ++i) {
        all.push_back(10 + 3 * i);
        env.batch->add(item(all.back()), std::span<const K>(&key, 1));
      }
      env.flush();
      EXPECT_EQ(Values(shortForm ? 0 : size, 0).size(), env.rec.added.size());
      EXPECT_EQ(1u, env.rec.keysAdded.size());
      const bindex::type kind = env.kindOf(key);
      // Remove one first (the kind moves one down for kinds 1 to 4), then
      // the rest with an object the list never held.
      env.rec.clear();
      env.batch->remove(item(all[0]), key);
      FlushStats stats = env.flush();
      EXPECT_EQ(1, stats.removed);
      EXPECT_EQ(-1, stats.total);
      EXPECT_EQ(shortForm ? Values{} : Values{all[0]}, env.rec.removed);
      if (size > 1) {
        const bindex::type now = env.kindOf(key);
        EXPECT_EQ(kind >= bindex::type::SortedVector ? kind : bindex::type(size - 1), now);
        EXPECT_EQ(Values(all.begin() + 1, all.end()), listOf<K>(*env.index, key));
      }
      env.rec.clear();
      for (std::size_t i = 1; i < all.size(); ++i) env.batch->remove(item(all[i]), key);
      env.batch->remove(item(999999), key);
      stats = env.flush();
      EXPECT_EQ(static_cast<int>(size - 1), stats.removed);
      EXPECT_EQ(shortForm ? Values{} : Values(all.begin() + 1, all.end()), env.rec.removed);
      EXPECT_EQ(std::nullopt, entryOf<K>(*env.index, key));
      ASSERT_EQ(size == 1 ? 0u : 1u, env.rec.keysRemoved.size());
      EXPECT_EQ(std::nullopt, listOf<K>(*env.index, key));
    }
  }
}

TYPED_TEST(InvertedIndexTest, PendingPairsCancelRepeatAndWaitForTheirAddress) {
  using K = TypeParam;
  using Keys = test::Keys<K>;
  const K k = Keys::plain(1), k2 = Keys::plain(2);
  Env<K> env;
  // Add then remove before a flush: the remove is what waits, and it finds
  // nothing to remove.
  env.add(k, {5});
  env.remove(k, {5});
  EXPECT_FALSE(env.batch.isEmpty());
  FlushStats stats = env.flush();
  EXPECT_EQ(0, stats.total);
  EXPECT_EQ(std::nullopt, entryOf<K>(*env.index, k));

  // Twice: once.
  env.add(k, {5, 5});
  stats = env.flush();
  EXPECT_EQ(1, stats.total);
  EXPECT_EQ(1, stats.added);
  EXPECT_EQ(Values{5}, env.rec.added);

  // Remove of an absent key: skipped, nothing counted.
  env.rec.clear();
  env.remove(k2, {5});
  stats = env.flush();
  EXPECT_EQ(0, stats.total);
  EXPECT_EQ(0, stats.removed);
  EXPECT_EQ(std::nullopt, entryOf<K>(*env.index, k2));

  // {5} with removals {5, 6, 7}: 5 only.
  env.remove(k, {5, 6, 7});
  stats = env.flush();
  EXPECT_EQ(1, stats.removed);
  EXPECT_EQ(Values{5}, env.rec.removed);

  // An object without an address yet waits for its cell.
  env.rec.clear();
  std::uint64_t cell = 0;
  env.batch->add(PendingItem{UniqueAddress(), &cell}, std::span<const K>(&k, 1));
  EXPECT_FALSE(env.batch.isEmpty());
  stats = env.flush();
  EXPECT_EQ(0, stats.total);
  EXPECT_FALSE(env.batch.isEmpty());
  cell = 40;
  stats = env.flush();
  EXPECT_EQ(1, stats.added);
  EXPECT_EQ(Values{40}, listOf<K>(*env.index, k));
  EXPECT_TRUE(env.batch.isEmpty());

  // excludeObject skips the next flush only.
  env.rec.clear();
  env.add(k, {8});
  env.add(k2, {8});
  env.batch->excludeObject(UniqueAddress::fromValue(8));
  EXPECT_TRUE(env.batch.isEmpty());
  stats = env.flush();
  EXPECT_EQ(0, stats.total);
  EXPECT_EQ(std::nullopt, entryOf<K>(*env.index, k2));
  env.add(k, {8});
  stats = env.flush();
  EXPECT_EQ(Values({8, 40}), listOf<K>(*env.index, k));

  // Objects must fit the 60-bit word.
  EXPECT_NE("", test::messageOf<InputException>([&] { env.add(k, {1ULL << 60}); }));
  env.add(k, {(1ULL << 60) - 1});
  env.flush();
  EXPECT_EQ(Values({8, 40, (1ULL << 60) - 1}), listOf<K>(*env.index, k));
  // A cell that receives one: that flush is refused before any change and
  // drops the pair; the other pairs go with the next flush.
  std::uint64_t wide = 0;
  env.batch->add(PendingItem{UniqueAddress(), &wide}, std::span<const K>(&k2, 1));
  env.add(k2, {7});
  wide = 1ULL << 60;
  EXPECT_NE("", test::messageOf<InputException>([&] { env.flush(); }));
  EXPECT_EQ(std::nullopt, entryOf<K>(*env.index, k2));
  env.flush();
  EXPECT_EQ(Values{7}, listOf<K>(*env.index, k2));
  EXPECT_TRUE(env.batch.isEmpty());

  // release drops the batch; reset keeps it, emptied.
  env.add(k, {9});
  env.batch.reset();
  EXPECT_FALSE(env.batch.empty());
  EXPECT_TRUE(env.batch.isEmpty());
  env.batch.release();
  EXPECT_TRUE(env.batch.empty());
  EXPECT_TRUE(env.batch.tryReset());
}

TYPED_TEST(InvertedIndexTest, BulkGetReportsOnlyNewKeys) {
  using K = TypeParam;
  using Keys = test::Keys<K>;
  Env<K> env;
  env.add(Keys::plain(3), {1});
  env.add(Keys::plain(7), {1});
  env.flush();
  std::vector<K> added;
  const std::function<void(const K&)> onKey = [&](const K& k) { added.push_back(k); };
  // Ascending and distinct, as the flush hands them.
  std::vector<K> keys = {Keys::plain(1), Keys::plain(3), Keys::plain(5), Keys::plain(7), Keys::plain(9)};
  std::sort(keys.begin(), keys.end());
  std::vector<K> fresh;
  for (const K& k : keys) {
    if (!(k == Keys::plain(3)) && !(k == Keys::plain(7))) fresh.push_back(k);
  }
  const auto entries = env.index->bulkGetInvertedLists(std::span<const K>(keys), &onKey);
  EXPECT_EQ(fresh, added);
  ASSERT_EQ(keys.size(), entries.size());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_TRUE((*entries[i]).key == keys[i]);
  // New entries with the reference 0 read as no list.
  EXPECT_EQ(std::nullopt, listOf<K>(*env.index, Keys::plain(5)));
}

TYPED_TEST(InvertedIndexTest, IteratorsOverListsAndTheirKeys) {
  using K = TypeParam;
  using Keys = test::Keys<K>;
  Env<K> env;
  CollectingFactory factory;
  EXPECT_FALSE(env.index->addIterator(factory, Keys::plain(1)));
  EXPECT_TRUE(factory.children.empty());

  const K shortKey = Keys::shortForm(1);
  env.add(shortKey, {3, 1, 2});
  env.flush();
  // The short form and its bare value are one key.
  ASSERT_TRUE(env.index->addIterator(factory, Keys::plain(1)));
  ASSERT_EQ(1u, factory.children.size());
  EXPECT_EQ(Values({3, 2, 1}), fttest::drain(*factory.children[0]));

  auto ascending = env.index->makeIterator(shortKey, 1);
  ASSERT_TRUE(ascending);
  EXPECT_EQ(Values({1, 2, 3}), fttest::drain(*ascending));

  // Detached, then its key removed by a flush: it ends at its next use.
  auto detached = env.index->makeIterator(shortKey, 1);
  detached->next();
  detached->detach();
  env.remove(shortKey, {1, 2, 3});
  env.flush();
  EXPECT_EQ(std::nullopt, entryOf<K>(*env.index, shortKey));
  EXPECT_TRUE(detached->isEnd());
  EXPECT_EQ(nullptr, env.index->makeIterator(shortKey, 1));

  // Detached while the list grows to another kind: it reads the new list.
  env.add(shortKey, {10, 20});
  env.flush();
  auto growing = env.index->makeIterator(shortKey, 1);
  growing->next();
  growing->detach();
  env.add(shortKey, {30, 40, 50, 60});
  env.flush();
  EXPECT_EQ(Values({20, 30, 40, 50, 60}), fttest::drain(*growing));
}

// Streams outlive the index that made them (a query result kept past a close
// or reopen): a detached one re-joins to its end, an attached one keeps the
// list it reads. Under AddressSanitizer the detached stream's re-join read
// the destroyed index.
TYPED_TEST(InvertedIndexTest, StreamsOutliveTheIndex) {
  using K = TypeParam;
  using Keys = test::Keys<K>;
  Env<K> env;
  const K tag = Keys::plain(7);
  Values all;
  for (std::uint64_t o = 1; o <= 100; ++o) {
    env.batch->add(item(o * 5), std::span<const K>(&tag, 1));
    all.push_back(o * 5);
  }
  env.flush();
  auto detached = env.index->makeIterator(tag, -1);
  auto attached = env.index->makeIterator(tag, -1);
  ASSERT_TRUE(detached && attached);
  detached->next();
  auto detachedCopy = detached->beginTyped(1);
  detached->detach();
  detachedCopy->detach();
  attached->next();
  env.batch = {};
  env.index.reset();

  EXPECT_TRUE(detached->isEnd());
  EXPECT_TRUE(fttest::drain(*detached).empty());
  EXPECT_TRUE(detachedCopy->isEnd());
  EXPECT_TRUE(detached->beginTyped(-1)->isEnd());
  const Values rest(all.rbegin() + 1, all.rend());
  EXPECT_EQ(rest, fttest::drain(*attached)) << "an attached stream holds its list";
}

// The item of a one-item list may equal another list's record address: the
// cache must not hand one list for the other, nor drop one for the other.
TYPED_TEST(InvertedIndexTest, OneItemListEqualToARecordAddress) {
  using K = TypeParam;
  using Keys = test::Keys<K>;
  Env<K> env;
  const K big = Keys::plain(1), small = Keys::plain(2);
  env.add(big, {11, 12, 13});
  env.flush();
  const std::uint64_t reference = *entryOf<K>(*env.index, big);
  const std::uint64_t record = reference & inverted::kWordMask;
  ASSERT_NE(0u, record);
  env.add(small, {record});
  env.flush();
  EXPECT_EQ((1ULL << 60) | record, entryOf<K>(*env.index, small));
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(Values({11, 12, 13}), listOf<K>(*env.index, big));
    EXPECT_EQ(Values{record}, listOf<K>(*env.index, small));
  }
  auto held = env.index->tryGetInvertedList(big);
  // Growing the small list drops its own cache entry only.
  env.add(small, {record + 1});
  env.flush();
  EXPECT_EQ(held, env.index->tryGetInvertedList(big));
  EXPECT_EQ(Values({record, record + 1}), listOf<K>(*env.index, small));
}

// Damaged key entries: a kind above 6, or kind 0 with a word, is refused by
// lookups and by a flush, which then changes nothing.
TYPED_TEST(InvertedIndexTest, DamagedEntriesAreRefused) {
  using K = TypeParam;
  using Keys = test::Keys<K>;
  for (std::uint64_t bad : {7ULL << 60, 15ULL << 60 | 8, 8ULL}) {
    SCOPED_TRACE(bad);
    Env<K> env;
    const K good = Keys::plain(1), damaged = Keys::plain(2);
    env.add(good, {1, 2});
    env.add(damaged, {3});
    env.flush();
    auto entry = env.index->findKey(damaged);
    entry.modifyItem(key_value<K>{damaged, bad});
    EXPECT_NE("", test::messageOf<InternalException>([&] { env.index->tryGetInvertedList(damaged); }));
    const std::size_t live = env.space.allocator().getLiveCount();
    env.add(good, {4});
    env.remove(damaged, {3});
    EXPECT_NE("", test::messageOf<InternalException>([&] { env.flush(); }));
    EXPECT_EQ(Values({1, 2}), listOf<K>(*env.index, good));
    EXPECT_EQ(bad, entryOf<K>(*env.index, damaged));
    EXPECT_EQ(live, env.space.allocator().getLiveCount());
    EXPECT_FALSE(env.batch.isEmpty());
  }
}

}  // namespace
}  // namespace kvl

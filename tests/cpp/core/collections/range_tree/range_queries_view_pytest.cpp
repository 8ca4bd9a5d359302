// Random query trees (AND, OR, ORX and AND-NOT joins over fixed keys, tag
// lists and range joins; sorts over whole indexes, filtered by queries and
// nested; range factories) over two prefix files, serialized in the
// workspace and read back through a fresh workspace view after a commit:
// the streams read back equal the originals in both directions, and so do
// their signatures. Index trees have small blocks (many of them), keys of
// both types, objects under several keys and null keys. Rounds:
// KVL_TEST_ROUNDS, else a bounded default.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <memory>
#include <random>
#include <vector>

#include "core/collections/full_text/FT_ANDNOTIterator.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_JoinORXIterator.hpp"
#include "core/collections/full_text/FT_Serialization.hpp"
#include "core/collections/range_tree/RT_Serialization.hpp"
#include "core/collections/range_tree/RT_SortIterator.hpp"
#include "core/collections/range_tree/RangeIteratorFactory.hpp"
#include "core/collections/range_tree/range_query_support.hpp"
#include "core/utils/PyGIL.hpp"
#include "support/RecordWorkload.hpp"
#include "support/TempDir.hpp"
#include "workspace/Workspace.hpp"
#include "workspace/WorkspaceView.hpp"

namespace kvl {
namespace {

using test::drain;
using test::ua;
using Bytes = std::vector<std::byte>;

constexpr std::uint64_t kObjects = 60;  // objects 1 .. kObjects
constexpr std::uint64_t kTags = 5;      // tag keys 1 .. kTags

// The tag index pointer is borrowed from the fixture's resource manager, so it is usable only
// while this struct keeps the fixture alive.
struct PrefixSetup {
  swine_ptr<Fixture> fixture;
  object_model::TagIndex* tags = nullptr;
  // Split by key type, because an index record must be opened as a tree of the key type it was
  // made with.
  std::vector<IndexHandle> signedIndexes, unsignedIndexes;
  // What each index holds, by record address.
  std::map<std::uint64_t, test::IndexContent<std::int64_t>> signedContent;
  std::map<std::uint64_t, test::IndexContent<std::uint64_t>> unsignedContent;
};

// The pairs and null keys of an index as the sort model takes them.
template <typename K>
std::vector<std::pair<std::optional<K>, std::uint64_t>> sortModel(const test::IndexContent<K>& content) {
  std::set<std::pair<K, std::uint64_t>> pairs;  // the tree holds each pair once
  for (const auto& p : content.pairs) pairs.insert({p.key, p.value.getValue()});
  std::vector<std::pair<std::optional<K>, std::uint64_t>> out;
  for (const auto& [k, a] : pairs) out.push_back({k, a});
  // Null keys are appended unsorted. expectedSort places them, so the order of this list carries
  // no meaning.
  for (std::uint64_t a : content.nulls) out.push_back({std::nullopt, a});
  return out;
}

// The tree keeps a repeated pair once, while expectedJoin emits one entry per listed pair, so the
// model has to drop repeats first. Pairs (1, 7), (1, 7), (2, 7) become (1, 7), (2, 7): object 7 is
// still expected twice, once per key. Sorting puts equal pairs side by side, as std::unique needs.
template <typename K>
test::IndexContent<K> distinct(test::IndexContent<K> content) {
  std::sort(content.pairs.begin(), content.pairs.end());
  content.pairs.erase(std::unique(content.pairs.begin(), content.pairs.end()), content.pairs.end());
  return content;
}

// Makes random content and iterator trees from a single random engine, so an added or moved draw
// changes everything generated after it. The prefixes are held by reference and may be filled
// after construction, but factory, sort, and any query that reaches them need a prefix with at
// least one index of each key type.
class Generator {
public:
  Generator(std::uint64_t seed, std::vector<PrefixSetup>& prefixes) : m_rng(seed), m_prefixes(prefixes) {}

  // Gives 0 .. n - 1; n must not be 0, since it is the divisor.
  std::uint64_t below(std::uint64_t n) { return m_rng() % n; }
  bool coin() { return below(2) == 0; }
  PrefixSetup& prefix() { return m_prefixes[below(m_prefixes.size())]; }

  std::vector<UniqueAddress> objects(std::size_t most) {
    std::vector<UniqueAddress> out;
    // Draws 0 to `most` addresses, so the list may be empty and may hold repeats, which the sort
    // below leaves in place.
    for (std::size_t n = below(most + 1); n > 0; --n) out.push_back(ua(1 + below(kObjects)));
    std::sort(out.begin(), out.end());
    return out;
  }

  template <typename K>
  K key() {
    // Signed keys run from -5 to 5, which puts negative keys and zero in play.
    if constexpr (std::is_signed_v<K>) return static_cast<K>(below(11)) - 5;
    // Unsigned keys lie in 0 .. 10, but one draw in four is mirrored to the top of the range:
    // small = 3 gives 2^64 - 4. Such a key would sort first if it were ever compared as signed.
    const std::uint64_t small = below(11);
    return below(4) == 0 ? ~std::uint64_t{0} - small : small;
  }

  template <typename K>
  KeyRange<K> range() {
    KeyRange<K> r;
    // Each side stays open one time in three. The two bounds are drawn independently, so min may
    // exceed max and the range then holds no key.
    if (below(3) != 0) r.min = key<K>(), r.minInclusive = coin();
    if (below(3) != 0) r.max = key<K>(), r.maxInclusive = coin();
    return r;
  }

  template <typename K>
  std::unique_ptr<RangeIteratorFactory<K>> factory() {
    PrefixSetup& p = prefix();
    auto& indexes = std::is_signed_v<K> ? p.signedIndexes : p.unsignedIndexes;
    const IndexHandle& index = indexes[below(indexes.size())];
    return std::make_unique<RangeIteratorFactory<K>>(index, openIndexTree<K>(index), range<K>(), coin());
  }

  std::unique_ptr<FT_Iterator> leaf() {
    switch (below(4)) {
      case 0:
        return std::make_unique<FT_FixedKeyIterator>(objects(6), -1);
      case 1:
        // Keys run from 1 to 5, and key 5 is never given objects. When the lookup returns null,
        // control goes on to a fixed key list, so this case still yields an iterator.
        if (auto tag = prefix().tags->getIndexIterator({1 + below(kTags)}, -1)) return tag;
        return std::make_unique<FT_FixedKeyIterator>(objects(3), -1);
      case 2:
        // The factory is a temporary that is gone after this statement, so the iterator has to
        // live without it.
        return factory<std::int64_t>()->createFTIterator();
      default:
        return factory<std::uint64_t>()->createFTIterator();
    }
  }

  std::unique_ptr<FT_Iterator> query(int depth = 0) {
    // Kinds 0 and 1 are both leaves, and depth 3 forces a leaf. With at most three children per
    // join, a tree has no more than 3 * 3 * 3 = 27 leaves.
    const std::uint64_t kind = depth >= 3 ? 0 : below(5);
    if (kind <= 1) return leaf();
    FT_IteratorList children;
    for (std::size_t n = 1 + below(3); n > 0; --n) children.push_back(query(depth + 1));
    if (kind == 2) {
      // An AND join is given at least two children here, while the ORX and AND-NOT joins below may
      // get a single one.
      if (children.size() == 1) children.push_back(leaf());
      return std::make_unique<FT_JoinANDIterator<true>>(std::move(children), -1);
    }
    if (kind == 3) return std::make_unique<FT_JoinORXIterator>(std::move(children), -1, coin());
    return std::make_unique<FT_ANDNOTIterator>(std::move(children), -1);
  }

  // Builds one of three sorts over a random index: the whole index, the objects of a query, or the
  // objects of another sort.
  template <typename K>
  std::unique_ptr<SortedIterator> sort(int depth = 0) {
    PrefixSetup& p = prefix();
    auto& indexes = std::is_signed_v<K> ? p.signedIndexes : p.unsignedIndexes;
    const IndexHandle& index = indexes[below(indexes.size())];
    auto tree = openIndexTree<K>(index);
    const bool ascending = coin(), nullsFirst = coin();
    // From depth 2 on the nested case can't be drawn, so a chain has at most three sorts.
    switch (depth >= 2 ? below(2) : below(3)) {
      case 0:
        return std::make_unique<RT_SortIterator<K>>(index, tree, ascending, nullsFirst);
      case 1:
        // Starting the query at depth 1 keeps it to at most 9 leaves.
        return std::make_unique<RT_SortIterator<K>>(index, tree, query(1), ascending, nullsFirst);
      default: {
        // The inner sort draws its own prefix and key type, so one chain can mix signed and
        // unsigned indexes of both prefixes.
        std::unique_ptr<SortedIterator> inner = coin() ? sort<std::int64_t>(depth + 1) : sort<std::uint64_t>(depth + 1);
        return std::make_unique<RT_SortIterator<K>>(index, tree, std::move(inner), ascending, nullsFirst);
      }
    }
  }

  // Random content for an index of K: pairs over a few keys (objects under
  // several keys), and null keys.
  template <typename K>
  test::IndexContent<K> content() {
    test::IndexContent<K> c;
    for (std::size_t n = below(80); n > 0; --n) c.pairs.push_back({key<K>(), ua(1 + below(kObjects))});
    // One time in four there are no null keys, otherwise 0 to 7 draws. They are sorted and made
    // unique below because the models emit each listed null key.
    for (std::size_t n = below(4) == 0 ? 0 : below(8); n > 0; --n) c.nulls.push_back(1 + below(kObjects));
    std::sort(c.nulls.begin(), c.nulls.end());
    c.nulls.erase(std::unique(c.nulls.begin(), c.nulls.end()), c.nulls.end());
    return c;
  }

private:
  std::mt19937_64 m_rng;
  std::vector<PrefixSetup>& m_prefixes;
};

// Runs a reader that moves `at` forward by reference and checks that it stopped exactly at the
// end, so a reader that leaves bytes over fails even if its iterator looks right. EXPECT is used
// because ASSERT can't return from a function with a result.
template <typename F>
std::unique_ptr<typename std::invoke_result_t<F, const std::byte*&, const std::byte*>::element_type> readAll(
    const Bytes& bytes, F read) {
  const std::byte* at = bytes.data();
  auto result = read(at, bytes.data() + bytes.size());
  EXPECT_EQ(at, bytes.data() + bytes.size());
  return result;
}

std::vector<std::uint8_t> signatureOf(const FT_IteratorBase& it) {
  std::vector<std::uint8_t> out;
  it.getSignature(out);
  return out;
}

class RangeQueriesViewTest : public ::testing::Test {
protected:
  const GILGuard m_gil;
  test::TempDir m_dir;
};

TEST_F(RangeQueriesViewTest, RandomQueryTreesReadBackThroughAFreshViewGiveTheSameStreams) {
  const unsigned rounds = test::roundCount(4);
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    // Every prefix, and every view of one, gets its object model: its tag
    // index, opened from the catalogue in the views.
    Workspace ws(m_dir.path().string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                 object_model::initializer());
    std::vector<PrefixSetup> prefixes(2);
    // The seed depends on the round alone (1, 7920, 15839, ...), so a failing round can be run
    // again with the same seed.
    Generator gen(round * 7919 + 1, prefixes);
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
      PrefixSetup& p = prefixes[i];
      p.fixture = ws.getFixtureEx(PrefixName("p" + std::to_string(round) + "_" + std::to_string(i)),
                                  AccessType::READ_WRITE);
      // Held to the end of this loop pass, while the prefix is filled, and released before
      // commitAll.
      FixtureLock lock(p.fixture);
      p.tags = &p.fixture->getResourceManager().select<object_model::TagIndex>();
      for (std::uint64_t tag = 1; tag <= kTags; ++tag) {
        std::vector<std::uint64_t> objects;
        for (const UniqueAddress& a : gen.objects(20)) objects.push_back(a.getValue());
        if (tag != kTags) test::tagObjects(*p.tags, tag, objects);  // the last tag has no list
      }
      for (int n = 0; n < 3; ++n) {
        // Blocks hold 2 to 7 pairs at most, so an index of up to 79 drawn pairs spreads over many
        // of them.
        const auto blockSize = static_cast<std::uint32_t>(2 + gen.below(6));
        const auto signedContent = gen.content<std::int64_t>();
        const auto unsignedContent = gen.content<std::uint64_t>();
        // The coin matters for empty content: the record then either has an empty tree or names no
        // tree at all.
        p.signedIndexes.push_back(test::makeIndex(*p.fixture, signedContent, blockSize, gen.coin()));
        p.unsignedIndexes.push_back(test::makeIndex(*p.fixture, unsignedContent, blockSize, gen.coin()));
        p.signedContent[p.signedIndexes.back().getAddress()] = distinct(signedContent);
        p.unsignedContent[p.unsignedIndexes.back().getAddress()] = distinct(unsignedContent);
      }
    }
    // The snapshot below is taken after this commit, so its fixtures can open the indexes and tags
    // written above.
    ws.commitAll();

    // The iterators against models of the indexes: whole-index sorts and
    // range joins.
    auto checkModels = [&](auto keyTag) {
      using K = decltype(keyTag);
      for (PrefixSetup& p : prefixes) {
        auto& indexes = std::is_signed_v<K> ? p.signedIndexes : p.unsignedIndexes;
        for (const IndexHandle& index : indexes) {
          // The two content maps have different types, so the choice needs `if constexpr` and not
          // a conditional expression.
          const test::IndexContent<K>& content = [&]() -> const test::IndexContent<K>& {
            if constexpr (std::is_signed_v<K>) return p.signedContent[index.getAddress()];
            else return p.unsignedContent[index.getAddress()];
          }();
          for (bool ascending : {true, false}) {
            for (bool nullsFirst : {true, false}) {
              RT_SortIterator<K> sort(index, openIndexTree<K>(index), ascending, nullsFirst);
              ASSERT_EQ(drain(sort), test::expectedSort(sortModel(content), ascending, nullsFirst));
              const KeyRange<K> range = gen.range<K>();
              // nullsFirst also decides which open side takes in the null keys: the missing min
              // when true, the missing max when false.
              RangeIteratorFactory<K> factory(index, openIndexTree<K>(index), range, nullsFirst);
              ASSERT_EQ(drain(*factory.createFTIterator()), test::expectedJoin(content, range, nullsFirst));
              auto rangeIterator = factory.createRangeIterator();
              auto got = drain(*rangeIterator);
              auto want = test::expectedJoin(content, range, nullsFirst);
              // Sorting through reverse iterators gives descending order, so {3, 9, 5} becomes {9,
              // 5, 3}. This check compares the range iterator's objects and their number, not its
              // order.
              std::sort(got.rbegin(), got.rend());
              ASSERT_EQ(got, want);
            }
          }
        }
      }
    };
    checkModels(std::int64_t{});
    checkModels(std::uint64_t{});

    std::shared_ptr<WorkspaceView> view = ws.getSnapshot();
    std::size_t nonEmpty = 0;
    for (int q = 0; q < 40; ++q) {
      SCOPED_TRACE(testing::Message() << "query " << q);
      auto query = gen.query();
      Bytes bytes;
      query->serialize(bytes);
      auto back = readAll(bytes, [&](const std::byte*& at, const std::byte* end) {
        return deserializeFT_Iterator(*view, at, end);
      });
      ASSERT_NE(back, nullptr);
      // Fresh iterators are drained for each direction and `back` itself is not stepped, so its
      // isEnd below still tells whether the query yields anything.
      for (int direction : {-1, 1}) {
        auto want = query->beginTyped(direction);
        auto got = back->beginTyped(direction);
        ASSERT_EQ(drain(*got), drain(*want)) << "direction " << direction;
      }
      EXPECT_EQ(signatureOf(*back), signatureOf(*query));
      if (!back->isEnd()) ++nonEmpty;

      auto sort = gen.coin() ? gen.sort<std::int64_t>() : gen.sort<std::uint64_t>();
      Bytes sortBytes;
      sort->serialize(sortBytes);
      auto sortBack = readAll(sortBytes, [&](const std::byte*& at, const std::byte* end) {
        return deserializeSortedIterator(*view, at, end);
      });
      const auto want = drain(*sort->beginSorted());
      ASSERT_EQ(drain(*sortBack), want);
      // sortBack was drained just above, so beginSorted must start again from the beginning.
      ASSERT_EQ(drain(*sortBack->beginSorted()), want);
      EXPECT_EQ(signatureOf(*sortBack), signatureOf(*sort));

      // The two factory types share just this base, so the choice is assigned in branches.
      std::unique_ptr<IteratorFactory> factory;
      if (gen.coin()) {
        factory = gen.factory<std::int64_t>();
      } else {
        factory = gen.factory<std::uint64_t>();
      }
      Bytes factoryBytes;
      factory->serialize(factoryBytes);
      auto factoryBack = readAll(factoryBytes, [&](const std::byte*& at, const std::byte* end) {
        return deserializeIteratorFactory(*view, at, end);
      });
      ASSERT_EQ(drain(*factoryBack->createFTIterator()), drain(*factory->createFTIterator()));
      // Here the order counts too: both range iterators must step through the objects alike.
      ASSERT_EQ(drain(*factoryBack->createRangeIterator()), drain(*factory->createRangeIterator()));
      EXPECT_EQ(signatureOf(*factoryBack->createRangeIterator()), signatureOf(*factory->createRangeIterator()));
    }
    // Two empty streams compare equal and prove nothing, so at least 11 of the 40 queries must
    // yield.
    EXPECT_GT(nonEmpty, 10u);  // the generator makes queries that yield
    view->close();
    ws.close();
  }
}

}  // namespace
}  // namespace kvl

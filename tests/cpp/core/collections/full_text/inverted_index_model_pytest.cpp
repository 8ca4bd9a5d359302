// Random batches over many keys against a map from key to object set, with
// objects excluded before some flushes, in a prefix file: list contents, kinds (the kind of the size; 5 and 6 never
// shrink), callbacks and key entries after every flush, and after commits
// and reopening at random points. Then flushes that fail on an allocation
// part way: every entry still names a live list, and a retry ends where an
// undisturbed flush would. Rounds: KVL_TEST_ROUNDS, else a bounded default.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "core/collections/full_text/FT_BaseIndex.hpp"
#include "core/collections/full_text/inverted_index_support.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/value/failing_allocator.hpp"
#include "support/FilePrefix.hpp"
#include "support/RecordWorkload.hpp"
#include "support/TempDir.hpp"
#include "support/TestMemspace.hpp"
#include "core/vspace/SharedObjectRing.hpp"
#include "core/vspace/VObjectCache.hpp"

namespace kvl {
namespace {

using test::entryOf;
using test::item;
using test::listOf;

template <typename K>
struct ModelList {
  std::set<std::uint64_t> items;
  bindex::type kind = bindex::type::EmptyIndex;
};

bindex::type kindFor(std::size_t n) {
  if (n <= 4) return bindex::type(n);
  return n <= inverted::kListMaxSize ? bindex::type::SortedVector : bindex::type::BIndex;
}

// The index as the flush should leave it: key -> list; keys without an
// entry are absent.
template <typename K>
using Model = std::map<K, ModelList<K>>;

template <typename K>
struct Expected {
  std::vector<std::uint64_t> added, removed;
  std::vector<K> keysAdded, keysRemoved;
};

// Applies one batch to the model: the add pass, then the remove pass.
template <typename K>
Expected<K> applyToModel(Model<K>& model, const std::map<K, std::set<std::uint64_t>>& adds,
                         const std::map<K, std::set<std::uint64_t>>& removes) {
  Expected<K> out;
  for (const auto& [key, items] : adds) {
    auto [it, fresh] = model.try_emplace(key);
    if (fresh) out.keysAdded.push_back(key);
    ModelList<K>& list = it->second;
    for (std::uint64_t a : items) {
      if (list.items.insert(a).second && !inverted::isShortForm(key)) out.added.push_back(a);
    }
    const bindex::type bySize = kindFor(list.items.size());
    list.kind = list.kind >= bindex::type::SortedVector ? std::max(list.kind, bySize) : bySize;
  }
  for (const auto& [key, items] : removes) {
    auto it = model.find(key);
    if (it == model.end()) continue;
    ModelList<K>& list = it->second;
    for (std::uint64_t a : items) {
      if (list.items.erase(a) && !inverted::isShortForm(key)) out.removed.push_back(a);
    }
    if (list.kind < bindex::type::SortedVector) list.kind = kindFor(list.items.size());
    if (list.items.empty()) {
      out.keysRemoved.push_back(it->first);
      model.erase(it);
    }
  }
  return out;
}

template <typename K>
void expectMatches(const Model<K>& model, const FT_BaseIndex<K>& index) {
  ASSERT_EQ(model.size(), index.size());
  auto entry = index.getKeyIndex().begin();
  for (const auto& [key, list] : model) {
    SCOPED_TRACE(testing::Message() << "key word " << std::hex << std::uint64_t((*entry).value));
    ASSERT_FALSE(entry.isEnd());
    ASSERT_TRUE((*entry).key == key);
    ASSERT_EQ(list.kind, inverted::kindOf((*entry).value));
    const auto got = listOf<K>(index, key);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(std::vector<std::uint64_t>(list.items.begin(), list.items.end()), *got);
    ++entry;
  }
  ASSERT_TRUE(entry.isEnd());
}

// Objects of the keys that come in two forms.
constexpr std::uint64_t kMixed = 1ULL << 40;

// Sorted, without the objects of mixed-form keys.
std::vector<std::uint64_t> unmixed(std::vector<std::uint64_t> objects) {
  std::erase_if(objects, [](std::uint64_t a) { return a >= kMixed && a < kMixed + 64; });
  std::sort(objects.begin(), objects.end());
  return objects;
}

template <typename K>
std::vector<K> sortedKeys(std::vector<K> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

// One prefix file with an inverted index, reopened at will.
template <typename K>
struct OpenIndex {
  OpenIndex(const std::string& path, std::optional<std::uint64_t> address)
      : prefix(path, AccessType::READ_WRITE),
        cache(prefix.memspace(), ring),
        index(address ? std::make_unique<FT_BaseIndex<K>>(prefix.memspace(), *address, &cache)
                      : std::make_unique<FT_BaseIndex<K>>(prefix.memspace(), &cache)),
        batch(index->makeBatchOperation()) {}
  test::FilePrefix prefix;
  SharedObjectRing ring{16};
  VObjectCache cache;
  std::unique_ptr<FT_BaseIndex<K>> index;
  typename FT_BaseIndex<K>::BatchOperationBuilder batch;
};

template <typename K>
class InvertedIndexModel : public ::testing::Test {};
using KeyTypes = ::testing::Types<TagAddress, LongTagKey>;
TYPED_TEST_SUITE(InvertedIndexModel, KeyTypes);

TYPED_TEST(InvertedIndexModel, RandomBatchesMatchAMapAcrossReopens) {
  using K = TypeParam;
  using Keys = test::Keys<K>;
  const unsigned rounds = test::roundCount(2);
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::mt19937_64 rng(round * 104729 + sizeof(K));
    test::TempDir dir;
    const std::string path = dir.file("tags.kvl");
    test::FilePrefix::create(path);
    auto open = std::make_unique<OpenIndex<K>>(path, std::nullopt);
    const std::uint64_t address = open->index->getAddress();
    Model<K> model;
    test::FlushRecorder<K> rec;
    const std::uint64_t keyCount = 20 + rng() % 200;
    const std::uint64_t objectCount = 4 + rng() % 150;
    for (int flush = 0; flush < 60; ++flush) {
      SCOPED_TRACE(flush);
      // Per flush, a bias: growing, shrinking or mixed; a few keys get long
      // runs so that lists jump kinds.
      const int mode = static_cast<int>(rng() % 3);
      std::map<K, std::set<std::uint64_t>> adds, removes;
      const int pairs = 1 + static_cast<int>(rng() % 300);
      for (int p = 0; p < pairs; ++p) {
        const std::uint64_t n = rng() % keyCount;
        // Every fifth key comes in its short and its bare form, which meet
        // in one entry; whether objects are reported then depends on the
        // form the run starts with, so those keys get objects of their own
        // (kMixed and up) that the callback check leaves out.
        const bool mixed = n % 5 == 0;
        const K key = mixed && rng() % 2 == 0 ? Keys::shortForm(n) : Keys::plain(n);
        std::uint64_t object = 1 + rng() % objectCount;
        if (rng() % 50 == 0) object = inverted::kWordLimit - 1 - rng() % 4;
        if (mixed) object = kMixed + object % 64;
        const bool add = mode == 0 ? rng() % 4 != 0 : mode == 1 ? rng() % 4 == 0 : rng() % 2 == 0;
        // The last change of a pair is the one the flush applies.
        if (add) {
          open->batch->add(item(object), std::span<const K>(&key, 1));
          removes[key].erase(object);
          adds[key].insert(object);
        } else {
          open->batch->remove(item(object), key);
          adds[key].erase(object);
          removes[key].insert(object);
        }
      }
      // Now and then an object dropped before the flush: none of its pairs
      // are applied.
      if (rng() % 5 == 0) {
        const std::uint64_t dropped = 1 + rng() % objectCount;
        open->batch->excludeObject(UniqueAddress::fromValue(dropped));
        for (auto& [key, objects] : adds) objects.erase(dropped);
        for (auto& [key, objects] : removes) objects.erase(dropped);
      }
      std::erase_if(adds, [](const auto& e) { return e.second.empty(); });
      std::erase_if(removes, [](const auto& e) { return e.second.empty(); });
      Model<K> before = model;
      applyToModel(before, adds, {});
      const Expected<K> expected = applyToModel(model, adds, removes);
      rec.clear();
      const FlushStats stats = rec.flush(open->batch);
      EXPECT_TRUE(open->batch.isEmpty());
      ASSERT_EQ(unmixed(expected.added), unmixed(rec.added));
      ASSERT_EQ(unmixed(expected.removed), unmixed(rec.removed));
      ASSERT_EQ(expected.keysAdded, rec.keysAdded);
      ASSERT_EQ(sortedKeys(expected.keysRemoved), sortedKeys(rec.keysRemoved));
      std::uint64_t removedCount = 0;
      for (const auto& [key, items] : removes) {
        if (before.count(key)) {
          for (std::uint64_t a : items) removedCount += before.at(key).items.count(a);
        }
      }
      ASSERT_EQ(static_cast<int>(removedCount), stats.removed);
      ASSERT_NO_FATAL_FAILURE(expectMatches(model, *open->index));
      const auto dice = rng() % 10;
      if (dice == 0) {
        open->prefix.commit();
        open.reset();
        open = std::make_unique<OpenIndex<K>>(path, address);
        ASSERT_NO_FATAL_FAILURE(expectMatches(model, *open->index));
      } else if (dice == 1) {
        open->prefix.commit();
        open->cache.commit();
        open->index->detach();
      }
    }
  }
}

// Every entry names a list whose records are live and readable.
template <typename K>
void expectLiveLists(const FT_BaseIndex<K>& index, test::TestAllocator& allocator) {
  for (auto entry = index.getKeyIndex().begin(); !entry.isEnd(); ++entry) {
    const std::uint64_t reference = (*entry).value;
    if (reference == 0) continue;  // made for a key whose run did not finish
    if (inverted::kindOf(reference) >= bindex::type::SortedSequence2) {
      ASSERT_TRUE(allocator.isAllocated(reference & inverted::kWordMask, nullptr)) << std::hex << reference;
    }
    ASSERT_NO_THROW(listOf<K>(index, (*entry).key));
  }
}

TYPED_TEST(InvertedIndexModel, AFlushFailingPartWayKeepsEntriesLiveAndARetryCompletesIt) {
  using K = TypeParam;
  using Keys = test::Keys<K>;
  // Lists of every kind before, each moving to another kind in the batch;
  // new keys; removals that empty small lists.
  const auto setUp = [](FT_BaseIndex<K>& index, Model<K>& model) {
    auto batch = index.makeBatchOperation();
    std::map<K, std::set<std::uint64_t>> adds, removes;
    for (std::uint64_t n = 0; n < 40; ++n) {
      const K key = Keys::plain(n);
      for (std::uint64_t i = 0; i < (n * 7) % 60 + 1; ++i) {
        batch->add(item(100 + i), std::span<const K>(&key, 1));
        adds[key].insert(100 + i);
      }
    }
    test::FlushRecorder<K> rec;
    rec.flush(batch);
    applyToModel(model, adds, {});
  };
  const auto fill = [](typename FT_BaseIndex<K>::BatchOperationBuilder& batch, std::map<K, std::set<std::uint64_t>>& adds,
                       std::map<K, std::set<std::uint64_t>>& removes) {
    for (std::uint64_t n = 0; n < 50; ++n) {
      const K key = Keys::plain(n);
      for (std::uint64_t i = 0; i < (n * 5) % 53; ++i) {
        batch->add(item(200 + i), std::span<const K>(&key, 1));
        adds[key].insert(200 + i);
      }
      if (n % 3 == 0) {
        for (std::uint64_t i = 0; i < 5; ++i) {
          batch->remove(item(100 + i), key);
          removes[key].insert(100 + i);
        }
      }
    }
  };
  for (std::uint64_t failAt = 0; failAt < 5000; ++failAt) {
    SCOPED_TRACE(failAt);
    test::TestMemspace base;
    test::FailingAllocator failing(base.allocator());
    Memspace space(base.prefixPtr(), &failing);
    SharedObjectRing ring(8);
    VObjectCache cache(space, ring);
    FT_BaseIndex<K> index(space, &cache);
    Model<K> model;
    setUp(index, model);
    auto batch = index.makeBatchOperation();
    std::map<K, std::set<std::uint64_t>> adds, removes;
    fill(batch, adds, removes);
    applyToModel(model, adds, removes);
    test::FlushRecorder<K> rec;
    failing.failAfter(failAt);
    bool threw = false;
    try {
      rec.flush(batch);
    } catch (const AbstractException&) {
      threw = true;
    }
    failing.failAfter(std::nullopt);
    ASSERT_NO_FATAL_FAILURE(expectLiveLists(index, base.allocator()));
    if (threw) {
      ASSERT_FALSE(batch.isEmpty());
      rec.flush(batch);
    }
    ASSERT_TRUE(batch.isEmpty());
    ASSERT_NO_FATAL_FAILURE(expectMatches(model, index));
    if (!threw) break;
  }
}

}  // namespace
}  // namespace kvl

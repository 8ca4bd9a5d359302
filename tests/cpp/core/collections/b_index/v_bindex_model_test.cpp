// Random operations on a b-index against a model, at several block sizes and
// seeds: single and bulk paths, erasure through iterators, lookups, in-place
// updates, commits and reopening from the root address.
//
// The items are packed 9-byte pairs ordered by their key alone; their tag
// tells equal items apart, so the model follows the very items: which one
// an erase removed (the item callback reports it), which one an update
// replaced, which one of equal batch items went in. Indexes built from a
// sorted range start with long runs of one key, which straddle blocks and
// fill whole blocks, as only that constructor leaves them.
#include "core/collections/b_index/v_bindex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "core/collections/b_index/bindex_check.hpp"
#include "core/collections/b_index/test_items.hpp"
#include "core/collections/b_index/v_bindex_impl.hpp"
#include "core/collections/b_index/v_bindex_joinable_const_iterator_impl.hpp"
#include "support/TestMemspace.hpp"

namespace kvl {

// Explicit instantiation compiles every non-template member of these classes for the 9-byte item,
// including members no test calls.
template class v_sorted_vector<test::Item9, std::uint64_t, test::Item9Less>;
template class v_bindex<test::Item9, std::uint64_t, test::Item9Less>;
template class v_bindex_const_iterator<test::Item9, std::uint64_t, test::Item9Less>;
template class v_bindex_joinable_const_iterator<test::Item9, std::uint64_t, test::Item9Less>;

namespace {

using test::Item9;
using test::item9;
using Index = v_bindex<Item9, std::uint64_t, test::Item9Less>;
// (key, tag): the items held, equal keys in any order.
using Model = std::multiset<std::pair<std::uint64_t, int>>;

std::pair<std::uint64_t, int> entry(const Item9& item) { return {test::keyOf(item), item.tag}; }

struct ModelCase {
  std::uint32_t capacity;  // items per block
  bool fromRange;          // start from a sorted range with long runs of one key
  unsigned seed;
};

// gtest finds this by argument-dependent lookup and prints it for a failing case, such as "4 from
// a range seed 2".
void PrintTo(const ModelCase& c, std::ostream* out) {
  *out << c.capacity << (c.fromRange ? " from a range" : "") << " seed " << c.seed;
}

class BIndexModel : public ::testing::TestWithParam<ModelCase> {
protected:
  // Tags drawn here lie in 0 to 255, so the pairs (key, 0) and (key, 256) bracket every item of
  // the key: upper_bound with 256 steps past tag 255 too.
  std::uint64_t keyCount(std::uint64_t key) const {
    return std::distance(model.lower_bound({key, 0}), model.upper_bound({key, 256}));
  }

  // Compares the whole index with the model by copyTo, by the iterator's own steps and by the
  // index's advance. The size check comes before copyTo because the buffer holds exactly
  // index.size() items.
  void compare() {
    ASSERT_NO_FATAL_FAILURE(test::checkIndex(index, !GetParam().fromRange));
    ASSERT_EQ(model.size(), index.size());
    std::vector<Item9> copied(index.size());
    ASSERT_EQ(model.size(), index.copyTo(copied.data()));
    Model walked;
    std::uint64_t previous = 0;
    std::size_t i = 0;
    for (auto it = index.begin(); !it.isEnd(); ++it, ++i) {
      const Item9 item = *it;
      ASSERT_LE(previous, test::keyOf(item)) << "keys ascend";
      previous = test::keyOf(item);
      ASSERT_TRUE(test::sameBytes(copied[i], item)) << i;
      walked.insert(entry(item));
    }
    ASSERT_EQ(model, walked);
    // The index's own step visits the very items in the same order.
    i = 0;
    for (auto it = index.begin(); !it.isEnd(); index.advance(it), ++i) {
      // The bound is checked before copied[i] is read, so a step that revisits items fails here
      // instead of running on; the count after the loop catches a walk that ends early.
      ASSERT_LT(i, copied.size());
      ASSERT_TRUE(test::sameBytes(copied[i], *it)) << i;
    }
    ASSERT_EQ(copied.size(), i);
  }

  std::vector<Item9> batch(std::size_t n) {
    std::vector<Item9> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(item9(key(), nextTag()));
    return out;
  }

  // keyRange must be set before the first draw, as a modulo by its initial 0 is undefined.
  std::uint64_t key() { return rng() % keyRange; }
  std::uint8_t nextTag() { return static_cast<std::uint8_t>(rng() % 256); }

  // Takes the items the callback reported as gone out of the model.
  void applyLeft() {
    for (const Item9& item : left) {
      // Erasing by iterator takes out one entry; erasing by value would drop every equal (key,
      // tag) pair at once.
      const auto at = model.find(entry(item));
      ASSERT_NE(model.end(), at) << "the index gave up an item it did not hold: " << item;
      model.erase(at);
    }
    // The operations compare left.size() with what their own step removed, so the list has to be
    // empty again before the next step.
    left.clear();
  }

  // Declared before the index, so it is destroyed after it: members go in reverse order of
  // declaration.
  test::TestMemspace space;
  std::mt19937_64 rng;
  std::uint64_t keyRange = 0;
  Model model;
  std::vector<Item9> left;  // items the item callback saw leave
  Index index;
};

TEST_P(BIndexModel, RandomOperationsMatchTheModel) {
  const ModelCase param = GetParam();
  // A block is a 12-byte header and 9 bytes per item: capacity 4 gives 48 bytes, capacity 453
  // gives 4089.
  const std::uint32_t blockSize = 12 + 9 * param.capacity;
  // Mixing the shape into the seed gives cases with the same seed number different sequences:
  // capacity 4 with seed 1 starts from 31677, or 31708 from a range.
  rng.seed(param.capacity * 7919 + param.fromRange * 31 + param.seed);
  // A narrow range makes repeats and hits frequent: capacity 4 draws from 64 keys, capacity 453
  // from 2758.
  keyRange = 6 * param.capacity + 40;
  const Index::ItemCallback callback = [this](const Item9& item) { left.push_back(item); };

  if (param.fromRange) {
    // Runs of up to 2.5 blocks of one key over a few keys.
    std::vector<Item9> sorted;
    // Keys rise by 1 to 4 between runs, so the items are sorted as they are built and some keys
    // stay absent. Capacity 4 gives runs of 1 to 11 items and stops once 21 or more are held.
    for (std::uint64_t k = rng() % 3; sorted.size() < 4 * param.capacity + 5; k += 1 + rng() % 4) {
      const std::uint64_t run = 1 + rng() % (5 * param.capacity / 2 + 1);
      for (std::uint64_t i = 0; i < run; ++i) sorted.push_back(item9(k, nextTag()));
    }
    for (const Item9& item : sorted) model.insert(entry(item));
    index = Index(space, std::span<const Item9>(sorted), blockSize, callback);
  } else {
    index = Index(space, blockSize, callback);
  }
  ASSERT_NO_FATAL_FAILURE(compare());

  for (int step = 0; step < 1500; ++step) {
    // Out of 100 draws: 30 insert, 10 erase by key, 6 erase through an iterator, 4 update, 10 bulk
    // insert, 12 bulk erase, 2 eraseIf, 4 reopen, 1 clear and 21 look up.
    const unsigned op = rng() % 100;
    if (op < 30) {
      const Item9 item = item9(key(), nextTag());
      index.insert(item);
      model.insert(entry(item));
    } else if (op < 40) {
      // Half the draws take any key, perhaps an absent one; the others pick a held item at random,
      // which favours keys with long runs.
      const std::uint64_t v =
          model.empty() || rng() % 2 ? key() : std::next(model.begin(), rng() % model.size())->first;
      // The model still holds the erased item here, since applyLeft runs only after the branch;
      // keyCount therefore gives the count from before the erase.
      ASSERT_EQ(keyCount(v) > 0, index.erase(item9(v, 0))) << v;
      ASSERT_EQ(keyCount(v) > 0 ? 1u : 0u, left.size());
      if (!left.empty()) {
        ASSERT_EQ(v, test::keyOf(left.front()));
      }
    } else if (op < 46) {
      const std::uint64_t v = key();
      const auto it = index.find(item9(v));
      ASSERT_EQ(keyCount(v) > 0, !it.isEnd());
      if (!it.isEnd()) {
        const Item9 found = *it;
        ASSERT_EQ(v, test::keyOf(found));
        index.erase(it);
        ASSERT_EQ(1u, left.size());
        ASSERT_TRUE(test::sameBytes(found, left.front())) << "the item at the iterator leaves";
      }
    } else if (op < 50) {
      // In place: one stored item of the key takes the new tag.
      const Item9 item = item9(key(), nextTag());
      Item9 old{};
      // Read before the update, and the model then trades exactly the item handed back in old for
      // the new one, so its size stays the same.
      const bool held = keyCount(test::keyOf(item)) > 0;
      ASSERT_EQ(held, index.updateExisting(item, &old));
      if (held) {
        ASSERT_EQ(test::keyOf(item), test::keyOf(old));
        const auto at = model.find(entry(old));
        ASSERT_NE(model.end(), at) << "the item replaced was held: " << old;
        model.erase(at);
        model.insert(entry(item));
      }
    } else if (op < 60) {
      std::vector<Item9> items = batch(1 + rng() % (3 * param.capacity));
      const bool unique = rng() % 2;
      std::map<std::uint64_t, std::uint64_t> expected;  // key -> items inserted
      for (const Item9& item : items) {
        // With unique set, a key counts once and only if the index lacks it. For a batch 5, 5, 7
        // with 7 held, the map is {5: 1}; without unique it is {5: 2, 7: 1}.
        if (unique && (keyCount(test::keyOf(item)) > 0 || expected.count(test::keyOf(item)))) continue;
        ++expected[test::keyOf(item)];
      }
      std::vector<Item9> inserted;
      Model given;
      // Recorded before the call, so the check does not depend on the order or content bulkInsert
      // leaves in items.
      for (const Item9& item : items) given.insert(entry(item));
      const auto result = index.bulkInsert(items, unique, false, [&](const Item9& i) { inserted.push_back(i); });
      ASSERT_EQ(items.size(), result.first);
      std::map<std::uint64_t, std::uint64_t> reported;
      for (const Item9& item : inserted) {
        ASSERT_TRUE(given.count(entry(item))) << "an item of the batch: " << item;
        ++reported[test::keyOf(item)];
        model.insert(entry(item));
      }
      ASSERT_EQ(expected, reported);
      ASSERT_EQ(inserted.size(), result.second);
    } else if (op < 72) {
      // Keys of runs held, repeated, and keys absent.
      std::vector<Item9> keys = batch(1 + rng() % (2 * param.capacity));
      for (int r = rng() % 3; r > 0 && !model.empty(); --r) {
        const std::uint64_t v = std::next(model.begin(), rng() % model.size())->first;
        for (std::uint64_t n = rng() % (2 * param.capacity + 2); n > 0; --n) keys.push_back(item9(v));
      }
      std::map<std::uint64_t, std::uint64_t> expected;  // key -> items removed
      std::map<std::uint64_t, std::uint64_t> asked;
      for (const Item9& k : keys) ++asked[test::keyOf(k)];
      std::uint64_t total = 0;
      for (const auto& [k, n] : asked) {
        // Each key asked for removes at most one item: five requests against three held remove
        // three. Zero results get no entry, because the map of removed items has none for them
        // either.
        if (const std::uint64_t removed = std::min(n, keyCount(k))) {
          expected[k] = removed;
          total += removed;
        }
      }
      std::vector<Item9> reported;
      ASSERT_EQ(total, index.bulkErase(keys, [&](const Item9& i) { reported.push_back(i); }));
      std::map<std::uint64_t, std::uint64_t> removed;
      for (const Item9& item : left) ++removed[test::keyOf(item)];
      ASSERT_EQ(expected, removed);
      ASSERT_EQ(left.size(), reported.size());
      // The index's item callback and the one passed to bulkErase must see the same items in the
      // same order.
      for (std::size_t i = 0; i < reported.size(); ++i) ASSERT_TRUE(test::sameBytes(left[i], reported[i]));
    } else if (op < 74) {
      const std::uint64_t m = 2 + rng() % 5, r = rng() % m;
      std::uint64_t expected = 0;
      for (const auto& e : model) expected += e.first % m == r;
      ASSERT_EQ(expected, index.eraseIf([&](const Item9& i) { return test::keyOf(i) % m == r; }));
      ASSERT_EQ(expected, left.size());
    } else if (op < 78) {
      // Committed before the handle lets go, so the new one opens the stored state by its root
      // address. The callback is passed again, or later erases would no longer fill left.
      space.commit();
      index.detach();
      index = Index(mptr(space, index.getAddress()), {}, callback, blockSize);
    } else if (op < 79) {
      index.clear();
      ASSERT_EQ(model.size(), left.size());
    } else {
      const std::uint64_t v = key();
      ASSERT_EQ(keyCount(v) > 0, index.contains(item9(v)));
      Item9 found = item9(v, 0);
      ASSERT_EQ(keyCount(v) > 0, index.findOne(found));
      if (keyCount(v) > 0) {
        ASSERT_TRUE(model.count(entry(found))) << "findOne gives a stored item: " << found;
      }
      const auto lower = index.lowerBound(item9(v));
      const auto modelLower = model.lower_bound({v, 0});
      ASSERT_EQ(modelLower == model.end(), lower.isEnd()) << v;
      if (!lower.isEnd()) {
        ASSERT_EQ(modelLower->first, test::keyOf(*lower));
        // Counting from there shows that it is the first of equal items.
        std::uint64_t after = 0;
        // With keys 3, 3, 5 and v = 3 the count must be 3; landing on the second 3 would give 2.
        for (auto it = lower; !it.isEnd(); ++it) ++after;
        ASSERT_EQ(static_cast<std::uint64_t>(std::distance(modelLower, model.end())), after) << v;
      }
      auto floor = index.findLowerEqual(item9(v));
      const auto modelUpper = model.upper_bound({v, 256});
      ASSERT_EQ(modelUpper == model.begin(), floor.isEnd()) << v;
      if (!floor.isEnd()) {
        ASSERT_EQ(std::prev(modelUpper)->first, test::keyOf(*floor));
        // One step on must reach a greater key or the end, which shows floor stood on the last of
        // the equal items.
        ++floor;
        ASSERT_TRUE(floor.isEnd() || test::keyOf(*floor) > v) << "the last of equal items, " << v;
      }
      const std::vector<Item9> probe = batch(20);
      std::uint64_t absent = 0;
      for (const Item9& p : probe) absent += keyCount(test::keyOf(p)) == 0;
      // Repeated probes count each time, and the limit caps the result: 12 absent of 20 gives 7
      // here and 8 existing below.
      ASSERT_EQ(std::min<std::uint64_t>(absent, 7), index.countNew(probe, 7));
      ASSERT_EQ(std::min<std::uint64_t>(probe.size() - absent, 9), index.countExisting(probe, 9));
    }
    ASSERT_NO_FATAL_FAILURE(applyLeft()) << "step " << step;
    if (step % 20 == 0) {
      ASSERT_NO_FATAL_FAILURE(compare()) << "step " << step;
    }
  }
  ASSERT_NO_FATAL_FAILURE(compare());
  space.commit();
  const std::size_t live = space.allocator().getLiveCount();
  // Two records for the root and the tree head, then a node and its block for each node: 10 nodes
  // make 22. Counted before destroy, while the index can still be asked.
  const std::uint64_t records = 2 + 2 * index.nodeCount();
  index.destroy();
  EXPECT_EQ(live - records, space.allocator().getLiveCount());
  EXPECT_TRUE(left.empty()) << "destroy runs no callback";
}

std::vector<ModelCase> modelCases() {
  std::vector<ModelCase> cases;
  for (unsigned seed : {1u, 2u, 3u}) {
    for (const auto& [capacity, fromRange] : {std::pair{4u, false}, std::pair{5u, false}, std::pair{16u, false},
                                             std::pair{453u, false}, std::pair{4u, true}, std::pair{7u, true},
                                             std::pair{64u, true}}) {
      cases.push_back({capacity, fromRange, seed});
    }
  }
  return cases;
}

// gtest test names allow only letters, digits and underscores and must be unique, so the name is
// built from all three fields, such as 4_fromRange_seed1.
INSTANTIATE_TEST_SUITE_P(BlockSizes, BIndexModel, ::testing::ValuesIn(modelCases()), [](const auto& info) {
  return std::to_string(info.param.capacity) + (info.param.fromRange ? "_fromRange" : "") + "_seed" +
         std::to_string(info.param.seed);
});

}  // namespace
}  // namespace kvl

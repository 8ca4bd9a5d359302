// Random operations on a b-index against a std::multiset, at several block
// sizes: single and bulk paths, erasure through iterators, lookups, commits
// and reopening from the root address.
#include "core/collections/b_index/v_bindex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "core/collections/b_index/bindex_check.hpp"
#include "core/collections/b_index/test_items.hpp"
#include "support/TestMemspace.hpp"

namespace kvl {
namespace {

using test::ua;
using Index = v_bindex<UniqueAddress, Address, test::UaLess>;
using Model = std::multiset<std::uint64_t>;

struct ModelCase {
  std::uint32_t capacity;  // items per block
  bool fromRange;          // start from a sorted range (with equal items)
};

void PrintTo(const ModelCase& c, std::ostream* out) { *out << c.capacity << (c.fromRange ? " from a range" : ""); }

class BIndexModel : public ::testing::TestWithParam<ModelCase> {
protected:
  void compare() {
    ASSERT_NO_FATAL_FAILURE(test::checkIndex(index, !GetParam().fromRange));
    ASSERT_EQ(model.size(), index.size());
    std::vector<UniqueAddress> copied(index.size());
    ASSERT_EQ(model.size(), index.copyTo(copied.data()));
    auto expected = model.begin();
    for (auto it = index.begin(); !it.isEnd(); ++it, ++expected) ASSERT_EQ(*expected, (*it).getValue());
    ASSERT_TRUE(std::equal(copied.begin(), copied.end(), model.begin(),
                           [](const UniqueAddress& a, std::uint64_t b) { return a.getValue() == b; }));
  }

  std::vector<UniqueAddress> batch(std::size_t n) {
    std::vector<UniqueAddress> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(ua(key()));
    return out;
  }

  std::uint64_t key() { return rng() % keyRange; }

  void eraseOne(std::uint64_t value) {
    auto at = model.find(value);
    if (at == model.end()) return;
    model.erase(at);
    ++expectedCallbacks;
  }

  test::TestMemspace space;
  std::mt19937_64 rng;
  std::uint64_t keyRange = 0;
  Model model;
  std::uint64_t callbacks = 0;
  std::uint64_t expectedCallbacks = 0;
  Index index;
};

TEST_P(BIndexModel, RandomOperationsMatchAMultiset) {
  const ModelCase param = GetParam();
  const std::uint32_t blockSize = 12 + 8 * param.capacity;
  rng.seed(param.capacity * 7919 + param.fromRange);
  keyRange = 6 * param.capacity + 40;
  const Index::ItemCallback callback = [this](const UniqueAddress&) { ++callbacks; };

  if (param.fromRange) {
    std::vector<UniqueAddress> sorted = batch(3 * param.capacity + 5);
    std::sort(sorted.begin(), sorted.end());
    for (const UniqueAddress& item : sorted) model.insert(item.getValue());
    index = Index(space, sorted, blockSize, callback);
  } else {
    index = Index(space, blockSize, callback);
  }
  ASSERT_NO_FATAL_FAILURE(compare());

  for (int step = 0; step < 1500; ++step) {
    const unsigned op = rng() % 100;
    if (op < 35) {
      const std::uint64_t v = key();
      index.insert(ua(v));
      model.insert(v);
    } else if (op < 48) {
      const std::uint64_t v = model.empty() || rng() % 2 ? key() : *std::next(model.begin(), rng() % model.size());
      const bool present = model.count(v) > 0;
      ASSERT_EQ(present, index.erase(ua(v))) << v;
      eraseOne(v);
    } else if (op < 54) {
      const std::uint64_t v = key();
      const auto it = index.find(ua(v));
      ASSERT_EQ(model.count(v) > 0, !it.isEnd());
      if (!it.isEnd()) {
        ASSERT_EQ(v, (*it).getValue());
        index.erase(it);
        eraseOne(v);
      }
    } else if (op < 64) {
      std::vector<UniqueAddress> items = batch(1 + rng() % (3 * param.capacity));
      const bool unique = rng() % 2;
      std::uint64_t expected = 0;
      for (const UniqueAddress& item : items) {
        if (unique && model.count(item.getValue())) continue;
        model.insert(item.getValue());
        ++expected;
      }
      std::uint64_t reported = 0;
      const auto result = index.bulkInsert(items, unique, false, [&](const UniqueAddress&) { ++reported; });
      ASSERT_EQ(items.size(), result.first);
      ASSERT_EQ(expected, result.second);
      ASSERT_EQ(expected, reported);
    } else if (op < 74) {
      std::vector<UniqueAddress> keys = batch(1 + rng() % (2 * param.capacity));
      const std::uint64_t before = model.size();
      for (const UniqueAddress& k : keys) eraseOne(k.getValue());
      std::uint64_t reported = 0;
      ASSERT_EQ(before - model.size(), index.bulkErase(keys, [&](const UniqueAddress&) { ++reported; }));
      ASSERT_EQ(before - model.size(), reported);
    } else if (op < 76) {
      const std::uint64_t m = 2 + rng() % 5, r = rng() % m;
      const std::uint64_t before = model.size();
      for (auto at = model.begin(); at != model.end();) {
        if (*at % m == r) {
          at = model.erase(at);
          ++expectedCallbacks;
        } else {
          ++at;
        }
      }
      ASSERT_EQ(before - model.size(), index.eraseIf([&](const UniqueAddress& i) { return i.getValue() % m == r; }));
    } else if (op < 80) {
      space.commit();
      index.detach();
      index = Index(mptr(space, index.getAddress()), {}, callback, blockSize);
    } else if (op < 81) {
      expectedCallbacks += model.size();
      model.clear();
      index.clear();
    } else {
      const std::uint64_t v = key();
      ASSERT_EQ(model.count(v) > 0, index.contains(ua(v)));
      const auto lower = index.lowerBound(ua(v));
      const auto modelLower = model.lower_bound(v);
      ASSERT_EQ(modelLower == model.end(), lower.isEnd()) << v;
      if (!lower.isEnd()) {
        ASSERT_EQ(*modelLower, (*lower).getValue());
        // Counting from there shows that it is the first of equal items.
        std::uint64_t after = 0;
        for (auto it = lower; !it.isEnd(); ++it) ++after;
        ASSERT_EQ(static_cast<std::uint64_t>(std::distance(modelLower, model.end())), after) << v;
      }
      const auto floor = index.findLowerEqual(ua(v));
      const auto modelUpper = model.upper_bound(v);
      ASSERT_EQ(modelUpper == model.begin(), floor.isEnd()) << v;
      if (!floor.isEnd()) {
        ASSERT_EQ(*std::prev(modelUpper), (*floor).getValue());
      }
      const std::vector<UniqueAddress> probe = batch(20);
      std::uint64_t absent = 0;
      for (const UniqueAddress& p : probe) absent += model.count(p.getValue()) == 0;
      ASSERT_EQ(std::min<std::uint64_t>(absent, 7), index.countNew(probe, 7));
      ASSERT_EQ(std::min<std::uint64_t>(probe.size() - absent, 9), index.countExisting(probe, 9));
    }
    ASSERT_EQ(expectedCallbacks, callbacks) << "step " << step;
    if (step % 50 == 0) {
      ASSERT_NO_FATAL_FAILURE(compare()) << "step " << step;
    }
  }
  ASSERT_NO_FATAL_FAILURE(compare());
  space.commit();
  const std::size_t live = space.allocator().getLiveCount();
  const std::uint64_t records = 2 + 2 * index.nodeCount();
  index.destroy();
  EXPECT_EQ(live - records, space.allocator().getLiveCount());
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, BIndexModel,
                         ::testing::Values(ModelCase{4, false}, ModelCase{5, false}, ModelCase{16, false},
                                           ModelCase{510, false}, ModelCase{7, true}, ModelCase{64, true}),
                         [](const auto& info) {
                           return std::to_string(info.param.capacity) + (info.param.fromRange ? "_fromRange" : "");
                         });

}  // namespace
}  // namespace kvl

// Random inserts, erases, lookups and replacements on each object model
// index against a model, at 256-byte pages so that blocks split, merge and
// shrink all the time (9 dict entries to a block): the items in order with
// their bytes, the counts, the kinds, and the records, which must be freed
// as fast as they are allocated. Items equal by key carry other bytes
// (tags), so lookups by an equal but different item are exercised; indexes
// are committed, detached and reopened from their owner's reference at
// random points. Rounds: KVL_TEST_ROUNDS, else a bounded default.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "object_model/value/item_index_support.hpp"
#include "support/RecordWorkload.hpp"

namespace kvl {
namespace {

using test::Kind;

template <typename C>
class MorphingModel : public ::testing::Test {};
using MorphingCases = ::testing::Types<test::XValueCase, test::TypedCase, test::PairCase>;
TYPED_TEST_SUITE(MorphingModel, MorphingCases);

// Owners insert only absent keys: the model is a map from key to the item's
// bytes.
TYPED_TEST(MorphingModel, RandomChangesMatchAMap) {
  using C = TypeParam;
  using T = typename C::T;
  using Index = typename C::Index;
  const unsigned rounds = test::roundCount(3);
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    test::TestMemspace space(test::spaceOptions(256));
    test::TestAllocator& allocator = space.allocator();
    std::mt19937_64 rng(round * 7919 + sizeof(T));
    std::map<std::uint64_t, T> model;
    std::uint64_t keyRange = 40 + rng() % 400;
    const auto key = [&] {
      std::uint64_t k = rng() % keyRange;
      // Now and then a key with the top bit of the order set.
      if (rng() % 16 == 0) k |= std::uint64_t{1} << (C::kKeyBits - 1);
      return k;
    };
    auto index = std::make_unique<Index>(space, object_model::kMaxSortedVectorSize);
    index->createNew();
    for (int step = 0; step < 3000; ++step) {
      SCOPED_TRACE(step);
      const std::uint64_t k = key();
      const auto tag = static_cast<std::uint8_t>(rng() % 250);
      const T item = C::make(k, tag);
      const int op = static_cast<int>(rng() % 100);
      const bool growing = step % 1000 < 600;
      if (op < (growing ? 55 : 25)) {
        if (model.count(k)) {
          ASSERT_TRUE(index->contains(item));
          continue;
        }
        model.emplace(k, item);
        index->morphToAndInsert(item);
      } else if (op < 80) {
        // Erased by an item equal by key, whatever its other bytes.
        model.erase(k);
        index->morphToAndErase(C::make(k, static_cast<std::uint8_t>(tag + 1)));
      } else if (op < 90) {
        T old;
        const bool held = model.count(k) == 1;
        ASSERT_EQ(held, index->updateExisting(item, &old));
        if (held) {
          ASSERT_TRUE(test::sameBytes(model.at(k), old));
          model[k] = item;
        }
      } else {
        T found = C::make(k, 255);
        ASSERT_EQ(model.count(k) == 1, index->findOne(found));
        if (model.count(k)) {
          ASSERT_TRUE(test::sameBytes(model.at(k), found));
        }
      }
      const std::size_t n = model.size();
      ASSERT_EQ(n, index->size());
      const Kind kind = index->getIndexType();
      if (kind <= Kind::SortedSequence4) {
        ASSERT_EQ(Kind(n), kind);
      }
      if (step % 7 == 0 || n < 8) {
        const std::vector<T> items = test::itemsOf(*index);
        auto expected = model.begin();
        for (const T& got : items) ASSERT_TRUE(test::sameBytes((expected++)->second, got));
      }
      // Records: none for kinds 0 and 1, one for 2 to 5; kind 6 the root,
      // the head and a node and a block per node.
      std::size_t records = kind >= Kind::SortedSequence2 ? 1 : 0;
      if (kind == Kind::BIndex) {
        const auto bindex = test::bindexOf<C>(space, *index);
        records = 2 + 2 * bindex.nodeCount();
        if (step % 50 == 0) {
          ASSERT_NO_FATAL_FAILURE(test::checkIndex(bindex));
        }
      }
      ASSERT_EQ(records, allocator.getLiveCount());
      if (rng() % 40 == 0) {
        const auto word = index->getAddress();
        space.commit();
        index = std::make_unique<Index>(space, word, kind, object_model::kMaxSortedVectorSize);
      } else if (rng() % 40 == 0) {
        space.commit();
        index->detach();
      }
      if (step % 1000 == 999) {
        index->destroy();
        ASSERT_EQ(0u, allocator.getLiveCount());
        index = std::make_unique<Index>(space, object_model::kMaxSortedVectorSize);
        index->createNew();
        model.clear();
        keyRange = 40 + rng() % 400;
      }
    }
  }
}

template <typename C>
class BIndexModel : public ::testing::Test {};
using AllCases =
    ::testing::Types<test::XValueCase, test::TypedCase, test::PairCase, test::SetEntryCase, test::DictEntryCase>;
TYPED_TEST_SUITE(BIndexModel, AllCases);

// The b-index alone, against a std::multiset of keys: equal keys are not
// refused here, so blocks meet runs of equal items too.
TYPED_TEST(BIndexModel, RandomChangesMatchAMultiset) {
  using C = TypeParam;
  using T = typename C::T;
  using B = test::BIndexOf<C>;
  const unsigned rounds = test::roundCount(3);
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    test::TestMemspace space(test::spaceOptions(256));
    test::TestAllocator& allocator = space.allocator();
    std::mt19937_64 rng(round * 104729 + sizeof(T));
    std::multiset<std::uint64_t> model;
    auto index = std::make_unique<B>(space);
    const std::uint64_t keyRange = 1000 + rng() % 3000;
    for (int step = 0; step < 4000; ++step) {
      SCOPED_TRACE(step);
      const std::uint64_t k = rng() % keyRange;
      const T item = C::make(k, static_cast<std::uint8_t>(rng()));
      const bool growing = step % 2000 < 1200;
      if (rng() % 100 < (growing ? 65 : 30)) {
        model.insert(k);
        index->insert(item);
      } else {
        const auto at = model.find(k);
        const bool held = at != model.end();
        if (held) model.erase(at);
        ASSERT_EQ(held, index->erase(C::make(k, 1)));
      }
      ASSERT_EQ(model.size(), index->size());
      ASSERT_EQ(model.count(k) > 0, index->contains(C::make(k, 3)));
      ASSERT_EQ(2 + 2 * index->nodeCount(), allocator.getLiveCount());
      if (step % 25 == 0) {
        ASSERT_NO_FATAL_FAILURE(test::checkIndex(*index, false));
        ASSERT_EQ(std::vector<std::uint64_t>(model.begin(), model.end()), test::keysOf<C>(test::itemsOf(*index)));
        // No block past the maximum, but one of equal items only.
        for (const sg_node_ptr& node : test::nodesOf(*index)) {
          const auto block = test::blockOf(*index, node);
          if (block.capacity() > index->getNodeCapacity()) {
            ASSERT_EQ(C::keyOf(block.at(0)), C::keyOf(block.at(block.size() - 1)));
          }
        }
      }
      if (rng() % 60 == 0) {
        const std::uint64_t address = index->getAddress();
        space.commit();
        index = std::make_unique<B>(mptr(space, address));
      }
    }
    index->destroy();
    EXPECT_EQ(0u, allocator.getLiveCount());
  }
}

}  // namespace
}  // namespace kvl

// Random single inserts and erases on a morphing index against a std::set:
// the items, the kind every size must have, and records freed as fast as
// they are allocated. The index is committed and reopened from its owner's
// (word, kind) pair now and then, as owners do. Each cycle grows the set,
// shrinks it again and destroys the index, since kinds 5 and 6 are never
// left by single erases.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "core/collections/b_index/bindex_check.hpp"
#include "core/collections/b_index/mb_test_support.hpp"

namespace kvl {
namespace {

using test::Kind;
using test::MBIndex;
using test::ua;

struct ModelCase {
  std::uint32_t maxSize;
  std::uint64_t pageSize;
  std::uint64_t keyRange;
};

void PrintTo(const ModelCase& c, std::ostream* out) {
  *out << "maxSize " << c.maxSize << ", pages of " << c.pageSize << ", keys below " << c.keyRange;
}

class MorphingBIndexModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(MorphingBIndexModel, SingleInsertsAndErasesMatchASet) {
  const ModelCase param = GetParam();
  test::TestMemspace space(test::spaceOptions(param.pageSize));
  test::TestAllocator& allocator = space.allocator();
  std::mt19937_64 rng(param.keyRange);
  std::set<std::uint64_t> model;
  auto index = std::make_unique<MBIndex>(space, param.maxSize);
  index->createNew();
  Kind kind = Kind::EmptyIndex;

  for (int step = 0; step < 4800; ++step) {
    SCOPED_TRACE(step);
    if (step % 600 == 0) {
      index->destroy();
      ASSERT_EQ(0u, allocator.getLiveCount());
      index = std::make_unique<MBIndex>(space, param.maxSize);
      index->createNew();
      model.clear();
      kind = Kind::EmptyIndex;
    }
    const std::uint64_t value = rng() % param.keyRange + 1;
    const bool insert = rng() % 100 < (step % 600 < 300 ? 75 : 25);
    if (insert) {
      if (model.count(value)) continue;  // inserts require absent items
      model.insert(value);
      const std::size_t n = model.size();
      const Kind target = n <= 4 ? Kind(n) : n <= param.maxSize ? Kind::SortedVector : Kind::BIndex;
      const Kind expected = kind == Kind::BIndex || target <= kind ? kind : target;
      ASSERT_EQ(expected != kind, index->morphToAndInsert(ua(value)));
      kind = expected;
    } else {
      if (model.erase(value) && kind <= Kind::SortedSequence4) kind = Kind(model.size());
      index->morphToAndErase(ua(value));
    }
    ASSERT_EQ(kind, index->getIndexType());
    ASSERT_EQ(model.size(), index->size());
    ASSERT_EQ(std::vector<std::uint64_t>(model.begin(), model.end()), test::valuesOf(*index));
    ASSERT_EQ(model.count(value) == 1, index->contains(ua(value)));

    std::size_t records = kind >= Kind::SortedSequence2 ? 1 : 0;
    if (kind == Kind::BIndex) {
      const test::MBBIndex bindex = test::bindexOf(space, *index);
      records = 2 + 2 * bindex.nodeCount();
      if (step % 50 == 0) {
        ASSERT_NO_FATAL_FAILURE(test::checkIndex(bindex));
      }
    }
    ASSERT_EQ(records, allocator.getLiveCount());
    ASSERT_EQ(allocator.getAllocCount() - allocator.getFreeCount(), allocator.getLiveCount());

    if (step % 250 == 0) {
      const Address address = index->getAddress();
      space.commit();
      index = std::make_unique<MBIndex>(space, address, kind, param.maxSize);
    }
  }
  index->destroy();
  EXPECT_EQ(0u, allocator.getLiveCount());
}

INSTANTIATE_TEST_SUITE_P(Sizes, MorphingBIndexModel,
                         ::testing::Values(ModelCase{6, 128, 60}, ModelCase{48, 4096, 200},
                                           ModelCase{12, 256, 400}));

}  // namespace
}  // namespace kvl

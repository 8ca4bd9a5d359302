// B-indexes of small blocks (capacity 4 to 10 items) on a prefix file: their
// nodes and blocks are records of 40 to 92 bytes, packed many to a page, and
// some nodes cross a page boundary. A read of such a node is a staging copy
// of its own; an insert that splits a full block twice attached both new
// nodes as the right child of the same node, read through a handle that
// still showed the links from before the first split, and lost the first
// one with its items. Random inserts and erases of one index are compared
// with a model after every step, and the index's invariants checked.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>

#include "core/collections/b_index/bindex_check.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "support/FilePrefix.hpp"
#include "support/TempDir.hpp"

namespace kvl {
namespace {

using Index = v_bindex<UniqueAddress, std::uint64_t, std::less<UniqueAddress>>;
using Model = std::multiset<std::uint64_t>;

UniqueAddress item(std::uint64_t key) { return UniqueAddress::fromValue(key); }

void checkAll(const Index& index, const Model& model) {
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(index));
  test::checkValues(index, model);
}

struct SmallBlockCase {
  std::uint32_t block_bytes;
  std::uint64_t cache_bytes;
  unsigned seed;
};

void PrintTo(const SmallBlockCase& c, std::ostream* out) {
  *out << c.block_bytes << "-byte blocks, " << c.cache_bytes << " cache bytes, seed " << c.seed;
}

class BIndexSmallBlocks : public ::testing::TestWithParam<SmallBlockCase> {};

TEST_P(BIndexSmallBlocks, InsertsAndErasesKeepEveryItem) {
  const SmallBlockCase& c = GetParam();
  std::mt19937_64 rng(c.seed);
  test::TempDir dir;
  const std::string path = dir.file("small.kvl");
  test::FilePrefixOptions options;
  options.cache_bytes = c.cache_bytes;
  test::FilePrefix::create(path, options);
  test::FilePrefix writer(path, AccessType::READ_WRITE, options);
  Index index(writer.memspace(), c.block_bytes);
  Model model;
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    if (rng() % 3 == 0 && !model.empty()) {
      const std::uint64_t k = *std::next(model.begin(), static_cast<std::ptrdiff_t>(rng() % model.size()));
      ASSERT_TRUE(index.erase(item(k))) << k;
      model.erase(model.find(k));
    } else {
      const std::uint64_t k = rng() % (1 << 20);
      index.insert(item(k));
      model.insert(k);
    }
    ASSERT_NO_FATAL_FAILURE(checkAll(index, model));
  }
}

std::vector<SmallBlockCase> smallBlockCases() {
  std::vector<SmallBlockCase> cases;
  for (std::uint32_t bytes : {44u, 52u, 60u, 76u, 92u}) {
    for (unsigned seed : {3u, 5u, 6u}) cases.push_back({bytes, 4u << 20, seed});
    cases.push_back({bytes, 64u << 10, 7});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, BIndexSmallBlocks, ::testing::ValuesIn(smallBlockCases()));

}  // namespace
}  // namespace kvl

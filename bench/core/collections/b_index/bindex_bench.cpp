// Inserts into a b-index (8-byte items, 4 KiB pages) in the in-memory test
// space: distinct keys ascending and in random order, and many equal keys,
// where the block that holds them cannot be split and grows by one slot, a
// copy of the whole block, on every insert. Prints ns per insert.
//
//   build/bench/core_collections_b_index_bindex_bench [count ...]
// (default counts: 1000 10000 100000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "core/collections/b_index/v_bindex.hpp"
#include "support/TestMemspace.hpp"

namespace {

using Index = kvl::v_bindex<kvl::UniqueAddress, kvl::Address, std::less<kvl::UniqueAddress>>;

template <typename Fill>
void run(const char* name, std::uint64_t count, Fill fill) {
  kvl::test::TestSpaceOptions options;
  options.prefix.capacity = std::uint64_t{8} << 30;
  options.allocator.region_size = std::uint64_t{512} << 20;
  kvl::test::TestMemspace space(options);
  Index index(space);
  const auto start = std::chrono::steady_clock::now();
  fill(index, count);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const double ns = std::chrono::duration<double, std::nano>(elapsed).count();
  const kvl::bindex_storage_stats stats = index.getStorageStats();
  std::printf("%-26s %8llu items  %10.1f ns/insert  %6llu nodes  %10llu block bytes\n", name,
              static_cast<unsigned long long>(count), ns / static_cast<double>(count),
              static_cast<unsigned long long>(stats.nodeCount), static_cast<unsigned long long>(stats.blockBytes));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::strtoull(argv[i], nullptr, 10));
  if (counts.empty()) counts = {1000, 10000, 100000};

  for (std::uint64_t count : counts) {
    run("distinct, ascending", count, [](Index& index, std::uint64_t n) {
      for (std::uint64_t i = 0; i < n; ++i) index.insert(kvl::UniqueAddress::fromValue(i));
    });
    run("distinct, random order", count, [](Index& index, std::uint64_t n) {
      std::mt19937_64 rng(1);
      for (std::uint64_t i = 0; i < n; ++i) index.insert(kvl::UniqueAddress::fromValue(rng()));
    });
    run("equal keys", count, [](Index& index, std::uint64_t n) {
      for (std::uint64_t i = 0; i < n; ++i) index.insert(kvl::UniqueAddress::fromValue(7));
    });
    run("equal keys, one bulkInsert", count, [](Index& index, std::uint64_t n) {
      std::vector<kvl::UniqueAddress> batch(n, kvl::UniqueAddress::fromValue(7));
      index.bulkInsert(batch, false, false);
    });
  }
  return 0;
}

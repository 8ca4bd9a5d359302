// Bulk-inserts (key, object) pairs into a range tree (int64 keys, default
// blocks of up to 262144 pairs, 4 KiB pages, in-memory test space) in
// batches, with random and with ascending keys, then walks key ranges of 1%
// of the pairs: from lowerBound over the blocks, keeping the pairs whose key
// lies in the range. The same pairs go into a std::multimap (insert one by
// one; equal_range walk) in the same run; the ratios are tree time over map
// time (above 1: the tree is slower).
//
//   build/bench/core_collections_range_tree_range_tree_bench [pairs [batch]]
// (defaults: 1000000 pairs, batches of 10000)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "core/collections/range_tree/RangeTree.hpp"
#include "support/TestMemspace.hpp"

namespace {

using Tree = kvl::RangeTree<std::int64_t>;
using Pair = kvl::BlockItemT<std::int64_t>;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Ranges {
  std::vector<std::pair<std::int64_t, std::int64_t>> bounds;  // [lo, hi)
};

// 20 key ranges each holding about 1% of the pairs.
Ranges rangesOf(std::vector<Pair> pairs) {
  std::sort(pairs.begin(), pairs.end());
  Ranges out;
  const std::size_t width = pairs.size() / 100;
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20; ++i) {
    const std::size_t at = rng() % (pairs.size() - width);
    out.bounds.emplace_back(pairs[at].key, pairs[at + width].key);
  }
  return out;
}

void run(const char* name, const std::vector<Pair>& pairs, std::size_t batchSize) {
  kvl::test::TestSpaceOptions options;
  options.prefix.capacity = std::uint64_t{16} << 30;
  options.allocator.region_size = std::uint64_t{1} << 30;
  kvl::test::TestMemspace space(options);
  Tree tree(space);

  auto start = Clock::now();
  std::vector<Pair> batch;
  for (std::size_t at = 0; at < pairs.size(); at += batchSize) {
    batch.assign(pairs.begin() + static_cast<std::ptrdiff_t>(at),
                 pairs.begin() + static_cast<std::ptrdiff_t>(std::min(pairs.size(), at + batchSize)));
    tree.bulkInsert(batch.begin(), batch.end());
  }
  const double treeInsert = secondsSince(start);

  start = Clock::now();
  std::multimap<std::int64_t, std::uint64_t> map;
  for (const Pair& p : pairs) map.emplace(p.key, p.value.getValue());
  const double mapInsert = secondsSince(start);

  const Ranges ranges = rangesOf(pairs);
  std::uint64_t treeSeen = 0, mapSeen = 0;
  start = Clock::now();
  for (const auto& [lo, hi] : ranges.bounds) {
    for (auto it = tree.lowerBound(lo); !it.isEnd() && it.lower().key < hi; it.next()) {
      auto& block = it.getBlock();
      for (auto p = block.begin(); !p.isEnd(); ++p) {
        const std::int64_t key = (*p).key;
        treeSeen += key >= lo && key < hi;
      }
    }
  }
  const double treeWalk = secondsSince(start);
  start = Clock::now();
  for (const auto& [lo, hi] : ranges.bounds) {
    for (auto it = map.lower_bound(lo); it != map.end() && it->first < hi; ++it) ++mapSeen;
  }
  const double mapWalk = secondsSince(start);
  if (treeSeen != mapSeen) {
    std::printf("MISMATCH: the tree walked %llu pairs, the map %llu\n", static_cast<unsigned long long>(treeSeen),
                static_cast<unsigned long long>(mapSeen));
  }

  const double n = static_cast<double>(pairs.size());
  std::printf("%-18s %8zu pairs  %5llu blocks  insert %10.0f pairs/s (x%5.2f multimap)   "
              "1%% ranges %10.0f pairs/s (x%6.2f multimap)\n",
              name, pairs.size(), static_cast<unsigned long long>(tree.blockCount()), n / treeInsert,
              treeInsert / mapInsert, static_cast<double>(treeSeen) / treeWalk, treeWalk / mapWalk);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t batch = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
  std::mt19937_64 rng(1);
  // Objects: distinct unique addresses in random order.
  std::vector<std::uint64_t> objects(count);
  for (std::size_t i = 0; i < count; ++i) objects[i] = ((i + 1) << 14) | 1;
  std::shuffle(objects.begin(), objects.end(), rng);

  std::vector<Pair> random(count), ascending(count);
  for (std::size_t i = 0; i < count; ++i) {
    random[i] = Pair{static_cast<std::int64_t>(rng()), kvl::UniqueAddress::fromValue(objects[i])};
    ascending[i] = Pair{static_cast<std::int64_t>(i), kvl::UniqueAddress::fromValue(objects[i])};
  }
  run("random keys", random, batch);
  run("ascending keys", ascending, batch);
  return 0;
}

// Inserts into a b-index (8-byte items, 4 KiB pages) in the in-memory test
// space: distinct keys ascending and in random order, and many equal keys,
// where the block that holds them cannot be split and grows by one slot, a
// copy of the whole block, on every insert. Prints ns per insert.
//
// Then the dict bucket index (27-byte entries keyed by a 64-bit hash) against
// std::map<uint64_t, std::array<uint8_t, 19>> in the same run: inserts and
// lookups per second for random hashes, and the ratios.
//
//   build/bench/core_collections_b_index_bindex_bench [count ...] [--dict N]
// (default counts: 1000 10000 100000; --dict default 1000000)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "core/collections/b_index/v_bindex.hpp"
#include "object_model/value/item_indexes.hpp"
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

double secondsOf(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Inserts of `count` random hashes, then a lookup of each (in another
// order), in the dict bucket index and in a std::map holding the same
// 19 bytes per hash.
void runDict(std::uint64_t count) {
  using kvl::object_model::dict_bucket_entry;
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> hashes(count);
  for (auto& h : hashes) h = rng();
  std::vector<std::uint64_t> probes = hashes;
  std::shuffle(probes.begin(), probes.end(), rng);

  kvl::test::TestSpaceOptions options;
  options.prefix.capacity = std::uint64_t{8} << 30;
  options.allocator.region_size = std::uint64_t{512} << 20;
  // The test space's per-mapping bounds check is test instrumentation.
  options.strict_mapping = false;
  kvl::test::TestMemspace space(options);
  kvl::object_model::DictBucketIndex index(space);
  std::uint64_t found = 0;
  const double bindexInsert = secondsOf([&] {
    for (std::uint64_t h : hashes) {
      dict_bucket_entry::bucket_type word;
      std::memcpy(word.bytes, &h, sizeof(h));
      index.insert(dict_bucket_entry(h, word, 1));
    }
  });
  const double bindexFind = secondsOf([&] {
    for (std::uint64_t h : probes) found += !index.find(dict_bucket_entry::ofHash(h)).isEnd();
  });

  std::map<std::uint64_t, std::array<std::uint8_t, 19>> map;
  const double mapInsert = secondsOf([&] {
    for (std::uint64_t h : hashes) {
      std::array<std::uint8_t, 19> value{};
      std::memcpy(value.data(), &h, sizeof(h));
      map.emplace(h, value);
    }
  });
  const double mapFind = secondsOf([&] {
    for (std::uint64_t h : probes) found += map.find(h) != map.end();
  });

  const double n = static_cast<double>(count);
  const kvl::bindex_storage_stats stats = index.getStorageStats();
  std::printf("dict bucket index, %llu random hashes (%llu found of %llu, %llu nodes, %.1f bytes per entry)\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(found),
              static_cast<unsigned long long>(2 * count), static_cast<unsigned long long>(stats.nodeCount),
              static_cast<double>(stats.total()) / n);
  std::printf("  %-8s %14s %14s %10s\n", "", "b-index /s", "std::map /s", "ratio");
  std::printf("  %-8s %14.0f %14.0f %10.2f\n", "insert", n / bindexInsert, n / mapInsert, mapInsert / bindexInsert);
  std::printf("  %-8s %14.0f %14.0f %10.2f\n", "lookup", n / bindexFind, n / mapFind, mapFind / bindexFind);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> counts;
  std::uint64_t dictCount = 1000000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dict") == 0 && i + 1 < argc) {
      dictCount = std::strtoull(argv[++i], nullptr, 10);
    } else {
      counts.push_back(std::strtoull(argv[i], nullptr, 10));
    }
  }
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
  runDict(dictCount);
  return 0;
}

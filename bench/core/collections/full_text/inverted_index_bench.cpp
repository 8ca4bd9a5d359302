// Batched flushes of the inverted index against a std::map of std::set in
// one run: N (tag, object) pairs over K keys flushed into new lists, then N
// more into the now existing lists, and then descending iterators built over
// 10 keys and drained. Prints pairs per second, nanoseconds per iterator
// built (and per object read), and the time ratio kovrel / peer.
//
//   inverted_index_bench [N] [K]      (defaults 100000 and 1000)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "core/collections/full_text/FT_BaseIndex.hpp"
#include "support/TestMemspace.hpp"
#include "core/vspace/SharedObjectRing.hpp"
#include "core/vspace/VObjectCache.hpp"

namespace {

using namespace kvl;
using Clock = std::chrono::steady_clock;
using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Keys fall in 1..keys and objects in 1..2^44, because the shift keeps the top 44 bits of a 64-bit
// draw and the added 1 rules out zero.
Pairs makePairs(std::size_t n, std::size_t keys, std::mt19937_64& rng) {
  Pairs pairs;
  for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(1 + rng() % keys, 1 + (rng() >> 20));
  return pairs;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::size_t keyCount = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  std::mt19937_64 rng(42);
  const Pairs first = makePairs(n, keyCount, rng);
  // Drawn from the same generator after the first set, so the key range matches but the objects
  // are new draws. With the defaults a key gets about 100 objects per set.
  const Pairs second = makePairs(n, keyCount, rng);

  // Declaration order matters: each object is built from earlier ones, and destruction in reverse
  // order takes the index down before the cache, ring and space.
  test::TestMemspace space;
  SharedObjectRing ring;
  VObjectCache cache(space, ring);
  FT_BaseIndex<TagAddress> index(space, &cache);
  std::map<std::uint64_t, std::set<std::uint64_t>> peer;

  std::printf("inverted index: %zu pairs over %zu keys per flush\n", n, keyCount);
  // The order gives the two cases their meaning: the first pass creates the lists, and the second
  // adds to what the first left in both the index and the peer.
  for (const auto* pairs : {&first, &second}) {
    const char* what = pairs == &first ? "new lists" : "existing lists";
    auto batch = index.makeBatchOperation();
    // The batch is created before the clock starts, so the time covers queuing the pairs and the
    // flush.
    const auto start = Clock::now();
    for (const auto& [key, object] : *pairs) {
      const TagAddress tag(key);
      batch->add(PendingItem{UniqueAddress::fromValue(object), nullptr}, std::span<const TagAddress>(&tag, 1));
    }
    const FlushStats stats = batch->flush(nullptr, nullptr, nullptr, nullptr);
    const double ours = secondsSince(start);
    const auto peerStart = Clock::now();
    for (const auto& [key, object] : *pairs) peer[key].insert(object);
    const double theirs = secondsSince(peerStart);
    std::printf("  flush into %-15s %10.0f pairs/s (added %d)   std::map<set> %10.0f pairs/s   ratio %.2f\n", what,
                static_cast<double>(n) / ours, stats.added, static_cast<double>(n) / theirs, ours / theirs);
  }

  // Iterators over 10 keys, built and drained, many times.
  const int repeats = 2000;
  std::uint64_t sum = 0, read = 0;
  auto start = Clock::now();
  for (int r = 0; r < repeats; ++r) {
    for (std::uint64_t k = 1; k <= 10; ++k) {
      // A key without an iterator is skipped, yet still counts in the repeats * 10 divisor below.
      // The time includes reading one key and destroying the iterator.
      auto it = index.makeIterator(TagAddress(k), -1);
      if (!it) continue;
      sum += it->getKey().getValue();
    }
  }
  const double build = secondsSince(start);
  start = Clock::now();
  // 100 passes over 10 keys. With the defaults a list holds about 200 objects after both flushes,
  // so roughly 200000 are read and the cost of building an iterator is spread thinly.
  for (int r = 0; r < repeats / 20; ++r) {
    for (std::uint64_t k = 1; k <= 10; ++k) {
      auto it = index.makeIterator(TagAddress(k), -1);
      while (it && !it->isEnd()) {
        UniqueAddress a;
        it->next(&a);
        sum += a.getValue();
        ++read;
      }
    }
  }
  const double drain = secondsSince(start);
  start = Clock::now();
  std::uint64_t peerRead = 0;
  for (int r = 0; r < repeats / 20; ++r) {
    for (std::uint64_t k = 1; k <= 10; ++k) {
      // operator[] adds an empty set for an absent key, which then contributes no reads.
      const auto& s = peer[k];
      // Walks backwards to match the descending order of the index iterators.
      for (auto it = s.rbegin(); it != s.rend(); ++it) {
        sum += *it;
        ++peerRead;
      }
    }
  }
  const double peerDrain = secondsSince(start);
  std::printf("  iterator over a list:     %8.0f ns per iterator built\n", build * 1e9 / (repeats * 10.0));
  // Each time is divided by its own read count. Printing part of sum keeps the reads from being
  // optimised away.
  std::printf("  drained, per object:      %8.1f ns   std::set reverse walk %8.1f ns   ratio %.2f   (%llu)\n",
              drain * 1e9 / static_cast<double>(read), peerDrain * 1e9 / static_cast<double>(peerRead),
              (drain / static_cast<double>(read)) / (peerDrain / static_cast<double>(peerRead)),
              static_cast<unsigned long long>(sum % 1000));
  return 0;
}

// Range queries over an index of n objects (default 100000; int64 keys,
// random, every object under one key, 1% of them under a null key; default
// blocks, 4 KiB pages, in-memory test space):
//   - sorted walk: the whole index through the sort iterator, ascending and
//     descending, against std::sort of the same (key, object) pairs copied
//     out of a vector (ratio: sort iterator time over std::sort time);
//   - sort filtered by a tag: the objects of a tag on half the objects, in
//     key order;
//   - tag query joined with a 1% range: AND of the tag's inverted list and
//     the range join of a key range holding 1% of the pairs, against the
//     peer: the range walked in a std::multimap and each object looked up
//     in the tag's objects (std::unordered_set), then sorted by address
//     (ratio: join time over peer time);
//   - a 1% range alone: the range iterator against a walk of the same range
//     in a std::multimap, and the range join (address order) against that
//     walk plus a sort of the objects into address order.
// Figures are keys (objects yielded) per second; above 1 a ratio means the
// iterator is slower.
//
//   build/bench/core_collections_range_tree_range_queries_bench [objects]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <unordered_set>
#include <vector>

#include "core/collections/full_text/FT_BaseIndex.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/range_tree/RT_FTIterator.hpp"
#include "core/collections/range_tree/RT_RangeIterator.hpp"
#include "core/collections/range_tree/RT_SortIterator.hpp"
#include "support/TestMemspace.hpp"
#include "core/vspace/SharedObjectRing.hpp"
#include "core/vspace/VObjectCache.hpp"

namespace {

using namespace kvl;
using Clock = std::chrono::steady_clock;
using Pair = BlockItemT<std::int64_t>;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <typename Iterator>
std::uint64_t drainCount(Iterator& it, std::uint64_t& checksum) {
  std::uint64_t n = 0;
  while (!it.isEnd()) {
    UniqueAddress key;
    it.next(&key);
    checksum = checksum * 31 + key.getValue();
    ++n;
  }
  return n;
}

// The best of `repeats` runs of f, in seconds.
template <typename F>
double best(int repeats, F f) {
  double t = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    f();
    t = std::min(t, secondsSince(start));
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  test::TestSpaceOptions options;
  options.prefix.capacity = std::uint64_t{16} << 30;
  options.allocator.region_size = std::uint64_t{1} << 30;
  options.uuid = 1;
  test::TestMemspace space(options);

  std::mt19937_64 rng(7);
  std::vector<Pair> pairs(count);
  std::vector<UniqueAddress> nulls;
  for (std::size_t i = 0; i < count; ++i) {
    pairs[i] = Pair{static_cast<std::int64_t>(rng() >> 1), UniqueAddress::fromValue(((i + 1) << 14) | 1)};
    if (i % 100 == 0) nulls.push_back(pairs[i].value);
  }
  const IndexHandle index(space);
  auto tree = std::make_shared<RangeTree<std::int64_t>>(space);
  {
    std::vector<Pair> batch = pairs;
    tree->bulkInsert(batch.begin(), batch.end());
    auto nullIndex = tree->nullIndex(true);
    tree->adjustSize(nullIndex->bulkInsert(std::span<UniqueAddress>(nulls), true, false).second);
  }

  // Sorted walk against std::sort of the same pairs.
  std::uint64_t checksum = 0, yielded = 0;
  const double sortAsc = best(5, [&] {
    RT_SortIterator<std::int64_t> sort(index, tree, true, false);
    yielded = drainCount(sort, checksum);
  });
  const double sortDesc = best(5, [&] {
    RT_SortIterator<std::int64_t> sort(index, tree, false, false);
    drainCount(sort, checksum);
  });
  const double stdSort = best(5, [&] {
    std::vector<Pair> copy = pairs;
    std::sort(copy.begin(), copy.end());
    checksum += copy.front().value.getValue();
  });
  std::printf("sorted walk        %8llu keys  ascending %10.0f keys/s  descending %10.0f keys/s  "
              "(x%5.2f std::sort of %zu pairs)\n",
              static_cast<unsigned long long>(yielded), static_cast<double>(yielded) / sortAsc,
              static_cast<double>(yielded) / sortDesc, sortAsc / stdSort, pairs.size());

  // A tag on every other object.
  SharedObjectRing ring(64);
  VObjectCache cache(space, ring);
  FT_BaseIndex<TagAddress> tags(space, &cache);
  const TagAddress tag(5);
  std::unordered_set<std::uint64_t> tagged;
  {
    auto batch = tags.makeBatchOperation();
    for (std::size_t i = 0; i < count; i += 2) {
      batch->add(PendingItem{pairs[i].value, nullptr}, std::span<const TagAddress>(&tag, 1));
      tagged.insert(pairs[i].value.getValue());
    }
    batch->flush(nullptr, nullptr, nullptr, nullptr);
  }
  const double filtered = best(5, [&] {
    RT_SortIterator<std::int64_t> sort(index, tree, tags.makeIterator(tag, -1), true, false);
    yielded = drainCount(sort, checksum);
  });
  std::printf("sort by a tag      %8llu keys  %10.0f keys/s\n", static_cast<unsigned long long>(yielded),
              static_cast<double>(yielded) / filtered);

  // Tag query joined with ranges of 1% of the pairs, against the peer.
  std::multimap<std::int64_t, std::uint64_t> map;
  for (const Pair& p : pairs) map.emplace(p.key, p.value.getValue());
  std::vector<Pair> sorted = pairs;
  std::sort(sorted.begin(), sorted.end());
  std::vector<KeyRange<std::int64_t>> ranges;
  for (int i = 0; i < 20; ++i) {
    const std::size_t at = rng() % (sorted.size() - sorted.size() / 100);
    ranges.push_back({sorted[at].key, true, sorted[at + sorted.size() / 100].key, false});
  }
  std::uint64_t joined = 0, peerJoined = 0;
  const double join = best(3, [&] {
    joined = 0;
    for (const auto& range : ranges) {
      FT_JoinANDIterator<true> query(tags.makeIterator(tag, -1),
                                     std::make_unique<RT_FTIterator<std::int64_t>>(index, tree, range, false), -1);
      joined += drainCount(query, checksum);
    }
  });
  const double peer = best(3, [&] {
    peerJoined = 0;
    std::vector<std::uint64_t> out;
    for (const auto& range : ranges) {
      out.clear();
      for (auto it = map.lower_bound(*range.min); it != map.end() && it->first < *range.max; ++it) {
        if (tagged.count(it->second)) out.push_back(it->second);
      }
      std::sort(out.rbegin(), out.rend());
      peerJoined += out.size();
      checksum += out.empty() ? 0 : out.front();
    }
  });
  if (joined != peerJoined) {
    std::printf("MISMATCH: the join gave %llu keys, the peer %llu\n", static_cast<unsigned long long>(joined),
                static_cast<unsigned long long>(peerJoined));
  }
  std::printf("tag AND 1%% range  %8llu keys  %10.0f keys/s  %8.1f us/query  (x%5.2f multimap + hash set)\n",
              static_cast<unsigned long long>(joined), static_cast<double>(joined) / join,
              join / static_cast<double>(ranges.size()) * 1e6, join / peer);

  // The same ranges alone.
  std::uint64_t ranged = 0, rangeJoined = 0, walked = 0;
  const double rangeTime = best(3, [&] {
    ranged = 0;
    for (const auto& range : ranges) {
      RT_RangeIterator<std::int64_t> it(FT_IteratorBase::nextUniqueId(), index, tree, range, false);
      ranged += drainCount(it, checksum);
    }
  });
  const double rangeJoinTime = best(3, [&] {
    rangeJoined = 0;
    for (const auto& range : ranges) {
      RT_FTIterator<std::int64_t> it(index, tree, range, false);
      rangeJoined += drainCount(it, checksum);
    }
  });
  const double walk = best(3, [&] {
    walked = 0;
    for (const auto& range : ranges) {
      for (auto it = map.lower_bound(*range.min); it != map.end() && it->first < *range.max; ++it) {
        checksum = checksum * 31 + it->second;
        ++walked;
      }
    }
  });
  const double walkSort = best(3, [&] {
    std::vector<std::uint64_t> out;
    for (const auto& range : ranges) {
      out.clear();
      for (auto it = map.lower_bound(*range.min); it != map.end() && it->first < *range.max; ++it) {
        out.push_back(it->second);
      }
      std::sort(out.rbegin(), out.rend());
      for (std::uint64_t v : out) checksum = checksum * 31 + v;
    }
  });
  if (ranged != walked || rangeJoined != walked) {
    std::printf("MISMATCH: range %llu keys, range join %llu, std::multimap %llu\n",
                static_cast<unsigned long long>(ranged), static_cast<unsigned long long>(rangeJoined),
                static_cast<unsigned long long>(walked));
  }
  std::printf("(tree of %llu blocks, %zu ranges)\n", static_cast<unsigned long long>(tree->blockCount()), ranges.size());
  std::printf("1%% range          %8llu keys  %10.0f keys/s  %8.1f us/query  (x%5.2f std::multimap walk)\n",
              static_cast<unsigned long long>(ranged), static_cast<double>(ranged) / rangeTime,
              rangeTime / static_cast<double>(ranges.size()) * 1e6, rangeTime / walk);
  std::printf("1%% range join     %8llu keys  %10.0f keys/s  %8.1f us/query  (x%5.2f walk + sort by address)\n",
              static_cast<unsigned long long>(rangeJoined), static_cast<double>(rangeJoined) / rangeJoinTime,
              rangeJoinTime / static_cast<double>(ranges.size()) * 1e6, rangeJoinTime / walkSort);
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(checksum));
  return 0;
}

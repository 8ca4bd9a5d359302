// Joins of query streams against the standard algorithms over the same sorted
// vectors, in one run: AND over 2, 4 and 8 fixed-key streams of N keys with
// 1% and 50% of the keys common to all streams (std::set_intersection applied
// pairwise), OR over 8 streams (std::merge applied pairwise), and AND of two
// inverted lists of N objects each (tags of an inverted index in an in-memory
// test space, 1% common) against std::set_intersection of the same keys.
// Prints keys per second (input keys over time) and the time ratio kovrel /
// peer.
//
//   ft_join_bench [N] [lists]   (N default 1000000; `lists`: only the AND of
//                               two inverted lists, 30 rounds, for profiling)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include "core/collections/full_text/FT_BaseIndex.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_JoinORXIterator.hpp"
#include "support/TestMemspace.hpp"
#include "core/vspace/SharedObjectRing.hpp"
#include "core/vspace/VObjectCache.hpp"

namespace {

using namespace kvl;
using Clock = std::chrono::steady_clock;
using Keys = std::vector<std::uint64_t>;

// k sorted streams of n distinct keys each; `common` of them in every stream,
// the rest private to one stream.
std::vector<Keys> makeStreams(std::size_t k, std::size_t n, double common, std::mt19937_64& rng) {
  const std::size_t shared = static_cast<std::size_t>(static_cast<double>(n) * common);
  std::vector<Keys> streams(k);
  std::uint64_t next = 1;
  std::uniform_int_distribution<std::uint64_t> gap(1, 16);
  Keys sharedKeys;
  for (std::size_t i = 0; i < shared; ++i) sharedKeys.push_back(next += gap(rng));
  std::vector<Keys> privateKeys(k);
  for (std::size_t s = 0; s < k; ++s) {
    for (std::size_t i = shared; i < n; ++i) privateKeys[s].push_back(next += gap(rng));
  }
  // Interleave: shuffle the address ranges so shared keys spread over all.
  for (std::size_t s = 0; s < k; ++s) {
    Keys all = sharedKeys;
    all.insert(all.end(), privateKeys[s].begin(), privateKeys[s].end());
    std::vector<std::uint64_t> remapped(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) remapped[i] = (all[i] * 0x9E3779B97F4A7C15ull) >> 14;
    std::sort(remapped.begin(), remapped.end());
    streams[s] = std::move(remapped);
  }
  return streams;
}

FT_IteratorList leaves(const std::vector<Keys>& streams) {
  FT_IteratorList out;
  for (const Keys& s : streams) {
    std::vector<UniqueAddress> keys(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) keys[i] = UniqueAddress::fromValue(s[i]);
    out.push_back(std::make_unique<FT_FixedKeyIterator>(keys, -1, true));
  }
  return out;
}

template <typename F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::size_t drain(FT_Iterator& it) {
  std::size_t count = 0;
  std::uint64_t sink = 0;
  while (!it.isEnd()) {
    sink += it.getKey().getValue();
    --it;
    ++count;
  }
  if (sink == 1) std::puts("");  // keep the loop
  return count;
}

void report(const char* name, std::size_t inputKeys, std::size_t results, double ours, double peer) {
  std::printf("%-28s results %9zu  kovrel %8.1f Mkeys/s  peer %8.1f Mkeys/s  ratio %.2f\n", name, results,
              static_cast<double>(inputKeys) / ours / 1e6, static_cast<double>(inputKeys) / peer / 1e6,
              ours / peer);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const bool listsOnly = argc > 2 && std::string_view(argv[2]) == "lists";
  std::mt19937_64 rng(42);
  for (double common : {0.01, 0.5}) {
    if (listsOnly) break;
    for (std::size_t k : {2u, 4u, 8u}) {
      const auto streams = makeStreams(k, n, common, rng);
      std::size_t ours = 0, peer = 0;
      double best = 1e9, bestPeer = 1e9;
      for (int round = 0; round < 3; ++round) {
        auto join = std::make_unique<FT_JoinANDIterator<true>>(leaves(streams), -1);
        best = std::min(best, seconds([&] { ours = drain(*join); }));
        bestPeer = std::min(bestPeer, seconds([&] {
                              Keys acc = streams[0], out;
                              for (std::size_t s = 1; s < k; ++s) {
                                out.clear();
                                std::set_intersection(acc.begin(), acc.end(), streams[s].begin(),
                                                      streams[s].end(), std::back_inserter(out));
                                acc.swap(out);
                              }
                              peer = acc.size();
                            }));
      }
      if (ours != peer) std::printf("MISMATCH %zu vs %zu\n", ours, peer);
      char name[64];
      std::snprintf(name, sizeof name, "AND x%zu, %2.0f%% common", k, common * 100);
      report(name, k * n, ours, best, bestPeer);
    }
  }
  if (!listsOnly) {
    const auto streams = makeStreams(8, n, 0.01, rng);
    std::size_t ours = 0, peer = 0;
    double best = 1e9, bestPeer = 1e9;
    for (int round = 0; round < 3; ++round) {
      auto join = std::make_unique<FT_JoinORXIterator>(leaves(streams), -1, false);
      best = std::min(best, seconds([&] { ours = drain(*join); }));
      bestPeer = std::min(bestPeer, seconds([&] {
                            std::vector<Keys> level = streams;
                            while (level.size() > 1) {
                              std::vector<Keys> up;
                              for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
                                Keys merged;
                                merged.reserve(level[i].size() + level[i + 1].size());
                                std::merge(level[i].begin(), level[i].end(), level[i + 1].begin(),
                                           level[i + 1].end(), std::back_inserter(merged));
                                up.push_back(std::move(merged));
                              }
                              level.swap(up);
                            }
                            peer = level[0].size();
                          }));
    }
    if (ours != peer) std::printf("MISMATCH %zu vs %zu\n", ours, peer);
    report("OR x8", 8 * n, ours, best, bestPeer);
  }
  {
    // The same two-term AND over the inverted lists of two tags.
    test::TestSpaceOptions options;
    options.prefix.capacity = std::uint64_t{16} << 30;
    options.allocator.region_size = std::uint64_t{1} << 30;
    options.uuid = 1;
    test::TestMemspace space(options);
    SharedObjectRing ring(64);
    VObjectCache cache(space, ring);
    FT_BaseIndex<TagAddress> tags(space, &cache);
    const auto streams = makeStreams(2, n, 0.01, rng);
    const TagAddress tagKeys[2] = {TagAddress(11), TagAddress(12)};
    for (std::size_t s = 0; s < 2; ++s) {
      auto batch = tags.makeBatchOperation();
      for (std::uint64_t k : streams[s]) {
        batch->add(PendingItem{UniqueAddress::fromValue(k), nullptr}, std::span<const TagAddress>(&tagKeys[s], 1));
      }
      batch->flush(nullptr, nullptr, nullptr, nullptr);
    }
    std::size_t ours = 0, peer = 0;
    double best = 1e9, bestPeer = 1e9;
    for (int round = 0; round < (listsOnly ? 30 : 3); ++round) {
      FT_JoinANDIterator<true> join(tags.makeIterator(tagKeys[0], -1), tags.makeIterator(tagKeys[1], -1), -1);
      best = std::min(best, seconds([&] { ours = drain(join); }));
      bestPeer = std::min(bestPeer, seconds([&] {
                            Keys out;
                            std::set_intersection(streams[0].begin(), streams[0].end(), streams[1].begin(),
                                                  streams[1].end(), std::back_inserter(out));
                            peer = out.size();
                          }));
    }
    if (ours != peer) std::printf("MISMATCH %zu vs %zu\n", ours, peer);
    report("AND x2 lists, 1% common", 2 * n, ours, best, bestPeer);
  }
  return 0;
}

// mapRange of PrefixImpl, in nanoseconds per mapping:
//   - cached pages: small ranges inside a page (read, over 1024 pages in turn
//     and the same range again and again; write at the state being
//     written), ranges across a page boundary, wide ranges of three pages,
//     and ranges of three pages starting inside a page. A boundary lock is
//     kept only while a user holds it, so an unheld range across a boundary
//     is built anew (from its cached page locks) at every mapping;
//   - uncached pages: every mapping builds a page lock (the recycler, at
//     64 MiB, evicts as it goes). The storage is the null storage, which
//     reads zeros, so this is the cache's own cost without any I/O; every
//     page counts as committed at state 1, below the state being written
//     (a page the writer's own state holds, which may be written back early,
//     is read again rather than kept: that is not what is measured here).
// Run: build/bench/core_memory_map_range_bench
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/memory/cache/CacheRecycler.hpp"
#include "core/memory/cache/PrefixImpl.hpp"
#include "core/storage/BaseStorage.hpp"

namespace {

using kvl::AccessFlags;
using kvl::AccessOptions;

constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kPages = 1024;

// Zeros, every page last committed at state 1.
class CommittedZeros : public kvl::Storage0 {
public:
  using Storage0::Storage0;
  std::uint32_t findMutation(std::uint64_t, std::uint32_t) override { return 1; }
  bool tryFindMutation(std::uint64_t, std::uint32_t, std::uint32_t& mutation) override {
    mutation = 1;
    return true;
  }
};

template <typename Address>
double nsPerMapping(kvl::Prefix& prefix, std::uint64_t count, std::uint64_t size, AccessFlags access,
                    Address address) {
  std::uintptr_t sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < count; ++i) {
    kvl::MemLock lock = prefix.mapRange(address(i), size, access);
    sink += reinterpret_cast<std::uintptr_t>(lock.data());
  }
  const auto end = std::chrono::steady_clock::now();
  if (sink == 1) std::puts("");  // keeps the loop
  return std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(count);
}

void report(const char* what, double ns) { std::printf("%-50s %8.1f ns/mapping\n", what, ns); }

}  // namespace

int main() {
  std::atomic<std::uint64_t> meter{0};
  kvl::CacheRecycler recycler(std::uint64_t{2} << 30, &meter);
  auto prefix = std::make_shared<kvl::PrefixImpl>("bench", &meter, &recycler, std::make_shared<CommittedZeros>(kPage));
  const AccessFlags read = AccessOptions::read;
  const AccessFlags read_write = AccessOptions::read | AccessOptions::write;
  constexpr std::uint64_t kCount = 4'000'000;

  auto inPage = [](std::uint64_t i) { return (i % kPages) * kPage + 128; };
  auto boundary = [](std::uint64_t i) { return (i % kPages) * kPage + kPage - 8; };
  // Wide ranges live above the pages used by the others.
  auto wide = [](std::uint64_t i) { return (kPages + 3 * (i % 256)) * kPage; };
  auto span = [](std::uint64_t i) { return (2 * kPages + 4 * (i % 256)) * kPage + 100; };

  // Warm-up: every range mapped once, so the timed loops find them cached.
  nsPerMapping(*prefix, kPages, 32, read, inPage);
  nsPerMapping(*prefix, kPages, 16, read, boundary);
  nsPerMapping(*prefix, 256, 3 * kPage, read, wide);
  nsPerMapping(*prefix, 256, 3 * kPage, read, span);

  report("cached, 32 bytes inside a page, read", nsPerMapping(*prefix, kCount, 32, read, inPage));
  report("cached, the same 32 bytes again and again, read",
         nsPerMapping(*prefix, kCount, 32, read, [](std::uint64_t) { return std::uint64_t{128}; }));
  nsPerMapping(*prefix, kPages, 32, read_write, inPage);
  report("cached, 32 bytes inside a page, write", nsPerMapping(*prefix, kCount, 32, read_write, inPage));
  report("cached, 16 bytes across a boundary, read", nsPerMapping(*prefix, kCount, 16, read, boundary));
  report("cached, 3 pages from a page start, read", nsPerMapping(*prefix, kCount, 3 * kPage, read, wide));
  report("cached, 3 pages from inside a page, read", nsPerMapping(*prefix, kCount / 4, 3 * kPage, read, span));
  {
    // The same while users hold every range, as records held by objects do.
    std::vector<kvl::MemLock> held;
    for (std::uint64_t i = 0; i < kPages; ++i) held.push_back(prefix->mapRange(boundary(i), 16, read));
    for (std::uint64_t i = 0; i < 256; ++i) held.push_back(prefix->mapRange(span(i), 3 * kPage, read));
    report("held, 16 bytes across a boundary, read", nsPerMapping(*prefix, kCount, 16, read, boundary));
    report("held, 3 pages from inside a page, read", nsPerMapping(*prefix, kCount, 3 * kPage, read, span));
  }

  // Uncached: a fresh page per mapping, under a budget that makes the
  // recycler evict as it goes.
  kvl::CacheRecycler small(64ull << 20, &meter);
  auto cold = std::make_shared<kvl::PrefixImpl>("cold", &meter, &small, std::make_shared<CommittedZeros>(kPage));
  constexpr std::uint64_t kCold = 400'000;
  report("uncached page, 32 bytes, read",
         nsPerMapping(*cold, kCold, 32, read, [](std::uint64_t i) { return i * kPage + 128; }));
  report("uncached, 3 pages from a page start, read",
         nsPerMapping(*cold, kCold / 4, 3 * kPage, read,
                      [](std::uint64_t i) { return (std::uint64_t{1} << 32) + 3 * i * kPage; }));
  {
    // A new page version (the first write of a page at the state being
    // written), before and after one 64 MiB range was mapped: the cost must
    // not depend on the widest range seen.
    constexpr std::uint64_t kVersions = 20'000;
    auto fresh = std::make_shared<kvl::PrefixImpl>("fresh", &meter, &small, std::make_shared<CommittedZeros>(kPage));
    auto page = [](std::uint64_t i) { return (std::uint64_t{1} << 34) + i * kPage; };
    const double before = nsPerMapping(*fresh, kVersions, kPage, read_write, page);
    fresh->mapRange(std::uint64_t{1} << 35, std::uint64_t{64} << 20, read);
    const double after =
        nsPerMapping(*fresh, kVersions, kPage, read_write, [&](std::uint64_t i) { return page(kVersions + i); });
    report("new page version", before);
    report("new page version after a 64 MiB range", after);
    std::printf("%-50s %8.2f\n", "ratio after / before", after / before);
  }
  return 0;
}

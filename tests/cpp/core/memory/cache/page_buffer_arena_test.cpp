#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "core/memory/cache/CacheRecycler.hpp"
#include "core/memory/cache/DP_Lock.hpp"
#include "core/memory/cache/DirtyCache.hpp"
#include "core/memory/cache/PageBufferArena.hpp"
#include "core/utils/HugeRegion.hpp"
#include "support/RecordingStorage.hpp"

namespace kvl {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kStepScale = 1;
#else
constexpr int kStepScale = 4;
#endif

// Page sizes the caches use, wide-lock sizes, and sizes the arena leaves to
// the heap (a boundary lock's, a DRAM page's, one past the largest class).
const std::vector<std::size_t> kSizes = {512, 1024, 2048, 4096, 4096, 4096, 8192, 65536,
                                         0,   100,  4064, 12288, 131072};

struct Live {
  PageBuffer buffer;
  std::vector<std::byte> model;
};

bool isMapped(std::uintptr_t chunk) {
  unsigned char resident[1];
  return ::mincore(reinterpret_cast<void*>(chunk), 4096, resident) == 0;
}

// Chunks handed to the lend hook since they last emptied.
std::set<std::uintptr_t> g_lent;
std::mt19937 g_lend_rng(5);

// Lends as a kernel short of memory does: some system pages of the chunk
// go at once (and read back as zeros), the others keep their bytes.
void lendAndTakeSomePages(void* chunk, std::size_t length) {
  g_lent.insert(reinterpret_cast<std::uintptr_t>(chunk));
  for (std::size_t at = 0; at < length; at += 4096) {
    if (g_lend_rng() % 2 == 0) {
      ASSERT_EQ(0, ::madvise(static_cast<std::byte*>(chunk) + at, 4096, MADV_DONTNEED));
    }
  }
}

// A random run of takes, frees and writes with at most `max_live` buffers
// alive, every live buffer's bytes checked against its model after each
// step, and the arena's bookkeeping against what is alive: a chunk is mapped
// while a buffer of it lives, or as a spare while fewer than `max_spares`
// are kept over all sizes; the next chunk a size needs is one of its spares.
// With `lend_hook`, every spare but the first of its size is lent as it
// empties, the first ones at lendSpares.
void runModel(PageBufferArena& arena, std::size_t chunk_size, std::size_t max_live, int steps, std::uint32_t seed,
              bool expect_pooled, std::size_t max_spares = PageBufferArena::kMaxSpares, bool lend_hook = false) {
  std::mt19937 rng(seed);
  std::vector<std::unique_ptr<Live>> live;
  std::map<std::size_t, std::set<std::uintptr_t>> spares;
  // The spare of each size not lent yet, 0 for none: taken before the others.
  std::map<std::size_t, std::uintptr_t> first;
  std::size_t spare_count = 0;
  g_lent.clear();
  const auto chunkOf = [&](const PageBuffer& b) {
    return reinterpret_cast<std::uintptr_t>(b.data()) & ~(chunk_size - 1);
  };
  // Whether a live buffer other than `except` lies in `chunk`.
  const auto inUse = [&](std::uintptr_t chunk, const PageBuffer* except) {
    return std::any_of(live.begin(), live.end(), [&](const std::unique_ptr<Live>& other) {
      return &other->buffer != except && other->buffer.pooled() && chunkOf(other->buffer) == chunk;
    });
  };
  const auto check = [&](int step) {
    SCOPED_TRACE(step);
    std::vector<std::pair<const std::byte*, std::size_t>> ranges;
    std::set<std::uintptr_t> chunks;
    std::size_t pooled = 0;
    for (const auto& item : live) {
      const PageBuffer& b = item->buffer;
      ASSERT_EQ(item->model.size(), b.size());
      if (b.size() == 0) continue;
      ASSERT_EQ(0u, reinterpret_cast<std::uintptr_t>(b.data()) % 16);
      ASSERT_EQ(0, std::memcmp(b.data(), item->model.data(), b.size()));
      ASSERT_EQ(expect_pooled && PageBufferArena::isPooledSize(b.size()), b.pooled());
      if (b.pooled()) {
        ++pooled;
        chunks.insert(reinterpret_cast<std::uintptr_t>(b.data()) & ~(chunk_size - 1));
        // The whole buffer lies in its chunk.
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) & ~(chunk_size - 1),
                  (reinterpret_cast<std::uintptr_t>(b.data()) + b.size() - 1) & ~(chunk_size - 1));
      }
      ranges.emplace_back(b.data(), b.size());
    }
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      ASSERT_LE(ranges[i - 1].first + ranges[i - 1].second, ranges[i].first) << "two live buffers overlap";
    }
    ASSERT_EQ(pooled, arena.liveBuffers());
    for (const auto& [size, kept] : spares) {
      for (const std::uintptr_t chunk : kept) ASSERT_TRUE(isMapped(chunk));
    }
    ASSERT_EQ(spare_count, arena.spareChunks());
    ASSERT_EQ(chunks.size() + spare_count, arena.mappedChunks());
  };
  for (int step = 0; step < steps; ++step) {
    // A lent spare stays mapped and is taken again like any other.
    if (rng() % 50 == 0) {
      arena.lendSpares();
      first.clear();
      if (lend_hook) {
        for (const auto& [size, kept] : spares) {
          for (const std::uintptr_t chunk : kept) ASSERT_EQ(1u, g_lent.count(chunk)) << "a spare left unlent";
        }
      }
    }
    const unsigned action = rng() % 10;
    if ((action < 4 && live.size() < max_live) || live.empty()) {
      const std::size_t size = kSizes[rng() % kSizes.size()];
      auto item = std::make_unique<Live>();
      item->model.resize(size);
      if (rng() % 2 == 0) {
        item->buffer = PageBuffer(size, arena);
      } else {
        std::vector<std::byte> source(size);
        for (auto& byte : source) byte = static_cast<std::byte>(rng());
        item->buffer = PageBuffer(source.data(), size, arena);
        item->model = source;
      }
      if (item->buffer.pooled() && !inUse(chunkOf(item->buffer), nullptr) && !spares[size].empty()) {
        // A chunk not in use: a spare, the unlent one first, before any new
        // mapping.
        ASSERT_EQ(1u, spares[size].erase(chunkOf(item->buffer))) << "a chunk mapped beside a spare";
        if (first[size] != 0) {
          ASSERT_EQ(first[size], chunkOf(item->buffer));
        }
        first[size] = 0;
        --spare_count;
        g_lent.erase(chunkOf(item->buffer));
      }
      live.push_back(std::move(item));
    } else if (action < 8) {
      // Freed in random order; moved handles own their bytes as before.
      const std::size_t at = rng() % live.size();
      if (rng() % 4 == 0) {
        PageBuffer moved = std::move(live[at]->buffer);
        live[at]->buffer = std::move(moved);
      }
      const PageBuffer& gone = live[at]->buffer;
      const std::size_t size = gone.size();
      const std::uintptr_t chunk = chunkOf(gone);
      const bool last_of_chunk = gone.pooled() && !inUse(chunk, &gone);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      if (last_of_chunk) {
        if (spare_count < max_spares) {
          // The first spare of a size is kept as it is, any other lent.
          if (lend_hook) {
            ASSERT_EQ(first[size] != 0, g_lent.count(chunk) == 1);
          }
          if (first[size] == 0) first[size] = chunk;
          spares[size].insert(chunk);
          ++spare_count;
        } else {
          // The chunk's memory went back to the system, not just out of the
          // arena's count.
          errno = 0;
          ASSERT_FALSE(isMapped(chunk)) << "an empty chunk stays mapped past the bound";
          ASSERT_EQ(ENOMEM, errno);
        }
      }
    } else {
      Live& item = *live[rng() % live.size()];
      if (item.model.empty()) continue;
      // Both edges of a buffer get written: an overlap with a neighbour
      // shows in the neighbour's bytes.
      const std::size_t size = item.model.size();
      const std::size_t begin = rng() % 3 == 0 ? 0 : rng() % size;
      const std::size_t end = rng() % 3 == 0 ? size : begin + rng() % (size - begin + 1);
      const auto value = static_cast<std::byte>(rng() | 1);
      std::memset(item.buffer.data() + begin, static_cast<int>(value), end - begin);
      std::fill(item.model.begin() + static_cast<std::ptrdiff_t>(begin),
                item.model.begin() + static_cast<std::ptrdiff_t>(end), value);
    }
    check(step);
    if (::testing::Test::HasFatalFailure()) return;
  }
  live.clear();
  EXPECT_EQ(0u, arena.liveBuffers());
  arena.releaseSpares();
  EXPECT_EQ(0u, arena.mappedChunks());
  EXPECT_EQ(0u, arena.spareChunks());
  for (const auto& [size, kept] : spares) {
    for (const std::uintptr_t chunk : kept) EXPECT_FALSE(isMapped(chunk));
  }
}

TEST(PageBufferArenaModel, BuffersKeepTheirBytesAndChunksGoWhenEmpty) {
  // Small chunks hold a few buffers each, so chunks fill, empty, go to the
  // spares or unmap and come back at other addresses all the time; the
  // default chunks with a tiny and a large number of live buffers; bounds
  // on the spares from none to more than the run ever empties. The lend
  // hook takes half the pages of every lent chunk, as a kernel short of
  // memory may: buffers cut again from those must still read as asked.
  struct Case {
    std::size_t chunk_size;
    std::size_t max_live;
    int steps;
    std::size_t max_spares;
    bool lend_hook;
  };
  const Case cases[] = {
      {128 * 1024, 3, 600 * kStepScale, PageBufferArena::kMaxSpares, false},
      {128 * 1024, 40, 600 * kStepScale, PageBufferArena::kMaxSpares, true},
      {128 * 1024, 40, 600 * kStepScale, 0, false},
      {128 * 1024, 40, 600 * kStepScale, 1, true},
      {128 * 1024, 60, 600 * kStepScale, 5, true},
      {PageBufferArena::kChunkSize, 2, 400 * kStepScale, PageBufferArena::kMaxSpares, true},
      {PageBufferArena::kChunkSize, 400, 500 * kStepScale, PageBufferArena::kMaxSpares, false},
      {PageBufferArena::kChunkSize, 400, 500 * kStepScale, 3, true},
  };
  for (const Case& c : cases) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(::testing::Message() << "chunk " << c.chunk_size << " live " << c.max_live << " spares "
                                        << c.max_spares << " lend hook " << c.lend_hook << " seed " << seed);
      PageBufferArena::Options options;
      options.chunk_size = c.chunk_size;
      options.max_spares = c.max_spares;
      if (c.lend_hook) options.lend = lendAndTakeSomePages;
      PageBufferArena arena(options);
      runModel(arena, c.chunk_size, c.max_live, c.steps, seed, true, c.max_spares, c.lend_hook);
      if (HasFatalFailure()) return;
    }
  }
}

std::atomic<int> g_maps{0};

void* refuseMap(std::size_t) {
  ++g_maps;
  return nullptr;
}

bool refuseAdvice(void*, std::size_t) { return false; }

void* countedMap(std::size_t length) {
  ++g_maps;
  return HugeRegion::mapAligned(length);
}

TEST(PageBufferArenaModel, RefusedMappingsAndAdviceFallBackToTheHeap) {
  struct Case {
    const char* name;
    PageBufferArena::MapChunk map;
    PageBufferArena::AdviseChunk advise;
    // Maps tried over the run: every pooled take when mmap is refused, one
    // only when the advice is refused (the arena then stays off).
    bool one_map_only;
  };
  const Case cases[] = {{"mmap refused", refuseMap, nullptr, false}, {"advice refused", countedMap, refuseAdvice, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_maps = 0;
    PageBufferArena::Options options;
    options.chunk_size = 128 * 1024;
    options.map = c.map;
    options.advise = c.advise;
    PageBufferArena arena(options);
    runModel(arena, options.chunk_size, 20, 300, 7, false);
    if (HasFatalFailure()) return;
    EXPECT_EQ(!c.one_map_only, arena.enabled());
    if (c.one_map_only) {
      EXPECT_EQ(1, g_maps.load());
    } else {
      EXPECT_GT(g_maps.load(), 1);
    }
  }
}

TEST(PageBufferArenaModel, ThreadsTakeAndFreeBuffersOfOneSizeTogether) {
  // Threads share the size classes' chunks: each checks its own buffers'
  // bytes, which another thread's take or free must never touch.
  PageBufferArena::Options options;
  options.chunk_size = 128 * 1024;
  PageBufferArena arena(options);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      std::vector<std::pair<PageBuffer, std::byte>> mine;
      for (int step = 0; step < 1000 * kStepScale; ++step) {
        if (mine.size() < 24 && (rng() % 2 == 0 || mine.empty())) {
          const std::size_t size = rng() % 3 == 0 ? 8192 : 4096;
          const auto value = static_cast<std::byte>(t * 16 + rng() % 16);
          PageBuffer buffer(size, arena);
          if (std::any_of(buffer.data(), buffer.data() + size, [](std::byte b) { return b != std::byte{0}; })) {
            ++failures;
          }
          std::memset(buffer.data(), static_cast<int>(value), size);
          mine.emplace_back(std::move(buffer), value);
        } else {
          const std::size_t at = rng() % mine.size();
          const auto& [buffer, value] = mine[at];
          for (std::size_t i = 0; i < buffer.size(); ++i) {
            if (buffer.data()[i] != value) {
              ++failures;
              break;
            }
          }
          mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(at));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0u, arena.liveBuffers());
  // Only spares are left, within their bound.
  EXPECT_EQ(arena.spareChunks(), arena.mappedChunks());
  EXPECT_LE(arena.mappedChunks(), PageBufferArena::kMaxSpares);
  arena.releaseSpares();
  EXPECT_EQ(0u, arena.mappedChunks());
}

#if defined(__SANITIZE_ADDRESS__)
TEST(PageBufferArenaModel, OverflowsAndUsesAfterFreeAreReportedAsOnTheHeap) {
  // The arena hides its buffers from the heap's checks: it poisons the gap
  // after each slot and every free slot itself.
  PageBufferArena::Options options;
  options.chunk_size = 128 * 1024;
  PageBufferArena arena(options);
  for (const std::size_t size : {std::size_t{512}, std::size_t{4096}}) {
    PageBuffer first(size, arena);
    PageBuffer second(size, arena);
    ASSERT_TRUE(first.pooled());
    volatile std::byte* past = first.data() + size;
    EXPECT_DEATH(*past = std::byte{1}, "AddressSanitizer");
    std::byte* freed = second.data();
    second = PageBuffer();
    volatile std::byte* stale = freed;
    EXPECT_DEATH((void)*stale, "AddressSanitizer");
  }
}
#endif

TEST(PageBufferArenaModel, PagesLeftByTheRecyclerKeepTheirChunksForTheNextCache) {
  // Page locks take their buffers from the shared arena; when the recycler
  // lets them go (a smaller capacity, its end), the emptied chunks stay
  // mapped as spares, whatever order the locks went in, until a clear. The
  // next cache reads its pages into the lent chunks without mapping any,
  // each page with the bytes the storage gave.
  constexpr std::uint64_t kPage = 4096;
  test::RecordingStorage storage{kPage};
  std::atomic<std::uint64_t> meter{0};
  DirtyCache dirty{kPage, &meter};
  StorageContext context{&dirty, &storage};
  PageBufferArena& arena = PageBufferArena::shared();
  if (!arena.enabled()) GTEST_SKIP() << "no huge pages for anonymous memory here";
  arena.releaseSpares();
  const std::size_t before = arena.mappedChunks();
  const std::uint64_t usage = 2 * kPage + PageLock::kLockOverhead;
  constexpr std::uint64_t kPages = 3000;
  auto fill = [&](CacheRecycler& recycler) {
    for (std::uint64_t i = 0; i < kPages; ++i) {
      const std::uint64_t page = i * 7 % (kPages + 1);
      auto lock = std::make_shared<DP_Lock>(context, page * kPage, kPage, AccessOptions::read, 1, 1, nullptr);
      EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(lock->getBuffer()) % 16);
      recycler.update(lock);
    }
  };
  std::size_t filled = 0;
  {
    CacheRecycler recycler(kPages * usage, &meter);
    fill(recycler);
    // 3000 pages of 4 KiB fill at least six chunks.
    filled = arena.mappedChunks() - before;
    ASSERT_GE(filled, 6u);
    ASSERT_LE(filled, PageBufferArena::kMaxSpares);
    recycler.setCapacity(200 * usage);
    // The last pages read hold two chunks at most; the others are spares.
    EXPECT_EQ(before + filled, arena.mappedChunks());
    EXPECT_LE(arena.mappedChunks() - arena.spareChunks(), before + 2);
    // A clear unmaps the regions storages gave back for reuse as well.
    { HugeRegion given_back(PageBufferArena::kChunkSize, HugeRegion::Reused{}); }
    ASSERT_GT(HugeRegion::keptRegions(), 0u);
    recycler.clear();
    EXPECT_EQ(before, arena.mappedChunks());
    EXPECT_EQ(0u, arena.spareChunks());
    EXPECT_EQ(0u, HugeRegion::keptRegions());
    recycler.setCapacity(kPages * usage);
    fill(recycler);
    EXPECT_EQ(before + filled, arena.mappedChunks());
  }
  EXPECT_EQ(before + filled, arena.mappedChunks());
  EXPECT_EQ(filled, arena.spareChunks());
  {
    // Pages read into lent chunks: zero as the storage gave them, then
    // written and read back; no chunk mapped.
    CacheRecycler recycler(kPages * usage, &meter);
    std::vector<std::shared_ptr<DP_Lock>> held;
    for (std::uint64_t page = 0; page < kPages; ++page) {
      held.push_back(std::make_shared<DP_Lock>(context, page * kPage, kPage, AccessOptions::read, 1, 1, nullptr));
      const std::byte* bytes = held.back()->getBuffer();
      ASSERT_TRUE(std::all_of(bytes, bytes + kPage, [](std::byte b) { return b == std::byte{0}; }));
      std::memset(held.back()->getBuffer(), static_cast<int>(page % 255 + 1), kPage);
    }
    EXPECT_EQ(before + filled, arena.mappedChunks());
    EXPECT_EQ(0u, arena.spareChunks());
    for (std::uint64_t page = 0; page < kPages; ++page) {
      const std::byte* bytes = held[page]->getBuffer();
      ASSERT_TRUE(std::all_of(bytes, bytes + kPage, [&](std::byte b) { return b == std::byte(page % 255 + 1); }));
    }
  }
  arena.releaseSpares();
  EXPECT_EQ(before, arena.mappedChunks());
}

}  // namespace
}  // namespace kvl

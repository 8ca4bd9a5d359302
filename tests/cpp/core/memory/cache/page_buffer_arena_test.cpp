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

// A random run of takes, frees and writes with at most `max_live` buffers
// alive, every live buffer's bytes checked against its model after each
// step, and the arena's bookkeeping against what is alive: a chunk is mapped
// while a buffer of it lives, or as the one spare of its size, which the
// next chunk of that size needed is taken from.
void runModel(PageBufferArena& arena, std::size_t chunk_size, std::size_t max_live, int steps, std::uint32_t seed,
              bool expect_pooled) {
  std::mt19937 rng(seed);
  std::vector<std::unique_ptr<Live>> live;
  std::map<std::size_t, std::uintptr_t> spare;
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
    std::size_t spares = 0;
    for (const auto& [size, chunk] : spare) {
      if (chunk == 0) continue;
      ++spares;
      ASSERT_TRUE(isMapped(chunk));
    }
    ASSERT_EQ(chunks.size() + spares, arena.mappedChunks());
  };
  for (int step = 0; step < steps; ++step) {
    // A lent spare stays mapped and is taken again like any other.
    if (rng() % 50 == 0) arena.lendSpares();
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
      if (item->buffer.pooled() && !inUse(chunkOf(item->buffer), nullptr) && spare[size] != 0) {
        // A chunk not in use: the spare, before any new mapping.
        ASSERT_EQ(spare[size], chunkOf(item->buffer));
        spare[size] = 0;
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
        if (spare[size] == 0) {
          spare[size] = chunk;
        } else {
          // The chunk's memory went back to the system, not just out of the
          // arena's count.
          errno = 0;
          ASSERT_FALSE(isMapped(chunk)) << "an empty chunk stays mapped beside the spare";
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
  for (const auto& [size, chunk] : spare) {
    if (chunk != 0) {
      EXPECT_FALSE(isMapped(chunk));
    }
  }
}

TEST(PageBufferArenaModel, BuffersKeepTheirBytesAndChunksGoWhenEmpty) {
  // Small chunks hold a few buffers each, so chunks fill, empty, unmap and
  // come back at other addresses all the time; the default chunks with a
  // tiny and a large number of live buffers.
  struct Case {
    std::size_t chunk_size;
    std::size_t max_live;
    int steps;
  };
  const Case cases[] = {
      {128 * 1024, 3, 600 * kStepScale},
      {128 * 1024, 40, 600 * kStepScale},
      {PageBufferArena::kChunkSize, 2, 400 * kStepScale},
      {PageBufferArena::kChunkSize, 400, 500 * kStepScale},
  };
  for (const Case& c : cases) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(::testing::Message() << "chunk " << c.chunk_size << " live " << c.max_live << " seed " << seed);
      PageBufferArena::Options options;
      options.chunk_size = c.chunk_size;
      PageBufferArena arena(options);
      runModel(arena, c.chunk_size, c.max_live, c.steps, seed, true);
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
  // One spare of each of the two sizes at most.
  EXPECT_LE(arena.mappedChunks(), 2u);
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

TEST(PageBufferArenaModel, PagesLeftByTheRecyclerGiveTheirChunksBack) {
  // Page locks take their buffers from the shared arena; when the recycler
  // lets them go (a smaller capacity, a clear, its end), the emptied chunks
  // are unmapped, whatever order the locks went in, but for one spare until
  // a clear. A spare lent to the system at the recycler's end comes back
  // with the bytes the next pages need.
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
  auto fill = [&](CacheRecycler& recycler) {
    std::vector<std::uint64_t> pages(3000);
    for (std::size_t i = 0; i < pages.size(); ++i) pages[i] = i * 7 % 3001;
    for (const std::uint64_t page : pages) {
      auto lock = std::make_shared<DP_Lock>(context, page * kPage, kPage, AccessOptions::read, 1, 1, nullptr);
      EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(lock->getBuffer()) % 16);
      recycler.update(lock);
    }
  };
  {
    CacheRecycler recycler(3000 * usage, &meter);
    fill(recycler);
    // 3000 pages of 4 KiB fill at least six chunks.
    EXPECT_GE(arena.mappedChunks(), before + 6);
    recycler.setCapacity(200 * usage);
    // The last pages read, and the spare.
    EXPECT_LE(arena.mappedChunks(), before + 3);
    recycler.clear();
    EXPECT_EQ(before, arena.mappedChunks());
    fill(recycler);
  }
  EXPECT_EQ(before + 1, arena.mappedChunks());
  {
    // Pages read from a lent spare: zero as the storage gave them, then
    // written and read back.
    CacheRecycler recycler(100 * usage, &meter);
    std::vector<std::shared_ptr<DP_Lock>> held;
    for (std::uint64_t page = 0; page < 100; ++page) {
      held.push_back(std::make_shared<DP_Lock>(context, page * kPage, kPage, AccessOptions::read, 1, 1, nullptr));
      const std::byte* bytes = held.back()->getBuffer();
      ASSERT_TRUE(std::all_of(bytes, bytes + kPage, [](std::byte b) { return b == std::byte{0}; }));
      std::memset(held.back()->getBuffer(), static_cast<int>(page + 1), kPage);
    }
    EXPECT_EQ(before + 1, arena.mappedChunks());
    for (std::uint64_t page = 0; page < 100; ++page) {
      const std::byte* bytes = held[page]->getBuffer();
      ASSERT_TRUE(std::all_of(bytes, bytes + kPage, [&](std::byte b) { return b == std::byte(page + 1); }));
    }
  }
  arena.releaseSpares();
  EXPECT_EQ(before, arena.mappedChunks());
}

}  // namespace
}  // namespace kvl

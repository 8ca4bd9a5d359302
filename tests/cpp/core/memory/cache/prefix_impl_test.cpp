#include <gtest/gtest.h>

#include "support/PrefixBytes.hpp"

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/memory/cache/CacheRecycler.hpp"
#include "core/memory/cache/PrefixCache.hpp"
#include "core/memory/cache/PrefixImpl.hpp"
#include "core/memory/cache/PrefixViewImpl.hpp"
#include "core/utils/Exception.hpp"
#include "support/Threads.hpp"
#include "support/VersionedStorage.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using test::VersionedStorage;
using test::Bytes;
using test::get;
using test::pattern;
using test::put;

constexpr std::uint64_t kPage = 4096;
constexpr AccessFlags kRead = AccessOptions::read;
constexpr AccessFlags kReadWrite = AccessOptions::read | AccessOptions::write;

class PrefixTest : public ::testing::Test {
protected:
  std::shared_ptr<PrefixImpl> open(std::shared_ptr<VersionedStorage> over) {
    return std::make_shared<PrefixImpl>("pfx", &meter, &recycler, std::move(over));
  }
  // Lets go of every clean cached lock, as the workspace's clearCache does.
  void dropCache(PrefixImpl& prefix) {
    recycler.clear();
    prefix.cleanup(true);
  }

  std::shared_ptr<VersionedStorage> storage = std::make_shared<VersionedStorage>(kPage);
  std::atomic<std::uint64_t> meter{0};
  CacheRecycler recycler{64 << 20, &meter};
};

TEST_F(PrefixTest, StateNumbersAndSnapshotsOfANewPrefix) {
  auto prefix = open(storage);
  EXPECT_EQ(1u, prefix->getStateNum(false));
  EXPECT_EQ(0u, prefix->getStateNum(true));
  EXPECT_EQ("Unable to create snapshot, no data transaction yet\n",
            test::messageOf<InputException>([&] { prefix->getSnapshot(std::nullopt); }));

  put(*prefix, 0, pattern(100, 1));
  EXPECT_EQ(2u, prefix->commit(nullptr));
  EXPECT_EQ(2u, prefix->getStateNum(false));
  EXPECT_EQ(1u, prefix->getSnapshot(std::nullopt)->getStateNum(false));
  EXPECT_EQ(1u, prefix->getSnapshot(1)->getStateNum(true));
  for (std::uint32_t bad : {0u, 2u, 3u}) {
    EXPECT_EQ("Requested state number is not available (pfx): " + std::to_string(bad) + "\n",
              test::messageOf<InputException>([&] { prefix->getSnapshot(bad); }));
  }
  // Nothing dirty, nothing flushed: the state stays.
  EXPECT_EQ(2u, prefix->commit(nullptr));
  EXPECT_EQ(2u, prefix->getStateNum(false));

  // A reader is at the last committed state and may view it.
  auto reader = open(storage->openReader());
  EXPECT_EQ(AccessType::READ_ONLY, reader->getAccessType());
  EXPECT_EQ(1u, reader->getStateNum(false));
  EXPECT_EQ(1u, reader->getStateNum(true));
  EXPECT_EQ(1u, reader->getSnapshot(1)->getStateNum(false));
  EXPECT_EQ(1u, reader->getSnapshot(std::nullopt)->getStateNum(false));
  EXPECT_EQ("Requested state number is not available (pfx): 2\n",
            test::messageOf<InputException>([&] { reader->getSnapshot(2); }));
}

TEST_F(PrefixTest, TheRangeChoosesTheLockKind) {
  enum Kind { kPageLock, kBoundary, kWide };
  struct Case {
    const char* what;
    std::uint64_t address;
    std::uint64_t size;
    AccessFlags access;
    Kind kind;
    std::int64_t residual_page; // wide locks: page of the residual, or -1
  };
  const AccessFlags write_only = AccessOptions::write;
  const Case cases[] = {
      {"boundary", 4090, 16, kReadWrite, kBoundary, -1},
      {"inside a page", 0, 16, AccessOptions::write, kPageLock, -1},
      {"whole page, write only", 2 * kPage, kPage, write_only, kPageLock, -1},
      {"two aligned pages", 4 * kPage, 2 * kPage, kReadWrite, kWide, -1},
      {"two and a half pages", 8 * kPage, 2 * kPage + kPage / 2, kReadWrite, kWide, 10},
      {"three pages from inside a page", 12 * kPage + 100, 3 * kPage, kReadWrite, kBoundary, -1},
  };
  auto prefix = open(storage);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t reads = storage->reads();
    MemLock mapped = prefix->mapRange(c.address, c.size, c.access);
    ResourceLock* lock = mapped.lock().get();
    EXPECT_EQ(c.address, lock->addressOf(mapped.data()));
    // The lock covers the whole request: writing all of it stays inside.
    EXPECT_LE(lock->addressOf(mapped.data()) + c.size, lock->getAddress() + lock->getSize());
    std::memset(mapped.data(), 0x7e, c.size);
    switch (c.kind) {
      case kPageLock: {
        auto* page = dynamic_cast<DP_Lock*>(lock);
        ASSERT_TRUE(page && !dynamic_cast<WideLock*>(lock));
        EXPECT_EQ(kPage, page->getSize());
        break;
      }
      case kBoundary: {
        auto* boundary = dynamic_cast<BoundaryLock*>(lock);
        ASSERT_TRUE(boundary);
        EXPECT_EQ(c.address, boundary->getAddress());
        EXPECT_EQ(c.size, boundary->getSize());
        // A range past the next page rests on the wide lock of its tail.
        EXPECT_EQ(c.size > kPage, dynamic_cast<WideLock*>(boundary->getSecond().get()) != nullptr);
        break;
      }
      case kWide: {
        auto* wide = dynamic_cast<WideLock*>(lock);
        ASSERT_TRUE(wide);
        EXPECT_EQ(c.size, wide->getSize());
        if (c.residual_page < 0) {
          EXPECT_FALSE(wide->getResidual());
        } else {
          ASSERT_TRUE(wide->getResidual());
          EXPECT_EQ(static_cast<std::uint64_t>(c.residual_page) * kPage, wide->getResidual()->getAddress());
        }
        break;
      }
    }
    // Nothing was ever written: every range starts zero-filled and nothing
    // is read from storage.
    EXPECT_EQ(reads, storage->reads());
    // (A boundary lock's page locks carry the flag.)
    EXPECT_EQ(c.kind != kBoundary, lock->getAccessOptions()[AccessOptions::create]);
  }
  // Over stored content, a write inside a page reads it first; a write-only
  // whole page does not.
  put(*prefix, 30 * kPage, pattern(kPage, 1));
  put(*prefix, 31 * kPage, pattern(kPage, 2));
  prefix->commit(nullptr);
  dropCache(*prefix);
  MemLock part = prefix->mapRange(30 * kPage, 16, AccessOptions::write);
  EXPECT_TRUE(part.lock()->getAccessOptions()[AccessOptions::read]);
  EXPECT_EQ(pattern(16, 1), Bytes(part.data(), part.data() + 16));
  const std::size_t reads = storage->reads();
  MemLock whole = prefix->mapRange(31 * kPage, kPage, write_only);
  EXPECT_EQ(reads, storage->reads());
  EXPECT_FALSE(whole.lock()->getAccessOptions()[AccessOptions::read]);
  EXPECT_FALSE(whole.lock()->getAccessOptions()[AccessOptions::create]);
}

TEST_F(PrefixTest, AtomicSectionWorksOnASecondVersion) {
  auto prefix = open(storage);
  put(*prefix, 0, pattern(kPage, 1));
  prefix->beginAtomic();
  EXPECT_EQ(1u, prefix->getStateNum(false));
  put(*prefix, 0, pattern(kPage, 2));
  PrefixCache& cache = prefix->getCache();
  std::uint32_t found = 0;
  auto below = cache.findPage(0, 1, kRead, found);
  auto inside = cache.findPage(0, 2, kRead, found);
  ASSERT_TRUE(below && inside);
  EXPECT_NE(below, inside);
  EXPECT_EQ(pattern(kPage, 1), Bytes(below->getBuffer(), below->getBuffer() + kPage));
  EXPECT_EQ(pattern(kPage, 2), get(*prefix, 0, kPage));
  prefix->endAtomic();
  EXPECT_EQ(1u, prefix->getStateNum(false));
  // One version left, at 1, with the section's bytes.
  EXPECT_EQ(below, cache.findPage(0, 2, kRead, found));
  EXPECT_EQ(pattern(kPage, 2), get(*prefix, 0, kPage));
  EXPECT_EQ(2u, prefix->commit(nullptr));
  EXPECT_EQ(pattern(kPage, 2), storage->pageAt(0, 1));
}

TEST_F(PrefixTest, StatisticsReportDirtyBytesAndPages) {
  auto prefix = open(storage);
  put(*prefix, 0, pattern(10, 1));            // zero base: counts as copy-on-write
  put(*prefix, 2 * kPage, pattern(3 * kPage, 2));  // a wide lock of three pages
  std::vector<std::string> names;
  std::vector<std::uint64_t> values;
  prefix->getStats([&](const std::string& name, std::uint64_t value) {
    names.push_back(name);
    values.push_back(value);
  });
  EXPECT_EQ((std::vector<std::string>{"dirty_cache_bytes", "dirty_dp_total", "dirty_dp_cow"}), names);
  ASSERT_EQ(3u, values.size());
  EXPECT_EQ(prefix->getDirtySize(), values[0]);
  EXPECT_EQ(meter.load(), values[0]);
  EXPECT_EQ(4u, values[1]);
  EXPECT_EQ(4u, values[2]);
  EXPECT_THROW(prefix->getStats({}), std::bad_function_call);
  prefix->commit(nullptr);
  EXPECT_EQ(0u, prefix->getDirtySize());
}

// A wide lock's write-back skips its unchanged pages, so the pages of a
// record last changed in one of them carry different states.
TEST_F(PrefixTest, RecordChangedInItsMiddlePageReadsBackUncached) {
  const std::uint64_t address = 4 * kPage;
  Bytes record = pattern(3 * kPage, 1);
  auto prefix = open(storage);
  put(*prefix, address, record);
  ASSERT_EQ(2u, prefix->commit(nullptr));
  {
    MemLock lock = prefix->mapRange(address, record.size(), kReadWrite);
    for (std::uint64_t i = kPage + 10; i < kPage + 20; ++i) record[i] = lock.data()[i] = std::byte{0xee};
    lock.setDirtyRange(lock.data() + kPage + 10, 10);
  }
  ASSERT_EQ(3u, prefix->commit(nullptr));
  ASSERT_EQ((std::vector<std::uint32_t>{1}), storage->versionsOf(4));
  ASSERT_EQ((std::vector<std::uint32_t>{1, 2}), storage->versionsOf(5));
  ASSERT_EQ((std::vector<std::uint32_t>{1}), storage->versionsOf(6));

  dropCache(*prefix);
  EXPECT_EQ(record, get(*prefix, address, record.size()));
  // So do a reopened prefix, a snapshot of state 2 and a write after the
  // drop (which reads the range first).
  EXPECT_EQ(record, get(*open(storage), address, record.size()));
  EXPECT_EQ(record, get(*prefix->getSnapshot(2), address, record.size()));
  dropCache(*prefix);
  put(*prefix, address + 5, pattern(5, 9));
  std::memcpy(record.data() + 5, pattern(5, 9).data(), 5);
  prefix->commit(nullptr);
  EXPECT_EQ(record, storage->bytesAt(address, record.size(), 3));
}

// A page is reached through a page lock, then (its space reused by a record
// of several pages) written whole through a wide lock, then through a page
// lock again, and the other way round: each kind builds on the other's newer
// version, never on its own older one, in the cache and in storage.
TEST_F(PrefixTest, PageAndWideVersionsOfOnePageFollowEachOther) {
  auto prefix = open(storage);
  Bytes page = pattern(kPage, 1);
  auto change = [&](std::uint64_t offset, int seed) {
    const Bytes bytes = pattern(10, seed);
    put(*prefix, 9 * kPage + offset, bytes);
    std::memcpy(page.data() + offset, bytes.data(), bytes.size());
  };
  put(*prefix, 9 * kPage, page);
  prefix->commit(nullptr);
  change(100, 2);
  prefix->commit(nullptr);
  const Bytes wide = pattern(2 * kPage, 3);
  {
    // Written whole: nothing read first.
    MemLock lock = prefix->mapRange(8 * kPage, wide.size(), AccessFlags(AccessOptions::write));
    std::memcpy(lock.setDirty(), wide.data(), wide.size());
  }
  page.assign(wide.begin() + kPage, wide.end());
  const std::uint32_t wide_state = prefix->commit(nullptr) - 1;
  change(200, 4);
  const std::uint32_t page_state = prefix->commit(nullptr) - 1;
  EXPECT_EQ(page, get(*prefix, 9 * kPage, kPage));
  EXPECT_EQ(page, storage->bytesAt(9 * kPage, kPage, page_state));
  // The wide range again, read after the page lock's change.
  Bytes range = wide;
  std::memcpy(range.data() + kPage, page.data(), kPage);
  EXPECT_EQ(range, get(*prefix, 8 * kPage, 2 * kPage));
  EXPECT_EQ(wide, get(*prefix->getSnapshot(wide_state), 8 * kPage, 2 * kPage));
}

TEST_F(PrefixTest, RangeFromInsideAPageOverThreePagesKeepsItsNeighbours) {
  const std::uint64_t start = 100;
  const std::uint64_t size = 2 * kPage + 500;  // pages 0 to 2, ends at 2 × page + 600
  const Bytes head = pattern(start, 3);
  const Bytes tail = pattern(200, 4);
  Bytes record = pattern(size, 5);
  auto prefix = open(storage);
  put(*prefix, 0, head);
  put(*prefix, start, record);
  put(*prefix, start + size, tail);
  ASSERT_EQ(2u, prefix->commit(nullptr));
  EXPECT_EQ(head, storage->bytesAt(0, start, 1));
  EXPECT_EQ(record, storage->bytesAt(start, size, 1));
  EXPECT_EQ(tail, storage->bytesAt(start + size, tail.size(), 1));

  // Neighbours and the record changed independently, the record in its
  // first and last page only.
  const Bytes head2 = pattern(start, 6);
  put(*prefix, 0, head2);
  {
    MemLock lock = prefix->mapRange(start, size, kReadWrite);
    for (std::uint64_t i : {std::uint64_t{0}, size - 1}) {
      record[i] = lock.data()[i] = std::byte{0x42};
      lock.setDirtyRange(lock.data() + i, 1);
    }
  }
  ASSERT_EQ(3u, prefix->commit(nullptr));
  EXPECT_EQ(head2, storage->bytesAt(0, start, 2));
  EXPECT_EQ(record, storage->bytesAt(start, size, 2));
  EXPECT_EQ(tail, storage->bytesAt(start + size, tail.size(), 2));
  dropCache(*prefix);
  EXPECT_EQ(record, get(*prefix, start, size));
  EXPECT_EQ(record, get(*prefix->getSnapshot(2), start, size));
}

TEST_F(PrefixTest, BoundaryLockHeldAcrossTheMergeReachesTheMergedVersion) {
  auto prefix = open(storage);
  put(*prefix, 0, pattern(kPage, 1));
  put(*prefix, kPage, pattern(kPage, 2));
  // Page locks alive at the writing state: the merge folds the section's
  // versions into them.
  MemLock first = prefix->mapRange(0, kPage, kRead);
  MemLock second = prefix->mapRange(kPage, kPage, kRead);
  prefix->beginAtomic();
  MemLock boundary = prefix->mapRange(kPage - 6, 16, kReadWrite);
  std::memset(boundary.data(), 0xab, 16);
  boundary.setDirtyRange(boundary.data(), 16);
  prefix->endAtomic();
  // The user still holds the boundary lock: its bytes are in the merged
  // page versions all the same.
  EXPECT_EQ(Bytes(16, std::byte{0xab}), get(*prefix, kPage - 6, 16));
  EXPECT_EQ(Bytes(6, std::byte{0xab}), Bytes(first.data() + kPage - 6, first.data() + kPage));
  prefix->commit(nullptr);
  EXPECT_EQ(Bytes(16, std::byte{0xab}), storage->bytesAt(kPage - 6, 16, 1));
}

TEST_F(PrefixTest, ReaderFollowsTheWritersCommits) {
  auto prefix = open(storage);
  put(*prefix, 0, pattern(kPage, 1));
  put(*prefix, 2 * kPage, pattern(3 * kPage, 2));
  prefix->commit(nullptr);
  auto reader = open(storage->openReader());
  EXPECT_FALSE(reader->beginRefresh());
  EXPECT_EQ(pattern(kPage, 1), get(*reader, 0, kPage));
  MemLock wide = reader->mapRange(2 * kPage, 3 * kPage, kRead);  // stays cached

  // The writer changes the page and the middle page of the wide range only.
  put(*prefix, 0, pattern(kPage, 3));
  Bytes range = pattern(3 * kPage, 2);
  std::memset(range.data() + kPage + 7, 0x99, 3);
  put(*prefix, 2 * kPage + kPage + 7, Bytes(3, std::byte{0x99}));
  prefix->commit(nullptr);
  ASSERT_EQ((std::vector<std::uint32_t>{1}), storage->versionsOf(2));

  EXPECT_NE(0u, reader->refresh());
  EXPECT_EQ(2u, reader->getStateNum(false));
  EXPECT_EQ(pattern(kPage, 3), get(*reader, 0, kPage));
  EXPECT_EQ(range, get(*reader, 2 * kPage, 3 * kPage));
  // The old mapping still shows state 1.
  EXPECT_EQ(pattern(3 * kPage, 2), Bytes(wide.data(), wide.data() + 3 * kPage));
}

TEST_F(PrefixTest, ConcurrentReadersShareTheCache) {
  // 64 committed pages; a recycler too small for them, so readers keep
  // evicting and rebuilding locks while others map the same pages.
  constexpr std::uint64_t kPages = 64;
  {
    auto writer = open(storage);
    put(*writer, 0, pattern(kPages * kPage, 1));
    writer->commit(nullptr);
  }
  const Bytes all = pattern(kPages * kPage, 1);
  // Records of every kind laid out one after the other, as an allocator
  // would: a range is always mapped with the same size.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> records;
  const std::uint64_t sizes[] = {100, 5000, kPage, 3 * kPage, 9000, 64, 300, 7000, 2 * kPage + 10};
  for (std::uint64_t address = 0, k = 0; address + 3 * kPage < kPages * kPage; ++k) {
    const std::uint64_t size = sizes[k % std::size(sizes)];
    records.emplace_back(address, size);
    address += size + (k % 3 == 0 ? 0 : 17);
  }
  CacheRecycler small(8 * kPage, &meter);
  auto prefix = std::make_shared<PrefixImpl>("pfx", &meter, &small, storage->openReader());
  test::runThreads(4, [&](std::size_t id) {
    std::uint64_t seed = id * 7919 + 1;
    for (int i = 0; i < 3000; ++i) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      const auto [address, size] = records[(seed >> 33) % records.size()];
      MemLock lock = prefix->mapRange(address, size, kRead);
      if (std::memcmp(lock.data(), all.data() + address, size) != 0) {
        ADD_FAILURE() << "wrong bytes at " << address << " + " << size;
        return;
      }
    }
  });
}

// A page and a wide range rewritten over many commits while a reader holds
// the committed version, as live objects hold their records: each write
// copies that version. Once the readers let go, every lock is the
// recycler's alone and clearing it frees them all; a committed version that
// kept the one it was copied from would keep the whole history alive behind
// the newest, one version per commit, out of the recycler's reach.
TEST_F(PrefixTest, CommittedVersionsLetGoOfTheVersionsTheyWereCopiedFrom) {
  struct Range {
    std::uint64_t address;
    std::uint64_t size;
  };
  const Range ranges[] = {{0, kPage}, {4 * kPage, 2 * kPage}, {8 * kPage, 2 * kPage + 100}};
  auto prefix = open(storage);
  for (const Range& r : ranges) put(*prefix, r.address, pattern(r.size, 0));
  prefix->commit(nullptr);
  for (int round = 1; round <= 40; ++round) {
    std::vector<MemLock> held;
    for (const Range& r : ranges) held.push_back(prefix->mapRange(r.address, r.size, kRead));
    for (const Range& r : ranges) put(*prefix, r.address, pattern(r.size, round));
    held.clear();
    prefix->commit(nullptr);
  }
  recycler.clear();
  EXPECT_EQ(0u, recycler.size());
  for (const Range& r : ranges) EXPECT_EQ(pattern(r.size, 40), get(*prefix, r.address, r.size));
  for (const Range& r : ranges) EXPECT_EQ(pattern(r.size, 40), storage->bytesAt(r.address, r.size, 41));
}

// Open and close cycles of a prefix (and of views on it) leave nothing in
// the recycler: the locks a closed prefix or view built go with it, those a
// view borrowed stay with the prefix, and a mapping held across the close
// still reads its bytes.
TEST_F(PrefixTest, ClosingTakesTheLocksItBuiltOutOfTheRecycler) {
  {
    auto writer = open(storage);
    put(*writer, 0, pattern(12 * kPage, 1));
    writer->commit(nullptr);
    put(*writer, 0, pattern(kPage, 2));
    writer->commit(nullptr);
    writer->close(nullptr);
  }
  EXPECT_EQ(0u, recycler.size());
  Bytes stored = pattern(12 * kPage, 1);
  std::memcpy(stored.data(), pattern(kPage, 2).data(), kPage);
  const Bytes page3(stored.begin() + 3 * kPage, stored.begin() + 4 * kPage);
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    auto prefix = open(storage);
    EXPECT_EQ(stored, get(*prefix, 0, 12 * kPage));
    EXPECT_EQ(page3, get(*prefix, 3 * kPage, kPage));
    put(*prefix, 20 * kPage + 10, pattern(kPage, cycle + 3));
    const std::uint64_t prefix_bytes = recycler.size();
    EXPECT_NE(0u, prefix_bytes);

    // A view of state 1 builds its own lock of page 0 (the prefix holds
    // state 2 there) and borrows the prefix's version of page 3.
    auto view = prefix->getSnapshot(1);
    EXPECT_EQ(pattern(kPage, 1), get(*view, 0, kPage));
    MemLock borrowed = view->mapRange(3 * kPage, kPage, kRead);
    EXPECT_TRUE(borrowed.lock()->getFlags() & ResourceLock::VIEW_SHARED);
    EXPECT_LT(prefix_bytes, recycler.size());
    view->close(nullptr);
    EXPECT_EQ(prefix_bytes, recycler.size());

    prefix->commit(nullptr);
    MemLock kept = prefix->mapRange(6 * kPage, 64, kRead);
    prefix->close(nullptr);
    EXPECT_EQ(0u, recycler.size());
    EXPECT_EQ(Bytes(stored.begin() + 6 * kPage, stored.begin() + 6 * kPage + 64), Bytes(kept.data(), kept.data() + 64));
    EXPECT_EQ(page3, Bytes(borrowed.data(), borrowed.data() + kPage));
  }
}

class ViewTest : public PrefixTest {
protected:
  // Page 0 written at states 1 to 5 (value = state), the range of pages 2 to
  // 4 at 1 and changed in its middle page at 4.
  void SetUp() override {
    prefix = open(storage);
    for (std::uint8_t state = 1; state <= 5; ++state) {
      put(*prefix, 0, Bytes(kPage, std::byte{state}));
      if (state == 1) put(*prefix, 2 * kPage, pattern(3 * kPage, 1));
      if (state == 4) put(*prefix, 3 * kPage, Bytes(kPage, std::byte{4}));
      ASSERT_EQ(state + 1u, prefix->commit(nullptr));
    }
  }
  Bytes range(std::uint32_t state) const {
    Bytes out = pattern(3 * kPage, 1);
    if (state >= 4) std::memset(out.data() + kPage, 4, kPage);
    return out;
  }

  std::shared_ptr<PrefixImpl> prefix;
};

TEST_F(ViewTest, KeepsReadingItsStateWhileThePrefixWrites) {
  auto view = prefix->getSnapshot(5);
  EXPECT_EQ(5u, view->getStateNum(false));
  EXPECT_EQ(5u, view->getStateNum(true));
  // The prefix holds page 0 at exactly 5: the view shares that buffer.
  MemLock shared = view->mapRange(0, kPage, kRead);
  EXPECT_EQ(prefix->mapRange(0, kPage, kRead).data(), shared.data());
  EXPECT_TRUE(shared.lock()->getFlags() & ResourceLock::VIEW_SHARED);

  put(*prefix, 0, Bytes(kPage, std::byte{6}));
  put(*prefix, 3 * kPage, Bytes(kPage, std::byte{6}));
  // The prefix's write made a copy instead of moving the shared version.
  EXPECT_NE(prefix->mapRange(0, kPage, kRead).data(), shared.data());
  EXPECT_EQ(Bytes(kPage, std::byte{5}), get(*view, 0, kPage));
  EXPECT_EQ(range(5), get(*view, 2 * kPage, 3 * kPage));
  prefix->commit(nullptr);
  dropCache(*prefix);
  EXPECT_EQ(Bytes(kPage, std::byte{5}), get(*view, 0, kPage));
  EXPECT_EQ(range(5), get(*view, 2 * kPage, 3 * kPage));
  // Older states, read from storage through fresh views.
  for (std::uint32_t state : {1u, 3u, 4u}) {
    auto old = prefix->getSnapshot(state);
    EXPECT_EQ(Bytes(kPage, static_cast<std::byte>(state)), get(*old, 0, kPage));
    EXPECT_EQ(range(state), get(*old, 2 * kPage, 3 * kPage));
  }
}

TEST_F(ViewTest, MapsReadOnlyAndRefusesWhatASnapshotCannotDo) {
  auto view = prefix->getSnapshot(3);
  MemLock mapped = view->mapRange(0, 64, kReadWrite);
  EXPECT_FALSE(mapped.lock()->getAccessOptions()[AccessOptions::write]);
  EXPECT_EQ(Bytes(64, std::byte{3}), Bytes(mapped.data(), mapped.data() + 64));
  EXPECT_EQ(AccessType::READ_ONLY, view->getAccessType());
  EXPECT_EQ(0u, view->getDirtySize());

  const std::pair<const char*, std::function<void()>> refusals[] = {
      {"PrefixViewImpl::commit: cannot commit snapshot\n", [&] { view->commit(nullptr); }},
      {"PrefixViewImpl::getSnapshot: cannot create snapshot from snapshot\n",
       [&] { view->getSnapshot(std::nullopt); }},
      {"PrefixViewImpl::getLastUpdated: cannot get last updated timestamp from snapshot\n",
       [&] { view->getLastUpdated(); }},
      {"Atomic operations not supported by this prefix implementation\n", [&] { view->beginAtomic(); }},
  };
  for (const auto& [message, call] : refusals) {
    EXPECT_EQ(message, test::messageOf<InternalException>(call));
  }
  // A page with no version at or below the view's state cannot be read.
  put(*prefix, 20 * kPage, pattern(10, 1));
  prefix->commit(nullptr);
  EXPECT_THROW(get(*view, 20 * kPage, 10), IOException);
}

}  // namespace
}  // namespace kvl

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "core/memory/cache/CacheRecycler.hpp"
#include "core/memory/cache/PageMap.hpp"
#include "core/memory/cache/PrefixCache.hpp"
#include "core/utils/Exception.hpp"
#include "support/VersionedStorage.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using test::VersionedStorage;
using Bytes = std::vector<std::byte>;

constexpr std::uint64_t kPage = 256;
constexpr AccessOptions kRead = AccessOptions::read;
constexpr AccessOptions kWrite = AccessOptions::write;

Bytes filled(std::uint64_t size, std::uint8_t value) { return Bytes(size, std::byte{value}); }

class Cache : public ::testing::Test {
protected:
  // A page version at `state` in storage, filled with `value`.
  void store(std::uint64_t page, std::uint32_t state, std::uint8_t value) {
    storage.write(page * kPage, state, kPage, filled(kPage, value).data());
  }
  std::shared_ptr<DP_Lock> blank(std::uint64_t page, std::uint32_t state) {
    return cache.createPage(page, 0, state, AccessFlags(kWrite), nullptr);
  }

  VersionedStorage storage{kPage};
  std::atomic<std::uint64_t> meter{0};
  CacheRecycler recycler{1 << 20, &meter};
  PrefixCache cache{storage, &recycler, &meter};
};

TEST(PageMapTest, FindsTheNewestVersionAtOrBelowTheState) {
  PageMap<DP_Lock> map(8);
  VersionedStorage storage(kPage);
  StorageContext context{nullptr, &storage};
  auto at = [&](std::uint64_t page) {
    return std::make_shared<DP_Lock>(context, page << 8, kPage, AccessFlags(), 0, 0, nullptr);
  };
  auto v3 = at(4);
  auto v7 = at(4);
  auto other = at(5);
  map.insert(3, v3);
  map.insert(7, v7);
  map.insert(1, other);
  struct Case {
    std::uint32_t state;
    bool found;
    std::uint32_t found_state;
  };
  for (Case c : {Case{5, true, 3}, Case{7, true, 7}, Case{9, true, 7}, Case{2, false, 0}, Case{3, true, 3}}) {
    SCOPED_TRACE(c.state);
    std::uint32_t found = 0;
    std::shared_ptr<DP_Lock> lock;
    EXPECT_EQ(c.found, map.find(4, c.state, found, lock));
    if (c.found) {
      EXPECT_EQ(c.found_state, found);
      EXPECT_EQ(c.found_state == 3 ? v3 : v7, lock);
    }
  }
  // Page 3 has nothing, though page 4 and 5 entries lie around its keys.
  std::uint32_t found = 0;
  std::shared_ptr<DP_Lock> lock;
  EXPECT_FALSE(map.find(3, 100, found, lock));
  EXPECT_EQ("Attempt to erase non-existing lock from PageMap\n",
            test::messageOf<InternalException>([&] { map.erase(4, 5); }));
}

TEST(PageMapTest, CleanupDropsOnlyExpiredEntriesBelowTheOldestLiveOne) {
  PageMap<DP_Lock> map(8);
  VersionedStorage storage(kPage);
  StorageContext context{nullptr, &storage};
  auto at = [&](std::uint64_t page) {
    return std::make_shared<DP_Lock>(context, page << 8, kPage, AccessFlags(), 0, 0, nullptr);
  };
  auto alive5 = at(1);
  map.insert(3, at(1));  // expires at once
  map.insert(5, alive5);
  map.insert(7, at(1));
  map.insert(2, at(2));  // another page: 2 and 12 expired, nothing alive
  map.insert(12, at(2));
  map.cleanup(10);
  std::uint32_t found = 0;
  std::shared_ptr<DP_Lock> lock;
  EXPECT_FALSE(map.find(1, 4, found, lock));      // 3 is gone
  EXPECT_TRUE(map.find(1, 7, found, lock));       // 7 stays above the live 5
  EXPECT_EQ(7u, found);
  EXPECT_FALSE(map.find(2, 5, found, lock));      // 2 is gone
  EXPECT_TRUE(map.find(2, 12, found, lock));      // 12 is newer than 10
  EXPECT_EQ(3u, map.size());
}

// A commit's clean-up looks at the pages given an entry since the last
// one; when more entries were set than the map holds, at every page.
TEST(PageMapTest, CleanupOfTheNotedPagesReachesThoseSetSinceTheLastOne) {
  PageMap<DP_Lock> map(8);
  VersionedStorage storage(kPage);
  StorageContext context{nullptr, &storage};
  auto at = [&](std::uint64_t page) {
    return std::make_shared<DP_Lock>(context, page << 8, kPage, AccessFlags(), 0, 0, nullptr);
  };
  std::vector<std::shared_ptr<DP_Lock>> held;
  for (std::uint64_t page = 1; page <= 4; ++page) {
    held.push_back(at(page));
    map.insert(2, held.back());
  }
  map.cleanupNoted(2);
  EXPECT_EQ(4u, map.size());
  held.clear();
  // All four expired; only page 3 is set again since.
  map.insert(3, at(3));
  map.cleanupNoted(5);
  std::uint32_t found = 0;
  std::shared_ptr<DP_Lock> lock;
  EXPECT_FALSE(map.find(3, 5, found, lock));
  for (std::uint64_t page : {1u, 2u, 4u}) EXPECT_TRUE(map.find(page, 5, found, lock)) << page;
  EXPECT_EQ(3u, map.size());
  // Page 4 set again and again, more often than the map has entries: every
  // page is looked at.
  for (std::uint32_t state = 10; state < 20; ++state) {
    map.insert(state, at(4));
    map.erase(4, state);
  }
  map.cleanupNoted(20);
  EXPECT_EQ(0u, map.size());
  for (std::uint64_t page = 1; page <= 4; ++page) EXPECT_FALSE(map.find(page, 20, found, lock)) << page;
}

TEST_F(Cache, WriteMovesAnUnsharedCleanVersionInPlace) {
  // A clean version at 7, asked for with `write` at 8: moved when nobody but
  // the recycler holds it (or when it is rebuilt from storage), returned as
  // it is otherwise.
  enum Holder { kRecycler, kRebuilt, kUser, kView, kDirty };
  for (Holder h : {kRecycler, kRebuilt, kUser, kView, kDirty}) {
    SCOPED_TRACE(h);
    const std::uint64_t page = 10 + static_cast<std::uint64_t>(h);
    store(page, 7, 0x11);
    auto lock = cache.createPage(page, 7, 0, AccessFlags(kRead), nullptr);
    DP_Lock* const original = lock.get();
    if (h == kView) lock->setViewShared();
    if (h == kDirty) lock->setDirty();
    if (h != kUser) lock.reset();
    if (h == kRebuilt) recycler.clear();

    std::uint32_t found = 0;
    auto got = cache.findPage(page, 8, AccessFlags(kWrite) | kRead, found);
    ASSERT_TRUE(got);
    const bool moved = h == kRecycler || h == kRebuilt;
    EXPECT_EQ(moved ? 8u : 7u, found);
    EXPECT_EQ(moved ? 8u : 7u, got->getStateNum());
    if (h != kRebuilt) {
      EXPECT_EQ(original, got.get());
    }
    if (moved) {
      EXPECT_TRUE(got->isDirty());
      // Only the entry at 8 is left: a lookup at 7 finds nothing.
      std::uint32_t older = 0;
      EXPECT_FALSE(cache.findPage(page, 7, AccessFlags(kRead), older));
      // Its old content is the diff base now.
      EXPECT_EQ(0, std::memcmp(got->getDiffBase(), filled(kPage, 0x11).data(), kPage));
    }
  }
  cache.commit(nullptr);
}

TEST_F(Cache, InvalidateHidesTheVersionFromThatStateOn) {
  auto lock = blank(3, 7);
  cache.invalidate(3, 9);
  std::uint32_t found = 0;
  EXPECT_EQ(lock, cache.findPage(3, 8, AccessFlags(kRead), found));
  EXPECT_EQ(7u, found);
  EXPECT_FALSE(cache.findPage(3, 9, AccessFlags(kRead), found));
  EXPECT_FALSE(cache.findPage(3, 12, AccessFlags(kRead), found));
  // A page not cached at all records nothing.
  cache.invalidate(4, 9);
  EXPECT_FALSE(cache.findPage(4, 9, AccessFlags(kRead), found));
  // A new version at 9 replaces the null entry.
  auto fresh = blank(3, 9);
  EXPECT_EQ(fresh, cache.findPage(3, 10, AccessFlags(kRead), found));
}

TEST_F(Cache, InvalidateReachesWideLocksCoveringThePage) {
  // Three pages from page 20: a commit elsewhere rewrote only page 21.
  auto wide = cache.createRange(20, 3 * kPage, 0, 5, AccessFlags(kWrite), nullptr, nullptr);
  std::uint32_t found = 0;
  EXPECT_EQ(wide, cache.findRange(20, 23, 3 * kPage, 6, AccessFlags(kRead), found, nullptr).second);
  cache.invalidate(21, 6);
  EXPECT_FALSE(cache.findRange(20, 23, 3 * kPage, 6, AccessFlags(kRead), found, nullptr).second);
  EXPECT_EQ(wide, cache.findRange(20, 23, 3 * kPage, 5, AccessFlags(kRead), found, nullptr).second);
  // A page past its end leaves it alone.
  auto other = cache.createRange(30, 2 * kPage, 0, 5, AccessFlags(kWrite), nullptr, nullptr);
  cache.invalidate(32, 6);
  EXPECT_EQ(other, cache.findRange(30, 32, 2 * kPage, 6, AccessFlags(kRead), found, nullptr).second);
}

TEST_F(Cache, CommitCopiesBoundaryLocksBackAndDropsTheMapPast512Entries) {
  for (std::size_t count : {PrefixCache::kMaxBoundaryEntries, PrefixCache::kMaxBoundaryEntries + 1}) {
    SCOPED_TRACE(count);
    PrefixCache local(storage, nullptr, nullptr);
    std::vector<std::shared_ptr<DP_Lock>> pages;
    for (std::uint64_t p = 0; p <= count; ++p) {
      pages.push_back(local.createPage(p, 0, 1, AccessFlags(kWrite), nullptr));
    }
    std::vector<std::shared_ptr<BoundaryLock>> held;
    for (std::uint64_t p = 0; p < count; ++p) {
      std::uint32_t found = 0;
      held.push_back(local.findBoundary(p, p * kPage + 200, 100, 1, AccessFlags(kRead), found, pages[p],
                                        pages[p + 1]));
      ASSERT_TRUE(held.back());
    }
    BoundaryLock& first = *held.front();
    std::memset(first.getBuffer(), 0x5a, first.getSize());
    first.markModified(first.getAddress(), first.getAddress() + first.getSize());
    local.commit(nullptr);
    EXPECT_EQ(count > PrefixCache::kMaxBoundaryEntries ? 0u : count, local.getBoundaryMapSize());
    EXPECT_EQ(filled(56, 0x5a), storage.bytesAt(200, 56, 1));
    EXPECT_EQ(filled(44, 0x5a), storage.bytesAt(kPage, 44, 1));
  }
}

TEST_F(Cache, ARangeOfAnotherExtentIsNoVersionOfTheRequestedOne) {
  // Three pages at 40, live at 5; four pages, or three pages less ten bytes
  // (an address reused by another record), from the same first page find
  // nothing, whatever the access and state; the three-page range itself is
  // still found, also after its entry expired (rebuilt with its own extent).
  store(40, 4, 1);
  store(41, 4, 2);
  store(42, 4, 3);
  auto three = cache.createRange(40, 3 * kPage, 4, 0, AccessFlags(kRead), nullptr, nullptr);
  std::uint32_t found = 0;
  struct Case {
    std::uint64_t end_page;
    std::uint64_t size;
    std::uint32_t state;
    AccessFlags access;
  };
  for (Case c : {Case{44, 4 * kPage, 5, AccessFlags(kRead)}, Case{44, 4 * kPage, 4, AccessFlags(kWrite)},
                 Case{44, 4 * kPage, 6, AccessFlags(kWrite) | kRead}, Case{43, 3 * kPage - 10, 6, AccessFlags(kRead)}}) {
    SCOPED_TRACE(c.size);
    auto answer = cache.findRange(40, c.end_page, c.size, c.state, c.access, found, nullptr);
    EXPECT_FALSE(answer.first);
    EXPECT_FALSE(answer.second);
  }
  EXPECT_EQ(three, cache.findRange(40, 43, 3 * kPage, 6, AccessFlags(kRead), found, nullptr).second);
  three.reset();
  recycler.clear();
  auto rebuilt = cache.findRange(40, 43, 3 * kPage, 6, AccessFlags(kRead), found, nullptr).second;
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(3 * kPage, rebuilt->getSize());
  EXPECT_EQ(filled(kPage, 2), Bytes(rebuilt->getBuffer() + kPage, rebuilt->getBuffer() + 2 * kPage));
  // Expired, asked for with another extent: nothing, and nothing is read
  // (page 43 has no version in storage).
  rebuilt.reset();
  recycler.clear();
  auto answer = cache.findRange(40, 44, 4 * kPage, 6, AccessFlags(kRead), found, nullptr);
  EXPECT_FALSE(answer.second);
}

TEST_F(Cache, ExpiredPartialRangeAsksForItsResidual) {
  store(50, 3, 1);
  store(51, 3, 2);
  store(52, 3, 3);
  const std::uint64_t size = 2 * kPage + kPage / 2;
  auto residual = cache.createPage(52, 3, 0, AccessFlags(kRead), nullptr);
  auto wide = cache.createRange(50, size, 3, 0, AccessFlags(kRead), residual, nullptr);
  wide.reset();
  recycler.clear();
  std::uint32_t found = 0;
  auto answer = cache.findRange(50, 53, size, 3, AccessFlags(kRead), found, nullptr);
  EXPECT_TRUE(answer.first);
  EXPECT_FALSE(answer.second);
  answer = cache.findRange(50, 53, size, 3, AccessFlags(kRead), found, residual);
  ASSERT_TRUE(answer.second);
  Bytes expected = filled(kPage, 1);
  const Bytes second = filled(kPage, 2);
  const Bytes third = filled(kPage / 2, 3);
  expected.insert(expected.end(), second.begin(), second.end());
  expected.insert(expected.end(), third.begin(), third.end());
  EXPECT_EQ(expected, Bytes(answer.second->getBuffer(), answer.second->getBuffer() + size));
}

TEST_F(Cache, StatisticsCountDirtyPagesAndTheirDiffBases) {
  store(1, 1, 9);
  auto based = cache.createPage(1, 1, 2, AccessFlags(kRead) | kWrite, nullptr);  // read: has a base copy
  auto blank_page = blank(2, 2);                                                   // no base
  auto wide = cache.createRange(4, 3 * kPage, 0, 2, AccessFlags(kWrite) | AccessOptions::create, nullptr,
                                nullptr);
  for (PageLock* l : {static_cast<PageLock*>(based.get()), static_cast<PageLock*>(blank_page.get()),
                      static_cast<PageLock*>(wide.get())}) {
    l->setDirty();
  }
  EXPECT_EQ((std::pair<std::uint64_t, std::uint64_t>{5, 4}), cache.getCoWStats());
  EXPECT_EQ(meter.load(), cache.getDirtySize());
  EXPECT_EQ(based->memoryUsage() + blank_page->memoryUsage() + wide->memoryUsage(), cache.getDirtySize());
  cache.commit(nullptr);
  EXPECT_EQ(0u, cache.getDirtySize());
  EXPECT_EQ(0u, meter.load());
}

}  // namespace
}  // namespace kvl

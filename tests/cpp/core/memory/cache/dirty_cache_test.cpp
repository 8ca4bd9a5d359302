#include "core/memory/cache/DirtyCache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "core/memory/cache/DP_Lock.hpp"
#include "core/utils/Exception.hpp"
#include "support/RecordingStorage.hpp"

namespace kvl {
namespace {

using test::RecordingStorage;

constexpr std::uint64_t kPage = 256;
constexpr std::uint64_t kUsage = 2 * kPage + 160;

class DirtyCacheTest : public ::testing::Test {
protected:
  // A dirty page lock; `diffable` decides whether flush(1) can write it.
  std::shared_ptr<DP_Lock> dirtyPage(std::uint64_t page_num, bool diffable = true) {
    AccessFlags access = AccessOptions::write;
    if (diffable) access |= AccessOptions::create;
    auto lock = std::make_shared<DP_Lock>(context, page_num * kPage, kPage, access, 1, 1, nullptr);
    std::memset(lock->getBuffer(), static_cast<int>(page_num + 1), 4);
    lock->markModified(lock->getAddress(), lock->getAddress() + 4);
    return lock;
  }

  std::vector<std::uint64_t> queuedPages() {
    std::vector<std::uint64_t> out;
    cache.forEach([&](PageLock& lock) { out.push_back(lock.getAddress() / kPage); });
    return out;
  }

  RecordingStorage storage{kPage};
  std::atomic<std::uint64_t> meter{1000};  // other caches' bytes
  DirtyCache cache{kPage, &meter};
  StorageContext context{&cache, &storage};
};

TEST_F(DirtyCacheTest, FailedDiffFlushKeepsTheFailedLocksInOrder) {
  for (std::uint64_t p = 0; p < 6; ++p) dirtyPage(p, p % 2 == 1);
  EXPECT_EQ(6 * kUsage, cache.getSize());
  EXPECT_EQ(1000 + 6 * kUsage, meter.load());

  cache.flush(1);
  EXPECT_EQ((std::vector<std::uint64_t>{0, 2, 4}), queuedPages());
  EXPECT_EQ(3 * kUsage, cache.getSize());
  EXPECT_EQ(1000 + 3 * kUsage, meter.load());
  EXPECT_EQ(3u, storage.ops.size());

  cache.flushAll();
  EXPECT_EQ(0u, cache.count());
  EXPECT_EQ(0u, cache.getSize());
  EXPECT_EQ(1000u, meter.load());
  EXPECT_EQ(6u, storage.ops.size());
  for (std::uint64_t p = 0; p < 6; ++p) EXPECT_EQ(std::byte(p + 1), storage.content(p * kPage, 1)[0]);
}

TEST_F(DirtyCacheTest, FailedWriteKeepsTheRestQueued) {
  for (std::uint64_t p = 0; p < 3; ++p) dirtyPage(p);
  storage.failWrites = true;
  EXPECT_THROW(cache.flush(1), IOException);
  EXPECT_THROW(cache.flushAll(), IOException);
  EXPECT_EQ((std::vector<std::uint64_t>{0, 1, 2}), queuedPages());
  EXPECT_EQ(3 * kUsage, cache.getSize());
  storage.failWrites = false;
  cache.flush(1);
  EXPECT_EQ(0u, cache.count());
  EXPECT_EQ(1000u, meter.load());
}

// A lock is in use while anybody holds it besides the queue and, when it is
// RECYCLED, the recycler. A lock that the recycler refused (too large for it)
// is held only by the queue and its user: the use count alone (2) would call
// it unused and write it back while the user still writes through it.
TEST_F(DirtyCacheTest, FlushDirtySkipsLocksInUse) {
  auto refused = dirtyPage(0);  // a user holds it; the recycler refused it
  auto recycler_ref = dirtyPage(1);  // only the recycler holds it
  recycler_ref->setRecycled(true);
  auto recycler_ref2 = dirtyPage(2);  // the recycler and a user
  recycler_ref2->setRecycled(true);
  auto user = recycler_ref2;
  dirtyPage(3);  // nobody but the queue

  EXPECT_EQ(0u, cache.flushDirty(0));
  EXPECT_EQ(4u, cache.count());

  EXPECT_EQ(2 * kUsage, cache.flushDirty(10 * kUsage));
  EXPECT_EQ((std::vector<std::uint64_t>{0, 2}), queuedPages());
  EXPECT_TRUE(refused->isDirty());
  EXPECT_FALSE(recycler_ref->isDirty());
  EXPECT_EQ(2 * kUsage, cache.getSize());
  EXPECT_EQ(1000 + 2 * kUsage, meter.load());
  EXPECT_EQ(storage.content(kPage, 4), std::vector<std::byte>(4, std::byte{2}));
}

TEST_F(DirtyCacheTest, FlushDirtyStopsOnceTheLimitIsReached) {
  for (std::uint64_t p = 0; p < 4; ++p) dirtyPage(p);
  EXPECT_EQ(2 * kUsage, cache.flushDirty(kUsage + 1));
  EXPECT_EQ((std::vector<std::uint64_t>{2, 3}), queuedPages());
  EXPECT_EQ(2 * kUsage, cache.flushDirty(100 * kUsage));
  EXPECT_EQ(0u, cache.count());
}

TEST_F(DirtyCacheTest, ForEachDirtyHandsOutStillDirtyPagesAndEmptiesTheQueue) {
  for (std::uint64_t p = 0; p < 3; ++p) dirtyPage(p + 4);
  auto discarded = dirtyPage(9);
  discarded->discard();
  std::vector<std::uint64_t> seen;
  cache.forEachDirty([&](std::uint64_t page_num, std::byte* bytes) {
    seen.push_back(page_num);
    EXPECT_EQ(std::byte(page_num + 1), bytes[0]);
  });
  EXPECT_EQ((std::vector<std::uint64_t>{4, 5, 6}), seen);
  EXPECT_EQ(0u, cache.count());
  EXPECT_EQ(1000u, meter.load());
  EXPECT_TRUE(storage.ops.empty());

  // A callback that fails leaves its page dirty and queued.
  auto lock = dirtyPage(7);
  EXPECT_THROW(cache.forEachDirty([](std::uint64_t, std::byte*) { THROWF(IOException) << "x"; }), IOException);
  EXPECT_TRUE(lock->isDirty());
  EXPECT_EQ(1u, cache.count());
  EXPECT_EQ(1000 + kUsage, meter.load());
}

TEST_F(DirtyCacheTest, WithoutMeterNothingIsCounted) {
  DirtyCache uncounted(kPage, nullptr);
  StorageContext other{&uncounted, &storage};
  auto lock = std::make_shared<DP_Lock>(other, 0, kPage, AccessFlags(AccessOptions::write), 1, 1, nullptr);
  lock->setDirty();
  EXPECT_EQ(1u, uncounted.count());
  EXPECT_EQ(0u, uncounted.getSize());
  uncounted.flushAll();
  EXPECT_EQ(0u, uncounted.getSize());
  EXPECT_EQ(1000u, meter.load());
}

}  // namespace
}  // namespace kvl

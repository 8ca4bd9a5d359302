/*
 * Checks that a spinning reader-writer lock keeps writers apart from readers and from each other,
 * first under load through the standard guards, then step by step with the try calls on one
 * thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "core/utils/SpinSharedMutex.hpp"
#include "support/Threads.hpp"

namespace kvl {
namespace {

TEST(SpinSharedMutexTest, ReadersNeverSeeAWriterHalfWay) {
  SpinSharedMutex mutex;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::atomic<int> torn{0};
  constexpr int kRounds = 20000;
  test::runThreads(6, [&](std::size_t id) {
    for (int i = 0; i < kRounds; ++i) {
      // Threads 0 and 1 write, 2 to 5 read. Only the mutex protects the plain counters, so a lost
      // increment would leave a below 40000.
      if (id < 2) {
        std::lock_guard<SpinSharedMutex> guard(mutex);
        ++a;
        ++b;
      } else {
        std::shared_lock<SpinSharedMutex> guard(mutex);
        if (a != b) ++torn;
      }
    }
  });
  EXPECT_EQ(0, torn.load());
  EXPECT_EQ(2u * kRounds, a);
}

TEST(SpinSharedMutexTest, TryLockRespectsBothModes) {
  SpinSharedMutex mutex;
  ASSERT_TRUE(mutex.try_lock_shared());
  EXPECT_FALSE(mutex.try_lock());
  EXPECT_TRUE(mutex.try_lock_shared());
  mutex.unlock_shared();
  // Both shared holds must be returned before try_lock can succeed.
  mutex.unlock_shared();
  ASSERT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock_shared());
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
  EXPECT_TRUE(mutex.try_lock_shared());
  mutex.unlock_shared();
}

}  // namespace
}  // namespace kvl

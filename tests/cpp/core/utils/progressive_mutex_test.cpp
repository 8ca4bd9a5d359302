#include "core/utils/ProgressiveMutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <latch>
#include <random>
#include <thread>

#include "support/Threads.hpp"

namespace kvl {
namespace {

using Lock = progressive_mutex::scoped_lock;
using kvl::test::runThreads;

TEST(ProgressiveMutex, LockClimbsOneLevelAtATime) {
  progressive_mutex mutex;
  Lock lock(mutex);
  const struct {
    Lock::Level level;
    int state;
  } after_each_lock[] = {{Lock::kShared, 1}, {Lock::kExclusive, -1}, {Lock::kExclusive, -1}};
  for (const auto& expected : after_each_lock) {
    lock.lock();
    EXPECT_EQ(expected.level, lock.getLevel());
    EXPECT_EQ(expected.state, mutex.getState());
  }
  lock.release();
  EXPECT_EQ(Lock::kNone, lock.getLevel());
  EXPECT_EQ(0, mutex.getState());
  // Releasing at none, explicitly or by the destructor, changes nothing.
  lock.release();
  EXPECT_EQ(0, mutex.getState());
}

TEST(ProgressiveMutex, ReleaseAndDestructionGiveBackOneHold) {
  progressive_mutex mutex;
  Lock kept(mutex);
  kept.lock();
  {
    Lock shared(mutex);
    shared.lock();
    EXPECT_EQ(2, mutex.getState());
  }
  EXPECT_EQ(1, mutex.getState());
  kept.lockUnique();
  {
    Lock idle(mutex);
  }
  EXPECT_EQ(-1, mutex.getState());
  kept.release();

  // The mutex is free again: exclusive after exclusive works.
  {
    Lock exclusive(mutex);
    exclusive.lockUnique();
    exclusive.lockUnique();  // already there: no wait for itself
    EXPECT_EQ(-1, mutex.getState());
  }
  EXPECT_EQ(0, mutex.getState());
  Lock again(mutex);
  EXPECT_TRUE(again.tryLockUnique());
  EXPECT_EQ(-1, mutex.getState());
}

TEST(ProgressiveMutex, TryLockUniqueWithoutContention) {
  const std::function<void(Lock&)> starts[] = {
      [](Lock&) {},
      [](Lock& lock) { lock.lock(); },
      [](Lock& lock) { lock.lockUnique(); },
  };
  for (const auto& start : starts) {
    progressive_mutex mutex;
    Lock lock(mutex);
    start(lock);
    EXPECT_TRUE(lock.tryLockUnique());
    EXPECT_EQ(Lock::kExclusive, lock.getLevel());
    EXPECT_EQ(-1, mutex.getState());
    lock.release();
    EXPECT_EQ(0, mutex.getState());
    // The gate was given back: another lock gets exclusive access.
    Lock other(mutex);
    EXPECT_TRUE(other.tryLockUnique());
  }
}

// Every way to reach exclusive access waits for a shared holder of another
// thread to leave.
TEST(ProgressiveMutex, SharedHolderBlocksEveryClimbToExclusive) {
  const struct {
    const char* name;
    std::function<void(Lock&)> climb;
  } climbs[] = {
      {"lockUnique", [](Lock& lock) { lock.lockUnique(); }},
      {"tryLockUnique", [](Lock& lock) { EXPECT_TRUE(lock.tryLockUnique()); }},
      {"lock from none", [](Lock& lock) { lock.lock(); lock.lock(); }},
      {"tryLockUnique from shared", [](Lock& lock) { lock.lock(); EXPECT_TRUE(lock.tryLockUnique()); }},
  };
  for (const auto& row : climbs) {
    SCOPED_TRACE(row.name);
    progressive_mutex mutex;
    std::latch holding(1);
    std::atomic<bool> acquired{false};
    runThreads(2, [&](std::size_t i) {
      Lock lock(mutex);
      if (i == 0) {
        lock.lock();
        holding.count_down();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(acquired.load());
        EXPECT_EQ(Lock::kShared, lock.getLevel());
        lock.release();
      } else {
        holding.wait();
        row.climb(lock);
        acquired = true;
        EXPECT_EQ(Lock::kExclusive, lock.getLevel());
        EXPECT_EQ(-1, mutex.getState());
      }
    });
    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(0, mutex.getState());
  }
}

TEST(ProgressiveMutex, TryLockUniqueFailsAtOnceWhileAnotherHoldsExclusive) {
  progressive_mutex mutex;
  Lock writer(mutex);
  writer.lockUnique();
  runThreads(1, [&](std::size_t) {
    Lock lock(mutex);
    EXPECT_FALSE(lock.tryLockUnique());
    EXPECT_EQ(Lock::kNone, lock.getLevel());
  });
  EXPECT_EQ(-1, mutex.getState());
  writer.release();
  runThreads(1, [&](std::size_t) {
    Lock lock(mutex);
    EXPECT_TRUE(lock.tryLockUnique());
  });
  EXPECT_EQ(0, mutex.getState());
}

// A shared holder that must not give up its access backs off with
// tryLockUnique while a writer is climbing, and keeps its hold; the writer
// gets through once the holder leaves.
TEST(ProgressiveMutex, TryLockUniqueBacksOffKeepingSharedAccess) {
  progressive_mutex mutex;
  std::atomic<bool> stop{false};
  std::latch started(1);
  runThreads(2, [&](std::size_t i) {
    Lock lock(mutex);
    if (i == 0) {
      started.count_down();
      while (!stop) {
        lock.lockUnique();
        lock.release();
      }
      return;
    }
    started.wait();
    lock.lock();
    // Until the writer holds the gate, the upgrade may succeed; step back
    // to shared then and try again.
    while (lock.tryLockUnique()) {
      lock.release();
      lock.lock();
    }
    EXPECT_EQ(Lock::kShared, lock.getLevel());
    EXPECT_EQ(1, mutex.getState());  // the writer waits for this holder
    stop = true;
    lock.release();
  });
  EXPECT_EQ(0, mutex.getState());
}

// Two holders of shared access that both climb with lock() give up their
// shared access first, so neither waits for the other.
TEST(ProgressiveMutex, SharedHoldersClimbingTogetherDoNotDeadlock) {
  constexpr std::size_t kThreads = 2;
  constexpr int kRounds = 300;
  progressive_mutex mutex;
  std::barrier meet(kThreads);
  std::atomic<int> inside{0};
  runThreads(kThreads, [&](std::size_t) {
    for (int round = 0; round < kRounds; ++round) {
      {
        Lock lock(mutex);
        lock.lock();
        meet.arrive_and_wait();  // both hold shared access
        lock.lock();
        EXPECT_EQ(0, inside.fetch_add(1));
        EXPECT_EQ(-1, mutex.getState());
        inside.fetch_sub(1);
      }
      // Both are done before either takes shared access for the next round
      // (which would rightly keep the other from climbing).
      meet.arrive_and_wait();
    }
  });
  EXPECT_EQ(0, mutex.getState());
}

// Random climbs and releases on several threads: no shared holder ever
// overlaps an exclusive one, and no two exclusive holders overlap. The
// counters are raised after a level is gained and lowered before it may be
// given up, so they never count more holders than there are.
TEST(ProgressiveMutex, RandomOperationsKeepExclusion) {
  constexpr std::size_t kThreads = 4;
  constexpr int kOperations = 20000;
  progressive_mutex mutex;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  runThreads(kThreads, [&](std::size_t thread) {
    std::mt19937 random(static_cast<unsigned>(1234 + thread));
    Lock lock(mutex);
    auto leave = [&] {
      if (lock.getLevel() == Lock::kShared) readers.fetch_sub(1);
      if (lock.getLevel() == Lock::kExclusive) writers.fetch_sub(1);
    };
    auto enter = [&] {
      if (lock.getLevel() == Lock::kShared) {
        readers.fetch_add(1);
        EXPECT_EQ(0, writers.load());
      } else if (lock.getLevel() == Lock::kExclusive) {
        EXPECT_EQ(0, writers.fetch_add(1));
        EXPECT_EQ(0, readers.load());
        EXPECT_EQ(-1, mutex.getState());
      }
    };
    for (int op = 0; op < kOperations; ++op) {
      const Lock::Level before = lock.getLevel();
      leave();
      switch (random() % 4) {
        case 0: lock.lock(); break;
        case 1: lock.lockUnique(); break;
        case 2:
          if (!lock.tryLockUnique()) {
            ASSERT_EQ(before, lock.getLevel());
          }
          break;
        case 3: lock.release(); break;
      }
      enter();
    }
    leave();
    lock.release();
  });
  EXPECT_EQ(0, mutex.getState());
}

}  // namespace
}  // namespace kvl

// AtomicMutex: recursive for its holder, exclusive for the others, timed
// tries, and a level given back by another thread than the holder's.
#include "workspace/AtomicMutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kvl {
namespace {

using namespace std::chrono_literals;

bool triedElsewhere(AtomicMutex& mutex) {
  bool taken = false;
  std::thread([&] {
    taken = mutex.try_lock();
    if (taken) mutex.unlock();
  }).join();
  return taken;
}

TEST(AtomicMutexTest, HolderTakesItAgainOthersWaitUntilEveryLevelIsBack) {
  AtomicMutex mutex;
  mutex.lock();
  EXPECT_TRUE(mutex.try_lock());
  EXPECT_TRUE(mutex.try_lock_for(1ms));
  EXPECT_FALSE(triedElsewhere(mutex));
  mutex.unlock();
  mutex.unlock();
  EXPECT_FALSE(triedElsewhere(mutex));
  mutex.unlock();
  EXPECT_TRUE(triedElsewhere(mutex));
}

TEST(AtomicMutexTest, ALevelGivenBackByAnotherThreadFreesTheMutex) {
  AtomicMutex mutex;
  std::atomic<bool> locked{false};
  std::atomic<bool> release{false};
  // The holder takes two levels and ends while holding one of them.
  std::thread holder([&] {
    mutex.lock();
    mutex.lock();
    mutex.unlock();
    locked = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (!locked) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock_for(5ms));
  // A waiter sleeps until the level comes back from a third thread.
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    mutex.lock();
    waited = true;
    mutex.unlock();
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(waited);
  std::thread([&] { mutex.unlock(); }).join();
  waiter.join();
  EXPECT_TRUE(waited);
  release = true;
  holder.join();
  EXPECT_TRUE(mutex.try_lock_for(1s));
  EXPECT_FALSE(triedElsewhere(mutex));
  mutex.unlock();
}

}  // namespace
}  // namespace kvl

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "core/memory/cache/CacheRecycler.hpp"
#include "core/memory/cache/DP_Lock.hpp"
#include "core/memory/cache/DirtyCache.hpp"
#include "support/RecordingStorage.hpp"

namespace kvl {
namespace {

using test::RecordingStorage;

constexpr std::uint64_t kPage = 2048;
// A lock of one page without no_cow: 2 × 2048 + 160 bytes.
constexpr std::uint64_t kUsage = 2 * kPage + PageLock::kLockOverhead;

class Recycler : public ::testing::Test {
protected:
  std::shared_ptr<DP_Lock> lock(std::uint64_t page, AccessFlags access = AccessOptions::write) {
    return std::make_shared<DP_Lock>(context, page * kPage, kPage, access, 1, 1, nullptr);
  }

  RecordingStorage storage{kPage};
  std::atomic<std::uint64_t> meter{0};
  DirtyCache dirty{kPage, &meter};
  StorageContext context{&dirty, &storage};
};

TEST_F(Recycler, EvictsAnUnusedCleanUnheldLock) {
  // Capacity 8192: the second lock passes it; the run (margin 4096, target
  // 4096) drops the first one unless it is held or dirty.
  enum Case { kFree, kHeld, kDirty };
  for (Case c : {kFree, kHeld, kDirty}) {
    SCOPED_TRACE(c);
    CacheRecycler recycler(8192, &meter);
    auto first = lock(1);
    std::weak_ptr<DP_Lock> watch = first;
    recycler.update(first);
    EXPECT_TRUE(first->isRecycled());
    if (c == kDirty) first->setDirty();
    if (c != kHeld) first.reset();
    recycler.update(lock(2));
    if (c == kFree) {
      EXPECT_TRUE(watch.expired());
      EXPECT_EQ(kUsage, recycler.size());
    } else {
      EXPECT_FALSE(watch.expired());
      EXPECT_EQ(2 * kUsage, recycler.size());
    }
    dirty.flushAll();
  }
}

TEST_F(Recycler, RefusesALockLargerThanTheCapacity) {
  CacheRecycler recycler(kUsage - 1, &meter);
  auto big = lock(1);
  recycler.update(big);
  EXPECT_EQ(0u, recycler.size());
  EXPECT_FALSE(big->isRecycled());
  // no_cow halves the count: the same page now fits.
  auto small = lock(2, AccessFlags(AccessOptions::write) | AccessOptions::no_cow);
  recycler.update(small);
  EXPECT_EQ(kPage + PageLock::kLockOverhead, recycler.size());
}

TEST_F(Recycler, SecondaryLocksGoToTheSecondList) {
  CacheRecycler recycler(1 << 20, &meter);
  auto primary = lock(1);
  auto secondary = lock(2, AccessFlags(AccessOptions::write) | AccessOptions::secondary);
  recycler.update(primary);
  recycler.update(secondary);
  recycler.update(secondary);  // used again: noted, not counted twice
  EXPECT_EQ((std::vector<std::uint64_t>{kUsage, kUsage}), recycler.getPrioritySizes());
  EXPECT_EQ(2 * kUsage, recycler.size());
}

TEST_F(Recycler, RunsThatFreeLittleBackOff) {
  CacheRecycler recycler(8192, &meter);
  // Every lock is held, so each run frees nothing and the backoff doubles
  // (plus 1 ns). Waiting out each backoff lets every update run, up to a
  // backoff of 2^26 - 1 ns (about 67 ms).
  std::vector<std::shared_ptr<DP_Lock>> held{lock(0)};
  recycler.update(held.back());
  for (int k = 0; k <= 26; ++k) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::uint64_t{1} << k));
    held.push_back(lock(static_cast<std::uint64_t>(k + 1)));
    recycler.update(held.back());
  }
  // Nothing is held any more, yet the next update comes within the backoff:
  // the lock is added and nothing evicted.
  held.clear();
  recycler.update(lock(100));
  EXPECT_EQ(29 * kUsage, recycler.size());
  // clear is not throttled.
  recycler.clear();
  EXPECT_EQ(0u, recycler.size());
}

TEST_F(Recycler, ReleaseCallbackIsToldWhetherTheRunReachedItsTarget) {
  std::vector<bool> verdicts;
  bool answer = true;
  // Capacity 4 locks, margin 2 locks: a run keeps at most 2.
  CacheRecycler recycler(4 * kUsage, &meter, std::nullopt, {}, [&](bool reached) {
    verdicts.push_back(reached);
    return answer;
  });
  for (std::uint64_t i = 1; i <= 4; ++i) recycler.update(lock(i));
  EXPECT_TRUE(verdicts.empty());  // no run, no call
  recycler.update(lock(5));       // three go, two stay: target reached
  EXPECT_EQ(std::vector<bool>{true}, verdicts);
  EXPECT_EQ(2 * kUsage, recycler.size());

  answer = false;
  verdicts.clear();
  std::vector<std::shared_ptr<DP_Lock>> held{lock(10), lock(11), lock(12)};
  for (const auto& l : held) recycler.update(l);
  // The third passes the capacity; the run drops the two free locks but the
  // held ones stay above the target.
  EXPECT_EQ(std::vector<bool>{false}, verdicts);
  EXPECT_EQ(3 * kUsage, recycler.size());

  // The release said no: it is asked again even by an update without a run,
  // until it says yes.
  verdicts.clear();
  answer = true;
  recycler.update(held[0]);
  recycler.update(held[0]);
  EXPECT_EQ(std::vector<bool>{false}, verdicts);
}

TEST_F(Recycler, AsksForDirtyBytesAboveHalfOfWhatStays) {
  std::vector<std::uint64_t> asked;
  CacheRecycler recycler(8192, &meter, std::nullopt, [&](std::uint64_t bytes) {
    asked.push_back(bytes);
    dirty.flushDirty(bytes);
  });
  auto first = lock(1);
  recycler.update(first);
  first->setDirty();  // registered: the meter counts it
  first.reset();
  recycler.update(lock(2));
  // Held 8512, 4416 to go: half of the 4096 kept is 2048, the dirty meter
  // shows 4256, so 2208 bytes are asked for; the flush cleans the first lock,
  // which the same pass then drops.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(kUsage - 2048, asked.front());
  EXPECT_EQ(kUsage, recycler.size());
  EXPECT_EQ(0u, meter.load());
}

TEST_F(Recycler, ClearKeepsDirtyAndHeldLocks) {
  CacheRecycler recycler(1 << 20, &meter);
  auto held = lock(1);
  auto dirty_lock = lock(2);
  auto free_lock = lock(3);
  std::weak_ptr<DP_Lock> watch_dirty = dirty_lock;
  std::weak_ptr<DP_Lock> watch_free = free_lock;
  for (const auto& l : {held, dirty_lock, free_lock}) recycler.update(l);
  dirty_lock->setDirty();
  dirty_lock.reset();
  free_lock.reset();
  recycler.clear();
  EXPECT_TRUE(watch_free.expired());
  EXPECT_FALSE(watch_dirty.expired());
  EXPECT_TRUE(held->isRecycled());
  EXPECT_EQ(2 * kUsage, recycler.size());
  dirty.flushAll();
}

TEST_F(Recycler, SetCapacityTrimsTheSecondListFirst) {
  CacheRecycler recycler(100 * kUsage, &meter);
  for (std::uint64_t i = 0; i < 8; ++i) {
    recycler.update(lock(i, AccessFlags(AccessOptions::write) | AccessOptions::secondary));
    recycler.update(lock(100 + i));
  }
  ASSERT_EQ((std::vector<std::uint64_t>{8 * kUsage, 8 * kUsage}), recycler.getPrioritySizes());
  recycler.setCapacity(200 * kUsage);  // larger: nothing goes
  EXPECT_EQ(16 * kUsage, recycler.size());
  EXPECT_EQ(200 * kUsage, recycler.getCapacity());

  const std::uint64_t half = 8 * kUsage;
  recycler.setCapacity(half);
  const auto sizes = recycler.getPrioritySizes();
  // An eighth of the new capacity is one lock; list 0 keeps the other seven.
  EXPECT_EQ((std::vector<std::uint64_t>{7 * kUsage, kUsage}), sizes);
}

TEST_F(Recycler, KeepsTheLocksUsedSinceTheClockLastPassedThem) {
  CacheRecycler recycler(100 * kUsage, &meter);
  std::vector<std::shared_ptr<DP_Lock>> all;
  std::vector<std::weak_ptr<DP_Lock>> watch;
  for (std::uint64_t i = 0; i < 4; ++i) {
    all.push_back(lock(i));
    watch.push_back(all.back());
    recycler.update(all.back());
  }
  // 0 and 2 used since they were added: 1 and 3 go first, whatever the
  // order of the uses.
  recycler.update(all[2]);
  recycler.update(all[0]);
  all.clear();
  recycler.setCapacity(2 * kUsage);
  EXPECT_EQ((std::vector<bool>{false, true, false, true}),
            (std::vector<bool>{watch[0].expired(), watch[1].expired(), watch[2].expired(), watch[3].expired()}));
  // Passed over, they lost their use: the older of the two goes next.
  recycler.setCapacity(kUsage);
  EXPECT_TRUE(watch[0].expired());
  EXPECT_FALSE(watch[2].expired());
  // Used ones only: the walk goes round and takes the oldest.
  recycler.setCapacity(100 * kUsage);
  auto fresh = lock(9);
  std::weak_ptr<DP_Lock> watch_fresh = fresh;
  recycler.update(fresh);
  recycler.update(fresh);
  recycler.update(watch[2].lock());
  fresh.reset();
  recycler.setCapacity(kUsage);
  EXPECT_TRUE(watch[2].expired());
  EXPECT_FALSE(watch_fresh.expired());
  EXPECT_EQ(kUsage, recycler.size());
}

TEST_F(Recycler, EvictsAsTheClockModelWhateverTheUsesNewLocksAndTrims) {
  // Random runs of uses, new locks and trims to a random size with random
  // locks held by users, against a model of the clock: the order of the
  // list, each lock's use bit, the walk that wraps around and its bound.
  for (std::uint64_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    CacheRecycler recycler(std::uint64_t{1} << 40, &meter);
    std::vector<std::weak_ptr<DP_Lock>> watch;
    std::vector<std::shared_ptr<DP_Lock>> all;
    std::list<std::size_t> order;  // the model's list, front first
    std::vector<std::list<std::size_t>::iterator> where;
    std::vector<bool> used;
    auto add = [&] {
      all.push_back(lock(all.size()));
      watch.push_back(all.back());
      recycler.update(all.back());
      where.push_back(order.insert(order.end(), all.size() - 1));
      used.push_back(false);
    };
    auto check = [&] {
      std::vector<bool> expected(watch.size(), false);
      for (std::size_t i : order) expected[i] = true;
      for (std::size_t i = 0; i < watch.size(); ++i) ASSERT_EQ(expected[i], !watch[i].expired()) << i;
      EXPECT_EQ(order.size() * kUsage, recycler.size());
    };
    // The model's eviction down to `keep` locks, `held` staying put.
    auto evict = [&](std::size_t keep, const std::vector<bool>& held) {
      for (int pass = 0; pass < 2 && order.size() > keep; ++pass) {
        const std::size_t need = order.size() - keep;
        std::size_t freed = 0;
        auto it = order.begin();
        for (std::size_t visits = 2 * order.size(); visits > 0 && freed < need && !order.empty(); --visits) {
          if (it == order.end()) it = order.begin();
          const auto next = std::next(it);
          const std::size_t i = *it;
          if (used[i]) {
            used[i] = false;
            order.splice(order.end(), order, it);
          } else if (!held[i]) {
            order.erase(it);
            ++freed;
          }
          it = next;
        }
      }
    };
    for (int step = 0; step < 30000; ++step) {
      const std::uint64_t pick = rng() % 1000;
      if (pick < 20 || order.empty()) {
        add();
      } else if (pick < 24) {
        // Users let go of most locks; the rest are held through the trim.
        std::vector<bool> held(all.size(), false);
        for (std::size_t i = 0; i < all.size(); ++i) {
          held[i] = all[i] && rng() % 8 == 0;
          if (!held[i]) all[i].reset();
        }
        const std::size_t keep = order.size() - rng() % (order.size() / 2 + 1);
        recycler.setCapacity(keep * kUsage);
        recycler.setCapacity(std::uint64_t{1} << 40);
        evict(keep, held);
        check();
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = watch[i].lock();
      } else {
        const std::size_t i = *std::next(order.begin(), static_cast<long>(rng() % order.size()));
        recycler.update(all[i]);
        used[i] = true;
      }
    }
    all.clear();
    const std::size_t keep = order.size() / 3;
    recycler.setCapacity(keep * kUsage);
    evict(keep, std::vector<bool>(watch.size(), false));
    check();
  }
}

TEST_F(Recycler, UsesOnSeveralThreadsWhileLocksComeAndGo) {
  // Mappings on several threads use cached locks (no mutex taken) while
  // another adds locks past the capacity, so that eviction runs pass over
  // and drop locks as the uses come. Every lock the lists held is accounted
  // for at the end: a clear drops them all and the size comes back to 0.
  constexpr int kUsers = 3;
  CacheRecycler recycler(16 * kUsage, &meter);
  std::vector<std::weak_ptr<DP_Lock>> watch;
  std::vector<std::vector<std::shared_ptr<DP_Lock>>> held(kUsers);
  for (int t = 0; t < kUsers; ++t) {
    for (std::uint64_t i = 0; i < 8; ++i) {
      held[t].push_back(lock(100 * static_cast<std::uint64_t>(t) + i));
      watch.push_back(held[t].back());
      recycler.update(held[t].back());
    }
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int t = 0; t < kUsers; ++t) {
    users.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<std::uint64_t>(t));
      while (!stop.load(std::memory_order_relaxed)) {
        auto& mine = held[static_cast<std::size_t>(t)];
        const std::size_t i = rng() % mine.size();
        recycler.update(mine[i]);
        // Let go of a lock now and then (the recycler may then drop it) and
        // take a new one.
        if (rng() % 64 == 0) mine[i] = lock(1000 + rng() % 64);
      }
    });
  }
  for (std::uint64_t i = 0; i < 20000; ++i) {
    auto fresh = lock(5000 + i);
    watch.push_back(fresh);
    recycler.update(fresh);
  }
  stop = true;
  for (auto& user : users) user.join();
  held.clear();
  recycler.clear();
  EXPECT_EQ(0u, recycler.size());
  for (const auto& w : watch) EXPECT_TRUE(w.expired());
}

}  // namespace
}  // namespace kvl

// The global API lock: owner re-entry, depth, waiting with the GIL released,
// waiting out another thread's atomic section, and taking it without an
// interpreter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bindings/python/ApiLock.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyScope.hpp"
#include "support/PyChildProcess.hpp"

namespace kvl::python {
namespace {

using namespace std::chrono_literals;

// Polls a flag for up to ten seconds.
bool waitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 1000 && !flag.load(); ++i) std::this_thread::sleep_for(10ms);
  return flag.load();
}

TEST(ApiLock, NestedEntryGetsANullGuardAndTheOuterOneReleases) {
  {
    test::PyScope py;
    ApiLockGuard outer = PyToolkit::lockApi();
    EXPECT_FALSE(outer.isNull());
    {
      // A memo __init__ creating another memo object, a callback re-entering
      // the module: no deadlock, no second level.
      ApiLockGuard nested = PyToolkit::lockApi();
      EXPECT_TRUE(nested.isNull());
      EXPECT_EQ(apiLock().depth(), 1u);
    }
    EXPECT_TRUE(apiLock().isOwnedByCurrentThread());
  }
  EXPECT_FALSE(apiLock().isOwnedByCurrentThread());
  // Free for another thread.
  std::thread other([] { ApiLockGuard guard = PyToolkit::lockApiWithoutGIL(); });
  other.join();
}

TEST(ApiLock, WithoutGILCountsDepthAndNeedsAsManyReleases) {
  ApiLockGuard first = PyToolkit::lockApiWithoutGIL();
  ApiLockGuard second = PyToolkit::lockApiWithoutGIL();
  EXPECT_FALSE(second.isNull());
  EXPECT_EQ(apiLock().depth(), 2u);
  second.reset();
  EXPECT_EQ(apiLock().depth(), 1u);
  EXPECT_TRUE(apiLock().isOwnedByCurrentThread());
  first.reset();
  EXPECT_FALSE(apiLock().isOwnedByCurrentThread());
  EXPECT_EQ(apiLock().depth(), 0u);
}

TEST(ApiLock, AWaiterHoldsNoGIL) {
  ApiLockGuard held = PyToolkit::lockApiWithoutGIL();
  std::atomic<bool> waiterStarted{false}, waiterIn{false}, pythonRan{false};
  std::thread waiter([&] {
    test::PyScope py;
    waiterStarted = true;
    ApiLockGuard guard = PyToolkit::lockApi();
    waiterIn = true;
  });
  ASSERT_TRUE(waitFor(waiterStarted));
  std::this_thread::sleep_for(50ms);
  // Python keeps running on another thread while the waiter waits.
  std::thread python([&] {
    test::PyScope py;
    shared_py_object value = py.eval("sum(range(10))");
    pythonRan = value && PyLong_AsLong(value.get()) == 45;
  });
  const bool ran = waitFor(pythonRan);
  EXPECT_TRUE(ran) << "a thread waiting for the API lock kept the GIL";
  EXPECT_FALSE(waiterIn.load());
  held.reset();
  waiter.join();
  python.join();
  EXPECT_TRUE(waiterIn.load());
}

// A stand-in for atomic sections: one section, owned by the thread that
// opened it; its depth is 1 while it is open.
struct SectionStandIn {
  static inline std::mutex mutex;
  static inline std::condition_variable ended;
  static inline std::atomic<std::uint64_t> owner{0};
  static inline std::atomic<std::int32_t> depth{0};
  static inline std::atomic<int> waits{0};

  static AtomicSectionHooks::Relation relation() {
    const std::uint64_t o = owner.load();
    if (o == 0) return AtomicSectionHooks::kNone;
    return o == currentThreadId() ? AtomicSectionHooks::kOwner : AtomicSectionHooks::kOtherThread;
  }
  static void waitForEnd() {
    ++waits;
    std::unique_lock lock(mutex);
    ended.wait(lock, [] { return owner.load() == 0; });
  }
  static void begin() {
    waits = 0;
    owner = currentThreadId();
    depth = 1;
  }
  static void end() {
    {
      std::lock_guard lock(mutex);
      owner = 0;
      depth = 0;
    }
    ended.notify_all();
  }
};

TEST(ApiLock, AnEntryWaitsForAnotherThreadsAtomicSection) {
  // Entries that change and entries that read; hooks that tell the section's
  // depth (a free lock at depth 0 is taken without asking the relation) and
  // hooks that do not.
  struct Case {
    const char* name;
    ApiLockGuard (*entry)();
    bool depthTold;
  };
  const Case cases[] = {
      {"change", &PyToolkit::lockApi, false},
      {"read", &lockApiToRead, false},
      {"change, depth told", &PyToolkit::lockApi, true},
      {"read, depth told", &lockApiToRead, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AtomicSectionHooks hooks;
    hooks.ownerRelation = &SectionStandIn::relation;
    hooks.waitForSectionEnd = &SectionStandIn::waitForEnd;
    if (c.depthTold) hooks.ownerDepth = &SectionStandIn::depth;
    setAtomicSectionHooks(hooks);
    SectionStandIn::begin();

    std::atomic<bool> entered{false};
    std::thread entry([&] {
      test::PyScope py;
      ApiLockGuard guard = c.entry();
      entered = true;
    });
    for (int i = 0; i < 1000 && SectionStandIn::waits.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(SectionStandIn::waits.load(), 1);
    EXPECT_FALSE(entered.load());
    {
      // The section's owner enters freely meanwhile: the waiter gave the lock
      // back, and the GIL with it.
      test::PyScope py;
      ApiLockGuard guard = c.entry();
      EXPECT_FALSE(guard.isNull());
      EXPECT_TRUE(py.eval("1 + 1"));
    }
    SectionStandIn::end();
    entry.join();
    EXPECT_TRUE(entered.load());
    EXPECT_FALSE(apiLock().isOwnedByCurrentThread());
    setAtomicSectionHooks(AtomicSectionHooks{});
  }
}

TEST(ApiLock, ReadsKeepTheChangeEpochAndOtherEntriesMoveIt) {
  test::PyScope py;
  {
    const std::uint64_t before = apiEpoch();
    ApiLockGuard read = lockApiToRead();
    EXPECT_FALSE(read.isNull());
    EXPECT_EQ(apiEpoch(), before);
    // Nested: a null guard; a read still keeps it, a change inside moves it.
    EXPECT_TRUE(lockApiToRead().isNull());
    EXPECT_EQ(apiEpoch(), before);
    EXPECT_TRUE(PyToolkit::lockApi().isNull());
    EXPECT_GT(apiEpoch(), before);
  }
  EXPECT_FALSE(apiLock().isOwnedByCurrentThread());
  const std::uint64_t before = apiEpoch();
  {
    ApiLockGuard change = PyToolkit::lockApi();
    EXPECT_FALSE(change.isNull());
    EXPECT_GT(apiEpoch(), before);
  }
  EXPECT_FALSE(apiLock().isOwnedByCurrentThread());
}

TEST(ApiLock, WithoutAnInterpreterTheLockIsTakenPlainly) {
  // After finalisation (here in a child process): no GIL handling, a null
  // GIL guard, and the lock still serialises.
  test::PyChildProcess child([](const test::PyChildProcess::Channel&) {
    PyGILState_Ensure();
    if (Py_FinalizeEx() < 0) return 1;
    if (PyToolkit::isPythonAlive()) return 2;
    {
      GILGuard gil = PyToolkit::ensureGIL();  // takes nothing: would abort if it tried
    }
    ApiLockGuard guard = PyToolkit::lockApi();
    if (guard.isNull() || !apiLock().isOwnedByCurrentThread()) return 3;
    if (!PyToolkit::lockApi().isNull()) return 4;
    guard.reset();
    if (apiLock().isOwnedByCurrentThread()) return 5;
    return 0;
  });
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace kvl::python

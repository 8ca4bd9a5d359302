// The workspace's background threads. A FixtureThread is a tick loop: wait
// for the interval (or a stop), copy the registered fixtures (dropping those
// that are gone), run the per-fixture action between beginTick and endTick.
// The close of a prefix forgets its fixture at once (removeFixture): each
// entry keeps the fixture's memory block, and ticks may be far apart.
// An exception ends the thread for good: the tick is aborted, the first
// exception is stored and rethrow raises it in the thread that stops it.
// A stop is remembered: one that comes during a tick ends the loop right
// after that tick, without another wait.
//
// RefreshThread (250 ms): per read-only fixture, refreshes it when its
// file's last-write time changed since the last check, or when more than
// 5,000,000,000 ns of the monotonic clock passed since its last refresh.
// AutoCommitThread (367 ms unless set): for the whole tick holds the
// locked-section mutex, the locked-section lock exclusive and the atomic
// mutex (so no atomic or locked section runs and none can begin), and
// autocommits each modified fixture. The state-reached callbacks a tick
// collects run at its end, after its locks are released; an aborted tick
// discards them.
//
// Locks of a per-fixture action: the API lock (without the GIL), then the
// GIL. The autocommit tick never waits for the API lock while it holds the
// atomic mutex: an entry point holding the API lock may be waiting for that
// mutex (a mutation reached from Python code under a read). It tries the
// lock and leaves a busy fixture, still modified, to the next tick. The
// waits for the tick's own locks and for the refresh's API lock give way to
// a stop, so stopping never hangs on a section left open by the stopper.
//
// BackgroundThreads runs both on operating-system threads for a Workspace
// (Workspace::ThreadsFactory backgroundThreads()).
//
// Thread safety: addFixture, stop, rethrow and setInterval may be called
// from any thread; the mutex guards the stop flag, the stored exception, the
// registered list and the refresh states, never across a fixture action.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/memory/address/swine_ptr.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/LockedContext.hpp"
#include "workspace/StateReachedCallback.hpp"
#include "workspace/Workspace.hpp"
#include "workspace/WorkspaceThreads.hpp"

namespace kvl {

class Fixture;

class FixtureThreadCallbacksContext {
public:
  virtual ~FixtureThreadCallbacksContext() = default;
  void add(StateReachedCallbacks callbacks);
  // Runs the callbacks once, in order.
  virtual void finish();

protected:
  StateReachedCallbacks m_callbacks;
};

// Also holds the autocommit tick's three locks; finish releases them (the
// reader-writer lock, the atomic mutex, the locked-section mutex) before the
// callbacks run, the destructor releases what is left and drops the
// callbacks.
class AutoSaveContext final : public FixtureThreadCallbacksContext {
public:
  AutoSaveContext(std::unique_lock<LockedSectionMutex> mutex, std::unique_lock<LockedSectionLock> lock,
                  AtomicMutexLock atomic);
  ~AutoSaveContext() override;
  void finish() override;

private:
  std::unique_lock<LockedSectionMutex> m_mutex;
  std::unique_lock<LockedSectionLock> m_lock;
  AtomicMutexLock m_atomic;
};

class FixtureThread {
public:
  explicit FixtureThread(std::int64_t intervalMs);
  FixtureThread(const FixtureThread&) = delete;
  FixtureThread& operator=(const FixtureThread&) = delete;
  virtual ~FixtureThread() = default;

  // The thread's body; returns after a stop or a failure.
  void run();
  void addFixture(const swine_ptr<Fixture>& fixture);
  // Forgets a fixture whose prefix was closed.
  void removeFixture(const swine_ptr<Fixture>& fixture);
  void stop();
  void rethrow();
  void setInterval(std::int64_t milliseconds) noexcept { m_interval.store(milliseconds); }
  std::int64_t getInterval() const noexcept { return m_interval.load(); }

  // For tests: ticks ended so far, and the registered list's length.
  std::uint64_t getTickCount() const noexcept { return m_ticks.load(); }
  std::size_t getRegisteredCount() const;
  bool isStopped() const;

protected:
  virtual void onFixture(const swine_ptr<Fixture>& fixture) = 0;
  virtual void onFixtureAdded(const swine_ptr<Fixture>&) {}
  virtual void onFixtureRemoved(const swine_ptr<Fixture>&) {}
  // False: a stop came while it waited for its locks (no tick then).
  virtual bool beginTick() = 0;
  virtual void endTick() = 0;
  virtual void abortTick() = 0;

  // Waits for a lock by tries of a few milliseconds; false when a stop came
  // first.
  template <typename Try>
  bool acquireUnlessStopped(Try&& tryOnce) {
    while (!tryOnce()) {
      if (isStopped()) return false;
    }
    return true;
  }

  mutable std::mutex m_mutex;

private:
  std::atomic<std::int64_t> m_interval;
  std::condition_variable m_condition;
  bool m_stop = false;
  std::exception_ptr m_exception;
  std::vector<weak_swine_ptr<Fixture>> m_fixtures;
  std::atomic<std::uint64_t> m_ticks{0};
};

class RefreshThread final : public FixtureThread {
public:
  static constexpr std::int64_t kInterval = 250;
  static constexpr std::int64_t kRefreshAfterNs = 5'000'000'000;
  // The clock of the 5-second rule (nanoseconds); replaceable for tests.
  using Clock = std::int64_t (*)();

  explicit RefreshThread(Clock clock = nullptr);
  std::uint64_t getRefreshCount() const noexcept { return m_refreshes.load(); }
  // For tests: the fixtures whose refresh state is kept.
  std::size_t getStateCount() const;

protected:
  void onFixture(const swine_ptr<Fixture>& fixture) override;
  void onFixtureAdded(const swine_ptr<Fixture>& fixture) override;
  void onFixtureRemoved(const swine_ptr<Fixture>& fixture) override;
  bool beginTick() override;
  void endTick() override;
  void abortTick() override;

private:
  struct State {
    std::int64_t lastWrite;
    std::int64_t lastRefresh;
  };
  Clock m_clock;
  std::unordered_map<std::uint64_t, State> m_states;
  std::unique_ptr<FixtureThreadCallbacksContext> m_context;
  std::atomic<std::uint64_t> m_refreshes{0};
};

class AutoCommitThread final : public FixtureThread {
public:
  explicit AutoCommitThread(std::int64_t intervalMs = Workspace::kDefaultAutoCommitInterval)
      : FixtureThread(intervalMs) {}
  // For tests: fixtures left to the next tick because the API lock was busy.
  std::uint64_t getDeferredCount() const noexcept { return m_deferred.load(); }

protected:
  void onFixture(const swine_ptr<Fixture>& fixture) override;
  bool beginTick() override;
  void endTick() override;
  void abortTick() override;

private:
  std::unique_ptr<AutoSaveContext> m_context;
  std::atomic<std::uint64_t> m_deferred{0};
};

class BackgroundThreads final : public WorkspaceThreads {
public:
  BackgroundThreads();
  ~BackgroundThreads() override;

  void addRefreshFixture(const swine_ptr<Fixture>& fixture) override { m_refresh.addFixture(fixture); }
  void addAutoCommitFixture(const swine_ptr<Fixture>& fixture) override { m_autocommit.addFixture(fixture); }
  void removeFixture(const swine_ptr<Fixture>& fixture) override;
  void setAutoCommitInterval(std::uint64_t milliseconds) override;
  // Stops the autocommit thread, then the refresh thread, joins both (with
  // the GIL released) and, with rethrow, raises what refresh and then
  // autocommit stored.
  void stopAndJoin(bool rethrow) override;

  RefreshThread& refreshThread() noexcept { return m_refresh; }
  AutoCommitThread& autoCommitThread() noexcept { return m_autocommit; }

private:
  RefreshThread m_refresh;
  AutoCommitThread m_autocommit;
  std::thread m_refresh_thread;
  std::thread m_autocommit_thread;
};

// The factory of the workspace's real background threads.
Workspace::ThreadsFactory backgroundThreads();

}  // namespace kvl

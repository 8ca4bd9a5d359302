/*
 * Refreshes and autocommits a workspace's fixtures on two threads that share one loop.
 * FixtureThread::run waits, takes strong references to the registered fixtures under m_mutex, then
 * hands them one by one to the subclass's onFixture between beginTick and endTick. The callbacks
 * that autoRefresh and autoCommit return gather in a context made by beginTick; endTick runs them,
 * abortTick throws them away. m_mutex is not recursive and several hooks lock it, so the loop
 * calls them without holding it. BackgroundThreads owns both loops and joins their threads before
 * its members go.
 */
#include "workspace/FixtureThread.hpp"

#include <Python.h>

#include <cassert>
#include <limits>
#include <utility>

#include "bindings/python/ApiLock.hpp"
#include "bindings/python/ReleaseGILDuringSyncs.hpp"
#include "core/memory/cache/Prefix.hpp"
#include "core/utils/PyGIL.hpp"
#include "workspace/Fixture.hpp"

namespace kvl {

namespace {

// How long one try for a lock lasts before the stop flag is looked at again.
constexpr std::chrono::milliseconds kLockTry(5);

std::int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// tryLock returns at once, so the sleep paces the retries of acquireUnlessStopped, which would
// otherwise spin. On true the API lock is held.
bool tryApiLock() {
  if (python::apiLock().tryLock()) return true;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return false;
}

}  // namespace

void FixtureThreadCallbacksContext::add(StateReachedCallbacks callbacks) {
  for (auto& callback : callbacks) m_callbacks.push_back(std::move(callback));
}

void FixtureThreadCallbacksContext::finish() {
  // Taken out of the member first, so a second finish does not run the same callbacks again.
  StateReachedCallbacks callbacks = std::move(m_callbacks);
  notifyAll(callbacks);
}

AutoSaveContext::AutoSaveContext(std::unique_lock<LockedSectionMutex> mutex, std::unique_lock<LockedSectionLock> lock,
                                 AtomicMutexLock atomic)
    : m_mutex(std::move(mutex)), m_lock(std::move(lock)), m_atomic(std::move(atomic)) {}

AutoSaveContext::~AutoSaveContext() {
  // After finish no lock is owned any more and these checks skip all three; only an aborted tick
  // still has something to release.
  if (m_atomic.owns_lock()) m_atomic.unlock();
  if (m_lock.owns_lock()) m_lock.unlock();
  if (m_mutex.owns_lock()) m_mutex.unlock();
}

void AutoSaveContext::finish() {
  if (m_lock.owns_lock()) m_lock.unlock();
  if (m_atomic.owns_lock()) m_atomic.unlock();
  if (m_mutex.owns_lock()) m_mutex.unlock();
  FixtureThreadCallbacksContext::finish();
}

FixtureThread::FixtureThread(std::int64_t intervalMs) : m_interval(intervalMs) {}

void FixtureThread::run() {
  bool begun = false;
  try {
    for (;;) {
      {
        std::unique_lock lock(m_mutex);
        // Read anew each round: setInterval signals nothing, so a new value counts from the next
        // wait. At zero or below there is no wait and ticks follow each other directly.
        const std::int64_t interval = m_interval.load();
        if (interval > 0) {
          const auto now = std::chrono::steady_clock::now();
          const auto limit = std::chrono::steady_clock::time_point::max() - now;
          const auto wait = std::chrono::milliseconds(interval) < limit
                                ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::milliseconds(interval))
                                : limit;
          // One wait: a wake-up before the deadline ends it, and a stop
          // given while the last tick ran ends it at once.
          m_condition.wait_until(lock, now + wait, [&] { return m_stop; });
        }
        if (m_stop) return;
      }
      if (!beginTick()) return;
      // Set only once beginTick has succeeded, so a failure inside beginTick does not lead to
      // abortTick.
      begun = true;
      // Strong references keep each fixture alive through its action and the callbacks of endTick,
      // even if it is dropped elsewhere meanwhile.
      std::vector<swine_ptr<Fixture>> fixtures;
      {
        const std::lock_guard lock(m_mutex);
        for (auto it = m_fixtures.begin(); it != m_fixtures.end();) {
          if (swine_ptr<Fixture> fixture = it->lock()) {
            fixtures.push_back(std::move(fixture));
            ++it;
          } else {
            it = m_fixtures.erase(it);
          }
        }
      }
      for (const auto& fixture : fixtures) onFixture(fixture);
      begun = false;
      endTick();
      // Released before the count goes up: whoever sees the new count knows this tick no longer
      // holds the fixtures.
      fixtures.clear();
      m_ticks.fetch_add(1);
    }
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (begun) abortTick();
    {
      const std::lock_guard lock(m_mutex);
      if (!m_exception) m_exception = failure;
      m_stop = true;
    }
    m_condition.notify_all();
  }
}

void FixtureThread::addFixture(const swine_ptr<Fixture>& fixture) {
  {
    const std::lock_guard lock(m_mutex);
    m_fixtures.emplace_back(fixture);
  }
  // Called after the lock is released, because RefreshThread's override takes m_mutex itself. A
  // tick may slip in between; its try_emplace copes with the missing state.
  onFixtureAdded(fixture);
}

void FixtureThread::removeFixture(const swine_ptr<Fixture>& fixture) {
  {
    const std::lock_guard lock(m_mutex);
    // Compares addresses without locking the entry, and removes every entry of a fixture that was
    // added more than once.
    std::erase_if(m_fixtures, [&](const weak_swine_ptr<Fixture>& entry) { return entry.get_raw() == fixture.get(); });
  }
  onFixtureRemoved(fixture);
}

void FixtureThread::stop() {
  {
    const std::lock_guard lock(m_mutex);
    // Set under the mutex, so it cannot fall between run's check of the flag and its sleep, where
    // the notification would be lost.
    m_stop = true;
  }
  m_condition.notify_all();
}

void FixtureThread::rethrow() {
  std::exception_ptr stored;
  {
    const std::lock_guard lock(m_mutex);
    // Copied, not cleared: a later call raises the same exception again.
    stored = m_exception;
  }
  if (stored) std::rethrow_exception(stored);
}

std::size_t FixtureThread::getRegisteredCount() const {
  const std::lock_guard lock(m_mutex);
  return m_fixtures.size();
}

bool FixtureThread::isStopped() const {
  const std::lock_guard lock(m_mutex);
  return m_stop;
}

RefreshThread::RefreshThread(Clock clock) : FixtureThread(kInterval), m_clock(clock ? clock : &monotonicNs) {}

void RefreshThread::onFixtureAdded(const swine_ptr<Fixture>& fixture) {
  const std::int64_t lastWrite = fixture->getPrefix().getLastUpdated();
  const std::lock_guard lock(m_mutex);
  // Starts from the present write time and clock, so a newly added fixture is not refreshed until
  // one of them moves on.
  m_states[fixture->getUUID()] = State{lastWrite, m_clock()};
}

void RefreshThread::onFixtureRemoved(const swine_ptr<Fixture>& fixture) {
  const std::lock_guard lock(m_mutex);
  m_states.erase(fixture->getUUID());
}

std::size_t RefreshThread::getStateCount() const {
  const std::lock_guard lock(m_mutex);
  return m_states.size();
}

bool RefreshThread::beginTick() {
  m_context = std::make_unique<FixtureThreadCallbacksContext>();
  return true;
}

void RefreshThread::onFixture(const swine_ptr<Fixture>& fixture) {
  // The API lock keeps the check apart from a close of the fixture.
  if (!acquireUnlessStopped(&tryApiLock)) return;
  python::ApiLockGuard api(&python::apiLock());
  const std::shared_ptr<Prefix> prefix = fixture->getPrefixPtr();
  // The tick works on a copied list, so a fixture may have been closed since; leaving here also
  // keeps its state from being created again.
  if (!prefix || fixture->isClosed()) return;
  const std::int64_t lastWrite = prefix->getLastUpdated();
  const std::int64_t now = m_clock();
  {
    const std::lock_guard lock(m_mutex);
    auto [it, added] = m_states.try_emplace(fixture->getUUID(), State{lastWrite, now});
    State& state = it->second;
    // The age must exceed the limit: refreshed at 1,000,000,000 ns, a fixture is left alone at
    // 6,000,000,000 and refreshed at 6,000,000,001. A state just added has age 0 and returns here.
    if (state.lastWrite == lastWrite && now - state.lastRefresh <= kRefreshAfterNs) return;
    // Keeps the write time read before the refresh, so a write that lands during it shows up as a
    // change at the next check.
    state = State{lastWrite, now};
  }
  StateReachedCallbacks reached;
  {
    const GILGuard gil;
    reached = fixture->autoRefresh();
  }
  m_refreshes.fetch_add(1);
  m_context->add(std::move(reached));
}

void RefreshThread::endTick() {
  std::unique_ptr<FixtureThreadCallbacksContext> context = std::move(m_context);
  context->finish();
}

void RefreshThread::abortTick() { m_context.reset(); }

// If a stop cuts the waiting short, the local locks release whatever was already taken. On success
// they are moved into the context, which holds them until endTick or abortTick.
bool AutoCommitThread::beginTick() {
  std::unique_lock mutex(lockedSectionMutex(), std::defer_lock);
  std::unique_lock lock(lockedSectionLock(), std::defer_lock);
  AtomicMutexLock atomic(atomicMutex(), std::defer_lock);
  if (!acquireUnlessStopped([&] { return mutex.try_lock_for(kLockTry); })) return false;
  if (!acquireUnlessStopped([&] { return lock.try_lock_for(kLockTry); })) return false;
  if (!acquireUnlessStopped([&] { return atomic.try_lock_for(kLockTry); })) return false;
  m_context = std::make_unique<AutoSaveContext>(std::move(mutex), std::move(lock), std::move(atomic));
  return true;
}

void AutoCommitThread::onFixture(const swine_ptr<Fixture>& fixture) {
  // Checked before the API lock, so an unmodified fixture never counts as deferred.
  if (!fixture->isModified()) return;
  // Never wait for the API lock holding the atomic mutex (see the top).
  if (!python::apiLock().tryLock()) {
    m_deferred.fetch_add(1);
    return;
  }
  python::ApiLockGuard api(&python::apiLock());
  StateReachedCallbacks reached;
  {
    const GILGuard gil;
    // Declared after gil, so it is destroyed while the GIL is still held.
    const python::ReleaseGILDuringSyncs syncs;
    reached = fixture->autoCommit();
  }
  m_context->add(std::move(reached));
}

void AutoCommitThread::endTick() {
  std::unique_ptr<AutoSaveContext> context = std::move(m_context);
  context->finish();
}

void AutoCommitThread::abortTick() { m_context.reset(); }

// The loops are declared before the thread members in the class, so they are fully built when the
// threads start using them. Keep that order.
BackgroundThreads::BackgroundThreads()
    : m_refresh_thread([this] { m_refresh.run(); }), m_autocommit_thread([this] { m_autocommit.run(); }) {}

BackgroundThreads::~BackgroundThreads() { stopAndJoin(false); }

void BackgroundThreads::removeFixture(const swine_ptr<Fixture>& fixture) {
  m_refresh.removeFixture(fixture);
  m_autocommit.removeFixture(fixture);
}

void BackgroundThreads::setAutoCommitInterval(std::uint64_t milliseconds) {
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Without the cap, 18446744073709551615 would be cast to -1, which run takes as no wait at all.
  m_autocommit.setInterval(static_cast<std::int64_t>(std::min(milliseconds, limit)));
}

void BackgroundThreads::stopAndJoin(bool rethrow) {
  // Both are told to stop before either is joined, so they wind down at the same time.
  m_autocommit.stop();
  m_refresh.stop();
  const auto join = [this] {
    if (m_autocommit_thread.joinable()) m_autocommit_thread.join();
    if (m_refresh_thread.joinable()) m_refresh_thread.join();
  };
  // A tick may need the GIL before it can see the stop.
  if (Py_IsInitialized() && !Py_IsFinalizing() && PyGILState_Check()) {
    PyThreadState* state = PyEval_SaveThread();
    join();
    PyEval_RestoreThread(state);
  } else {
    join();
  }
  if (!rethrow) return;
  // If both threads failed, only the refresh failure is raised, since it leaves before the second
  // call.
  m_refresh.rethrow();
  m_autocommit.rethrow();
}

Workspace::ThreadsFactory backgroundThreads() {
  return [](Workspace&) { return std::make_unique<BackgroundThreads>(); };
}

}  // namespace kvl

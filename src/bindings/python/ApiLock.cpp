#include "bindings/python/ApiLock.hpp"

#include <Python.h>

#include <cassert>

namespace kvl::python {

namespace {

constinit ApiLock g_apiLock;
constinit AtomicSectionHooks g_hooks;
constinit std::atomic<std::uint64_t> g_epoch{1};

// The interpreter can take and give back the GIL (isPythonAlive of
// core/utils/PyGIL, which this layer cannot link).
bool interpreterRunning() noexcept { return Py_IsInitialized() && !Py_IsFinalizing(); }

AtomicSectionHooks::Relation sectionRelation() {
  return g_hooks.ownerRelation ? g_hooks.ownerRelation() : AtomicSectionHooks::kNone;
}

// Takes the lock with the GIL released; the caller holds the GIL. A free
// lock is taken at once, without giving the GIL away.
void lockReleasingGIL(ApiLock& lock, bool change) {
  if (lock.tryLock(change)) return;
  PyThreadState* state = PyEval_SaveThread();
  try {
    lock.lock(change);
  } catch (...) {
    PyEval_RestoreThread(state);
    throw;
  }
  PyEval_RestoreThread(state);
}

}  // namespace

std::uint64_t currentThreadId() noexcept {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

std::uint64_t apiEpoch() noexcept { return g_epoch.load(std::memory_order_acquire); }

void noteApiChange() noexcept { g_epoch.fetch_add(1, std::memory_order_acq_rel); }

void ApiLock::lock(bool change) {
  const std::uint64_t self = currentThreadId();
  if (m_owner.load(std::memory_order_relaxed) == self) {
    if (change) noteApiChange();
    ++m_depth;
    return;
  }
  m_mutex.lock();
  if (change) noteApiChange();
  assert(m_depth == 0 && m_owner.load(std::memory_order_relaxed) == 0);
  m_owner.store(self, std::memory_order_relaxed);
  m_depth = 1;
}

bool ApiLock::tryLock(bool change) {
  const std::uint64_t self = currentThreadId();
  if (m_owner.load(std::memory_order_relaxed) == self) {
    if (change) noteApiChange();
    ++m_depth;
    return true;
  }
  if (!m_mutex.try_lock()) return false;
  if (change) noteApiChange();
  assert(m_depth == 0 && m_owner.load(std::memory_order_relaxed) == 0);
  m_owner.store(self, std::memory_order_relaxed);
  m_depth = 1;
  return true;
}

void ApiLock::unlock() {
  assert(isOwnedByCurrentThread() && m_depth > 0);
  if (--m_depth == 0) {
    m_owner.store(0, std::memory_order_relaxed);
    m_mutex.unlock();
  }
}

ApiLock& apiLock() noexcept { return g_apiLock; }

void setAtomicSectionHooks(const AtomicSectionHooks& hooks) noexcept { g_hooks = hooks; }
const AtomicSectionHooks& atomicSectionHooks() noexcept { return g_hooks; }

namespace {

ApiLockGuard acquireApi(bool change) {
  ApiLock& lock = g_apiLock;
  if (lock.isOwnedByCurrentThread()) {
    // The outer holder's guard releases it; a change inside still counts.
    if (change) noteApiChange();
    return ApiLockGuard();
  }
  if (!interpreterRunning()) {
    lock.lock(change);
    return ApiLockGuard(&lock);
  }
  lockReleasingGIL(lock, change);
  ApiLockGuard guard(&lock);
  while (sectionRelation() == AtomicSectionHooks::kOtherThread) {
    guard.reset();
    {
      PyThreadState* state = PyEval_SaveThread();
      try {
        if (g_hooks.waitForSectionEnd) g_hooks.waitForSectionEnd();
      } catch (...) {
        PyEval_RestoreThread(state);
        throw;
      }
      PyEval_RestoreThread(state);
    }
    lockReleasingGIL(lock, change);
    guard = ApiLockGuard(&lock);
  }
  return guard;
}

}  // namespace

ApiLockGuard lockApi() { return acquireApi(true); }

ApiLockGuard lockApiToRead() { return acquireApi(false); }

ApiLockGuard lockApiWithoutGIL() {
  g_apiLock.lock();
  return ApiLockGuard(&g_apiLock);
}

}  // namespace kvl::python

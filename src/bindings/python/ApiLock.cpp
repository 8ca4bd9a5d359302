#include "bindings/python/ApiLock.hpp"

#include <Python.h>

#include <cassert>

namespace kvl::python {

namespace {

constinit ApiLock g_apiLock;
constinit AtomicSectionHooks g_hooks;

// The interpreter can take and give back the GIL (isPythonAlive of
// core/utils/PyGIL, which this layer cannot link).
bool interpreterRunning() noexcept { return Py_IsInitialized() && !Py_IsFinalizing(); }

AtomicSectionHooks::Relation sectionRelation() {
  return g_hooks.ownerRelation ? g_hooks.ownerRelation() : AtomicSectionHooks::kNone;
}

// Takes the lock with the GIL released; the caller holds the GIL. A free
// lock is taken at once, without giving the GIL away.
void lockReleasingGIL(ApiLock& lock) {
  if (lock.tryLock()) return;
  PyThreadState* state = PyEval_SaveThread();
  try {
    lock.lock();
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

void ApiLock::lock() {
  const std::uint64_t self = currentThreadId();
  if (m_owner.load(std::memory_order_relaxed) == self) {
    ++m_depth;
    return;
  }
  m_mutex.lock();
  assert(m_depth == 0 && m_owner.load(std::memory_order_relaxed) == 0);
  m_owner.store(self, std::memory_order_relaxed);
  m_depth = 1;
}

bool ApiLock::tryLock() {
  const std::uint64_t self = currentThreadId();
  if (m_owner.load(std::memory_order_relaxed) == self) {
    ++m_depth;
    return true;
  }
  if (!m_mutex.try_lock()) return false;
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

ApiLockGuard lockApi() {
  ApiLock& lock = g_apiLock;
  if (lock.isOwnedByCurrentThread()) return ApiLockGuard();
  if (!interpreterRunning()) {
    lock.lock();
    return ApiLockGuard(&lock);
  }
  lockReleasingGIL(lock);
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
    lockReleasingGIL(lock);
    guard = ApiLockGuard(&lock);
  }
  return guard;
}

ApiLockGuard lockApiWithoutGIL() {
  g_apiLock.lock();
  return ApiLockGuard(&g_apiLock);
}

}  // namespace kvl::python

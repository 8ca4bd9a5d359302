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

// No section is active: sectionRelation would answer kNone (without asking
// when the hooks tell the depth). False means "ask sectionRelation".
bool noSection() noexcept {
  if (!g_hooks.ownerRelation) return true;
  return g_hooks.ownerDepth && g_hooks.ownerDepth->load(std::memory_order_acquire) == 0;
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

namespace {

constinit std::atomic<std::uint64_t> g_nextThreadId{1};
// Zero until the thread first asks: constant-initialised, so that reading it
// needs no guard of a dynamic initialiser (every entry point asks).
constinit thread_local std::uint64_t t_threadId = 0;

}  // namespace

std::uint64_t currentThreadId() noexcept {
  std::uint64_t id = t_threadId;
  if (id == 0) [[unlikely]] {
    id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
    t_threadId = id;
  }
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
  return tryTakeFree(self, change);
}

ApiLock& apiLock() noexcept { return g_apiLock; }

void setAtomicSectionHooks(const AtomicSectionHooks& hooks) noexcept { g_hooks = hooks; }
const AtomicSectionHooks& atomicSectionHooks() noexcept { return g_hooks; }

namespace {

// acquireApi past its first attempt: the lock held by another thread, an
// atomic section of another thread active, or no interpreter. The caller
// does not own the lock.
[[gnu::noinline]] ApiLockGuard acquireApiSlow(bool change, bool taken) {
  ApiLock& lock = g_apiLock;
  // Without an interpreter the lock is taken plainly, sections not asked.
  if (!interpreterRunning()) {
    if (!taken) lock.lock(change);
    return ApiLockGuard(&lock);
  }
  if (!taken) lockReleasingGIL(lock, change);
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

// Every entry point (a getattr of a loaded object among them) passes here,
// and the usual case is a free lock outside any atomic section: that path
// asks the thread id once and calls nothing else, the rest is
// acquireApiSlow's. A free lock taken at once while no section is active
// ends the same whether the interpreter runs or not (no GIL to give away,
// no section to wait for), so the interpreter is asked only past it.
ApiLockGuard acquireApi(bool change) {
  ApiLock& lock = g_apiLock;
  const std::uint64_t self = currentThreadId();
  if (lock.isOwnedBy(self)) {
    // The outer holder's guard releases it; a change inside still counts.
    if (change) noteApiChange();
    return ApiLockGuard();
  }
  if (!lock.tryTakeFree(self, change)) [[unlikely]] return acquireApiSlow(change, false);
  if (!noSection()) [[unlikely]] return acquireApiSlow(change, true);
  return ApiLockGuard(&lock);
}

}  // namespace

ApiLockGuard lockApi() { return acquireApi(true); }

ApiLockGuard lockApiToRead() { return acquireApi(false); }

ApiLockGuard lockApiWithoutGIL() {
  g_apiLock.lock();
  return ApiLockGuard(&g_apiLock);
}

}  // namespace kvl::python

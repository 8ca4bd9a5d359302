// ReleaseGILDuringSyncs: while it lives, the calling thread's commits give
// the GIL up for as long as the storage writes them out and waits for the
// disk (BDevStorage::flush, see core/storage/SyncWait.hpp), so that other
// Python threads run instead of stalling for the length of the syncs.
//
// Requires: the calling thread holds the GIL and the API lock for the whole
// scope. The API lock keeps every other thread out of the engine while the
// GIL is away (each Python entry point and background action takes it first,
// with the GIL released); the storage's flush touches no Python object. Taking
// the GIL back after the sync holds the fixture and storage locks, which is
// safe because nobody waits for a lock of the engine while holding the GIL.
//
// Not for the exit-time commit: the interpreter may be finalizing then, and
// that commit keeps the GIL throughout (a finalizing interpreter is never
// released here either).
#pragma once

#include <Python.h>

#include <cassert>

#include "bindings/python/ApiLock.hpp"
#include "core/storage/SyncWait.hpp"

namespace kvl::python {

class ReleaseGILDuringSyncs final : private SyncWaitHook {
public:
  ReleaseGILDuringSyncs() noexcept : m_scope(this) { assert(apiLock().isOwnedByCurrentThread()); }
  ReleaseGILDuringSyncs(const ReleaseGILDuringSyncs&) = delete;
  ReleaseGILDuringSyncs& operator=(const ReleaseGILDuringSyncs&) = delete;

private:
  void beforeWait() override {
    // Only a thread that holds the GIL of a running interpreter gives it up.
    if (PyThreadState_GetUnchecked() && !Py_IsFinalizing()) m_state = PyEval_SaveThread();
  }
  void afterWait() noexcept override {
    if (!m_state) return;
    PyEval_RestoreThread(m_state);
    m_state = nullptr;
  }

  PyThreadState* m_state = nullptr;
  SyncWaitHookScope m_scope;
};

}  // namespace kvl::python

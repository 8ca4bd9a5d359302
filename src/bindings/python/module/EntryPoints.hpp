// The one way every Python entry point of the module runs. An entry function
// (the interpreter's signature) parses and checks its arguments first -
// failures return at once, with nothing locked - and then runs its
// try-function through one of:
//
//   lockedEntry(f)   the API lock around runSafe(f);
//   guardedEntry(f)  a MutationGuard first (it refuses a mutation from
//                    another asyncio task than the owner of the active async
//                    atomic section, or holds the atomic mutex for it), then
//                    as lockedEntry.
//
// Locks are released in the reverse order of taking on every path; no
// engine exception leaves an entry (runSafe). Entries whose own order of
// locks differs (commit, wait, close, the sections) build it from the same
// parts.
//
// Requires the GIL on entry.
#pragma once

#include <Python.h>

#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "workspace/AtomicContext.hpp"

namespace kvl::python {

// Runs body with the GIL released (when the calling thread holds it) and
// takes it back before returning or passing an exception on.
template <typename F>
decltype(auto) withGILReleased(F&& body) {
  struct Release {
    PyThreadState* state = PyGILState_Check() ? PyEval_SaveThread() : nullptr;
    ~Release() {
      if (state) PyEval_RestoreThread(state);
    }
  } release;
  return std::forward<F>(body)();
}

template <typename F>
auto lockedEntry(F&& tryFunction) {
  const ApiLockGuard lock = PyToolkit::lockApi();
  return runSafe(std::forward<F>(tryFunction));
}

template <typename F>
auto guardedEntry(F&& tryFunction) -> decltype(lockedEntry(std::forward<F>(tryFunction))) {
  const MutationGuard guard;
  if (!guard.ok()) return detail::SafeResult<std::decay_t<std::invoke_result_t<F>>>::error();
  return lockedEntry(std::forward<F>(tryFunction));
}

}  // namespace kvl::python

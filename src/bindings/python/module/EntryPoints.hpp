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

#include <atomic>
#include <chrono>
#include <thread>
#include <type_traits>
#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "workspace/AtomicContext.hpp"

namespace kvl::python {

namespace detail {
inline std::atomic<bool> g_exitStarted{false};
inline std::atomic<std::thread::id> g_exitThread{};
}  // namespace detail

// The interpreter's exit has begun on the calling thread (the atexit close).
inline void noteInterpreterExit() noexcept {
  detail::g_exitThread.store(std::this_thread::get_id());
  detail::g_exitStarted.store(true);
}
// Whether the exit has begun on another thread than the caller.
inline bool isExitingElsewhere() noexcept {
  return detail::g_exitStarted.load() && detail::g_exitThread.load() != std::this_thread::get_id();
}
// Blocks the calling thread (holding nothing) until the process ends.
[[noreturn]] inline void parkUntilExit() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Runs body with the GIL released (when the calling thread holds it) and
// takes it back before returning or passing an exception on.
//
// The GIL is taken back in the ordinary flow of this function, never in a
// destructor: on an interpreter that is finalizing, CPython 3.13 ends a
// thread that asks for the GIL (a daemon thread still waiting in the engine
// at exit) with PyThread_exit_thread, whose forced unwind would stop the
// process (std::terminate) if it left a destructor, which may not throw.
// Here it unwinds through this frame and the entry's, releasing what the
// body returned (an API lock guard, say), and the thread ends quietly, as
// CPython's own daemon threads do. So the body's result, and every frame
// between this call and the interpreter, must let that unwind through: no
// noexcept function, no catch (...) that does not rethrow.
//
// Once the interpreter's exit has begun on another thread (the atexit close
// runs there: noteInterpreterExit), a thread coming back from the body does
// not ask for the GIL at all: it lets go of what the body returned (an API
// lock guard, say) and waits for the process to end. The exit-time close
// releases the waiters of kovrel.wait, and every one of them would otherwise
// queue for a GIL that is only handed out again to end it.
template <typename F>
decltype(auto) withGILReleased(F&& body) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<R>, "withGILReleased: the body returns a value");
  if (!PyGILState_Check()) return std::forward<F>(body)();
  PyThreadState* state = PyEval_SaveThread();
  if constexpr (std::is_void_v<R>) {
    try {
      std::forward<F>(body)();
    } catch (...) {
      if (isExitingElsewhere()) parkUntilExit();
      PyEval_RestoreThread(state);
      throw;
    }
    if (isExitingElsewhere()) parkUntilExit();
    PyEval_RestoreThread(state);
  } else {
    R result = [&]() -> R {
      try {
        return std::forward<F>(body)();
      } catch (...) {
        if (isExitingElsewhere()) parkUntilExit();
        PyEval_RestoreThread(state);
        throw;
      }
    }();
    if (isExitingElsewhere()) {
      { [[maybe_unused]] const R dropped = std::move(result); }
      parkUntilExit();
    }
    PyEval_RestoreThread(state);
    return result;
  }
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

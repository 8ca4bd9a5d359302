// The two kinds of state waiter that `wait` and `_async_wait` register with
// a fixture (StateReachedCallbackBase): each hears exactly once either that
// the prefix reached its state number (notify) or that the prefix closed
// first (fail).
//
// BlockingWaiter sets the outcome of a shared StateNotifier, on which the
// waiting thread sleeps with the GIL and the API lock released.
//
// AsyncWaiter completes an asyncio future on the future's own loop: it
// schedules, through loop.call_soon_threadsafe, a helper that sets the
// result None (reached) or the exception RuntimeError "Prefix <name> closed
// before reaching state <n>" (failed) - unless the future is done or
// cancelled by then, in which case it is left alone. Errors of the
// scheduling itself (a closed loop) are cleared: nobody waits for them.
// It holds a reference to the future until it has fired; after the
// interpreter is gone it forgets it instead of releasing it.
//
// Thread safety: fired on whatever thread commits, refreshes or closes the
// fixture; AsyncWaiter takes the GIL itself.
#pragma once

#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "workspace/StateReachedCallback.hpp"

namespace kvl::python {

class StateNotifier {
public:
  enum class Outcome { kWaiting, kReached, kFailed };

  void set(Outcome outcome);
  // Waits for an outcome; timeoutMs 0 waits without limit. kWaiting when the
  // time passed first.
  Outcome wait(std::int32_t timeoutMs);

private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  Outcome m_outcome = Outcome::kWaiting;
};

class BlockingWaiter final : public StateReachedCallbackBase {
public:
  explicit BlockingWaiter(std::shared_ptr<StateNotifier> notifier) : m_notifier(std::move(notifier)) {}
  void notify() override { m_notifier->set(StateNotifier::Outcome::kReached); }
  void fail() override { m_notifier->set(StateNotifier::Outcome::kFailed); }

private:
  std::shared_ptr<StateNotifier> m_notifier;
};

class AsyncWaiter final : public StateReachedCallbackBase {
public:
  // future: borrowed (a reference is taken). GIL held.
  AsyncWaiter(PyObject* future, std::string prefixName, std::uint32_t stateNum);
  ~AsyncWaiter() override;
  void notify() override;
  void fail() override;

private:
  // Schedules the helper with the value (None or the exception) and drops
  // the future.
  void settle(bool failed) noexcept;

  PyObject* m_future;
  std::string m_prefix_name;
  std::uint32_t m_state_num;
};

}  // namespace kvl::python

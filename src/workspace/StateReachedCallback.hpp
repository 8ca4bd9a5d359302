// StateReachedCallbackBase: a waiter for a prefix's state number, made by the
// Python `wait` and `_async_wait` and owned by the fixture it is registered
// with (Fixture::addStateReachedCallback) until the fixture hands it out.
//
// Exactly one of its calls runs, once: notify when the prefix's finalized
// state number reached the waiter's (at registration, or by the commit or
// refresh that reached it), or fail when the fixture closes first, so that a
// waiter never waits for a state its fixture will no longer reach. The
// fixture destroys it right after.
//
// Thread safety: called on whatever thread commits, refreshes or closes the
// fixture, with the fixture's locks released (except at registration, under
// the fixture lock); implementations take the GIL themselves.
#pragma once

#include <memory>
#include <vector>

namespace kvl {

class StateReachedCallbackBase {
public:
  virtual ~StateReachedCallbackBase() = default;
  virtual void notify() = 0;
  virtual void fail() = 0;
};

using StateReachedCallbacks = std::vector<std::unique_ptr<StateReachedCallbackBase>>;

// Notifies every callback in order, destroying each after its call.
inline void notifyAll(StateReachedCallbacks& callbacks) {
  for (auto& callback : callbacks) {
    callback->notify();
    callback.reset();
  }
  callbacks.clear();
}

}  // namespace kvl

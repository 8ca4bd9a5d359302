// Helpers of the section and background-thread tests: a workspace over a
// temporary folder, writes and look-ups through a prefix's string pool (a
// persisted change that a rollback undoes and a reopen shows), the GIL let go
// for a scope, and polling under a bound.
#pragma once

#include <gtest/gtest.h>

#include <Python.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bindings/python/ApiLock.hpp"
#include "core/pools/RC_LimitedStringPool.hpp"
#include "core/utils/PyGIL.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::test {

// Lets the GIL go for its scope when the thread holds it.
class WithoutGIL {
public:
  WithoutGIL() : m_state(PyGILState_Check() ? PyEval_SaveThread() : nullptr) {}
  WithoutGIL(const WithoutGIL&) = delete;
  WithoutGIL& operator=(const WithoutGIL&) = delete;
  ~WithoutGIL() {
    if (m_state) PyEval_RestoreThread(m_state);
  }

private:
  PyThreadState* m_state;
};

// Polls until the condition holds, with the GIL released; false after the
// bound.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const WithoutGIL released;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A mutation as a Python entry point makes it: guard, API lock, fixture lock.
// GIL held.
inline void writeAsEntry(const swine_ptr<Fixture>& fixture, const std::string& text) {
  const MutationGuard guard(true);
  ASSERT_TRUE(guard.ok());
  const python::ApiLockGuard api = python::lockApi();
  FixtureLock lock(fixture);
  fixture->getStringPool().add(text);
}

inline bool holds(Fixture& fixture, const std::string& text) { return fixture.getStringPool().find(text) != 0; }

inline std::shared_ptr<Workspace> makeWorkspace(const std::string& root,
                                                const Workspace::ThreadsFactory& threads = {}) {
  return std::make_shared<Workspace>(root, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                     Workspace::FixtureInitializer{}, nullptr, std::nullopt, threads);
}

}  // namespace kvl::test

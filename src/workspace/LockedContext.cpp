#include "workspace/LockedContext.hpp"

#include <Python.h>

#include "bindings/python/ApiLock.hpp"
#include "workspace/Workspace.hpp"

namespace kvl {

namespace {

LockedSectionMutex g_locked_mutex;
LockedSectionLock g_locked_lock;

}  // namespace

LockedSectionMutex& lockedSectionMutex() noexcept { return g_locked_mutex; }
LockedSectionLock& lockedSectionLock() noexcept { return g_locked_lock; }

std::unique_lock<LockedSectionMutex> lockLockedSectionMutex() { return std::unique_lock(g_locked_mutex); }
std::shared_lock<LockedSectionLock> lockLockedSections() { return std::shared_lock(g_locked_lock); }
std::unique_lock<LockedSectionLock> lockLockedSectionsExclusive() { return std::unique_lock(g_locked_lock); }

LockedContext::LockedContext(std::shared_ptr<Workspace> workspace, std::shared_lock<LockedSectionLock> hold)
    : m_workspace(std::move(workspace)), m_id(m_workspace->beginLocked()), m_hold(std::move(hold)) {}

std::unique_ptr<LockedContext> LockedContext::begin(const std::shared_ptr<Workspace>& workspace) {
  std::shared_lock<LockedSectionLock> hold;
  {
    // A tick holds the mutex and needs the GIL for its fixtures: neither
    // lock is waited for with the GIL held.
    const bool gil = Py_IsInitialized() && PyGILState_Check();
    PyThreadState* state = gil ? PyEval_SaveThread() : nullptr;
    {
      const auto mutex = lockLockedSectionMutex();
      hold = lockLockedSections();
    }
    if (state) PyEval_RestoreThread(state);
  }
  const python::ApiLockGuard api = python::lockApi();
  return std::make_unique<LockedContext>(workspace, std::move(hold));
}

LockedContext::~LockedContext() {
  if (isClosed()) return;
  try {
    m_workspace->endLocked(m_id, [](const std::string&, std::uint32_t) {});
  } catch (...) {
    // The id is given back as far as the workspace could; the hold goes.
  }
}

void LockedContext::close() {
  if (isClosed()) return;
  m_workspace->endLocked(m_id, [this](const std::string& name, std::uint32_t stateNum) {
    m_log.push_back({name, stateNum});
  });
  m_hold.unlock();
}

}  // namespace kvl

/*
 * A thread-local pointer carries the hook from scope to wait; each saves it and puts it back on
 * destruction.
 */
#include "core/storage/SyncWait.hpp"

namespace kvl {

namespace {
thread_local SyncWaitHook* t_hook = nullptr;
}  // namespace

SyncWaitHook* currentSyncWaitHook() noexcept { return t_hook; }

SyncWaitHookScope::SyncWaitHookScope(SyncWaitHook* hook) noexcept : m_previous(t_hook) { t_hook = hook; }

SyncWaitHookScope::~SyncWaitHookScope() { t_hook = m_previous; }

SyncWait::SyncWait() : m_hook(t_hook) {
  if (!m_hook) return;
  m_hook->beforeWait();
  // Cleared only once beforeWait returns: if that throws, no destructor runs to restore the hook.
  t_hook = nullptr;
}

SyncWait::~SyncWait() {
  if (!m_hook) return;
  t_hook = m_hook;
  m_hook->afterWait();
}

}  // namespace kvl

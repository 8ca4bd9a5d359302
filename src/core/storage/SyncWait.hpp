// SyncWait: lets the caller of a commit give up what it holds while the
// storage writes the commit out and waits for the disk.
//
// A commit ends in writes and syncs (fsync / fdatasync) that block for
// milliseconds on a real disk. The storage knows nothing of its callers; a
// caller that holds something others could use meanwhile (the Python
// bindings: the interpreter lock) installs a SyncWaitHook for its thread
// around the commit, and the storage wraps the part of the commit that only
// writes to the file and syncs it (BDevStorage::flush) in a SyncWait, which
// calls the hook's beforeWait and afterWait around it.
//
// Contract for hooks: beforeWait and afterWait come in pairs on the thread
// that installed the hook (afterWait also when the wrapped part throws) and
// never nest. Code between them touches nothing the hook gave up: the
// storage calls only itself and the operating system there.
//
// The hook is per thread: a thread that installed none (the exit-time commit,
// a background thread, the engine's own tests) commits holding all it holds,
// as before.
#pragma once

namespace kvl {

class SyncWaitHook {
public:
  virtual ~SyncWaitHook() = default;
  virtual void beforeWait() = 0;
  virtual void afterWait() noexcept = 0;
};

// The calling thread's hook, nullptr when none is installed.
SyncWaitHook* currentSyncWaitHook() noexcept;

// Installs a hook for the calling thread for the scope's life, then restores
// the one before it (scopes nest).
class SyncWaitHookScope {
public:
  explicit SyncWaitHookScope(SyncWaitHook* hook) noexcept;
  ~SyncWaitHookScope();
  SyncWaitHookScope(const SyncWaitHookScope&) = delete;
  SyncWaitHookScope& operator=(const SyncWaitHookScope&) = delete;

private:
  SyncWaitHook* m_previous;
};

// Around one wait for the disk: the calling thread's hook, if any, is told
// before and after. While it lasts the hook is not current, so that a wait
// inside the wait cannot call beforeWait twice.
class SyncWait {
public:
  SyncWait();
  ~SyncWait();
  SyncWait(const SyncWait&) = delete;
  SyncWait& operator=(const SyncWait&) = delete;

private:
  SyncWaitHook* m_hook;
};

}  // namespace kvl

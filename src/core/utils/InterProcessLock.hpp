// The lock that keeps a second writer away from a prefix file.
//
// An InterProcessLock holds an exclusive lock on a lock file through the
// Python package `fasteners` (its class InterProcessLock: acquire(blocking=,
// timeout=) and release()), imported at run time in the interpreter that hosts
// the engine. The lock is a POSIX record lock: the system drops it when its
// holder ends, so a lock file left behind by a process that died never blocks
// anyone. Such a lock belongs to the process, so the process keeps a registry
// of the lock files it holds (by device and inode): a second lock of a held
// file is refused with the error another process gets, before it could open
// (and, closing, drop) the file. Without a Python interpreter (finalized, or
// never started) no lock can be taken and construction fails.
//
// Construction takes the interpreter lock (GILGuard), imports the package,
// creates the Python lock object with the path and acquires it; when it
// returns, the lock is held. Failures throw InternalException and leave no
// lock held and no Python reference behind. Destruction releases the lock,
// with the interpreter lock held, while the interpreter is alive; after
// finalization it makes no Python call and leaves the lock to the system.
//
// `force_unlock` deletes nothing: deleting the file of a lock that a live
// process holds would let a second writer in, and a file that no live process
// holds is acquired as it is. `relock_on_removed_lock` is kept and unused.
//
// Thread safety: construction and destruction may run on any thread; one
// object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

typedef struct _object PyObject;

namespace kvl {

// Options of the prefix lock (the "lock_flags" of the Python API). `no_lock`
// is set only by the file layer for files it opens for itself.
struct LockFlags {
  bool blocking = false;
  std::int32_t timeout = 0;  // seconds, as the package takes it
  bool relock_on_removed_lock = false;
  bool force_unlock = false;
  bool no_lock = false;

  LockFlags() = default;
  // Sets `no_lock` alone.
  explicit LockFlags(bool no_lock_) : no_lock(no_lock_) {}
};

class InterProcessLock {
public:
  InterProcessLock(const std::string& lock_path, const LockFlags& flags);
  ~InterProcessLock();
  InterProcessLock(const InterProcessLock&) = delete;
  InterProcessLock& operator=(const InterProcessLock&) = delete;

  // Acquires the lock through the Python object (again: a held lock stays held).
  void assureLocked();

  // Whether a process (this one included) holds the lock file at
  // `lock_path`, or this process is taking a lock right now. It only looks:
  // no lock is taken, and no lock of this process is dropped (the look
  // opens the file only while this process holds none on it). Needs no
  // Python interpreter.
  static bool isHeld(const std::string& lock_path);

  const std::string& getPath() const noexcept { return m_path; }
  const LockFlags& getFlags() const noexcept { return m_flags; }

private:
  // Creates the Python lock object and acquires it.
  void acquire();

  PyObject* m_lock = nullptr;
  std::pair<std::uint64_t, std::uint64_t> m_id{~std::uint64_t{0}, ~std::uint64_t{0}};
  LockFlags m_flags;
  std::string m_path;
};

}  // namespace kvl

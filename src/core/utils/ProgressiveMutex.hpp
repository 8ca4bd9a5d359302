// A reader/writer lock whose holder climbs one level at a time: from nothing
// to shared, from shared to exclusive.
//
// The lock is taken only through progressive_mutex::scoped_lock, which knows
// the level it holds (none, shared or exclusive) and gives it up when
// destroyed. Exclusive access goes through a gate: the one thread that holds
// the gate is the one acquiring or holding exclusive access; it waits until
// the shared holders have drained away. New shared holders are kept out only
// while the state is exclusive, not while a writer is still waiting.
//
// Climbing from shared to exclusive with lock() or lockUnique() gives up the
// shared access first, so two shared holders that both climb never wait for
// each other; what was read under the shared level may have changed once the
// exclusive level is reached. A caller that must keep its shared access uses
// tryLockUnique(), which fails at once (level unchanged) when another thread
// holds the gate, and backs off.
//
// Thread safety: a progressive_mutex is shared by any number of threads; a
// scoped_lock belongs to one thread. A thread must not hold two scoped_locks
// on one mutex when one of them climbs to exclusive (it would wait for
// itself). Failures of the platform's mutexes are raised as std::system_error.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kvl {

class progressive_mutex {
public:
  class scoped_lock;

  progressive_mutex() = default;
  progressive_mutex(const progressive_mutex&) = delete;
  progressive_mutex& operator=(const progressive_mutex&) = delete;

  // 0 when free, n > 0 with n shared holders, -1 when held exclusively.
  // A snapshot for diagnostics and tests; it may change at once.
  std::int32_t getState() const noexcept { return m_state.load(); }

private:
  static constexpr std::int32_t kExclusive = -1;

  void takeGate();
  // Takes the gate unless another thread has it; false then.
  bool tryTakeGate();
  void releaseGate();
  // Waits until no holder is left (state 0) and makes the state exclusive.
  // Requires the gate.
  void drainAndClaim();
  void signalDrained();

  std::atomic<std::int32_t> m_state{0};
  std::mutex m_gate_mutex;
  std::condition_variable m_gate_cv;
  std::int32_t m_gate = 0;  // 0 open, -1 taken
  std::mutex m_drain_mutex;
  std::condition_variable m_drain_cv;
};

class progressive_mutex::scoped_lock {
public:
  enum Level : std::int32_t { kNone = 0, kShared = 1, kExclusive = -1 };

  // Holds nothing until lock() or lockUnique() is called.
  explicit scoped_lock(progressive_mutex& mutex) noexcept : m_mutex(&mutex) {}
  scoped_lock(const scoped_lock&) = delete;
  scoped_lock& operator=(const scoped_lock&) = delete;
  // Releases what is held. A platform mutex failing here ends the process:
  // the lock could not be left in a known state.
  ~scoped_lock() { release(); }

  // Climbs one level: none to shared, shared to exclusive (giving up the
  // shared access first); nothing at exclusive.
  void lock();
  // Exclusive access from any level; nothing when already exclusive.
  void lockUnique();
  // Exclusive access unless another thread holds the gate: then returns
  // false at once with the level unchanged.
  bool tryLockUnique();
  // Gives up what is held; the level becomes none.
  void release();

  Level getLevel() const noexcept { return m_level; }

private:
  void lockShared();
  void lockExclusive();

  progressive_mutex* m_mutex;
  Level m_level = kNone;
};

}  // namespace kvl

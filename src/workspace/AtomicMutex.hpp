// AtomicMutex: the process-wide mutex that atomic sections hold from begin
// to end (AtomicContext.hpp). Recursive and timed, as a
// std::recursive_timed_mutex, with one difference: unlock gives back one
// level of the holder's, whichever thread calls it. A section whose Python
// object is released on another thread than the one that began it ends
// there; its level of the mutex must go with it, or every other thread
// would wait for a section that no longer exists.
//
// Invariants: m_count is the holder's number of levels; m_owner is the
// holder's thread exactly while m_count > 0.
//
// Thread safety: every member is guarded by m_mutex; waiters sleep on
// m_free until the count falls to 0.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kvl {

class AtomicMutex {
public:
  AtomicMutex() = default;
  AtomicMutex(const AtomicMutex&) = delete;
  AtomicMutex& operator=(const AtomicMutex&) = delete;

  void lock() {
    std::unique_lock guard(m_mutex);
    if (takeAgain()) return;
    m_free.wait(guard, [this] { return m_count == 0; });
    take();
  }

  bool try_lock() {
    const std::lock_guard guard(m_mutex);
    if (takeAgain()) return true;
    if (m_count != 0) return false;
    take();
    return true;
  }

  template <typename Rep, typename Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
    std::unique_lock guard(m_mutex);
    if (takeAgain()) return true;
    if (!m_free.wait_for(guard, timeout, [this] { return m_count == 0; })) return false;
    take();
    return true;
  }

  // One level of the holder's, on whichever thread.
  void unlock() {
    {
      const std::lock_guard guard(m_mutex);
      assert(m_count > 0);
      if (m_count == 0 || --m_count > 0) return;
      m_owner = std::thread::id();
    }
    // All of them: a timed waiter woken as its time ran out would take a
    // single notification with it.
    m_free.notify_all();
  }

private:
  // Under m_mutex.
  bool takeAgain() noexcept {
    if (m_count == 0 || m_owner != std::this_thread::get_id()) return false;
    ++m_count;
    return true;
  }
  void take() noexcept {
    assert(m_count == 0);
    m_owner = std::this_thread::get_id();
    m_count = 1;
  }

  std::mutex m_mutex;
  std::condition_variable m_free;
  std::thread::id m_owner;
  std::uint32_t m_count = 0;
};

}  // namespace kvl

// SpinSharedMutex: a reader-writer lock for short critical sections that are
// read far more often than written (the page maps of the page cache). Taking
// and releasing it shared is one atomic read-modify-write each; a waiting
// writer keeps new readers out, so writers are not starved. Waiters spin,
// yielding the processor after a few rounds.
//
// Meets the standard SharedMutex requirements (lock, try_lock, unlock and
// their _shared forms), so std::lock_guard, std::unique_lock and
// std::shared_lock work with it. Not recursive.
#pragma once

#include <atomic>
#include <cstdint>

namespace kvl {

class SpinSharedMutex {
public:
  SpinSharedMutex() = default;
  SpinSharedMutex(const SpinSharedMutex&) = delete;
  SpinSharedMutex& operator=(const SpinSharedMutex&) = delete;

  void lock() noexcept;
  bool try_lock() noexcept {
    std::uint32_t free = 0;
    return m_state.compare_exchange_strong(free, kWriter, std::memory_order_acquire);
  }
  void unlock() noexcept { m_state.fetch_and(~kWriter, std::memory_order_release); }

  void lock_shared() noexcept {
    if (!try_lock_shared()) lockSharedSlow();
  }
  bool try_lock_shared() noexcept {
    std::uint32_t state = m_state.load(std::memory_order_relaxed);
    return (state & (kWriter | kWaiting)) == 0 &&
           m_state.compare_exchange_weak(state, state + 1, std::memory_order_acquire);
  }
  void unlock_shared() noexcept { m_state.fetch_sub(1, std::memory_order_release); }

private:
  static constexpr std::uint32_t kWriter = 0x80000000u;
  static constexpr std::uint32_t kWaiting = 0x40000000u;

  void lockSharedSlow() noexcept;

  // Writer bit, writer-waiting bit, number of readers.
  std::atomic<std::uint32_t> m_state{0};
};

}  // namespace kvl

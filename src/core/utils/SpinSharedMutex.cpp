#include "core/utils/SpinSharedMutex.hpp"

#include <thread>

namespace kvl {

namespace {

// Spins a few rounds before giving the processor away.
class Backoff {
public:
  void pause() noexcept {
    if (++m_rounds < 16) return;
    std::this_thread::yield();
  }

private:
  unsigned m_rounds = 0;
};

}  // namespace

void SpinSharedMutex::lock() noexcept {
  Backoff backoff;
  for (;;) {
    std::uint32_t state = m_state.load(std::memory_order_relaxed);
    if ((state & ~kWaiting) == 0) {
      // Free (a waiting mark may be another writer's, or ours): take it.
      if (m_state.compare_exchange_weak(state, kWriter, std::memory_order_acquire)) return;
      continue;
    }
    if (!(state & kWaiting)) m_state.compare_exchange_weak(state, state | kWaiting, std::memory_order_relaxed);
    backoff.pause();
  }
}

void SpinSharedMutex::lockSharedSlow() noexcept {
  Backoff backoff;
  while (!try_lock_shared()) backoff.pause();
}

}  // namespace kvl

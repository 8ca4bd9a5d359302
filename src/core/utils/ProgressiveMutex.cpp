#include "core/utils/ProgressiveMutex.hpp"

namespace kvl {

void progressive_mutex::takeGate() {
  std::unique_lock<std::mutex> lock(m_gate_mutex);
  m_gate_cv.wait(lock, [this] { return m_gate == 0; });
  m_gate = -1;
}

bool progressive_mutex::tryTakeGate() {
  std::lock_guard<std::mutex> lock(m_gate_mutex);
  if (m_gate != 0) return false;
  m_gate = -1;
  return true;
}

void progressive_mutex::releaseGate() {
  std::lock_guard<std::mutex> lock(m_gate_mutex);
  m_gate = 0;
  m_gate_cv.notify_one();
}

void progressive_mutex::drainAndClaim() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_drain_mutex);
      m_drain_cv.wait(lock, [this] { return m_state.load() == 0; });
    }
    // A new shared holder may have come in since the wait ended (they are
    // not kept out by the gate); then wait for it to leave too.
    std::int32_t expected = 0;
    if (m_state.compare_exchange_strong(expected, kExclusive)) return;
  }
}

void progressive_mutex::signalDrained() {
  // Under the drain mutex, so that the gate holder cannot miss the signal
  // between its test of the state and its wait.
  std::lock_guard<std::mutex> lock(m_drain_mutex);
  m_drain_cv.notify_one();
}

void progressive_mutex::scoped_lock::lockShared() {
  for (;;) {
    std::int32_t state = m_mutex->m_state.load();
    if (state == progressive_mutex::kExclusive) {
      // The exclusive holder keeps the gate until it leaves: passing the
      // gate is the wait for that.
      m_mutex->takeGate();
      m_mutex->releaseGate();
      continue;
    }
    if (m_mutex->m_state.compare_exchange_weak(state, state + 1)) break;
  }
  m_level = kShared;
}

// The level is set only once each step has succeeded, so that a failing
// platform mutex leaves the lock holding what the level says.
void progressive_mutex::scoped_lock::lockExclusive() {
  if (m_level == kShared) release();
  m_mutex->takeGate();
  try {
    m_mutex->drainAndClaim();
  } catch (...) {
    m_mutex->releaseGate();
    throw;
  }
  m_level = kExclusive;
}

void progressive_mutex::scoped_lock::lock() {
  switch (m_level) {
    case kNone: lockShared(); break;
    case kShared: lockExclusive(); break;
    case kExclusive: break;
  }
}

void progressive_mutex::scoped_lock::lockUnique() {
  if (m_level != kExclusive) lockExclusive();
}

bool progressive_mutex::scoped_lock::tryLockUnique() {
  if (m_level == kExclusive) return true;
  if (!m_mutex->tryTakeGate()) return false;
  if (m_level == kShared) {
    // Nobody waits on the drain condition but the gate holder (this
    // thread), so leaving the state at 0 needs no signal.
    m_level = kNone;
    if (m_mutex->m_state.fetch_sub(1) == 1) {
      std::int32_t expected = 0;
      if (m_mutex->m_state.compare_exchange_strong(expected, progressive_mutex::kExclusive)) {
        m_level = kExclusive;
        return true;
      }
    }
  }
  try {
    m_mutex->drainAndClaim();
  } catch (...) {
    m_mutex->releaseGate();
    throw;
  }
  m_level = kExclusive;
  return true;
}

void progressive_mutex::scoped_lock::release() {
  const Level held = m_level;
  m_level = kNone;
  switch (held) {
    case kNone: break;
    case kExclusive:
      m_mutex->m_state.exchange(0);
      m_mutex->releaseGate();
      m_mutex->signalDrained();
      break;
    case kShared:
      if (m_mutex->m_state.fetch_sub(1) == 1) m_mutex->signalDrained();
      break;
  }
}

}  // namespace kvl

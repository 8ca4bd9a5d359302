#include "core/utils/ProcessTimer.hpp"

#include <chrono>

namespace kvl {

namespace {

std::int64_t monotonicNanoseconds() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Stopwatch::Stopwatch() noexcept : m_start_ns(monotonicNanoseconds()) {}

void Stopwatch::stop() noexcept {
  if (m_stopped) return;
  m_stopped = true;
  m_seconds += static_cast<double>(monotonicNanoseconds() - m_start_ns) / 1e9;
}

// Entries copied in from ended child timers are stopped already and stay
// as they are.
void TimerEntry::stopAll() noexcept {
  m_stopwatch.stop();
  for (auto& [name, child] : m_children) child.stopAll();
}

void TimerEntry::mergeFrom(TimerEntry&& other) {
  m_stopwatch.m_seconds += other.m_stopwatch.m_seconds;
  m_count += other.m_count;
  for (auto& [name, child] : other.m_children) {
    auto found = m_children.find(name);
    if (found == m_children.end()) {
      m_children.emplace(name, std::move(child));
    } else {
      found->second.mergeFrom(std::move(child));
    }
  }
}

ProcessTimer::ProcessTimer(std::string name, ProcessTimer* parent, unsigned /*flags*/)
    : m_entry(std::move(name)), m_parent(parent), m_root(this) {
  while (m_root->m_parent) m_root = m_root->m_parent;
}

ProcessTimer::~ProcessTimer() {
  if (!m_parent) return;
  try {
    reportToParent();
  } catch (...) {
    // Dropping one measurement is better than ending the process, which a
    // throw from here during unwinding would do.
  }
}

void ProcessTimer::reportToParent() {
  progressive_mutex::scoped_lock lock(m_parent->m_lock);
  lock.lockUnique();
  m_entry.stopAll();
  // This timer ends here, so its entry moves into the parent's table
  // instead of being copied.
  TimerEntry::Children& table = m_parent->m_entry.m_children;
  auto found = table.find(m_entry.m_name);
  if (found == table.end()) {
    std::string name = m_entry.m_name;
    table.emplace(std::move(name), std::move(m_entry));
  } else {
    found->second.mergeFrom(std::move(m_entry));
  }
}

TimerEntry::Children ProcessTimer::getChildren() const {
  progressive_mutex::scoped_lock lock(m_lock);
  lock.lock();
  return m_entry.getChildren();
}

}  // namespace kvl

// Named, nested timers that collect how long the steps of long operations
// (commit, close, refresh, collector passes) take.
//
// A ProcessTimer measures from its construction to its destruction. A timer
// made with a parent adds itself to the parent's children table when it is
// destroyed, merged by name: an existing entry of that name gains the
// seconds and the call count of the new measurement, and the children of
// both merge the same way, level by level. The root (a timer without a
// parent) thus ends up holding the whole tree.
//
// Operations that take a `ProcessTimer* parent` measure themselves only when
// it is not null, through ProcessTimerScope:
//
//     ProcessTimerScope timer("Prefix::commit", parent);
//     m_storage->flush(timer.get());   // null when there is no parent
//
// Thread safety: several threads may finish child timers under one parent at
// once; each merges under the parent's lock. A timer itself belongs to the
// thread that runs its scope, and all its children must have been destroyed
// before it is. getChildren() may be called at any time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/utils/ProgressiveMutex.hpp"

namespace kvl {

// Accumulates seconds between its start (construction) and stop() calls.
class Stopwatch {
public:
  Stopwatch() noexcept;

  // Adds the time since the start, once: stopping a stopped stopwatch adds
  // nothing.
  void stop() noexcept;

  bool isStopped() const noexcept { return m_stopped; }
  double getSeconds() const noexcept { return m_seconds; }

private:
  friend class TimerEntry;  // merges seconds

  double m_seconds = 0.0;
  bool m_stopped = false;
  std::int64_t m_start_ns;  // monotonic clock
};

// One named measurement in a children table: the summed seconds and the
// number of measurements merged into it, with the entries of its own
// child scopes.
class TimerEntry {
public:
  using Children = std::map<std::string, TimerEntry>;

  explicit TimerEntry(std::string name) : m_name(std::move(name)) {}

  const std::string& getName() const noexcept { return m_name; }
  double getSeconds() const noexcept { return m_stopwatch.getSeconds(); }
  std::uint64_t getCount() const noexcept { return m_count; }
  const Children& getChildren() const noexcept { return m_children; }

private:
  friend class ProcessTimer;

  void stopAll() noexcept;
  void mergeFrom(TimerEntry&& other);

  std::string m_name;
  Stopwatch m_stopwatch;
  std::uint64_t m_count = 1;
  Children m_children;
};

class ProcessTimer {
public:
  // Starts measuring. `flags` is accepted for callers that pass one; no flag
  // is defined and it changes nothing.
  explicit ProcessTimer(std::string name, ProcessTimer* parent = nullptr, unsigned flags = 0);
  ProcessTimer(const ProcessTimer&) = delete;
  ProcessTimer& operator=(const ProcessTimer&) = delete;
  // Stops and, with a parent, merges this measurement into it. Never throws:
  // a measurement that cannot be merged (out of memory, failing mutex) is
  // dropped, since timers end on unwinding paths too.
  ~ProcessTimer();

  const std::string& getName() const noexcept { return m_entry.getName(); }
  ProcessTimer* getParent() const noexcept { return m_parent; }
  // The topmost timer of the parent chain; this timer when it has no parent.
  ProcessTimer* getRoot() const noexcept { return m_root; }
  // A copy of the measurements of the child scopes that have ended so far.
  TimerEntry::Children getChildren() const;

private:
  void reportToParent();

  mutable progressive_mutex m_lock;  // guards m_entry's children
  TimerEntry m_entry;
  ProcessTimer* m_parent;
  ProcessTimer* m_root;
};

// A child timer of `parent` for the life of this object when `parent` is
// not null; nothing at all otherwise.
class ProcessTimerScope {
public:
  ProcessTimerScope(const char* name, ProcessTimer* parent) {
    if (parent) m_timer.emplace(name, parent);
  }
  ProcessTimerScope(const ProcessTimerScope&) = delete;
  ProcessTimerScope& operator=(const ProcessTimerScope&) = delete;

  // The timer to hand to the steps of the scope; null without a parent.
  ProcessTimer* get() noexcept { return m_timer ? &*m_timer : nullptr; }

private:
  std::optional<ProcessTimer> m_timer;
};

}  // namespace kvl

// Locked sections: a locked section keeps the autocommit thread away while it
// is open and, at its close, reports the prefixes changed inside it as a
// mutation log of (prefix name, state number) pairs.
//
// Two process-wide locks: the locked-section mutex and the locked-section
// reader-writer lock. Each open section holds the lock shared; an autocommit
// tick holds the mutex and then the lock exclusive for the whole tick. A
// section begins by taking the mutex, then the lock shared, then letting the
// mutex go - all with the GIL released - so a section waits for a running
// tick, and a tick waits until every open section has closed while no new
// one can start.
//
// LockedContext: the section id comes from Workspace::beginLocked; close
// runs Workspace::endLocked and releases the shared hold. A context is
// closed once; closing it again does nothing.
//
// Thread safety: begin and close hold the API lock for the workspace calls;
// the caller holds the GIL.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace kvl {

class Workspace;

using LockedSectionMutex = std::timed_mutex;
using LockedSectionLock = std::shared_timed_mutex;

LockedSectionMutex& lockedSectionMutex() noexcept;
LockedSectionLock& lockedSectionLock() noexcept;
std::unique_lock<LockedSectionMutex> lockLockedSectionMutex();
std::shared_lock<LockedSectionLock> lockLockedSections();
std::unique_lock<LockedSectionLock> lockLockedSectionsExclusive();

class LockedContext {
public:
  struct Entry {
    std::string prefixName;
    std::uint64_t stateNum;
    bool operator==(const Entry&) const = default;
  };

  // Caller holds the API lock; takes over the shared hold.
  LockedContext(std::shared_ptr<Workspace> workspace, std::shared_lock<LockedSectionLock> hold);
  // The module's begin: the locks with the GIL released, then the context
  // under the API lock. The caller holds the GIL, not the API lock.
  static std::unique_ptr<LockedContext> begin(const std::shared_ptr<Workspace>& workspace);
  LockedContext(const LockedContext&) = delete;
  LockedContext& operator=(const LockedContext&) = delete;
  // Releases the hold; the workspace hears of an unclosed section.
  ~LockedContext();

  // Caller holds the API lock.
  void close();
  bool isClosed() const noexcept { return !m_hold.owns_lock(); }
  std::uint32_t getId() const noexcept { return m_id; }
  std::vector<Entry> getMutationLog() const { return m_log; }

private:
  std::shared_ptr<Workspace> m_workspace;
  std::uint32_t m_id;
  std::vector<Entry> m_log;
  std::shared_lock<LockedSectionLock> m_hold;
};

}  // namespace kvl

// WorkspaceThreads: the workspace's two background threads as the workspace
// sees them - the refresh thread, which takes in newer states of read-only
// prefixes, and the autocommit thread, which commits modified read/write
// ones. The workspace registers each fixture it opens with at most one of
// them (only weak references are kept, so closing a prefix is never held up),
// forgets it when it closes the prefix (a weak reference keeps the fixture's
// memory block, and the next tick that would prune it may be hours away) and
// stops them at close.
//
// stopAndJoin stops and joins both; with rethrow it then raises the first
// exception a thread's tick stored. The destructor stops and joins without
// raising. The real threads are BackgroundThreads (FixtureThread.hpp); a
// workspace built without a factory runs none.
//
// Thread safety: registration runs under the API lock; stopAndJoin runs
// without it (a tick takes it).
#pragma once

#include <cstdint>

#include "core/memory/address/swine_ptr.hpp"

namespace kvl {

class Fixture;

class WorkspaceThreads {
public:
  virtual ~WorkspaceThreads() = default;
  virtual void addRefreshFixture(const swine_ptr<Fixture>& fixture) = 0;
  virtual void addAutoCommitFixture(const swine_ptr<Fixture>& fixture) = 0;
  virtual void removeFixture(const swine_ptr<Fixture>&) {}
  virtual void setAutoCommitInterval(std::uint64_t milliseconds) = 0;
  virtual void stopAndJoin(bool rethrow) = 0;
};

}  // namespace kvl

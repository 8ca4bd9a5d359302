// Atomic sections: every change to the read/write prefixes between a
// section's begin and its end is kept (approve) or undone (cancel) as one.
//
// Ownership: all sections of the process have one owner at a time, a thread
// or one asyncio task on a thread, kept in the owner record (thread id,
// thread state, task, depth). The owner's sections hold the atomic mutex (a
// process-wide recursive mutex) from begin to end, so that entry points of
// other threads wait for it (MutationGuard, and the API lock through the
// hooks installed by installAtomicSectionHooks); mutations of another task on
// the owner's thread are refused with RuntimeError "kvl.async_atomic is
// active in another asyncio task; use kvl.async_atomic() to serialize kovrel
// mutations". Owner relation: 0 no owner, 1 the caller, 2 another task of the
// caller's thread (or the caller runs in none), 3 another thread.
//
// Sections nest: a section begun while another is active on the workspace is
// its child; approving it hands its touched objects to the parent. Only the
// outermost section prepares the fixtures.
//
// Touched objects: while the thread counter is above 0 (inside the owner's
// MutationGuard, and during approve and cancel) the mutating wrappers
// register the Python objects they change with the innermost section of the
// object's fixture, once per address. At the end of the section each is
// detached through the detach table, filled per TypeId by the kinds that
// have persisted payloads (registerAtomicType).
//
// Ending on failure: a section never stays half-ended. When the workspace's
// begin, the end of approve, a detach or the workspace's cancel raises, the
// fixtures still in the section are rolled back, the section leaves the
// workspace's stack, its touched objects are detached as far as they can be,
// its owner level and the atomic mutex are given back, and the first error is
// raised. So an approve that raises has kept nothing.
//
// Errors: InternalException "atomic 'approve' failed: operation already
// completed" (and 'cancel'), "kvl atomic owner changed during nested atomic
// operation", "Unable to detach object of TypeID: <id>"; InputException
// "kvl.async_atomic requires a running asyncio task", "kvl.atomic is
// synchronous; use kvl.async_atomic() inside asyncio tasks".
//
// Locks, outermost first: locked-section locks (the autocommit tick), the
// atomic mutex (always taken with the GIL released), the API lock, the
// fixture locks. The owner mutex is innermost and held for a few
// instructions. Sections are begun, ended and used with the GIL held and
// under the API lock; a section ends on the thread that began it, but for a
// release elsewhere (endUnheld).
//
// Sections end innermost first. Approving or cancelling a section while a
// section begun inside it is still open is refused ("atomic 'close' failed:
// a section begun inside it is still open", and 'approve', 'cancel') and
// changes nothing: both stay open and usable. Ending the outer one there
// would either keep the inner one's changes before it approved them or undo
// them behind its back, and the inner one's later changes would land
// outside any section.
//
// Released (endUnheld): a section whose Python object goes, on any thread,
// can never be approved, so it is cancelled: at once when it is the
// innermost section of the workspace, its level of the atomic mutex given
// back on the owner's behalf when that happens on another thread
// (AtomicMutex.hpp). One with a section still open inside it is marked
// orphaned and cancelled by the end of the section inside it, whichever way
// and wherever that ends; the inner section meanwhile works as before, its
// changes still inside the orphan, so they go with it. Destroying an active
// section directly (C++ only) cancels the sections still open inside it
// first, so that none is left with a parent that is gone.
//
// Owner ended: sections still open when the owner's thread ends (their
// objects kept elsewhere), or when the process exits on it, are cancelled
// there (cancelAtOwnerEnd); otherwise every other thread, and the close at
// exit, would wait for them for ever. Those of an asyncio task that has
// finished are cancelled by the first entry point on its thread that finds
// it so, or by the task's done callback (endSectionsOfFinishedTask),
// whichever comes first: every other task would be refused until then.
#pragma once

#include <Python.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "bindings/python/TypeId.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/memory/address/swine_ptr.hpp"
#include "workspace/AtomicMutex.hpp"

namespace kvl {

class Fixture;
class Workspace;

using AtomicMutexLock = std::unique_lock<AtomicMutex>;

// The atomic mutex, locked (blocking; touches no GIL).
AtomicMutexLock lockAtomicMutex();
// As lockAtomicMutex, with the GIL released while it waits when the caller
// holds it; a free mutex is taken without giving the GIL away.
AtomicMutexLock lockAtomicMutexReleasingGIL();
// The atomic mutex itself (the autocommit tick takes it with a timeout).
AtomicMutex& atomicMutex() noexcept;

// What atomic sections do with the Python objects of one TypeId.
struct AtomicTypeOps {
  // Drops the object's cached view of its persisted payload.
  void (*detach)(PyObject* object) = nullptr;
  // The fixture of the object's payload and its address; null (or address 0)
  // when it has none or its fixture is gone.
  swine_ptr<Fixture> (*locate)(PyObject* object, std::uint64_t& address) = nullptr;
};
// Fills the entry of the id (replacing it). Call at start-up, before sections.
void registerAtomicType(bindings::TypeId id, const AtomicTypeOps& ops) noexcept;
// Runs the detach entry of the id; "Unable to detach object of TypeID: <id>"
// when it has none.
void detachObject(bindings::TypeId id, PyObject* object);
// Whether the caller runs inside an asyncio task. GIL held.
bool isInAsyncTask();
// Installs the toolkit's atomic-section hooks (owner relation, waiting for
// another thread's section, registration of touched objects).
void installAtomicSectionHooks() noexcept;

class AtomicContext {
public:
  enum Relation : int { kNoOwner = 0, kOwner = 1, kOtherTask = 2, kOtherThread = 3 };

  struct TaskIdentity {
    std::uint64_t threadId = 0;
    PyThreadState* threadState = nullptr;
    python::shared_py_object task;
  };

  // Takes over the locked atomic mutex and begins the section; the caller
  // holds the API lock and the GIL. Raises what the begin raises, with the
  // owner level, the workspace's stack and the mutex restored.
  AtomicContext(std::shared_ptr<Workspace> workspace, AtomicMutexLock lock);
  // Takes the atomic mutex with the GIL released, then the API lock for the
  // begin - without waiting for it while holding the mutex: while the API
  // lock is busy the mutex is let go and taken again after. The caller holds
  // the GIL (and may hold the API lock).
  static std::unique_ptr<AtomicContext> begin(const std::shared_ptr<Workspace>& workspace);
  AtomicContext(const AtomicContext&) = delete;
  AtomicContext& operator=(const AtomicContext&) = delete;
  // An active section is cancelled (errors dropped).
  ~AtomicContext();

  void approve();
  void cancel();
  // Approves an active section; nothing after approve or cancel. Approve,
  // cancel and close raise (InputException) for an active section that is
  // not the innermost one, and change nothing.
  void close();
  // The section's Python object went (on any thread); the caller holds the
  // API lock and the GIL. Cancels an active innermost section (errors
  // dropped), or marks an active outer one orphaned, to be cancelled and
  // deleted at the end of the section inside it. True when the caller
  // deletes the context now, false when it is left orphaned.
  bool endUnheld() noexcept;
  bool isSectionActive() const noexcept { return m_lock.owns_lock(); }
  // Active, and no section begun inside it is still open.
  bool isInnermost() const noexcept;
  // The owner's thread ends (or the process does, on the owner's thread)
  // with sections open that nobody can end any more: every section of the
  // workspace is cancelled, innermost first (errors dropped). The objects
  // still held then refuse close with "atomic 'close' failed: the section
  // was cancelled when the thread or task that began it ended". The caller
  // holds the API lock and the GIL, on the owner's thread.
  static void cancelAtOwnerEnd(Workspace& workspace) noexcept;
  // The owner is an asyncio task of the calling thread that has finished
  // with its sections open: cancels them (cancelAtOwnerEnd, taking the API
  // lock) and answers true - ask the owner relation again. False, and
  // nothing done, otherwise. GIL held; a pending Python error survives.
  static bool endSectionsOfFinishedTask();

  // Registers a touched object (the first object of an address stays).
  void add(std::uint64_t address, PyObject* object);
  // Moves source's registration of oldAddress here as newAddress.
  void replaceObject(AtomicContext& source, std::uint64_t oldAddress, std::uint64_t newAddress);
  std::size_t getTouchedCount() const noexcept { return m_touched.size(); }
  bool isTouched(std::uint64_t address) const { return m_touched.count(address) != 0; }
  AtomicContext* getParent() const noexcept { return m_parent; }

  static TaskIdentity getTaskIdentity();
  static Relation getOwnerRelation();
  // getOwnerRelation, after ending the sections of a finished task that
  // owned them (endSectionsOfFinishedTask): what every entry point asks.
  static Relation getLiveOwnerRelation();
  // The thread counter is above 0.
  static bool isActive() noexcept;
  static void incDepth() noexcept;
  static void decDepth() noexcept;
  // The owner's depth (0: no owner).
  static std::int32_t getOwnerDepth() noexcept;
  // The owner record names the calling thread (whichever task owns it).
  static bool isOwnedByThisThread();
  static void assertAsyncAtomicAllowed();
  static void assertSyncAtomicAllowed();
  // 0, 1: returns; 3: waits (GIL released) until the owner's sections end;
  // 2: returns, or sets the Python RuntimeError and raises InputException.
  static void waitIfBlockedByOwnerRelation(Relation relation, bool raiseForOtherTask);

private:
  void beginActiveOwner();
  static void releaseOwner();
  // Detaches every touched object; the first failure, after trying all.
  std::exception_ptr detachTouched();
  void clearTouched() noexcept;
  // Ends the section after a failure: rolls back what is still in it and
  // gives back what it holds. Never throws.
  void abandon() noexcept;
  // The common last steps of every end.
  void release() noexcept;
  // After this section ended: cancels and deletes the parent when it was
  // orphaned (endUnheld) and is now the innermost section. Forgets the
  // parent either way.
  void endOrphanedParent() noexcept;
  // "atomic '<what>' failed: a section begun inside it is still open"
  // unless this active section is the innermost one.
  void assertInnermost(const char* what) const;

  std::shared_ptr<Workspace> m_workspace;
  AtomicContext* m_parent = nullptr;
  std::unordered_map<std::uint64_t, PyObject*> m_touched;
  AtomicMutexLock m_lock;
  bool m_owner_level = false;
  bool m_orphaned = false;
  bool m_cancelled_at_owner_end = false;
};

// On the stack of every mutating Python entry point, built before the API
// lock. ok() false: the Python error is set and the mutation must not run.
// Otherwise, outside the caller's own section it holds the atomic mutex for
// the mutation (taken with the GIL released); inside it, with markThread,
// it raises the thread counter so the changed objects are registered.
class MutationGuard {
public:
  explicit MutationGuard(bool markThread = true);
  MutationGuard(const MutationGuard&) = delete;
  MutationGuard& operator=(const MutationGuard&) = delete;
  ~MutationGuard();

  bool ok() const noexcept { return m_ok; }

private:
  bool m_ok = true;
  AtomicMutexLock m_lock;
  bool m_counter_raised = false;
};

}  // namespace kvl

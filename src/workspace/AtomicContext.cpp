#include "workspace/AtomicContext.hpp"

#include <array>
#include <cassert>
#include <utility>

#include "bindings/python/ApiLock.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/utils/Exception.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/Workspace.hpp"

namespace kvl {

namespace {

constexpr const char* kOtherTaskMessage =
    "kvl.async_atomic is active in another asyncio task; use kvl.async_atomic() to serialize kovrel mutations";

AtomicMutex g_atomic_mutex;

// The owner record. Everything but the depth copy is guarded by the owner
// mutex; the copy is written with the depth and read without the mutex as
// the fast test for "no owner".
struct OwnerRecord {
  std::mutex mutex;
  std::uint64_t threadId = 0;
  PyThreadState* threadState = nullptr;
  PyObject* task = nullptr;  // counted reference or null
  std::int32_t depth = 0;
  // The owner's outermost section while depth > 0 (it ends last).
  AtomicContext* outermost = nullptr;
  std::atomic<std::int32_t> depthCopy{0};
};
OwnerRecord g_owner;

thread_local std::uint32_t t_counter = 0;

std::array<AtomicTypeOps, bindings::kTypeIdSlots> g_type_ops{};

// Raises the thread counter to 1 for an approve or cancel that runs outside
// the owner's mutation (so that detach paths register nothing twice).
class CounterScope {
public:
  CounterScope() noexcept : m_raised(t_counter == 0) {
    if (m_raised) t_counter = 1;
  }
  CounterScope(const CounterScope&) = delete;
  CounterScope& operator=(const CounterScope&) = delete;
  ~CounterScope() {
    if (m_raised) t_counter = 0;
  }

private:
  bool m_raised;
};

bool holdsGIL() noexcept { return Py_IsInitialized() && !Py_IsFinalizing() && PyGILState_Check(); }

// Runs the wait with the GIL released when the caller holds it.
template <typename F>
void withoutGIL(F&& wait) {
  if (!holdsGIL()) {
    wait();
    return;
  }
  PyThreadState* state = PyEval_SaveThread();
  try {
    wait();
  } catch (...) {
    PyEval_RestoreThread(state);
    throw;
  }
  PyEval_RestoreThread(state);
}

// Asked by every entry point as it takes the API lock: the sections of a
// finished task go before anything reads or changes what they held.
python::AtomicSectionHooks::Relation hookRelation() {
  return static_cast<python::AtomicSectionHooks::Relation>(AtomicContext::getLiveOwnerRelation());
}

void hookWaitForSectionEnd() { AtomicMutexLock wait(g_atomic_mutex); }

bool hookIsActive() { return AtomicContext::isActive(); }

void hookRegisterTouched(void* pointer) {
  PyObject* object = static_cast<PyObject*>(pointer);
  const auto id = python::PyTypeManager::get().tryGetTypeId(object);
  if (!id) return;
  const std::size_t slot = bindings::toInt(*id);
  if (slot >= g_type_ops.size() || !g_type_ops[slot].locate) return;
  std::uint64_t address = 0;
  const swine_ptr<Fixture> fixture = g_type_ops[slot].locate(object, address);
  if (!fixture || address == 0) return;
  if (AtomicContext* context = fixture->getAtomicContext()) context->add(address, object);
}

}  // namespace

AtomicMutex& atomicMutex() noexcept { return g_atomic_mutex; }

AtomicMutexLock lockAtomicMutex() { return AtomicMutexLock(g_atomic_mutex); }

AtomicMutexLock lockAtomicMutexReleasingGIL() {
  AtomicMutexLock lock(g_atomic_mutex, std::try_to_lock);
  if (!lock.owns_lock()) withoutGIL([&] { lock.lock(); });
  return lock;
}

void registerAtomicType(bindings::TypeId id, const AtomicTypeOps& ops) noexcept {
  const std::size_t slot = bindings::toInt(id);
  assert(slot < g_type_ops.size());
  if (slot < g_type_ops.size()) g_type_ops[slot] = ops;
}

void detachObject(bindings::TypeId id, PyObject* object) {
  const std::size_t slot = bindings::toInt(id);
  if (slot >= g_type_ops.size() || !g_type_ops[slot].detach) {
    THROWF(InternalException) << "Unable to detach object of TypeID: " << slot;
  }
  g_type_ops[slot].detach(object);
}

bool isInAsyncTask() { return static_cast<bool>(AtomicContext::getTaskIdentity().task); }

void installAtomicSectionHooks() noexcept {
  python::AtomicSectionHooks hooks;
  hooks.ownerRelation = &hookRelation;
  hooks.waitForSectionEnd = &hookWaitForSectionEnd;
  hooks.isActiveOnThisThread = &hookIsActive;
  hooks.registerTouched = &hookRegisterTouched;
  hooks.ownerDepth = &g_owner.depthCopy;
  python::setAtomicSectionHooks(hooks);
}

AtomicContext::AtomicContext(std::shared_ptr<Workspace> workspace, AtomicMutexLock lock)
    : m_workspace(std::move(workspace)), m_parent(m_workspace->getAtomicContext()), m_lock(std::move(lock)) {
  assert(m_lock.owns_lock());
  try {
    beginActiveOwner();
    if (!m_parent) m_workspace->prepareAtomic();
    m_workspace->beginAtomic(this);
  } catch (...) {
    abandon();
    throw;
  }
}

std::unique_ptr<AtomicContext> AtomicContext::begin(const std::shared_ptr<Workspace>& workspace) {
  python::ApiLock& api = python::apiLock();
  for (;;) {
    AtomicMutexLock lock = lockAtomicMutexReleasingGIL();
    // Holding the atomic mutex, never wait for the API lock: its holder may
    // be an entry point whose Python code mutates and so waits for this
    // mutex. Let the mutex go until that entry point is over.
    if (api.tryLock()) {
      const python::ApiLockGuard held(&api);
      return std::make_unique<AtomicContext>(workspace, std::move(lock));
    }
    lock.unlock();
    withoutGIL([&] {
      api.lock();
      api.unlock();
    });
  }
}

AtomicContext::~AtomicContext() {
  if (isSectionActive()) {
    // Never left to delete itself again from an inner section's end.
    m_orphaned = false;
    // The sections begun inside it go first (each pops itself, and an
    // orphan between them with it), so that none keeps this as its parent.
    for (AtomicContext* top = m_workspace->getAtomicContext(); top && top != this;
         top = m_workspace->getAtomicContext()) {
      top->abandon();
    }
    abandon();
  }
  clearTouched();
}

bool AtomicContext::isInnermost() const noexcept {
  return isSectionActive() && m_workspace->getAtomicContext() == this;
}

void AtomicContext::assertInnermost(const char* what) const {
  if (!isInnermost()) {
    THROWF(InputException) << "atomic '" << what << "' failed: a section begun inside it is still open";
  }
}

void AtomicContext::approve() {
  if (!isSectionActive()) THROWF(InternalException) << "atomic 'approve' failed: operation already completed";
  assertInnermost("approve");
  const CounterScope counter;
  try {
    m_workspace->endAtomicDetach();
    if (std::exception_ptr failed = detachTouched()) std::rethrow_exception(failed);
    m_workspace->endAtomicMerge();
    if (m_parent) {
      for (const auto& [address, object] : m_touched) m_parent->add(address, object);
    }
  } catch (...) {
    abandon();
    throw;
  }
  clearTouched();
  release();
  endOrphanedParent();
}

void AtomicContext::cancel() {
  if (!isSectionActive()) THROWF(InternalException) << "atomic 'cancel' failed: operation already completed";
  assertInnermost("cancel");
  const CounterScope counter;
  const std::exception_ptr failed = detachTouched();
  clearTouched();
  try {
    m_workspace->cancelAtomic();
  } catch (...) {
    abandon();
    throw;
  }
  release();
  endOrphanedParent();
  // Rolled back in full; a touched object that could not be detached is
  // still reported.
  if (failed) std::rethrow_exception(failed);
}

void AtomicContext::close() {
  if (!isSectionActive()) {
    // Ended by its holder: nothing to do. Cancelled because its thread or
    // task ended: the caller believes it open, and its changes are gone.
    if (m_cancelled_at_owner_end) {
      THROWF(InputException)
          << "atomic 'close' failed: the section was cancelled when the thread or task that began it ended";
    }
    return;
  }
  assertInnermost("close");
  approve();
}

bool AtomicContext::endUnheld() noexcept {
  if (!isSectionActive()) return true;
  if (!isInnermost()) {
    m_orphaned = true;
    return false;
  }
  abandon();
  return true;
}

void AtomicContext::cancelAtOwnerEnd(Workspace& workspace) noexcept {
  // Each abandon pops its section (and an orphan left on top with it).
  for (AtomicContext* top = workspace.getAtomicContext(); top; top = workspace.getAtomicContext()) {
    top->m_cancelled_at_owner_end = true;
    top->abandon();
  }
}

void AtomicContext::endOrphanedParent() noexcept {
  AtomicContext* parent = std::exchange(m_parent, nullptr);
  if (!parent || !parent->m_orphaned || !parent->isSectionActive()) return;
  if (m_workspace->getAtomicContext() != parent) return;
  // Nobody holds it any more: its cancel (and its own orphaned parent's,
  // through its abandon) ends here.
  parent->abandon();
  delete parent;
}

void AtomicContext::add(std::uint64_t address, PyObject* object) {
  auto [it, inserted] = m_touched.try_emplace(address, nullptr);
  if (inserted) it->second = LangCache::memoNewRef(object);
}

void AtomicContext::replaceObject(AtomicContext& source, std::uint64_t oldAddress, std::uint64_t newAddress) {
  auto found = source.m_touched.find(oldAddress);
  if (found == source.m_touched.end()) return;
  PyObject* object = found->second;
  add(newAddress, object);
  source.m_touched.erase(found);
  LangCache::memoRelease(object);
}

std::exception_ptr AtomicContext::detachTouched() {
  std::exception_ptr first;
  const python::PyTypeManager& types = python::PyTypeManager::get();
  for (const auto& [address, object] : m_touched) {
    try {
      detachObject(types.getTypeId(object), object);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  return first;
}

void AtomicContext::clearTouched() noexcept {
  std::unordered_map<std::uint64_t, PyObject*> touched;
  touched.swap(m_touched);
  for (const auto& [address, object] : touched) LangCache::memoRelease(object);
}

void AtomicContext::abandon() noexcept {
  try {
    m_workspace->abortAtomic(this);
  } catch (...) {
    // Rolled back as far as the fixtures allow; the first error is the one
    // the caller raises.
  }
  try {
    (void)detachTouched();
  } catch (...) {
  }
  clearTouched();
  release();
  endOrphanedParent();
}

void AtomicContext::release() noexcept {
  if (m_owner_level) {
    m_owner_level = false;
    releaseOwner();
  }
  if (m_lock.owns_lock()) m_lock.unlock();
}

AtomicContext::TaskIdentity AtomicContext::getTaskIdentity() {
  TaskIdentity identity;
  identity.threadId = python::currentThreadId();
  identity.threadState = PyThreadState_GetUnchecked();
  if (!identity.threadState) return identity;
  // Asked on release paths too (a deallocation takes the API lock) while
  // the caller's error is pending: that error must survive the question.
  PyObject* pending = PyErr_GetRaisedException();
  python::shared_py_object asyncio(PyImport_ImportModule("asyncio"));
  if (asyncio) {
    python::shared_py_object task(PyObject_CallMethod(asyncio.get(), "current_task", nullptr));
    if (task && task.get() != Py_None) identity.task = std::move(task);
  }
  // No running loop (and any other failure) means no task.
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
  return identity;
}

AtomicContext::Relation AtomicContext::getOwnerRelation() {
  if (g_owner.depthCopy.load(std::memory_order_acquire) == 0) return kNoOwner;
  std::unique_lock lock(g_owner.mutex);
  if (g_owner.depth == 0) return kNoOwner;
  if (g_owner.threadId != python::currentThreadId() || g_owner.threadState != PyThreadState_GetUnchecked()) {
    return kOtherThread;
  }
  if (!g_owner.task) return kOwner;
  const python::shared_py_object ownerTask = python::shared_py_object::borrow(g_owner.task);
  lock.unlock();
  const TaskIdentity caller = getTaskIdentity();
  return caller.task.get() == ownerTask.get() ? kOwner : kOtherTask;
}

AtomicContext::Relation AtomicContext::getLiveOwnerRelation() {
  const Relation relation = getOwnerRelation();
  if (relation == kOtherTask && endSectionsOfFinishedTask()) return getOwnerRelation();
  return relation;
}

bool AtomicContext::isActive() noexcept { return t_counter > 0; }
void AtomicContext::incDepth() noexcept { ++t_counter; }
void AtomicContext::decDepth() noexcept {
  assert(t_counter > 0);
  --t_counter;
}

std::int32_t AtomicContext::getOwnerDepth() noexcept { return g_owner.depthCopy.load(); }

bool AtomicContext::endSectionsOfFinishedTask() {
  if (g_owner.depthCopy.load(std::memory_order_acquire) == 0) return false;
  python::shared_py_object task;
  std::shared_ptr<Workspace> workspace;
  {
    const std::lock_guard lock(g_owner.mutex);
    if (g_owner.depth == 0 || !g_owner.task || !g_owner.outermost ||
        g_owner.threadId != python::currentThreadId() || g_owner.threadState != PyThreadState_GetUnchecked()) {
      return false;
    }
    task = python::shared_py_object::borrow(g_owner.task);
    workspace = g_owner.outermost->m_workspace;
  }
  PyObject* pending = PyErr_GetRaisedException();
  python::shared_py_object done(PyObject_CallMethod(task.get(), "done", nullptr));
  const bool finished = done.get() == Py_True;
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
  if (!finished) return false;
  // Taking the API lock asks the owner relation, which may end them first.
  const python::ApiLockGuard api = python::lockApi();
  bool stillThere = false;
  {
    const std::lock_guard lock(g_owner.mutex);
    stillThere = g_owner.depth > 0 && g_owner.task == task.get();
  }
  if (stillThere) cancelAtOwnerEnd(*workspace);
  return true;
}

bool AtomicContext::isOwnedByThisThread() {
  if (g_owner.depthCopy.load(std::memory_order_acquire) == 0) return false;
  const std::lock_guard lock(g_owner.mutex);
  return g_owner.depth > 0 && g_owner.threadId == python::currentThreadId() &&
         g_owner.threadState == PyThreadState_GetUnchecked();
}

void AtomicContext::beginActiveOwner() {
  TaskIdentity identity = getTaskIdentity();
  {
    const std::lock_guard lock(g_owner.mutex);
    if (g_owner.depth > 0) {
      if (identity.threadId != g_owner.threadId || identity.threadState != g_owner.threadState ||
          identity.task.get() != g_owner.task) {
        THROWF(InternalException) << "kvl atomic owner changed during nested atomic operation";
      }
    } else {
      g_owner.threadId = identity.threadId;
      g_owner.threadState = identity.threadState;
      g_owner.task = identity.task.steal();
      g_owner.outermost = this;
    }
    ++g_owner.depth;
    g_owner.depthCopy.store(g_owner.depth, std::memory_order_release);
  }
  m_owner_level = true;
}

void AtomicContext::releaseOwner() {
  PyObject* task = nullptr;
  {
    const std::lock_guard lock(g_owner.mutex);
    assert(g_owner.depth > 0);
    --g_owner.depth;
    g_owner.depthCopy.store(g_owner.depth, std::memory_order_release);
    if (g_owner.depth == 0) {
      task = std::exchange(g_owner.task, nullptr);
      g_owner.outermost = nullptr;
      g_owner.threadId = 0;
      g_owner.threadState = nullptr;
    }
  }
  Py_XDECREF(task);
}

void AtomicContext::assertAsyncAtomicAllowed() {
  if (!getTaskIdentity().task) THROWF(InputException) << "kvl.async_atomic requires a running asyncio task";
}

void AtomicContext::assertSyncAtomicAllowed() {
  if (getTaskIdentity().task) {
    THROWF(InputException) << "kvl.atomic is synchronous; use kvl.async_atomic() inside asyncio tasks";
  }
}

void AtomicContext::waitIfBlockedByOwnerRelation(Relation relation, bool raiseForOtherTask) {
  switch (relation) {
    case kNoOwner:
    case kOwner:
      return;
    case kOtherThread:
      withoutGIL([] { AtomicMutexLock wait(g_atomic_mutex); });
      return;
    case kOtherTask:
      if (!raiseForOtherTask) return;
      PyErr_SetString(PyExc_RuntimeError, kOtherTaskMessage);
      THROWF(InputException) << kOtherTaskMessage;
  }
}

MutationGuard::MutationGuard(bool markThread) {
  // A finished task's sections go, not the mutation.
  switch (AtomicContext::getLiveOwnerRelation()) {
    case AtomicContext::kOtherTask:
      PyErr_SetString(PyExc_RuntimeError, kOtherTaskMessage);
      m_ok = false;
      break;
    case AtomicContext::kOwner:
      if (markThread) {
        AtomicContext::incDepth();
        m_counter_raised = true;
      }
      break;
    case AtomicContext::kNoOwner:
    case AtomicContext::kOtherThread:
      m_lock = lockAtomicMutexReleasingGIL();
      break;
  }
}

MutationGuard::~MutationGuard() {
  if (m_counter_raised) AtomicContext::decDepth();
}

}  // namespace kvl

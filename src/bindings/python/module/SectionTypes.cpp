#include "bindings/python/module/SectionTypes.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <utility>

#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "bindings/python/module/ReadOnlyContextVar.hpp"
#include "core/utils/Exception.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/LockedContext.hpp"
#include "workspace/ReadOnlyContext.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

constexpr const char* kOtherTaskMessage =
    "kvl.async_atomic is active in another asyncio task; use kvl.async_atomic() to serialize kovrel mutations";
constexpr const char* kStateCapsuleName = "kovrel.ReadOnlyState";

bool interpreterRunning() noexcept { return Py_IsInitialized() && !Py_IsFinalizing(); }

std::shared_ptr<Workspace> workspaceUnderApiLock() {
  const ApiLockGuard lock = PyToolkit::lockApi();
  return PyWorkspace::getWorkspaceSharedPtr();
}

// --- kovrel.AtomicContext ------------------------------------------------------

struct PyAtomicContext {
  PyObject_HEAD
  // Null for an object made by the type's own new (no section at all).
  AtomicContext* context;
};

PyTypeObject* g_atomicType = nullptr;

PyAtomicContext* atomicOf(PyObject* self) { return reinterpret_cast<PyAtomicContext*>(self); }

// A section ends on the thread (and task) that began it: the atomic mutex
// it holds can only be given back there.
void assertOwnerOf(const AtomicContext& context) {
  if (!context.isSectionActive()) return;
  switch (AtomicContext::getOwnerRelation()) {
    case AtomicContext::kOwner:
      return;
    case AtomicContext::kOtherTask:
      THROWF(InputException) << kOtherTaskMessage;
      return;
    case AtomicContext::kNoOwner:
    case AtomicContext::kOtherThread:
      THROWF(InputException) << "kvl atomic section must end on the thread that began it";
  }
}

PyObject* atomicClose(PyObject* self, PyObject*) {
  return lockedEntry([&]() -> PyObject* {
    if (AtomicContext* context = atomicOf(self)->context) {
      assertOwnerOf(*context);
      context->close();
    }
    Py_RETURN_NONE;
  });
}

PyObject* atomicCancel(PyObject* self, PyObject*) {
  return lockedEntry([&]() -> PyObject* {
    AtomicContext* context = atomicOf(self)->context;
    if (!context || !context->isSectionActive()) {
      THROWF(InternalException) << "atomic 'cancel' failed: operation already completed";
    }
    assertOwnerOf(*context);
    context->cancel();
    Py_RETURN_NONE;
  });
}

// The API lock as it is, without waiting for the atomic sections of other
// threads to end as lockApi does: a section released on another thread
// than its owner's ends here, and would wait for itself. The GIL is given
// away while the lock is busy.
ApiLockGuard lockApiDespiteSections() {
  ApiLock& api = apiLock();
  if (!api.tryLock()) {
    Py_BEGIN_ALLOW_THREADS
    api.lock();
    Py_END_ALLOW_THREADS
  }
  return ApiLockGuard(&api);
}

void atomicDealloc(PyObject* self) {
  if (!interpreterRunning()) {
    // An ended section (those left open at exit were cancelled by the
    // close at exit) holds nothing that needs the interpreter; an active
    // one, of a thread still running, is left alone.
    AtomicContext* context = atomicOf(self)->context;
    if (context && context->isSectionActive()) return;
    delete context;
    Py_TYPE(self)->tp_free(self);
    return;
  }
  if (AtomicContext* context = std::exchange(atomicOf(self)->context, nullptr)) {
    // A section that is still active can no longer be closed: it is
    // cancelled, its changes undone, and it leaves the workspace's stack and
    // the owner record - at once when it is the innermost section, else by
    // the end of the section still open inside it (whose object may well be
    // in use). Released on another thread it ends there all the same: the
    // owner's thread may never come back for it.
    const bool elsewhere =
        context->isSectionActive() && AtomicContext::getOwnerRelation() == AtomicContext::kOtherThread;
    const ApiLockGuard lock = elsewhere ? lockApiDespiteSections() : PyToolkit::lockApi();
    if (context->endUnheld()) delete context;
  }
  Py_TYPE(self)->tp_free(self);
}

// A capsule in the thread's dict of every thread that began a section: the
// interpreter clears that dict on the thread as it ends, with the GIL held,
// and the capsule's destructor then cancels the sections the thread left
// open (their objects held elsewhere, or the thread killed by an error).
constexpr const char* kThreadEndCapsuleName = "kovrel.AtomicThreadEnd";

void atThreadEnd(PyObject*) { cancelSectionsOfEndingThread(); }

void watchThreadEnd() {
  PyObject* dict = PyThreadState_GetDict();
  if (!dict) return;
  PyObject* found = nullptr;
  if (PyDict_GetItemStringRef(dict, kThreadEndCapsuleName, &found) != 0) {
    Py_XDECREF(found);
    PyErr_Clear();
    return;
  }
  // Any non-null pointer: the capsule stands for the thread alone.
  shared_py_object capsule(PyCapsule_New(dict, kThreadEndCapsuleName, &atThreadEnd));
  if (!capsule || PyDict_SetItemString(dict, kThreadEndCapsuleName, capsule.get()) < 0) {
    PyErr_Clear();
    THROWF(InputException) << "unable to watch the end of the thread";
  }
}

// The tasks that began an outermost async section and have not finished:
// each gets one done callback, which cancels the sections it left open
// (other threads may be waiting for them). GIL held. A task destroyed
// unfinished (its loop closed) stays listed; a new task at its address then
// goes without the callback, and its sections still go at the first entry
// point of its thread.
std::unordered_set<PyObject*> g_watched_tasks;

PyObject* taskDone(PyObject*, PyObject* task) {
  g_watched_tasks.erase(task);
  AtomicContext::endSectionsOfFinishedTask();
  Py_RETURN_NONE;
}

PyMethodDef g_taskDoneDef = {"_kovrel_atomic_task_done", &taskDone, METH_O, nullptr};

void watchTaskEnd() {
  const AtomicContext::TaskIdentity identity = AtomicContext::getTaskIdentity();
  PyObject* task = identity.task.get();
  if (!task || g_watched_tasks.count(task) != 0) return;
  shared_py_object callback(PyCFunction_New(&g_taskDoneDef, nullptr));
  shared_py_object added(callback ? PyObject_CallMethod(task, "add_done_callback", "O", callback.get()) : nullptr);
  // Unwatched, the task's sections still go at the next mutation on its
  // thread.
  if (!added) {
    PyErr_Clear();
    return;
  }
  g_watched_tasks.insert(task);
}

PyMethodDef g_atomicMethods[] = {
    {"close", &atomicClose, METH_NOARGS, "Close/commit atomic operation"},
    {"cancel", &atomicCancel, METH_NOARGS, "Cancel/rollback atomic operation"},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* beginAtomicEntry(Py_ssize_t nargs, bool async) {
  if (nargs != 0) {
    PyErr_SetString(PyExc_TypeError, "beginAtomic requires no arguments");
    return nullptr;
  }
  return runSafe([&]() -> PyObject* {
    if (async) {
      AtomicContext::assertAsyncAtomicAllowed();
    } else {
      AtomicContext::assertSyncAtomicAllowed();
    }
    const std::shared_ptr<Workspace> workspace = workspaceUnderApiLock();
    shared_py_object object(g_atomicType->tp_alloc(g_atomicType, 0));
    if (!object) return nullptr;
    atomicOf(object.get())->context = nullptr;
    watchThreadEnd();
    // A finished task's sections are in nobody's way.
    AtomicContext::endSectionsOfFinishedTask();
    // The atomic mutex (the GIL released while it waits), then the API
    // lock, then the begin; a failed begin gives both back.
    std::unique_ptr<AtomicContext> context = AtomicContext::begin(workspace);
    atomicOf(object.get())->context = context.release();
    if (async && AtomicContext::getOwnerDepth() == 1) watchTaskEnd();
    return object.steal();
  });
}

// --- kovrel.LockedContext ------------------------------------------------------

struct PyLockedContext {
  PyObject_HEAD
  LockedContext* context;
};

PyTypeObject* g_lockedType = nullptr;

PyLockedContext* lockedOf(PyObject* self) { return reinterpret_cast<PyLockedContext*>(self); }

PyObject* lockedClose(PyObject* self, PyObject*) {
  return lockedEntry([&]() -> PyObject* {
    LockedContext* context = lockedOf(self)->context;
    if (!context || context->isClosed()) THROWF(InputException) << "locked section is already closed";
    context->close();
    Py_RETURN_NONE;
  });
}

PyObject* lockedMutationLog(PyObject* self, PyObject*) {
  return lockedEntry([&]() -> PyObject* {
    const LockedContext* context = lockedOf(self)->context;
    shared_py_object list(PyList_New(0));
    if (!list || !context) return list.steal();
    for (const LockedContext::Entry& entry : context->getMutationLog()) {
      shared_py_object pair(Py_BuildValue("(sK)", entry.prefixName.c_str(),
                                          static_cast<unsigned long long>(entry.stateNum)));
      if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
    }
    return list.steal();
  });
}

void lockedDealloc(PyObject* self) {
  if (!interpreterRunning()) return;
  if (LockedContext* context = std::exchange(lockedOf(self)->context, nullptr)) {
    // The engine object ends an unclosed section: its id and the fixtures'
    // log slots are given back with the shared hold.
    const ApiLockGuard lock = PyToolkit::lockApi();
    delete context;
  }
  Py_TYPE(self)->tp_free(self);
}

PyMethodDef g_lockedMethods[] = {
    {"close", &lockedClose, METH_NOARGS, "Close/exit the locked context"},
    {"get_mutation_log", &lockedMutationLog, METH_NOARGS, "Retrieve state numbers of all modified prefixes"},
    {nullptr, nullptr, 0, nullptr},
};

// --- kovrel.ReadOnlyContext ----------------------------------------------------

struct PyReadOnlyContext {
  PyObject_HEAD
  bool active;
  PyObject* token;    // strong, or null
  PyObject* capsule;  // strong, or null
};

PyTypeObject* g_readOnlyType = nullptr;

PyReadOnlyContext* readOnlyOf(PyObject* self) { return reinterpret_cast<PyReadOnlyContext*>(self); }

// Raised by every enter and close: a thread's cached count is valid only for
// the generation it was counted at.
std::atomic<std::uint64_t> g_generation{0};

struct ReadOnlyCache {
  bool valid = false;
  PyObject* context = nullptr;  // identity only, never dereferenced
  std::uint64_t contextVersion = 0;
  std::uint64_t generation = 0;
  std::int64_t count = 0;
};
thread_local ReadOnlyCache t_cache;

void stateChanged() noexcept {
  g_generation.fetch_add(1);
  t_cache.valid = false;
}

void freeStateByte(PyObject* capsule) {
  delete static_cast<char*>(PyCapsule_GetPointer(capsule, kStateCapsuleName));
}

char* stateByteOf(PyObject* capsule) noexcept {
  if (!capsule || !PyCapsule_IsValid(capsule, kStateCapsuleName)) return nullptr;
  return static_cast<char*>(PyCapsule_GetPointer(capsule, kStateCapsuleName));
}

bool isLiveState(PyObject* capsule) noexcept {
  const char* byte = stateByteOf(capsule);
  return byte && *byte != 0;
}

std::int64_t countLiveStates(PyObject* value) noexcept {
  if (!value || !PyTuple_Check(value)) return 0;
  std::int64_t count = 0;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) count += isLiveState(PyTuple_GET_ITEM(value, i)) ? 1 : 0;
  return count;
}

// Keeps the caller's pending error (if any) aside for its life and puts it
// back after: the hook is asked on any mutation path, also while an error
// is pending (a release), and that error must survive the question.
class PendingErrorKept {
public:
  PendingErrorKept() noexcept : m_pending(PyErr_GetRaisedException()) {}
  PendingErrorKept(const PendingErrorKept&) = delete;
  PendingErrorKept& operator=(const PendingErrorKept&) = delete;
  ~PendingErrorKept() {
    PyErr_Clear();
    PyErr_SetRaisedException(m_pending);
  }

private:
  PyObject* m_pending;
};

// The hook of ReadOnlyContext::isActive, asked only while some read-only
// section is open somewhere.
bool readOnlyHook() {
  // A thread without the GIL (a background thread of the workspace) runs in
  // no Python context and so in no read-only section.
  if (!interpreterRunning() || !PyGILState_Check()) return false;
  PyThreadState* state = PyThreadState_GetUnchecked();
  if (!state) return false;
  const PendingErrorKept kept;
  PyObject* variable = getReadOnlyContextVar();
  if (!variable) return false;
  const std::uint64_t generation = g_generation.load();
  if (t_cache.valid && t_cache.context == state->context && t_cache.contextVersion == state->context_ver &&
      t_cache.generation == generation) {
    return t_cache.count != 0;
  }
  PyObject* value = nullptr;
  std::int64_t count = 0;
  // A failed read counts as no section (its error goes with `kept`).
  if (PyContextVar_Get(variable, nullptr, &value) == 0) {
    count = countLiveStates(value);
    Py_XDECREF(value);
  }
  // Reading the variable may have made the thread's first context.
  t_cache = ReadOnlyCache{true, state->context, state->context_ver, generation, count};
  return count != 0;
}

void enterReadOnly(PyReadOnlyContext& self) {
  PyObject* variable = getReadOnlyContextVar();
  if (!variable) {
    PyErr_Clear();
    THROWF(InputException) << "read_only context support is not initialized";
  }
  auto* byte = new char(1);
  shared_py_object capsule(PyCapsule_New(byte, kStateCapsuleName, &freeStateByte));
  if (!capsule) {
    delete byte;
    PyErr_Clear();
    THROWF(InputException) << "unable to enter read_only context";
  }
  PyObject* current = nullptr;
  if (PyContextVar_Get(variable, nullptr, &current) < 0) {
    PyErr_Clear();
    THROWF(InputException) << "unable to enter read_only context";
  }
  const shared_py_object held(current);
  shared_py_object value(PyList_New(0));
  bool built = static_cast<bool>(value);
  if (built && current && PyTuple_Check(current)) {
    for (Py_ssize_t i = 0; built && i < PyTuple_GET_SIZE(current); ++i) {
      PyObject* item = PyTuple_GET_ITEM(current, i);
      if (isLiveState(item)) built = PyList_Append(value.get(), item) == 0;
    }
  }
  built = built && PyList_Append(value.get(), capsule.get()) == 0;
  shared_py_object tuple(built ? PyList_AsTuple(value.get()) : nullptr);
  PyObject* token = tuple ? PyContextVar_Set(variable, tuple.get()) : nullptr;
  if (!token) {
    PyErr_Clear();
    THROWF(InputException) << "unable to enter read_only context";
  }
  self.token = token;
  self.capsule = capsule.steal();
  self.active = true;
  ReadOnlyContext::enterExternal();
  stateChanged();
}

// Whether the caller's context holds, after `capsule`, the live capsule of
// a section entered inside that one and still open.
bool laterSectionOpen(PyObject* variable, PyObject* capsule) {
  PyObject* value = nullptr;
  if (PyContextVar_Get(variable, nullptr, &value) < 0) {
    PyErr_Clear();
    return false;
  }
  const shared_py_object held(value);
  if (!value || !PyTuple_Check(value)) return false;
  bool after = false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
    PyObject* item = PyTuple_GET_ITEM(value, i);
    if (item == capsule) {
      after = true;
    } else if (after && isLiveState(item)) {
      return true;
    }
  }
  return false;
}

// Ends the section. `force`: a variable that cannot be reset (another
// context) does not keep it open - the release of the object ends it all
// the same. Otherwise such a failure raises and leaves it active.
//
// Closed before a section entered inside it, the variable is left as it is:
// its reset would drop the inner section's capsule too and let mutations
// through while that section is still open. The zeroed byte alone takes
// this section out of the count (and out of the next enter's value).
void closeReadOnly(PyReadOnlyContext& self, bool force) {
  if (!self.active) return;
  PyObject* variable = getReadOnlyContextVar();
  const bool reset = variable && (laterSectionOpen(variable, self.capsule) ||
                                  (self.token && PyContextVar_Reset(variable, self.token) == 0));
  if (!reset) {
    PyErr_Clear();
    if (!force) THROWF(InputException) << "unable to close read_only context";
  }
  Py_CLEAR(self.token);
  if (char* byte = stateByteOf(self.capsule)) *byte = 0;
  Py_CLEAR(self.capsule);
  self.active = false;
  stateChanged();
  ReadOnlyContext::exitExternal();
}

PyObject* readOnlyClose(PyObject* self, PyObject*) {
  return lockedEntry([&]() -> PyObject* {
    closeReadOnly(*readOnlyOf(self), false);
    Py_RETURN_NONE;
  });
}

void readOnlyDealloc(PyObject* self) {
  if (!interpreterRunning()) return;
  PyReadOnlyContext& context = *readOnlyOf(self);
  {
    const ApiLockGuard lock = PyToolkit::lockApi();
    // A pending error of the caller survives the release.
    PyObject* pending = PyErr_GetRaisedException();
    try {
      closeReadOnly(context, true);
    } catch (...) {
      // Only the depth's underflow can be left: nothing more to give back.
    }
    PyErr_SetRaisedException(pending);
  }
  Py_CLEAR(context.token);
  Py_CLEAR(context.capsule);
  Py_TYPE(self)->tp_free(self);
}

PyMethodDef g_readOnlyMethods[] = {
    {"close", &readOnlyClose, METH_NOARGS, "Close/exit the read-only context"},
    {nullptr, nullptr, 0, nullptr},
};

// Zeroed payloads, so that an object made by the type's own new holds no
// section.
PyObject* newZeroed(PyTypeObject* type, PyObject*, PyObject*) { return type->tp_alloc(type, 0); }

}  // namespace

void completeAtomicContextType(PyTypeObject& type) {
  g_atomicType = &type;
  type.tp_basicsize = sizeof(PyAtomicContext);
  type.tp_new = &newZeroed;
  type.tp_dealloc = &atomicDealloc;
  type.tp_methods = g_atomicMethods;
}

void completeLockedContextType(PyTypeObject& type) {
  g_lockedType = &type;
  type.tp_basicsize = sizeof(PyLockedContext);
  type.tp_new = &newZeroed;
  type.tp_dealloc = &lockedDealloc;
  type.tp_methods = g_lockedMethods;
}

void completeReadOnlyContextType(PyTypeObject& type) {
  g_readOnlyType = &type;
  type.tp_basicsize = sizeof(PyReadOnlyContext);
  type.tp_new = &newZeroed;
  type.tp_dealloc = &readOnlyDealloc;
  type.tp_methods = g_readOnlyMethods;
}

void installReadOnlyHook() noexcept { ReadOnlyContext::setHook(&readOnlyHook); }

PyObject* kvl_begin_atomic(PyObject*, PyObject* const*, Py_ssize_t nargs) { return beginAtomicEntry(nargs, false); }

PyObject* kvl_begin_async_atomic(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  return beginAtomicEntry(nargs, true);
}

PyObject* kvl_in_async_task(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  if (nargs != 0) {
    PyErr_SetString(PyExc_TypeError, "_in_async_task requires no arguments");
    return nullptr;
  }
  return runSafe([]() -> PyObject* { return PyBool_FromLong(isInAsyncTask()); });
}

PyObject* kvl_begin_locked(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  if (nargs != 0) {
    PyErr_SetString(PyExc_TypeError, "beginLocked allows no arguments");
    return nullptr;
  }
  return runSafe([]() -> PyObject* {
    const std::shared_ptr<Workspace> workspace = workspaceUnderApiLock();
    shared_py_object object(g_lockedType->tp_alloc(g_lockedType, 0));
    if (!object) return nullptr;
    // Waits for a running autocommit tick with the GIL released, then
    // begins under the API lock.
    lockedOf(object.get())->context = LockedContext::begin(workspace).release();
    return object.steal();
  });
}

PyObject* kvl_begin_read_only(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  if (nargs != 0) {
    PyErr_SetString(PyExc_TypeError, "begin_read_only requires no arguments");
    return nullptr;
  }
  return lockedEntry([]() -> PyObject* {
    shared_py_object object(g_readOnlyType->tp_alloc(g_readOnlyType, 0));
    if (!object) return nullptr;
    enterReadOnly(*readOnlyOf(object.get()));
    return object.steal();
  });
}

PyObject* kvl_in_read_only(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  if (nargs != 0) {
    PyErr_SetString(PyExc_TypeError, "_in_read_only requires no arguments");
    return nullptr;
  }
  return runSafe([]() -> PyObject* { return PyBool_FromLong(ReadOnlyContext::isActive()); });
}

void cancelSectionsOfEndingThread() noexcept {
  if (!interpreterRunning() || !AtomicContext::isOwnedByThisThread()) return;
  // Called from a release or at exit: a pending error survives.
  PyObject* pending = PyErr_GetRaisedException();
  try {
    const ApiLockGuard lock = PyToolkit::lockApi();
    AtomicContext::cancelAtOwnerEnd(PyWorkspace::getWorkspace());
  } catch (...) {
    // No workspace left: no section either.
  }
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
}

bool refuseInsideOwnAtomic(const char* what) {
  switch (AtomicContext::getLiveOwnerRelation()) {
    case AtomicContext::kOwner:
      PyErr_Format(PyExc_RuntimeError, "%s cannot run inside an active kvl.atomic", what);
      return false;
    case AtomicContext::kOtherTask:
      PyErr_SetString(PyExc_RuntimeError, kOtherTaskMessage);
      return false;
    case AtomicContext::kNoOwner:
    case AtomicContext::kOtherThread:
      return true;
  }
  return true;
}

}  // namespace kvl::python

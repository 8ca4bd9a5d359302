// The prefix functions: open, close, drop, commit, refresh, get_state_num,
// wait, _async_wait, _get_current_prefix, _get_mutable_prefixes.
//
// Lock orders that differ from lockedEntry:
//   commit  the atomic mutex (GIL released while it waits), then the API lock;
//           the GIL is given up again while the storage writes and syncs;
//   wait    the API lock taken with the GIL released, and let go - GIL first,
//           then the lock - before it blocks;
//   close() the background threads stopped and joined with the GIL released
//           and without the API lock (a tick takes it), then the API lock.
#include <cstdint>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <optional>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/ReleaseGILDuringSyncs.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/functions/ModuleFunctions.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "bindings/python/module/SectionTypes.hpp"
#include "bindings/python/module/StateWaiters.hpp"
#include "core/utils/Exception.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

constexpr const char* kStateMessage = "state number have to be greater than 0";

// An optional size argument of open: absent or None is not given; an int is
// an unsigned 32-bit value. False with the Python error set otherwise.
bool readSize(PyObject* value, const char* message, std::optional<std::uint32_t>& out) {
  if (!value || value == Py_None) return true;
  if (!PyLong_Check(value)) {
    PyErr_SetString(PyExc_TypeError, message);
    return false;
  }
  const unsigned long size = PyLong_AsUnsignedLong(value);
  if (size == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
  if (size > UINT32_MAX) {
    PyErr_Format(PyExc_OverflowError, "%s: %lu is out of range", message, size);
    return false;
  }
  out = static_cast<std::uint32_t>(size);
  return true;
}

PyObject* prefixPair(const Fixture& fixture) {
  return Py_BuildValue("(sK)", fixture.getPrefixName().c_str(), static_cast<unsigned long long>(fixture.getUUID()));
}

}  // namespace

PyObject* kvl_open(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"prefix_name", "open_mode",         "autocommit",        "slab_size",
                                   "lock_flags",  "meta_io_step_size", "page_io_step_size", nullptr};
  const char* name = nullptr;
  const char* mode = nullptr;
  PyObject* autoCommitArg = nullptr;
  PyObject* slabSizeArg = nullptr;
  PyObject* lockFlags = nullptr;
  PyObject* metaStepArg = nullptr;
  PyObject* pageStepArg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|sOOOOO:open", const_cast<char**>(keywords), &name, &mode,
                                   &autoCommitArg, &slabSizeArg, &lockFlags, &metaStepArg, &pageStepArg)) {
    return nullptr;
  }
  std::optional<bool> autoCommit;
  if (autoCommitArg) {
    const int truth = PyObject_IsTrue(autoCommitArg);
    if (truth < 0) return nullptr;
    autoCommit = truth != 0;
  }
  std::optional<std::uint32_t> slabSize;
  std::optional<std::uint32_t> metaStep;
  std::optional<std::uint32_t> pageStep;
  if (!readSize(slabSizeArg, "Invalid argument type: slab_size", slabSize)) return nullptr;
  if (lockFlags && !PyDict_Check(lockFlags)) {
    PyErr_SetString(PyExc_TypeError, "Invalid argument type: lock_flags");
    return nullptr;
  }
  if (!readSize(metaStepArg, "Invalid argument type: meta_io_step_size", metaStep)) return nullptr;
  if (!readSize(pageStepArg, "Invalid argument type: page_io_step_size", pageStep)) return nullptr;
  return lockedEntry([&]() -> PyObject* {
    const AccessType access = mode ? parseAccessType(mode) : AccessType::READ_WRITE;
    PyWorkspace::getFixture(PrefixName(name), access, autoCommit, slabSize, lockFlags, metaStep, pageStep);
    Py_RETURN_NONE;
  });
}

PyObject* kvl_close(PyObject*, PyObject* args) {
  const char* name = nullptr;
  if (!PyArg_ParseTuple(args, "|s:close", &name)) return nullptr;
  // Closing a prefix inside the caller's own atomic section would keep or
  // drop half of the section, as a commit would.
  if (!refuseInsideOwnAtomic("kvl.close")) return nullptr;
  if (name) {
    return lockedEntry([&]() -> PyObject* {
      // Closing a prefix that is not open, or with no workspace at all, is
      // no error.
      if (PyWorkspace::isInitialized()) PyWorkspace::getWorkspace().close(PrefixName(name));
      Py_RETURN_NONE;
    });
  }
  std::exception_ptr threadFailure;
  try {
    PyWorkspace::stop();
  } catch (const abi::__forced_unwind&) {
    // The interpreter is ending this thread (withGILReleased).
    throw;
  } catch (...) {
    threadFailure = std::current_exception();
  }
  PyObject* result = lockedEntry([]() -> PyObject* {
    PyWorkspace::close();
    Py_RETURN_NONE;
  });
  if (threadFailure && result) {
    // What a background thread ended with is the call's error; the close
    // above still ran.
    Py_CLEAR(result);
    try {
      std::rethrow_exception(threadFailure);
    } catch (...) {
      translateException();
    }
  }
  return result;
}

PyObject* kvl_drop(PyObject*, PyObject* args) {
  const char* name = nullptr;
  int flag = 1;
  if (!PyArg_ParseTuple(args, "s|p:drop", &name, &flag)) {
    // A name that is a str but no prefix name (a NUL, no UTF-8 form) keeps
    // the interpreter's error, as open, close and commit give it.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) PyErr_SetString(PyExc_TypeError, "Invalid argument type");
    return nullptr;
  }
  if (!refuseInsideOwnAtomic("kvl.drop")) return nullptr;
  // The truth value is accepted and not used: a missing file is never an
  // error.
  return lockedEntry([&]() -> PyObject* {
    PyWorkspace::getWorkspace().drop(PrefixName(name), true);
    Py_RETURN_NONE;
  });
}

PyObject* kvl_commit(PyObject*, PyObject* args) {
  const char* name = nullptr;
  if (!PyArg_ParseTuple(args, "|s:commit", &name)) return nullptr;
  if (!refuseInsideOwnAtomic("kvl.commit")) return nullptr;
  // Another thread's section is waited for here, the GIL released.
  const AtomicMutexLock atomic = lockAtomicMutexReleasingGIL();
  return lockedEntry([&]() -> PyObject* {
    const ReleaseGILDuringSyncs syncs;
    Workspace& workspace = PyWorkspace::getWorkspace();
    if (name) {
      workspace.commit(PrefixName(name));
    } else {
      workspace.commitAll();
    }
    Py_RETURN_NONE;
  });
}

PyObject* kvl_refresh(PyObject*, PyObject*) {
  return lockedEntry([]() -> PyObject* { return PyBool_FromLong(PyWorkspace::refresh()); });
}

PyObject* kvl_get_state_num(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"prefix", "finalized", nullptr};
  const char* name = nullptr;
  int finalized = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|sp:get_state_num", const_cast<char**>(keywords), &name,
                                   &finalized)) {
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* {
    Workspace& workspace = PyWorkspace::getWorkspace();
    const swine_ptr<Fixture> fixture = name ? workspace.findFixture(PrefixName(name)) : workspace.getCurrentFixture();
    fixture->refreshIfNeeded();
    return PyLong_FromUnsignedLong(fixture->getPrefix().getStateNum(finalized != 0));
  });
}

PyObject* kvl_wait(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"prefix", "state", "timeout", nullptr};
  const char* name = nullptr;
  int state = 0;
  int timeout = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "si|i:wait", const_cast<char**>(keywords), &name, &state,
                                   &timeout)) {
    return nullptr;
  }
  if (state <= 0) {
    PyErr_SetString(PyExc_ValueError, kStateMessage);
    return nullptr;
  }
  if (timeout < 0) {
    PyErr_SetString(PyExc_ValueError, "timeout have to be a positive integer");
    return nullptr;
  }
  ApiLockGuard lock = withGILReleased([] { return PyToolkit::lockApiWithoutGIL(); });
  std::shared_ptr<StateNotifier> notifier;
  const int registered = runSafe([&]() -> int {
    const swine_ptr<Fixture> fixture =
        PyWorkspace::getWorkspace().getFixture(PrefixName(name), AccessType::READ_ONLY);
    if (fixture->getAccessType() == AccessType::READ_WRITE) {
      THROWF(InputException) << "wait() not supported for read-write prefix";
    }
    notifier = std::make_shared<StateNotifier>();
    fixture->addStateReachedCallback(static_cast<std::uint32_t>(state), std::make_unique<BlockingWaiter>(notifier));
    return 0;
  });
  if (registered < 0) return nullptr;
  const StateNotifier::Outcome outcome = withGILReleased([&] {
    lock.reset();
    return notifier->wait(timeout);
  });
  return PyBool_FromLong(outcome == StateNotifier::Outcome::kReached);
}

PyObject* kvl_async_wait(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"future", "prefix", "state", nullptr};
  PyObject* future = nullptr;
  const char* name = nullptr;
  int state = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Osi:async_wait", const_cast<char**>(keywords), &future, &name,
                                   &state)) {
    return nullptr;
  }
  if (state <= 0) {
    PyErr_SetString(PyExc_ValueError, kStateMessage);
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* {
    const PrefixName prefix(name);
    const swine_ptr<Fixture> fixture = PyWorkspace::getWorkspace().tryFindFixture(prefix);
    if (!fixture) THROWF(InputException) << "async_wait() requires prefix to be opened";
    fixture->addStateReachedCallback(static_cast<std::uint32_t>(state),
                                     std::make_unique<AsyncWaiter>(future, prefix.get(), state));
    Py_RETURN_NONE;
  });
}

PyObject* kvl_get_current_prefix(PyObject*, PyObject*) {
  return lockedEntry([]() -> PyObject* { return prefixPair(*PyWorkspace::getWorkspace().getCurrentFixture()); });
}

PyObject* kvl_get_mutable_prefixes(PyObject*, PyObject*) {
  return lockedEntry([]() -> PyObject* {
    shared_py_object list(PyList_New(0));
    if (!list) return nullptr;
    bool failed = false;
    PyWorkspace::getWorkspace().forEachFixture([&](const Fixture& fixture) {
      if (fixture.getAccessType() != AccessType::READ_WRITE) return true;
      const shared_py_object pair(prefixPair(fixture));
      failed = !pair || PyList_Append(list.get(), pair.get()) < 0;
      return !failed;
    });
    return failed ? nullptr : list.steal();
  });
}

PyObject* kvl_close_at_exit(PyObject*, PyObject*) {
  PyWorkspace::closeAtExit();
  Py_RETURN_NONE;
}

}  // namespace kvl::python

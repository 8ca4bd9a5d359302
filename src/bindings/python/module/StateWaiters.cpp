/*
 * Turns the two events a fixture can report, state reached or prefix closed, into something a
 * Python caller can wait on. The blocking path keeps one outcome under a mutex and wakes the
 * threads sleeping on it. The asyncio path gives its future away once, to a C helper that runs
 * later on the event loop and looks there whether the future is still open. In both paths the
 * first event decides and later ones change nothing.
 */
#include "bindings/python/module/StateWaiters.hpp"

#include <algorithm>
#include <string>

#include "core/utils/PyGIL.hpp"

namespace kvl::python {

void StateNotifier::set(Outcome outcome) {
  {
    const std::lock_guard lock(m_mutex);
    if (m_outcome != Outcome::kWaiting) return;
    m_outcome = outcome;
  }
  // The mutex is already free here, so a woken thread does not run straight into it. A thread that
  // starts to wait after this call sees the outcome through the predicate and never sleeps.
  m_cv.notify_all();
}

StateNotifier::Outcome StateNotifier::wait(std::int32_t timeoutMs) {
  std::unique_lock lock(m_mutex);
  const auto done = [this] { return m_outcome != Outcome::kWaiting; };
  if (timeoutMs <= 0) {
    m_cv.wait(lock, done);
    return m_outcome;
  }
  // A 32-bit count of milliseconds cannot overflow the steady clock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  m_cv.wait_until(lock, deadline, done);
  return m_outcome;
}

namespace {

// _settle_future(future, value, failed): completes the future unless it is
// done (cancelled futures are done too).
PyObject* settleFuture(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "_settle_future requires exactly 3 arguments");
    return nullptr;
  }
  // The check and the completion run in one callback on the loop's thread, so no other callback of
  // that loop can cancel the future between them.
  PyObject* done = PyObject_CallMethod(args[0], "done", nullptr);
  if (!done) return nullptr;
  const int isDone = PyObject_IsTrue(done);
  Py_DECREF(done);
  if (isDone < 0) return nullptr;
  if (isDone) Py_RETURN_NONE;
  const int failed = PyObject_IsTrue(args[2]);
  if (failed < 0) return nullptr;
  return PyObject_CallMethod(args[0], failed ? "set_exception" : "set_result", "O", args[1]);
}

PyMethodDef g_settleDef = {"_settle_future", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&settleFuture)),
                           METH_FASTCALL, nullptr};

}  // namespace

AsyncWaiter::AsyncWaiter(PyObject* future, std::string prefixName, std::uint32_t stateNum)
    : m_future(Py_NewRef(future)), m_prefix_name(std::move(prefixName)), m_state_num(stateNum) {}

AsyncWaiter::~AsyncWaiter() {
  if (!m_future) return;
  if (isPythonAlive()) {
    const GILGuard gil;
    Py_CLEAR(m_future);
  }
  m_future = nullptr;
}

void AsyncWaiter::notify() { settle(false); }
void AsyncWaiter::fail() { settle(true); }

void AsyncWaiter::settle(bool failed) noexcept {
  if (!m_future) return;
  if (!isPythonAlive()) {
    m_future = nullptr;
    return;
  }
  const GILGuard gil;
  // The caller's own pending error (a close that is failing) stays as it is.
  PyObject* pending = PyErr_GetRaisedException();
  // The member is emptied before any Python call below, because such a call can run other code; a
  // second notify or fail then finds null and returns.
  PyObject* future = m_future;
  m_future = nullptr;
  PyObject* value = nullptr;
  if (failed) {
    const std::string text = "Prefix " + m_prefix_name + " closed before reaching state " + std::to_string(m_state_num);
    value = PyObject_CallFunction(PyExc_RuntimeError, "s", text.c_str());
  } else {
    value = Py_NewRef(Py_None);
  }
  PyObject* helper = PyCFunction_New(&g_settleDef, nullptr);
  PyObject* loop = PyObject_CallMethod(future, "get_loop", nullptr);
  PyObject* result = nullptr;
  if (value && helper && loop) {
    result = PyObject_CallMethod(loop, "call_soon_threadsafe", "OOOO", helper, future, value,
                                 failed ? Py_True : Py_False);
  }
  Py_XDECREF(result);
  Py_XDECREF(loop);
  Py_XDECREF(helper);
  Py_XDECREF(value);
  Py_DECREF(future);
  // A closed loop or a future without one: nobody is left to tell.
  if (PyErr_Occurred()) PyErr_Clear();
  PyErr_SetRaisedException(pending);
}

}  // namespace kvl::python

#include "bindings/python/types/WeakRefTypes.hpp"

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "bindings/python/WeakRefObjects.hpp"

namespace kvl::python {

namespace {

// Null until completeWeakProxyType runs; registerWeakRefTypes refuses to go on without it.
PyTypeObject* g_weakProxyType = nullptr;

// The header as the interpreter's macro makes it; every other field zero
// until completeMemoExpiredRefType.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject g_memoExpiredRefType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

void deallocWeakProxy(PyObject* self) {
  // At finalisation the API lock and the target's prefix may be gone: the
  // proxy is left to the process's end.
  if (Py_IsFinalizing()) return;
  {
    const ApiLockGuard lock = PyToolkit::lockApi();
    // Dropping the last reference can destroy the target, hence the lock. The field is nulled
    // before the decref, so code run by it never sees a dangling pointer.
    Py_CLEAR(reinterpret_cast<WeakProxyObject*>(self)->target);
  }
  Py_TYPE(self)->tp_free(self);
}

PyObject* newEmptyProxy(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* proxy = type->tp_alloc(type, 0);
  // A proxy made by calling the type has no target, and the null lets deallocWeakProxy skip the
  // decref.
  if (proxy) reinterpret_cast<WeakProxyObject*>(proxy)->target = nullptr;
  return proxy;
}

// Nothing of a target that is gone can be read or changed.
void raiseExpired() { PyErr_SetString(PyTypeManager::get().getReferenceError(), "Memo instance expired"); }

PyObject* expiredGetAttr(PyObject*, PyObject*) {
  raiseExpired();
  return nullptr;
}

// Python uses this slot for deletion too, passing a null value, so `del ref.x` raises as well.
int expiredSetAttr(PyObject*, PyObject*, PyObject*) {
  raiseExpired();
  return -1;
}

PyObject* newEmptyExpiredRef(PyTypeObject* type, PyObject*, PyObject*) { return type->tp_alloc(type, 0); }

void deallocPlain(PyObject* self) { Py_TYPE(self)->tp_free(self); }

}  // namespace

void completeWeakProxyType(PyTypeObject& type) {
  type.tp_basicsize = sizeof(WeakProxyObject);
  type.tp_dealloc = &deallocWeakProxy;
  type.tp_new = &newEmptyProxy;
  g_weakProxyType = &type;
}

void completeMemoExpiredRefType() {
  PyTypeObject& type = g_memoExpiredRefType;
  // The name doubles as the "already completed" mark that registerWeakRefTypes tests.
  type.tp_name = "MemoExpiredRef";
  type.tp_basicsize = sizeof(MemoExpiredRefObject);
  // The default flags leave out subclassing, so Python code cannot derive from this type.
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_dealloc = &deallocPlain;
  type.tp_getattro = &expiredGetAttr;
  type.tp_setattro = &expiredSetAttr;
  type.tp_alloc = PyType_GenericAlloc;
  type.tp_free = PyObject_Free;
  type.tp_new = &newEmptyExpiredRef;
}

bool registerWeakRefTypes() {
  if (!g_weakProxyType) {
    PyErr_SetString(PyExc_RuntimeError, "WeakProxy type not ready");
    return false;
  }
  // Programs without the library's load-time sequence (tests) prepare it here.
  if (!g_memoExpiredRefType.tp_name) completeMemoExpiredRefType();
  // Readying comes before both registrations, so a failure leaves neither type registered and the
  // Python error pending.
  if (PyType_Ready(&g_memoExpiredRefType) < 0) return false;
  PyTypeManager& manager = PyTypeManager::get();
  manager.registerType(bindings::TypeId::KVL_WEAK_PROXY, g_weakProxyType);
  manager.registerType(bindings::TypeId::KVL_MEMO_EXPIRED_REF, &g_memoExpiredRefType);
  return true;
}

PyObject* kvl_weak_proxy(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // The count is checked before args[0] is read and before the lock is taken.
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "weakProxy requires exactly 1 argument");
    return nullptr;
  }
  const ApiLockGuard lock = PyToolkit::lockApi();
  return runSafe([&] { return WeakProxy_new(args[0]); });
}

PyObject* kvl_expired(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "expired requires exactly 1 argument");
    return nullptr;
  }
  const ApiLockGuard lock = PyToolkit::lockApi();
  // Accepts any object and answers False for everything but an expired reference, a proxy with a
  // live target included.
  return runSafe([&] { return PyBool_FromLong(MemoExpiredRefObject_Check(args[0]) ? 1 : 0); });
}

}  // namespace kvl::python

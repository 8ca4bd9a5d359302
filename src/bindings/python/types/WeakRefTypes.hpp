// The Python types of weak references to memo objects, over the layouts of
// WeakRefObjects.hpp, and the module functions that use them:
//
//   WeakProxy        in `kovrel.types`; weak_proxy(obj) makes one holding a
//                    reference to obj, and storing it stores a weak
//                    reference to obj. Calling the type gives an empty proxy.
//   MemoExpiredRef   not in `kovrel.types`; what a weak reference reads back
//                    as once its object is gone. Reading, setting or
//                    deleting any attribute raises kovrel.ReferenceError
//                    "Memo instance expired".
//   expired(obj)     True only for a MemoExpiredRef.
//
// registerWeakRefTypes readies MemoExpiredRef and registers both types with
// the type manager (TypeId 116 and 117): the module entry calls it once the
// types of `kovrel.types` are ready; until then the toolkit makes neither.
// Requires the GIL.
#pragma once

#include <Python.h>

namespace kvl::python {

// Fills the type object of "WeakProxy" (the type table's shell).
void completeWeakProxyType(PyTypeObject& type);
// Sets the slots of MemoExpiredRef (a load-time step).
void completeMemoExpiredRefType();
// False with a Python error when a type cannot be readied.
bool registerWeakRefTypes();

PyObject* kvl_weak_proxy(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* kvl_expired(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

}  // namespace kvl::python

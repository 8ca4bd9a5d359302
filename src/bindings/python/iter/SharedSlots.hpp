// The allocation and deallocation slots of the types whose objects hold their
// engine payload through PySharedWrapper<T> (query results, joins and their
// iterators).
//
// newShared: a new object whose shared pointer is built empty (null with the
// Python error set when the allocation fails); the type's maker fills it.
// deallocShared: nothing at all while the interpreter finalises (the engine
// may be gone); otherwise the payload is released under the API lock, since
// its last reference may detach engine state, and the object freed.
//
// Requires the GIL.
#pragma once

#include <Python.h>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWrapper.hpp"

namespace kvl::python {

template <typename T>
PyObject* newShared(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object) PySharedWrapper<T>::cast(object)->construct();
  return object;
}

template <typename T>
void deallocShared(PyObject* self) {
  if (!Py_IsInitialized() || Py_IsFinalizing()) return;
  {
    const ApiLockGuard lock = PyToolkit::lockApi();
    PySharedWrapper<T>::cast(self)->destroy();
  }
  Py_TYPE(self)->tp_free(self);
}

}  // namespace kvl::python

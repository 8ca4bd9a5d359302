// The module functions that look into memo objects and memo types and copy
// them out (MemoLoad.cpp: load, load_all; MemoCompare.cpp: the comparison
// and hash slots of mutable memo objects, describe, _compare,
// get_attributes, get_schema) and the object and prefix utilities
// (UtilityFunctions.cpp: assign, touch, getrefcount, get_address, get_type,
// get_type_info, _get_memo_class, copy_prefix).
#pragma once

#include <Python.h>

namespace kvl::python {

// Slots of mutable memo types (installed by makeMemoType).
PyObject* MemoObject_richcompare(PyObject* self, PyObject* other, int op);
Py_hash_t MemoObject_hash(PyObject* self);

// Loading: the loaded form of `value` (new reference), or null with the
// Python error set. `kwargs` (may be null) goes to every __load__ called;
// `exclude` (may be null) and `loadAll` apply to the top value only. The
// graph is walked on a work list: its depth costs heap, never C++ stack.
// API lock held.
PyObject* loadValue(PyObject* value, PyObject* kwargs, PyObject* exclude, bool loadAll);

PyObject* kvl_load(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_load_all(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_describe(PyObject* self, PyObject* args);
PyObject* kvl_compare(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_get_attributes(PyObject* self, PyObject* args);
PyObject* kvl_get_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

PyObject* kvl_assign(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_touch(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* kvl_getrefcount(PyObject* self, PyObject* args);
PyObject* kvl_get_address(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* kvl_get_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* kvl_get_type_info(PyObject* self, PyObject* args);
PyObject* kvl_get_memo_class(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* kvl_copy_prefix(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace kvl::python

// The module functions that find, test, delete and hash single objects
// (ObjectFunctions.cpp) and that name objects and list what a workspace
// holds (ReflectionFunctions.cpp).
#pragma once

#include <Python.h>

namespace kvl::python {

// Objects.
PyObject* kvl_fetch(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_exists(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_delete(PyObject* self, PyObject* args);
PyObject* kvl_find_singleton(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_is_singleton(PyObject* self, PyObject* args);
PyObject* kvl_check_interned(PyObject* self, PyObject* args);
PyObject* kvl_hash(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* kvl_is_enum_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

// Names and reflection.
PyObject* kvl_uuid(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* kvl_get_memo_classes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_get_prefixes(PyObject* self, PyObject* unused);
PyObject* kvl_get_prefix_of(PyObject* self, PyObject* args);

}  // namespace kvl::python

// The module functions of data masking, the data filter and field access
// (AccessFunctions.cpp): what a caller may see of objects and fields.
#pragma once

#include <Python.h>

namespace kvl::python {

PyObject* kvl_init_data_masking(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_init_data_filter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_set_field_access(PyObject* self, PyObject* args);
PyObject* kvl_get_field_access(PyObject* self, PyObject* args);
PyObject* kvl_reset_protect_fields(PyObject* self, PyObject* args);
PyObject* kvl_rename_field(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_filter(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace kvl::python

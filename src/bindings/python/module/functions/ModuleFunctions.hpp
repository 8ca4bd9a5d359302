// bindings/python/module/functions: the functions of the module `kovrel`,
// grouped by area (one file each), their function table, and the argument
// readers and fetch work they share with the Snapshot type. It may include
// the module's shared pieces one folder up (entry points, workspace holder,
// section, snapshot and enum types), module/memo, and the layers below the
// module.

// The entry functions of the module functions built so far, by the area
// they belong to; FunctionTable.cpp lists all 89 functions of the module.
#pragma once

#include <Python.h>

namespace kvl::python {

// Workspace holder (WorkspaceFunctions.cpp).
PyObject* kvl_init(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_get_config(PyObject* self, PyObject* unused);
PyObject* kvl_build_flags(PyObject* self, PyObject* unused);
PyObject* kvl_clear_cache(PyObject* self, PyObject* unused);

// Prefixes (PrefixFunctions.cpp).
PyObject* kvl_open(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_close(PyObject* self, PyObject* args);
PyObject* kvl_drop(PyObject* self, PyObject* args);
PyObject* kvl_commit(PyObject* self, PyObject* args);
PyObject* kvl_refresh(PyObject* self, PyObject* args);
PyObject* kvl_get_state_num(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_wait(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_async_wait(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_get_current_prefix(PyObject* self, PyObject* args);
PyObject* kvl_get_mutable_prefixes(PyObject* self, PyObject* unused);

// The close that the module registers with atexit at start-up.
PyObject* kvl_close_at_exit(PyObject* self, PyObject* unused);

}  // namespace kvl::python

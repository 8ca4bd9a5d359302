// The entry functions of the statistics functions (StatisticsFunctions.cpp)
// and of the snapshot functions (SnapshotType.cpp).
#pragma once

#include <Python.h>

namespace kvl::python {

PyObject* kvl_get_prefix_stats(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_get_type_stats(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_get_slab_metrics(PyObject* self, PyObject* unused);
PyObject* kvl_set_cache_size(PyObject* self, PyObject* args);
PyObject* kvl_get_cache_stats(PyObject* self, PyObject* unused);
PyObject* kvl_get_lang_cache_stats(PyObject* self, PyObject* unused);
PyObject* kvl_get_storage_stats(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace kvl::python

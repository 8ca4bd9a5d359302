// Module functions that restrict, split and move query results: split_by,
// _split_by_snapshots, _select_mod_candidates, serialize and deserialize
// (join lives with its types, iter/PyJoinIterable.hpp).
//
// Byte form of serialize (read back by deserialize and by a Snapshot's
// deserialize): u16 TypeId, little-endian, then the body the object writes
// for itself:
//   13  query result   ObjectIterable's serialized form (ObjectIterable.hpp)
//   111 enum value     EnumSerialization.hpp
//   114 enum value repr EnumSerialization.hpp
// None of these functions changes persisted data.
#pragma once

#include <Python.h>

namespace kvl::python {

PyObject* kvl_serialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* kvl_deserialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* kvl_split_by(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_split_by_snapshots(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* kvl_select_mod_candidates(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace kvl::python

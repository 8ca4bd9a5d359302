// The Python types JoinIterable and JoinIterator over the engine's joins
// (object_model/tags/JoinIterable.hpp), and the module function join.
//
// A join answers iter, len and truth; it has no subscripts. Like query
// results, it reads the data filter from the caller's Python context at
// every use and applies it to every joined query and to `on`, so a join
// never shows an object that find would hide. New iterators join their
// prefix's ObjectIteratorPool, which detaches them when the prefix's
// indexes change under them. A join of a closed prefix fails with
// "JoinIterator is no longer accessible (prefix or snapshot closed)".
#pragma once

#include <Python.h>

#include "bindings/python/PyWrapper.hpp"
#include "object_model/tags/JoinIterable.hpp"

namespace kvl::python {

using PyJoinIterable = PySharedWrapper<object_model::JoinIterable>;
using PyJoinIterator = PySharedWrapper<object_model::JoinIterator>;

// Fill the shells of the two types in place (TypeTable.cpp).
void completeJoinIterableType(PyTypeObject& type);
void completeJoinIteratorType(PyTypeObject& type);

PyObject* kvl_join(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace kvl::python

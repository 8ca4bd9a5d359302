// The Python face of the persistent list (object_model/list): the type
// `List` of `kovrel.types`, its iterator `kovrel.ListIterator` and the
// module function `kovrel.list`.
//
// A List object holds the engine List in place (PyWrapper<List>) once its
// payload is built: by `kovrel.list`, copy(), `+`, `*`, or the loader of a
// stored list (the collection binding's wrap). An object made by calling
// the type directly has no payload: every operation on it fails with
// "Object instance inaccessible" and its release does nothing more than
// free it. After the prefix closes every operation fails the same way.
//
// Behaviour of note, kept as the store's own: slices and tuples of
// positions give built-in lists; `+` takes any iterable; there are no
// ordering comparisons, no insert, sort or reverse; int indexes, pop() and
// repetition read 32-bit ints; `index` and `remove` without a match raise
// RuntimeError "Item is not in a list ". An iterator follows the changes
// of its list (items appended while it runs are reached) until it meets
// the end, where it stays.
//
// Every change takes the mutation guard, the API lock and the fixture lock
// (in that order), then reaches the engine list through modifyExt, which
// registers the object with an active atomic section first. Reads run the
// prefix's lazy refresh first.
#pragma once

#include <Python.h>

#include <utility>

#include "bindings/python/PyWrapper.hpp"
#include "object_model/list/List.hpp"

namespace kvl::python {

// Fill the shells of the two types in place (TypeTable.cpp).
void completeListType(PyTypeObject& type);
void completeListIteratorType(PyTypeObject& type);

// Installs the List row of the collection bindings (wrap, extract), the
// type's TypeId and the atomic sections' entries. Once, at module start.
void installListType();

// Exact type test (the type is final), payload or not.
bool ListObject_Check(PyObject* object) noexcept;

// `kovrel.list([iterable])`.
PyObject* kvl_list(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

// Compares a collection with the items of an iterator by Python ==, pair
// by pair: (same, ok). ok is false when a comparison or a step raised; the
// Python error is then pending. Engine error "argument must be an iterable"
// when the collection cannot be iterated.
std::pair<bool, bool> hasAllElementsSame(PyObject* collection, PyObject* iterator);

}  // namespace kvl::python

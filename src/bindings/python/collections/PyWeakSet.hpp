// The Python face of the persistent weak set (object_model/set/WeakSet.hpp):
// the type `WeakSet` of `kovrel.types`, its iterator
// `kovrel.WeakSetObjectIterator` and the module function `kovrel.weak_set`.
//
// A weak set holds memo objects without keeping them: once an object is
// gone its member is expired, still stored (a copy leaves it behind) but
// skipped by len, membership, iteration and the text form
// "weak_set({...})". A weak proxy stands for its target. Members are kept
// under the object's unique address (getPyHash), so iteration goes in that
// order. No set algebra, no comparison (a WeakSet equals only itself and
// hashes by identity), no pop.
//
// Every change takes the mutation guard, the API lock and the fixture lock,
// in that order, and reaches the engine weak set through modifyExt; copy()
// takes the mutation guard too. Reads run the prefix's lazy refresh first.
// An object made by calling the type directly has no payload: its
// operations fail with "Object instance inaccessible".
#pragma once

#include <Python.h>

namespace kvl::python {

// Fill the shells of the two types in place (TypeTable.cpp).
void completeWeakSetType(PyTypeObject& type);
void completeWeakSetIteratorType(PyTypeObject& type);
// The WeakSet row of the collection bindings (wrap, extract) and the
// type's id. Once, at module start, after the types are ready.
void installWeakSetType();

// A new WeakSet object with no payload (null with the Python error set).
PyObject* WeakSetObject_new();
// Exactly the WeakSet type (it is final), payload or not.
bool WeakSetObject_Check(PyObject* object) noexcept;

PyObject* kvl_weak_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

}  // namespace kvl::python

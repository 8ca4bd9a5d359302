// The Python face of the persistent range index (object_model/index): the
// type `Index` of `kovrel.types` and the module function `kovrel.index`.
//
// An Index object holds the engine Index in place (PyWrapper<Index>) once
// `kovrel.index` or the loader of a stored index has built it; one made by
// calling the type directly has no payload and every use fails with
// "Object instance inaccessible".
//
// add and remove buffer the change in the engine's builder; select/range,
// sort and len flush what is pending first (under the fixture lock), and a
// commit flushes the rest. While changes are pending the object holds a
// reference to itself (the engine's pending-change observer), so an index
// that only Python referenced lives until the transaction that holds its
// changes ends.
//
// add, remove, flush and clear take the mutation guard, the API lock and
// the fixture lock: a change on a prefix not open for writing, or inside a
// read-only section, is refused at once rather than buffered and failing
// at the next flush. Reads take the API lock.
#pragma once

#include <Python.h>

namespace kvl::python {

// Fill the shell of the type in place (TypeTable.cpp).
void completeIndexType(PyTypeObject& type);

// Installs the Index row of the collection bindings (wrap, extract,
// observe) and the type's TypeId. Once, at module start.
void installIndexType();

// A new Index object with no payload.
PyObject* IndexObject_new();
// The Index type or a subtype of it.
bool IndexObject_Check(PyObject* object) noexcept;

// `kovrel.index()`.
PyObject* kvl_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

}  // namespace kvl::python

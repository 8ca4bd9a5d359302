// The Python types Tuple and kovrel.TupleIterator over the persistent tuple
// (object_model/tuple/Tuple.hpp), and the module function tuple that makes
// one in the current prefix.
//
// A Tuple is written once, when it is made, and only read afterwards: len,
// t[i] (integer indexes; a negative one is counted from the end by the
// interpreter before it arrives; slices are the interpreter's TypeError),
// count and index (Python equality, "Item is not in a list " as RuntimeError
// for a miss), iteration, == and != (with a Tuple by stored items, with a
// built-in tuple item by item, anything else unequal; ordering is
// NotImplemented) and its text form "(a, b)", "(a)" for one item. No hash.
//
// Making one (tryMakeTuple): at most one iterable. With a length the items
// go straight into a tuple of that many; an iteration that yields more or
// fewer items than the length fails, and so does a failing iteration or an
// item the store cannot hold: the tuple being built is dropped (nothing is
// left in the prefix). Without a length the items are collected first.
// Creation takes the fixture lock, so a read-only prefix or section refuses
// it with the lock's error.
//
// Every slot runs under the API lock (runSafe); a Tuple whose prefix is
// closed, or that was never filled (the type called directly), raises
// "Object instance inaccessible"; an iterator called directly raises
// "Instance of type: ... is no longer accessible".
#pragma once

#include <Python.h>

#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/address/swine_ptr.hpp"

namespace kvl {
class Fixture;
}

namespace kvl::python {

// Fill the shells of the two types in place (TypeTable.cpp).
void completeTupleType(PyTypeObject& type);
void completeTupleIteratorType(PyTypeObject& type);
// The Python half of the Tuple collection row (wrap, extract) and the type
// id of the type; GIL held, after the types are ready.
void installTupleTypes();

// A new Tuple object with no payload.
PyObject* TupleObject_new();
// Exactly the Tuple type (it is final).
bool TupleObject_Check(PyObject* object) noexcept;
// A new Tuple of the fixture from at most one iterable argument; null with
// the Python error set. Engine errors pass as exceptions.
PyObject* tryMakeTuple(const swine_ptr<Fixture>& fixture, PyObject* const* args, Py_ssize_t nargs,
                       AccessFlags access);

PyObject* kvl_tuple(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

}  // namespace kvl::python

// The Python face of the persistent set (object_model/set/Set.hpp): the type
// `Set` of `kovrel.types`, its iterator `kovrel.SetObjectIterator` and the
// module function `kovrel.set`.
//
// Members are kept under their stored hash (getPyHash, PyHash.hpp) and told
// apart by Python ==; additions hash with getPyHash, lookups with
// getPyHashAndKey (an EnumValueRepr finds the prefix's EnumValue). So
// iteration, pop() and the text form go in ascending stored hash, not in
// the order of insertion; the text of an empty set is "{}".
//
// Set algebra with Sets and built-in sets on either side: a Set on the left
// gives a Set (copy() and union() in the left operand's prefix; difference,
// intersection, symmetric difference and their operators in the current
// prefix), a built-in set or frozenset on the left gives a built-in set.
// The operators take only set-like operands (a Set, set, frozenset); the
// methods, update and the in-place operators take any iterable (-= a list
// too). An argument that is neither a Set nor a built-in set is read once
// (one-shot iterators and generators work) into a built-in set, or a list
// when its items cannot be hashed. update() returns the set itself; there
// are no *_update methods (the in-place operators do that work).
//
// Every change takes the mutation guard, the API lock and the fixture lock,
// in that order, and reaches the engine set through modifyExt (registered
// with an active atomic section first); the slots that build new sets take
// the mutation guard as well. Reads run the prefix's lazy refresh first. An
// object made by calling the type directly has no payload: its operations
// fail with "Object instance inaccessible", as after its prefix closed.
#pragma once

#include <Python.h>

#include "core/memory/address/swine_ptr.hpp"

namespace kvl {
class Fixture;
}

namespace kvl::python {

// Fill the shells of the two types in place (TypeTable.cpp).
void completeSetType(PyTypeObject& type);
void completeSetIteratorType(PyTypeObject& type);
// The Set row of the collection bindings (wrap, extract) and the type's id.
// Once, at module start, after the types are ready.
void installSetType();

// A new Set object with no payload (null with the Python error set).
PyObject* SetObject_new();
// Exactly the Set type (it is final), payload or not.
bool SetObject_Check(PyObject* object) noexcept;
// A new Set of the fixture filled from at most one iterable; null with the
// Python error set. More arguments: TypeError "set expected at most 1
// argument, got <n>". Engine errors pass as exceptions.
PyObject* tryMakeSet(const swine_ptr<Fixture>& fixture, PyObject* const* args, Py_ssize_t nargs);

PyObject* kvl_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

}  // namespace kvl::python

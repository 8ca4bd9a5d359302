// Memo types and memo objects: the Python classes that `_wrap_memo_type`
// makes from a user's class (MemoTypes.cpp), the life cycle of their
// instances (MemoObjects.cpp) and their attributes (MemoAttributes.cpp).
//
// A memo object is the interpreter's object header followed by the engine
// object in place (PyWrapper<Object>): a mutable memo object stages its
// attributes until its class's __init__ has run, then is materialised in its
// prefix. Immutable memo types can be decorated; their instances come with
// the immutable object layer and are refused until then ("Immutable memo
// objects are not supported yet").
//
// Layout of a memo type: basic size sizeof(MemoObject), no instance dict, no
// weak-reference list, no inline values (the flags and offsets that the
// user's class brings are cleared): the engine payload is the only instance
// data. User classes that place instance data of their own (__slots__, a
// built-in base with data) are refused at decoration.
//
// Every slot and function runs by the entry pattern (EntryPoints.hpp);
// dealloc touches nothing while the interpreter is finalising.
#pragma once

#include <Python.h>

#include "bindings/python/PyWrapper.hpp"
#include "object_model/object/Object.hpp"

namespace kvl::python {

using MemoObject = PyWrapper<object_model::Object>;

// Installs the memo slots with the type manager, the memo-object services of
// the member rows and the atomic-section entry of memo objects (module
// start-up).
void installMemoTypes();
// The memo-object services and the atomic-section entry (MemoObjects.cpp).
void installMemoObjectServices();

// Predicates (false for null).
bool isMemoType(PyTypeObject* type) noexcept;
bool isMutableMemoType(PyTypeObject* type) noexcept;
bool isImmutableMemoType(PyTypeObject* type) noexcept;
bool isSingletonMemoType(PyTypeObject* type) noexcept;
bool isMemoObject(PyObject* object) noexcept;
bool isMutableMemoObject(PyObject* object) noexcept;

// Slots of the memo types (MemoObjects.cpp, MemoAttributes.cpp).
PyObject* MemoObject_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
PyObject* MemoObject_newSingleton(PyTypeObject* type, PyObject* args, PyObject* kwargs);
PyObject* MemoObject_newImmutable(PyTypeObject* type, PyObject* args, PyObject* kwargs);
int MemoObject_init(PyObject* self, PyObject* args, PyObject* kwargs);
void MemoObject_dealloc(PyObject* self);
void MemoObject_deallocImmutable(PyObject* self);
PyObject* MemoObject_getattro(PyObject* self, PyObject* name);
int MemoObject_setattro(PyObject* self, PyObject* name, PyObject* value);
int MemoObject_setattroImmutable(PyObject* self, PyObject* name, PyObject* value);
PyObject* MemoObject_dir(PyObject* self, PyObject* unused);
PyObject* MemoObject_getDict(PyObject* self, void* closure);
PyObject* MemoObject_str(PyObject* self);

// The stored singleton of the type in the fixture as a Python object (new
// reference), or null with no error when there is none; null with an error
// when a migration failed. API lock held.
PyObject* tryMemoObject_open_singleton(PyTypeObject* type, const swine_ptr<Fixture>& fixture);
// Deletes a mutable memo object (`delete`): InputException "Cannot delete
// a memo object with references". API lock and mutation guard held.
void MemoObject_drop(PyObject* self);

// The engine object of a memo object whose initialiser failed or whose
// stored object is gone: kovrel.ReferenceError "Memo instance expired"
// (pending) and null.
object_model::Object* liveMemoPayload(PyObject* self);
// A new instance of the mutable memo type over the stored object that the
// memo object `stored` carries (not cached).
PyObject* loadMemoObjectAs(PyTypeObject* type, PyObject* stored);

// Module functions.
PyObject* kvl_wrap_memo_type(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_set_prefix(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_materialized(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* kvl_is_memo(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* kvl_getattr_as(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

}  // namespace kvl::python

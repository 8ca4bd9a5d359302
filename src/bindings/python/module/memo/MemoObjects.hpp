// bindings/python/module/memo: the memo types and their instances - class
// decoration, the life cycle of mutable and immutable memo objects, their
// attributes, comparison and hash, and load. It may include the module's
// shared pieces one folder up (entry points, workspace holder, type table)
// and the layers below the module; of module/functions only what a memo slot
// shares with a module function (the uuid of an object).

// Memo types and memo objects: the Python classes that `_wrap_memo_type`
// makes from a user's class (MemoTypes.cpp), the life cycle of their
// instances (MemoObjects.cpp) and their attributes (MemoAttributes.cpp).
//
// A memo object is the interpreter's object header followed by the engine
// object in place (PyWrapper<Object>): a mutable memo object stages its
// attributes until its class's __init__ has run, then is materialised in its
// prefix. An immutable memo object (PyWrapper<ImmutableObject>,
// ImmutableMemoObjects.cpp) stages its attributes the same way, is written
// once and never changes afterwards; it is written when its class is a
// singleton or it was tagged or referenced during its __init__, else lazily,
// when first stored into another object, tagged or passed to
// `materialized`. An instance of an intern class whose content equals a
// stored one's takes the stored one instead of writing its own.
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

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ImmutableObject.hpp"

namespace kvl {
class Workspace;
}

namespace kvl::python {

using MemoObject = PyWrapper<object_model::Object>;
using ImmutableMemoObject = PyWrapper<object_model::ImmutableObject>;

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
bool isImmutableMemoObject(PyObject* object) noexcept;

// Slots of the memo types (MemoObjects.cpp, MemoAttributes.cpp).
PyObject* MemoObject_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
PyObject* MemoObject_newSingleton(PyTypeObject* type, PyObject* args, PyObject* kwargs);
PyObject* MemoObject_newImmutable(PyTypeObject* type, PyObject* args, PyObject* kwargs);
int MemoObject_init(PyObject* self, PyObject* args, PyObject* kwargs);
int MemoObject_initImmutable(PyObject* self, PyObject* args, PyObject* kwargs);
void MemoObject_dealloc(PyObject* self);
void MemoObject_deallocImmutable(PyObject* self);
PyObject* MemoObject_getattro(PyObject* self, PyObject* name);
PyObject* MemoObject_getattroImmutable(PyObject* self, PyObject* name);
int MemoObject_setattro(PyObject* self, PyObject* name, PyObject* value);
int MemoObject_setattroImmutable(PyObject* self, PyObject* name, PyObject* value);
PyObject* MemoObject_dir(PyObject* self, PyObject* unused);
PyObject* MemoObject_getDict(PyObject* self, void* closure);
PyObject* MemoObject_getDictImmutable(PyObject* self, void* closure);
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

// Shared by the two kinds (MemoObjects.cpp; the slot templates over both
// are in MemoSlots.hpp).
// True, with RuntimeError "kovrel read_only context forbids mutation" set,
// inside a read-only section.
bool refusedByReadOnlyContext();
// The UUID of the type's fixed prefix, opened for read/write on first use
// and again after that prefix was closed or dropped (0: the type has none).
std::uint64_t fixedPrefixUUID(MemoTypeDecoration& decoration, Workspace& workspace);
// Frees an instance whose payload was never built or is destroyed.
void freeBareMemo(PyObject* self);
// The class tags of a new object: its class and each base, up the chain.
void addMemoTypeTags(PyObject* self, Fixture& fixture, const std::shared_ptr<object_model::Class>& cls);
// Calls the user's __init__ with the constructor's arguments; false with
// the error set.
bool callUserInit(PyObject* self, PyObject* args, PyObject* kwargs);

// After the user's __init__ raised (the object marked failed): a
// kovrel.BadPrefixError naming a prefix whose class holds its stored
// singleton loads that singleton into the object (0, the error dropped);
// otherwise the error stays and -1. RuntimeError "Unloading singleton
// failed" when the load fails.
int afterFailedInit(PyObject* self);

// Shared by the attribute slots of the two kinds (MemoAttributes.cpp).
// The UTF-8 text of an attribute name, or null with AttributeError "Invalid
// attribute name" when it is not a str; when the str has no UTF-8 form, a
// read replaces the conversion's error by that AttributeError, a set keeps
// it.
enum class AttributeUse { READ, SET };
const char* attributeNameText(PyObject* name, AttributeUse use);
// The member through the data-masking read check of its field: the member,
// the mask value, or null with the error set (the member is consumed).
PyObject* maskedMemberRead(object_model::Class& cls, Fixture& fixture, const std::string& name, PyObject* member);
// In a catch block: the exception as the AttributeError of a set (unless a
// Python error is pending).
void setAttributeErrorOfException() noexcept;
// A name the memo type holds as one of the interpreter's own data
// descriptors ("__dict__", "__class__", "__weakref__"): a set of it goes to
// the interpreter's generic set, which refuses it with its own error, and
// never becomes a stored member.
bool isOwnDataDescriptor(PyObject* self, PyObject* name);
// True, with TypeError set, for a value stored by name (module, class or
// function) that a read could not find again (PyToolkit::unstorableByName).
bool refusedUnstorableByName(PyObject* value);
// Enters the member (consumed) under its name unless data masking denies
// reading it; -1 with the error set.
int addReadableMember(PyObject* dict, object_model::Class& cls, Fixture& fixture, const std::string& name,
                      PyObject* member);
// The default text form: "<type instance uuid=...>" or "<type
// (uninitialized)>" for unique address 0.
PyObject* memoText(PyObject* self, std::uint64_t prefixUUID, std::uint64_t uniqueAddress);

// Immutable memo objects (ImmutableMemoObjects.cpp).
// A new, not yet written instance of the immutable type in the fixture.
PyObject* createImmutableIn(PyTypeObject* type, const swine_ptr<Fixture>& fixture);
// The engine object, or kovrel.ReferenceError "Memo instance expired"
// (pending) and null.
object_model::ImmutableObject* liveImmutablePayload(PyObject* self);
// Writes the instance (under its prefix's lock; the caller holds the API
// lock): the Python object standing for the stored instance (new
// reference): itself, or for an intern duplicate the stored equal one's.
shared_py_object materializeImmutable(PyObject* self);
// set_prefix of an immutable instance: false when the target holds the
// class's singleton.
bool setImmutablePrefix(PyObject* self, const swine_ptr<Fixture>& fixture);
// Loads the stored singleton at the address into the immutable object
// whose __init__ failed (afterFailedInit): 1 done, -1 with the error set.
int takeSingletonImmutable(PyObject* self, const swine_ptr<Fixture>& fixture, std::uint64_t address,
                           const std::shared_ptr<object_model::Class>& cls);
// The names of the members that a written immutable instance holds.
std::unordered_set<std::string> immutableMemberNames(PyObject* self);
// The default text form of an immutable instance.
PyObject* immutableMemoText(PyObject* self);
// Installs the loaders, the member row and the initializer lookup's access
// of immutable instances.
void installImmutableMemoObjects();

// Module functions.
PyObject* kvl_wrap_memo_type(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_set_prefix(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_materialized(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* kvl_is_memo(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* kvl_getattr_as(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

}  // namespace kvl::python

// Views over immutable memo objects stored by value inside another immutable
// memo object (embedded), and over the dicts, sets and tuples stored inside
// such images.
//
// An object view is either an instance of the per-class shadow type
// "<memo type name>.__kovrel_embedded_view__" (a subclass of the memo type,
// so that isinstance and the class's methods work) or, when no Python type
// is bound to the stored class, a kovrel.EmbeddedObject. Container views are
// kovrel.EmbeddedDict, kovrel.EmbeddedSet and kovrel.EmbeddedTuple (a stored
// list reads back as a tuple view), with their two iterator types.
//
// Every view holds its root (the outermost written immutable memo object)
// and the OFFSET of its bytes from the start of the root's record, never a
// pointer: the root's record may be mapped elsewhere after a commit, a
// refresh, a cancelled atomic section or cache pressure, so each access
// derives the bytes from the root's current mapping and checks them against
// the record's size (a view whose bytes no longer lie inside fails with
// InternalException "Embedded view lies outside its root's image").
//
// Equality and hash of immutable memo objects and object views (one rule,
// for both): two are equal when both are written (or views) and they stand
// for the same unique address in prefixes of one UUID; an unwritten object
// equals only itself. The hash is taken from the class and the content key
// of the object (the same from its staged values and from the stored field
// map) on first use and kept for the life of the Python object, also across
// its materialisation and its rebinding into a view; -1 becomes -2.
// Container views compare and hash by identity: they never equal a plain
// dict, set or tuple.
//
// Requires the GIL; the slots take the API lock themselves.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

namespace kvl::object_model {
class Class;
}

namespace kvl::python {

// Whether the object is an object view (a shadow-type instance or a
// kovrel.EmbeddedObject).
bool isEmbeddedObjectView(PyObject* object) noexcept;
// Whether the type is a shadow type of a memo class.
bool isEmbeddedMemoType(PyTypeObject* type) noexcept;
bool isEmbeddedMemoObject(PyObject* object) noexcept;

// Of an object view (null / 0 for any other object): its root (borrowed),
// the persisted class of the embedded object, the address of its bytes
// (the root's address plus their offset) and its unique address (that
// address shifted left by 14 bits, OR-ed with the root's instance id).
PyObject* embeddedViewRoot(PyObject* view) noexcept;
std::shared_ptr<object_model::Class> embeddedViewClass(PyObject* view);
std::uint64_t EmbeddedObject_getAddress(PyObject* view);
std::uint64_t EmbeddedObject_getUniqueAddress(PyObject* view);

// Turns an unwritten immutable memo object, in place, into a view of the
// bytes `view` reads (an intern instance whose equal content is stored
// only embedded in another object): it keeps its identity and its kept
// hash. InternalException for any other pair, nothing changed.
void rebindAsViewOf(PyObject* value, PyObject* view);

// The hash and rich comparison of immutable memo objects and object views
// (see the top). The hash takes the API lock.
Py_hash_t immutableObjectHash(PyObject* self);
PyObject* immutableObjectCompare(PyObject* self, PyObject* other, int op);
// Drops what the hash kept for an object going away.
void forgetImmutableObjectHash(PyObject* self) noexcept;

// Fill the static types (their TypeTable rows).
void completeEmbeddedObjectType(PyTypeObject& type);
void completeEmbeddedTupleType(PyTypeObject& type);
void completeEmbeddedSetType(PyTypeObject& type);
void completeEmbeddedSetIteratorType(PyTypeObject& type);
void completeEmbeddedDictType(PyTypeObject& type);
void completeEmbeddedDictIteratorType(PyTypeObject& type);

// Installs the loaders' hooks of embedded objects and members and the
// engine's view makers.
void installEmbeddedViews();

}  // namespace kvl::python

// Fetching persisted objects through a snapshot: the work behind the
// module's fetch and exists and a Snapshot object's. The snapshot is the
// workspace or a workspace view; everything is looked up through it, so a
// view reads its own fixtures at their fixed states.
//
// An identifier is either the text of an object id (ObjectId, base32) or a
// memo type (its singleton). Ids name two kinds of things: OBJECT_REF (a
// memo object: mutable, immutable or embedded) and KVL_CLASS (a persisted
// class, handed out as a kovrel.Class). Prefixes of ids are asked for
// read-only (opened so when not open yet); singletons are looked up in the
// prefix named, else the type's declared prefix, else the current one.
//
// Data filter: an object of an access-controlled class is handed out only
// when the caller's predicate (the filter state of the object's prefix, read
// from the caller's Python context) includes it. A prefix without a filter
// state refuses every access-controlled object, whatever other prefixes
// have. A refused object is reported exactly as a missing one ("Invalid
// UUID or object has been deleted"), and exists answers False for it, so
// hidden objects cannot be told from deleted ones by probing.
//
// Ids are user text: a text that is no id, or an id of an address that
// holds no object of the id's instance, is refused (fetch) or absent
// (exists); never another object.
//
// Both entry points run inside an entry's lockedEntry (the API lock and the
// GIL held) and throw the system's exceptions (runSafe translates them).
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "bindings/python/shared_py_object.hpp"
#include "core/memory/address/swine_ptr.hpp"
#include "object_model/object/ObjectId.hpp"

namespace kvl {
class Fixture;
class Snapshot;
}  // namespace kvl

namespace kvl::object_model {
class Class;
}

namespace kvl::python {

// expectedType and prefixName may be null (not given); prefixName is read
// for a singleton only.
//
// tryFetchFrom, a new reference:
//   a str: the object of that id. "Invalid UUID: <text>", "Prefix: <uuid>
//     not found", "Object ID type mismatch" (the expected type's storage
//     class is not the id's), "Object type mismatch" (an object of a class
//     that is not the expected one or derived from it), "Invalid UUID or
//     object has been deleted" (missing, deleted or hidden by the data
//     filter), "Invalid object ID" (a storage class naming nothing
//     fetchable);
//   a type: its singleton. "Type mismatch" (not a subclass of the expected
//     type), "Memo type expected for: <name>", "Prefix: <name> not found",
//     "Not a kovrel singleton type", "Singleton instance does not exist",
//     "Invalid UUID or object has been deleted" (hidden);
//   anything else: "Invalid argument type".
//   A str without a UTF-8 form: null with the interpreter's error pending.
PyObject* tryFetchFrom(Snapshot& snapshot, PyObject* identifier, PyObject* expectedType, const char* prefixName);

// Whether tryFetchFrom would hand out an object, except that an object of a
// class derived from the expected memo type does not count (the class must
// be exactly the type's). A text that is no id, a missing singleton prefix
// and a hidden object give false. Raises "Prefix: <uuid> not found" for an
// id of a prefix the snapshot cannot find, "Invalid argument type" for an
// identifier of another kind; a str without a UTF-8 form gives false with
// the interpreter's error pending.
bool tryExistsIn(Snapshot& snapshot, PyObject* identifier, PyObject* expectedType, const char* prefixName);

// The object or class of a decoded id in its fixture (the steps of
// tryFetchFrom after the lookup of the prefix). New reference.
shared_py_object fetchObject(const swine_ptr<Fixture>& fixture, const object_model::ObjectId& id,
                             PyTypeObject* expectedType);

// Passes when the caller may see the object at the unique address of the
// class in the fixture; else PermissionException: "data filter must be
// initialized before fetching an access-controlled type" (the prefix has
// no filter state), "data filter predicate is not set" (RELEASE mode, no
// predicate in the caller's context), "data filter predicate does not
// include referenced object".
void authorizeDataFilterFetch(const swine_ptr<Fixture>& fixture, const std::shared_ptr<object_model::Class>& cls,
                              std::uint64_t uniqueAddress);

// The persisted class of a loaded memo object (mutable or immutable), or
// null for any other object.
std::shared_ptr<object_model::Class> classOfMemoObject(PyObject* object);

}  // namespace kvl::python

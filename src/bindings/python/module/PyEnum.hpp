// The Python enum types: kovrel.Enum (a declared enum, bound lazily to the
// persisted enum of a prefix), kovrel.EnumValue (a value of a persisted enum
// of one prefix) and kovrel.EnumValueRepr (a value known only by its
// declaration), with `_make_enum` and `is_enum`.
//
// Binding (PyEnumData): the scope of an enum is the UUID of the prefix named
// by its declaration, or 0 for "the current prefix at the time of use". A
// named prefix is looked up among the open prefixes only: resolving it never
// opens a prefix nor changes the current one (a later open of that prefix
// for writing must not find it opened read-only behind its back). An
// unresolved scope is tried again at the next use.
//
// Creation: reading a value of an enum missing from its prefix creates the
// persisted enum only where a mutation may run - a read/write prefix outside
// a read-only section - and then under a MutationGuard (taken before the API
// lock) and a FixtureLock, like every other mutation. Elsewhere the reads
// hand out EnumValueRepr objects.
//
// Hashes: both value types hash by MurmurHash64A (seed 0) of the value text,
// -1 mapped to -2 (Python's "error" value), so a value and its repr hash
// alike in every prefix and equal getPyHash.
//
// Objects made by calling a type directly have no payload: every slot of
// such an object raises RuntimeError "Uninitialized <type name>
// object".
//
// Thread safety: the Enum slots and the value comparisons run under the API
// lock with the GIL held; repr, str and hash read only the object's own
// fields (and, for EnumValue's repr, its prefix's enum table).
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string>

namespace kvl::object_model {
struct EnumValue;
class EnumTypeDef;
}  // namespace kvl::object_model

namespace kvl::python {

// Fill the shells of "kovrel.Enum", "kovrel.EnumValue" and
// "kovrel.EnumValueRepr" (TypeTable.cpp).
void completeEnumType(PyTypeObject& type);
void completeEnumValueType(PyTypeObject& type);
void completeEnumValueReprType(PyTypeObject& type);

// At module start: registers the value types under their TypeIds and
// installs the enum language services of the engine.
void installEnumTypes();

PyObject* EnumValueObject_new(const object_model::EnumValue& value);
PyObject* EnumValueReprObject_new(const std::shared_ptr<object_model::EnumTypeDef>& typeDef,
                                  const std::string& value);
bool EnumObject_Check(PyObject* object) noexcept;
bool EnumValueObject_Check(PyObject* object) noexcept;
bool EnumValueReprObject_Check(PyObject* object) noexcept;
// The value of a kovrel.EnumValue object (EnumValueObject_Check true); and
// the prefix named by a kovrel.Enum's declaration (EnumObject_Check true),
// empty when it names none. "Uninitialized <type name> object" for an
// object made by calling the type.
const object_model::EnumValue& EnumValueObject_get(PyObject* object);
std::optional<std::string> EnumObject_getPrefixName(PyObject* object);

// Module functions.
PyObject* kvl_make_enum(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_is_enum(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

}  // namespace kvl::python

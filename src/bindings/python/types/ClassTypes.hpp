// The Python types of persisted classes and their fields:
//
//   kovrel.Class        a shared wrapper of a persisted Class; its methods
//                       (type, is_known_type, type_exists, get_attributes,
//                       type_info, get_type_flags, reset_protect_fields) run
//                       under the API lock; an emptied wrapper raises the
//                       wrapper's "no longer accessible" error.
//   kovrel.ClassFields  a memo type's __fields__: the memo type (one counted
//                       reference) and its class in the prefix of the type's
//                       scope, resolved on the first lookup and then kept.
//                       `T.__fields__.x` gives a FieldDef for a stored field,
//                       else the ordinary lookup (AttributeError). An object
//                       made by calling the type holds no memo type and
//                       refuses every field lookup with RuntimeError.
//   kovrel.FieldDef     one field: class UID, field index, fidelity, name.
//
// registerClassTypes registers Class and FieldDef with the type manager
// (TypeId 113 and 112) once the module's types are ready.
// Requires the GIL.
#pragma once

#include <Python.h>

#include <memory>

namespace kvl::object_model {
class Class;
struct FieldDef;
}  // namespace kvl::object_model

namespace kvl::python {

void completeClassType(PyTypeObject& type);
void completeClassFieldsType(PyTypeObject& type);
void completeFieldDefType(PyTypeObject& type);
void registerClassTypes();

// A new kovrel.Class holding the class.
PyObject* ClassObject_new(std::shared_ptr<object_model::Class> cls);
// The class's type-info tuple (what Class.type_info returns): name, module
// name, class id text, flags dict, singleton id text or None. API lock held.
PyObject* ClassObject_typeInfo(object_model::Class& cls);
// A new kovrel.ClassFields for a memo type; InputException "Expected Memo
// type object" for anything else.
PyObject* ClassFieldsObject_new(PyObject* memoType);
bool FieldDefObject_Check(PyObject* object) noexcept;
// The field of a FieldDef object (FieldDefObject_Check true).
const object_model::FieldDef& FieldDefObject_get(PyObject* object) noexcept;

// Refuses to clear the protected-fields flag of a class whose Python type is
// still decorated with protect_fields=True (RuntimeError "Type is still
// decorated with protect_fields=True; remove it or set protect_fields=False
// first"); the inherited-protection refusal is Class::resetProtectFields'.
void assertProtectFieldsNotDecorated(object_model::Class& cls);
// The refusals above, then a FixtureLock on the class's prefix and the flag
// cleared; the caller holds the mutation guard and the API lock.
void resetProtectFields(object_model::Class& cls);

}  // namespace kvl::python

// kovrel.ObjectId: an object identity as a Python value. The payload is an
// object_model::ObjectId (prefix UUID, unique address, storage class), set
// by the initialiser or ObjectIdObject_new; a failed initialiser leaves it
// as it was.
//
//   ObjectId(uuid, address, storage_class)  exactly three ints: the first two
//       0 to 2**64-1, the third 0 to 255; anything else is a TypeError and
//       leaves no object (unpickling calls this form: __reduce__ gives it).
//   repr / str   the id text (ObjectId::toBase32), under the API lock.
//   comparison   only between two ObjectIds, for == too: TypeError "Invalid
//       object type" otherwise; ordered by UUID, address, storage class.
//   hash         none: ids are unhashable (the comparison would not agree
//                with an identity hash).
//
// Requires the GIL.
#pragma once

#include <Python.h>

#include "object_model/object/ObjectId.hpp"

namespace kvl::python {

struct ObjectIdObject {
  PyObject_HEAD
  object_model::ObjectId id;
};

// Fills the type object of "kovrel.ObjectId" (its name, doc and creation are
// the type table's) with the layout and slots above.
void completeObjectIdType(PyTypeObject& type);

// The ready type once completeObjectIdType ran, else null. The module adds it
// as `kovrel.ObjectId` too: pickle finds a type by its module and name.
PyTypeObject* objectIdType() noexcept;

// A new id object; null with a Python error when the type is not ready.
PyObject* ObjectIdObject_new(const object_model::ObjectId& id);
// The exact type (the type cannot be subclassed).
bool ObjectIdObject_Check(PyObject* object) noexcept;

}  // namespace kvl::python

// The Python value types that name tags beyond strings and enum values:
//   kovrel.Tag           a memo object (object tag: its prefix UUID and
//                        persisted address) or a memo class (type tag: the
//                        class object itself) used as a tag of other objects;
//   kovrel.CompositeTag  two or more parts, tagged as one nested tag;
//   TagSet               items of a find term, negated when made by `no`.
// as_tag and no make them; the tag index reads them through the rows this
// file installs in its TagLangServices (installTagTypes).
//
// Identity. Two object tags are equal when prefix UUID and address agree;
// two type tags when their source is the very same class object (the words
// a type tag resolves per prefix never take part). Composite tags compare
// by the identity of their parts. Hashes agree with equality and are never
// -1 (the interpreter reserves it for errors): -1 becomes -2.
//
// Invariants: a Tag made by as_tag holds a counted reference to its source;
// a type tag's source is a memo type; a CompositeTag made by as_tag has at
// least two parts. Objects made by calling the types directly are empty
// (all-zero Tag, no parts, a plain empty TagSet).
//
// Thread safety: GIL held; as_tag, no, the comparisons and the composite
// hash take the API lock, the Tag hash and the deallocations do not.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "object_model/tags/TagDef.hpp"

namespace kvl::python {

struct TagObject {
  PyObject_HEAD
  object_model::TagDef def;  // prefix UUID, address; type: the memo type of a type tag
  bool typeTag;
  PyObject* source;
};

struct TagItemsObject {
  PyObject_HEAD
  std::vector<PyObject*>* items;  // owned references; null when empty
  bool negated;                   // TagSet only
};
using CompositeTagObject = TagItemsObject;
using TagSetObject = TagItemsObject;

// Fill the shells of the three types in place (TypeTable.cpp).
void completeTagType(PyTypeObject& type);
void completeCompositeTagType(PyTypeObject& type);
void completeTagSetType(PyTypeObject& type);
// Registers the three types with the type manager and their rows in the
// tag index's services (module start-up).
void installTagTypes();

bool TagObject_Check(PyObject* object) noexcept;           // exact type
bool CompositeTagObject_Check(PyObject* object) noexcept;  // exact type
bool TagSetObject_Check(PyObject* object) noexcept;        // type or subtype

PyObject* kvl_as_tag(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* kvl_no(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

}  // namespace kvl::python

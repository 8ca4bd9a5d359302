// The text of a collection that may hold collections of its kind, written
// on a work list instead of by recursion, so that no depth of nesting runs
// out of stack. A walk (one per collection type) keeps the open collections
// and the text: enter(object) opens one, step() writes the next item of the
// innermost one or closes it, done() and text() tell where it stands; all
// return false with the Python error pending on failure.
//
// Requires the GIL.
#pragma once

#include <Python.h>

#include <string>

#include "bindings/python/shared_py_object.hpp"

namespace kvl::python {

// Appends repr(item) to `text` as UTF-8; false with the error pending.
inline bool appendRepr(std::string& text, PyObject* item) {
  const shared_py_object itemText(PyObject_Repr(item));
  if (!itemText) return false;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(itemText.get(), &size);
  if (!utf8) return false;
  text.append(utf8, static_cast<std::size_t>(size));
  return true;
}

// The whole text of `self` as a new str, or null with the error pending.
template <typename Walk>
PyObject* walkRepr(PyObject* self) {
  Walk walk;
  if (!walk.enter(shared_py_object::borrow(self))) return nullptr;
  while (!walk.done()) {
    if (!walk.step()) return nullptr;
  }
  return PyUnicode_FromStringAndSize(walk.text().data(), static_cast<Py_ssize_t>(walk.text().size()));
}

}  // namespace kvl::python

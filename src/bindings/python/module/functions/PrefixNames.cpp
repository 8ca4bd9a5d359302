/*
 * Appends the names of one prefix item, or of an iterable of items, to the caller's vector, using
 * one item reader for both forms.
 */
#include "bindings/python/module/functions/PrefixNames.hpp"

#include "bindings/python/shared_py_object.hpp"

namespace kvl::python {

namespace {

// The name of a prefix item into `name`; false (no error set) for anything
// else, a str that cannot be encoded included.
bool readPrefixItem(PyObject* item, std::string& name) {
  PyObject* text = item;
  if (PyTuple_Check(item)) {
    // The pair ("a", 5) is one item; ("a", "b") is refused here and then iterated as two names.
    if (PyTuple_GET_SIZE(item) != 2 || !PyLong_Check(PyTuple_GET_ITEM(item, 1))) return false;
    text = PyTuple_GET_ITEM(item, 0);
  }
  if (!PyUnicode_Check(text)) return false;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (!utf8) {
    PyErr_Clear();
    return false;
  }
  name.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

}  // namespace

bool extractPrefixNames(PyObject* argument, std::vector<std::string>& names) {
  std::string name;
  // Tried before iterating, as a str is itself iterable and would split into characters.
  if (readPrefixItem(argument, name)) {
    names.push_back(std::move(name));
    return true;
  }
  shared_py_object iterator(PyObject_GetIter(argument));
  if (!iterator) {
    PyErr_SetString(PyExc_TypeError, "prefix must be a string, PrefixMetaData, or a sequence of those values");
    return false;
  }
  while (shared_py_object item{PyIter_Next(iterator.get())}) {
    if (!readPrefixItem(item.get(), name)) {
      PyErr_SetString(PyExc_TypeError, "prefix sequence items must be strings or PrefixMetaData values");
      return false;
    }
    names.push_back(std::move(name));
  }
  // A null from PyIter_Next means end or failure; names appended before a failure stay in the
  // vector.
  return !PyErr_Occurred();
}

}  // namespace kvl::python

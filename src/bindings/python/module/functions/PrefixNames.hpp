// extractPrefixNames: reads a prefix-list argument of a module function into
// prefix names, in order (duplicates stay). Accepted:
//   - one prefix item: a str (its UTF-8 text), or a PrefixMetaData value -
//     any tuple of exactly a str and an int, whose name is the str;
//   - any other iterable of prefix items.
// Refusals (TypeError): "prefix must be a string, PrefixMetaData, or a
// sequence of those values" for a non-iterable that is no item; "prefix
// sequence items must be strings or PrefixMetaData values" for an element
// that is no item. An error raised by the iteration itself stands.
//
// Requires the GIL. Returns false with the Python error set on refusal.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

namespace kvl::python {

bool extractPrefixNames(PyObject* argument, std::vector<std::string>& names);

}  // namespace kvl::python

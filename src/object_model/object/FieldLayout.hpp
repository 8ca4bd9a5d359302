// FieldLayout: where the members of a mutable memo object lie, as the
// reflection call "field_layout" reports them: the storage class of every
// pos_vt entry in order, (key, storage class) of every index_vt item and of
// every member value index item (o_object.hpp). Entries holding UNDEFINED
// or DELETED are listed like any other: this is the layout, not the values.
//
// toPython gives the dict {"pos_vt": [class, ...], "index_vt": [(key,
// class), ...], "kv_index": [(key, class), ...]} (a new reference; null
// with the Python error set on failure). Requires the GIL.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace kvl::object_model {

struct FieldLayout {
  std::vector<std::uint8_t> posVt;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> indexVt;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> kvIndex;

  PyObject* toPython() const;
};

}  // namespace kvl::object_model

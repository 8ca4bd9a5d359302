/*
 * Turns a recorded field layout into a Python dict of three lists: plain integers for the
 * positional part, two-integer tuples for the other two. Each list is finished before the dict
 * takes it. Unfinished objects sit in shared_py_object holders, so an early return drops them and
 * leaves the Python error set for the caller.
 */
#include "object_model/object/FieldLayout.hpp"

#include "bindings/python/shared_py_object.hpp"

namespace kvl::object_model {

namespace {

using python::shared_py_object;

shared_py_object pairsToList(const std::vector<std::pair<std::uint32_t, std::uint8_t>>& pairs) {
  shared_py_object list(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    PyObject* item = Py_BuildValue("(kk)", static_cast<unsigned long>(pairs[i].first),
                                   static_cast<unsigned long>(pairs[i].second));
    if (!item) return shared_py_object();
    // PyList_SET_ITEM takes over the reference to item, so nothing releases it here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace

PyObject* FieldLayout::toPython() const {
  shared_py_object pos(PyList_New(static_cast<Py_ssize_t>(posVt.size())));
  if (!pos) return nullptr;
  for (std::size_t i = 0; i < posVt.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLong(posVt[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(pos.get(), static_cast<Py_ssize_t>(i), item);
  }
  shared_py_object index = pairsToList(indexVt);
  shared_py_object kv = pairsToList(kvIndex);
  if (!index || !kv) return nullptr;
  shared_py_object result(PyDict_New());
  if (!result) return nullptr;
  const std::pair<const char*, PyObject*> entries[] = {{"pos_vt", pos.get()}, {"index_vt", index.get()},
                                                       {"kv_index", kv.get()}};
  for (const auto& [key, value] : entries) {
    // PyDict_SetItemString takes a reference of its own, so the three holders still release theirs
    // on return.
    if (PyDict_SetItemString(result.get(), key, value) < 0) return nullptr;
  }
  return result.steal();
}

}  // namespace kvl::object_model

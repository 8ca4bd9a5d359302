// Test fixture of mutable memo objects: an embedded interpreter, a prefix
// file with its object model, the memo stand-in type and the weak-reference
// stand-ins installed, and two memo types (obt.Point and obt.Point3 derived
// from it). Helpers: a value's repr as an attribute reads it.
#pragma once

#include <gtest/gtest.h>

#include <Python.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/MemoObjectStandIn.hpp"
#include "bindings/python/PyScope.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/object/Object.hpp"
#include "support/ModelFile.hpp"

namespace kvl::test {

class MemoObjectTest : public ::testing::Test {
protected:
  void SetUp() override {
    installMemoObjectStandIn();
    installWeakRefStandIns();
    m_base = memoType("obt.Point");
    m_derived = memoType("obt.Point3", m_base);
  }

  PyTypeObject* memoType(const char* name, PyTypeObject* base = nullptr, python::MemoTypeDecoration decoration = {},
                         bool singleton = false) {
    python::shared_py_object type =
        makeMemoObjectType(name, reinterpret_cast<PyObject*>(base), std::move(decoration), singleton);
    auto* result = reinterpret_cast<PyTypeObject*>(type.get());
    m_types.push_back(std::move(type));
    return result;
  }

  // The class of the type in a prefix (the one open now by default), bound
  // to it for loads.
  std::shared_ptr<object_model::Class> classOf(PyTypeObject* type) { return classOf(file, type); }
  static std::shared_ptr<object_model::Class> classOf(ModelPrefixFile& in, PyTypeObject* type) {
    return in.factory().getOrCreateType(type);
  }

  PyScope scope;
  ModelPrefixFile file;
  std::vector<python::shared_py_object> m_types;
  PyTypeObject* m_base = nullptr;
  PyTypeObject* m_derived = nullptr;
};

inline python::shared_py_object owned(PyObject* value) { return python::shared_py_object(value); }

// The attribute's value as repr text ("<none>" when it has none).
inline std::string read(object_model::Object& object, const std::string& name) {
  python::shared_py_object value(object.tryGetByName(name));
  if (!value) return "<none>";
  python::shared_py_object text(PyObject_Repr(value.get()));
  return PyUnicode_AsUTF8(text.get());
}

}  // namespace kvl::test

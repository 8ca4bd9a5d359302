// Memo types for the object tests, made by the module itself: a class of the
// test named "<module>.<Name>" (the module made empty in sys.modules when
// missing), decorated by `_wrap_memo_type`, whose instances carry a mutable
// memo object (Object.hpp) in place. installMemoObjectStandIn installs the
// module's memo slots and memo-object services as its start-up does, so the
// member rows load stored objects as instances of the type bound to their
// class. Requires the GIL and the API lock.
#pragma once

#include <Python.h>

#include <memory>
#include <string>

#include "bindings/python/MemoStandIns.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/module/MemoObjects.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/object/Object.hpp"

namespace kvl::test {

// Installs the module's memo types (idempotent).
inline void installMemoObjectStandIn() { python::installMemoTypes(); }

// A new memo type (new reference) named `name`, optionally derived from
// `base`.
inline python::shared_py_object makeMemoObjectType(const char* name, PyObject* base = nullptr) {
  const std::string full(name);
  const std::size_t dot = full.rfind('.');
  const std::string moduleName = dot == std::string::npos ? "__main__" : full.substr(0, dot);
  const std::string className = dot == std::string::npos ? full : full.substr(dot + 1);
  python::shared_py_object module(PyImport_AddModuleRef(moduleName.c_str()));
  if (!module) return {};
  PyObject* bases = base ? base : reinterpret_cast<PyObject*>(&PyBaseObject_Type);
  python::shared_py_object cls(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O){sN}",
                                                     className.c_str(), bases, "__module__",
                                                     PyUnicode_FromString(moduleName.c_str())));
  if (!cls) return {};
  python::shared_py_object args(PyTuple_Pack(1, cls.get()));
  return python::shared_py_object(python::kvl_wrap_memo_type(nullptr, args.get(), nullptr));
}

// Loads find the type through the class factory's binding: nothing to do.
inline void bindMemoObjectType(const object_model::Class&, PyTypeObject*) {}

// A new instance of the type over a new object of the class.
inline python::shared_py_object newMemoObject(PyTypeObject* type, std::shared_ptr<object_model::Class> cls) {
  python::shared_py_object self(type->tp_alloc(type, 0));
  if (self) python::MemoObject::cast(self.get())->construct(std::move(cls));
  return self;
}

inline object_model::Object& memoPayload(PyObject* instance) { return python::MemoObject::cast(instance)->ext(); }

}  // namespace kvl::test

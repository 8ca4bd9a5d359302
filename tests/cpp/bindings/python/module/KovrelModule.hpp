// What tests that embed an interpreter need of the module "kovrel": the
// module itself (installModule: the function table and the errors, in
// sys.modules; the memo types and the atomic-section hooks installed as
// start-up does; once per process; installModuleObject outside GoogleTest,
// for the benchmarks) and atomic sections begun from Python.
#pragma once


#include <memory>
#include <vector>

#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/functions/FunctionTable.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "bindings/python/module/TypeTable.hpp"
#include "bindings/python/types/ClassTypes.hpp"
#include "bindings/python/types/ObjectIdType.hpp"
#include "bindings/python/types/WeakRefTypes.hpp"
#include "workspace/AtomicContext.hpp"

namespace kvl::test {

using python::kTypeCount;
using python::PyTypeManager;
using python::PyWorkspace;
using python::typeObject;
using python::moduleMethods;
using python::installMemoTypes;

// False (with a Python error or a failed type pending) when it fails.
inline bool installModuleObject() {
  static bool done = false;
  if (done) return true;
  for (std::size_t i = 0; i < kTypeCount; ++i) {
    if (PyType_Ready(typeObject(i)) != 0) return false;
  }
  static PyModuleDef definition = {PyModuleDef_HEAD_INIT, "kovrel", nullptr, -1, moduleMethods(),
                                   nullptr,               nullptr,  nullptr, nullptr};
  PyObject* module = PyModule_Create(&definition);
  if (module == nullptr) return false;
  if (!python::registerWeakRefTypes()) return false;
  python::registerClassTypes();
  PyModule_AddObjectRef(module, "ObjectId", reinterpret_cast<PyObject*>(python::objectIdType()));
  PyTypeManager& manager = PyTypeManager::get();
  PyModule_AddObjectRef(module, "BadPrefixError", manager.getBadPrefixError());
  PyModule_AddObjectRef(module, "ReferenceError", manager.getReferenceError());
  PyModule_AddObjectRef(module, "ClassNotFoundError", manager.getClassNotFoundError());
  const int set = PyDict_SetItemString(PyImport_GetModuleDict(), "kovrel", module);
  Py_DECREF(module);
  if (set != 0) return false;
  installAtomicSectionHooks();
  installMemoTypes();
  done = true;
  return true;
}

// In GoogleTest programs (gtest.h included first).
#ifdef ASSERT_TRUE
inline void installModule() { ASSERT_TRUE(installModuleObject()); }
#endif

// The atomic sections a test opened from Python (the module has no function
// for them yet), innermost last: begin_section() and end_section(cancel),
// which approves or cancels the innermost one.
inline std::vector<std::unique_ptr<AtomicContext>>& openSections() {
  static std::vector<std::unique_ptr<AtomicContext>> sections;
  return sections;
}

inline PyObject* beginSection(PyObject*, PyObject*) {
  try {
    openSections().push_back(AtomicContext::begin(PyWorkspace::getWorkspaceSharedPtr()));
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  Py_RETURN_NONE;
}

inline PyObject* endSection(PyObject*, PyObject* cancel) {
  if (openSections().empty()) {
    PyErr_SetString(PyExc_RuntimeError, "no section is open");
    return nullptr;
  }
  std::unique_ptr<AtomicContext> section = std::move(openSections().back());
  openSections().pop_back();
  try {
    if (PyObject_IsTrue(cancel)) {
      section->cancel();
    } else {
      section->approve();
    }
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace kvl::test

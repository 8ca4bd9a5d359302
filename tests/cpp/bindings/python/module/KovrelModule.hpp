// What tests that embed an interpreter need of the module "kovrel": the
// module itself (installModule: the function table and the errors, in
// sys.modules; the memo types and the atomic-section hooks installed as
// start-up does; once per process) and atomic sections begun from Python.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/FunctionTable.hpp"
#include "bindings/python/module/MemoObjects.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "bindings/python/module/TypeTable.hpp"
#include "workspace/AtomicContext.hpp"

namespace kvl::test {

using python::kTypeCount;
using python::PyTypeManager;
using python::PyWorkspace;
using python::typeObject;
using python::moduleMethods;
using python::installMemoTypes;

inline void installModule() {
  static bool done = false;
  if (done) return;
  done = true;
  for (std::size_t i = 0; i < kTypeCount; ++i) ASSERT_EQ(PyType_Ready(typeObject(i)), 0);
  static PyModuleDef definition = {PyModuleDef_HEAD_INIT, "kovrel", nullptr, -1, moduleMethods(),
                                   nullptr,               nullptr,  nullptr, nullptr};
  PyObject* module = PyModule_Create(&definition);
  ASSERT_NE(module, nullptr);
  PyTypeManager& manager = PyTypeManager::get();
  PyModule_AddObjectRef(module, "BadPrefixError", manager.getBadPrefixError());
  PyModule_AddObjectRef(module, "ReferenceError", manager.getReferenceError());
  ASSERT_EQ(PyDict_SetItemString(PyImport_GetModuleDict(), "kovrel", module), 0);
  Py_DECREF(module);
  installAtomicSectionHooks();
  installMemoTypes();
}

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

// The extension module `kovrel`. Start-up so far: the type manager (which
// creates the error classes) and the three errors added to the module.
#include <Python.h>

#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "workspace/AtomicContext.hpp"

namespace {

PyModuleDef g_moduleDef = {
    PyModuleDef_HEAD_INIT,
    "kovrel",
    "An embedded, persistent object store.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* initModule() {
  kvl::python::shared_py_object module(PyModule_Create(&g_moduleDef));
  if (!module) return nullptr;
  kvl::python::PyTypeManager& manager = kvl::python::PyTypeManager::get();
  kvl::installAtomicSectionHooks();
  const struct {
    const char* name;
    PyObject* error;
  } errors[] = {
      {"BadPrefixError", manager.getBadPrefixError()},
      {"ClassNotFoundError", manager.getClassNotFoundError()},
      {"ReferenceError", manager.getReferenceError()},
  };
  for (const auto& e : errors) {
    if (PyModule_AddObjectRef(module.get(), e.name, e.error) < 0) return nullptr;
  }
  return module.steal();
}

}  // namespace

PyMODINIT_FUNC PyInit_kovrel(void) {
  return kvl::python::runSafe(&initModule);
}

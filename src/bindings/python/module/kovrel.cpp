// The extension module `kovrel`: PyInit_kovrel, its one exported entry.
//
// Start-up, in order: the modules `kovrel` (the 89 functions) and
// `kovrel.types`, the second entered in sys.modules under that name and
// added to the first as `types`; the read-only
// context variable; the 38 static types readied and added to `kovrel.types`
// under their full type names (so "kovrel.ObjectId" is an attribute name
// with a dot in it); the type manager's three errors added to `kovrel`; the
// workspace's close registered with atexit. Nothing opens a file, makes a
// workspace or starts a thread: that waits for `_init` or the first `open`.
//
// Failures return no module: "Initialization of type <name> failed",
// "Initialization of error <name> failed" (RuntimeError), or the
// interpreter's own error.
#include <Python.h>

#include <stdexcept>
#include <string>

#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "bindings/python/collections/PyIndex.hpp"
#include "bindings/python/collections/PyList.hpp"
#include "bindings/python/collections/PyByteArray.hpp"
#include "bindings/python/collections/PyTuple.hpp"
#include "bindings/python/collections/PySet.hpp"
#include "bindings/python/collections/PyWeakSet.hpp"
#include "bindings/python/collections/PyDict.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "bindings/python/module/functions/FunctionTable.hpp"
#include "bindings/python/module/LoadTimeSteps.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "bindings/python/module/functions/ModuleFunctions.hpp"
#include "bindings/python/module/PyEnum.hpp"
#include "bindings/python/module/ReadOnlyContextVar.hpp"
#include "bindings/python/module/SectionTypes.hpp"
#include "bindings/python/module/TypeTable.hpp"
#include "bindings/python/types/ClassTypes.hpp"
#include "bindings/python/types/ObjectIdType.hpp"
#include "bindings/python/types/TagObjects.hpp"
#include "bindings/python/types/WeakRefTypes.hpp"
#include "object_model/collection/CollectionKinds.hpp"
#include "workspace/AtomicContext.hpp"

namespace kvl::python {

namespace {

PyModuleDef g_moduleDef = {PyModuleDef_HEAD_INIT, "kovrel", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
PyModuleDef g_typesDef = {PyModuleDef_HEAD_INIT, "kovrel.types", nullptr, -1, nullptr, nullptr, nullptr, nullptr,
                          nullptr};

// The close run by atexit; not a function of the module.
PyMethodDef g_closeAtExitDef = {"_kovrel_close_at_exit", &kvl_close_at_exit, METH_NOARGS, nullptr};

void readyTypeAndAdd(PyObject* typesModule, PyTypeObject* type) {
  if (PyType_Ready(type) < 0 || PyModule_AddObjectRef(typesModule, type->tp_name, reinterpret_cast<PyObject*>(type)) < 0) {
    PyErr_Clear();
    throw std::runtime_error(std::string("Initialization of type ") + type->tp_name + " failed");
  }
}

void addErrorToModule(PyObject* module, PyObject* error, const char* name) {
  if (!error || PyModule_AddObjectRef(module, name, error) < 0) {
    PyErr_Clear();
    throw std::runtime_error(std::string("Initialization of error ") + name + " failed");
  }
}

// A workspace left open at exit is closed while the interpreter still runs.
bool registerCloseAtExit() {
  shared_py_object atexit(PyImport_ImportModule("atexit"));
  shared_py_object hook(PyCFunction_New(&g_closeAtExitDef, nullptr));
  if (!atexit || !hook) return false;
  shared_py_object result(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return static_cast<bool>(result);
}

// A prefix's lock is the file-lock package's (InterProcessLock.hpp). It is
// imported with this module, as a dependency is, so that the first open does
// not wait for it; an import that fails here is left to the first lock, which
// reports it then ("Failed to load fasteners module").
void importLockPackage() {
  shared_py_object package(PyImport_ImportModule("fasteners"));
  if (!package) PyErr_Clear();
}

PyObject* initModule() {
  // The load-time steps ran when the library was loaded (LoadTimeSteps.hpp).
  if (loadTimeSequence().getSteps().empty()) return nullptr;
  g_moduleDef.m_methods = moduleMethods();
  shared_py_object module(PyModule_Create(&g_moduleDef));
  if (!module) return nullptr;
  PyObject* types = PyModule_Create(&g_typesDef);
  if (!types) return nullptr;
  // The import system finds a submodule in sys.modules under its full
  // name: so `import kovrel.types` and `from kovrel.types import List` work
  // though kovrel is no package.
  if (PyDict_SetItemString(PyImport_GetModuleDict(), g_typesDef.m_name, types) < 0) {
    Py_DECREF(types);
    return nullptr;
  }
  // PyModule_Add takes over the reference whatever it returns.
  if (PyModule_Add(module.get(), "types", types) < 0) return nullptr;
  if (!getReadOnlyContextVar()) return nullptr;
  installReadOnlyHook();
  try {
    for (std::size_t i = 0; i < kTypeCount; ++i) readyTypeAndAdd(types, typeObject(i));
    if (!registerWeakRefTypes()) {
      PyErr_Clear();
      throw std::runtime_error("Initialization of type MemoExpiredRef failed");
    }
    registerClassTypes();
    // Unpickling looks an id's type up as kovrel.ObjectId.
    if (PyModule_AddObjectRef(module.get(), "ObjectId", reinterpret_cast<PyObject*>(objectIdType())) < 0) {
      PyErr_Clear();
      throw std::runtime_error("Initialization of type kovrel.ObjectId failed");
    }
    PyTypeManager& manager = PyTypeManager::get();
    addErrorToModule(module.get(), manager.getBadPrefixError(), "BadPrefixError");
    addErrorToModule(module.get(), manager.getClassNotFoundError(), "ClassNotFoundError");
    addErrorToModule(module.get(), manager.getReferenceError(), "ReferenceError");
    installEnumTypes();
    installListType();
    installIndexType();
    installTupleTypes();
    installByteArrayType();
    installSetType();
    installWeakSetType();
    installDictTypes();
    object_model::registerCollectionAtomicTypes();
  } catch (...) {
    translateException();
    return nullptr;
  }
  installAtomicSectionHooks();
  installMemoTypes();
  installTagTypes();
  installObjectIterableServices();
  if (!registerCloseAtExit()) return nullptr;
  importLockPackage();
  return module.steal();
}

}  // namespace

}  // namespace kvl::python

PyMODINIT_FUNC PyInit_kovrel(void) { return kvl::python::runSafe(&kvl::python::initModule); }

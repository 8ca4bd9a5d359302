// `_init`, `get_config`, `build_flags` and `clear_cache`: the workspace
// holder's module functions.
#include <string>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/functions/ModuleFunctions.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

struct Option {
  const char* key;
  PyObject* (*makeDefault)();
};

// The options of `_init` in their order, with their defaults.
const Option kOptions[] = {
    {PyWorkspace::kCacheSize, [] { return PyLong_FromUnsignedLongLong(BaseWorkspace::kDefaultCacheSize); }},
    {PyWorkspace::kLangCacheSize, [] { return PyLong_FromLong(1024); }},
    {PyWorkspace::kAutoCommit, [] { return Py_NewRef(Py_True); }},
    {PyWorkspace::kAutoCommitInterval,
     [] { return PyLong_FromUnsignedLongLong(Workspace::kDefaultAutoCommitInterval); }},
};

// A new options dict: the four keys in order, each the caller's value when
// `given` (a dict, or null) has the key, else the default. Other keys are
// dropped. Null with the Python error set on failure.
PyObject* makeOptions(PyObject* given) {
  shared_py_object options(PyDict_New());
  if (!options) return nullptr;
  for (const Option& option : kOptions) {
    PyObject* value = nullptr;
    if (given && PyDict_GetItemStringRef(given, option.key, &value) < 0) return nullptr;
    if (!value) value = option.makeDefault();
    if (!value) return nullptr;
    const int rc = PyDict_SetItemString(options.get(), option.key, value);
    Py_DECREF(value);
    if (rc < 0) return nullptr;
  }
  return options.steal();
}

}  // namespace

PyObject* kvl_init(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", "config", "lock_flags", nullptr};
  PyObject* path = nullptr;
  PyObject* config = nullptr;
  PyObject* lockFlags = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:_init", const_cast<char**>(keywords), &path, &config,
                                   &lockFlags)) {
    return nullptr;
  }
  std::string root;
  if (path && path != Py_None) {
    if (!PyUnicode_Check(path)) {
      PyErr_SetString(PyExc_TypeError, "Invalid argument type: path");
      return nullptr;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(path, &size);
    if (!text) return nullptr;
    root.assign(text, static_cast<std::size_t>(size));
  }
  if (config && !PyDict_Check(config)) {
    PyErr_SetString(PyExc_TypeError, "Invalid argument type: config");
    return nullptr;
  }
  if (lockFlags && !PyDict_Check(lockFlags)) {
    PyErr_SetString(PyExc_TypeError, "Invalid argument type: flags");
    return nullptr;
  }
  const shared_py_object options(makeOptions(config));
  if (!options) return nullptr;
  return lockedEntry([&]() -> PyObject* {
    PyWorkspace::initWorkspace(root, options.get(), lockFlags);
    Py_RETURN_NONE;
  });
}

PyObject* kvl_get_config(PyObject*, PyObject*) {
  return lockedEntry([]() -> PyObject* {
    PyObject* dict = PyWorkspace::getConfig().getDict();
    // A workspace made by `open` has no options dict: it runs on the
    // defaults, and says so.
    return dict ? PyDict_Copy(dict) : makeOptions(nullptr);
  });
}

PyObject* kvl_build_flags(PyObject*, PyObject*) {
  return lockedEntry([]() -> PyObject* { return PyUnicode_FromStringAndSize("", 0); });
}

PyObject* kvl_clear_cache(PyObject*, PyObject*) {
  return lockedEntry([]() -> PyObject* {
    PyWorkspace::getWorkspace().clearCache();
    Py_RETURN_NONE;
  });
}

}  // namespace kvl::python

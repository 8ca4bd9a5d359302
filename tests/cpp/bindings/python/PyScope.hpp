// Test helper for the toolkit's *_pytest programs: holds the GIL for its
// life and runs Python code in a namespace of its own.
#pragma once

#include <Python.h>
#include <gtest/gtest.h>

#include <string>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/utils/PyGIL.hpp"

namespace kvl::test {

using python::shared_py_object;

class PyScope {
public:
  PyScope() : m_globals(PyDict_New()) {
    PyDict_SetItemString(m_globals.get(), "__builtins__", PyEval_GetBuiltins());
    shared_py_object name(PyUnicode_FromString("__main__"));
    PyDict_SetItemString(m_globals.get(), "__name__", name.get());
  }
  // The namespace goes with the scope. Its functions and classes refer back
  // to it, so it is emptied and the cycles are collected now: left to the
  // interpreter's end, its memo objects would never be freed (their
  // deallocation touches nothing while the interpreter finalises).
  ~PyScope() {
    PyDict_Clear(m_globals.get());
    m_globals = {};
    PyGC_Collect();
  }
  PyScope(const PyScope&) = delete;
  PyScope& operator=(const PyScope&) = delete;

  // Runs statements; a Python error fails the test (and is printed).
  void exec(const std::string& code) {
    shared_py_object result(PyRun_String(code.c_str(), Py_file_input, m_globals.get(), m_globals.get()));
    if (!result) {
      PyErr_Print();
      ADD_FAILURE() << "Python statements failed:\n" << code;
    }
  }
  // The value of an expression (new reference); null and a test failure on
  // a Python error.
  shared_py_object eval(const std::string& expression) {
    shared_py_object result(PyRun_String(expression.c_str(), Py_eval_input, m_globals.get(), m_globals.get()));
    if (!result) {
      PyErr_Print();
      ADD_FAILURE() << "Python expression failed: " << expression;
    }
    return result;
  }
  // A borrowed name of the namespace.
  PyObject* get(const char* name) { return PyDict_GetItemString(m_globals.get(), name); }
  void set(const char* name, PyObject* value) { PyDict_SetItemString(m_globals.get(), name, value); }

private:
  GILGuard m_gil;
  shared_py_object m_globals;
};

// The pending error's class and text, cleared; ("", "") when none is pending.
struct PendingError {
  PyObject* type = nullptr;  // borrowed class (classes live for the test)
  std::string text;
};

inline PendingError takePendingError() {
  PendingError result;
  shared_py_object error(PyErr_GetRaisedException());
  if (!error) return result;
  result.type = reinterpret_cast<PyObject*>(Py_TYPE(error.get()));
  shared_py_object text(PyObject_Str(error.get()));
  if (text) result.text = PyUnicode_AsUTF8(text.get());
  PyErr_Clear();
  return result;
}

}  // namespace kvl::test

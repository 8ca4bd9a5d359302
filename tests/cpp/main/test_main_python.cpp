// Test main for the engine parts that call into Python (the lock file goes
// through the `fasteners` package). One interpreter per test process, with
// the project's virtual environment on its path; the tests run with the GIL
// released, as the engine expects of its callers, and take it themselves.
#include <Python.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "bindings/python/PyTypeManager.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);

  Py_InitializeEx(0);
  PyObject* site = PyImport_ImportModule("site");
  PyObject* added = site ? PyObject_CallMethod(site, "addsitedir", "s", KVL_TEST_PYTHON_SITE) : nullptr;
  if (!added) {
    PyErr_Print();
    std::fprintf(stderr, "cannot add %s to the embedded interpreter's path\n", KVL_TEST_PYTHON_SITE);
    return 2;
  }
  Py_DECREF(added);
  Py_DECREF(site);
  PyThreadState* main_state = PyEval_SaveThread();

  int rc = RUN_ALL_TESTS();

  PyEval_RestoreThread(main_state);
  // What the type manager holds goes with the interpreter: the manager
  // itself outlives it, and the leak check runs after both.
  kvl::python::PyTypeManager::releaseBeforeFinalize();
  if (Py_FinalizeEx() < 0 && rc == 0) rc = 3;
  return rc;
}

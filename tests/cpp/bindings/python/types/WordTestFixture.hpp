// Fixture of the date, time and decimal word tests: holds the GIL for the
// test (the test main runs tests with it released) and evaluates Python
// expressions in a namespace that has the datetime and decimal names, a few
// misbehaving tzinfo and as_tuple classes, and whatever a test defines.
#pragma once

#include <Python.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bindings/python/types/ValueWords.hpp"
#include "core/utils/Exception.hpp"

namespace kvl::python::test {

struct PyDecRef {
  void operator()(PyObject* o) const { Py_XDECREF(o); }
};
using PyRef = std::unique_ptr<PyObject, PyDecRef>;

inline constexpr const char* kPrelude = R"(
from datetime import datetime, date, time, timedelta, timezone, tzinfo
from decimal import Decimal
import decimal, random, zoneinfo

def tz(hours=0, minutes=0):
    return timezone(timedelta(hours=hours, minutes=minutes))

class FixedTz(tzinfo):
    def __init__(self, offset): self.offset = offset
    def utcoffset(self, value): return self.offset

class RaisingTz(tzinfo):
    def utcoffset(self, value): raise ValueError("no offset today")

class AsTuple:
    def __init__(self, result): self.result = result
    def as_tuple(self):
        if isinstance(self.result, BaseException): raise self.result
        return self.result
)";

class WordTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_gil = PyGILState_Ensure();
    m_globals.reset(PyDict_New());
    ASSERT_TRUE(m_globals);
    ASSERT_EQ(0, PyDict_SetItemString(m_globals.get(), "__builtins__", PyEval_GetBuiltins()));
    run(kPrelude);
  }

  void TearDown() override {
    if (PyErr_Occurred()) {
      PyErr_Print();
      ADD_FAILURE() << "a Python error was left pending";
    }
    m_globals.reset();
    PyGILState_Release(m_gil);
  }

  // Runs statements in the test's namespace.
  void run(const std::string& code) {
    PyRef result(PyRun_String(code.c_str(), Py_file_input, m_globals.get(), m_globals.get()));
    if (!result) PyErr_Print();
    ASSERT_TRUE(result) << code;
  }

  // The value of an expression (a new reference; the test fails on error).
  PyRef eval(const std::string& expression) {
    PyRef result(PyRun_String(expression.c_str(), Py_eval_input, m_globals.get(), m_globals.get()));
    if (!result) {
      PyErr_Print();
      ADD_FAILURE() << "cannot evaluate " << expression;
    }
    return result;
  }

  // Binds a name in the test's namespace.
  void bind(const char* name, PyObject* value) { ASSERT_EQ(0, PyDict_SetItemString(m_globals.get(), name, value)); }

  bool isTrue(const std::string& expression) {
    PyRef value = eval(expression);
    return value && PyObject_IsTrue(value.get()) == 1;
  }

  static std::string repr(PyObject* value) {
    PyRef text(PyObject_Repr(value));
    if (!text) {
      PyErr_Clear();
      return "<no repr>";
    }
    return PyUnicode_AsUTF8(text.get());
  }

  // The message of the InputException that f throws (without its final line
  // feed); "" and a test failure when it returns normally.
  template <typename F>
  static std::string refusal(F&& f) {
    try {
      f();
    } catch (const InputException& e) {
      std::string message = e.getMessage();
      if (!message.empty() && message.back() == '\n') message.pop_back();
      EXPECT_FALSE(PyErr_Occurred()) << "a refusal left a Python error pending";
      PyErr_Clear();
      return message;
    }
    ADD_FAILURE() << "no refusal";
    return {};
  }

private:
  PyGILState_STATE m_gil{};
  PyRef m_globals;
};

}  // namespace kvl::python::test

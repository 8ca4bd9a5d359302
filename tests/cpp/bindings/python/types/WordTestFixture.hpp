// Fixture of the date, time and decimal word tests: a Python scope (the GIL
// held for the test) whose namespace has the datetime and decimal names, a
// few misbehaving tzinfo and as_tuple classes, and whatever a test defines.
#pragma once

#include <Python.h>
#include <gtest/gtest.h>

#include <string>

#include "bindings/python/MemoStandIns.hpp"
#include "bindings/python/PyScope.hpp"
#include "bindings/python/types/ValueWords.hpp"
#include "core/utils/Exception.hpp"

namespace kvl::python::test {

using PyRef = shared_py_object;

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
  WordTest() { m_py.exec(kPrelude); }

  void TearDown() override {
    if (PyErr_Occurred()) {
      PyErr_Print();
      ADD_FAILURE() << "a Python error was left pending";
    }
  }

  void run(const std::string& code) { m_py.exec(code); }
  PyRef eval(const std::string& expression) { return m_py.eval(expression); }
  void bind(const char* name, PyObject* value) { m_py.set(name, value); }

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

  // The message of the InputException that f throws, which must leave no
  // Python error pending; "" and a test failure when f returns normally.
  template <typename F>
  static std::string refusal(F&& f) {
    std::string message = kvl::test::bareMessageOf<InputException>(std::forward<F>(f));
    EXPECT_FALSE(PyErr_Occurred()) << "a refusal left a Python error pending";
    PyErr_Clear();
    return message;
  }

private:
  kvl::test::PyScope m_py;
};

}  // namespace kvl::python::test

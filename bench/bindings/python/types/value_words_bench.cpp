// Dates, times and decimals as 64-bit words, in nanoseconds per value: pack
// (value -> word), unpack (word -> new value) and hash, per kind, beside
// constructing the same Python value from C (the datetime C API for dates
// and times, Decimal(text) for decimals), measured in the same run. Packing
// and unpacking lie on the attribute path of members of these kinds.
// Run: build/bench/bindings_python_types_value_words_bench
#include <Python.h>
#include <datetime.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/types/ValueWords.hpp"

namespace {

using kvl::python::ValueWordKind;

// Must not exceed N in the script below: the timed steps index its lists with PyList_GET_ITEM,
// which checks no bounds.
constexpr Py_ssize_t kValues = 1000;
constexpr int kRounds = 300;

// The clock is read only twice, around all 300 * 1000 calls of `step`, so reading it adds next to
// nothing per value: 6 ms in total comes out as 20 ns. The loop's own cost is included.
template <typename F>
double nsPerValue(F&& step) {
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    for (Py_ssize_t i = 0; i < kValues; ++i) step(i);
  }
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / (double(kRounds) * kValues);
}

// Gives a new reference the caller must release. `globals` also serves as the locals, so names a
// script defines stay there for later calls.
PyObject* evalOrDie(const std::string& code, PyObject* globals, int start = Py_eval_input) {
  PyObject* result = PyRun_String(code.c_str(), start, globals, globals);
  if (!result) {
    PyErr_Print();
    std::exit(2);
  }
  return result;
}

// Takes over the reference. Unpack and construct both go through here, so both figures include
// freeing the object and their ratio stays fair.
void dropOrDie(PyObject* made) {
  if (!made) {
    PyErr_Print();
    std::exit(2);
  }
  Py_DECREF(made);
}

// The same value made from its fields (or text) the cheapest way C has.
PyObject* construct(ValueWordKind kind, PyObject* value, PyObject* decimal_type, PyObject* text) {
  // The field macros read the object's memory without a type check, so `kind` must match the
  // value's real type.
  switch (kind) {
    case ValueWordKind::DATETIME:
    case ValueWordKind::DATETIME_TZ:
      // The tzinfo macro yields None for a naive value, so one call serves both kinds.
      return PyDateTimeAPI->DateTime_FromDateAndTime(
          PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value), PyDateTime_GET_DAY(value),
          PyDateTime_DATE_GET_HOUR(value), PyDateTime_DATE_GET_MINUTE(value), PyDateTime_DATE_GET_SECOND(value),
          PyDateTime_DATE_GET_MICROSECOND(value), PyDateTime_DATE_GET_TZINFO(value), PyDateTimeAPI->DateTimeType);
    case ValueWordKind::DATE:
      return PyDateTimeAPI->Date_FromDate(PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value),
                                          PyDateTime_GET_DAY(value), PyDateTimeAPI->DateType);
    case ValueWordKind::TIME:
    case ValueWordKind::TIME_TZ:
      return PyDateTimeAPI->Time_FromTime(PyDateTime_TIME_GET_HOUR(value), PyDateTime_TIME_GET_MINUTE(value),
                                          PyDateTime_TIME_GET_SECOND(value), PyDateTime_TIME_GET_MICROSECOND(value),
                                          PyDateTime_TIME_GET_TZINFO(value), PyDateTimeAPI->TimeType);
    case ValueWordKind::DECIMAL:
      return PyObject_CallOneArg(decimal_type, text);
  }
  return nullptr;
}

}  // namespace

int main() {
  Py_InitializeEx(0);
  // Sets the PyDateTimeAPI pointer that construct() calls through, so it has to come after the
  // interpreter starts and before the first measurement.
  PyDateTime_IMPORT;
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  // The fixed seed gives the same values on every run. Days stop at 28 so that each month accepts
  // them, and zones[14] is UTC+2 (-12 + 14). A decimal is an integer below 10**12 shifted by up to
  // six places: 1234567 shifted by 2 is 12345.67.
  Py_DECREF(evalOrDie(R"(
import random
from datetime import datetime, date, time, timedelta, timezone
from decimal import Decimal
rng = random.Random(1)
def dt():
    return datetime(rng.randint(1, 9999), rng.randint(1, 12), rng.randint(1, 28), rng.randrange(24),
                    rng.randrange(60), rng.randrange(60), rng.randrange(1000) * 1000)
zones = [timezone(timedelta(hours=h)) for h in range(-12, 15)]
N = 1000
values = {
  'DATETIME': [dt() for _ in range(N)],
  'DATETIME_TZ': [dt().replace(tzinfo=timezone.utc) for _ in range(N)],
  'DATETIME_TZ mixed': [dt().replace(tzinfo=rng.choice(zones)) for _ in range(N)],
  'DATE': [dt().date() for _ in range(N)],
  'TIME': [dt().time() for _ in range(N)],
  'TIME_TZ': [dt().time().replace(tzinfo=zones[14]) for _ in range(N)],
  'TIME_TZ mixed': [dt().time().replace(tzinfo=rng.choice(zones)) for _ in range(N)],
  'DECIMAL': [Decimal(rng.randrange(10**12)).scaleb(-rng.randint(0, 6)) for _ in range(N)],
}
texts = [str(d) for d in values['DECIMAL']]
Decimal_type = Decimal
)",
                      globals, Py_file_input));
  // Both are borrowed from `globals`, which therefore has to outlive the loop.
  PyObject* texts = PyDict_GetItemString(globals, "texts");
  PyObject* decimal_type = PyDict_GetItemString(globals, "Decimal_type");

  // Aware values in one zone (the usual case), and spread over 27 zones.
  const std::pair<const char*, ValueWordKind> rows[] = {
      {"DATETIME", ValueWordKind::DATETIME},       {"DATETIME_TZ", ValueWordKind::DATETIME_TZ},
      {"DATETIME_TZ mixed", ValueWordKind::DATETIME_TZ}, {"DATE", ValueWordKind::DATE},
      {"TIME", ValueWordKind::TIME},               {"TIME_TZ", ValueWordKind::TIME_TZ},
      {"TIME_TZ mixed", ValueWordKind::TIME_TZ},   {"DECIMAL", ValueWordKind::DECIMAL},
  };
  std::printf("%-18s %10s %10s %10s %12s %14s %14s\n", "values", "pack", "unpack", "hash", "construct",
              "pack/constr.", "unpack/constr.");
  for (const auto& [label, kind] : rows) {
    // The label doubles as the key into the script's `values`, so a label without an entry there
    // ends the run with a KeyError.
    PyObject* values = evalOrDie(std::string("values['") + label + "']", globals);
    std::vector<std::uint64_t> words(kValues);
    std::uint64_t sink = 0;
    // Has to run before the unpack pass, which reads the words stored here. Each round overwrites
    // the same slots.
    const double pack = nsPerValue([&](Py_ssize_t i) {
      words[i] = kvl::python::packValueWord(kind, PyList_GET_ITEM(values, i));
    });
    const double unpack = nsPerValue([&](Py_ssize_t i) { dropOrDie(kvl::python::unpackValueWord(kind, words[i])); });
    // The sum, tested in the printf below, keeps the hash calls from being optimized away.
    const double hash = nsPerValue([&](Py_ssize_t i) {
      sink += kvl::python::valueWordHash(kind, PyList_GET_ITEM(values, i));
    });
    // texts[i] is the text of the i-th decimal. The other kinds fetch it too but ignore it.
    const double made = nsPerValue([&](Py_ssize_t i) {
      dropOrDie(construct(kind, PyList_GET_ITEM(values, i), decimal_type, PyList_GET_ITEM(texts, i)));
    });
    // A ratio below 1 means cheaper than constructing: 20 ns against 50 ns prints 0.40.
    std::printf("%-18s %7.1f ns %7.1f ns %7.1f ns %9.1f ns %14.2f %14.2f%s\n", label, pack, unpack, hash, made,
                pack / made, unpack / made, sink == 1 ? " " : "");
    // Drops only this row's reference; the list lives on in `globals`.
    Py_DECREF(values);
  }
  Py_DECREF(globals);
  Py_FinalizeEx();
  return 0;
}

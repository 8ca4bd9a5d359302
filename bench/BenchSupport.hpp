// What the benchmark programs share: the clock, the time per operation of a
// timed stretch, and the start of the embedded interpreter.
//
// KVL_BENCH_PYTHON_SITE is the environment's site directory (CMakeLists.txt
// defines it for every benchmark).
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <type_traits>

namespace kvl::bench {

using Clock = std::chrono::steady_clock;

// Nanoseconds per operation from `start` until now, over `count` operations.
inline double nsPerOp(Clock::time_point start, double count) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count;
}

// Runs `body` once: nanoseconds per item over its `count` items.
template <typename F>
double nsPerItem(double count, F&& body) {
  const auto start = Clock::now();
  body();
  return nsPerOp(start, count);
}

// Calls `call` `rounds` times, with the round's number when it takes one:
// nanoseconds per call. The calls' results are summed so that the loop
// stays.
template <typename F>
double nsPerCall(long rounds, F&& call) {
  std::int64_t sink = 0;
  const auto start = Clock::now();
  for (long i = 0; i < rounds; ++i) {
    if constexpr (std::is_invocable_v<F&, long>) {
      sink += call(i);
    } else {
      sink += call();
    }
  }
  const double ns = nsPerOp(start, static_cast<double>(rounds));
  if (sink == 42) std::puts("");
  return ns;
}

// Starts the interpreter with the environment's packages on its path
// (prefix files take their lock through one of them). False, after printing
// the Python error, when they cannot be added.
inline bool startPythonWithSite() {
  Py_InitializeEx(0);
  PyObject* site = PyImport_ImportModule("site");
  PyObject* added = site ? PyObject_CallMethod(site, "addsitedir", "s", KVL_BENCH_PYTHON_SITE) : nullptr;
  Py_XDECREF(site);
  if (!added) {
    PyErr_Print();
    return false;
  }
  Py_DECREF(added);
  return true;
}

}  // namespace kvl::bench

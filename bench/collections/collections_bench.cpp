// Persistent collections against their Python peers, in one run over a
// prefix file:
//   - List: n appends of ints, n sequential and n random reads (each read
//     gives a Python object), and an iteration through a ListIterator,
//     against the same on a Python list through the C API (PyList_Append,
//     PySequence_GetItem, PyIter_Next);
//   - ByteArray: counting one byte and a 4-byte pattern in n bytes, against
//     bytes.count on a bytes object of the same content.
//
//   build/bench/collections_collections_bench [n]     (default 1000000)
//
// Prints ns per item and the ratio to Python (how many times slower).
#include <Python.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bindings/python/shared_py_object.hpp"
#include "object_model/bytearray/ByteArray.hpp"
#include "object_model/list/List.hpp"
#include "support/TempDir.hpp"
#include "workspace/WorkspaceStandIns.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kvl::python::shared_py_object;
using namespace kvl::object_model;

template <typename F>
double nsPerItem(long n, F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(n);
}

void report(const char* name, double ours, double python) {
  std::printf("%-28s %10.1f %12.1f %8.2f\n", name, ours, python, ours / python);
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  Py_InitializeEx(0);
  PyObject* site = PyImport_ImportModule("site");
  PyObject* added = site ? PyObject_CallMethod(site, "addsitedir", "s", KVL_BENCH_PYTHON_SITE) : nullptr;
  if (!added) {
    PyErr_Print();
    return 2;
  }
  Py_DECREF(added);
  Py_DECREF(site);
  {
    kvl::test::TempDir dir;
    const std::string path = dir.file("bench.kvl");
    kvl::test::FileFixture::create(path);
    kvl::test::FileFixture file(path, kvl::AccessType::READ_WRITE);
    const auto& fixture = file.fixture();
    std::vector<shared_py_object> ints;
    ints.reserve(static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) ints.emplace_back(PyLong_FromLong(i * 7919));
    std::mt19937_64 rng(1);
    std::vector<std::uint64_t> random(static_cast<std::size_t>(n));
    for (auto& r : random) r = rng() % static_cast<std::uint64_t>(n);

    std::printf("%-28s %10s %12s %8s\n", "operation", "ns/item", "Python ns", "ratio");
    List list(fixture);
    shared_py_object python(PyList_New(0));
    const double append = nsPerItem(n, [&] {
      for (long i = 0; i < n; ++i) list.append(ints[i].get());
    });
    const double py_append = nsPerItem(n, [&] {
      for (long i = 0; i < n; ++i) PyList_Append(python.get(), ints[i].get());
    });
    report("list append", append, py_append);
    fixture->commit();

    long sink = 0;
    const double sequential = nsPerItem(n, [&] {
      for (long i = 0; i < n; ++i) sink += PyLong_AsLong(list.getItem(static_cast<std::uint64_t>(i)).get());
    });
    const double py_sequential = nsPerItem(n, [&] {
      for (long i = 0; i < n; ++i) sink += PyLong_AsLong(shared_py_object(PySequence_GetItem(python.get(), i)).get());
    });
    report("list sequential read", sequential, py_sequential);
    const double randomRead = nsPerItem(n, [&] {
      for (long i = 0; i < n; ++i) sink += PyLong_AsLong(list.getItem(random[i]).get());
    });
    const double py_random = nsPerItem(n, [&] {
      for (long i = 0; i < n; ++i) {
        sink += PyLong_AsLong(shared_py_object(PySequence_GetItem(python.get(), static_cast<Py_ssize_t>(random[i]))).get());
      }
    });
    report("list random read", randomRead, py_random);
    const double iterate = nsPerItem(n, [&] {
      auto iterator = list.getIterator(nullptr);
      while (!iterator->isEnd()) sink += PyLong_AsLong(iterator->next().get());
    });
    const double py_iterate = nsPerItem(n, [&] {
      shared_py_object iterator(PyObject_GetIter(python.get()));
      while (PyObject* item = PyIter_Next(iterator.get())) {
        sink += PyLong_AsLong(item);
        Py_DECREF(item);
      }
    });
    report("list iteration", iterate, py_iterate);

    std::string text(static_cast<std::size_t>(n), 'a');
    for (auto& c : text) c = static_cast<char>('a' + rng() % 4);
    ByteArray bytes(fixture, std::as_bytes(std::span(text.data(), text.size())));
    shared_py_object pybytes(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    shared_py_object one(PyBytes_FromString("b"));
    shared_py_object four(PyBytes_FromString("abca"));
    const std::string pattern = "abca";
    std::uint64_t found = 0;
    const double countByte = nsPerItem(n, [&] { found += bytes.count(std::uint8_t{'b'}); });
    const double py_countByte = nsPerItem(n, [&] {
      found += PyLong_AsUnsignedLongLong(shared_py_object(PyObject_CallMethod(pybytes.get(), "count", "O", one.get())).get());
    });
    report("bytearray count(byte)", countByte, py_countByte);
    const double countPattern =
        nsPerItem(n, [&] { found += bytes.count(std::as_bytes(std::span(pattern.data(), pattern.size()))); });
    const double py_countPattern = nsPerItem(n, [&] {
      found += PyLong_AsUnsignedLongLong(shared_py_object(PyObject_CallMethod(pybytes.get(), "count", "O", four.get())).get());
    });
    report("bytearray count(4 bytes)", countPattern, py_countPattern);
    std::printf("(checksums %ld %llu)\n", sink, static_cast<unsigned long long>(found));
    python = {};
    ints.clear();
  }
  Py_FinalizeEx();
  return 0;
}

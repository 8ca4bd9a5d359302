// Packed images of immutable records written from Python values: measure
// plus write of nested containers (depth 1 to 4, 10 to 1,000 items) in µs
// and bytes, against pickle.dumps of the same value; and lookups in a
// 1,000-key packed dict (the key converted from its Python object, then
// found in the image) against PyDict_GetItem on the Python dict. Both peers
// are measured in the same run.
//
//   build/bench/object_model_immutable_bench [rounds]
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "object_model/dict/o_dict.hpp"
#include "object_model/tuple/o_py_containers.hpp"

namespace {

using kvl::bench::Clock;
using kvl::bench::nsPerOp;
using kvl::python::shared_py_object;
using namespace kvl::object_model;

// value(depth, n) treats n as an approximate count of leaf entries, rounded to whole groups below
// the outer level. At depth 3, n = 1000 gives 100 dicts of 10 keys. At depth 4 a group always
// holds 10 * 10 entries, so n = 10 and n = 100 both build one group and give the same value, while
// n = 1000 builds ten. lookup is built from the very string objects in keys.
const char* kValues = R"(
def value(depth, n):
    if depth == 1:
        return [i if i % 2 else 's%d' % i for i in range(n)]
    if depth == 2:
        return {'k%d' % i: (i, 's%d' % i) for i in range(n)}
    if depth == 3:
        return [{'k%d' % j: (i, j, 's') for j in range(10)} for i in range(max(1, n // 10))]
    return {'g%d' % g: [{'k%d' % j: (g, i, j) for j in range(10)} for i in range(10)] for g in range(max(1, n // 100))}
keys = ['key%d' % i for i in range(1000)]
lookup = {k: i for i, k in enumerate(keys)}
)";

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::atol(argv[1]) : 200;
  Py_InitializeEx(0);
  {
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    shared_py_object ran(PyRun_String(kValues, Py_file_input, globals, globals));
    if (!ran) {
      PyErr_Print();
      return 1;
    }
    shared_py_object pickle(PyImport_ImportModule("pickle"));
    shared_py_object dumps(PyObject_GetAttrString(pickle.get(), "dumps"));
    // Borrowed from globals, like lookup and keys further down, so it is valid only until globals
    // is released at the end of the block.
    PyObject* make = PyDict_GetItemString(globals, "value");

    std::printf("%-6s %6s %10s %10s %12s %12s %8s\n", "depth", "items", "bytes", "pickle B", "us/record",
                "pickle us", "ratio");
    for (int depth = 1; depth <= 4; ++depth) {
      for (int n : {10, 100, 1000}) {
        shared_py_object value(PyObject_CallFunction(make, "ii", depth, n));
        // The packed side writes a one-item tuple around the value, while pickle gets the bare
        // value, so the packed byte count includes that outer tuple.
        shared_py_object wrapped(PyTuple_Pack(1, value.get()));
        std::vector<std::byte> buffer(o_py_tuple::measure(wrapped.get()));  // warms the type caches
        o_py_tuple::write(buffer.data(), wrapped.get());
        const auto start = Clock::now();
        for (long r = 0; r < rounds; ++r) {
          PackedWriteSession session;
          // write is given no size, so the buffer must first be made as large as measure says. The
          // vector already has that size from the untimed pass, so the resize allocates nothing.
          buffer.resize(o_py_tuple::measure(wrapped.get()));
          o_py_tuple::write(buffer.data(), wrapped.get());
        }
        // nsPerOp gets just the start and the count and takes the end when it is called, so it has
        // to follow the loop directly. Dividing by 1000 turns ns into µs.
        const double ours = nsPerOp(start, rounds) / 1000;
        Py_ssize_t pickled = 0;
        const auto pickleStart = Clock::now();
        for (long r = 0; r < rounds; ++r) {
          // The bytes object is made and freed in every round, so the peer's time includes that
          // allocation, whereas the packed side reuses one buffer.
          shared_py_object bytes(PyObject_CallOneArg(dumps.get(), value.get()));
          pickled = PyBytes_Size(bytes.get());
        }
        const double theirs = nsPerOp(pickleStart, rounds) / 1000;
        std::printf("%-6d %6d %10zu %10zd %12.2f %12.2f %8.2f\n", depth, n, buffer.size(), pickled, ours, theirs,
                    ours / theirs);
      }
    }

    // Lookups: every key of a 1,000-key dict, many times.
    PyObject* lookup = PyDict_GetItemString(globals, "lookup");
    PyObject* keys = PyDict_GetItemString(globals, "keys");
    std::vector<std::byte> image(o_py_dict::measure(lookup));
    o_py_dict::write(image.data(), lookup);
    const std::byte* limit = image.data() + image.size();
    // With the default 200 rounds this is 10,000 passes over 1,000 keys, or 10 million lookups in
    // each of the three loops.
    const long lookups = rounds * 50;
    long found = 0;
    const auto start = Clock::now();
    for (long r = 0; r < lookups; ++r) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); ++i) {
        const auto key = o_py_dict::elementFromPythonObject(PyList_GET_ITEM(keys, i));
        // Counting the hits and printing the total keeps the lookups from being optimized away. If
        // every key is found, each pass adds 1,000.
        found += o_dict::find(image.data(), limit, key) != nullptr;
      }
    }
    // The 1000.0 is the length of keys in kValues, and the two must change together.
    const double ours = nsPerOp(start, lookups * 1000.0);
    const auto pyStart = Clock::now();
    for (long r = 0; r < lookups; ++r) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); ++i) {
        // The result is a borrowed reference, so nothing is released here. The keys are the dict's
        // own key objects, so a match is settled by identity without comparing characters.
        found += PyDict_GetItemWithError(lookup, PyList_GET_ITEM(keys, i)) != nullptr;
      }
    }
    const double theirs =
        nsPerOp(pyStart, lookups * 1000.0);
    // The image lookup alone, with the keys converted beforehand.
    std::vector<o_tuple_item::Element> elements;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); ++i) {
      elements.push_back(o_py_dict::elementFromPythonObject(PyList_GET_ITEM(keys, i)));
    }
    const auto findStart = Clock::now();
    for (long r = 0; r < lookups; ++r) {
      for (const auto& key : elements) found += o_dict::find(image.data(), limit, key) != nullptr;
    }
    const double findOnly =
        nsPerOp(findStart, lookups * 1000.0);
    std::printf("\nlookup in a 1,000-key dict: packed %.1f ns (%.1f ns of it the image lookup), Python dict %.1f ns, "
                "ratio %.2f (%ld found, %zu bytes)\n",
                ours, findOnly, theirs, ours / theirs, found, image.size());
    Py_DECREF(globals);
  }
  // The block above has ended by now, so every shared_py_object in it dropped its reference while
  // the interpreter was still running.
  Py_FinalizeEx();
  return 0;
}

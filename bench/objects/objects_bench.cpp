// Mutable memo objects against plain Python objects, measured in the same
// run: creating objects of five attributes (int, float, a 16-byte str, bool,
// None), materialized in a prefix file in commits of 1,000; warm attribute
// writes and reads of one object; cold reads of every object after the file
// is closed and opened again. Prints ns per operation with the ratio to the
// plain Python object, objects per second, and the bytes per object on disk
// and in the prefix's slabs.
//
//   build/bench/objects_objects_bench [objects] [warm rounds]
//
// The memo type is the test's stand-in (tests/cpp/bindings/python): an
// object model Object inside a heap type instance, without the module's
// attribute slots, so the figures are those of the engine's own path. Each
// object is held by a root reference (as if a collection kept it) so that
// letting the Python instance go keeps the stored object.
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "bindings/python/MemoObjectStandIn.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/Object.hpp"
#include "support/ModelFile.hpp"

namespace {

using kvl::bench::Clock;
using kvl::bench::nsPerOp;
using kvl::python::shared_py_object;
using namespace kvl;
using namespace kvl::object_model;

void row(const char* what, double memo, double plain) {
  std::printf("%-28s %12.1f %12.1f %8.2f\n", what, memo, plain, memo / plain);
}

// The five attribute values of object i.
struct Values {
  shared_py_object integer, real, text;
  PyObject* flag;
  explicit Values(long i)
      : integer(PyLong_FromLong(i)),
        real(PyFloat_FromDouble(static_cast<double>(i) / 3.0)),
        text(PyUnicode_FromFormat("name-%010ld", i)),
        flag(i % 2 ? Py_True : Py_False) {}
};

const char* const kNames[] = {"count", "ratio", "label", "active", "note"};

}  // namespace

int main(int argc, char** argv) {
  const long objects = argc > 1 ? std::atol(argv[1]) : 1000000;
  const long rounds = argc > 2 ? std::atol(argv[2]) : 1000000;
  constexpr long kCommitEvery = 1000;
  if (!kvl::bench::startPythonWithSite()) return 2;
  {
    test::installMemoObjectStandIn();
    shared_py_object memoType = test::makeMemoObjectType("bench.Record");
    auto* type = reinterpret_cast<PyTypeObject*>(memoType.get());
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    shared_py_object ran(PyRun_String("class Plain:\n  pass\n", Py_file_input, globals, globals));
    PyObject* plainType = PyDict_GetItemString(globals, "Plain");
    std::vector<shared_py_object> names;
    for (const char* name : kNames) names.emplace_back(PyUnicode_InternFromString(name));
    const std::vector<std::string> fieldNames(std::begin(kNames), std::end(kNames));

    test::ModelPrefixFile file;
    std::shared_ptr<Class> cls = file.factory().getOrCreateType(type);
    std::vector<std::uint64_t> addresses;
    addresses.reserve(static_cast<std::size_t>(objects));

    std::printf("%ld objects of 5 attributes, commits of %ld, %ld warm rounds\n\n", objects, kCommitEvery, rounds);
    std::printf("%-28s %12s %12s %8s\n", "", "memo ns", "Python ns", "ratio");

    // --- creation ---
    auto start = Clock::now();
    for (long i = 0; i < objects; ++i) {
      const Values values(i);
      shared_py_object instance = test::newMemoObject(type, cls);
      Object& object = test::memoPayload(instance.get());
      object.set(fieldNames[0], values.integer.get());
      object.set(fieldNames[1], values.real.get());
      object.set(fieldNames[2], values.text.get());
      object.set(fieldNames[3], values.flag);
      object.set(fieldNames[4], Py_None);
      object.incRef(false);
      object.materialize();
      addresses.push_back(object.getAddress());
      if ((i + 1) % kCommitEvery == 0) file.commit();
    }
    file.commit();
    const double memoCreate = nsPerOp(start, objects);
    std::vector<shared_py_object> plains;
    plains.reserve(static_cast<std::size_t>(objects));
    start = Clock::now();
    for (long i = 0; i < objects; ++i) {
      const Values values(i);
      shared_py_object plain(PyObject_CallNoArgs(plainType));
      PyObject_SetAttr(plain.get(), names[0].get(), values.integer.get());
      PyObject_SetAttr(plain.get(), names[1].get(), values.real.get());
      PyObject_SetAttr(plain.get(), names[2].get(), values.text.get());
      PyObject_SetAttr(plain.get(), names[3].get(), values.flag);
      PyObject_SetAttr(plain.get(), names[4].get(), Py_None);
      plains.push_back(std::move(plain));
    }
    const double plainCreate = nsPerOp(start, objects);
    row("create + 5 attributes", memoCreate, plainCreate);

    // --- warm writes and reads of one object ---
    shared_py_object warm(test::memo_object::load(file.fixture(), addresses[0], {}));
    Object& object = test::memoPayload(warm.get());
    PyObject* plain = plains[0].get();
    const Values a(1), b(2);
    start = Clock::now();
    for (long i = 0; i < rounds; ++i) object.set(fieldNames[0], (i & 1 ? a : b).integer.get());
    const double memoSet = nsPerOp(start, rounds);
    start = Clock::now();
    for (long i = 0; i < rounds; ++i) PyObject_SetAttr(plain, names[0].get(), (i & 1 ? a : b).integer.get());
    row("warm setattr (int)", memoSet, nsPerOp(start, rounds));
    for (int field = 0; field < 3; ++field) {
      start = Clock::now();
      for (long i = 0; i < rounds; ++i) Py_DECREF(object.tryGetByName(fieldNames[field]));
      const double memoGet = nsPerOp(start, rounds);
      start = Clock::now();
      for (long i = 0; i < rounds; ++i) Py_DECREF(PyObject_GetAttr(plain, names[field].get()));
      const std::string what = std::string("warm getattr (") + (field == 0 ? "int" : field == 1 ? "float" : "str") + ")";
      row(what.c_str(), memoGet, nsPerOp(start, rounds));
    }
    warm = shared_py_object();
    file.commit();

    // --- cold reads after reopen ---
    const std::uint64_t inUse = file.bytesInUse();
    file.reopen();
    // Closed and opened again: everything written.
    const auto onDisk = std::filesystem::file_size(file.path());
    cls = file.factory().getOrCreateType(type);
    start = Clock::now();
    for (const std::uint64_t address : addresses) {
      shared_py_object instance(test::memo_object::load(file.fixture(), address, {}));
      Object& loaded = test::memoPayload(instance.get());
      for (const std::string& name : fieldNames) Py_DECREF(loaded.tryGetByName(name));
    }
    const double memoCold = nsPerOp(start, objects);
    start = Clock::now();
    for (const shared_py_object& each : plains) {
      for (const shared_py_object& name : names) Py_DECREF(PyObject_GetAttr(each.get(), name.get()));
    }
    row("cold load + 5 getattr", memoCold, nsPerOp(start, objects));

    std::printf("\nobjects/s created and committed: %.0f\n", 1e9 / memoCreate);
    std::printf("bytes per object in the slabs:   %.1f\n", static_cast<double>(inUse) / objects);
    std::printf("bytes per object on disk:        %.1f\n", static_cast<double>(onDisk) / objects);
    plains.clear();
    cls.reset();
    Py_DECREF(globals);
  }
  Py_FinalizeEx();
  return 0;
}

// The per-value cost of storing a Python value as a member and reading it
// back (createMember, then unloadMember, then unrefMember, which frees the
// record of a string) in a prefix file, for None, an int, a float, strings
// of 16 and 256 bytes and a date; against a dump and load of the
// same value through pickle.dumps and pickle.loads, measured in the same
// run.
//
//   build/bench/object_model_members_bench [rounds]
//
// Prints ns per value and the ratio to pickle. The file's allocator takes
// frees in at commits: the string rows commit every 10,000 values, as the
// autocommit would, and the commit time is counted.
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchSupport.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "object_model/value/Member.hpp"
#include "object_model/value/UnloadMember.hpp"
#include "support/TempDir.hpp"
#include "workspace/WorkspaceStandIns.hpp"

namespace {

using kvl::bench::Clock;
using kvl::bench::nsPerOp;
using kvl::python::shared_py_object;
using namespace kvl::object_model;

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::atol(argv[1]) : 1000000;
  if (!kvl::bench::startPythonWithSite()) return 2;
  {
    kvl::test::TempDir dir;
    const std::string path = dir.file("bench.kvl");
    kvl::test::FileFixture::create(path);
    kvl::test::FileFixture file(path, kvl::AccessType::READ_WRITE);
    const auto& fixture = file.fixture();
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    const struct {
      const char* name;
      const char* expression;
    } kinds[] = {
        {"None", "None"},
        {"int", "123456789"},
        {"float", "3.14159"},
        {"str, 16 bytes", "'abcdefghijklmnop'"},
        {"str, 256 bytes", "'x' * 256"},
        {"date", "__import__('datetime').date(2024, 2, 29)"},
    };
    shared_py_object pickle(PyImport_ImportModule("pickle"));
    shared_py_object dumps(PyObject_GetAttrString(pickle.get(), "dumps"));
    shared_py_object loads(PyObject_GetAttrString(pickle.get(), "loads"));
    std::printf("%-16s %10s %12s %8s\n", "kind", "ns/value", "pickle ns", "ratio");
    for (const auto& kind : kinds) {
      shared_py_object value(PyRun_String(kind.expression, Py_eval_input, globals, globals));
      if (!value) {
        PyErr_Print();
        return 1;
      }
      const TypeId id = kvl::python::PyTypeManager::get().getTypeId(value.get());
      const StorageClass storageClass = getMemberStorageClass(id, false);
      auto start = Clock::now();
      for (long i = 0; i < rounds; ++i) {
        const std::uint64_t word = createMember<std::uint64_t>(fixture, id, value.get(), storageClass, {});
        Py_DECREF(unloadMember(fixture, storageClass, word));
        unrefMember(fixture, storageClass, word);
        if (i % 10000 == 9999 && storageClass == StorageClass::STRING_REF) {
          fixture->onUpdated();
          fixture->commit();
        }
      }
      const double ns = nsPerOp(start, rounds);
      start = Clock::now();
      for (long i = 0; i < rounds; ++i) {
        shared_py_object bytes(PyObject_CallOneArg(dumps.get(), value.get()));
        shared_py_object back(bytes ? PyObject_CallOneArg(loads.get(), bytes.get()) : nullptr);
        if (!back) {
          PyErr_Print();
          return 1;
        }
      }
      const double peer = nsPerOp(start, rounds);
      std::printf("%-16s %10.1f %12.1f %8.2f\n", kind.name, ns, peer, ns / peer);
    }
    Py_DECREF(globals);
  }
  Py_FinalizeEx();
  return 0;
}

// The Python toolkit's per-call costs: an uncontended API lock entry and
// release (the path of every entry point, GIL held), and the persisted hash
// of a str, an int and a 3-tuple, each against Python's own hash() of the
// same value measured in the same run.
//
//   build/bench/bindings_python_toolkit_bench [rounds]
//
// Prints ns per call and the ratio to hash() (or, for the lock, to one
// hash() of a small int: the cheapest thing an entry point could do).
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchSupport.hpp"
#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyToolkit.hpp"

namespace {

using kvl::bench::nsPerCall;
using kvl::python::shared_py_object;

// No memo class is hashed here: the scope is never asked.
class NoPrefix : public kvl::python::HashScope {
public:
  kvl::PrefixName getPrefixName() const override { return m_name; }
  std::uint64_t tryGetExistingClassAddress(PyTypeObject*) override { return 0; }
  std::uint64_t getOrCreateClassAddress(PyTypeObject*) override { return 0; }
  PyObject* tryGetEnumValue(PyObject*) override { return nullptr; }

private:
  std::string m_name = "bench";
};

void report(const char* what, double ns, double peerNs, const char* peer) {
  std::printf("%-34s %8.1f ns/call   %6.2fx %s (%.1f ns)\n", what, ns, ns / peerNs, peer, peerNs);
}

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::atol(argv[1]) : 2000000;
  Py_InitializeEx(0);
  {
    NoPrefix scope;
    const struct {
      const char* name;
      const char* expression;
    } values[] = {
        {"getPyHash(str of 24 chars)", "'the quick brown fox jump'"},
        {"getPyHash(int)", "123456789"},
        {"getPyHash(3-tuple: int, str, float)", "(7, 'seven', 7.5)"},
    };
    for (const auto& v : values) {
      shared_py_object value(PyRun_String(v.expression, Py_eval_input, PyEval_GetBuiltins(), nullptr));
      if (!value) {
        PyErr_Print();
        return 1;
      }
      PyObject* object = value.get();
      const double ours = nsPerCall(rounds, [&] { return kvl::python::getPyHash(scope, object); });
      const double peer = nsPerCall(rounds, [&] { return static_cast<std::int64_t>(PyObject_Hash(object)); });
      report(v.name, ours, peer, "Python hash()");
    }
    shared_py_object small(PyLong_FromLong(5));
    const double lock = nsPerCall(rounds, [] {
      kvl::python::ApiLockGuard guard = kvl::python::PyToolkit::lockApi();
      return static_cast<std::int64_t>(guard.isNull());
    });
    const double peer = nsPerCall(rounds, [&] { return static_cast<std::int64_t>(PyObject_Hash(small.get())); });
    report("lockApi + release (uncontended)", lock, peer, "Python hash(5)");
  }
  Py_FinalizeEx();
  return 0;
}

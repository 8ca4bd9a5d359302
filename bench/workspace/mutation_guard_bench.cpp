// The price of every mutation's entry: an uncontended MutationGuard and API
// lock pair (no atomic section anywhere, GIL held), measured against the API
// lock alone and against one hash() of a small int, the cheapest thing an
// entry point could do, in the same run.
//
//   build/bench/workspace_mutation_guard_bench [rounds]
#include <Python.h>

#include <cstdio>
#include <cstdlib>

#include "BenchSupport.hpp"
#include "bindings/python/ApiLock.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "workspace/AtomicContext.hpp"

namespace {

using kvl::bench::nsPerCall;

void report(const char* what, double ns, double peerNs, const char* peer) {
  std::printf("%-40s %8.1f ns/call   %6.2fx %s (%.1f ns)\n", what, ns, ns / peerNs, peer, peerNs);
}

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::atol(argv[1]) : 2000000;
  Py_InitializeEx(0);
  kvl::installAtomicSectionHooks();
  {
    kvl::python::shared_py_object small(PyLong_FromLong(7));
    const double hashNs = nsPerCall(rounds, [&] { return static_cast<std::int64_t>(PyObject_Hash(small.get())); });
    const double lockNs = nsPerCall(rounds, [] {
      const kvl::python::ApiLockGuard api = kvl::python::lockApi();
      return static_cast<std::int64_t>(api.isNull());
    });
    const double pairNs = nsPerCall(rounds, [] {
      const kvl::MutationGuard guard(true);
      const kvl::python::ApiLockGuard api = kvl::python::lockApi();
      return static_cast<std::int64_t>(guard.ok());
    });
    report("API lock alone", lockNs, hashNs, "hash(int)");
    report("MutationGuard + API lock", pairNs, hashNs, "hash(int)");
    report("MutationGuard + API lock", pairNs, lockNs, "API lock alone");
  }
  Py_FinalizeEx();
  return 0;
}

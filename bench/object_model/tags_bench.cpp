// Tagging memo objects through the tag index of a prefix file: N objects
// (made through the module), each tagged with two of K strings, in
// transactions of B objects. A transaction records its 2 * B pairs
// (addTags), then flushes them into the inverted lists (TagIndex::flush,
// which the commit runs first; the commit's own writing is not counted).
// The peer is a plain Python dict of sets doing the same adds
// (tags.setdefault(s, set()).add(obj)) for the same objects and strings, in
// the same run.
//
//   build/bench/object_model_tags_bench [N] [K] [B]   (defaults 1000000, 1000, 10000)
//
// Prints pairs recorded per second, pairs flushed per second, both
// together, the peer's pairs per second and the time ratio kovrel / peer.
#include <Python.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/module/KovrelModule.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "support/TempDir.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

namespace {

using kvl::python::shared_py_object;

double secondsSince(kvl::bench::Clock::time_point start) {
  return std::chrono::duration<double>(kvl::bench::Clock::now() - start).count();
}

bool run(PyObject* globals, const char* code) {
  shared_py_object done(PyRun_String(code, Py_file_input, globals, globals));
  if (!done) PyErr_Print();
  return static_cast<bool>(done);
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  const long k = argc > 2 ? std::atol(argv[2]) : 1000;
  const long batch = argc > 3 ? std::atol(argv[3]) : 10000;
  if (!kvl::bench::startPythonWithSite()) return 2;
  if (!kvl::test::installModuleObject()) {
    PyErr_Print();
    return 2;
  }
  double recordSeconds = 0, flushSeconds = 0, peerSeconds = 0;
  {
    kvl::test::TempDir dir;
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    shared_py_object root(PyUnicode_FromString(dir.path().c_str()));
    PyDict_SetItemString(globals, "root", root.get());
    if (!run(globals, R"(
import kovrel
kovrel._init(root)
kovrel.open('bench', autocommit=False)
class Item:
    pass
Item = kovrel._wrap_memo_type(Item)
)")) {
      return 1;
    }
    const kvl::swine_ptr<kvl::Fixture> fixture =
        kvl::python::PyWorkspace::getWorkspace().findFixture(kvl::PrefixName("bench"));
    kvl::object_model::TagIndex& tags = fixture->getResourceManager().select<kvl::object_model::TagIndex>();
    std::vector<shared_py_object> strings;
    for (long i = 0; i < k; ++i) strings.emplace_back(PyUnicode_FromString(("tag " + std::to_string(i)).c_str()));
    std::mt19937_64 rng(7);
    shared_py_object peer(PyDict_New());
    for (long done = 0; done < n; done += batch) {
      const long count = std::min(batch, n - done);
      std::vector<shared_py_object> objects;
      std::vector<std::pair<long, long>> chosen;
      for (long i = 0; i < count; ++i) {
        objects.emplace_back(PyObject_CallNoArgs(PyDict_GetItemString(globals, "Item")));
        if (!objects.back()) {
          PyErr_Print();
          return 1;
        }
        const long a = static_cast<long>(rng() % k);
        long b = static_cast<long>(rng() % k);
        if (b == a) b = (b + 1) % k;
        chosen.emplace_back(a, b);
      }
      // The type tags of the new objects are applied apart, not timed.
      {
        auto api = kvl::python::PyToolkit::lockApi();
        tags.flush();
      }
      auto start = kvl::bench::Clock::now();
      {
        auto api = kvl::python::PyToolkit::lockApi();
        const kvl::FixtureLock lock(fixture);
        for (long i = 0; i < count; ++i) {
          PyObject* args[2] = {strings[chosen[i].first].get(), strings[chosen[i].second].get()};
          tags.addTags(objects[i].get(), args, 2);
        }
      }
      recordSeconds += secondsSince(start);
      start = kvl::bench::Clock::now();
      {
        auto api = kvl::python::PyToolkit::lockApi();
        tags.flush();
      }
      flushSeconds += secondsSince(start);
      if (!run(globals, "kovrel.commit()")) return 1;
      // The peer: the same adds into a dict of sets.
      start = kvl::bench::Clock::now();
      for (long i = 0; i < count; ++i) {
        for (long s : {chosen[i].first, chosen[i].second}) {
          PyObject* members = PyDict_GetItem(peer.get(), strings[s].get());
          if (!members) {
            shared_py_object made(PySet_New(nullptr));
            PyDict_SetItem(peer.get(), strings[s].get(), made.get());
            members = made.get();
          }
          PySet_Add(members, objects[i].get());
        }
      }
      peerSeconds += secondsSince(start);
    }
    peer = shared_py_object();
    if (!run(globals, "kovrel.close()")) return 1;
    Py_DECREF(globals);
  }
  const double pairs = 2.0 * static_cast<double>(n);
  std::printf("objects %ld, strings %ld, objects per commit %ld, pairs %.0f\n", n, k, batch, pairs);
  std::printf("%-28s %14s\n", "", "pairs/s");
  std::printf("%-28s %14.0f\n", "kovrel: recorded (addTags)", pairs / recordSeconds);
  std::printf("%-28s %14.0f\n", "kovrel: flushed", pairs / flushSeconds);
  std::printf("%-28s %14.0f\n", "kovrel: recorded + flushed", pairs / (recordSeconds + flushSeconds));
  std::printf("%-28s %14.0f\n", "Python dict of sets", pairs / peerSeconds);
  std::printf("time ratio kovrel / dict of sets: %.2f\n", (recordSeconds + flushSeconds) / peerSeconds);
  return 0;
}

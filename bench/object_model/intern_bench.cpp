// Intern immutable objects: materializing N instances of an intern class
// (an integer and a 3-item tuple each) with 0 %, 50 % and 100 % of them
// duplicates of earlier contents, in objects/s, against plain Python
// interning of the same contents (a dict from the content tuple to the
// first object, the objects made as SimpleNamespace); and the content key
// of a stored field map holding a string of 1, 16 and 256 KiB in ns per
// KiB, against pickle.dumps of the same string. Peers measured in the same
// run; commits every 10,000 objects, counted.
//
//   build/bench/object_model_intern_bench [objects]   (default 1,000,000)
#include <Python.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "bindings/python/ImmutableObjectStandIn.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/object/ImmutableObject.hpp"
#include "object_model/object/InternContent.hpp"
#include "object_model/object/init/ObjectInitializer.hpp"
#include "object_model/object/o_immutable_object.hpp"
#include "support/ModelFile.hpp"

namespace {

using kvl::bench::Clock;
using kvl::python::shared_py_object;
using namespace kvl::object_model;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Packs a member index, counted from 1, into a staging key: the position within a group of 64 goes
// into the high 32 bits and the group number into the low 32. Index 1 gives 0, index 2 gives 1 <<
// 32, and index 66 gives (1 << 32) | 1. Index 0 would wrap around in the subtraction. The position
// is widened to 64 bits before the shift, which would otherwise overflow a 32-bit value.
std::uint64_t stageKey(std::uint32_t memberIndex) {
  return std::uint64_t{(memberIndex - 1) & 63} << 32 | ((memberIndex - 1) >> 6);
}

// Builds the same contents as the timed loop in main: k = 3 gives (3, (3, 's3', 6)). The content
// tuple is built and hashed for each i, but a SimpleNamespace is made only for contents not seen
// before.
const char* kPeer = R"(
import types
def intern_all(n, distinct):
    seen = {}
    for i in range(n):
        k = i % distinct
        content = (k, (k, 's%d' % k, k * 2))
        if content not in seen:
            seen[content] = types.SimpleNamespace(x=content[0], kids=content[1])
    return len(seen)
)";

}  // namespace

int main(int argc, char** argv) {
  const long objects = argc > 1 ? std::atol(argv[1]) : 1000000;
  if (!kvl::bench::startPythonWithSite()) return 2;
  {
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    shared_py_object ran(PyRun_String(kPeer, Py_file_input, globals, globals));
    if (!ran) {
      PyErr_Print();
      return 1;
    }
    PyObject* peer = PyDict_GetItemString(globals, "intern_all");
    kvl::test::installImmutableObjectStandIn();

    std::printf("%-12s %10s %14s %14s %8s\n", "duplicates", "objects", "objects/s", "python obj/s", "ratio");
    int run = 0;
    for (const int percent : {0, 50, 100}) {
      // A new file for each percentage, so contents stored by an earlier run cannot turn up as
      // duplicates in this one.
      kvl::test::ModelPrefixFile file;
      const std::string name = "bench.Interned" + std::to_string(run++);
      shared_py_object type = kvl::test::makeImmutableType(kvl::python::PyTypeManager::retainString(name.c_str()),
                                                           kvl::python::MemoTypeDecoration::kIntern);
      auto* t = reinterpret_cast<PyTypeObject*>(type.get());
      std::shared_ptr<Class> cls = file.factory().getOrCreateType(t);
      // The field indexes are fetched before the clock starts, so the loop stages values by index
      // and never looks a field up by name.
      const std::uint32_t xi = cls->addField("x", 0).get(0).m_index;
      const std::uint32_t ki = cls->addField("kids", 0).get(0).m_index;
      // 100 %: every object after the first repeats it; 50 %: half the
      // objects repeat one of the distinct half.
      const long distinct = percent == 0 ? objects : percent == 50 ? objects / 2 : 1;
      const auto start = Clock::now();
      for (long i = 0; i < objects; ++i) {
        // Repeats start only once every distinct content has been made: at 50 % of 1,000,000
        // objects, k runs from 0 to 499,999 and then through the same values again. At 100 % k is
        // always 0.
        const long k = i % distinct;
        shared_py_object kids(Py_BuildValue("(lsl)", k, ("s" + std::to_string(k)).c_str(), k * 2));
        shared_py_object self = kvl::test::newImmutable(t, cls);
        ImmutableObject& object = kvl::test::immutablePayload(self.get());
        ImmutableObjectInitializer& init = object.initializer();
        init.trySetFixture(file.fixture());
        init.set(stageKey(xi), toInt(StorageClass::INT64), static_cast<std::uint64_t>(k), 0);
        // The tuple is passed as a Python object with 0 as its value word, unlike x above, whose
        // value word is the integer itself.
        init.setPyValue(stageKey(ki), toInt(StorageClass::KVL_TUPLE), 0, kids.get(), 0);
        // When existing is set, equal contents were already stored and no reference is added, so
        // each distinct content gets just one, taken at its first appearance.
        if (!object.materialize().existing) object.incRef(false);  // kept, as a member would
        if (i % 10000 == 9999) file.commit();
      }
      // Inside the timed span, so the objects left over when the count is not a multiple of 10,000
      // are paid for as well.
      file.commit();
      const double ours = seconds(start);
      const auto peerStart = Clock::now();
      // The whole peer run is one call, and its time includes freeing seen, which dies when the
      // function returns its length.
      shared_py_object count(PyObject_CallFunction(peer, "ll", objects, distinct));
      const double theirs = seconds(peerStart);
      // The ratio divides times, not the rates printed before it, so a value above 1 means slower
      // than the Python dict.
      std::printf("%-12d %10ld %14.0f %14.0f %8.2f\n", percent, objects, objects / ours, objects / theirs,
                  ours / theirs);
    }

    std::printf("\n%-10s %12s %14s %8s\n", "string", "key ns/KiB", "pickle ns/KiB", "ratio");
    shared_py_object pickle(PyImport_ImportModule("pickle"));
    shared_py_object dumps(PyObject_GetAttrString(pickle.get(), "dumps"));
    for (const long kib : {1L, 16L, 256L}) {
      const std::string text(static_cast<std::size_t>(kib) * 1024, 'k');
      shared_py_object str(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
      kvl::test::ModelPrefixFile file;
      // Made with 0 instead of kIntern, since the content key is computed by a direct call in the
      // loop below.
      shared_py_object type = kvl::test::makeImmutableType(
          kvl::python::PyTypeManager::retainString(("bench.Keyed" + std::to_string(kib)).c_str()), 0);
      auto* t = reinterpret_cast<PyTypeObject*>(type.get());
      std::shared_ptr<Class> cls = file.factory().getOrCreateType(t);
      const std::uint32_t si = cls->addField("s", 0).get(0).m_index;
      shared_py_object self = kvl::test::newImmutable(t, cls);
      ImmutableObject& object = kvl::test::immutablePayload(self.get());
      object.initializer().trySetFixture(file.fixture());
      object.initializer().setPyValue(stageKey(si), toInt(StorageClass::STRING_REF), 0, str.get(), 0);
      // Done once before the timing; the loop then computes the key from the same field map in
      // every round.
      object.materialize();
      // Keeps the amount of data per row similar: 1 KiB gets 20,010 rounds, 16 KiB gets 1,260 and
      // 256 KiB gets 88. The added 10 keeps the count above zero for sizes over 20,000 KiB.
      const long rounds = 20000 / kib + 10;
      std::uint64_t sink = 0;
      const auto start = Clock::now();
      for (long r = 0; r < rounds; ++r) {
        // The sum is tested in the final printf, so the key computations have a visible use and
        // stay in the loop.
        sink += getInternContentKey(file.fixture().get(), object.fieldMap(), object.limit());
      }
      // Seconds become ns, then are divided by rounds and by KiB, which makes rows of different
      // string sizes comparable.
      const double ours = seconds(start) * 1e9 / rounds / kib;
      const auto peerStart = Clock::now();
      for (long r = 0; r < rounds; ++r) shared_py_object bytes(PyObject_CallOneArg(dumps.get(), str.get()));
      const double theirs = seconds(peerStart) * 1e9 / rounds / kib;
      std::printf("%-6ld KiB %12.1f %14.1f %8.2f %s\n", kib, ours, theirs, ours / theirs, sink == 1 ? "!" : "");
    }
  }
  return 0;
}

// Persistent collections against their Python peers, in one run over a
// prefix file:
//   - List: n appends of ints, n sequential and n random reads (each read
//     gives a Python object), and an iteration through a ListIterator,
//     against the same on a Python list through the C API (PyList_Append,
//     PySequence_GetItem, PyIter_Next);
//   - Dict and Set: n dict stores, gets and membership tests, a full
//     iteration of the dict, n set adds and membership tests, with int keys
//     and with 16-character str keys, against a Python dict and set (the
//     keys' hash given by the interpreter's hash, which the Python dict
//     computes itself);
//   - ByteArray: counting one byte and a 4-byte pattern in n bytes, against
//     bytes.count on a bytes object of the same content;
//   - Index: n adds of (random int key, memo object) pairs over 1000
//     objects and one flush, then a range holding 1 % of the keys read
//     through its join iterator, against a Python list of (key, int) tuples
//     appended and sorted once, its range found with bisect, and against
//     std::multimap (own prefix file, with its object model).
//
// List reads, dict gets and membership tests also run beside the std
// containers they stand in for (std::vector, std::unordered_map,
// std::unordered_set over the same int64 or std::string keys), and the list
// is read once more through itemAt, the engine's item without its Python
// object. Gets and membership tests visit the keys in a shuffled order, so
// that neither side walks its store in the order it was filled, all in the
// same order, after one untimed pass of membership tests (a warm cache: the
// first lookups after a commit map the blocks they read). Each side takes
// its probes from arrays laid out in that order, as a caller holds the key
// it just computed: fresh Python objects equal to the stored keys (not the
// stored objects themselves, so no side can match by identity) with their
// hashes for our side and Python's, the same values as int64 or std::string
// for the std containers. Reading the stored key objects through a shuffled
// index instead would charge the Python sides two or three cache misses per
// probe that the std side does not pay, before the look-up starts. Every get reads
// the value it found (an int's value, a str's length) on every side. The
// lookups run three rounds, gets and membership tests taking turns, and
// print each side's median.
//
//   build/bench/collections_collections_bench [n] [parts]
// n defaults to 1000000; parts is a comma-separated subset of
// list,int,str,bytes,index (default: all).
//
// Prints ns per item and the ratio to Python (how many times slower), and
// where a std peer ran, its ns per item and our ratio to it.
#include <Python.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "BenchSupport.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "bindings/python/MemoObjectStandIn.hpp"
#include "object_model/bytearray/ByteArray.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/dict/Dict.hpp"
#include "object_model/index/Index.hpp"
#include "object_model/list/List.hpp"
#include "object_model/prefix/ObjectModelInitializer.hpp"
#include "object_model/set/Set.hpp"
#include "support/TempDir.hpp"
#include "workspace/WorkspaceStandIns.hpp"

namespace {

using kvl::bench::nsPerItem;
using kvl::python::shared_py_object;
using namespace kvl::object_model;

void report(const char* name, double ours, double python) {
  std::printf("%-28s %10.1f %12.1f %8.2f\n", name, ours, python, ours / python);
}

// With the std container's figure from the same run.
void reportStd(const char* name, double ours, double python, const char* peer, double standard) {
  std::printf("%-28s %10.1f %12.1f %8.2f   %s %.1f ns (%.1fx)\n", name, ours, python, ours / python, peer,
              standard, ours / standard);
}

// The C++ key standing for a Python key: the int's value, or the str's
// UTF-8 bytes.
template <typename Key>
Key nativeKey(PyObject* key);
template <>
std::int64_t nativeKey<std::int64_t>(PyObject* key) {
  return PyLong_AsLongLong(key);
}
template <>
std::string nativeKey<std::string>(PyObject* key) {
  return PyUnicode_AsUTF8(key);
}

// What a get's value gives the checksum, so that every side reads the
// value it found: an int's value, a str's length (its object's header).
long useValue(PyObject* value) {
  if (!value) return 0;
  return PyLong_CheckExact(value) ? PyLong_AsLong(value) : static_cast<long>(PyUnicode_GET_LENGTH(value));
}
long useNative(std::int64_t value) { return static_cast<long>(value); }
long useNative(const std::string& value) { return static_cast<long>(value.size()); }

// A new object equal to a key, made on its own (ints beyond the small ones
// and strs are new objects, never the interpreter's shared ones).
shared_py_object freshCopy(PyObject* key) {
  if (PyLong_CheckExact(key)) return shared_py_object(PyLong_FromLongLong(PyLong_AsLongLong(key)));
  return shared_py_object(PyUnicode_FromKindAndData(PyUnicode_KIND(key), PyUnicode_DATA(key), PyUnicode_GET_LENGTH(key)));
}

// 0..n-1 shuffled: the order gets and membership tests visit the keys in.
std::vector<long> shuffledOrder(long n) {
  std::vector<long> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0L);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(3));
  return order;
}

// Lookup passes run kRounds times, each side's passes interleaved with the
// others', and report their median: on a shared machine one pass may meet a
// busy spell that another side's pass does not.
constexpr int kRounds = 3;
class Rounds {
public:
  void add(double ns) { m_ns.push_back(ns); }
  double median() const {
    std::vector<double> sorted = m_ns;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }

private:
  std::vector<double> m_ns;
};

// Dict and Set over the keys (kind: "int" or "str"), against Python's.
template <typename Key, typename Fixture>
void benchHashed(const Fixture& fixture, const char* kind, const std::vector<shared_py_object>& keys) {
  const long n = static_cast<long>(keys.size());
  std::vector<std::uint64_t> hashes;
  hashes.reserve(keys.size());
  for (const auto& key : keys) hashes.push_back(static_cast<std::uint64_t>(PyObject_Hash(key.get())));
  std::vector<Key> natives;
  natives.reserve(keys.size());
  for (const auto& key : keys) natives.push_back(nativeKey<Key>(key.get()));
  const std::vector<long> order = shuffledOrder(n);
  // The probes, in the order they are made (see the top of the file).
  std::vector<shared_py_object> probeKeys;
  std::vector<std::uint64_t> probeHashes;
  std::vector<Key> probeNatives;
  probeKeys.reserve(keys.size());
  probeHashes.reserve(keys.size());
  probeNatives.reserve(keys.size());
  for (long i : order) {
    probeKeys.push_back(freshCopy(keys[i].get()));
    probeHashes.push_back(hashes[i]);
    probeNatives.push_back(nativeKey<Key>(keys[i].get()));
  }
  const auto label = [&](const char* what) { return std::string(kind) + " " + what; };
  long sink = 0;
  Dict dict(fixture);
  shared_py_object python(PyDict_New());
  const double set = nsPerItem(n, [&] {
    for (long i = 0; i < n; ++i) dict.setItem(hashes[i], keys[i].get(), keys[i].get());
  });
  const double py_set = nsPerItem(n, [&] {
    for (long i = 0; i < n; ++i) PyDict_SetItem(python.get(), keys[i].get(), keys[i].get());
  });
  report(label("dict set").c_str(), set, py_set);
  fixture->commit();
  std::unordered_map<Key, Key> peerMap;
  for (long i = 0; i < n; ++i) peerMap.emplace(natives[i], natives[i]);
  // Untimed: the first lookups after a commit build the lookups' directory
  // and map its blocks; every timed pass meets a warm cache.
  for (long j = 0; j < n; ++j) sink += dict.has(probeHashes[j], probeKeys[j].get()) ? 1 : 0;
  Rounds get, py_get, std_get, has, py_has, std_has;
  for (int round = 0; round < kRounds; ++round) {
    get.add(nsPerItem(n, [&] {
      for (long j = 0; j < n; ++j) sink += useValue(dict.getItem(probeHashes[j], probeKeys[j].get()).get());
    }));
    py_get.add(nsPerItem(n, [&] {
      for (long j = 0; j < n; ++j) {
        sink += useValue(shared_py_object(PyObject_GetItem(python.get(), probeKeys[j].get())).get());
      }
    }));
    std_get.add(nsPerItem(n, [&] {
      for (long j = 0; j < n; ++j) {
        const auto found = peerMap.find(probeNatives[j]);
        sink += found != peerMap.end() ? useNative(found->second) : 0;
      }
    }));
    has.add(nsPerItem(n, [&] {
      for (long j = 0; j < n; ++j) sink += dict.has(probeHashes[j], probeKeys[j].get()) ? 1 : 0;
    }));
    py_has.add(nsPerItem(n, [&] {
      for (long j = 0; j < n; ++j) sink += PyDict_Contains(python.get(), probeKeys[j].get());
    }));
    std_has.add(nsPerItem(n, [&] {
      for (long j = 0; j < n; ++j) sink += static_cast<long>(peerMap.count(probeNatives[j]));
    }));
  }
  reportStd(label("dict get").c_str(), get.median(), py_get.median(), "std::unordered_map", std_get.median());
  reportStd(label("dict membership").c_str(), has.median(), py_has.median(), "std::unordered_map",
            std_has.median());
  const double iterate = nsPerItem(n, [&] {
    auto iterator = dict.getIterator(nullptr, 2);
    while (!iterator->isEnd()) sink += iterator->next() ? 1 : 0;
  });
  const double py_iterate = nsPerItem(n, [&] {
    shared_py_object iterator(PyObject_GetIter(python.get()));
    while (PyObject* item = PyIter_Next(iterator.get())) {
      ++sink;
      Py_DECREF(item);
    }
  });
  report(label("dict iteration").c_str(), iterate, py_iterate);
  dict.clear();

  Set persistent(fixture);
  shared_py_object pyset(PySet_New(nullptr));
  const double add = nsPerItem(n, [&] {
    for (long i = 0; i < n; ++i) persistent.add(hashes[i], keys[i].get());
  });
  const double py_add = nsPerItem(n, [&] {
    for (long i = 0; i < n; ++i) PySet_Add(pyset.get(), keys[i].get());
  });
  report(label("set add").c_str(), add, py_add);
  fixture->commit();
  const std::unordered_set<Key> peerSet(natives.begin(), natives.end());
  for (long j = 0; j < n; ++j) sink += persistent.has(probeHashes[j], probeKeys[j].get()) ? 1 : 0;
  Rounds member, py_member, std_member;
  for (int round = 0; round < kRounds; ++round) {
    member.add(nsPerItem(n, [&] {
      for (long j = 0; j < n; ++j) sink += persistent.has(probeHashes[j], probeKeys[j].get()) ? 1 : 0;
    }));
    py_member.add(nsPerItem(n, [&] {
      for (long j = 0; j < n; ++j) sink += PySet_Contains(pyset.get(), probeKeys[j].get());
    }));
    std_member.add(nsPerItem(n, [&] {
      for (long j = 0; j < n; ++j) sink += static_cast<long>(peerSet.count(probeNatives[j]));
    }));
  }
  reportStd(label("set membership").c_str(), member.median(), py_member.median(), "std::unordered_set",
            std_member.median());
  persistent.clear();
  std::printf("(%s checksum %ld)\n", kind, sink);
}

void reportPeer(const char* name, double ours, double python, double multimap) {
  std::printf("%-28s %10.1f %12.1f %8.2f   std::multimap %.1f ns (%.1fx)\n", name, ours, python, ours / python,
              multimap, ours / multimap);
}

// Index adds and a 1 % range (see the top of the file).
void benchIndex(long n) {
  kvl::test::TempDir dir;
  const std::string path = dir.file("index.kvl");
  kvl::test::FileFixture::create(path);
  kvl::test::FileFixture file(path, kvl::AccessType::READ_WRITE);
  kvl::swine_ptr<kvl::Fixture> fixture = file.fixture();
  initializeFixture(fixture, true, false, false);
  kvl::test::installMemoObjectStandIn();
  const shared_py_object type = kvl::test::makeMemoObjectType("bench.Item");
  auto* memoType = reinterpret_cast<PyTypeObject*>(type.get());
  std::shared_ptr<Class> cls = getClassFactory(*fixture).getOrCreateType(memoType);
  std::vector<shared_py_object> objects;
  std::vector<std::uint64_t> uniques;
  for (int i = 0; i < 1000; ++i) {
    objects.push_back(kvl::test::newMemoObject(memoType, cls));
    Object& object = kvl::test::memoPayload(objects.back().get());
    object.incRef(false);
    object.materialize();
    uniques.push_back(object.getUniqueAddress());
  }
  std::mt19937_64 rng(2);
  std::vector<std::int64_t> words;
  std::vector<shared_py_object> keys;
  for (long i = 0; i < n; ++i) {
    words.push_back(static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(100 * n)));
    keys.emplace_back(PyLong_FromLongLong(words.back()));
  }
  Index index(fixture);
  const double add = nsPerItem(n, [&] {
    for (long i = 0; i < n; ++i) index.add(keys[i].get(), objects[i % 1000].get());
    index.flush();
  });
  shared_py_object python(PyList_New(0));
  const double py_add = nsPerItem(n, [&] {
    for (long i = 0; i < n; ++i) {
      shared_py_object tag(PyLong_FromLong(i % 1000));
      shared_py_object pair(PyTuple_Pack(2, keys[i].get(), tag.get()));
      PyList_Append(python.get(), pair.get());
    }
    PyList_Sort(python.get());
  });
  std::multimap<std::int64_t, std::uint64_t> peer;
  const double mm_add = nsPerItem(n, [&] {
    for (long i = 0; i < n; ++i) peer.emplace(words[i], uniques[i % 1000]);
  });
  reportPeer("index add (+ one flush)", add, py_add, mm_add);
  fixture->commit();

  const std::int64_t low = 50 * n, high = 51 * n - 1;
  const shared_py_object pyLow(PyLong_FromLongLong(low)), pyHigh(PyLong_FromLongLong(high));
  long found = 0, py_found = 0, mm_found = 0;
  const double range = nsPerItem(1, [&] {
    const std::unique_ptr<kvl::IteratorFactory> factory = index.range(pyLow.get(), pyHigh.get(), false);
    const std::unique_ptr<kvl::FT_Iterator> it = factory->createFTIterator();
    for (; !it->isEnd(); it->next()) ++found;
  });
  const shared_py_object bisect(PyImport_ImportModule("bisect"));
  const double py_range = nsPerItem(1, [&] {
    const shared_py_object from(PyTuple_Pack(1, pyLow.get()));
    const shared_py_object past(PyLong_FromLongLong(high + 1));
    const shared_py_object to(PyTuple_Pack(1, past.get()));
    const shared_py_object a(PyObject_CallMethod(bisect.get(), "bisect_left", "OO", python.get(), from.get()));
    const shared_py_object b(PyObject_CallMethod(bisect.get(), "bisect_left", "OO", python.get(), to.get()));
    const shared_py_object slice(PyList_GetSlice(python.get(), PyLong_AsSsize_t(a.get()), PyLong_AsSsize_t(b.get())));
    shared_py_object iterator(PyObject_GetIter(slice.get()));
    while (PyObject* item = PyIter_Next(iterator.get())) {
      ++py_found;
      Py_DECREF(item);
    }
  });
  const double mm_range = nsPerItem(1, [&] {
    for (auto it = peer.lower_bound(low), end = peer.upper_bound(high); it != end; ++it) ++mm_found;
  });
  const double per = found ? 1.0 / static_cast<double>(found) : 1.0;
  reportPeer("index 1 % range (per item)", range * per, py_range * per, mm_range * per);
  std::printf("(index range: %ld items, Python %ld, std::multimap %ld)\n", found, py_found, mm_found);
  python = {};
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::string parts = argc > 2 ? "," + std::string(argv[2]) + "," : std::string();
  const auto want = [&](const char* part) {
    return parts.empty() || parts.find("," + std::string(part) + ",") != std::string::npos;
  };
  if (!kvl::bench::startPythonWithSite()) return 2;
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
    long sink = 0;
    if (want("list")) {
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

      const double sequential = nsPerItem(n, [&] {
        for (long i = 0; i < n; ++i) sink += PyLong_AsLong(list.getItem(static_cast<std::uint64_t>(i)).get());
      });
      const double py_sequential = nsPerItem(n, [&] {
        for (long i = 0; i < n; ++i) sink += PyLong_AsLong(shared_py_object(PySequence_GetItem(python.get(), i)).get());
      });
      std::vector<std::int64_t> peer;
      peer.reserve(static_cast<std::size_t>(n));
      for (long i = 0; i < n; ++i) peer.push_back(i * 7919);
      const double std_sequential = nsPerItem(n, [&] {
        for (long i = 0; i < n; ++i) sink += peer[static_cast<std::size_t>(i)];
      });
      reportStd("list sequential read", sequential, py_sequential, "std::vector", std_sequential);
      const double randomRead = nsPerItem(n, [&] {
        for (long i = 0; i < n; ++i) sink += PyLong_AsLong(list.getItem(random[i]).get());
      });
      const double py_random = nsPerItem(n, [&] {
        for (long i = 0; i < n; ++i) {
          sink += PyLong_AsLong(shared_py_object(PySequence_GetItem(python.get(), static_cast<Py_ssize_t>(random[i]))).get());
        }
      });
      const double std_random = nsPerItem(n, [&] {
        for (long i = 0; i < n; ++i) sink += peer[random[i]];
      });
      reportStd("list random read", randomRead, py_random, "std::vector", std_random);
      // The engine's part alone: the stored item, no Python object made.
      const double randomItem = nsPerItem(n, [&] {
        for (long i = 0; i < n; ++i) sink += static_cast<long>(list.itemAt(random[i]).value());
      });
      reportStd("list random item (engine)", randomItem, py_random, "std::vector", std_random);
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
      python = {};
    }

    if (want("int")) benchHashed<std::int64_t>(fixture, "int", ints);
    if (want("str")) {
      std::vector<shared_py_object> texts;
      texts.reserve(static_cast<std::size_t>(n));
      for (long i = 0; i < n; ++i) texts.emplace_back(PyUnicode_FromFormat("key-%012ld", i * 7919 % 1000000000000L));
      benchHashed<std::string>(fixture, "str", texts);
    }

    if (want("bytes")) {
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
      std::printf("(bytearray checksum %llu)\n", static_cast<unsigned long long>(found));
    }
    std::printf("(list checksum %ld)\n", sink);
    ints.clear();
  }
  if (want("index")) benchIndex(n);
  Py_FinalizeEx();
  return 0;
}

// The workspace's per-object and per-tick costs:
//   - LangCache::get hits at 10^5 cached objects, against a lookup in a
//     Python dict of 10^5 int keys (PyDict_GetItem);
//   - LangCache::add at capacity (10^5), each add evicting an object only
//     the cache holds, against a dict insert of a new key plus the delete of
//     an old one; both sides make the new object;
//   - an autocommit pass over 100 unmodified fixtures (Fixture::autoCommit),
//     against 100 dict lookups.
//
//   build/bench/workspace_workspace_bench [rounds]
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/Workspace.hpp"

namespace {

using kvl::bench::nsPerCall;
constexpr long kObjects = 100000;

void report(const char* what, double ns, double peerNs, const char* peer) {
  std::printf("%-44s %9.1f ns   %6.2fx %s (%.1f ns)\n", what, ns, ns / peerNs, peer, peerNs);
}

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::atol(argv[1]) : 2000000;
  Py_InitializeEx(0);
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> keys(1 << 20);
  for (auto& k : keys) k = rng() % kObjects;
  const auto mask = keys.size() - 1;

  {
    // Hits.
    kvl::LangCache cache(kObjects);
    PyObject* dict = PyDict_New();
    std::vector<PyObject*> dict_keys;
    for (long i = 0; i < kObjects; ++i) {
      PyObject* object = PyLong_FromLong(1000000 + i);
      cache.add(1, static_cast<std::uint64_t>(i), object);
      Py_DECREF(object);  // only the cache holds it: evictable below
      PyObject* key = PyLong_FromLong(i);
      PyObject* value = PyLong_FromLong(1000000 + i);
      PyDict_SetItem(dict, key, value);
      Py_DECREF(value);
      dict_keys.push_back(key);
    }
    const double get = nsPerCall(rounds, [&](long i) {
      PyObject* object = cache.get(1, keys[i & mask]);
      Py_DECREF(object);
      return reinterpret_cast<std::intptr_t>(object);
    });
    const double peer = nsPerCall(rounds, [&](long i) {
      return reinterpret_cast<std::intptr_t>(PyDict_GetItem(dict, dict_keys[keys[i & mask]]));
    });
    report("LangCache::get hit (10^5 cached)", get, peer, "dict lookup");

    // Adds at capacity, each evicting.
    const long adds = rounds / 4;
    const double add = nsPerCall(adds, [&](long i) {
      PyObject* object = PyLong_FromLong(5000000 + i);
      cache.add(2, static_cast<std::uint64_t>(i), object);
      Py_DECREF(object);
      return 1;
    });
    const double dict_add = nsPerCall(adds, [&](long i) {
      PyObject* object = PyLong_FromLong(5000000 + i);
      PyObject* key = PyLong_FromLong(kObjects + i);
      PyDict_SetItem(dict, key, object);
      PyDict_DelItem(dict, dict_keys[i % kObjects]);
      Py_SETREF(dict_keys[i % kObjects], key);
      Py_DECREF(object);
      return 1;
    });
    std::printf("(cache size %llu, slots %zu after the adds)\n", static_cast<unsigned long long>(cache.size()),
                cache.getSlotCount());
    report("LangCache::add with eviction (10^5 cached)", add, dict_add, "dict insert + delete");
    for (PyObject* key : dict_keys) Py_DECREF(key);
    Py_DECREF(dict);
  }

  {
    // An autocommit pass over 100 unmodified fixtures (no lock files: the
    // bench runs without the locking package).
    const auto root = std::filesystem::temp_directory_path() / ("kvl-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    kvl::LockFlags no_lock;
    no_lock.no_lock = true;
    {
      kvl::Workspace ws(root.string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, nullptr, no_lock);
      std::vector<kvl::swine_ptr<kvl::Fixture>> fixtures;
      for (int i = 0; i < 100; ++i) {
        fixtures.push_back(ws.getFixtureEx(kvl::PrefixName("p" + std::to_string(i)), kvl::AccessType::READ_WRITE));
      }
      const long passes = rounds / 100;
      const double pass = nsPerCall(passes, [&](long) {
        std::int64_t n = 0;
        for (auto& fixture : fixtures) n += static_cast<std::int64_t>(fixture->autoCommit().size());
        return n;
      });
      PyObject* dict = PyDict_New();
      std::vector<PyObject*> dict_keys;
      for (int i = 0; i < 100; ++i) {
        dict_keys.push_back(PyLong_FromLong(i));
        PyDict_SetItem(dict, dict_keys.back(), Py_None);
      }
      const double peer = nsPerCall(passes, [&](long) {
        std::intptr_t n = 0;
        for (PyObject* key : dict_keys) n += reinterpret_cast<std::intptr_t>(PyDict_GetItem(dict, key));
        return n;
      });
      report("autocommit pass, 100 unmodified fixtures", pass, peer, "100 dict lookups");
      for (PyObject* key : dict_keys) Py_DECREF(key);
      Py_DECREF(dict);
      fixtures.clear();
      ws.close();
    }
    std::filesystem::remove_all(root);
  }
  Py_FinalizeEx();
  return 0;
}

// The statistics functions: get_prefix_stats, get_storage_stats,
// get_slab_metrics, get_cache_stats, get_lang_cache_stats, get_type_stats,
// and set_cache_size, the one that changes something (the page cache's
// capacity, at once).
//
// Every result is a new dict whose keys come in a fixed order (callers and
// tests read them by position as well as by name). The figures are read
// under the locks of the caches that own them, one at a time: each figure is
// consistent by itself, the dict is no single snapshot of them.
//
// All run under the API lock (lockedEntry); none changes persisted data.
#include "bindings/python/module/functions/StatisticsFunctions.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "bindings/python/module/functions/PrefixArgs.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/memory/cache/CacheRecycler.hpp"
#include "core/memory/alloc/MetaAllocator.hpp"
#include "core/memory/cache/Prefix.hpp"
#include "core/memory/alloc/SlabAllocator.hpp"
#include "core/pools/RC_LimitedStringPool.hpp"
#include "core/storage/BaseStorage.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/class/ContentIndex.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

// Thrown with the Python error set; caught by dictOf, which returns null and
// leaves the error for runSafe to report.
struct PythonErrorSet {};

// A dict filled key by key; every failed step throws PythonErrorSet.
class DictBuilder {
public:
  DictBuilder() : m_dict(PyDict_New()) { check(static_cast<bool>(m_dict)); }

  // Takes over the caller's reference to value and accepts null as "could not be created". That is
  // why calls such as add(key, PyLong_From...) need no test of their own.
  void add(const char* key, PyObject* value) {
    check(value != nullptr);
    const int rc = PyDict_SetItemString(m_dict.get(), key, value);
    // PyDict_SetItemString keeps a reference of its own, so this one is dropped. It happens before
    // the result is checked, as a throw would otherwise leak the value.
    Py_DECREF(value);
    check(rc == 0);
  }
  // For keys that are not text. Key and value are both newly made by the caller, so if one is null
  // the other has to be released before the throw.
  void add(PyObject* key, PyObject* value) {
    if (!key) {
      // Both may have failed, so the value is allowed to be null here.
      Py_XDECREF(value);
      check(false);
    }
    if (!value) {
      Py_DECREF(key);
      check(false);
    }
    const int rc = PyDict_SetItem(m_dict.get(), key, value);
    Py_DECREF(key);
    Py_DECREF(value);
    check(rc == 0);
  }
  void addUnsigned(const char* key, std::uint64_t value) { add(key, PyLong_FromUnsignedLongLong(value)); }
  void addBool(const char* key, bool value) { add(key, PyBool_FromLong(value)); }
  void addText(const char* key, const std::string& value) {
    add(key, PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
  }
  void addOptionalText(const char* key, const std::optional<std::string>& value) {
    if (value) {
      addText(key, *value);
    } else {
      // The key is entered even without a value, as None, which keeps the positions of the keys
      // after it. The new reference makes up for the one add drops.
      add(key, Py_NewRef(Py_None));
    }
  }
  // One key whose value is {inner: value}.
  void addSingle(const char* key, const char* inner, PyObject* value) {
    // With key "gc0", inner "size" and value 3 the entry becomes "gc0": {"size": 3}. If a step
    // throws, nested frees its own dict.
    DictBuilder nested;
    nested.add(inner, value);
    add(key, nested.release());
  }

  // Leaves the builder without a dict, so it has to be the last call on it.
  PyObject* release() noexcept { return m_dict.steal(); }

private:
  static void check(bool ok) {
    // Unwinding destroys the builders on the way, and with them their half-filled dicts.
    if (!ok) throw PythonErrorSet();
  }

  shared_py_object m_dict;
};

// The dict `build` returns, or null with the Python error set.
template <typename F>
PyObject* dictOf(F&& build) {
  // Catches only PythonErrorSet. Other exceptions, such as an InputException, pass through to the
  // surrounding lockedEntry.
  try {
    return build();
  } catch (const PythonErrorSet&) {
    return nullptr;
  }
}

// Name, UUID and page size stand at the top level; each subsystem gets a nested dict, so figures
// with the same key, such as the two "size" entries, do not collide.
PyObject* prefixStats(Fixture& fixture) {
  DictBuilder result;
  result.addText("name", fixture.getPrefixName().get());
  result.addUnsigned("uuid", fixture.getUUID());
  result.addUnsigned("dp_size", fixture.getPrefix().getPageSize());
  const GC0* gc0 = fixture.getGC0();
  // A fixture may have no GC0; its count is then given as 0 and the key stays in place.
  result.addSingle("gc0", "size", PyLong_FromUnsignedLongLong(gc0 ? gc0->getLiveCount() : 0));
  result.addSingle("string_pool", "size", PyLong_FromUnsignedLongLong(fixture.getStringPool().size()));
  result.addSingle("data_masking", "enabled", PyBool_FromLong(fixture.getDataMaskingState() != nullptr));
  result.addSingle("data_filter", "enabled", PyBool_FromLong(fixture.getDataFilterState() != nullptr));
  DictBuilder cache;
  // The key names in this part come from the prefix itself. They go into a nested dict, where they
  // can't overwrite the keys above.
  fixture.getPrefix().getStats(
      [&](const std::string& name, std::uint64_t value) { cache.addUnsigned(name.c_str(), value); });
  result.add("cache", cache.release());
  return result.release();
}

PyObject* storageStats(Fixture& fixture) {
  Prefix& prefix = fixture.getPrefix();
  // Pages changed in the cache and not committed yet: the storage does not
  // count them, the total reported here does.
  const std::uint64_t uncommitted = prefix.getDirtySize();
  DictBuilder result;
  // Always present, and the only key when the prefix has no storage.
  result.addUnsigned("dp_size_uncommited", uncommitted);
  if (BaseStorage* storage = prefix.getStorage()) {
    storage->getStats([&](const std::string& name, std::uint64_t value) {
      // Only dp_size_total is adjusted: with 100 reported by the storage and 8 uncommitted it
      // becomes 108. The count was read once above, so the total and dp_size_uncommited agree with
      // each other.
      result.addUnsigned(name.c_str(), name == "dp_size_total" ? value + uncommitted : value);
    });
  }
  return result.release();
}

PyObject* slabMetrics(Fixture& fixture) {
  DictBuilder result;
  // Each slab gets a dict of its own, filed under its number as a Python int and not as text:
  // callers look up 0, not "0".
  fixture.forEachSlab([&](const SlabAllocator& slab, std::uint32_t number) {
    DictBuilder entry;
    entry.addUnsigned("size", slab.getSlabSize());
    entry.addUnsigned("admin_space_size", slab.getAdminSpaceSize(true));
    entry.addUnsigned("remaining_capacity", slab.getRemainingCapacity());
    entry.addUnsigned("max_alloc_size", slab.getMaxAllocSize());
    result.add(PyLong_FromUnsignedLong(number), entry.release());
  });
  return result.release();
}

// Mixes figures from three owners: the deferred frees summed over the workspace's fixtures, the
// size of the language cache, and the page cache's size, capacity and priorities.
PyObject* cacheStats(Workspace& workspace) {
  std::uint64_t deferred = 0;
  workspace.forEachFixture([&](const Fixture& fixture) {
    deferred += fixture.getMetaAllocator().getDeferredFreeCount();
    return true;
  });
  const std::uint64_t langCacheSize = workspace.getLangCache()->size();
  CacheRecycler& pages = workspace.getPageCache();
  DictBuilder result;
  result.addUnsigned("size", pages.size());
  DictBuilder priorities;
  const std::vector<std::uint64_t> sizes = pages.getPrioritySizes();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Keys are made from the position: three sizes give P0, P1 and P2. The temporary string lives
    // until the call returns, long enough for its c_str.
    priorities.addUnsigned(("P" + std::to_string(i)).c_str(), sizes[i]);
  }
  result.add("P_size", priorities.release());
  result.addUnsigned("capacity", pages.getCapacity());
  result.addUnsigned("deferred_free_count", deferred);
  result.addUnsigned("lang_cache_size", langCacheSize);
  return result.release();
}

// The fixture passed in must be the one cls was found in, since prefix and uuid are taken from it
// and not from the class.
PyObject* typeStats(object_model::Class& cls, Fixture& fixture) {
  DictBuilder result;
  result.addText("name", cls.getName());
  result.addOptionalText("module", cls.tryGetModuleName());
  result.addOptionalText("type_id", cls.tryGetTypeId());
  result.addText("prefix", fixture.getPrefixName().get());
  result.addUnsigned("uuid", fixture.getUUID());
  result.addUnsigned("address", cls.getAddress());
  result.addUnsigned("class_ref", cls.getClassRef());
  result.addUnsigned("fields", cls.getFieldCount());
  result.addUnsigned("instances", cls.getInstanceCount());
  result.addBool("immutable", cls.isImmutable());
  result.addBool("intern", cls.isIntern());
  result.addBool("singleton", cls.isSingleton());
  result.addBool("no_default_tags", cls.isNoDefaultTags());
  result.addBool("no_cache", cls.isNoCache());
  result.addBool("access_control", cls.isAccessControlled());
  DictBuilder refs;
  const auto& header = cls.getRecord()->header();
  refs.addUnsigned("tags", header.getTagRefs());
  refs.addUnsigned("objects", header.getObjectRefs());
  result.add("ref_counts", refs.release());
  // The content_index key exists only for intern types, so callers have to expect it to be
  // missing. An intern type without an index yet reports 0, and the index is not asked for in that
  // case.
  if (cls.isIntern()) {
    const std::uint64_t entries = cls.hasContentIndex() ? cls.getContentIndex().size() : 0;
    result.addSingle("content_index", "size", PyLong_FromUnsignedLongLong(entries));
  }
  return result.release();
}

// Looks for the type's class in one prefix first: the one named by the caller, else the one the
// type declares, else the current one. Only when the caller named none does the search go on to
// the other open prefixes.
PyObject* tryGetTypeStats(PyObject* typeArg, const char* prefixName) {
  // The cast for isMemoType holds only for type objects, so PyType_Check has to stay first.
  if (!PyType_Check(typeArg) || !isMemoType(reinterpret_cast<PyTypeObject*>(typeArg))) {
    THROWF(InputException) << "type must be a kovrel memo type";
  }
  auto* type = reinterpret_cast<PyTypeObject*>(typeArg);
  Workspace& workspace = PyWorkspace::getWorkspace();
  swine_ptr<Fixture> fixture;
  if (prefixName) {
    fixture = workspace.getFixture(PrefixName(prefixName), AccessType::READ_ONLY);
  } else if (const MemoTypeDecoration* decoration = PyTypeManager::get().tryGetMemoTypeDecoration(type);
             decoration && !decoration->m_prefixName.isNull()) {
    fixture = workspace.getFixture(decoration->m_prefixName, AccessType::READ_ONLY);
  } else {
    fixture = workspace.getCurrentFixture();
  }
  // Refreshed before the lookup, so that the class is searched for in the prefix's latest known
  // state. The fallback loop does the same for each prefix it tries.
  fixture->refreshIfNeeded();
  std::shared_ptr<object_model::Class> cls = object_model::getClassFactory(*fixture).tryGetExistingType(type);
  // A named prefix is binding: if the type is not there, the call fails and no other prefix is
  // tried. A prefix declared by the type does not bind in this way.
  if (!cls && !prefixName) {
    // A type kept in another open prefix only: the first one that has it.
    std::vector<std::uint64_t> others;
    workspace.forEachFixture([&](const Fixture& other) {
      // Only UUIDs are gathered during the walk; the refreshes and lookups follow once it is over.
      // The prefix already searched is left out.
      if (other.getUUID() != fixture->getUUID()) others.push_back(other.getUUID());
      return true;
    });
    for (const std::uint64_t uuid : others) {
      swine_ptr<Fixture> other = workspace.tryGetFixture(uuid);
      // The fixture is looked up again by UUID and may no longer be found, in which case the next
      // one is tried.
      if (!other) continue;
      other->refreshIfNeeded();
      cls = object_model::getClassFactory(*other).tryGetExistingType(type);
      if (cls) {
        // Has to change along with cls, or the stats would give the name and UUID of the prefix
        // where the type was not found.
        fixture = other;
        break;
      }
    }
  }
  if (!cls) THROWF(InputException) << "Class not found: " << type->tp_name;
  // The exceptions above are raised outside dictOf; from here on only a failure to build the dict
  // turns into a null result.
  return dictOf([&] { return typeStats(*cls, *fixture); });
}

}  // namespace

PyObject* kvl_get_prefix_stats(PyObject*, PyObject* args, PyObject* kwargs) {
  return lockedEntry([&]() -> PyObject* {
    // The arguments are parsed inside lockedEntry because finding the prefix needs the workspace.
    // The pointer keeps the fixture alive until the dict is complete.
    const swine_ptr<Fixture> fixture = getPrefixFromArgs(PyWorkspace::getWorkspace(), args, kwargs, "prefix");
    // A read-only prefix another process wrote: its string pool as of now.
    fixture->refreshIfNeeded();
    return dictOf([&] { return prefixStats(*fixture); });
  });
}

PyObject* kvl_get_storage_stats(PyObject*, PyObject* args, PyObject* kwargs) {
  return lockedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = getPrefixFromArgs(PyWorkspace::getWorkspace(), args, kwargs, "prefix");
    return dictOf([&] { return storageStats(*fixture); });
  });
}

PyObject* kvl_get_slab_metrics(PyObject*, PyObject*) {
  return lockedEntry([&]() -> PyObject* { 
    // Takes no prefix argument: the figures are those of the current prefix, so the result changes
    // when another prefix becomes current.
    const swine_ptr<Fixture> fixture = PyWorkspace::getWorkspace().getCurrentFixture();
    return dictOf([&] { return slabMetrics(*fixture); });
  });
}

PyObject* kvl_set_cache_size(PyObject*, PyObject* args) {
  Py_ssize_t bytes = 0;
  if (!PyArg_ParseTuple(args, "n:set_cache_size", &bytes)) {
    // Only a TypeError gets the module's own text. An int too large for Py_ssize_t, such as 2**70,
    // raises OverflowError, and that error is left as it is.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) PyErr_SetString(PyExc_TypeError, "Invalid argument type");
    return nullptr;
  }
  // Read as unsigned, a negative size would become a capacity of some
  // exabytes: the cache would never evict again.
  if (bytes < 0) {
    PyErr_SetString(PyExc_ValueError, "Cache size must not be negative");
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* {
    // The cast can't change the value, as negative sizes were refused above. Zero passes that test
    // and is handed on.
    PyWorkspace::getWorkspace().setCacheSize(static_cast<std::uint64_t>(bytes));
    Py_RETURN_NONE;
  });
}

PyObject* kvl_get_cache_stats(PyObject*, PyObject*) {
  return lockedEntry([&]() -> PyObject* { return dictOf([&] { return cacheStats(PyWorkspace::getWorkspace()); }); });
}

PyObject* kvl_get_lang_cache_stats(PyObject*, PyObject*) {
  return lockedEntry([&]() -> PyObject* {
    // The shared pointer keeps the cache alive during the call, and size and capacity are read
    // from the same cache.
    const std::shared_ptr<LangCache> cache = PyWorkspace::getWorkspace().getLangCache();
    return dictOf([&] {
      DictBuilder result;
      result.addUnsigned("size", cache->size());
      result.addUnsigned("capacity", cache->getCapacity());
      return result.release();
    });
  });
}

PyObject* kvl_get_type_stats(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"type", "prefix", nullptr};
  PyObject* type = nullptr;
  const char* prefixName = nullptr;
  // The s format accepts only a str without zero bytes, so prefix=None is refused and has to be
  // left out instead. The pointer refers to text owned by the argument, which outlives this call.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|s:get_type_stats", const_cast<char**>(keywords), &type,
                                   &prefixName)) {
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* { return tryGetTypeStats(type, prefixName); });
}

}  // namespace kvl::python

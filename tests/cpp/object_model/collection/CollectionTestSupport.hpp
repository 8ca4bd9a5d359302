// Test support for the persistent collections: stand-in Python types for
// List, Tuple, ByteArray, Set, Dict, WeakSet and Index (the module's own types come later), each an
// object holding its engine collection, bound through the collection
// binding and the type manager; and a prefix file with its collector (GC0)
// and a language cache, committed, closed and reopened at will.
#pragma once

#include <Python.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/memory/alloc/SlabAllocator.hpp"
#include "object_model/bytearray/ByteArray.hpp"
#include "object_model/collection/CollectionKinds.hpp"
#include "object_model/dict/Dict.hpp"
#include "object_model/index/Index.hpp"
#include "object_model/list/List.hpp"
#include "object_model/prefix/ObjectModelInitializer.hpp"
#include "object_model/set/Set.hpp"
#include "object_model/set/WeakSet.hpp"
#include "object_model/tuple/Tuple.hpp"
#include "support/TempDir.hpp"
#include "workspace/GC0.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/Workspace.hpp"
#include "workspace/AtomicContext.hpp"

namespace kvl::test {

namespace om = kvl::object_model;
using python::shared_py_object;

// The Python object of a stand-in type: the engine collection it owns.
struct StandInObject {
  PyObject_HEAD void* payload;
  void (*close)(void*);
};

template <typename T>
struct StandInType {
  static PyTypeObject* type() {
    static PyTypeObject* made = [] {
      static std::string name = std::string("standin.") + T::kName;
      static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
                                    {Py_tp_richcompare, reinterpret_cast<void*>(&richcompare)},
                                    {0, nullptr}};
      static PyType_Spec typeShape = {name.c_str(), sizeof(StandInObject), 0, Py_TPFLAGS_DEFAULT, slots};
      return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&typeShape));
    }();
    return made;
  }
  static void dealloc(PyObject* self) {
    auto* object = reinterpret_cast<StandInObject*>(self);
    if (object->payload) object->close(object->payload);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
  }
  // == and != by the collection's equality against its own kind; against
  // anything else as the built-in sequence of its items (a list or a tuple).
  static PyObject* richcompare(PyObject* a, PyObject* b, int op) {
    T* x = of(a);
    if (!x || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
    try {
      if constexpr (requires { x->equals(*x); }) {
        if (T* y = of(b)) return PyBool_FromLong((op == Py_EQ) == x->equals(*y));
      }
      if constexpr (requires { x->getItem(0); x->index(a); }) {
        shared_py_object items(PyList_New(0));
        for (std::uint64_t i = 0; i < x->size(); ++i) PyList_Append(items.get(), x->getItem(i).get());
        if constexpr (T::kStorageClass == om::StorageClass::KVL_TUPLE) {
          items = shared_py_object(PyList_AsTuple(items.get()));
        }
        return PyObject_RichCompare(items.get(), b, op);
      }
      Py_RETURN_NOTIMPLEMENTED;
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
      return nullptr;
    }
  }
  // A new Python object owning the collection.
  static shared_py_object wrap(std::unique_ptr<T> collection) {
    PyObject* self = PyType_GenericAlloc(type(), 0);
    auto* object = reinterpret_cast<StandInObject*>(self);
    object->payload = collection.release();
    object->close = [](void* p) { delete static_cast<T*>(p); };
    return shared_py_object(self);
  }
  static T* of(PyObject* object) {
    if (!object || Py_TYPE(object) != type()) return nullptr;
    return static_cast<T*>(reinterpret_cast<StandInObject*>(object)->payload);
  }
  static void install(bindings::TypeId id) {
    om::CollectionBinding binding;
    binding.wrap = [](const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access) {
      return wrap(std::make_unique<T>(fixture, address, access)).steal();
    };
    binding.extract = [](PyObject* object) -> void* { return of(object); };
    if constexpr (requires(T & t) { t.setObserver(nullptr); }) {
      binding.observe = [](PyObject* object, std::function<void(bool)> pendingChange) {
        of(object)->setObserver(std::move(pendingChange));
      };
    }
    om::setCollectionBinding(T::kStorageClass, binding);
    python::PyTypeManager::get().registerType(id, type());
  }
};

using PyList = StandInType<om::List>;
using PyTuple = StandInType<om::Tuple>;
using PyByteArray = StandInType<om::ByteArray>;
using PySet = StandInType<om::Set>;
using PyDict = StandInType<om::Dict>;
using PyWeakSet = StandInType<om::WeakSet>;
using PyIndex = StandInType<om::Index>;

// Installs the stand-in types once (GIL held).
inline void installStandInCollections() {
  static const bool done = [] {
    PyList::install(bindings::TypeId::KVL_LIST);
    PyTuple::install(bindings::TypeId::KVL_TUPLE);
    PyByteArray::install(bindings::TypeId::KVL_BYTES_ARRAY);
    PySet::install(bindings::TypeId::KVL_SET);
    PyDict::install(bindings::TypeId::KVL_DICT);
    PyWeakSet::install(bindings::TypeId::KVL_WEAK_SET);
    PyIndex::install(bindings::TypeId::KVL_INDEX);
    // The collector's rows, before any open collects.
    om::registerCollectionGC0Rows();
    om::registerCollectionAtomicTypes();
    return true;
  }();
  (void)done;
}

// Prefix files of a workspace in a temporary folder, each with its
// collector (catalogued under "GC0", as the object-model initializer will),
// committed, closed and reopened at will; or, given the object model's
// initializer, with classes and memo objects too. GIL held by the caller.
class CollectionStore {
public:
  explicit CollectionStore(Workspace::FixtureInitializer initializer = &initialize) {
    installStandInCollections();
    m_ws = std::make_shared<Workspace>(m_dir.path().string(), std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt, std::move(initializer));
  }
  ~CollectionStore() {
    if (m_ws) m_ws->close();
  }

  swine_ptr<Fixture> fixture(const std::string& name = "a") {
    return m_ws->getFixtureEx(PrefixName(name), AccessType::READ_WRITE);
  }
  const std::shared_ptr<Workspace>& workspace() const { return m_ws; }

  void commit(const std::string& name = "a") {
    const swine_ptr<Fixture> f = fixture(name);
    f->onUpdated();
    f->commit();
  }
  // Every Python object of the prefix must be gone: the open collects.
  void reopen(const std::string& name = "a") {
    commit(name);
    m_ws->close(PrefixName(name));
  }
  std::uint64_t bytesInUse(const std::string& name = "a") {
    std::uint64_t total = 0;
    fixture(name)->forEachSlab([&](const SlabAllocator& slab, std::uint32_t) {
      total += slab.getSlabSize() - slab.getRemainingCapacity();
    });
    return total;
  }

private:
  static void initialize(swine_ptr<Fixture>& fixture, bool, bool readOnly, bool isView) {
    if (isView) return;
    ObjectCatalogueMap& catalogue = fixture->getObjectCatalogue();
    const auto node = catalogue.find("GC0");
    if (node == catalogue.end()) {
      GC0& gc0 = fixture->createGC0();
      catalogue.insert("GC0", gc0.getAddress());
    } else {
      GC0& gc0 = fixture->openGC0(catalogue.value(node), readOnly);
      if (!readOnly) gc0.collect();
    }
  }

  TempDir m_dir;
  std::shared_ptr<Workspace> m_ws;
};

}  // namespace kvl::test

// The collections as members (Parts of the member layer): one row per
// collection storage class that lets the member converters, the unload
// table and the release table reach a collection without knowing its type.
//
// Each row joins two halves:
//   - the engine half, filled by the collection's own code on first use
//     (CollectionKindOps::of<T>): open an existing collection on the heap,
//     close it (its GC0 step decides a drop), its fixture, address, counts,
//     move and drop;
//   - the Python half, installed by the layer of Python collection types
//     (setCollectionBinding): wrap a collection opened at an address into a
//     new Python object, and find the engine collection inside a Python
//     object of the kind. Until it is installed, collection members can be
//     written from built-in lists and tuples but not read back.
//
// Member rows built on them (Member.cpp, UnloadMember.cpp):
//   convertCollectionReference  a persistent collection stored as a member:
//       same prefix: one more object reference, the word is its address;
//       another prefix and unreferenced there: moved here first (moveTo),
//       then the same; another prefix and referenced there: InputException
//       "<Name> referenced in another prefix cannot be stored here".
//   the loaders (PyToolkit::unloadList and its kin) read them back through
//       the binding's wrap.
//   releaseCollection  one object reference less; the collection is dropped
//       when nothing persisted refers to it and no Python code holds it.
//
// All calls require the GIL and the API lock; writers the fixture lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>

#include "bindings/python/TypeId.hpp"
#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/address/swine_ptr.hpp"
#include "object_model/value/StorageClass.hpp"

namespace kvl {
class Fixture;
}

namespace kvl::python {
class HashScope;
}

namespace kvl::object_model {

struct CollectionBinding {
  // A new reference to a Python object holding the collection opened at the
  // address (not cached: the caller caches).
  PyObject* (*wrap)(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access) = nullptr;
  // The engine collection inside the object, or null when it is not one.
  void* (*extract)(PyObject* object) = nullptr;
  // Kinds whose Python object is kept alive while the collection holds
  // changes not yet written (the Index): gives a loaded object the
  // callback it calls with true and false (PyToolkit::unloadIndex).
  void (*observe)(PyObject* object, std::function<void(bool)> pendingChange) = nullptr;
};

struct CollectionKindOps {
  const char* name = nullptr;  // "List", "Tuple", "ByteArray", "Set", "Dict", "WeakSet", "Index"
  void* (*open)(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access) = nullptr;
  void (*close)(void* collection) = nullptr;
  swine_ptr<Fixture> (*getFixture)(const void* collection) = nullptr;
  std::uint64_t (*getAddress)(const void* collection) = nullptr;
  bool (*hasRefs)(const void* collection) = nullptr;
  void (*incRef)(void* collection) = nullptr;
  void (*decRef)(void* collection) = nullptr;
  void (*moveTo)(void* collection, const swine_ptr<Fixture>& target) = nullptr;
  // Drops the persisted collection now; the object is left attached to
  // nothing.
  void (*drop)(void* collection) = nullptr;
  // Drops the cached mappings (the atomic sections' detach).
  void (*detach)(void* collection) = nullptr;
  // The fixture, or null when gone (no error).
  swine_ptr<Fixture> (*tryGetFixture)(const void* collection) = nullptr;

  template <typename T>
  static CollectionKindOps of() {
    CollectionKindOps ops;
    ops.name = T::kName;
    ops.open = [](const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access) -> void* {
      return new T(fixture, address, access);
    };
    ops.close = [](void* p) { delete static_cast<T*>(p); };
    ops.getFixture = [](const void* p) { return static_cast<const T*>(p)->getFixture(); };
    ops.getAddress = [](const void* p) { return static_cast<const T*>(p)->getAddress(); };
    ops.hasRefs = [](const void* p) { return static_cast<const T*>(p)->hasRefs(); };
    ops.incRef = [](void* p) { static_cast<T*>(p)->incRef(); };
    ops.decRef = [](void* p) { static_cast<T*>(p)->decRef(); };
    ops.moveTo = [](void* p, const swine_ptr<Fixture>& target) { static_cast<T*>(p)->moveTo(target); };
    ops.drop = [](void* p) { static_cast<T*>(p)->dropNow(); };
    ops.detach = [](void* p) { static_cast<T*>(p)->detach(); };
    ops.tryGetFixture = [](const void* p) { return static_cast<const T*>(p)->tryGetFixture(); };
    return ops;
  }
};

// The Python half of a storage class's row (replacing an earlier one).
void setCollectionBinding(StorageClass storageClass, const CollectionBinding& binding) noexcept;
const CollectionBinding& getCollectionBinding(StorageClass storageClass) noexcept;
// The engine half; InternalException for a storage class without one.
const CollectionKindOps& getCollectionKind(StorageClass storageClass);

// The member rows (see the top of the file).
std::uint64_t convertCollectionReference(const swine_ptr<Fixture>& fixture, StorageClass storageClass,
                                         PyObject* value);
void releaseCollection(const swine_ptr<Fixture>& fixture, StorageClass storageClass, std::uint64_t address);

// The collector's rows (GC0_Ops) of List (14), Tuple (17), ByteArray (25),
// Dict (15), Set (16), Index (22) and WeakSet (33), registered once per
// process: the object-model initializer calls it before the first open
// collects, whose list may name these kinds before any of them is made in
// the process (a row made on first use would come too late). Idempotent.
void registerCollectionGC0Rows();

// The atomic sections' entries (AtomicContext.hpp) of the Python types of
// lists (TypeId 101), tuples (103), byte arrays (109), dicts, sets, indexes
// (108) and weak sets (120): a touched object's collection drops its
// mappings when the section ends or is cancelled.
// Called by the layer that installs the bindings, after installing them.
void registerCollectionAtomicTypes();

// A new persistent List or Tuple of the fixture holding the items of a
// Python list or tuple (as members, recursively), with one object reference
// counted for the member that will hold it: its address.
std::uint64_t makeCollectionFromBuiltin(const swine_ptr<Fixture>& fixture, bindings::TypeId id, PyObject* value,
                                        AccessFlags access);

// A new persistent Set or Dict of the fixture holding the elements or pairs
// of a Python set or dict (as members, recursively), each hashed in the
// scope, with one object reference counted for the member that will hold
// it: its address. What the member services' makeCollection hook runs
// (Member.hpp), installed by the layer that holds the prefix's hash scope.
std::uint64_t makeHashCollectionFromBuiltin(const swine_ptr<Fixture>& fixture, bindings::TypeId id,
                                            PyObject* value, AccessFlags access, python::HashScope& scope);

}  // namespace kvl::object_model

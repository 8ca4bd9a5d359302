/*
 * Lets code that knows only a storage class work on the collection behind it, through two tables
 * indexed by that class: engine operations, built on first use, and Python bindings, filled in at
 * run time. Storing a collection takes it out of its Python object, moves it if it belongs to
 * another prefix, counts a reference and returns its address. Releasing takes the count back, on
 * the cached object when there is one and on a temporary opening otherwise. Built-in lists,
 * tuples, sets and dicts are copied into new collections that start with one reference. Extraction
 * finds nothing until a binding is installed.
 */
#include "object_model/collection/CollectionKinds.hpp"

#include <array>

#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/bytearray/ByteArray.hpp"
#include "object_model/collection/Collection.hpp"
#include "object_model/dict/Dict.hpp"
#include "object_model/list/List.hpp"
#include "object_model/set/Set.hpp"
#include "object_model/tuple/Tuple.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {

using python::PyToolkit;
using python::shared_py_object;

namespace {

// Starts with null function pointers in each slot, so extract is tested before it is called
// throughout this file.
std::array<CollectionBinding, kStorageClassSlots> g_bindings{};

const std::array<CollectionKindOps, kStorageClassSlots>& kinds() {
  // Filled once, on the first call. Slots not assigned here keep a null name, which
  // getCollectionKind reads as "no such kind".
  static const auto table = [] {
    std::array<CollectionKindOps, kStorageClassSlots> t{};
    t[toInt(StorageClass::KVL_LIST)] = CollectionKindOps::of<List>();
    t[toInt(StorageClass::KVL_TUPLE)] = CollectionKindOps::of<Tuple>();
    t[toInt(StorageClass::BYTES_ARRAY)] = CollectionKindOps::of<ByteArray>();
    t[toInt(StorageClass::KVL_SET)] = CollectionKindOps::of<Set>();
    t[toInt(StorageClass::KVL_DICT)] = CollectionKindOps::of<Dict>();
    return t;
  }();
  return table;
}

// The engine collection inside a Python object of the kind.
void* extractCollection(StorageClass storageClass, PyObject* value, const char* name) {
  const CollectionBinding& binding = getCollectionBinding(storageClass);
  // A kind without a binding and an object of the wrong type both end as null, and so raise the
  // same InputException.
  void* collection = binding.extract ? binding.extract(value) : nullptr;
  if (!collection) THROWF(InputException) << "Expected a " << name << " object";
  return collection;
}

}  // namespace

void setCollectionBinding(StorageClass storageClass, const CollectionBinding& binding) noexcept {
  // Replaces the whole slot: pointers left null in the new binding are not filled from the earlier
  // one. The index is not checked, so the class must lie below kStorageClassSlots.
  g_bindings[toInt(storageClass)] = binding;
}

const CollectionBinding& getCollectionBinding(StorageClass storageClass) noexcept {
  return g_bindings[toInt(storageClass)];
}

const CollectionKindOps& getCollectionKind(StorageClass storageClass) {
  const CollectionKindOps& ops = kinds()[toInt(storageClass)];
  if (!ops.name) {
    THROWF(InternalException) << "No collection of storage class " << storageClass << " ("
                              << unsigned{toInt(storageClass)} << ")";
  }
  return ops;
}

std::uint64_t convertCollectionReference(const swine_ptr<Fixture>& fixture, StorageClass storageClass,
                                         PyObject* value) {
  const CollectionKindOps& ops = getCollectionKind(storageClass);
  void* collection = extractCollection(storageClass, value, ops.name);
  const swine_ptr<Fixture> own = ops.getFixture(collection);
  // Prefixes are compared by UUID, not by handle.
  if (own->getUUID() != fixture->getUUID()) {
    // Holders in the source prefix store the old address, which a move would leave pointing at
    // freed storage; so a counted reference there refuses the store before anything is locked or
    // changed.
    if (ops.hasRefs(collection)) throwReferencedElsewhere(ops.name);
    // The move frees the collection's storage in its own prefix, which must
    // be writable and is changed under its lock.
    const FixtureLock sourceLock(own);
    ops.moveTo(collection, fixture);
  }
  // Counted and addressed only after a possible move, because moveTo gives the collection a new
  // record: the count must land in that record, and the member word must be its new address.
  ops.incRef(collection);
  return ops.getAddress(collection);
}

void releaseCollection(const swine_ptr<Fixture>& fixture, StorageClass storageClass, std::uint64_t address) {
  const CollectionKindOps& ops = getCollectionKind(storageClass);
  // Keeps the cached object alive to the end of this function, even after the cache entry is
  // erased below.
  const shared_py_object live(fixture->getLangCacheView().get(address));
  const CollectionBinding& binding = getCollectionBinding(storageClass);
  void* collection = live && binding.extract ? binding.extract(live.get()) : nullptr;
  if (collection) {
    // The object joins the atomic context before its count changes, so the section already knows
    // it when its record is modified.
    if (AtomicContext::isActive()) {
      if (AtomicContext* context = fixture->getAtomicContext()) context->add(address, live.get());
    }
    ops.decRef(collection);
    // Held by the cache and by `live` alone: no Python code holds it.
    if (!ops.hasRefs(collection) && !PyToolkit::isReferencedMoreThan(live.get(), 2)) {
      // For example, a Python reference count of 2 (cache and `live`) drops the collection here,
      // while a variable still holding it makes 3 and leaves both the collection and its cache
      // entry in place.
      ops.drop(collection);
      fixture->getLangCacheView().erase(address);
    }
    return;
  }
  // No Python object holds it, so a temporary engine object is opened on the heap just to change
  // the count. It is owned here and must be closed on the failing path as well.
  void* opened = ops.open(fixture, address, {});
  try {
    ops.decRef(opened);
  } catch (...) {
    ops.close(opened);
    throw;
  }
  // Its GC0 step drops it when nothing refers to it any more.
  ops.close(opened);
}

namespace {

template <StorageClass SC>
void* touchedCollection(PyObject* object) {
  const CollectionBinding& binding = getCollectionBinding(SC);
  return binding.extract ? binding.extract(object) : nullptr;
}

// The storage class is a template parameter, not a capture, so each instantiation yields lambdas
// without state.
template <StorageClass SC>
AtomicTypeOps atomicOps() {
  AtomicTypeOps ops;
  ops.detach = [](PyObject* object) {
    if (void* collection = touchedCollection<SC>(object)) getCollectionKind(SC).detach(collection);
  };
  ops.locate = [](PyObject* object, std::uint64_t& address) -> swine_ptr<Fixture> {
    // Cleared first, so that the caller reads 0 whenever the object holds no collection of this
    // kind.
    address = 0;
    void* collection = touchedCollection<SC>(object);
    if (!collection) return nullptr;
    const CollectionKindOps& kind = getCollectionKind(SC);
    address = kind.getAddress(collection);
    return address ? kind.tryGetFixture(collection) : nullptr;
  };
  return ops;
}

}  // namespace

void registerCollectionGC0Rows() {
  List::getGC0OpIndex();
  Tuple::getGC0OpIndex();
  ByteArray::getGC0OpIndex();
  Set::getGC0OpIndex();
  Dict::getGC0OpIndex();
}

void registerCollectionAtomicTypes() {
  registerAtomicType(TypeId::KVL_LIST, atomicOps<StorageClass::KVL_LIST>());
  registerAtomicType(TypeId::KVL_TUPLE, atomicOps<StorageClass::KVL_TUPLE>());
  registerAtomicType(TypeId::KVL_BYTES_ARRAY, atomicOps<StorageClass::BYTES_ARRAY>());
  registerAtomicType(TypeId::KVL_SET, atomicOps<StorageClass::KVL_SET>());
  registerAtomicType(TypeId::KVL_DICT, atomicOps<StorageClass::KVL_DICT>());
}

std::uint64_t makeCollectionFromBuiltin(const swine_ptr<Fixture>& fixture, bindings::TypeId id, PyObject* value,
                                        AccessFlags access) {
  if (id == TypeId::LIST) {
    List list(fixture, access);
    try {
      const std::size_t n = PyToolkit::length(value);
      for (std::size_t i = 0; i < n; ++i) list.append(PyToolkit::getItem(value, i).get());
    } catch (...) {
      // Gives up the items appended so far; the list has no reference yet when it goes out of
      // scope.
      list.clear();
      throw;
    }
    // Counted before `list` is destroyed at the return: with no reference, the collector could
    // drop the new collection along with the local object.
    list.incRef();
    return list.getAddress();
  }
  if (id == TypeId::TUPLE) {
    const std::size_t n = PyToolkit::length(value);
    // The length is narrowed to 32 bits below: 0xFFFFFFFF still fits, but 0x100000000 would wrap
    // to 0.
    if (n > 0xFFFFFFFFu) THROWF(InputException) << "Failed to create tuple";
    Tuple tuple(fixture, static_cast<std::uint32_t>(n), access);
    for (std::size_t i = 0; i < n; ++i) tuple.setItem(i, PyToolkit::getItem(value, i).get());
    tuple.incRef();
    return tuple.getAddress();
  }
  THROWF(InternalException) << "Value of TypeID: " << toInt(id) << " cannot be converted to a member";
  __builtin_unreachable();
}

namespace {

std::uint64_t hashOf(python::HashScope& scope, PyObject* value) {
  const std::int64_t hash = python::getPyHash(scope, value);
  // A result of -1 is an error only while a Python exception is pending; otherwise it is a hash
  // like the others and becomes 0xFFFFFFFFFFFFFFFF.
  if (hash == -1 && PyErr_Occurred()) PyToolkit::throwErrorWithPyErrorCheck("Unable to hash a key: ", "no hash");
  return static_cast<std::uint64_t>(hash);
}

}  // namespace

std::uint64_t makeHashCollectionFromBuiltin(const swine_ptr<Fixture>& fixture, bindings::TypeId id,
                                            PyObject* value, AccessFlags access, python::HashScope& scope) {
  if (id == TypeId::SET) {
    Set set(fixture, access);
    try {
      const shared_py_object items(PyObject_GetIter(value));
      if (!items) PyToolkit::throwErrorWithPyErrorCheck("Unable to read a set: ", "no iterator");
      while (const shared_py_object item{PyIter_Next(items.get())}) set.append(hashOf(scope, item.get()), item.get());
      // PyIter_Next returns null both at the end and on failure; only the pending exception tells
      // a finished set from one read in part.
      if (PyErr_Occurred()) PyToolkit::throwErrorWithPyErrorCheck("Unable to read a set: ", "no item");
    } catch (...) {
      set.clear();
      throw;
    }
    set.incRef();
    return set.getAddress();
  }
  if (id == TypeId::DICT) {
    Dict dict(fixture, access);
    try {
      PyObject* key = nullptr;
      PyObject* item = nullptr;
      Py_ssize_t at = 0;
      while (PyDict_Next(value, &at, &key, &item)) {
        // Borrowed from the dict; member creation may run Python code.
        const shared_py_object heldKey = shared_py_object::borrow(key);
        const shared_py_object heldItem = shared_py_object::borrow(item);
        dict.setItem(hashOf(scope, heldKey.get()), heldKey.get(), heldItem.get());
      }
    } catch (...) {
      dict.clear();
      throw;
    }
    dict.incRef();
    return dict.getAddress();
  }
  THROWF(InternalException) << "Value of TypeID: " << toInt(id) << " cannot be converted to a member";
  __builtin_unreachable();
}

}  // namespace kvl::object_model

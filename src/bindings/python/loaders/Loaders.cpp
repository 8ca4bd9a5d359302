// The loaders of PyToolkit (PyToolkit.hpp): persisted objects as Python
// objects, through the fixture's language cache.
//
// The cache is keyed by address alone, while an address outlives the object
// stored at it: a deleted object's address is given to the next object, and
// a weak reference whose object is gone caches its MemoExpiredRef under
// that address. So a cached entry is taken only for what it stands for:
//   - a memo object still stored (materialized, not dropped): the object at
//     the address; a load asking for another instance id gets nothing (the
//     asker's id is the stale one);
//   - a memo object that was dropped or destroyed: stale, evicted, and the
//     address loaded from storage;
//   - a MemoExpiredRef: the answer to its own weak reference only; a load of
//     the object passes it over and the object loaded replaces it;
// and a weak reference resolves to an object of its own instance id only.
#include "bindings/python/loaders/Loaders.hpp"

#include "bindings/python/ApiLock.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/WeakRefObjects.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/collection/CollectionKinds.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectRecord.hpp"
#include "object_model/object/o_immutable_object.hpp"
#include "object_model/object/o_object.hpp"
#include "object_model/value/MemberRecords.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::python {

using object_model::Class;
using object_model::ClassFactory;
using object_model::getMemoObjectServices;
using object_model::Object;
using object_model::ObjectRecord;
using object_model::StorageClass;

namespace {

ImmutableObjectLoaders g_immutable;

constexpr std::uint64_t kInstanceIdMask = 0x3FFF;

[[noreturn]] void throwDeleted() {
  THROWF(InputException) << "Invalid UUID or object has been deleted";
  __builtin_unreachable();
}

const ImmutableObjectLoaders& immutableLoaders() {
  if (!g_immutable.open) THROWF(InternalException) << "Immutable objects cannot be loaded: none installed";
  return g_immutable;
}

// What a cached Python object stands for, as seen from an address.
struct CachedView {
  enum Kind { kObject, kGone, kExpiredRef, kOther } kind = kOther;
  std::uint64_t uniqueAddress = 0;  // kObject, kExpiredRef
};

CachedView viewOf(PyObject* cached) {
  CachedView view;
  if (MemoExpiredRefObject_Check(cached)) {
    view.kind = CachedView::kExpiredRef;
    view.uniqueAddress = reinterpret_cast<MemoExpiredRefObject*>(cached)->uniqueAddress;
    return view;
  }
  const auto& services = getMemoObjectServices();
  if (Object* object = services.objectOf ? services.objectOf(cached) : nullptr) {
    view.kind = object->isMaterialized() ? CachedView::kObject : CachedView::kGone;
    if (object->isMaterialized()) view.uniqueAddress = object->getUniqueAddress();
    return view;
  }
  if (PyToolkit::isImmutableObject(cached) && g_immutable.uniqueAddressOf) {
    view.uniqueAddress = g_immutable.uniqueAddressOf(cached);
    view.kind = view.uniqueAddress != 0 ? CachedView::kObject : CachedView::kGone;
  }
  return view;
}

// The allocation of a memo object's image starting at the address (realm
// 1), or none: addresses come from user text too (object ids), so an
// address in another realm is absent, not an error.
std::optional<PyToolkit::Allocation> findImage(Fixture& fixture, std::uint64_t address) {
  std::uint64_t size = 0;
  try {
    if (!fixture.getAllocator().isAllocated(address, object_model::ObjectRecord::kRealm, &size)) return std::nullopt;
  } catch (const BadAddressException&) {
    return std::nullopt;
  }
  return PyToolkit::Allocation{address, size};
}

// The allocation of realm 1 holding the address; none: "Invalid UUID or
// object has been deleted".
PyToolkit::Allocation findHost(Fixture& fixture, std::uint64_t address) {
  try {
    return fixture.getAllocator().findAllocation(address, object_model::ObjectRecord::kRealm);
  } catch (const BadAddressException&) {
    throwDeleted();
  }
}

// The class ref of the image at the address (its allocation `size` bytes),
// the image left mapped in `mapped`, walked when mutable (a mutable image is
// validated here, an immutable one by its own open). An image of another
// instance id than a non-zero `instanceId`: 0 and nothing mapped.
std::uint32_t classOfImage(Fixture& fixture, std::uint64_t address, std::uint64_t size, AccessFlags access,
                           std::uint16_t instanceId, std::optional<ObjectRecord::Mapped>& mapped) {
  mapped.emplace(fixture, address, static_cast<std::uint32_t>(size), access);
  const std::byte* image = mapped->image();
  const auto& base = object_model::o_object_base::at(image);
  if (instanceId != 0 && base.getInstanceId() != instanceId) {
    mapped.reset();
    return 0;
  }
  if (base.isImmutableImage()) return object_model::o_immutable_object::getClassRef(image, image + size);
  return mapped->walk().classRef;
}

// A stored object is built only by a memo type of its own kind: the two
// kinds' instances differ in layout, so an instance of the other kind would
// be written past its end or read as what it is not. The type comes from the
// caller, from the class's binding or from the memo base type (mutable);
// the class factory refuses a binding of the other kind, and this check
// refuses every other way in, such as an immutable object of a class that
// this process never declared.
void checkKindOfType(PyTypeObject* type, const Class& cls, bool immutable) {
  const PyTypeManager& manager = PyTypeManager::get();
  if (immutable ? !manager.isMutableMemoType(type) : !manager.isImmutableMemoType(type)) return;
  if (immutable) {
    THROWF(InputException) << "Cannot load an immutable object of class " << cls.getName() << " as "
                           << PyTypeManager::getTypeName(type)
                           << ", a mutable memo type: declare the class to read its objects";
  }
  THROWF(InputException) << "Cannot load a mutable object of class " << cls.getName() << " as "
                         << PyTypeManager::getTypeName(type) << ", an immutable memo type";
}

// A new Python instance over the image at the address (its allocation
// `size` bytes long), cached unless no_cache: of the given type, else of the
// class's (getLangTypeOfClass). The class pointer is the new object's own
// (moved into it when it takes the loader's mapping).
shared_py_object openInstance(const swine_ptr<Fixture>& fixture, std::uint64_t address, std::uint64_t size,
                              ClassFactory& factory, std::shared_ptr<Class> cls, PyTypeObject* exactType,
                              PyTypeObject* defaultType, AccessFlags access, bool immutable,
                              std::optional<ObjectRecord::Mapped>& mapped) {
  const auto& services = getMemoObjectServices();
  const auto open = immutable ? immutableLoaders().open : services.open;
  if (!open) THROWF(InternalException) << "Memo objects cannot be loaded: no memo types are installed";
  const shared_py_object type(exactType ? Py_NewRef(reinterpret_cast<PyObject*>(exactType))
                                        : reinterpret_cast<PyObject*>(
                                              PyToolkit::getLangTypeOfClass(factory, *cls, defaultType)));
  checkKindOfType(reinterpret_cast<PyTypeObject*>(type.get()), *cls, immutable);
  auto* pyType = reinterpret_cast<PyTypeObject*>(type.get());
  const bool cached = !access[AccessOptions::no_cache] && !cls->isNoCache();
  // The image mapped to find the class is the object's (one mapping and
  // one walk per load); else the size found with the address spares the
  // object asking the allocator for it again.
  shared_py_object instance;
  // The new instance's object when the opening tells it (no objectOf asked).
  Object* made = nullptr;
  // A mapping made with other access options than the object's own stays the
  // loader's.
  if (!immutable && mapped && services.openMapped && access.value() == AccessFlags{}.value()) {
    instance = shared_py_object(services.openMapped(pyType, fixture, std::move(*mapped), std::move(cls), made));
    mapped.reset();
  } else {
    mapped.reset();
    instance = shared_py_object(!immutable && services.openSized
                                    ? services.openSized(pyType, fixture, address, static_cast<std::uint32_t>(size), cls)
                                    : open(pyType, fixture, address, cls, access));
  }
  if (!instance) PyToolkit::throwErrorWithPyErrorCheck("Unable to load a memo object: ", "no object");
  if (cached) {
    fixture->getLangCacheView().add(address, instance.get());
    // A full cache frees the object it evicts, and that dealloc moves the
    // change epoch past the one the new object's member value cache was
    // made at: without this its first read would not offer all its members
    // (a walk over more objects than the cache holds would read each object
    // twice before the pass runs).
    if (!made && !immutable && services.objectOf) made = services.objectOf(instance.get());
    if (made) made->noteLoadedAt(apiEpoch());
  }
  return instance;
}

// The object stored at the address as a new Python instance (the cache
// not consulted: the callers did), or null when no object of that instance
// id is there.
shared_py_object loadStored(const swine_ptr<Fixture>& fixture, std::uint64_t address, ClassFactory& factory,
                            PyTypeObject* defaultType, std::uint16_t instanceId, AccessFlags access,
                            std::optional<PyToolkit::Allocation> allocation) {
  if (!allocation) allocation = findImage(*fixture, address);
  if (!allocation) return {};
  std::optional<ObjectRecord::Mapped> mapped;
  const std::uint32_t classRef = classOfImage(*fixture, address, allocation->second, access, instanceId, mapped);
  if (!mapped) return {};
  const bool immutable = !mapped->walked();
  if (immutable) mapped.reset();
  // The factory's entry of a class open already is read in place (its
  // class pointer copied once, for the object; its type borrowed until
  // openInstance takes a reference, before anything runs that could close
  // the class).
  object_model::ClassTypeEntry opened;
  const object_model::ClassTypeEntry* entry = factory.findOpenByClassRef(classRef);
  if (!entry) [[unlikely]] {
    opened = factory.getTypeByClassRef(classRef, nullptr);
    entry = &opened;
  }
  if (!entry->m_class) THROWF(InternalException) << "Class not found by class ref: " << classRef;
  // The entry carries the type bound to the class, which is what
  // getLangTypeOfClass would look up again: a bound type is passed as the
  // exact one (no second probe of the factory's classes per load).
  return openInstance(fixture, address, allocation->second, factory, entry->m_class, entry->getType(), defaultType,
                      access, immutable, mapped);
}

}  // namespace

void setImmutableObjectLoaders(const ImmutableObjectLoaders& loaders) noexcept { g_immutable = loaders; }
const ImmutableObjectLoaders& getImmutableObjectLoaders() noexcept { return g_immutable; }

// --- memo objects ---------------------------------------------------------------

PyTypeObject* PyToolkit::getLangTypeOfClass(ClassFactory& factory, const Class& cls, PyTypeObject* defaultType) {
  if (PyObject* bound = factory.getLangType(cls)) return reinterpret_cast<PyTypeObject*>(bound);
  if (defaultType) return reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(defaultType)));
  PyTypeObject* base = PyTypeManager::get().getMemoBaseType();
  // A heap base type comes with a reference, a static one without.
  if (!(base->tp_flags & Py_TPFLAGS_HEAPTYPE)) Py_INCREF(base);
  return base;
}

shared_py_object PyToolkit::tryUnloadObject(const swine_ptr<Fixture>& fixture, std::uint64_t address,
                                            ClassFactory& factory, PyTypeObject* defaultType,
                                            std::uint16_t instanceId, AccessFlags access,
                                            std::optional<Allocation> allocation) {
  LangCacheView& cache = fixture->getLangCacheView();
  if (shared_py_object cached{cache.get(address)}) {
    const CachedView view = viewOf(cached.get());
    switch (view.kind) {
      case CachedView::kObject:
        if (instanceId != 0 && (view.uniqueAddress & kInstanceIdMask) != instanceId) return {};
        return cached;
      case CachedView::kGone:
        cached = shared_py_object();
        cache.erase(address);
        break;
      case CachedView::kExpiredRef:
        break;
      case CachedView::kOther:
        return {};
    }
  }
  return loadStored(fixture, address, factory, defaultType, instanceId, access, allocation);
}

shared_py_object PyToolkit::unloadUncachedObject(const swine_ptr<Fixture>& fixture, std::uint64_t address,
                                                 ClassFactory& factory, AccessFlags access) {
  shared_py_object result = loadStored(fixture, address, factory, nullptr, 0, access, std::nullopt);
  if (!result) throwDeleted();
  return result;
}

shared_py_object PyToolkit::unloadObject(const swine_ptr<Fixture>& fixture, std::uint64_t address,
                                         ClassFactory& factory, PyTypeObject* defaultType, std::uint16_t instanceId,
                                         AccessFlags access) {
  shared_py_object result = tryUnloadObject(fixture, address, factory, defaultType, instanceId, access);
  if (!result) throwDeleted();
  return result;
}

shared_py_object PyToolkit::unloadAnyObject(const swine_ptr<Fixture>& fixture, std::uint64_t address,
                                            ClassFactory& factory, PyTypeObject* defaultType,
                                            std::uint16_t instanceId, AccessFlags access) {
  const Allocation host = findHost(*fixture, address);
  shared_py_object object = tryUnloadObject(fixture, host.first, factory, defaultType, instanceId, access, host);
  if (!object) throwDeleted();
  if (address == host.first) return object;
  return unloadEmbeddedObject(fixture, address, factory, defaultType, instanceId, access, object.get(), host);
}

shared_py_object PyToolkit::unloadAnyObject(const swine_ptr<Fixture>& fixture, std::uint64_t address,
                                            const std::shared_ptr<Class>& cls, PyTypeObject* type,
                                            std::uint16_t instanceId, AccessFlags access) {
  const Allocation host = findHost(*fixture, address);
  ClassFactory& factory = object_model::getClassFactory(*fixture);
  shared_py_object object = unloadObjectOfClass(fixture, host.first, cls, type, access, &factory);
  const auto& services = getMemoObjectServices();
  Object* payload = services.objectOf ? services.objectOf(object.get()) : nullptr;
  if (instanceId != 0 && (!payload || (payload->getUniqueAddress() & kInstanceIdMask) != instanceId)) throwDeleted();
  if (address == host.first) return object;
  return unloadEmbeddedObject(fixture, address, factory, type, instanceId, access, object.get(), host);
}

shared_py_object PyToolkit::unloadObjectOfClass(const swine_ptr<Fixture>& fixture, std::uint64_t address,
                                                const std::shared_ptr<Class>& cls, PyTypeObject* type,
                                                AccessFlags access, ClassFactory* factory) {
  LangCacheView& cache = fixture->getLangCacheView();
  if (shared_py_object cached{cache.get(address)}) {
    const auto& services = getMemoObjectServices();
    Object* object = services.objectOf ? services.objectOf(cached.get()) : nullptr;
    if (object && object->isMaterialized() && object->getClassPtr().get() == cls.get()) return cached;
    if (object && !object->isMaterialized()) cache.erase(address);
    // An immutable instance never changes class.
    if (!object && PyToolkit::isImmutableObject(cached.get()) && g_immutable.uniqueAddressOf &&
        g_immutable.uniqueAddressOf(cached.get()) != 0) {
      return cached;
    }
  }
  ClassFactory& classes = factory ? *factory : object_model::getClassFactory(*fixture);
  const std::optional<Allocation> image = findImage(*fixture, address);
  if (!image) throwDeleted();
  std::optional<ObjectRecord::Mapped> mapped;
  const std::uint32_t classRef = classOfImage(*fixture, address, image->second, access, 0, mapped);
  const bool immutable = !mapped->walked();
  if (immutable) mapped.reset();
  // Of the given type; but the class stored in the image wins, and with it
  // the type bound to it when there is one.
  if (cls->getClassRef() == classRef) {
    return openInstance(fixture, address, image->second, classes, cls, type, type, access, immutable, mapped);
  }
  std::shared_ptr<Class> stored = classes.getTypeByClassRef(classRef, nullptr).m_class;
  if (!stored) THROWF(InternalException) << "Class not found by class ref: " << classRef;
  return openInstance(fixture, address, image->second, classes, std::move(stored), nullptr, type, access, immutable,
                      mapped);
}

shared_py_object PyToolkit::unloadEmbeddedObject(const swine_ptr<Fixture>& fixture, std::uint64_t address,
                                                 ClassFactory& factory, PyTypeObject* defaultType,
                                                 std::uint16_t instanceId, AccessFlags access, PyObject* host,
                                                 std::optional<Allocation> hostAllocation) {
  const ImmutableObjectLoaders& loaders = immutableLoaders();
  if (!loaders.embeddedObject) THROWF(InternalException) << "Immutable objects cannot be loaded: none installed";
  shared_py_object view(
      loaders.embeddedObject(fixture, address, factory, defaultType, instanceId, access, host, hostAllocation));
  if (!view) throwErrorWithPyErrorCheck("Unable to load an embedded object: ", "no object");
  return view;
}

shared_py_object PyToolkit::unloadEmbeddedInstance(const swine_ptr<Fixture>& fixture, PyObject* root,
                                                   std::span<const std::byte> member) {
  const ImmutableObjectLoaders& loaders = immutableLoaders();
  if (!loaders.embeddedInstance) THROWF(InternalException) << "Immutable objects cannot be loaded: none installed";
  shared_py_object value(loaders.embeddedInstance(fixture, root, member));
  if (!value) throwErrorWithPyErrorCheck("Unable to load an embedded member: ", "no object");
  return value;
}

// --- collections ------------------------------------------------------------------

namespace {

// The one collection loader: the cached object, else a new one of the
// kind's Python type, cached unless no_cache (or always, for kinds whose
// Python object must stay unique: the Index).
template <StorageClass SC, bool kAlwaysCached = false>
shared_py_object loadCollection(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access,
                                void (*onLoaded)(PyObject* loaded) = nullptr) {
  LangCacheView& cache = fixture->getLangCacheView();
  if (PyObject* cached = cache.get(address)) return shared_py_object(cached);
  const object_model::CollectionBinding& binding = object_model::getCollectionBinding(SC);
  if (!binding.wrap) {
    THROWF(InternalException) << "Collections of storage class " << SC << " cannot be read: no Python type";
  }
  shared_py_object result(binding.wrap(fixture, address, access));
  if (!result) PyToolkit::throwErrorWithPyErrorCheck("Unable to load a collection: ", "no object");
  if (onLoaded) onLoaded(result.get());
  if (kAlwaysCached || !access[AccessOptions::no_cache]) cache.add(address, result.get());
  return result;
}

}  // namespace

shared_py_object PyToolkit::unloadList(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access) {
  return loadCollection<StorageClass::KVL_LIST>(fixture, address, access);
}
shared_py_object PyToolkit::unloadTuple(const swine_ptr<Fixture>& fixture, std::uint64_t address,
                                        AccessFlags access) {
  return loadCollection<StorageClass::KVL_TUPLE>(fixture, address, access);
}
shared_py_object PyToolkit::unloadSet(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access) {
  return loadCollection<StorageClass::KVL_SET>(fixture, address, access);
}
shared_py_object PyToolkit::unloadDict(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access) {
  return loadCollection<StorageClass::KVL_DICT>(fixture, address, access);
}
shared_py_object PyToolkit::unloadByteArray(const swine_ptr<Fixture>& fixture, std::uint64_t address,
                                            AccessFlags access) {
  return loadCollection<StorageClass::BYTES_ARRAY>(fixture, address, access);
}
shared_py_object PyToolkit::unloadWeakSet(const swine_ptr<Fixture>& fixture, std::uint64_t address,
                                          AccessFlags access) {
  return loadCollection<StorageClass::KVL_WEAK_SET>(fixture, address, access);
}

shared_py_object PyToolkit::unloadIndex(const swine_ptr<Fixture>& fixture, std::uint64_t address,
                                        AccessFlags access) {
  return loadCollection<StorageClass::KVL_INDEX, true>(fixture, address, access, [](PyObject* index) {
    const object_model::CollectionBinding& binding = object_model::getCollectionBinding(StorageClass::KVL_INDEX);
    if (binding.observe) binding.observe(index, makePendingChangeCallback(index));
  });
}

std::function<void(bool)> PyToolkit::makePendingChangeCallback(PyObject* index) {
  auto taken = std::make_shared<std::size_t>(0);
  return [index, taken](bool pending) {
    if (pending) {
      Py_INCREF(index);
      ++*taken;
    } else if (*taken > 0) {
      --*taken;
      Py_DECREF(index);
    }
  };
}

// --- weak references --------------------------------------------------------------

namespace {

// The expired reference of (UUID, unique address) for the key: the cached
// one when it is that reference; else a new one, cached unless the key
// stands for a stored object (which a weak reference never resolves to).
shared_py_object expiredRefAt(const swine_ptr<Fixture>& fixture, std::uint64_t key, std::uint64_t prefixUUID,
                              std::uint64_t uniqueAddress) {
  LangCacheView& cache = fixture->getLangCacheView();
  bool keyFree = true;
  if (shared_py_object cached{cache.get(key)}) {
    const CachedView view = viewOf(cached.get());
    if (view.kind == CachedView::kExpiredRef && view.uniqueAddress == uniqueAddress &&
        reinterpret_cast<MemoExpiredRefObject*>(cached.get())->prefixUUID == prefixUUID) {
      return cached;
    }
    keyFree = view.kind != CachedView::kObject && view.kind != CachedView::kOther;
  }
  shared_py_object ref(MemoExpiredRefObject_new(prefixUUID, uniqueAddress));
  if (!ref) PyToolkit::throwErrorWithPyErrorCheck("Unable to make an expired reference: ", "no object");
  if (keyFree) cache.add(key, ref.get());
  return ref;
}

}  // namespace

shared_py_object PyToolkit::unloadWeakRef(const swine_ptr<Fixture>& fixture, std::uint64_t address,
                                          std::uint64_t prefixUUID, std::uint64_t uniqueAddress) {
  if (shared_py_object cached{fixture->getLangCacheView().get(address)}) {
    const CachedView view = viewOf(cached.get());
    if (view.kind == CachedView::kObject && view.uniqueAddress == uniqueAddress) return cached;
  }
  return expiredRefAt(fixture, address, prefixUUID, uniqueAddress);
}

shared_py_object PyToolkit::unloadLongWeakRef(const swine_ptr<Fixture>& fixture, std::uint64_t recordAddress) {
  const object_model::LongWeakRef ref = object_model::readLongWeakRef(*fixture, recordAddress);
  return expiredRefAt(fixture, recordAddress, ref.m_prefix_uuid, ref.m_unique_address);
}

}  // namespace kvl::python

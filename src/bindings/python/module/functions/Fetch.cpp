#include "bindings/python/module/functions/Fetch.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "bindings/python/types/ClassTypes.hpp"
#include "core/memory/address/UniqueAddress.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Snapshot.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

using object_model::Class;
using object_model::ClassFactory;
using object_model::ObjectId;
using object_model::ObjectIterable;
using object_model::StorageClass;

namespace {

constexpr std::uint64_t kInstanceMask = UniqueAddress::kInstanceIdMask;

[[noreturn]] void throwMissingObject() {
  THROWF(InputException) << "Invalid UUID or object has been deleted";
  __builtin_unreachable();
}

PyTypeObject* asType(PyObject* object) { return reinterpret_cast<PyTypeObject*>(object); }

// The storage class an id must have to name a value of the type; none for a
// type the store has no values of.
std::optional<std::uint8_t> storageClassOfType(PyTypeObject* type) {
  const std::optional<bindings::TypeId> id = PyTypeManager::get().tryGetTypeIdOfType(type);
  if (!id) return std::nullopt;
  try {
    return static_cast<std::uint8_t>(object_model::StorageClassMapper::get().getPreStorageClass(*id, false));
  } catch (const InputException&) {
    return std::nullopt;
  }
}

// An id's storage class as an expected type's is compared with it: an
// embedded object is an object, a long weak reference a weak one.
std::uint8_t comparableStorageClass(std::uint8_t storageClass) {
  switch (static_cast<StorageClass>(storageClass)) {
    case StorageClass::EMBEDDED_OBJECT_REF:
      return static_cast<std::uint8_t>(StorageClass::OBJECT_REF);
    case StorageClass::OBJECT_LONG_WEAK_REF:
      return static_cast<std::uint8_t>(StorageClass::OBJECT_WEAK_REF);
    default:
      return storageClass;
  }
}

bool storageClassMatches(PyTypeObject* expected, const ObjectId& id) {
  const std::optional<std::uint8_t> wanted = storageClassOfType(expected);
  return wanted && *wanted == comparableStorageClass(id.m_storage_class);
}

bool isObjectId(const ObjectId& id) {
  return id.m_storage_class == static_cast<std::uint8_t>(StorageClass::OBJECT_REF) ||
         id.m_storage_class == static_cast<std::uint8_t>(StorageClass::EMBEDDED_OBJECT_REF);
}
bool isClassId(const ObjectId& id) { return id.m_storage_class == static_cast<std::uint8_t>(StorageClass::KVL_CLASS); }

// The id of a text, or none when the text is no id (the decoding errors of
// user text included). Null with the interpreter's error pending in `text`
// when the str has no UTF-8 form.
std::optional<ObjectId> tryReadId(PyObject* identifier, const char*& text) {
  Py_ssize_t length = 0;
  text = PyUnicode_AsUTF8AndSize(identifier, &length);
  if (!text) return std::nullopt;
  // A zero inside would end the text early: what comes before it is no
  // name of this text.
  if (std::strlen(text) != static_cast<std::size_t>(length)) return std::nullopt;
  try {
    const ObjectId id = ObjectId::tryFromBase32(text);
    if (id.isNull()) return std::nullopt;
    return id;
  } catch (const AbstractException&) {
    return std::nullopt;
  }
}

// The class of the object at a class id, or null. An address is taken only
// when the prefix's class index lists it, so that user text never makes
// other bytes read as a class.
std::shared_ptr<Class> tryClassOfId(Fixture& fixture, const ObjectId& id) {
  if ((id.m_unique_address & kInstanceMask) != kInstanceMask) return nullptr;
  const std::uint64_t address = id.m_unique_address >> UniqueAddress::kInstanceIdBits;
  ClassFactory& factory = object_model::getClassFactory(fixture);
  try {
    if (!factory.hasClass(address)) return nullptr;
  } catch (const BadAddressException&) {
    return nullptr;
  }
  return factory.tryGetTypeByPtr(address).m_class;
}

// The fixture of an id's prefix, read-only, brought up to date.
swine_ptr<Fixture> fixtureOfId(Snapshot& snapshot, const ObjectId& id) {
  swine_ptr<Fixture> fixture = snapshot.getFixture(id.m_prefix_uuid, AccessType::READ_ONLY);
  fixture->refreshIfNeeded();
  return fixture;
}

// Whether the predicate's results include the unique address.
bool includes(const ObjectIterable& predicate, std::uint64_t uniqueAddress) {
  const std::unique_ptr<FT_Iterator> stream = predicate.beginFTQueryUnobserved(-1);
  if (!stream || stream->isEnd()) return false;
  return stream->join(UniqueAddress::fromValue(uniqueAddress), -1) && stream->getKey().getValue() == uniqueAddress;
}

bool isHidden(const swine_ptr<Fixture>& fixture, const std::shared_ptr<Class>& cls, std::uint64_t uniqueAddress) {
  try {
    authorizeDataFilterFetch(fixture, cls, uniqueAddress);
    return false;
  } catch (const PermissionException&) {
    return true;
  }
}

// The loaded object of an id: the object at the id's address of the id's
// instance; "Invalid UUID or object has been deleted" when there is none.
shared_py_object loadObjectOfId(const swine_ptr<Fixture>& fixture, const ObjectId& id) {
  const std::uint64_t address = id.m_unique_address >> UniqueAddress::kInstanceIdBits;
  const auto instanceId = static_cast<std::uint16_t>(id.m_unique_address & kInstanceMask);
  try {
    return PyToolkit::unloadAnyObject(fixture, address, object_model::getClassFactory(*fixture), nullptr, instanceId,
                                      AccessFlags{});
  } catch (const BadAddressException&) {
    // An address of user text outside every allocation.
    throwMissingObject();
  }
}

// The singleton steps' fixture: the prefix named, else the type's declared
// prefix, else the current one; null when the snapshot has no such prefix.
// The workspace finds only an open prefix by name (the declared prefix is
// opened read/write by the type's first use, as its constructor does); a
// view opens its own read-only fixture.
swine_ptr<Fixture> trySingletonFixture(Snapshot& snapshot, PyTypeObject* type, const char* prefixName,
                                       std::string& missing) {
  const std::optional<AccessType> access = snapshot.getAccessType();
  swine_ptr<Fixture> fixture;
  if (prefixName) {
    const PrefixName name(prefixName);
    missing = name.get();
    fixture = snapshot.tryGetFixture(name, access);
  } else {
    MemoTypeDecoration& decoration = PyTypeManager::get().getMemoTypeDecoration(type);
    const std::uint64_t uuid = fixedPrefixUUID(decoration, PyWorkspace::getWorkspace());
    missing = std::to_string(uuid);
    fixture = uuid != 0 ? snapshot.tryGetFixture(uuid, access) : snapshot.getCurrentFixture();
  }
  if (fixture) fixture->refreshIfNeeded();
  return fixture;
}

shared_py_object fetchSingletonObject(Snapshot& snapshot, PyTypeObject* type, const char* prefixName) {
  if (!isMutableMemoType(type)) {
    THROWF(InputException) << "Memo type expected for: " << PyTypeManager::getTypeName(type);
  }
  std::string missing;
  const swine_ptr<Fixture> fixture = trySingletonFixture(snapshot, type, prefixName, missing);
  if (!fixture) THROWF(InputException) << "Prefix: " << missing << " not found";
  const std::shared_ptr<Class> cls = object_model::getClassFactory(*fixture).tryGetExistingType(type);
  // A type never used in the prefix has no class there: it is told apart
  // by its declaration.
  if (cls ? !cls->isSingleton() : !isSingletonMemoType(type)) {
    THROWF(InputException) << "Not a kovrel singleton type";
  }
  if (!cls || !cls->hasSingletonInstance()) THROWF(InputException) << "Singleton instance does not exist";
  const std::uint64_t uniqueAddress = cls->getSingletonObjectId().m_unique_address;
  try {
    authorizeDataFilterFetch(fixture, cls, uniqueAddress);
  } catch (const PermissionException&) {
    throwMissingObject();
  }
  shared_py_object instance(tryMemoObject_open_singleton(type, fixture));
  if (!instance && !PyErr_Occurred()) THROWF(InputException) << "Singleton instance does not exist";
  return instance;
}

bool singletonExists(Snapshot& snapshot, PyTypeObject* type, const char* prefixName) {
  if (!isMutableMemoType(type)) return false;
  std::string missing;
  const swine_ptr<Fixture> fixture = trySingletonFixture(snapshot, type, prefixName, missing);
  if (!fixture) return false;
  const std::shared_ptr<Class> cls = object_model::getClassFactory(*fixture).tryGetExistingType(type);
  if (!cls || !cls->hasSingletonInstance()) return false;
  return !isHidden(fixture, cls, cls->getSingletonObjectId().m_unique_address);
}

bool objectExists(Snapshot& snapshot, const ObjectId& id, PyTypeObject* expected) {
  if (expected && !storageClassMatches(expected, id)) return false;
  if (isClassId(id)) return tryClassOfId(*fixtureOfId(snapshot, id), id) != nullptr;
  if (!isObjectId(id)) return false;
  const swine_ptr<Fixture> fixture = fixtureOfId(snapshot, id);
  const std::uint64_t address = id.m_unique_address >> UniqueAddress::kInstanceIdBits;
  const auto instanceId = static_cast<std::uint16_t>(id.m_unique_address & kInstanceMask);
  ClassFactory& factory = object_model::getClassFactory(*fixture);
  shared_py_object object;
  try {
    object = PyToolkit::tryUnloadObject(fixture, address, factory, nullptr, instanceId, AccessFlags{});
  } catch (const BadAddressException&) {
    return false;
  }
  if (!object) return false;
  const std::shared_ptr<Class> cls = classOfMemoObject(object.get());
  if (!cls) return false;
  if (isHidden(fixture, cls, id.m_unique_address)) return false;
  if (!expected || PyTypeManager::get().isMemoBaseType(expected)) return true;
  if (!isMemoType(expected)) return PyObject_TypeCheck(object.get(), expected) != 0;
  const std::shared_ptr<Class> wanted = factory.tryGetExistingType(expected);
  return wanted && *wanted == *cls;
}

}  // namespace

std::shared_ptr<Class> classOfMemoObject(PyObject* object) {
  if (isMutableMemoObject(object)) {
    object_model::Object& payload = MemoObject::cast(object)->ext();
    return payload.isMaterialized() ? payload.getClassPtr() : nullptr;
  }
  if (isImmutableMemoObject(object)) return ImmutableMemoObject::cast(object)->ext().getClassPtr();
  return nullptr;
}

void authorizeDataFilterFetch(const swine_ptr<Fixture>& fixture, const std::shared_ptr<Class>& cls,
                              std::uint64_t uniqueAddress) {
  if (!cls || !cls->isAccessControlled()) return;
  // Tags changed since the last find are still in the index's batch: into
  // the index first, before the predicate is taken (a flush makes the
  // cached one be rebuilt).
  if (auto* tags = fixture->getResourceManager().trySelect<object_model::TagIndex>()) tags->flushBatches();
  // The same rule as a query of the class: per prefix, read from the
  // caller's context now.
  const std::vector<std::shared_ptr<ObjectIterable>> predicates = dataFilterAccepts(fixture, cls, "fetching");
  if (predicates.empty()) return;
  for (const std::shared_ptr<ObjectIterable>& predicate : predicates) {
    if (!includes(*predicate, uniqueAddress)) {
      throw PermissionException("data filter predicate does not include referenced object");
    }
  }
}

shared_py_object fetchObject(const swine_ptr<Fixture>& fixture, const ObjectId& id, PyTypeObject* expected) {
  if (expected && !storageClassMatches(expected, id)) THROWF(InputException) << "Object ID type mismatch";
  if (isClassId(id)) {
    std::shared_ptr<Class> cls = tryClassOfId(*fixture, id);
    if (!cls) throwMissingObject();
    return shared_py_object(ClassObject_new(std::move(cls)));
  }
  if (!isObjectId(id)) THROWF(InputException) << "Invalid object ID";
  shared_py_object object = loadObjectOfId(fixture, id);
  const std::shared_ptr<Class> cls = classOfMemoObject(object.get());
  // Before the type is compared: a type error would tell a hidden object
  // from a missing one.
  try {
    authorizeDataFilterFetch(fixture, cls, id.m_unique_address);
  } catch (const PermissionException&) {
    throwMissingObject();
  }
  if (expected && !PyTypeManager::get().isMemoBaseType(expected)) {
    bool matches = false;
    if (isMemoType(expected)) {
      // A class missing from the prefix has no objects there: it is not
      // created for the test.
      const std::shared_ptr<Class> wanted = object_model::getClassFactory(*fixture).tryGetExistingType(expected);
      matches = wanted && cls && (*cls == *wanted || cls->isSubclassOf(*wanted));
    } else {
      matches = PyObject_TypeCheck(object.get(), expected) != 0;
    }
    if (!matches) THROWF(InputException) << "Object type mismatch";
  }
  return object;
}

namespace {

// The expected type a caller gave: null for none (absent, None or not a type).
PyTypeObject* expectedTypeOf(PyObject* expectedType) {
  return expectedType && expectedType != Py_None && PyType_Check(expectedType) ? asType(expectedType) : nullptr;
}

}  // namespace

PyObject* tryFetchFrom(Snapshot& snapshot, PyObject* identifier, PyObject* expectedType, const char* prefixName) {
  PyTypeObject* expected = expectedTypeOf(expectedType);
  if (PyUnicode_Check(identifier)) {
    const char* text = nullptr;
    const std::optional<ObjectId> id = tryReadId(identifier, text);
    if (!text) return nullptr;
    if (!id) THROWF(InputException) << "Invalid UUID: " << text;
    return fetchObject(fixtureOfId(snapshot, *id), *id, expected).steal();
  }
  if (PyType_Check(identifier)) {
    PyTypeObject* type = asType(identifier);
    if (expected && !PyType_IsSubtype(type, expected)) THROWF(InputException) << "Type mismatch";
    return fetchSingletonObject(snapshot, type, prefixName).steal();
  }
  THROWF(InputException) << "Invalid argument type";
  __builtin_unreachable();
}

bool tryExistsIn(Snapshot& snapshot, PyObject* identifier, PyObject* expectedType, const char* prefixName) {
  PyTypeObject* expected = expectedTypeOf(expectedType);
  if (PyUnicode_Check(identifier)) {
    const char* text = nullptr;
    const std::optional<ObjectId> id = tryReadId(identifier, text);
    if (!id) return false;
    return objectExists(snapshot, *id, expected);
  }
  if (PyType_Check(identifier)) {
    PyTypeObject* type = asType(identifier);
    if (expected && !PyType_IsSubtype(type, expected)) return false;
    return singletonExists(snapshot, type, prefixName);
  }
  THROWF(InputException) << "Invalid argument type";
  __builtin_unreachable();
}

}  // namespace kvl::python

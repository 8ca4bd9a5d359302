// The functions that name objects and say what a workspace holds: uuid,
// _get_memo_classes, _get_prefixes and _get_prefix_of.
//
// Id texts (uuid): a memo object's is the text of (its prefix UUID, its
// unique address, OBJECT_REF), the one fetch takes back; a query's is its
// query UUID (52 characters); an expired reference's names the object it
// referred to.
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/WeakRefObjects.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "bindings/python/module/functions/ObjectFunctions.hpp"
#include "bindings/python/module/PyEnum.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "bindings/python/types/ClassTypes.hpp"
#include "object_model/collection/CollectionKinds.hpp"
#include "object_model/enum/Enum.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/ImmutableObject.hpp"
#include "object_model/object/ObjectId.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureCatalog.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

using object_model::ObjectId;
using object_model::StorageClass;

// Fills in OBJECT_REF as the storage class, so callers supply only the prefix and the address. The
// string is built from the length toBase32 returns and does not depend on a terminating zero.
PyObject* idText(std::uint64_t prefixUUID, std::uint64_t uniqueAddress) {
  const ObjectId id{prefixUUID, uniqueAddress, static_cast<std::uint8_t>(StorageClass::OBJECT_REF)};
  char text[ObjectId::kTextBufferSize];
  const std::size_t length = id.toBase32(text);
  return PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(length));
}

// The id text of a written memo object (mutable or immutable).
PyObject* memoIdText(PyObject* object) {
  // Both values start at zero and stay so for an object without an address. That lets one test at
  // the end refuse mutable and immutable objects alike.
  std::uint64_t uuid = 0;
  std::uint64_t uniqueAddress = 0;
  if (isMutableMemoObject(object)) {
    object_model::Object* payload = liveMemoPayload(object);
    if (!payload) return nullptr;
    if (payload->isMaterialized()) {
      uuid = payload->getFixture()->getUUID();
      uniqueAddress = payload->getUniqueAddress();
    }
  } else {
    object_model::ImmutableObject* payload = liveImmutablePayload(object);
    if (!payload) return nullptr;
    uniqueAddress = payload->getUniqueAddress();
    // The fixture is asked for only once an address is known; an object without one goes straight
    // to the refusal below.
    if (uniqueAddress != 0) uuid = payload->getFixture()->getUUID();
  }
  if (uniqueAddress == 0) THROWF(InputException) << "Cannot get UUID of an uninitialized object";
  return idText(uuid, uniqueAddress);
}

// The fixture that holds an object of the module, by its TypeId; null for
// kinds that have none.
swine_ptr<Fixture> fixtureOf(PyObject* object) {
  // Query results and their iterators are settled by their own type tests, before the TypeId
  // lookup that serves the other kinds.
  if (isObjectIterable(object)) return PyObjectIterable::cast(object)->ext()->getFixture();
  if (isObjectIterator(object)) return PyObjectIterator::cast(object)->ext()->getFixture();
  const std::optional<bindings::TypeId> id = PyTypeManager::get().tryGetTypeId(object);
  if (!id) return nullptr;
  switch (*id) {
    case bindings::TypeId::MEMO_OBJECT: {
      object_model::Object* payload = liveMemoPayload(object);
      // An expired object has to throw: a plain null would reach kvl_get_prefix_of as "has no
      // prefix" and could come out as None.
      if (!payload) PyToolkit::throwErrorWithPyErrorCheck("", "Memo instance expired");
      // An object that is not materialized yet belongs to no prefix so far, which the caller
      // reports as None.
      return payload->isMaterialized() ? payload->getFixture() : nullptr;
    }
    case bindings::TypeId::MEMO_IMMUTABLE_OBJECT: {
      object_model::ImmutableObject* payload = liveImmutablePayload(object);
      if (!payload) PyToolkit::throwErrorWithPyErrorCheck("", "Memo instance expired");
      return payload->isMaterialized() ? payload->getFixture() : nullptr;
    }
    case bindings::TypeId::KVL_LIST:
    case bindings::TypeId::KVL_DICT:
    case bindings::TypeId::KVL_TUPLE:
    case bindings::TypeId::KVL_SET:
    case bindings::TypeId::KVL_INDEX: {
      // The TypeId is mapped to a storage class, and that one key selects both the binding that
      // unwraps the Python object and the collection kind that knows its fixture. The pointer
      // between them is untyped, so both must come from the same storageClass.
      const auto storageClass = object_model::StorageClassMapper::get().getPreStorageClass(*id, false);
      const object_model::CollectionBinding& binding = object_model::getCollectionBinding(storageClass);
      void* collection = binding.extract ? binding.extract(object) : nullptr;
      // No collection behind the object means no prefix (null, then None), whereas a collection
      // whose fixture can't be had is an error just below.
      if (!collection) return nullptr;
      swine_ptr<Fixture> fixture = object_model::getCollectionKind(storageClass).tryGetFixture(collection);
      if (!fixture) THROWF(InputException) << "Object instance inaccessible";
      return fixture;
    }
    case bindings::TypeId::KVL_ENUM_VALUE: {
      // The enum value holds its fixture weakly and does not keep it open. lock() gives null once
      // the fixture is gone, which is reported as an error and not as "no prefix".
      swine_ptr<Fixture> fixture = EnumValueObject_get(object).m_fixture.lock();
      if (!fixture) THROWF(InputException) << "Object no longer available";
      return fixture;
    }
    default:
      return nullptr;
  }
}

PyObject* prefixPair(const Fixture& fixture) {
  const std::string name = fixture.getPrefixName().get();
  // The s# format takes the length explicitly, so a name with a zero byte inside is kept whole. K
  // writes the UUID as an unsigned 64-bit int.
  return Py_BuildValue("(s#K)", name.data(), static_cast<Py_ssize_t>(name.size()),
                       static_cast<unsigned long long>(fixture.getUUID()));
}

// (name, UUID of that prefix when it is open, else 0): a declared prefix.
PyObject* declaredPrefixPair(const std::string& name) {
  const swine_ptr<Fixture> open = PyWorkspace::getWorkspace().tryFindFixture(PrefixName(name));
  return Py_BuildValue("(s#K)", name.data(), static_cast<Py_ssize_t>(name.size()),
                       static_cast<unsigned long long>(open ? open->getUUID() : 0));
}

}  // namespace

// Memo objects take a path of their own because they may have to be written first. The other kinds
// already carry what their id text needs.
PyObject* kvl_uuid(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "Invalid number of arguments");
    return nullptr;
  }
  PyObject* object = args[0];
  if (isMemoObject(object)) {
    // Written first, as materialized does (an object inside its own
    // __init__ has no address yet); an intern duplicate names the stored
    // instance it stands for.
    const shared_py_object written(kvl_materialized(nullptr, args, 1));
    // A failed write is passed on as it is. On success the reference is held until the text is
    // built, which matters when the written object is not the one passed in.
    if (!written) return nullptr;
    return lockedEntry([&]() -> PyObject* { return memoIdText(written.get()); });
  }
  return lockedEntry([&]() -> PyObject* {
    const bindings::TypeId id = PyTypeManager::get().getTypeId(object);
    switch (id) {
      case bindings::TypeId::OBJECT_ITERABLE: {
        const std::string text = PyObjectIterable::cast(object)->ext()->getUUID();
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
      }
      case bindings::TypeId::KVL_MEMO_EXPIRED_REF: {
        // The expired reference stores prefix UUID and address itself, so its id can be given
        // without the object and without opening its prefix.
        const auto* expired = reinterpret_cast<MemoExpiredRefObject*>(object);
        return idText(expired->prefixUUID, expired->uniqueAddress);
      }
      default:
        THROWF(InputException) << "Unable to generate UUID for: " << Py_TYPE(object)->tp_name << " type";
    }
    return nullptr;
  });
}

// The fixture can be chosen in four ways: by name, by UUID, by name with the UUID as a
// cross-check, or, with neither, as the current one. A uuid of 0 counts as not given.
PyObject* kvl_get_memo_classes(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"prefix_name", "prefix_uuid", nullptr};
  PyObject* nameArg = nullptr;
  unsigned long long uuid = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OK:_get_memo_classes", const_cast<char**>(keywords), &nameArg,
                                   &uuid)) {
    // Whatever the parser raised is replaced, so callers see one TypeError text for every
    // malformed call.
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "Invalid argument type");
    return nullptr;
  }
  std::optional<std::string> name;
  if (nameArg && nameArg != Py_None) {
    if (!PyUnicode_Check(nameArg)) {
      PyErr_SetString(PyExc_TypeError, "Invalid argument type: prefix_name");
      return nullptr;
    }
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(nameArg, &length);
    if (!text) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "Unable to extract prefix name");
      return nullptr;
    }
    // Copied into a string of its own before the lock is requested. The optional tells "no name
    // given" (also None) apart from any name that was given.
    name.emplace(text, static_cast<std::size_t>(length));
  }
  return lockedEntry([&]() -> PyObject* {
    Workspace& workspace = PyWorkspace::getWorkspace();
    swine_ptr<Fixture> fixture;
    if (name) {
      fixture = workspace.getFixture(PrefixName(*name), AccessType::READ_ONLY);
      // The name decides which prefix is opened and the UUID only confirms it. Had the mismatch
      // been ignored, the caller would get the classes of a prefix other than the one the UUID
      // stands for.
      if (uuid != 0 && uuid != fixture->getUUID()) THROWF(InputException) << "Prefix name and UUID mismatch";
    } else if (uuid != 0) {
      fixture = workspace.getFixture(static_cast<std::uint64_t>(uuid), AccessType::READ_ONLY);
    } else {
      fixture = workspace.getCurrentFixture();
    }
    // Comes before the class walk so that the list is built from the refreshed state.
    fixture->refreshIfNeeded();
    shared_py_object list(PyList_New(0));
    if (!list) return nullptr;
    bool failed = false;
    object_model::getClassFactory(*fixture).forAllStored([&](const std::shared_ptr<object_model::Class>& cls) {
      // The callback returns nothing and so cannot end the walk. After a failure the remaining
      // calls return at once, because no further Python objects may be made while an error is
      // pending.
      if (failed) return;
      const shared_py_object info(ClassObject_typeInfo(*cls));
      // PyList_Append takes its own reference, so info may release its own at the end of each
      // call. The null test comes first and keeps a failed typeInfo out of the list.
      failed = !info || PyList_Append(list.get(), info.get()) < 0;
    });
    if (failed) return nullptr;
    // Ownership passes to the caller. On the earlier null returns the holder still owns the list
    // and frees it.
    return list.steal();
  });
}

PyObject* kvl_get_prefixes(PyObject*, PyObject*) {
  return lockedEntry([&]() -> PyObject* {
    FixtureCatalog& catalog = PyWorkspace::getWorkspace().getFixtureCatalog();
    // Prefix files made by other processes since the last look.
    catalog.refresh();
    // An unordered map, so the pairs come in no particular order and callers must not rely on one.
    const std::unordered_map<std::string, std::uint64_t> prefixes = catalog.getPrefixMap();
    shared_py_object list(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& [name, uuid] : prefixes) {
      const shared_py_object pair(Py_BuildValue("(s#K)", name.data(), static_cast<Py_ssize_t>(name.size()),
                                                static_cast<unsigned long long>(uuid)));
      if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
    }
    return list.steal();
  });
}

// Tests the argument from the special to the general: a str is read as an id text, then come
// types, enums and class objects, and whatever is left goes to fixtureOf. The answer is a (name,
// UUID) pair, or None where there is no prefix to name.
PyObject* kvl_get_prefix_of(PyObject*, PyObject* args) {
  PyObject* object = nullptr;
  if (!PyArg_ParseTuple(args, "O", &object)) {
    PyErr_SetString(PyExc_TypeError, "Invalid argument type");
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* {
    Workspace& workspace = PyWorkspace::getWorkspace();
    if (PyUnicode_Check(object)) {
      Py_ssize_t length = 0;
      const char* text = PyUnicode_AsUTF8AndSize(object, &length);
      if (!text) return nullptr;
      // tryFromBase32 gets a bare C string and would stop at a zero byte. For "abc\0def" strlen
      // gives 3 and the length is 7, so the text is turned down and not read as "abc".
      if (std::strlen(text) != static_cast<std::size_t>(length)) Py_RETURN_NONE;
      ObjectId id;
      try {
        id = ObjectId::tryFromBase32(text);
      } catch (const AbstractException&) {
        // Any str may be asked about, so one that is no id is answered with None and raises
        // nothing.
        Py_RETURN_NONE;
      }
      if (id.isNull()) Py_RETURN_NONE;
      // Open prefixes only: naming the prefix of an id never opens it.
      if (const swine_ptr<Fixture> open = workspace.tryGetFixture(id.m_prefix_uuid)) return prefixPair(*open);
      // The prefix is not open, so the name is unknown but the UUID still follows from the id: the
      // pair is (None, uuid). The O format adds its own reference to None.
      return Py_BuildValue("(OK)", Py_None, static_cast<unsigned long long>(id.m_prefix_uuid));
    }
    if (PyType_Check(object)) {
      auto* type = reinterpret_cast<PyTypeObject*>(object);
      // Types are answered from their decoration alone. A memo type that declares no prefix gives
      // None, as does a type that is no memo type.
      if (!isMemoType(type)) Py_RETURN_NONE;
      const MemoTypeDecoration& decoration = PyTypeManager::get().getMemoTypeDecoration(type);
      if (!decoration.hasPrefix()) Py_RETURN_NONE;
      return declaredPrefixPair(decoration.m_prefixName.get());
    }
    if (EnumObject_Check(object)) {
      const std::optional<std::string> name = EnumObject_getPrefixName(object);
      if (!name) Py_RETURN_NONE;
      return declaredPrefixPair(*name);
    }
    if (PyToolkit::isClassObject(object)) {
      // The temporary fixture pointer lives until the whole expression ends, so the reference
      // given to prefixPair stays valid throughout the call.
      return prefixPair(*PySharedWrapper<object_model::Class>::cast(object)->ext()->getFixture());
    }
    const swine_ptr<Fixture> fixture = fixtureOf(object);
    if (!fixture) {
      // A null fixture can mean "no prefix" or "failed with a Python error set". Returning None
      // with an error pending would break Python's calling rules, so the two are told apart here.
      if (PyErr_Occurred()) return nullptr;
      Py_RETURN_NONE;
    }
    return prefixPair(*fixture);
  });
}

}  // namespace kvl::python

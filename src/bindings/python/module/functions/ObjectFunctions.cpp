// The object functions: fetch, exists, delete, find_singleton,
// is_singleton, _check_interned, hash and is_enum_value. Objects are named
// by the text of their object id or, for singletons, by their memo type;
// fetch and exists do their work through the workspace as the snapshot
// (Fetch.hpp).
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/functions/Fetch.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "bindings/python/module/functions/ObjectFunctions.hpp"
#include "bindings/python/module/PyEnum.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "core/memory/address/UniqueAddress.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/class/ContentIndex.hpp"
#include "object_model/object/InternContent.hpp"
#include "object_model/object/o_immutable_object.hpp"
#include "object_model/object/ObjectId.hpp"
#include "object_model/prefix/PrefixHashScope.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

using object_model::Class;
using object_model::ObjectId;

// The arguments of fetch and exists: identifier, expected type (absent,
// None or a type) and prefix name. A type given first and an id second are
// read the other way round. False with the Python error set.
struct FetchArguments {
  PyObject* identifier = nullptr;
  PyObject* expectedType = nullptr;
  const char* prefixName = nullptr;
};

bool readFetchArguments(const char* name, PyObject* args, PyObject* kwargs, FetchArguments& out) {
  static const char* keywords[] = {"identifier", "expected_type", "prefix", nullptr};
  const std::string format = std::string("O|Os:") + name;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords), &out.identifier,
                                   &out.expectedType, &out.prefixName)) {
    return false;
  }
  if (PyType_Check(out.identifier) && out.expectedType && PyUnicode_Check(out.expectedType)) {
    std::swap(out.identifier, out.expectedType);
  }
  if (out.expectedType && out.expectedType != Py_None && !PyType_Check(out.expectedType)) {
    PyErr_SetString(PyExc_TypeError, "Invalid argument type: type");
    return false;
  }
  if (out.expectedType == Py_None) out.expectedType = nullptr;
  return true;
}

// Whether the object at the id is an intern object whose content its
// class's content index holds: a host at the start of its allocation, or a
// child its host lists. Only open prefixes are read; nothing is created.
bool isInterned(const ObjectId& id, PyObject* typeArg) {
  if (id.isNull() || id.m_storage_class != static_cast<std::uint8_t>(object_model::StorageClass::OBJECT_REF)) {
    return false;
  }
  Workspace& workspace = PyWorkspace::getWorkspace();
  const swine_ptr<Fixture> fixture = workspace.tryGetFixture(id.m_prefix_uuid);
  if (!fixture) return false;
  object_model::ClassFactory& factory = object_model::getClassFactory(*fixture);
  std::shared_ptr<Class> wanted;
  if (typeArg && typeArg != Py_None) {
    if (!PyType_Check(typeArg) || !isMemoType(reinterpret_cast<PyTypeObject*>(typeArg))) {
      THROWF(InputException) << "type must be a kovrel memo type";
    }
    auto* type = reinterpret_cast<PyTypeObject*>(typeArg);
    wanted = factory.tryGetExistingType(type);
    if (!wanted || !wanted->isIntern() || !wanted->hasContentIndex()) return false;
  }
  const UniqueAddress object = UniqueAddress::fromValue(id.m_unique_address);
  object_model::StoredFieldMap stored;
  try {
    stored = object_model::openStoredFieldMap(*fixture, object);
  } catch (const InputException&) {
    return false;  // no immutable object there
  }
  const std::uint32_t classRef = object_model::o_embedded_object::getClassRef(stored.fieldMap, stored.limit);
  const std::shared_ptr<Class> cls = factory.getTypeByClassRef(classRef, nullptr).m_class;
  if (!cls || (wanted && *cls != *wanted)) return false;
  if (!cls->isIntern() || !cls->hasContentIndex()) return false;
  return cls->getContentIndex().containsContent(stored.fieldMap, stored.limit, object);
}

}  // namespace

PyObject* kvl_fetch(PyObject*, PyObject* args, PyObject* kwargs) {
  FetchArguments in;
  if (!readFetchArguments("fetch", args, kwargs, in)) return nullptr;
  return lockedEntry([&]() -> PyObject* {
    return tryFetchFrom(PyWorkspace::getWorkspace(), in.identifier, in.expectedType, in.prefixName);
  });
}

PyObject* kvl_exists(PyObject*, PyObject* args, PyObject* kwargs) {
  FetchArguments in;
  if (!readFetchArguments("exists", args, kwargs, in)) return nullptr;
  return lockedEntry([&]() -> PyObject* {
    const bool found = tryExistsIn(PyWorkspace::getWorkspace(), in.identifier, in.expectedType, in.prefixName);
    if (PyErr_Occurred()) return nullptr;
    return Py_NewRef(found ? Py_True : Py_False);
  });
}

PyObject* kvl_delete(PyObject*, PyObject* args) {
  PyObject* object = nullptr;
  if (!PyArg_ParseTuple(args, "O", &object)) {
    PyErr_SetString(PyExc_TypeError, "Invalid argument type");
    return nullptr;
  }
  return guardedEntry([&]() -> PyObject* {
    // Only mutable memo objects are deleted; any other value is left as it
    // is (an immutable one goes with its last reference).
    if (!isMutableMemoObject(object)) Py_RETURN_NONE;
    if (!liveMemoPayload(object)) return nullptr;
    MemoObject_drop(object);
    Py_RETURN_NONE;
  });
}

PyObject* kvl_find_singleton(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"type", "prefix", nullptr};
  PyObject* typeArg = nullptr;
  const char* prefixName = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|s:find_singleton", const_cast<char**>(keywords), &typeArg,
                                   &prefixName) ||
      !PyType_Check(typeArg)) {
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, "Invalid argument type");
    return nullptr;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(typeArg);
  return lockedEntry([&]() -> PyObject* {
    if (!isSingletonMemoType(type)) {
      THROWF(InputException) << "Type is not a singleton: " << PyTypeManager::getTypeName(type);
    }
    Workspace& workspace = PyWorkspace::getWorkspace();
    const MemoTypeDecoration& decoration = PyTypeManager::get().getMemoTypeDecoration(type);
    swine_ptr<Fixture> fixture;
    // A prefix named and not open yet is opened read/write, and so made
    // when it has no file.
    if (prefixName) {
      fixture = workspace.getFixture(PrefixName(prefixName), AccessType::READ_WRITE);
    } else if (decoration.hasPrefix()) {
      fixture = workspace.getFixture(decoration.m_prefixName, AccessType::READ_WRITE);
    } else {
      fixture = workspace.getCurrentFixture();
    }
    fixture->refreshIfNeeded();
    const std::shared_ptr<Class> cls = object_model::getClassFactory(*fixture).tryGetExistingType(type);
    if (!cls || !cls->hasSingletonInstance()) Py_RETURN_NONE;
    // Hidden by the data filter reads as not there, as for fetch.
    try {
      authorizeDataFilterFetch(fixture, cls, cls->getSingletonObjectId().m_unique_address);
    } catch (const PermissionException&) {
      Py_RETURN_NONE;
    }
    PyObject* instance = tryMemoObject_open_singleton(type, fixture);
    if (!instance && !PyErr_Occurred()) Py_RETURN_NONE;
    return instance;
  });
}

PyObject* kvl_is_singleton(PyObject*, PyObject* args) {
  PyObject* object = nullptr;
  if (!PyArg_ParseTuple(args, "O", &object)) {
    PyErr_SetString(PyExc_TypeError, "Invalid argument type");
    return nullptr;
  }
  if (isImmutableMemoObject(object)) Py_RETURN_FALSE;
  if (!isMutableMemoObject(object)) {
    PyErr_SetString(PyExc_TypeError, "Invalid argument type");
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* {
    object_model::Object* payload = liveMemoPayload(object);
    if (!payload) return nullptr;
    return Py_NewRef(payload->isSingleton() ? Py_True : Py_False);
  });
}

PyObject* kvl_hash(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "hash requires exactly 1 argument");
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* {
    object_model::PrefixHashScope scope(PyWorkspace::getWorkspace().getCurrentFixture());
    return getPyHashAsLong(scope, args[0]);
  });
}

PyObject* kvl_is_enum_value(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "isEnumValue requires exactly 1 argument");
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* {
    return Py_NewRef(EnumValueObject_Check(args[0]) || EnumValueReprObject_Check(args[0]) ? Py_True : Py_False);
  });
}

}  // namespace kvl::python

namespace kvl::python {

PyObject* kvl_check_interned(PyObject*, PyObject* args) {
  const char* text = nullptr;
  PyObject* typeArg = nullptr;
  if (!PyArg_ParseTuple(args, "s|O", &text, &typeArg)) {
    // A str without a UTF-8 form keeps the interpreter's encoding error.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "Invalid argument type");
    }
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* {
    ObjectId id;
    try {
      id = ObjectId::tryFromBase32(text);
    } catch (const AbstractException&) {
      Py_RETURN_FALSE;
    }
    return Py_NewRef(isInterned(id, typeArg) ? Py_True : Py_False);
  });
}

}  // namespace kvl::python

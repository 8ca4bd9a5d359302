// Attributes of memo objects: the get and set slots, `__dir__`, the
// `__dict__` getter, `getattr_as` and the default text form.
//
// A name that begins with "_X__" never reaches the stored members: the
// interpreter's generic machinery handles it (descriptors of the class).
// Reads resolve the name as a field of the object's class first; a stored
// member shadows a method or class attribute of that name, a field the
// class knows but the object never held reads None after the generic
// lookup failed. A set after materialisation writes at once (under the
// fixture lock); before it the value is staged in the object's initializer.
// Engine failures of a set reach Python as AttributeError with their text.
//
// A read takes the API lock as a read (lockApiToRead) and keeps the value
// of a stored member that depends on its bytes alone in the object's member
// value cache; the next read of that name at the same change epoch is
// served from there without the lock (MemberValueCache.hpp, ApiLock.hpp).
// A read the cache misses offers all the object's stored members at once
// (Object::fillCachedMembers): the first since the object was loaded, else
// the second at an epoch (MemberValueCache::fillOnMiss).
// A reference is kept borrowed when it loaded a materialized memo object of
// a cached class: the object the language cache holds for the address, whose
// dealloc moves the epoch before it frees it. Classes with protected fields
// and no-cache classes keep nothing.
#include <Python.h>

#include <cstring>
#include <optional>
#include <string>

#include "bindings/python/ApiLock.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "bindings/python/module/memo/MemoSlots.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/object/ObjectId.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

using object_model::Class;
using object_model::MaskedRead;
using object_model::MemberValueCache;
using object_model::Object;

constexpr std::uint8_t kCreate = 1;
constexpr std::uint8_t kRead = 2;
constexpr std::uint8_t kUpdate = 4;
constexpr std::uint8_t kDelete = 8;

void setAttributeError(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  PyErr_SetString(PyExc_AttributeError, text.c_str());
}

// Byte by byte, stopping at the terminator: no library call on every read.
bool isReservedName(const char* name) { return name[0] == '_' && name[1] == 'X' && name[2] == '_' && name[3] == '_'; }

// Whether an atomic section is active on any thread (GIL held).
bool isInAtomicSection() { return atomicSectionRelation() != AtomicSectionHooks::kNone; }


// Whether the member value cache may keep the loaded member borrowed: a
// mutable memo object (its dealloc, MemoObject_dealloc, takes the API lock
// as a change first) that the language cache holds for its address, so that
// a read under the lock gives this very object while the epoch stays.
bool isBorrowableReference(PyObject* member) {
  if (!isMutableMemoObject(member)) return false;
  Object& referenced = MemoObject::cast(member)->ext();
  return referenced.isMaterialized() && !referenced.isDefunct() && !referenced.getClassPtr()->isNoCache();
}

// Under the read lock: `epoch` is the change epoch when it was taken.
PyObject* tryMemoObject_getattr(PyObject* self, PyObject* nameObject, std::uint64_t epoch) {
  const char* name = attributeNameText(nameObject, AttributeUse::READ);
  if (!name) return nullptr;
  Object* object = liveMemoPayload(self);
  if (!object) return nullptr;
  if (isReservedName(name)) return PyObject_GenericGetAttr(self, nameObject);
  const swine_ptr<Fixture> fixture = object->getFixture();
  // A refresh taken in here changes what every object reads.
  if (fixture->refreshIfNeeded()) noteApiChange();
  // A read the cache misses offers all the object's stored members to the
  // cache in one pass (the first since the object was loaded, else the
  // second at this epoch): the reads of the others that follow are served
  // from there.
  if (!object->cachedMembersFilled(epoch) && object->isMaterialized() && apiEpoch() == epoch &&
      !isInAtomicSection()) {
    Class& cls = *object->getClassPtr();
    if (!cls.hasProtectedFields() && !cls.isNoCache() && object->fillCachedMembersOnMiss(epoch)) {
      object->fillCachedMembers(epoch);
      if (PyObject* kept = object->findCachedMember(nameObject, epoch)) return kept;
    }
  }
  const std::string key(name);
  bool absentDefault = false;
  MemberValueCache::KeepAs keepAs = MemberValueCache::KeepAs::kNot;
  PyObject* member = object->tryGetMember(key, absentDefault, &keepAs);
  if (member && !absentDefault) {
    Class& cls = *object->getClassPtr();
    if (cls.hasProtectedFields()) return maskedMemberRead(cls, *fixture, key, member);
    // Kept only when nothing moved the epoch since the lock was taken, and
    // outside atomic sections (see MemberValueCache.hpp).
    const bool borrowed = keepAs == MemberValueCache::KeepAs::kBorrowed;
    if (keepAs != MemberValueCache::KeepAs::kNot && !cls.isNoCache() && PyUnicode_CheckExact(nameObject) &&
        apiEpoch() == epoch && !isInAtomicSection() && (!borrowed || isBorrowableReference(member))) {
      object->keepCachedMember(nameObject, member, epoch, borrowed);
    }
    return member;
  }
  PyObject* found = PyObject_GenericGetAttr(self, nameObject);
  if (found || !member) {
    Py_XDECREF(member);
    return found;
  }
  // A field the class knows: None when nothing else answers the name.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
    Py_DECREF(member);
    return nullptr;
  }
  PyErr_Clear();
  return member;
}

// The set of a materialised or staged object (see the top); 0, or -1 with
// the error set. Engine exceptions pass on to the caller's handler.
int trySetMutable(PyObject* self, const char* name, PyObject* value) {
  Object* object = liveMemoPayload(self);
  if (!object) return -1;
  const std::string key(name);
  if (value) {
    const std::optional<TypeId> id = PyTypeManager::get().tryGetTypeId(value);
    if (!id) {
      PyErr_SetString(PyExc_AttributeError, "Unsupported attribute type");
      return -1;
    }
    if (*id == TypeId::FUNCTION && refusedUnstorableByName(value)) return -1;
  }
  const swine_ptr<Fixture> fixture = object->getFixture();
  if (object->isMaterialized()) {
    Class& cls = *object->getClassPtr();
    if (!value) {
      if (!cls.assertFieldAccess(*fixture, kDelete, key)) return -1;
    } else if (cls.hasProtectedFields() || Workspace::isDataMaskingActive()) {
      bool absentDefault = false;
      shared_py_object held(object->tryGetMember(key, absentDefault));
      const bool holds = held && !absentDefault;
      if (!cls.assertFieldAccess(*fixture, holds ? kUpdate : kCreate, key)) return -1;
    }
    const FixtureLock fixtureLock(fixture);
    MemoObject::cast(self)->modifyExt().set(key, value);
    return 0;
  }
  if (value && Workspace::isDataMaskingActive() &&
      !object->getClassPtr()->assertFieldAccess(*fixture, kCreate, key)) {
    return -1;
  }
  if (value && isMemoObject(value)) {
    // The referenced object is written now, so the prefix is changed.
    const FixtureLock fixtureLock(fixture);
    object->set(key, value);
  } else {
    object->set(key, value);
  }
  return 0;
}

}  // namespace

const char* attributeNameText(PyObject* name, AttributeUse use) {
  const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
  if (text) return text;
  if (use == AttributeUse::READ) PyErr_Clear();
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "Invalid attribute name");
  return nullptr;
}

// The member read through the data-masking read check of its field: the
// member, the mask value, or null with the error set.
PyObject* maskedMemberRead(Class& cls, Fixture& fixture, const std::string& name, PyObject* member) {
  if (!cls.hasProtectedFields()) return member;
  const MaskedRead check = cls.getMaskedValue(fixture, cls.findField(name).m_id, name.c_str());
  switch (check.kind) {
    case MaskedRead::ALLOWED:
      return member;
    case MaskedRead::MASKED:
      Py_DECREF(member);
      return check.placeholder;
    case MaskedRead::FAILED:
      break;
  }
  Py_DECREF(member);
  return nullptr;
}

bool isOwnDataDescriptor(PyObject* self, PyObject* name) {
  PyObject* found = _PyType_Lookup(Py_TYPE(self), name);  // borrowed
  if (!found) return false;
  // The user's properties and descriptors keep the memo rules (a stored
  // member shadows them); the interpreter's slots and getters do not.
  const bool own = Py_IS_TYPE(found, &PyGetSetDescr_Type) || Py_IS_TYPE(found, &PyMemberDescr_Type);
  return own && Py_TYPE(found)->tp_descr_set != nullptr;
}

bool refusedUnstorableByName(PyObject* value) {
  const std::optional<std::string> refusal = PyToolkit::unstorableByName(value);
  if (!refusal) return false;
  PyErr_SetString(PyExc_TypeError, refusal->c_str());
  return true;
}

void setAttributeErrorOfException() noexcept {
  if (PyErr_Occurred()) return;
  try {
    throw;
  } catch (const AbstractException& e) {
    // The message alone, as the other entries give it ("Attribute not
    // found: x"), not the text with the place it was thrown.
    setAttributeError(e.getMessage());
  } catch (const std::exception& e) {
    setAttributeError(e.what());
  } catch (...) {
    PyErr_SetString(PyExc_AttributeError, "Unknown exception");
  }
}

int addReadableMember(PyObject* dict, Class& cls, Fixture& fixture, const std::string& name, PyObject* member) {
  if (cls.hasProtectedFields()) {
    // A field the account may not read is left out.
    if (!cls.checkFieldAccess(fixture, kRead, cls.findField(name).m_id, name.c_str())) {
      Py_DECREF(member);
      return PyErr_Occurred() ? -1 : 0;
    }
  }
  const int set = PyDict_SetItemString(dict, name.c_str(), member);
  Py_DECREF(member);
  return set;
}

PyObject* memoText(PyObject* self, std::uint64_t prefixUUID, std::uint64_t uniqueAddress) {
  std::string text = "<";
  text += Py_TYPE(self)->tp_name;
  if (uniqueAddress != 0) {
    const object_model::ObjectId id{prefixUUID, uniqueAddress, toInt(object_model::StorageClass::OBJECT_REF)};
    text += " instance uuid=" + id.toString() + ">";
  } else {
    text += " (uninitialized)>";
  }
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* MemoObject_getattro(PyObject* self, PyObject* name) {
  // A member value kept at the current change epoch is what a read under
  // the lock would give (MemberValueCache.hpp): served without it.
  const std::uint64_t epoch = apiEpoch();
  if (PyObject* kept = MemoObject::cast(self)->ext().findCachedMember(name, epoch)) return kept;
  const ApiLockGuard lock = lockApiToRead();
  // Taking the lock may have waited for a change.
  const std::uint64_t locked = apiEpoch();
  return runSafe([&] { return tryMemoObject_getattr(self, name, locked); });
}

int MemoObject_setattro(PyObject* self, PyObject* nameObject, PyObject* value) {
  const MutationGuard guard;
  if (!guard.ok()) return -1;
  const ApiLockGuard lock = PyToolkit::lockApi();
  const char* name = attributeNameText(nameObject, AttributeUse::SET);
  if (!name) return -1;
  if (isReservedName(name) || isOwnDataDescriptor(self, nameObject)) {
    return PyObject_GenericSetAttr(self, nameObject, value);
  }
  if (refusedByReadOnlyContext()) return -1;
  try {
    return trySetMutable(self, name, value);
  } catch (...) {
    setAttributeErrorOfException();
  }
  return -1;
}

PyObject* MemoObject_dir(PyObject* self, PyObject*) {
  return lockedEntry([&]() -> PyObject* {
    shared_py_object objectDir(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__dir__"));
    if (!objectDir) return nullptr;
    shared_py_object names(PyObject_CallOneArg(objectDir.get(), self));
    if (!names || !PyList_Check(names.get())) return names.steal();
    for (Py_ssize_t i = PyList_GET_SIZE(names.get()) - 1; i >= 0; --i) {
      PyObject* item = PyList_GET_ITEM(names.get(), i);
      if (PyUnicode_Check(item) && PyUnicode_CompareWithASCIIString(item, "__dict__") == 0) {
        if (PySequence_DelItem(names.get(), i) < 0) return nullptr;
        break;
      }
    }
    return names.steal();
  });
}

PyObject* MemoObject_getDict(PyObject* self, void*) {
  return memoDictOf(self, &liveMemoPayload, [](Object& object, auto&& add) {
    for (const std::string& name : object.getMembers()) {
      if (!add(name, object.tryGetByName(name))) return;
    }
  });
}

PyObject* MemoObject_str(PyObject* self) {
  // The user's class shares this slot: its plain instances get the default
  // (their representation).
  if (!isMemoObject(self)) return PyObject_Repr(self);
  if (isImmutableMemoObject(self)) return immutableMemoText(self);
  return lockedEntry([&] { return memoTextOf(self, MemoObject::cast(self)->ext()); });
}

PyObject* kvl_getattr_as(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_Format(PyExc_TypeError, "getattr_as expected 3 arguments, got %zd", nargs);
    return nullptr;
  }
  PyObject* self = args[0];
  PyObject* name = args[1];
  PyObject* type = args[2];
  if (!isMemoObject(self)) return PyObject_GenericGetAttr(self, name);
  // An immutable instance's members are read as they are.
  if (isImmutableMemoObject(self)) return MemoObject_getattroImmutable(self, name);
  if (!PyType_Check(type)) {
    PyErr_SetString(PyExc_TypeError, "Invalid argument type");
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* {
    const char* text = attributeNameText(name, AttributeUse::READ);
    if (!text) return nullptr;
    Object* object = liveMemoPayload(self);
    if (!object) return nullptr;
    const swine_ptr<Fixture> fixture = object->getFixture();
    fixture->refreshIfNeeded();
    const std::string key(text);
    bool absentDefault = false;
    shared_py_object member(object->tryGetMember(key, absentDefault));
    if (!member || absentDefault) return PyObject_GenericGetAttr(self, name);
    auto* asType = reinterpret_cast<PyTypeObject*>(type);
    if (isMutableMemoObject(member.get()) && !PyObject_TypeCheck(member.get(), asType)) {
      // The stored object seen through the given memo type.
      if (!isMutableMemoType(asType)) THROWF(InputException) << "Invalid argument type";
      member = shared_py_object(loadMemoObjectAs(asType, member.get()));
      if (!member) return nullptr;
    }
    return maskedMemberRead(*object->getClassPtr(), *fixture, key, member.steal());
  });
}

}  // namespace kvl::python

/*
 * Gives Python its enum objects: an enum declared through kvl_make_enum, its persisted values, and
 * representations that carry just the declaration and a value's text. Lookups by key, by attribute
 * and through values() go through withEnum, which looks for the persisted enum first, creates it
 * in a second, guarded pass where writing is allowed, and otherwise answers from the declaration.
 * The three complete functions must have run before installEnumTypes, which registers the value
 * types and hands the engine its callbacks. An enum's scope and cache are shared state under the
 * API lock, while each value or representation object owns one engine object.
 */
#include "bindings/python/module/PyEnum.hpp"

#include <cassert>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/hash.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/ReadOnlyContext.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

using object_model::Enum;
using object_model::EnumDef;
using object_model::EnumFactory;
using object_model::EnumTypeDef;
using object_model::EnumValue;
using object_model::EnumValueRepr;

namespace {

// What a kovrel.Enum knows: its declaration, its scope and the persisted
// enums it has reached (one per prefix for an enum following the current
// prefix). Touched only under the API lock.
struct PyEnumData {
  // Shared, because findEnumTypeDef and the representations hand the declaration on to holders
  // that may outlive this object.
  std::shared_ptr<EnumTypeDef> m_def;
  // Empty: unresolved; 0: the current prefix at the time of use.
  std::optional<std::uint64_t> m_scope;
  // Each enum with the fixture it was reached through: a prefix closed and
  // opened again keeps its UUID but is another fixture, whose enum must be
  // reached anew.
  struct Cached {
    // Weak, so that the cache does not keep a closed fixture alive; cached() compares it with the
    // fixture in use.
    weak_swine_ptr<Fixture> m_fixture;
    std::shared_ptr<Enum> m_enum;
  };
  // Keyed by the fixture's UUID.
  std::unordered_map<std::uint64_t, Cached> m_cache;

  PyEnumData(std::shared_ptr<EnumTypeDef> def) : m_def(std::move(def)) { m_cache.reserve(8); }

  // Settles the scope once; a scope already set is not looked at again. With no workspace, or with
  // the named prefix not open, m_scope stays empty without an error and the next call tries again.
  void tryResolve() {
    if (m_scope) return;
    if (!m_def->hasPrefixName()) {
      m_scope = 0;
      return;
    }
    if (!PyWorkspace::isInitialized()) return;
    // Open prefixes only: opening one here would make it current, read-only.
    if (swine_ptr<Fixture> fixture = PyWorkspace::getWorkspace().tryFindFixture(PrefixName(m_def->prefixName()))) {
      m_scope = fixture->getUUID();
    }
  }

  // For an enum without a prefix name m_scope is 0, so the answer is the current fixture's UUID
  // and can differ from call to call. A named prefix gives the same UUID each time once it is
  // resolved.
  std::uint64_t getFixtureUUID() {
    tryResolve();
    if (!m_scope) THROWF(InputException) << "Prefix does not exist or unable to open: " << m_def->prefixName();
    if (*m_scope != 0) return *m_scope;
    if (!PyWorkspace::isInitialized()) {
      THROWF(InputException) << "Unable to resolve the scope of: " << m_def->toString();
    }
    return PyWorkspace::getWorkspace().getCurrentFixture()->getUUID();
  }

  // The scope's UUID, or 0 where getFixtureUUID raises its own two errors.
  std::uint64_t tryGetFixtureUUID() {
    // The returned 0 means that there is no scope to be had, unlike a 0 in m_scope, which means
    // the current prefix and is turned into a real UUID below.
    tryResolve();
    if (!m_scope) return 0;
    if (*m_scope != 0) return *m_scope;
    if (!PyWorkspace::isInitialized()) return 0;
    return PyWorkspace::getWorkspace().getCurrentFixture()->getUUID();
  }

  // The open fixture of a scope; null when the prefix is closed.
  static swine_ptr<Fixture> openFixture(std::uint64_t uuid) {
    return PyWorkspace::getWorkspace().tryGetFixture(uuid, std::nullopt);
  }

  // The cached enum of the fixture, forgetting one of a closed fixture.
  std::shared_ptr<Enum> cached(const swine_ptr<Fixture>& fixture) {
    auto it = m_cache.find(fixture->getUUID());
    if (it == m_cache.end()) return nullptr;
    // A fixture that is gone locks to null and one opened anew has another address, so either way
    // the comparison fails and the stale entry is dropped.
    if (it->second.m_fixture.lock().get() == fixture.get()) return it->second.m_enum;
    m_cache.erase(it);
    return nullptr;
  }

  std::shared_ptr<Enum> warm(const swine_ptr<Fixture>& fixture, std::shared_ptr<Enum> persisted) {
    // One Python object per value now, so that later reads hit the enum's
    // own cache.
    for (std::uint32_t i = 0; i < persisted->size(); ++i) Py_DECREF(persisted->getLangValueAt(i));
    // Stored after the loop, so an exception while the values are made leaves no entry behind.
    // Assignment also replaces an older entry under the same UUID.
    m_cache[fixture->getUUID()] = Cached{fixture, persisted};
    return persisted;
  }

  // The persisted enum when its prefix already holds it; never creates.
  std::shared_ptr<Enum> tryGetExisting() {
    // Null covers three cases alike: no usable scope, a prefix that is not open, and a prefix that
    // does not hold the enum. Callers that must tell them apart go on to creatableFixture, which
    // raises the scope errors.
    const std::uint64_t uuid = tryGetFixtureUUID();
    if (uuid == 0) return nullptr;
    swine_ptr<Fixture> fixture = openFixture(uuid);
    if (!fixture) return nullptr;
    if (std::shared_ptr<Enum> hit = cached(fixture)) return hit;
    std::shared_ptr<Enum> persisted = object_model::getEnumFactory(*fixture).tryGetExistingEnum(*m_def);
    return persisted ? warm(fixture, std::move(persisted)) : nullptr;
  }

  // The fixture in which the missing enum may be created now: read/write
  // and outside a read-only section (where a FixtureLock may be taken);
  // null elsewhere. Raises the scope errors.
  swine_ptr<Fixture> creatableFixture() {
    swine_ptr<Fixture> fixture = openFixture(getFixtureUUID());
    if (!fixture || fixture->getAccessType() != AccessType::READ_WRITE || ReadOnlyContext::isActive()) return nullptr;
    return fixture;
  }

  // Under a MutationGuard taken by the caller before the API lock.
  std::shared_ptr<Enum> getOrCreate() {
    // Everything is checked again here, since withEnum let go of the API lock after its first
    // pass: the prefix may have been closed, or another thread may have created the enum and put
    // it in the cache.
    swine_ptr<Fixture> fixture = creatableFixture();
    if (!fixture) return nullptr;
    if (std::shared_ptr<Enum> hit = cached(fixture)) return hit;
    std::shared_ptr<Enum> persisted;
    {
      // The fixture lock covers the creation alone; it is released at the end of this block,
      // before warm() makes the Python values.
      FixtureLock lock(fixture);
      persisted = object_model::getEnumFactory(*fixture).getOrCreateEnum(*m_def);
    }
    return persisted ? warm(fixture, std::move(persisted)) : nullptr;
  }
};

// In this and the next two structs the object header must come first, since the code casts between
// PyObject* and the struct. The pointer after it is owned by the object and is null until a
// payload is attached.
struct EnumObject {
  PyObject_HEAD
  PyEnumData* m_data;
};
struct EnumValueObject {
  PyObject_HEAD
  EnumValue* m_value;
};
struct EnumValueReprObject {
  PyObject_HEAD
  EnumValueRepr* m_repr;
};

// The three types are set by the complete functions below and serve both for allocation and for
// the exact type checks.
PyTypeObject* g_enumType = nullptr;
PyTypeObject* g_valueType = nullptr;
PyTypeObject* g_reprType = nullptr;

// Reached for objects made by calling the type from Python, which have no payload. The exception
// becomes a Python error in the entry's runSafe.
[[noreturn]] void throwUninitialized(PyObject* object) {
  THROWF(InputException) << "Uninitialized " << Py_TYPE(object)->tp_name << " object";
  __builtin_unreachable();
}

// The cast is unchecked: callers pass an object already known to be a kovrel.Enum. The same holds
// for valueOf and reprOf with their types.
PyEnumData& dataOf(PyObject* self) {
  PyEnumData* data = reinterpret_cast<EnumObject*>(self)->m_data;
  if (!data) throwUninitialized(self);
  return *data;
}
const EnumValue& valueOf(PyObject* self) {
  EnumValue* value = reinterpret_cast<EnumValueObject*>(self)->m_value;
  if (!value) throwUninitialized(self);
  return *value;
}
const EnumValueRepr& reprOf(PyObject* self) {
  EnumValueRepr* repr = reinterpret_cast<EnumValueReprObject*>(self)->m_repr;
  if (!repr) throwUninitialized(self);
  return *repr;
}

// Backs tp_new of all three types and ignores its arguments. tp_alloc clears the memory, so the
// payload pointer starts as null and the accessors above refuse the object.
PyObject* newEmpty(PyTypeObject* type, PyObject*, PyObject*) { return type->tp_alloc(type, 0); }

// --- kovrel.Enum -------------------------------------------------------------

// Runs `work` on the persisted enum of the scope (null: none to be had, work
// on the declaration). The enum is created on the way only where a mutation
// may run: then a second pass takes the MutationGuard before the API lock,
// as every mutating entry does. `scopeErrors` false: no workspace means no
// persisted enum (the attribute lookup), else the scope errors are raised.
template <typename Work>
PyObject* withEnum(PyObject* self, bool scopeErrors, Work&& work) {
  // Set by the first pass to ask for the second. In that case `work` has not run yet, so it runs
  // at most once per call.
  bool create = false;
  PyObject* result = lockedEntry([&]() -> PyObject* {
    PyEnumData& data = dataOf(self);
    if (std::shared_ptr<Enum> persisted = data.tryGetExisting()) return work(data, persisted.get());
    // `scopeErrors` makes a difference just when no workspace is open: creatableFixture is then
    // either called, and may raise, or skipped in favour of the declaration.
    if ((scopeErrors || PyWorkspace::isInitialized()) && data.creatableFixture()) {
      create = true;
      return nullptr;
    }
    // Reached, for example, in a read-only prefix or section that lacks the enum: `work` gets null
    // and answers from the declaration.
    return work(data, nullptr);
  });
  if (!create) return result;
  // The API lock of the first pass is released by now, which keeps the order of guard first, then
  // lock. Taking the guard inside the first pass would reverse it.
  const MutationGuard guard;
  if (!guard.ok()) return nullptr;
  return lockedEntry([&]() -> PyObject* {
    PyEnumData& data = dataOf(self);
    std::shared_ptr<Enum> persisted = data.getOrCreate();
    // May still be null, when creation stopped being possible between the passes; `work` has to
    // cope with that as in the first pass.
    return work(data, persisted.get());
  });
}

Py_ssize_t enumLength(PyObject* self) {
  // Taken from the declaration, so len() needs no open workspace and does not create the enum.
  return lockedEntry([&]() -> Py_ssize_t { return static_cast<Py_ssize_t>(dataOf(self).m_def->getValues().size()); });
}

PyObject* enumValues(PyObject* self, PyObject*) {
  return withEnum(self, true, [&](PyEnumData& data, Enum* persisted) -> PyObject* {
    const std::size_t count = persisted ? persisted->size() : data.m_def->getValues().size();
    // The smart pointer owns the tuple until steal(), so an early return frees it along with the
    // items set so far.
    shared_py_object tuple(PyTuple_New(static_cast<Py_ssize_t>(count)));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
      PyObject* item = persisted ? persisted->getLangValueAt(static_cast<std::uint32_t>(i))
                                 : EnumValueReprObject_new(data.m_def, data.m_def->getValues()[i]);
      if (!item) return nullptr;
      // Takes over the reference to the item, so there is no Py_DECREF for it.
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
    }
    return tuple.steal();
  });
}

PyObject* enumSubscript(PyObject* self, PyObject* key) {
  // bool is a subclass of int in Python, so True passes this check and acts as index 1.
  if (!PyUnicode_Check(key) && !PyLong_Check(key)) {
    PyErr_SetString(PyExc_TypeError, "Key must be a string or an integer");
    return nullptr;
  }
  return withEnum(self, true, [&](PyEnumData& data, Enum* persisted) -> PyObject* {
    const std::vector<std::string>& values = data.m_def->getValues();
    if (PyUnicode_Check(key)) {
      const std::string name(PyTypeManager::get().extractString(key));
      if (persisted) return persisted->getLangValueByName(name);
      for (const std::string& value : values) {
        if (value == name) return EnumValueReprObject_new(data.m_def, value);
      }
      PyErr_SetString(PyExc_KeyError, "Key not found");
      return nullptr;
    }
    const long wide = PyLong_AsLong(key);
    // -1 is also a valid key, so only a pending Python error marks a failed conversion.
    if (wide == -1 && PyErr_Occurred()) return nullptr;
    // Needed where long has 64 bits: a key of 2147483648 converts without an error above and is
    // refused here.
    if (wide < INT32_MIN || wide > INT32_MAX) {
      PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
      return nullptr;
    }
    const std::int64_t count = persisted ? static_cast<std::int64_t>(persisted->size())
                                         : static_cast<std::int64_t>(values.size());
    std::int64_t index = wide;
    // Negative keys count from the end as in a Python list. With 3 values, -1 becomes 2, while -4
    // becomes -1 and fails the range check below.
    if (index < 0) index += count;
    if (index < 0 || index >= count) {
      PyErr_SetString(PyExc_IndexError, "Index out of range");
      return nullptr;
    }
    if (persisted) return persisted->getLangValueAt(static_cast<std::uint32_t>(index));
    return EnumValueReprObject_new(data.m_def, values[static_cast<std::size_t>(index)]);
  });
}

// Enum values come before ordinary attributes: in an enum that declares a value named "values",
// that value hides the method of the same name.
PyObject* enumGetAttr(PyObject* self, PyObject* nameObject) {
  // A name that is not a string is left to the generic lookup, which raises the interpreter's own
  // TypeError.
  if (!PyUnicode_Check(nameObject)) return PyObject_GenericGetAttr(self, nameObject);
  const char* utf8 = PyUnicode_AsUTF8(nameObject);
  if (!utf8) return nullptr;
  const std::string name(utf8);
  bool fallBack = false;
  PyObject* result = withEnum(self, false, [&](PyEnumData& data, Enum* persisted) -> PyObject* {
    if (persisted) {
      if (PyObject* value = persisted->getAttr(name)) return value;
    } else {
      for (const std::string& value : data.m_def->getValues()) {
        if (value == name) return EnumValueReprObject_new(data.m_def, value);
      }
    }
    // Tells a name that is no enum value from a failure. An exception in the lookup or a refused
    // guard leaves this false, so the null result goes back with its error and the generic lookup
    // does not run.
    fallBack = true;
    return nullptr;
  });
  if (!fallBack || result) return result;
  return PyObject_GenericGetAttr(self, nameObject);
}

void enumDealloc(PyObject* self) {
  // While the interpreter is finalising nothing is freed, and neither the API lock nor the engine
  // is touched.
  if (Py_IsFinalizing()) return;
  // An object without data, from newEmpty or from a kvl_make_enum that failed early, skips the
  // lock and just gives back its memory.
  if (PyEnumData* data = reinterpret_cast<EnumObject*>(self)->m_data) {
    // The cached enums release their Python values and touch their prefixes.
    auto lock = PyToolkit::lockApi();
    delete data;
  }
  Py_TYPE(self)->tp_free(self);
}

PyMethodDef g_enumMethods[] = {
    {"values", &enumValues, METH_NOARGS, "Get enum values"},
    {nullptr, nullptr, 0, nullptr},
};

PyMappingMethods g_enumMapping = {&enumLength, &enumSubscript, nullptr};

// --- kovrel.EnumValue and kovrel.EnumValueRepr ---------------------------------

Py_hash_t textHash(const std::string& text) {
  const auto hash = static_cast<Py_hash_t>(murmurHash64A(text.data(), text.size(), 0));
  // CPython reserves -1 as the error result of a hash function, so a text that hashes to -1 gets
  // -2.
  return hash == -1 ? -2 : hash;
}

// Hashes the text alone, as reprHash does. A value and a representation that compare equal have
// the same text, so they must give the same hash to find each other in a dict or set.
Py_hash_t valueHash(PyObject* self) {
  return runSafe([&]() -> Py_hash_t { return textHash(valueOf(self).m_value); });
}
Py_hash_t reprHash(PyObject* self) {
  return runSafe([&]() -> Py_hash_t { return textHash(reprOf(self).m_value); });
}

PyObject* valueStr(PyObject* self) {
  return runSafe([&]() -> PyObject* {
    const std::string& text = valueOf(self).m_value;
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}
PyObject* reprStr(PyObject* self) {
  return runSafe([&]() -> PyObject* {
    const std::string& text = reprOf(self).m_value;
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

PyObject* valueRepr(PyObject* self) {
  return runSafe([&]() -> PyObject* {
    const EnumValue& value = valueOf(self);
    swine_ptr<Fixture> fixture = value.m_fixture.lock();
    if (!fixture) THROWF(InputException) << "Object no longer available";
    // The value carries just the UID of its enum, so the type name has to come from the enum
    // factory of its fixture. That is why repr() fails once the fixture is gone, while str() still
    // works.
    const std::string typeName = object_model::getEnumFactory(*fixture).getEnumByUID(value.m_enum_uid)->getTypeName();
    return PyUnicode_FromFormat("<EnumValue %s.%s>", typeName.c_str(), value.m_value.c_str());
  });
}
PyObject* reprRepr(PyObject* self) {
  return runSafe(
      [&]() -> PyObject* { return PyUnicode_FromFormat("<EnumValue ???.%s>", reprOf(self).m_value.c_str()); });
}

// A value and a repr: equal when the repr's enum exists in the value's
// prefix and names the same value there. Never creates the enum.
bool valueEqualsRepr(const EnumValue& value, const EnumValueRepr& repr) {
  swine_ptr<Fixture> fixture = value.m_fixture.lock();
  if (!fixture) THROWF(InputException) << "Object no longer available";
  std::shared_ptr<Enum> persisted = object_model::getEnumFactory(*fixture).tryGetExistingEnum(*repr.m_type_def);
  // An enum that the prefix does not hold, or one without this value, means unequal and not an
  // error. The check also keeps makeValue from being called with an unknown name.
  if (!persisted || !persisted->tryFind(repr.m_value)) return false;
  return value == persisted->makeValue(repr.m_value);
}

// Covers both operators: for equal operands == gives True and != gives False; for unequal ones `op
// == Py_EQ` is false under !=, so false == false yields True.
PyObject* compareResult(bool equal, int op) { return Py_NewRef(equal == (op == Py_EQ) ? Py_True : Py_False); }

PyObject* valueCompare(PyObject* self, PyObject* other, int op) {
  // Ordering operators and foreign types are declined, not failed: Python then tries the other
  // operand, and for == and != finally falls back to identity.
  if ((op != Py_EQ && op != Py_NE) || (!EnumValueObject_Check(other) && !EnumValueReprObject_Check(other))) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  return lockedEntry([&]() -> PyObject* {
    const EnumValue& value = valueOf(self);
    if (EnumValueObject_Check(other)) return compareResult(value == valueOf(other), op);
    return compareResult(valueEqualsRepr(value, reprOf(other)), op);
  });
}

// Mirror of valueCompare. The mixed case passes the value first, so both directions share
// valueEqualsRepr and give the same answer.
PyObject* reprCompare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || (!EnumValueObject_Check(other) && !EnumValueReprObject_Check(other))) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  return lockedEntry([&]() -> PyObject* {
    const EnumValueRepr& repr = reprOf(self);
    if (EnumValueReprObject_Check(other)) return compareResult(repr == reprOf(other), op);
    return compareResult(valueEqualsRepr(valueOf(other), repr), op);
  });
}

void valueDealloc(PyObject* self) {
  if (Py_IsFinalizing()) return;
  // A null payload, as newEmpty leaves it, is fine for delete.
  delete reinterpret_cast<EnumValueObject*>(self)->m_value;
  Py_TYPE(self)->tp_free(self);
}
void reprDealloc(PyObject* self) {
  if (Py_IsFinalizing()) return;
  delete reinterpret_cast<EnumValueReprObject*>(self)->m_repr;
  Py_TYPE(self)->tp_free(self);
}

// --- The engine's services ----------------------------------------------------

std::shared_ptr<EnumTypeDef> findEnumTypeDef(const EnumDef& def) {
  // The lookup returns a new reference, which the smart pointer releases. The result is a shared
  // pointer to the declaration, so it stays valid even if the Python object goes away.
  shared_py_object found(PyTypeManager::get().tryFindEnum(EnumFactory::getKeys(def)));
  if (!found || !EnumObject_Check(found.get())) return nullptr;
  PyEnumData* data = reinterpret_cast<EnumObject*>(found.get())->m_data;
  return data ? data->m_def : nullptr;
}

// Returns a copy, so the caller does not depend on the Python object staying alive.
EnumValue getEnumValue(PyObject* object) {
  if (!EnumValueObject_Check(object)) THROWF(InternalException) << "Not an enum value";
  return valueOf(object);
}

EnumValueRepr getEnumValueRepr(PyObject* object) {
  if (!EnumValueReprObject_Check(object)) THROWF(InternalException) << "Not an enum value representation";
  return reprOf(object);
}

// --- _make_enum -----------------------------------------------------------

// Null with a Python error, or the text (a non-str fails with the
// interpreter's conversion error).
std::optional<std::string> optionalText(PyObject* object, bool* failed) {
  *failed = false;
  // A missing argument and None both mean "not given"; `failed` lets the caller tell this empty
  // result from one with a Python error pending.
  if (!object || object == Py_None) return std::nullopt;
  const char* text = PyUnicode_AsUTF8(object);
  if (!text) {
    *failed = true;
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace

// Fills in the slots and keeps the address of the type, which EnumObject_Check and kvl_make_enum
// rely on. The two functions below do the same for their types.
void completeEnumType(PyTypeObject& type) {
  g_enumType = &type;
  type.tp_basicsize = sizeof(EnumObject);
  type.tp_new = &newEmpty;
  type.tp_dealloc = &enumDealloc;
  type.tp_as_mapping = &g_enumMapping;
  type.tp_getattro = &enumGetAttr;
  type.tp_methods = g_enumMethods;
}

void completeEnumValueType(PyTypeObject& type) {
  g_valueType = &type;
  type.tp_basicsize = sizeof(EnumValueObject);
  type.tp_new = &newEmpty;
  type.tp_dealloc = &valueDealloc;
  type.tp_hash = &valueHash;
  type.tp_richcompare = &valueCompare;
  type.tp_repr = &valueRepr;
  type.tp_str = &valueStr;
}

void completeEnumValueReprType(PyTypeObject& type) {
  g_reprType = &type;
  type.tp_basicsize = sizeof(EnumValueReprObject);
  type.tp_new = &newEmpty;
  type.tp_dealloc = &reprDealloc;
  type.tp_hash = &reprHash;
  type.tp_richcompare = &reprCompare;
  type.tp_repr = &reprRepr;
  type.tp_str = &reprStr;
}

void installEnumTypes() {
  // All three complete functions must have run: the registrations use their pointers, and the
  // factories handed to the engine allocate from them.
  assert(g_enumType && g_valueType && g_reprType);
  PyTypeManager::get().registerType(bindings::TypeId::KVL_ENUM_VALUE, g_valueType);
  PyTypeManager::get().registerType(bindings::TypeId::KVL_ENUM_VALUE_REPR, g_reprType);
  object_model::EnumLangServices services;
  services.makeEnumValue = &EnumValueObject_new;
  services.makeEnumValueRepr = &EnumValueReprObject_new;
  services.findEnumTypeDef = &findEnumTypeDef;
  services.getEnumValue = &getEnumValue;
  services.getEnumValueRepr = &getEnumValueRepr;
  object_model::setEnumLangServices(services);
}

// Fails in two ways: null with a Python error when the allocation fails, a C++ exception when the
// copy does. Callers therefore have to run under runSafe or catch it themselves.
PyObject* EnumValueObject_new(const EnumValue& value) {
  PyObject* object = g_valueType->tp_alloc(g_valueType, 0);
  if (!object) return nullptr;
  try {
    reinterpret_cast<EnumValueObject*>(object)->m_value = new EnumValue(value);
  } catch (...) {
    // The payload pointer is still null here, so the deallocator this triggers frees just the
    // empty object.
    Py_DECREF(object);
    throw;
  }
  return object;
}

PyObject* EnumValueReprObject_new(const std::shared_ptr<EnumTypeDef>& typeDef, const std::string& value) {
  PyObject* object = g_reprType->tp_alloc(g_reprType, 0);
  if (!object) return nullptr;
  try {
    reinterpret_cast<EnumValueReprObject*>(object)->m_repr = new EnumValueRepr{typeDef, value};
  } catch (...) {
    Py_DECREF(object);
    throw;
  }
  return object;
}

// The comparison is with the exact type, so an instance of a subclass does not count; null gives
// false. The two checks below work the same way.
bool EnumObject_Check(PyObject* object) noexcept { return object && Py_TYPE(object) == g_enumType; }
bool EnumValueObject_Check(PyObject* object) noexcept { return object && Py_TYPE(object) == g_valueType; }
bool EnumValueReprObject_Check(PyObject* object) noexcept { return object && Py_TYPE(object) == g_reprType; }

const EnumValue& EnumValueObject_get(PyObject* object) { return valueOf(object); }

// Empty for an enum that follows the current prefix. Throws for an enum object without data, so it
// belongs inside an entry.
std::optional<std::string> EnumObject_getPrefixName(PyObject* object) {
  const EnumTypeDef& def = *dataOf(object).m_def;
  if (!def.hasPrefixName()) return std::nullopt;
  return std::string(def.prefixName());
}

PyObject* kvl_make_enum(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"input", "values", "type_id", "prefix", nullptr};
  PyObject* input = nullptr;
  PyObject* valuesObject = nullptr;
  PyObject* typeIdObject = nullptr;
  PyObject* prefixObject = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO", const_cast<char**>(keywords), &input, &valuesObject,
                                   &typeIdObject, &prefixObject)) {
    // Replaces the parser's detailed message by one fixed text.
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "Invalid argument type");
    return nullptr;
  }
  // The format string makes `values` optional, yet a call without it ends here; a tuple is refused
  // too.
  if (!valuesObject || !PyList_Check(valuesObject)) {
    PyErr_SetString(PyExc_TypeError, "Invalid enum values");
    return nullptr;
  }
  std::string name;
  if (PyUnicode_Check(input)) {
    const char* text = PyUnicode_AsUTF8(input);
    if (!text) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "Unable to extract enum name");
      return nullptr;
    }
    name = text;
  } else if (PyType_Check(input)) {
    // Given a class, the enum takes over the name of that class.
    name = PyTypeManager::getTypeName(reinterpret_cast<PyTypeObject*>(input));
  } else {
    PyErr_SetString(PyExc_TypeError, "Invalid first argument type");
    return nullptr;
  }
  std::vector<std::string> values;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(valuesObject); ++i) {
    PyObject* item = PyList_GET_ITEM(valuesObject, i);
    const char* text = PyUnicode_Check(item) ? PyUnicode_AsUTF8(item) : nullptr;
    if (!text) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "Only string type is allowed for enum values");
      return nullptr;
    }
    values.emplace_back(text);
  }
  bool failed = false;
  const std::optional<std::string> typeId = optionalText(typeIdObject, &failed);
  if (failed) return nullptr;
  const std::optional<std::string> prefix = optionalText(prefixObject, &failed);
  if (failed) return nullptr;
  // All arguments are copied into C++ strings by now, so bad input has returned before the guard
  // or the lock is taken.
  return guardedEntry([&]() -> PyObject* {
    EnumDef def(name, "", values, typeId ? typeId->c_str() : nullptr);
    // Computed before `def` is moved into the new EnumTypeDef further down.
    const auto keys = EnumFactory::getKeys(def);
    PyTypeManager& manager = PyTypeManager::get();
    // Declaring the same enum again returns the object already registered, as a new reference.
    // Other values under the same keys raise an exception, after that reference has been dropped.
    if (PyObject* found = manager.tryFindEnum(keys)) {
      PyEnumData* data = EnumObject_Check(found) ? reinterpret_cast<EnumObject*>(found)->m_data : nullptr;
      if (!data || static_cast<const EnumDef&>(*data->m_def) != def) {
        Py_DECREF(found);
        THROWF(InputException) << "Enum type already defined with different values: " << def.getName()
                               << " in module " << def.getModuleName();
      }
      return found;
    }
    shared_py_object object(g_enumType->tp_alloc(g_enumType, 0));
    if (!object) return nullptr;
    auto* data = new PyEnumData(std::make_shared<EnumTypeDef>(std::move(def), prefix ? prefix->c_str() : nullptr));
    // From here on the Python object owns the data, so its deallocator cleans up if a later step
    // fails.
    reinterpret_cast<EnumObject*>(object.get())->m_data = data;
    try {
      data->tryResolve();
    } catch (...) {
      // Left unresolved: the next use tries again.
    }
    // Makes the enum known under its keys, for repeated declarations and for findEnumTypeDef.
    manager.addEnum(object.get(), keys);
    return object.steal();
  });
}

PyObject* kvl_is_enum(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "isEnum requires exactly 1 argument");
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* { return Py_NewRef(EnumObject_Check(args[0]) ? Py_True : Py_False); });
}

}  // namespace kvl::python

// Comparison and hash of mutable memo objects, and the functions that look
// into memo objects and memo types: describe, _compare, get_attributes and
// get_schema.
//
// Equality is identity of the stored object: two Python objects standing
// for the same stored object (same prefix, same unique address) are equal,
// whatever else they hold. An object not yet materialised has no stored
// object and is equal only to itself. The hash is the unique address, so it
// exists only once the object is materialised ("Memo object is not
// initialized" before): it never changes while the object lives, and equal
// objects hash alike. A user's class that defines a comparison keeps it;
// when it answers NotImplemented, identity decides.
#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/memo/MemoFunctions.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "bindings/python/module/functions/ObjectFunctions.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "bindings/python/types/ClassTypes.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/class/SchemaTypeId.hpp"
#include "object_model/object/FieldLayout.hpp"
#include "object_model/object/ObjectRecord.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

using bindings::TypeId;
using object_model::Class;
using object_model::ClassFactory;
using object_model::ImmutableObject;
using object_model::Object;

// Sets the error and returns null in one go, so an entry point can end with a single return
// statement.
PyObject* invalidArgument() {
  PyErr_SetString(PyExc_TypeError, "Invalid argument type");
  return nullptr;
}

// Indexed by Python's comparison code, so the order is fixed: Py_LT is 0, Py_EQ is 2 and gives
// "__eq__", Py_GE is 5.
constexpr const char* kOperationNames[] = {"__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__"};

// The user's own comparison for the operation, when the user's class
// defines one: its result, or NotImplemented (also when there is none).
PyObject* userComparison(PyObject* self, PyObject* other, int op) {
  // The search starts one level above the object's own type, because that type's slot is
  // MemoObject_richcompare and looking there would lead straight back here.
  PyTypeObject* base = Py_TYPE(self)->tp_base;
  // A base that merely inherits object's comparison, or whose slot is again
  // MemoObject_richcompare, has nothing to call at this point. Going on in the second case could
  // re-enter this code for the same pair without end.
  if (!base || base->tp_richcompare == PyBaseObject_Type.tp_richcompare ||
      base->tp_richcompare == &MemoObject_richcompare) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  // Interned once, kept for the life of the process.
  static PyObject* names[6] = {};
  // A failed intern leaves the entry null, so the next comparison with this operation tries again.
  if (!names[op]) {
    names[op] = PyUnicode_InternFromString(kOperationNames[op]);
    if (!names[op]) return nullptr;
  }
  // The lookup goes through the whole method resolution order and gives the plain function, not
  // bound to an object, which is why self is passed as the first argument below. With a class that
  // defines just __eq__, "!=" finds object's __ne__, which asks the type's comparison for Py_EQ
  // and inverts the answer, so the user's __eq__ still decides.
  PyObject* method = _PyType_Lookup(base, names[op]);  // borrowed
  if (!method) Py_RETURN_NOTIMPLEMENTED;
  PyObject* callArgs[] = {self, other};
  return PyObject_Vectorcall(method, callArgs, 2, nullptr);
}

// Prefix UUID and unique address of a materialised mutable object, or
// false for one not materialised.
bool storedIdentity(PyObject* object, std::uint64_t& prefix, std::uint64_t& address) {
  // A bool result has no room for a Python error, so a missing payload leaves as a C++ exception.
  // The runSafe call in MemoObject_richcompare turns it into the negative value tested there.
  Object* payload = liveMemoPayload(object);
  if (!payload) PyToolkit::throwErrorWithPyErrorCheck("", "Python error");
  if (!payload->isMaterialized()) return false;
  // Both numbers are needed, since an address identifies an object within its prefix: address 4096
  // in prefix 1 and address 4096 in prefix 2 are different objects.
  prefix = payload->getFixture()->getUUID();
  address = payload->getUniqueAddress();
  return true;
}

// A new list with one name per code, in the order of the codes, or null with the error set. Codes
// {a, b} give a list of two strings, and no codes give an empty list.
PyObject* storageClassNames(const std::vector<std::uint8_t>& codes) {
  shared_py_object list(PyList_New(static_cast<Py_ssize_t>(codes.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::string name = object_model::getStorageClassName(static_cast<object_model::StorageClass>(codes[i]));
    PyObject* text = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    // Slots not yet filled are null, which a list accepts when it is released, so leaving halfway
    // is fine.
    if (!text) return nullptr;
    // The list takes over the reference to the text, so it must not be released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);
  }
  return list.steal();
}

// A new dict from index to storage class name. Should an index occur twice, the later pair wins.
PyObject* storageClassMap(const std::vector<std::pair<std::uint32_t, std::uint8_t>>& pairs) {
  shared_py_object dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [index, code] : pairs) {
    const std::string name = object_model::getStorageClassName(static_cast<object_model::StorageClass>(code));
    const shared_py_object key(PyLong_FromUnsignedLong(index));
    const shared_py_object text(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    // Unlike PyList_SET_ITEM, the dict takes references of its own, so key and text are still
    // released at the end of each round.
    if (!key || !text || PyDict_SetItem(dict.get(), key.get(), text.get()) < 0) return nullptr;
  }
  return dict.steal();
}

// Positional members become a list, where the place is the index, while the other two parts become
// dicts keyed by index.
PyObject* layoutDict(const object_model::FieldLayout& layout) {
  const shared_py_object pos(storageClassNames(layout.posVt));
  const shared_py_object index(storageClassMap(layout.indexVt));
  const shared_py_object kv(storageClassMap(layout.kvIndex));
  if (!pos || !index || !kv) return nullptr;
  shared_py_object dict(PyDict_New());
  if (!dict) return nullptr;
  if (PyDict_SetItemString(dict.get(), "pos_vt", pos.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "index_vt", index.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "kv_index", kv.get()) < 0) {
    return nullptr;
  }
  return dict.steal();
}

// Built-in counterparts of the persisted collections in a schema report.
TypeId reportedTypeId(TypeId id) {
  // Ids without a case pass through unchanged. A KVL_LIST member is thus reported with the same
  // Python type as a LIST member.
  switch (id) {
    case TypeId::KVL_LIST: return TypeId::LIST;
    case TypeId::KVL_DICT: return TypeId::DICT;
    case TypeId::KVL_TUPLE: return TypeId::TUPLE;
    case TypeId::KVL_SET: return TypeId::SET;
    case TypeId::KVL_BYTES_ARRAY: return static_cast<TypeId>(16);
    default: return id;
  }
}

// Zero stands for no type and becomes None. Any other id is turned into a TypeId, mapped to its
// built-in counterpart and then looked up as a Python type. Callers own the reference they get.
PyObject* schemaPyType(object_model::SchemaTypeId type) {
  if (type == 0) Py_RETURN_NONE;
  return PyTypeManager::get().getPyType(reportedTypeId(object_model::schemaTypeToTypeId(type)));
}

// The memo type's class: in its fixed prefix, else in the current prefix,
// else in the first open prefix that has it.
std::shared_ptr<Class> classOfMemoType(PyTypeObject* type, bool searchOpen) {
  Workspace& workspace = PyWorkspace::getWorkspace();
  MemoTypeDecoration& decoration = PyTypeManager::get().getMemoTypeDecoration(type);
  // Zero means that the type has no fixed prefix, and the current prefix is used instead.
  const std::uint64_t uuid = fixedPrefixUUID(decoration, workspace);
  swine_ptr<Fixture> fixture = uuid != 0 ? workspace.tryGetFixture(uuid, AccessType::READ_ONLY)
                                         : workspace.getCurrentFixture();
  // A type bound to a prefix is looked up there and nowhere else, even when searchOpen is set, so
  // a class of the same type in another prefix is not reported by mistake.
  if (decoration.hasPrefix() || !searchOpen) {
    if (!fixture) THROWF(ClassNotFoundException) << "Class not found: " << PyTypeManager::getTypeName(type);
    return object_model::getClassFactory(*fixture).getExistingType(type);
  }
  if (fixture) {
    // Trying this prefix before the walk gives it precedence over other open prefixes that also
    // hold the class.
    if (std::shared_ptr<Class> cls = object_model::getClassFactory(*fixture).tryGetExistingType(type)) return cls;
  }
  std::shared_ptr<Class> found;
  workspace.forEachFixture([&](const Fixture& open) {
    found = object_model::getClassFactory(const_cast<Fixture&>(open)).tryGetExistingType(type);
    // Returning false ends the walk at the first match. If it went on, the next prefix would
    // overwrite the result.
    return !found;
  });
  if (!found) THROWF(InputException) << "Class not found: " << PyTypeManager::getTypeName(type);
  return found;
}

}  // namespace

PyObject* MemoObject_richcompare(PyObject* self, PyObject* other, int op) {
  const ApiLockGuard lock = PyToolkit::lockApi();
  // Null means that the user's comparison raised, and its error is passed on. NotImplemented is a
  // real object and means that the decision falls to the code below.
  shared_py_object own(userComparison(self, other, op));
  if (!own) return nullptr;
  if (own.get() != Py_NotImplemented) return own.steal();
  // Identity gives no order. NotImplemented lets Python try the other operand, and a < b ends in a
  // TypeError if that one declines too.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  // The same Python object is equal to itself without a look at its payload, which also covers one
  // not yet materialised. An operand that is no mutable memo object is simply unequal: obj == 5
  // gives False and obj != 5 gives True.
  bool equal = self == other;
  if (!equal && isMutableMemoObject(other)) {
    // Three outcomes share one int: 1 for the same stored object, 0 for different ones or when
    // either is not materialised, negative for an error already set.
    const int same = runSafe([&]() -> int {
      std::uint64_t prefix = 0, address = 0, otherPrefix = 0, otherAddress = 0;
      if (!storedIdentity(self, prefix, address) || !storedIdentity(other, otherPrefix, otherAddress)) return 0;
      return prefix == otherPrefix && address == otherAddress ? 1 : 0;
    });
    if (same < 0) return nullptr;
    equal = same == 1;
  }
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

Py_hash_t MemoObject_hash(PyObject* self) {
  return lockedEntry([&]() -> Py_hash_t {
    Object* payload = liveMemoPayload(self);
    if (!payload) return -1;
    if (!payload->isMaterialized()) {
      PyErr_SetString(PyExc_RuntimeError, "Memo object is not initialized");
      return -1;
    }
    // Reached for "Object is no longer accessible" when its prefix is gone.
    payload->getFixture();
    const auto hash = static_cast<Py_hash_t>(payload->getUniqueAddress());
    // Python reserves -1 from a hash slot for "error set", so an address whose bits read as -1 is
    // hashed as -2. The two values then collide, which a hash allows.
    return hash == -1 ? -2 : hash;
  });
}

PyObject* kvl_describe(PyObject*, PyObject* args) {
  PyObject* object = nullptr;
  if (!PyArg_ParseTuple(args, "O:describe", &object) || !isMemoObject(object)) {
    // A failed parse has left its own error, while a wrong object type has left none. Clearing
    // first gives both the same message.
    PyErr_Clear();
    return invalidArgument();
  }
  // The id text first: it materialises an object still in its __init__.
  PyObject* uuidArgs[] = {object};
  // Runs before lockedEntry is entered, and the text is held until the finished dict has its own
  // reference.
  const shared_py_object uuid(kvl_uuid(nullptr, uuidArgs, 1));
  if (!uuid) return nullptr;
  return lockedEntry([&]() -> PyObject* {
    std::shared_ptr<Class> cls;
    shared_py_object layout;
    // Stays 0 for an object that has no stored record yet.
    std::uint64_t size = 0;
    if (isMutableMemoObject(object)) {
      Object* payload = liveMemoPayload(object);
      if (!payload) return nullptr;
      cls = payload->getClassPtr();
      layout = shared_py_object(layoutDict(payload->getFieldLayout()));
      if (payload->record()) size = payload->record()->getSize();
    } else {
      ImmutableObject* payload = liveImmutablePayload(object);
      if (!payload) return nullptr;
      cls = payload->getClassPtr();
      layout = shared_py_object(layoutDict(payload->getFieldLayout()));
      // An immutable image spans from its record to its limit: a record at 1000 with limit 1064
      // gives 64.
      if (payload->isMaterialized()) size = static_cast<std::uint64_t>(payload->limit() - payload->record());
    }
    // Checks the layout of both branches, as layoutDict returns null with the error set.
    if (!layout) return nullptr;
    const std::string name = cls->getName();
    shared_py_object dict(PyDict_New());
    if (!dict) return nullptr;
    const shared_py_object type(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    const shared_py_object sizeOf(PyLong_FromUnsignedLongLong(size));
    const shared_py_object range(PyLong_FromUnsignedLong(cls->getFieldOffsetRange()));
    if (!type || !sizeOf || !range) return nullptr;
    // These are borrowed pointers, kept alive by the holders above until the dict has taken its
    // own references.
    const std::pair<const char*, PyObject*> entries[] = {
        {"field_layout", layout.get()},
        {"uuid", uuid.get()},
        {"type", type.get()},
        {"size_of", sizeOf.get()},
        {"protected_fields", cls->hasProtectedFields() ? Py_True : Py_False},
        {"field_offset_range", range.get()},
    };
    for (const auto& [key, value] : entries) {
      if (PyDict_SetItemString(dict.get(), key, value) < 0) return nullptr;
    }
    return dict.steal();
  });
}

PyObject* kvl_compare(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"first", "second", "tags", nullptr};
  PyObject* first = nullptr;
  PyObject* second = nullptr;
  PyObject* tags = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:_compare", const_cast<char**>(keywords), &first, &second,
                                   &tags) ||
      !isMutableMemoObject(first) || !isMutableMemoObject(second)) {
    PyErr_Clear();
    return invalidArgument();
  }
  // Reads only the two stored images.
  return runSafe([&]() -> PyObject* {
    // Answers before the payload is fetched, so an object compared with itself does not depend on
    // its state.
    if (first == second) Py_RETURN_TRUE;
    Object* a = liveMemoPayload(first);
    Object* b = liveMemoPayload(second);
    if (!a || !b) return nullptr;
    // The answer comes from equalTo on the payloads, not from prefix and address, so it can differ
    // from that of ==.
    return PyBool_FromLong(a->equalTo(*b) ? 1 : 0);
  });
}

PyObject* kvl_get_attributes(PyObject*, PyObject* args) {
  PyObject* argument = nullptr;
  // The order matters: isMemoType takes a type object, so the cast is valid only once PyType_Check
  // has passed.
  if (!PyArg_ParseTuple(args, "O:get_attributes", &argument) || !PyType_Check(argument) ||
      !isMemoType(reinterpret_cast<PyTypeObject*>(argument))) {
    PyErr_Clear();
    return invalidArgument();
  }
  auto* type = reinterpret_cast<PyTypeObject*>(argument);
  return lockedEntry([&]() -> PyObject* {
    // Here the search may widen to the other open prefixes, which get_schema does not allow. The
    // wrapper lives just long enough for the call below.
    const shared_py_object wrapper(ClassObject_new(classOfMemoType(type, true)));
    if (!wrapper) return nullptr;
    return PyObject_CallMethod(wrapper.get(), "get_attributes", nullptr);
  });
}

PyObject* kvl_get_schema(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "get_schema requires exactly 1 argument");
    return nullptr;
  }
  if (!PyType_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "get_schema: type expected");
    return nullptr;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(args[0]);
  if (!isMemoType(type)) {
    PyErr_SetString(PyExc_TypeError, "Expected a memo type");
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* {
    // Without the wider search, a type with no fixed prefix is looked up in the current prefix
    // alone.
    const std::shared_ptr<Class> cls = classOfMemoType(type, false);
    shared_py_object result(PyDict_New());
    if (!result) return nullptr;
    bool failed = false;
    cls->getSchema([&](const std::string& name, object_model::SchemaTypeId primary,
                       const std::vector<object_model::SchemaTypeId>& all) {
      // The callback has no way to stop the iteration, so after a failure the remaining members
      // are skipped. This keeps the first Python error and makes no further calls while it is
      // pending.
      if (failed) return;
      const shared_py_object entry(PyDict_New());
      const shared_py_object primaryType(schemaPyType(primary));
      shared_py_object allTypes;
      // A member with no recorded types reports None rather than an empty list.
      if (all.empty()) {
        allTypes = shared_py_object::borrow(Py_None);
      } else {
        allTypes = shared_py_object(PyList_New(0));
        for (object_model::SchemaTypeId one : all) {
          const shared_py_object pyType(schemaPyType(one));
          if (!allTypes || !pyType || PyList_Append(allTypes.get(), pyType.get()) < 0) {
            // An empty holder carries the failure to the combined check below, which also catches
            // a list that could not be created.
            allTypes = {};
            break;
          }
        }
      }
      // The tests run left to right and stop at the first failure, so no null reaches a dict call.
      // A member seen as int and str, mostly int, ends up as {"primary_type": int, "all_types":
      // [int, str]} under its name.
      failed = !entry || !primaryType || !allTypes ||
               PyDict_SetItemString(entry.get(), "primary_type", primaryType.get()) < 0 ||
               PyDict_SetItemString(entry.get(), "all_types", allTypes.get()) < 0 ||
               PyDict_SetItemString(result.get(), name.c_str(), entry.get()) < 0;
    });
    // The partly filled result is released here, so a caller gets the whole schema or an error.
    if (failed) return nullptr;
    return result.steal();
  });
}

}  // namespace kvl::python

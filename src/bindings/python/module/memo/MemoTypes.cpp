// Memo class decoration: `_wrap_memo_type` turns a user's class into a memo
// type (a heap type whose only base is the class), `set_prefix` moves a new
// instance to another prefix from inside its __init__, `is_memo`, and the
// memo-type predicates.
//
// The memo type's dict is a copy of the user's class's dict, so that the
// user's methods, properties and class attributes are found on it, except
// for the four names whose behaviour is the memo type's own ("__setattr__",
// "__delattr__", "__dir__", "__dict__"). The wrappers the interpreter makes
// for the other slots are not carried over: __init__ looked up by name finds
// the user's, while the interpreter's calls go through the memo slots.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/loaders/Loaders.hpp"
#include "bindings/python/embedded/EmbeddedViews.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/memo/MemoFunctions.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "bindings/python/module/TypeTable.hpp"
#include "bindings/python/types/ClassTypes.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/Prefetch.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

using object_model::Object;

PyMethodDef g_memoMethods[] = {
    {"__dir__", reinterpret_cast<PyCFunction>(&MemoObject_dir), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_memoGetSet[] = {
    {"__dict__", &MemoObject_getDict, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef g_immutableGetSet[] = {
    {"__dict__", &MemoObject_getDictImmutable, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void* slotOf(auto function) { return reinterpret_cast<void*>(function); }

// The slot tables of the two kinds, without the creation slot (added per
// type: singleton or the kind's own).
const PyType_Slot kMutableSlots[] = {
    {Py_tp_dealloc, slotOf(&MemoObject_dealloc)},     {Py_tp_init, slotOf(&MemoObject_init)},
    {Py_tp_getattro, slotOf(&MemoObject_getattro)},   {Py_tp_setattro, slotOf(&MemoObject_setattro)},
    {Py_tp_methods, slotOf(g_memoMethods)},           {Py_tp_getset, slotOf(g_memoGetSet)},
    {Py_tp_richcompare, slotOf(&MemoObject_richcompare)}, {Py_tp_hash, slotOf(&MemoObject_hash)},
};
const PyType_Slot kImmutableSlots[] = {
    {Py_tp_dealloc, slotOf(&MemoObject_deallocImmutable)},
    {Py_tp_init, slotOf(&MemoObject_initImmutable)},
    {Py_tp_getattro, slotOf(&MemoObject_getattroImmutable)},
    {Py_tp_setattro, slotOf(&MemoObject_setattroImmutable)},
    {Py_tp_methods, slotOf(g_memoMethods)},
    {Py_tp_getset, slotOf(g_immutableGetSet)},
    {Py_tp_hash, slotOf(&immutableObjectHash)},
    {Py_tp_richcompare, slotOf(&immutableObjectCompare)},
};

// The names whose entries the memo type keeps from its own dict.
constexpr const char* kOwnNames[] = {"__setattr__", "__delattr__", "__dir__", "__dict__"};

bool isOwnName(PyObject* key) {
  if (!PyUnicode_Check(key)) return false;
  for (const char* name : kOwnNames) {
    if (PyUnicode_CompareWithASCIIString(key, name) == 0) return true;
  }
  return false;
}

// The instance data a class places after the object header: a memo type
// keeps its payload there. The nearest memo type up the chain tells how much
// a user's class may have (its own payload); otherwise a bare object header.
bool placesInstanceData(PyTypeObject* cls) {
  Py_ssize_t allowed = static_cast<Py_ssize_t>(sizeof(PyObject));
  for (PyTypeObject* t = cls; t; t = t->tp_base) {
    if (isMemoType(t)) {
      allowed = t->tp_basicsize;
      break;
    }
  }
  return cls->tp_basicsize > allowed;
}

// Replaces the generated dict (see the top), sets the layout and the string
// slot. Null with the error set on failure.
bool finishMemoType(PyTypeObject* memoType, PyTypeObject* cls) {
  shared_py_object dict(PyDict_New());
  if (!dict) return false;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(cls->tp_dict, &position, &key, &value)) {
    if (isOwnName(key)) continue;
    if (PyDict_SetItem(dict.get(), key, value) < 0) return false;
  }
  for (const char* name : kOwnNames) {
    PyObject* own = nullptr;
    if (PyDict_GetItemStringRef(memoType->tp_dict, name, &own) < 0) return false;
    if (!own) continue;
    const int set = PyDict_SetItemString(dict.get(), name, own);
    Py_DECREF(own);
    if (set < 0) return false;
  }
  Py_SETREF(memoType->tp_dict, dict.steal());
  // The engine payload is the only instance data: no dict, no weak
  // references, no inline values (which the interpreter would place after
  // the payload's declared size and in a pre-header).
  memoType->tp_flags &= ~(Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF | Py_TPFLAGS_INLINE_VALUES);
  memoType->tp_dictoffset = 0;
  memoType->tp_weaklistoffset = 0;
  if (cls->tp_str == PyBaseObject_Type.tp_str) {
    cls->tp_str = &MemoObject_str;
    PyType_Modified(cls);
  }
  if (cls->tp_str == &MemoObject_str) memoType->tp_str = &MemoObject_str;
  PyType_Modified(memoType);
  return true;
}

shared_py_object makeMemoType(PyTypeObject* cls, const char* fullName, bool immutable, bool singleton) {
  std::vector<PyType_Slot> slots;
  if (immutable) {
    slots.assign(std::begin(kImmutableSlots), std::end(kImmutableSlots));
  } else {
    slots.assign(std::begin(kMutableSlots), std::end(kMutableSlots));
  }
  newfunc create = singleton ? &MemoObject_newSingleton : immutable ? &MemoObject_newImmutable : &MemoObject_new;
  slots.push_back({Py_tp_new, slotOf(create)});
  slots.push_back({0, nullptr});
  const auto size = static_cast<int>(immutable ? sizeof(ImmutableMemoObject) : sizeof(MemoObject));
  PyType_Spec typeShape = {fullName, size, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                          slots.data()};
  shared_py_object bases(PyTuple_Pack(1, reinterpret_cast<PyObject*>(cls)));
  if (!bases) return {};
  shared_py_object type(PyType_FromSpecWithBases(&typeShape, bases.get()));
  if (!type) return {};
  if (!finishMemoType(reinterpret_cast<PyTypeObject*>(type.get()), cls)) return {};
  return type;
}

struct WrapOptions {
  bool singleton = false;
  bool noDefaultTags = false;
  bool noCache = false;
  bool immutable = false;
  bool intern = false;
  bool accessControl = false;
  std::optional<bool> protectFields;
  const char* prefix = nullptr;
  const char* pyFile = nullptr;
  const char* typeId = nullptr;
  std::vector<std::string> initVars;
  PyObject* dynPrefix = nullptr;
  std::vector<Migration> migrations;
};

// A list (or subclass) of str into names; false otherwise.
bool readStrings(PyObject* list, std::vector<std::string>& names) {
  if (!PyList_Check(list)) return false;
  const Py_ssize_t count = PyList_GET_SIZE(list);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (!PyUnicode_Check(item)) return false;
    const char* text = PyUnicode_AsUTF8(item);
    if (!text) return false;
    names.emplace_back(text);
  }
  return true;
}

std::vector<Migration> extractMigrations(PyObject* value) {
  std::vector<Migration> migrations;
  if (!value || value == Py_None) return migrations;
  if (!PyList_Check(value)) THROWF(InputException) << "Expected list of tuples";
  const Py_ssize_t count = PyList_GET_SIZE(value);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GET_ITEM(value, i);
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2 || !PyCallable_Check(PyTuple_GET_ITEM(item, 0)) ||
        !PyList_Check(PyTuple_GET_ITEM(item, 1))) {
      THROWF(InputException) << "Expected list of tuples";
    }
    Migration migration{DecorationRef(PyTuple_GET_ITEM(item, 0)), {}};
    if (!readStrings(PyTuple_GET_ITEM(item, 1), migration.m_vars)) {
      PyErr_Clear();
      THROWF(InputException) << "Expected list of strings";
    }
    migrations.push_back(std::move(migration));
  }
  return migrations;
}

// The module object of the class's __module__ in sys.modules, or null.
shared_py_object findClassModule(PyTypeObject* cls) {
  shared_py_object name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(cls), "__module__"));
  if (!name) {
    PyErr_Clear();
    return {};
  }
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  if (!modules) return {};
  PyObject* module = nullptr;
  if (PyMapping_GetOptionalItem(modules, name.get(), &module) < 0) PyErr_Clear();
  shared_py_object result(module);
  if (result && !PyModule_Check(result.get())) result.reset();
  return result;
}

shared_py_object wrapPyType(PyTypeObject* cls, WrapOptions& options) {
  PyTypeManager& manager = PyTypeManager::get();
  const std::string typeName = PyTypeManager::getTypeName(cls);
  shared_py_object module = findClassModule(cls);
  if (!module) THROWF(InputException) << "Type related module not found: " << typeName;
  if (!cls->tp_dict) THROWF(InputException) << "Type has no tp_dict: " << typeName;
  if (cls->tp_itemsize != 0) THROWF(InputException) << "Variable-length types not supported: " << typeName;
  if (placesInstanceData(cls)) {
    PyErr_Format(PyExc_TypeError,
                 "Memo class %s cannot keep instance data of its own (__slots__, or a built-in base type such as "
                 "dict)",
                 typeName.c_str());
    return {};
  }
  std::string fullName = typeName;
  if (const char* moduleName = PyModule_GetName(module.get())) {
    fullName = std::string(moduleName) + "." + typeName;
  } else {
    PyErr_Clear();
  }
  const char* retainedName = PyTypeManager::retainString(std::move(fullName));
  shared_py_object type = makeMemoType(cls, retainedName, options.immutable, options.singleton);
  if (!type) return {};
  auto* memoType = reinterpret_cast<PyTypeObject*>(type.get());
  if (options.intern && !options.immutable) THROWF(InputException) << "intern=True requires immutable=True";
  if (PyTypeObject* base = PyToolkit::getBaseMemoType(memoType)) {
    const MemoTypeDecoration* baseDecoration = manager.tryGetMemoTypeDecoration(base);
    if (baseDecoration && (baseDecoration->m_flags & MemoTypeDecoration::kProtectFields) && options.protectFields &&
        !*options.protectFields) {
      THROWF(InputException) << "Cannot set protect_fields=False on a class derived from a protect_fields base class";
    }
  }
  MemoTypeDecoration decoration;
  decoration.m_flags = (options.noDefaultTags ? MemoTypeDecoration::kNoDefaultTags : 0) |
                       (options.noCache ? MemoTypeDecoration::kNoCache : 0) |
                       (options.immutable ? MemoTypeDecoration::kImmutable : 0) |
                       (options.protectFields.value_or(false) ? MemoTypeDecoration::kProtectFields : 0) |
                       (options.intern ? MemoTypeDecoration::kIntern : 0) |
                       (options.accessControl ? MemoTypeDecoration::kAccessControl : 0);
  // Validated here: a bad name refuses the decoration.
  if (options.prefix) decoration.m_prefixName = PrefixName(options.prefix);
  decoration.m_typeId = PyTypeManager::retainString(options.typeId);
  decoration.m_pyFile = PyTypeManager::retainString(options.pyFile);
  decoration.m_initVars = std::move(options.initVars);
  decoration.m_module = DecorationRef(module.get());
  decoration.m_dynPrefix = DecorationRef(options.dynPrefix);
  decoration.m_migrations = std::move(options.migrations);
  decoration.init();
  manager.addMemoType(memoType, decoration.m_typeId, std::move(decoration));
  if (PyObject_SetAttrString(module.get(), retainedName, type.get()) < 0) return {};
  // The reflection object of the type.
  shared_py_object fields(ClassFieldsObject_new(type.get()));
  if (!fields || PyDict_SetItemString(memoType->tp_dict, "__fields__", fields.get()) < 0) {
    PyErr_Clear();
    THROWF(InputException) << "Failed to set __fields__";
  }
  PyType_Modified(memoType);
  return type;
}

// The truth of an optional argument (absent: false); -1 with the error set.
int truthOf(PyObject* value) { return value ? PyObject_IsTrue(value) : 0; }

// A str-or-None argument as UTF-8 (absent or None: null).
bool optionalText(PyObject* value, const char*& text) {
  text = nullptr;
  if (!value || value == Py_None) return true;
  text = PyUnicode_AsUTF8(value);
  return text != nullptr;
}

}  // namespace

// --- predicates ---------------------------------------------------------------

bool isMemoType(PyTypeObject* type) noexcept { return isMutableMemoType(type) || isImmutableMemoType(type); }
bool isMutableMemoType(PyTypeObject* type) noexcept { return type && type->tp_dealloc == &MemoObject_dealloc; }
bool isImmutableMemoType(PyTypeObject* type) noexcept {
  return type && type->tp_dealloc == &MemoObject_deallocImmutable;
}
bool isSingletonMemoType(PyTypeObject* type) noexcept {
  return type && type->tp_new == &MemoObject_newSingleton;
}
bool isMemoObject(PyObject* object) noexcept { return object && isMemoType(Py_TYPE(object)); }
bool isMutableMemoObject(PyObject* object) noexcept { return object && isMutableMemoType(Py_TYPE(object)); }
bool isImmutableMemoObject(PyObject* object) noexcept { return object && isImmutableMemoType(Py_TYPE(object)); }

// --- module functions -------------------------------------------------------

PyObject* kvl_wrap_memo_type(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"input",         "singleton", "no_default_tags", "prefix",   "id",
                                   "py_file",       "py_init_vars", "py_dyn_prefix", "py_migrations", "no_cache",
                                   "immutable",     "intern",    "protect_fields",  "access_control", nullptr};
  PyObject* input = nullptr;
  PyObject* values[13] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOOOOOOOOOOO", const_cast<char**>(keywords), &input,
                                   &values[0], &values[1], &values[2], &values[3], &values[4], &values[5],
                                   &values[6], &values[7], &values[8], &values[9], &values[10], &values[11],
                                   &values[12])) {
    return nullptr;
  }
  auto& [singleton, noDefaultTags, prefix, id, pyFile, initVars, dynPrefix, migrations, noCache, immutable, intern,
         protectFields, accessControl] = values;
  WrapOptions options;
  const int truths[] = {truthOf(singleton), truthOf(noDefaultTags), truthOf(noCache),
                        truthOf(immutable), truthOf(intern),        truthOf(accessControl)};
  for (int truth : truths) {
    if (truth < 0) return nullptr;
  }
  options.singleton = truths[0];
  options.noDefaultTags = truths[1];
  options.noCache = truths[2];
  options.immutable = truths[3];
  options.intern = truths[4];
  options.accessControl = truths[5];
  if (protectFields) {
    const int truth = PyObject_IsTrue(protectFields);
    if (truth < 0) return nullptr;
    options.protectFields = truth != 0;
  }
  if (!optionalText(prefix, options.prefix) || !optionalText(pyFile, options.pyFile)) return nullptr;
  if (id && !(options.typeId = PyUnicode_AsUTF8(id))) return nullptr;
  if (initVars && !readStrings(initVars, options.initVars)) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "Expected list of strings");
    return nullptr;
  }
  if (dynPrefix && dynPrefix != Py_None) {
    if (!PyCallable_Check(dynPrefix)) {
      PyErr_SetString(PyExc_TypeError, "Expected callable: py_dyn_prefix");
      return nullptr;
    }
    options.dynPrefix = dynPrefix;
  }
  return lockedEntry([&]() -> shared_py_object {
    options.migrations = extractMigrations(migrations);
    if (!PyType_Check(input)) {
      PyErr_SetString(PyExc_TypeError, "Argument must be a type");
      return {};
    }
    return wrapPyType(reinterpret_cast<PyTypeObject*>(input), options);
  });
}

PyObject* kvl_set_prefix(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"object", "prefix", nullptr};
  PyObject* object = Py_None;
  const char* prefix = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|z", const_cast<char**>(keywords), &object, &prefix)) {
    return nullptr;
  }
  const auto prefixResult = [&]() -> PyObject* {
    if (!prefix) Py_RETURN_NONE;
    return PyUnicode_FromString(prefix);
  };
  if (object == Py_None) return prefixResult();
  if (!isMemoObject(object)) {
    PyErr_SetString(PyExc_TypeError, "Invalid object type");
    return nullptr;
  }
  return guardedEntry([&]() -> PyObject* {
    const bool immutable = isImmutableMemoObject(object);
    Object* payload = immutable ? nullptr : liveMemoPayload(object);
    object_model::ImmutableObject* frozen = immutable ? liveImmutablePayload(object) : nullptr;
    if (!payload && !frozen) return nullptr;
    if (isSingletonMemoType(Py_TYPE(object))) {
      if (immutable ? frozen->isMaterialized() : payload->isMaterialized()) {
        PyErr_SetString(PyExc_TypeError, "Unable to change scope of an existing singleton instance");
        return nullptr;
      }
      return prefixResult();
    }
    if (!prefix) Py_RETURN_NONE;
    // Moving the object may create its class in the target: the target is
    // changed, so it is taken as for a mutation.
    const swine_ptr<Fixture> fixture =
        PyWorkspace::getWorkspace().getFixture(PrefixName(prefix), AccessType::READ_WRITE);
    if (!(immutable ? setImmutablePrefix(object, fixture) : payload->setFixture(fixture))) {
      PyToolkit::setErrorWithValue(PyTypeManager::get().getBadPrefixError(), fixture->getUUID());
      return nullptr;
    }
    return prefixResult();
  });
}

PyObject* kvl_is_memo(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "is_memo requires 1 argument");
    return nullptr;
  }
  PyObject* object = args[0];
  return lockedEntry([&]() -> PyObject* {
    const bool memo = isMemoObject(object) || PyToolkit::isEmbeddedObject(object) ||
                      (PyType_Check(object) && isMemoType(reinterpret_cast<PyTypeObject*>(object)));
    return PyBool_FromLong(memo);
  });
}

// The objects whose destruction slot asks the language cache first
// (deallocMemoObject): the cache may lend them its reference.
static bool isParkableInLangCache(PyObject* object) {
  const destructor dealloc = Py_TYPE(object)->tp_dealloc;
  return dealloc == &MemoObject_dealloc || dealloc == &MemoObject_deallocImmutable;
}

// The language cache's read-ahead of the mutable memo objects it will evict
// (LangCache::setPrefetch): destroying one touches its own lines, its
// member value cache's block and the values it holds, its record's header,
// its live group and its neighbours in the collector's list, all cold by
// then. Three stages, one eviction apart: the instance's lines; then,
// reading them, the lines they point at; then, reading the block, the
// values. Only reads and prefetches.
static void prefetchMemoForEviction(PyObject* object, unsigned ahead) {
  // The collector's two-word header sits just before the object.
  constexpr std::ptrdiff_t kGCHead = 2 * sizeof(std::uintptr_t);
  const auto* at = reinterpret_cast<const char*>(object);
  if (ahead >= 3) {
    for (std::ptrdiff_t offset = -kGCHead; offset < std::ptrdiff_t{sizeof(MemoObject)}; offset += 64) {
      prefetchLineForWrite(at + offset);
    }
    return;
  }
  if (Py_TYPE(object)->tp_dealloc != &MemoObject_dealloc) return;
  const object_model::Object& payload = MemoObject::cast(object)->ext();
  const object_model::MemberValueCache& members = payload.cachedMembers();
  if (ahead == 2) {
    if (const auto* block = static_cast<const char*>(members.storageHint())) {
      // A bench-sized object's entries span three lines.
      for (int line = 0; line < 3; ++line) prefetchLineForWrite(block + 64 * line);
    }
    if (const std::byte* image = payload.mappedImageHint()) prefetchLine(image);
    if (const void* group = payload.liveGroupHint()) prefetchLineForWrite(group);
    // Untracking relinks both neighbours (the low bits of the links are
    // flags).
    const auto* links = reinterpret_cast<const std::uintptr_t*>(at - kGCHead);
    if (links[0] != 0) {
      prefetchLineForWrite(reinterpret_cast<const void*>(links[0] & ~std::uintptr_t{3}));
      prefetchLineForWrite(reinterpret_cast<const void*>(links[1] & ~std::uintptr_t{3}));
    }
    return;
  }
  members.forEachHeldValue([](PyObject* value) { prefetchLineForWrite(value); });
}

// The hash of memo instances (PyHash): a mutable one's address once its
// __init__ has run; an immutable one's (or an embedded view's) once written.
static std::uint64_t memoUniqueAddress(PyObject* object) {
  if (isMutableMemoObject(object)) return MemoObject::cast(object)->ext().getUniqueAddress();
  const auto immutableAddress = getImmutableObjectLoaders().uniqueAddressOf;
  return immutableAddress ? immutableAddress(object) : 0;
}

void installMemoTypes() {
  LangCache::setParkable(&isParkableInLangCache);
  LangCache::setPrefetch(&prefetchMemoForEviction);
  MemoSlots slots;
  slots.uniqueAddress = &memoUniqueAddress;
  slots.mutableMemoDealloc = &MemoObject_dealloc;
  slots.immutableMemoDealloc = &MemoObject_deallocImmutable;
  slots.singletonNew = &MemoObject_newSingleton;
  PyTypeManager::get().setMemoSlots(slots);
  installMemoObjectServices();
  installImmutableMemoObjects();
}

}  // namespace kvl::python

/*
 * Keeps the engine's registry of Python types. Construction starts the interpreter if needed and
 * registers the builtin types, and addMemoType then adds memo classes under their name variants.
 * An object is classified by exact type checks first, then by the deallocator of its type, and
 * last by the table that registerType fills. The extract functions turn classified objects into
 * bytes, text and integers. The maps own references that are given back in close,
 * releaseReferences or the destructor, except that m_idByType and m_decorations hold bare type
 * pointers kept valid by the other maps. A static type in the memo and view maps is not counted.
 */
#include "bindings/python/PyTypeManager.hpp"

#include <datetime.h>

#include <list>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/types/ValueWords.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "core/utils/PyGIL.hpp"

namespace kvl::python {

namespace {

// Texts that live until process exit; nodes of a list never move. Guarded by
// the GIL.
std::list<std::string>& retainedStrings() {
  static std::list<std::string> strings;
  return strings;
}

const PyDateTime_CAPI* datetimeApi(const void* api) { return static_cast<const PyDateTime_CAPI*>(api); }

bool isHeapType(const PyTypeObject* type) noexcept { return (type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0; }

// Used in pairs with decRefIfHeap: a reference taken through this test must be given back through
// the same test, or the count of a static type would drift.
void incRefIfHeap(PyTypeObject* type) noexcept {
  if (isHeapType(type)) Py_INCREF(type);
}
void decRefIfHeap(PyTypeObject* type) noexcept {
  if (isHeapType(type)) Py_DECREF(type);
}

// Throws InternalException with the message and the pending interpreter
// error (cleared).
[[noreturn]] void throwStartFailure(const char* what) {
  // Read before the throw because getLastErrorString also clears the pending error, so the C++
  // exception leaves no Python error behind.
  const std::string error = PyToolkit::getLastErrorString();
  THROWF(InternalException) << what << ": " << error;
  __builtin_unreachable();
}

}  // namespace

namespace {
// Set once get() has made the manager (GIL held).
bool g_managerMade = false;
}  // namespace

// The static is built on the first call. If the constructor throws, the static stays unbuilt, the
// flag stays false and the next call tries again.
PyTypeManager& PyTypeManager::get() {
  static PyTypeManager manager;
  g_managerMade = true;
  return manager;
}

void PyTypeManager::releaseBeforeFinalize() noexcept {
  // Without the flag, get() would build the manager here, and even start an interpreter, just to
  // release nothing.
  if (g_managerMade) get().releaseReferences();
}

PyTypeManager::PyTypeManager() {
  // The argument 0 starts the interpreter without installing its signal handlers, so those of the
  // host process stay in force.
  if (!Py_IsInitialized()) Py_InitializeEx(0);
  try {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throwStartFailure("Unable to import datetime.datetime_CAPI");
    m_datetimeApi = PyDateTimeAPI;
    m_dateTimeType = PyDateTimeAPI->DateTimeType;
    m_timeType = PyDateTimeAPI->TimeType;
    registerBuiltins();
    m_badPrefixError = PyErr_NewException("kovrel.BadPrefixError", nullptr, nullptr);
    m_classNotFoundError = PyErr_NewException("kovrel.ClassNotFoundError", nullptr, nullptr);
    m_referenceError = PyErr_NewException("kovrel.ReferenceError", nullptr, nullptr);
    if (!m_badPrefixError || !m_classNotFoundError || !m_referenceError) {
      throwStartFailure("Unable to create the error classes of kovrel");
    }
  } catch (...) {
    // A constructor that throws gets no destructor call, so the references taken so far must be
    // given back here.
    releaseReferences();
    throw;
  }
}

void PyTypeManager::registerBuiltins() {
  // The simple flag feeds isSimplePyType: INTEGER or DATE answer true there, while LIST, SET,
  // DICT, TUPLE and BYTES are registered but answer false.
  struct Builtin {
    PyTypeObject* type;
    TypeId id;
    bool simple;
  };
  const Builtin builtins[] = {
      {&PyLong_Type, TypeId::INTEGER, true},
      {&PyFloat_Type, TypeId::FLOAT, true},
      {&PyBool_Type, TypeId::BOOLEAN, true},
      {Py_TYPE(Py_None), TypeId::NONE, true},
      {&PyUnicode_Type, TypeId::STRING, true},
      {&PyFunction_Type, TypeId::FUNCTION, true},
      {&PyType_Type, TypeId::FUNCTION, true},
      // Last of the three: getPyType(FUNCTION) is the module type.
      {&PyModule_Type, TypeId::FUNCTION, true},
      {&PyList_Type, TypeId::LIST, false},
      {&PySet_Type, TypeId::SET, false},
      {&PyDict_Type, TypeId::DICT, false},
      {&PyTuple_Type, TypeId::TUPLE, false},
      {&PyBytes_Type, TypeId::BYTES, false},
      {datetimeApi(m_datetimeApi)->DateType, TypeId::DATE, true},
  };
  for (const Builtin& b : builtins) {
    // Three types share FUNCTION: each keeps its own entry in m_idByType, so functions, classes
    // and modules all resolve to it, while m_typeById keeps just the last one registered.
    registerType(b.id, b.type);
    if (b.simple) m_simpleTypes.set(bindings::toInt(b.id));
  }
  // Told apart by the exact type and the tzinfo flag, not by the maps.
  for (TypeId id : {TypeId::DATETIME, TypeId::DATETIME_TZ, TypeId::TIME, TypeId::TIME_TZ}) {
    m_simpleTypes.set(bindings::toInt(id));
  }
  PyObject* decimalModule = PyImport_ImportModule("decimal");
  if (!decimalModule) throwStartFailure("Unable to import decimal");
  PyObject* decimalType = PyObject_GetAttrString(decimalModule, "Decimal");
  // The attribute lookup gave a reference of its own, so the module can go before the result is
  // tested, which covers both outcomes.
  Py_DECREF(decimalModule);
  if (!decimalType) throwStartFailure("Unable to find decimal.Decimal");
  if (!PyType_Check(decimalType)) {
    Py_DECREF(decimalType);
    THROWF(InternalException) << "decimal.Decimal is not a type";
  }
  try {
    registerType(TypeId::DECIMAL, reinterpret_cast<PyTypeObject*>(decimalType));
  } catch (...) {
    Py_DECREF(decimalType);
    throw;
  }
  Py_DECREF(decimalType);  // the map holds its own reference
  m_simpleTypes.set(bindings::toInt(TypeId::DECIMAL));
}

PyTypeManager::~PyTypeManager() {
  // When releaseBeforeFinalize has already run, the maps are empty and this finds only what was
  // registered since.
  if (isPythonAlive()) {
    GILGuard gil;
    releaseReferences();
  } else {
    forgetReferences();
  }
}

void PyTypeManager::releaseReferences() noexcept {
  // Moved out first: a released object's destructor may call back here.
  auto typeById = std::move(m_typeById);
  auto memoTypes = std::move(m_memoTypesByName);
  auto enums = std::move(m_enums);
  auto viewTypes = std::move(m_embeddedViewTypes);
  // Clears the moved-from maps to a known empty state and drops the borrowed pointers in
  // m_idByType, m_decorations and m_memoBaseType before the types they name may die below.
  forgetReferences();
  // Released without the heap test because registerType counts static types too; the memo and view
  // maps count heap types only.
  for (auto& [id, type] : typeById) Py_DECREF(type);
  for (auto& [name, type] : memoTypes) decRefIfHeap(type);
  for (auto& [name, object] : enums) Py_DECREF(object);
  for (auto& [key, type] : viewTypes) decRefIfHeap(type);
}

void PyTypeManager::forgetReferences() noexcept {
  m_typeById.clear();
  m_idByType.clear();
  m_memoTypesByName.clear();
  m_enums.clear();
  m_embeddedViewTypes.clear();
  m_decorations.clear();
  Py_CLEAR(m_badPrefixError);
  Py_CLEAR(m_classNotFoundError);
  Py_CLEAR(m_referenceError);
  m_memoBaseType = nullptr;
}

void PyTypeManager::registerType(TypeId id, PyTypeObject* type) {
  m_idByType[type] = id;
  PyObject*& slot = m_typeById[bindings::toInt(id)];
  PyObject* old = slot;
  // The new reference is taken and stored before the old one is dropped, so registering the same
  // type again never brings its count to zero, and code run by the release already sees the new
  // entry.
  slot = Py_NewRef(reinterpret_cast<PyObject*>(type));
  Py_XDECREF(old);
}

// A type is recognised by its deallocator, not by registration. The test of the slot itself keeps
// an unset slot from matching a type whose tp_dealloc is null, so nothing matches until the slots
// are filled.
bool PyTypeManager::isMutableMemoType(const PyTypeObject* type) const noexcept {
  return type && m_memoSlots.mutableMemoDealloc && type->tp_dealloc == m_memoSlots.mutableMemoDealloc;
}
bool PyTypeManager::isImmutableMemoType(const PyTypeObject* type) const noexcept {
  return type && m_memoSlots.immutableMemoDealloc && type->tp_dealloc == m_memoSlots.immutableMemoDealloc;
}
bool PyTypeManager::isEmbeddedViewType(const PyTypeObject* type) const noexcept {
  return type && m_memoSlots.embeddedViewDealloc && type->tp_dealloc == m_memoSlots.embeddedViewDealloc;
}

std::optional<TypeId> PyTypeManager::tryGetTypeIdOfType(PyTypeObject* type) const noexcept {
  if (!type) return std::nullopt;
  if (isMutableMemoType(type)) return TypeId::MEMO_OBJECT;
  if (isImmutableMemoType(type) || isEmbeddedViewType(type)) return TypeId::MEMO_IMMUTABLE_OBJECT;
  // The lookup is by exact type: a user subclass of dict gives none, not DICT. The datetime and
  // time types are not entered by registerBuiltins, since their id depends on the instance.
  auto it = m_idByType.find(type);
  if (it == m_idByType.end()) return std::nullopt;
  return it->second;
}

std::optional<TypeId> PyTypeManager::tryGetTypeId(PyObject* object) const noexcept {
  if (!object) return TypeId::NULL_OBJECT;
  // Ints and strs of exactly those types, most keys and values, are known
  // without the table's hashed lookup (a good part of a dict item set's
  // own time, which asks twice: hash and member); bool and subclasses take
  // the table's way.
  if (PyLong_CheckExact(object)) return TypeId::INTEGER;
  if (PyUnicode_CheckExact(object)) return TypeId::STRING;
  // Must precede the lookup by Py_TYPE: a memo class is itself an object whose type is usually
  // type, and would otherwise come out as FUNCTION, as an ordinary class does.
  if (PyType_Check(object) && isMemoType(reinterpret_cast<PyTypeObject*>(object))) return TypeId::MEMO_TYPE;
  PyTypeObject* type = Py_TYPE(object);
  // The tzinfo macro reads a field of the datetime struct, so it may run only after the exact type
  // has matched. An aware datetime gives DATETIME_TZ, a naive one DATETIME.
  if (type == m_dateTimeType) return _PyDateTime_HAS_TZINFO(object) ? TypeId::DATETIME_TZ : TypeId::DATETIME;
  if (type == m_timeType) return _PyDateTime_HAS_TZINFO(object) ? TypeId::TIME_TZ : TypeId::TIME;
  return tryGetTypeIdOfType(type);
}

TypeId PyTypeManager::getTypeId(PyObject* object) const {
  if (auto id = tryGetTypeId(object)) return *id;
  // A null object cannot get here, because tryGetTypeId answers NULL_OBJECT for it; that keeps
  // Py_TYPE valid.
  THROWF(InputException) << "Type unsupported by kovrel: " << getTypeName(Py_TYPE(object));
  __builtin_unreachable();
}

TypeId PyTypeManager::getTypeId(PyTypeObject* type) const {
  if (auto id = tryGetTypeIdOfType(type)) return *id;
  THROWF(InputException) << "Type unsupported by kovrel: " << getTypeName(type);
  __builtin_unreachable();
}

bool PyTypeManager::isSimplePyType(TypeId id) const noexcept {
  const auto slot = bindings::toInt(id);
  // The bound is tested first because test throws on a position out of range, which would end the
  // process in a noexcept function.
  return slot < m_simpleTypes.size() && m_simpleTypes.test(slot);
}

PyObject* PyTypeManager::getPyType(TypeId id) const {
  auto it = m_typeById.find(bindings::toInt(id));
  // The caller owns the result in both cases; None stands for an id without a registered type.
  return Py_NewRef(it == m_typeById.end() ? Py_None : it->second);
}

std::string PyTypeManager::getTypeName(PyTypeObject* type) {
  return (type && type->tp_name) ? std::string(type->tp_name) : std::string();
}

PyObject* PyTypeManager::getLangConstant(unsigned code) const {
  switch (code) {
    case 0: return Py_NewRef(Py_None);
    case 1: return Py_NewRef(Py_False);
    case 2: return Py_NewRef(Py_True);
  }
  THROWF(InputException) << "Invalid value code: " << code;
  __builtin_unreachable();
}

void PyTypeManager::addMemoType(PyTypeObject* type, const char* typeId, MemoTypeDecoration&& decoration) {
  // Stored first: the name variants read the decoration (the source file of
  // a class of the main program).
  m_decorations[type] = std::move(decoration);
  // With type id "t1", tp_name "Foo" and module "m", the type is entered under "t1" and
  // "cls:Foo.pkg:m", and a heap type gains one reference for each entry.
  for (int variant = 0; variant < 4; ++variant) {
    std::optional<std::string> name = getNameVariant(type, typeId, variant);
    if (!name) continue;
    auto [it, added] = m_memoTypesByName.try_emplace(std::move(*name), nullptr);
    PyTypeObject* old = it->second;
    // Counted before the old entry is released, so adding the same type again under its name is
    // harmless. A different class under a known name takes the entry over.
    incRefIfHeap(type);
    it->second = type;
    if (!added && old) decRefIfHeap(old);
  }
  if (typeId && std::string_view(typeId) == kMemoBaseTypeId) {
    registerType(TypeId::MEMO_OBJECT, type);
    // A borrowed pointer: the reference that registerType has just stored under MEMO_OBJECT keeps
    // the type alive.
    m_memoBaseType = type;
  }
}

// The result is borrowed from the map, unlike that of getMemoBaseType.
PyTypeObject* PyTypeManager::findMemoType(std::string_view nameVariant) const {
  auto it = m_memoTypesByName.find(std::string(nameVariant));
  return it == m_memoTypesByName.end() ? nullptr : it->second;
}

void PyTypeManager::forAllMemoTypes(const std::function<void(PyTypeObject*)>& visit) const {
  // A type entered under two names is visited twice, so the visitor must bear repeats.
  for (const auto& [name, type] : m_memoTypesByName) visit(type);
}

MemoTypeDecoration* PyTypeManager::tryGetMemoTypeDecoration(PyTypeObject* type) noexcept {
  auto it = m_decorations.find(type);
  return it == m_decorations.end() ? nullptr : &it->second;
}

MemoTypeDecoration& PyTypeManager::getMemoTypeDecoration(PyTypeObject* type) {
  if (MemoTypeDecoration* decoration = tryGetMemoTypeDecoration(type)) return *decoration;
  THROWF(InputException) << "Not a registered memo type: " << getTypeName(type);
  __builtin_unreachable();
}

PyTypeObject* PyTypeManager::getMemoBaseType() const {
  if (!m_memoBaseType) THROWF(InternalException) << "MemoBase type not found";
  // The caller must release the result by the same heap test, since a static type is returned
  // uncounted.
  incRefIfHeap(m_memoBaseType);
  return m_memoBaseType;
}

// The result is borrowed: for a heap type, the cache's reference lasts until close or
// releaseReferences. A null from the factory is passed on and not cached, so the next request for
// that key calls the factory again.
PyTypeObject* PyTypeManager::getEmbeddedViewType(std::uint64_t key,
                                                 const std::function<PyTypeObject*(std::uint64_t)>& factory) {
  if (auto it = m_embeddedViewTypes.find(key); it != m_embeddedViewTypes.end()) return it->second;
  PyTypeObject* type = factory(key);
  if (!type) return nullptr;
  try {
    m_embeddedViewTypes.emplace(key, type);
  } catch (...) {
    Py_DECREF(type);
    throw;
  }
  // The factory's new reference is the cache's one; a static type holds none.
  if (!isHeapType(type)) Py_DECREF(type);
  return type;
}

const char* PyTypeManager::retainString(const char* text) {
  if (!text) return nullptr;
  return retainString(std::string(text));
}

const char* PyTypeManager::retainString(std::string&& text) {
  // Each call adds an entry, even for a text already held. The pointer stays valid even for short
  // strings stored inside the string object itself, because the list node does not move.
  retainedStrings().push_back(std::move(text));
  return retainedStrings().back().c_str();
}

void PyTypeManager::addEnum(PyObject* enumObject, const EnumKeyVariants& variants) {
  for (const std::optional<std::string>& variant : variants) {
    if (!variant) continue;
    if (m_enums.contains(*variant)) {
      THROWF(InputException) << "Enum with name '" << *variant << "' already exists";
    }
    m_enums.emplace(*variant, enumObject);
    // Counted after emplace, so an emplace that throws leaves no stray reference; each variant
    // present holds one of its own.
    Py_INCREF(enumObject);
  }
}

PyObject* PyTypeManager::tryFindEnum(const EnumKeyVariants& variants) const {
  for (const std::optional<std::string>& variant : variants) {
    if (!variant) continue;
    if (auto it = m_enums.find(*variant); it != m_enums.end()) return Py_NewRef(it->second);
  }
  return nullptr;
}

void PyTypeManager::validateForeignObjectReference(PyObject* object) const {
  if (object && isEmbeddedViewType(Py_TYPE(object))) {
    THROWF(InputException) << "Embedded immutable object references cannot cross prefixes";
  }
}

std::pair<const char*, std::size_t> PyTypeManager::extractBytes(PyObject* object) const {
  if (!object || !PyBytes_Check(object)) {
    THROWF(InputException) << "Expected a bytes object, got " << getTypeName(object ? Py_TYPE(object) : nullptr);
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Passing a size pointer lets the bytes contain zero bytes. The returned pointer is into the
  // object itself and is valid only while the object lives.
  if (PyBytes_AsStringAndSize(object, &data, &size) < 0) {
    PyErr_Clear();
    THROWF(InputException) << "Unable to read Python bytes";
  }
  return {data, static_cast<std::size_t>(size)};
}

std::string_view PyTypeManager::extractString(PyObject* object) const {
  if (!object || !PyUnicode_Check(object)) {
    THROWF(InputException) << "Expected a string object, got " << getTypeName(object ? Py_TYPE(object) : nullptr);
  }
  Py_ssize_t size = 0;
  // The UTF-8 form is cached in the str object, so the view lasts as long as that object. The size
  // counts bytes, not characters: "é" gives 2. A lone surrogate cannot be encoded and ends in the
  // refusal below.
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (!text) {
    PyErr_Clear();
    THROWF(InputException) << "Unable to encode Python string as UTF-8";
  }
  return {text, static_cast<std::size_t>(size)};
}

std::int64_t PyTypeManager::extractInt64(PyObject* object) const {
  if (!object || !PyLong_Check(object)) {
    THROWF(InputException) << "Expected an integer object, got " << getTypeName(object ? Py_TYPE(object) : nullptr);
  }
  // Subclasses of int pass the check, so True gives 1. An int beyond 64 bits gives -1 with
  // OverflowError pending; since -1 is also a valid value, only the pending error tells the two
  // apart.
  return PyLong_AsLongLong(object);
}

std::uint64_t PyTypeManager::extractUInt64(PyObject* object) const {
  return extractUInt64(getTypeId(object), object);
}

std::uint64_t PyTypeManager::extractUInt64(TypeId id, PyObject* object) const {
  // The id must be that of the object, as nothing here compares the two. INTEGER reaches the
  // switch only when valueWordKindOf names no kind for it.
  if (const auto kind = valueWordKindOf(id)) return packValueWord(*kind, object);
  switch (id) {
    case TypeId::INTEGER:
      return PyLong_AsUnsignedLongLong(object);
    default:
      break;
  }
  THROWF(InputException) << "Unable to convert object of type " << getTypeName(object ? Py_TYPE(object) : nullptr)
                         << " to UInt64";
  __builtin_unreachable();
}

// Ends a workspace, not the manager: memo types, builtin types and error classes stay registered
// for the next one, while cached prefix UUIDs, view types and enums are dropped.
void PyTypeManager::close(ProcessTimer* parent) {
  ProcessTimerScope timer("PyTypeManager::close", parent);
  for (auto& [type, decoration] : m_decorations) decoration.resetCachedPrefixUUID();
  auto viewTypes = std::move(m_embeddedViewTypes);
  // A moved-from map has no guaranteed content, so it is cleared before the releases, which may
  // run Python code that comes back here.
  m_embeddedViewTypes.clear();
  for (auto& [key, type] : viewTypes) decRefIfHeap(type);
  // The enums go with the workspace: the next _make_enum defines them anew,
  // and none is left for the interpreter's end (their persisted enums
  // belong to the closed prefixes).
  auto enums = std::move(m_enums);
  m_enums.clear();
  for (auto& [name, object] : enums) Py_DECREF(object);
}

}  // namespace kvl::python

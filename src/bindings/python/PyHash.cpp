#include "bindings/python/PyHash.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/types/ValueWords.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/hash.hpp"
#include "object_model/enum/Enum.hpp"

namespace kvl::python {

HashScope::~HashScope() = default;

namespace {

using HashFunction = std::int64_t (*)(HashScope&, PyObject*);

std::int64_t murmurUpToZero(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  return static_cast<std::int64_t>(murmurHash64A(bytes.data(), bytes.size(), 0));
}

std::int64_t hashString(HashScope&, PyObject* object) {
  return murmurUpToZero(PyTypeManager::get().extractString(object));
}

std::int64_t hashBytes(HashScope&, PyObject* object) {
  auto [data, size] = PyTypeManager::get().extractBytes(object);
  return murmurUpToZero(std::string_view(data, size));
}

std::int64_t hashTuple(HashScope& scope, PyObject* object) {
  std::int64_t hash = 0;
  const Py_ssize_t size = PyTuple_GET_SIZE(object);
  for (Py_ssize_t i = 0; i < size; ++i) {
    const std::int64_t item = getPyHash(scope, PyTuple_GET_ITEM(object, i));
    if (item == -1 && PyErr_Occurred()) return -1;
    hash ^= item;
  }
  return hash;
}

// Python's numeric hash; NaN has none that lasts (Python hashes it by
// identity), so it is refused as a key.
std::int64_t hashNumber(HashScope&, PyObject* object) {
  if (PyFloat_CheckExact(object) && std::isnan(PyFloat_AS_DOUBLE(object))) {
    THROWF(InputException) << "Unable to hash NaN";
  }
  return PyObject_Hash(object);
}

// Dates, times and Decimals: the hash rule of their word format (naive
// values by their word, aware ones by their UTC instant, Decimals by the
// numeric hash).
template <ValueWordKind kKind>
std::int64_t hashValueWord(HashScope&, PyObject* object) {
  return static_cast<std::int64_t>(valueWordHash(kKind, object));
}

std::int64_t hashCallable(HashScope&, PyObject* object) {
  return murmurUpToZero(PyToolkit::getFullyQualifiedName(object));
}

std::int64_t hashMemoType(HashScope& scope, PyObject* object) {
  auto* type = reinterpret_cast<PyTypeObject*>(object);
  if (std::uint64_t address = scope.tryGetExistingClassAddress(type)) return static_cast<std::int64_t>(address);
  const MemoTypeDecoration& decoration = PyTypeManager::get().getMemoTypeDecoration(type);
  if (decoration.hasPrefix() && decoration.m_prefixName != scope.getPrefixName()) {
    THROWF(InputException) << "Unable to access scoped type from a different prefix: "
                           << PyTypeManager::getTypeName(type);
  }
  return static_cast<std::int64_t>(scope.getOrCreateClassAddress(type));
}

// Memo instances: their unique address, which stays theirs for as long as
// they are stored (so a stored member finds the same object after a reopen).
// The memo layer tells it (MemoSlots::uniqueAddress); 0 means the instance
// has none yet: its __init__ has not run (or failed), or an immutable one
// was never written.
std::uint64_t memoUniqueAddress(PyObject* object) {
  const auto uniqueAddress = PyTypeManager::get().getMemoSlots().uniqueAddress;
  return uniqueAddress ? uniqueAddress(object) : 0;
}

std::int64_t hashMemoObject(HashScope&, PyObject* object) {
  const std::uint64_t address = memoUniqueAddress(object);
  if (address == 0) THROWF(InputException) << "Memo object is not initialized";
  return static_cast<std::int64_t>(address);
}

std::int64_t hashImmutableMemoObject(HashScope&, PyObject* object) {
  const std::uint64_t address = memoUniqueAddress(object);
  if (address == 0) THROWF(InputException) << "Memo immutable object is not initialized";
  return static_cast<std::int64_t>(address);
}

// A persistent tuple: as the built-in tuple of its items, each item read
// back as the Python object its loader gives (through the type's own
// iteration, which runs under the API lock the caller holds).
std::int64_t hashPersistentTuple(HashScope& scope, PyObject* object) {
  const shared_py_object items(PyObject_GetIter(object));
  if (!items) return -1;
  std::int64_t hash = 0;
  while (const shared_py_object item{PyIter_Next(items.get())}) {
    const std::int64_t itemHash = getPyHash(scope, item.get());
    if (itemHash == -1 && PyErr_Occurred()) return -1;
    hash ^= itemHash;
  }
  if (PyErr_Occurred()) return -1;
  return hash;
}

// Enum values: MurmurHash64A of the whole value text (EnumValue::getHash),
// so a value and its repr hash alike in every prefix.
std::int64_t hashEnumValue(HashScope&, PyObject* object) {
  return static_cast<std::int64_t>(object_model::getEnumLangServices().getEnumValue(object).getHash());
}

std::int64_t hashEnumValueRepr(HashScope&, PyObject* object) {
  const std::string text = object_model::getEnumLangServices().getEnumValueRepr(object).m_value;
  return static_cast<std::int64_t>(murmurHash64A(text.data(), text.size(), 0));
}

std::array<HashFunction, bindings::kTypeIdSlots> makeTable() {
  std::array<HashFunction, bindings::kTypeIdSlots> table{};
  auto set = [&table](TypeId id, HashFunction f) { table[bindings::toInt(id)] = f; };
  set(TypeId::STRING, &hashString);
  set(TypeId::BYTES, &hashBytes);
  set(TypeId::TUPLE, &hashTuple);
  set(TypeId::BOOLEAN, &hashNumber);
  set(TypeId::INTEGER, &hashNumber);
  set(TypeId::FLOAT, &hashNumber);
  set(TypeId::DATETIME, &hashValueWord<ValueWordKind::DATETIME>);
  set(TypeId::DATETIME_TZ, &hashValueWord<ValueWordKind::DATETIME_TZ>);
  set(TypeId::DATE, &hashValueWord<ValueWordKind::DATE>);
  set(TypeId::TIME, &hashValueWord<ValueWordKind::TIME>);
  set(TypeId::TIME_TZ, &hashValueWord<ValueWordKind::TIME_TZ>);
  set(TypeId::DECIMAL, &hashValueWord<ValueWordKind::DECIMAL>);
  set(TypeId::FUNCTION, &hashCallable);
  set(TypeId::MEMO_TYPE, &hashMemoType);
  set(TypeId::KVL_ENUM_VALUE, &hashEnumValue);
  set(TypeId::KVL_ENUM_VALUE_REPR, &hashEnumValueRepr);
  set(TypeId::MEMO_OBJECT, &hashMemoObject);
  set(TypeId::MEMO_IMMUTABLE_OBJECT, &hashImmutableMemoObject);
  set(TypeId::KVL_TUPLE, &hashPersistentTuple);
  return table;
}

}  // namespace

std::int64_t getPyHash(HashScope& scope, PyObject* object) {
  static const std::array<HashFunction, bindings::kTypeIdSlots> table = makeTable();
  if (!object) THROWF(InternalException) << "Null object cannot be hashed";
  const TypeId id = PyTypeManager::get().getTypeId(object);
  const HashFunction f = table[bindings::toInt(id)];
  const std::int64_t hash = f ? f(scope, object) : PyObject_Hash(object);
  if (hash == -1 && !PyErr_Occurred()) return -2;
  return hash;
}

std::optional<std::pair<std::int64_t, shared_py_object>> getPyHashAndKey(HashScope& scope, PyObject* object) {
  shared_py_object key = shared_py_object::borrow(object);
  if (object && PyTypeManager::get().tryGetTypeId(object) == TypeId::KVL_ENUM_VALUE_REPR) {
    key = shared_py_object(scope.tryGetEnumValue(object));
    if (!key) return std::nullopt;
  }
  const std::int64_t hash = getPyHash(scope, key.get());
  return std::make_pair(hash, std::move(key));
}

PyObject* getPyHashAsLong(HashScope& scope, PyObject* object) {
  const std::int64_t hash = getPyHash(scope, object);
  if (hash == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromLongLong(hash);
}

}  // namespace kvl::python

// StorageClass: how one stored value (a member) is kept, and the mapper
// between the Python-level TypeId and the storage class of its values.
//
// The codes are written into prefix files (object value tables, typed items
// of collections, object ids): never renumber them. Codes 19, 20 and 34 to
// 245 have no meaning; 255 (INVALID) marks a missing entry of the mapper's
// tables.
//
// StorageClassMapper holds three tables, built once at first use and
// read-only afterwards (safe from any thread):
//   - plain:  TypeId -> storage class, indexes 0 to 120 (collection items);
//   - packed: the same, but None and bool are PACK_2 (memo object members);
//   - back:   storage class -> TypeId, codes 0 to 33 (0xFFFF: none).
// A lookup is a bounds check and an index: nothing allocates or locks.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "bindings/python/TypeId.hpp"

namespace kvl::object_model {

using bindings::TypeId;

enum class StorageClass : std::uint8_t {
  UNDEFINED = 0,
  NONE = 1,
  STRING_REF = 2,
  POOLED_STRING = 3,
  INT64 = 4,
  PTIME64 = 5,
  FP_NUMERIC64 = 6,
  DATE = 7,
  DATETIME = 8,
  DATETIME_TZ = 9,
  TIME = 10,
  TIME_TZ = 11,
  DECIMAL = 12,
  OBJECT_REF = 13,
  KVL_LIST = 14,
  KVL_DICT = 15,
  KVL_SET = 16,
  KVL_TUPLE = 17,
  STR64 = 18,
  KVL_CLASS = 21,
  KVL_INDEX = 22,
  BYTES = 23,
  KVL_SERIALIZED = 24,
  BYTES_ARRAY = 25,
  KVL_ENUM_TYPE_REF = 26,
  KVL_ENUM_VALUE = 27,
  BOOLEAN = 28,
  PACK_2 = 29,
  OBJECT_WEAK_REF = 30,
  DELETED = 31,
  CALLABLE = 32,
  KVL_WEAK_SET = 33,
  EMBEDDED_OBJECT_REF = 246,
  EMBEDDED_STRING = 247,
  EMBEDDED_BYTES = 248,
  EMBEDDED_TUPLE = 249,
  EMBEDDED_SET = 250,
  EMBEDDED_DICT = 251,
  EMBEDDED_OBJECT = 252,
  PACKED_INT32 = 253,
  OBJECT_LONG_WEAK_REF = 254,
  INVALID = 255,
};

constexpr std::uint8_t toInt(StorageClass storageClass) noexcept {
  return static_cast<std::uint8_t>(storageClass);
}

// Dispatch tables indexed by storage class have one slot per byte value.
inline constexpr std::size_t kStorageClassSlots = 256;

// The printed name: the enumerator's name, except "ERROR!" for CALLABLE (32)
// and for every code without a meaning.
std::ostream& operator<<(std::ostream& out, StorageClass storageClass);
std::string getStorageClassName(StorageClass storageClass);

// The width in bits of one member inside a shared word: 2 for PACK_2, 0 (a
// member owns a whole word) for every other class.
constexpr unsigned getStorageFidelity(StorageClass storageClass) noexcept {
  return storageClass == StorageClass::PACK_2 ? 2 : 0;
}

// The built-in type a persistent collection type stands for in type reports:
// KVL_LIST -> LIST, KVL_DICT -> DICT, KVL_TUPLE -> TUPLE, KVL_SET -> SET,
// KVL_BYTES_ARRAY -> 16 (bound to no Python type); others unchanged.
TypeId getBuiltinTypeId(TypeId id) noexcept;

class StorageClassMapper {
public:
  static constexpr std::size_t kTypeTableSize = 121;
  static constexpr std::size_t kBackTableSize = 34;
  static constexpr std::uint16_t kNoTypeId = 0xFFFF;

  // The process's mapper (built on first use).
  static const StorageClassMapper& get();

  // The storage class of a value of the type before the value is looked at:
  // STRING -> STRING_REF and MEMO_IMMUTABLE_OBJECT -> OBJECT_REF first; else
  // the packed or plain table's entry (INVALID included). A type id outside
  // the tables: InputException "Storage class unknown for common language
  // type ID: <n>".
  StorageClass getPreStorageClass(TypeId id, bool packed) const;

  // The back table's entry (0xFFFF included) for codes below 34; larger
  // codes: InputException "Type ID unknown for storage class: <n>".
  TypeId getTypeId(StorageClass storageClass) const;

private:
  StorageClassMapper();
  void add(TypeId id, StorageClass storageClass, StorageClass packedClass);
  void addBack(StorageClass storageClass, TypeId id);

  std::vector<std::uint8_t> m_plain;
  std::vector<std::uint8_t> m_packed;
  std::vector<std::uint16_t> m_back;
};

// StorageClassMapper::get().getTypeId.
inline TypeId toTypeId(StorageClass storageClass) { return StorageClassMapper::get().getTypeId(storageClass); }

}  // namespace kvl::object_model

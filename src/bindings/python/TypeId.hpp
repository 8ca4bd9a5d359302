// TypeId: the small number by which the engine knows the kind of a Python
// value. Member converters, storage-class mapping, hashing and the
// garbage-collection tables are indexed by it; every such table has
// kTypeIdSlots slots. The values are persisted (in serialized values and in
// the tables above): never renumber them.
//
// No type is registered under 16, 20 to 99, 105 and 106. NULL_OBJECT (0xFFFF)
// is the id of a null object (an attribute being deleted); it indexes no
// table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvl::bindings {

enum class TypeId : std::uint16_t {
  NONE = 0,
  INTEGER = 1,
  FLOAT = 2,
  STRING = 3,
  LIST = 4,
  DICT = 5,
  SET = 6,
  DATETIME = 7,
  DATETIME_TZ = 8,
  DATE = 9,
  TIME = 10,
  TIME_TZ = 11,
  TUPLE = 12,
  OBJECT_ITERABLE = 13,
  OBJECT_ITERATOR = 14,
  BYTES = 15,
  BOOLEAN = 17,
  DECIMAL = 18,
  FUNCTION = 19,
  MEMO_OBJECT = 100,
  KVL_LIST = 101,
  KVL_DICT = 102,
  KVL_TUPLE = 103,
  KVL_SET = 104,
  KVL_TAG_SET = 107,
  KVL_INDEX = 108,
  KVL_BYTES_ARRAY = 109,
  KVL_ENUM = 110,
  KVL_ENUM_VALUE = 111,
  KVL_FIELD_DEF = 112,
  KVL_CLASS = 113,
  KVL_ENUM_VALUE_REPR = 114,
  KVL_TAG = 115,
  KVL_WEAK_PROXY = 116,
  KVL_MEMO_EXPIRED_REF = 117,
  MEMO_TYPE = 118,
  MEMO_IMMUTABLE_OBJECT = 119,
  KVL_WEAK_SET = 120,
  KVL_COMPOSITE_TAG = 121,
  NULL_OBJECT = 0xFFFF,
};

inline constexpr std::size_t kTypeIdSlots = 122;

constexpr std::uint16_t toInt(TypeId id) noexcept { return static_cast<std::uint16_t>(id); }

}  // namespace kvl::bindings

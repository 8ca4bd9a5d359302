/*
 * Gives storage class codes their printed names and translates between type ids and storage
 * classes by table look-up. The names sit in a compile-time array that both printing functions
 * read through one helper. The mapper is built from a single list of rows: each row fills the
 * plain and packed tables at its type id and, through the same call, the back table at its plain
 * storage class. Once the constructor has padded the tables to their fixed sizes, look-ups only
 * index them.
 */
#include "object_model/value/StorageClass.hpp"

#include <array>
#include <cassert>
#include <ostream>
#include <string_view>

#include "core/utils/Exception.hpp"

namespace kvl::object_model {
namespace {

constexpr std::string_view kError = "ERROR!";

// The printed names by code; the codes without a name (and CALLABLE, which
// prints as an error) stay empty.
constexpr std::array<std::string_view, kStorageClassSlots> makeNames() {
  // Value-initialised views are empty, and nameOf takes emptiness as the mark of a code without a
  // name.
  std::array<std::string_view, kStorageClassSlots> names{};
  names[0] = "UNDEFINED";
  names[1] = "NONE";
  names[2] = "STRING_REF";
  names[3] = "POOLED_STRING";
  names[4] = "INT64";
  names[5] = "PTIME64";
  names[6] = "FP_NUMERIC64";
  names[7] = "DATE";
  names[8] = "DATETIME";
  names[9] = "DATETIME_TZ";
  names[10] = "TIME";
  names[11] = "TIME_TZ";
  names[12] = "DECIMAL";
  names[13] = "OBJECT_REF";
  names[14] = "KVL_LIST";
  names[15] = "KVL_DICT";
  names[16] = "KVL_SET";
  names[17] = "KVL_TUPLE";
  names[18] = "STR64";
  names[21] = "KVL_CLASS";
  names[22] = "KVL_INDEX";
  names[23] = "BYTES";
  names[24] = "KVL_SERIALIZED";
  names[25] = "BYTES_ARRAY";
  names[26] = "KVL_ENUM_TYPE_REF";
  names[27] = "KVL_ENUM_VALUE";
  names[28] = "BOOLEAN";
  names[29] = "PACK_2";
  names[30] = "OBJECT_WEAK_REF";
  names[31] = "DELETED";
  names[33] = "KVL_WEAK_SET";
  names[246] = "EMBEDDED_OBJECT_REF";
  names[247] = "EMBEDDED_STRING";
  names[248] = "EMBEDDED_BYTES";
  names[249] = "EMBEDDED_TUPLE";
  names[250] = "EMBEDDED_SET";
  names[251] = "EMBEDDED_DICT";
  names[252] = "EMBEDDED_OBJECT";
  names[253] = "PACKED_INT32";
  names[254] = "OBJECT_LONG_WEAK_REF";
  names[255] = "INVALID";
  return names;
}

constexpr auto kNames = makeNames();

std::string_view nameOf(StorageClass storageClass) noexcept {
  // The code is one byte and the table has 256 slots, so even a value cast from an unknown byte
  // stays in range. Code 29 gives "PACK_2"; code 32 finds an empty slot and gives "ERROR!".
  const std::string_view name = kNames[toInt(storageClass)];
  return name.empty() ? kError : name;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, StorageClass storageClass) { return out << nameOf(storageClass); }

std::string getStorageClassName(StorageClass storageClass) { return std::string(nameOf(storageClass)); }

TypeId getBuiltinTypeId(TypeId id) noexcept {
  switch (id) {
    case TypeId::KVL_LIST:
      return TypeId::LIST;
    case TypeId::KVL_DICT:
      return TypeId::DICT;
    case TypeId::KVL_TUPLE:
      return TypeId::TUPLE;
    case TypeId::KVL_SET:
      return TypeId::SET;
    case TypeId::KVL_BYTES_ARRAY:
      return static_cast<TypeId>(16);
    default:
      return id;
  }
}

const StorageClassMapper& StorageClassMapper::get() {
  // The language runs this initialisation once even when several threads arrive together; the
  // later ones wait for it to finish.
  static const StorageClassMapper mapper;
  return mapper;
}

// Row order matters for the back table: LIST and KVL_LIST both store as class 14, and as the
// KVL_LIST row comes later, getTypeId(KVL_LIST) answers TypeId::KVL_LIST. Swapping the two would
// change that answer but leave the forward look-ups alone.
StorageClassMapper::StorageClassMapper() {
  using SC = StorageClass;
  // Where two type ids share a storage class, the later row sets the back
  // entry.
  const struct {
    TypeId id;
    SC storageClass;
    SC packedClass;
  } rows[] = {
      {TypeId::NONE, SC::NONE, SC::PACK_2},
      {TypeId::INTEGER, SC::INT64, SC::INT64},
      {TypeId::FLOAT, SC::FP_NUMERIC64, SC::FP_NUMERIC64},
      {TypeId::STRING, SC::STRING_REF, SC::STRING_REF},
      {TypeId::LIST, SC::KVL_LIST, SC::KVL_LIST},
      {TypeId::DICT, SC::KVL_DICT, SC::KVL_DICT},
      {TypeId::SET, SC::KVL_SET, SC::KVL_SET},
      {TypeId::DATETIME, SC::DATETIME, SC::DATETIME},
      {TypeId::DATETIME_TZ, SC::DATETIME_TZ, SC::DATETIME_TZ},
      {TypeId::DATE, SC::DATE, SC::DATE},
      {TypeId::TIME, SC::TIME, SC::TIME},
      {TypeId::TIME_TZ, SC::TIME_TZ, SC::TIME_TZ},
      {TypeId::TUPLE, SC::KVL_TUPLE, SC::KVL_TUPLE},
      {TypeId::OBJECT_ITERABLE, SC::KVL_SERIALIZED, SC::KVL_SERIALIZED},
      {TypeId::BYTES, SC::BYTES, SC::BYTES},
      {TypeId::BOOLEAN, SC::BOOLEAN, SC::PACK_2},
      {TypeId::DECIMAL, SC::DECIMAL, SC::DECIMAL},
      {TypeId::FUNCTION, SC::CALLABLE, SC::CALLABLE},
      {TypeId::MEMO_OBJECT, SC::OBJECT_REF, SC::OBJECT_REF},
      {TypeId::KVL_LIST, SC::KVL_LIST, SC::KVL_LIST},
      {TypeId::KVL_DICT, SC::KVL_DICT, SC::KVL_DICT},
      {TypeId::KVL_TUPLE, SC::KVL_TUPLE, SC::KVL_TUPLE},
      {TypeId::KVL_SET, SC::KVL_SET, SC::KVL_SET},
      {TypeId::KVL_INDEX, SC::KVL_INDEX, SC::KVL_INDEX},
      {TypeId::KVL_BYTES_ARRAY, SC::BYTES_ARRAY, SC::BYTES_ARRAY},
      {TypeId::KVL_ENUM_VALUE, SC::KVL_ENUM_VALUE, SC::KVL_ENUM_VALUE},
      {TypeId::KVL_CLASS, SC::KVL_CLASS, SC::KVL_CLASS},
      {TypeId::KVL_ENUM_VALUE_REPR, SC::KVL_ENUM_VALUE, SC::KVL_ENUM_VALUE},
      {TypeId::KVL_WEAK_PROXY, SC::OBJECT_WEAK_REF, SC::OBJECT_WEAK_REF},
      {TypeId::MEMO_TYPE, SC::KVL_CLASS, SC::KVL_CLASS},
      {TypeId::KVL_WEAK_SET, SC::KVL_WEAK_SET, SC::KVL_WEAK_SET},
  };
  for (const auto& row : rows) add(row.id, row.storageClass, row.packedClass);
  // The string kinds that no converter produces read back as str.
  addBack(SC::POOLED_STRING, TypeId::STRING);
  addBack(SC::STR64, TypeId::STRING);
  // The tables reach their full sizes even where the last rows are empty.
  m_plain.resize(kTypeTableSize, toInt(SC::INVALID));
  // Resizing also cuts: a row whose type id is 121 or more would lose its entry here, so
  // kTypeTableSize has to grow with the highest id listed. The same holds for kBackTableSize and
  // storage class codes from 34 up.
  m_packed.resize(kTypeTableSize, toInt(SC::INVALID));
  m_back.resize(kBackTableSize, kNoTypeId);
  assert(m_plain.size() == kTypeTableSize && m_packed.size() == kTypeTableSize && m_back.size() == kBackTableSize);
}

// Both forward tables grow together, which is why testing the size of one is enough. Ids skipped
// by the growth read as INVALID until a row of their own arrives.
void StorageClassMapper::add(TypeId id, StorageClass storageClass, StorageClass packedClass) {
  const std::size_t index = toInt(id);
  if (m_plain.size() <= index) {
    m_plain.resize(index + 1, toInt(StorageClass::INVALID));
    m_packed.resize(index + 1, toInt(StorageClass::INVALID));
  }
  m_plain[index] = toInt(storageClass);
  m_packed[index] = toInt(packedClass);
  // Only the plain class gets a back entry. BOOLEAN therefore sets code 28, while its packed class
  // PACK_2 (29) keeps kNoTypeId, since None and bool share it.
  addBack(storageClass, id);
}

// Overwrites any earlier entry. The first row, NONE with code 1, grows the empty table to two
// entries and leaves slot 0 at kNoTypeId.
void StorageClassMapper::addBack(StorageClass storageClass, TypeId id) {
  const std::size_t index = toInt(storageClass);
  if (m_back.size() <= index) m_back.resize(index + 1, kNoTypeId);
  m_back[index] = toInt(id);
}

StorageClass StorageClassMapper::getPreStorageClass(TypeId id, bool packed) const {
  if (id == TypeId::STRING) return StorageClass::STRING_REF;
  // This type has no row in the constructor, so the tables could not supply its class.
  if (id == TypeId::MEMO_IMMUTABLE_OBJECT) return StorageClass::OBJECT_REF;
  const std::size_t index = toInt(id);
  const std::vector<std::uint8_t>& table = packed ? m_packed : m_plain;
  if (index >= table.size()) {
    THROWF(InputException) << "Storage class unknown for common language type ID: " << index;
  }
  return static_cast<StorageClass>(table[index]);
}

// Not every code without a type id throws: PACK_2 (29) lies inside the table and returns 0xFFFF
// cast to TypeId, whereas EMBEDDED_OBJECT_REF (246) lies past its end and raises. Callers have to
// allow for both.
TypeId StorageClassMapper::getTypeId(StorageClass storageClass) const {
  // Widening to size_t also makes the message below show a number; a one-byte integer would be
  // streamed as a character.
  const std::size_t index = toInt(storageClass);
  if (index >= m_back.size()) THROWF(InputException) << "Type ID unknown for storage class: " << index;
  return static_cast<TypeId>(m_back[index]);
}

}  // namespace kvl::object_model

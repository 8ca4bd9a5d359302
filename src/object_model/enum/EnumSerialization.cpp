/*
 * Writes enum values and value representations as bytes, reads them back as Python objects, and
 * converts Python enum values to and from the 64-bit words kept in object members. A serialized
 * value carries both its UIDs and its text with the enum's definition: the UIDs are used when its
 * prefix is open, the text and definition when it is not. Reading first measures the whole input
 * within its bounds and checks the closing byte, and only then decodes with readers that check no
 * bounds. The Python side is reached through the enum language services, which must be installed
 * first.
 */
#include "object_model/enum/EnumSerialization.hpp"

#include <cstring>

#include "core/serialization/SafeSize.hpp"
#include "core/serialization/packed_int.hpp"
#include "core/serialization/serial.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Snapshot.hpp"

namespace kvl::object_model {

namespace {

using Packed32 = o_packed_int<std::uint32_t, 0>;

// 2 bytes version, 8 prefix UUID, 4 enum UID and 4 value UID; the text follows.
constexpr std::size_t kValueFixed = 18;
constexpr std::size_t kReprFixed = 2;

// Covers the value up to its text. The definition behind it is a record of its own, taken
// separately.
struct o_enum_value {
  static std::size_t safeSizeOf(safe_buf_t& buf) {
    const std::size_t size = Foundation::SafeSizeChain<safe_buf_t>(buf, kValueFixed).lengthPrefixed().size();
    buf.advance(size);
    return size;
  }
};

// Unlike o_enum_value, this holds the definition inside the record, between the fixed bytes and
// the value text.
struct o_enum_value_repr {
  static std::size_t safeSizeOf(safe_buf_t& buf) {
    const std::size_t size = Foundation::SafeSizeChain<safe_buf_t>(buf, kReprFixed)
                                 .nested<o_enum_def>()
                                 .lengthPrefixed()
                                 .nullableString()
                                 .size();
    buf.advance(size);
    return size;
  }
};

// Checks that [at, end) holds a whole record R; advances `at` past it and
// gives its start.
template <typename R>
const std::byte* take(const std::byte*& at, const std::byte* end) {
  safe_buf_t buf(&serial::bufferUnderflow(), at, end);
  const std::size_t size = R::safeSizeOf(buf);
  const std::byte* start = at;
  // Moves only after the record has been measured against `end`.
  at += size;
  return start;
}

void readSentinel(const std::byte*& at, const std::byte* end) {
  // Both writers close with one zero byte, so another value here means the stored lengths did not
  // lead to the record's end.
  if (serial::read<std::uint8_t>(at, end) != 0) {
    THROWF(InputException) << "Invalid sentinel byte for EnumValue deserialization";
  }
}

void appendEnumDef(const EnumDef& def, std::vector<std::byte>& out) {
  o_enum_def::write(serial::grow(out, o_enum_def::measure(def)), def);
}

// The Python representation of a value whose prefix is not open here.
PyObject* makeRepr(const EnumDef& def, const std::string& value) {
  const EnumLangServices& services = getEnumLangServices();
  // A missing lookup service counts as an unknown type and gives the InputException below, while a
  // missing makeEnumValueRepr gives an InternalException.
  std::shared_ptr<EnumTypeDef> typeDef = services.findEnumTypeDef ? services.findEnumTypeDef(def) : nullptr;
  if (!typeDef) THROWF(InputException) << "Enum type not found: " << def.toString();
  if (!services.makeEnumValueRepr) THROWF(InternalException) << "Enum language services not installed";
  return services.makeEnumValueRepr(typeDef, value);
}

}  // namespace

void serializeEnumValue(const EnumValue& value, std::vector<std::byte>& out) {
  const swine_ptr<Fixture> fixture = swine_ptr<Fixture>::safe_lock_weak(value.m_fixture);
  const auto length = static_cast<std::uint32_t>(value.m_value.size());
  // `at` points into `out`, so these fields must be filled before appendEnumDef grows the vector
  // and possibly moves its bytes. A text of "RED" takes 18 + 1 + 3 = 22 bytes here.
  std::byte* at = serial::grow(out, kValueFixed + Packed32::sizeOf(length) + length);
  const std::uint16_t version = 0;
  const std::uint64_t uuid = fixture->getUUID();
  std::memcpy(at, &version, 2);
  std::memcpy(at + 2, &uuid, 8);
  std::memcpy(at + 10, &value.m_enum_uid, 4);
  std::memcpy(at + 14, &value.m_value_uid, 4);
  serial::writeLengthPrefixed(at + kValueFixed, std::string_view(value.m_value));
  appendEnumDef(getEnumFactory(*fixture).getEnumByUID(value.m_enum_uid)->getEnumDef(), out);
  out.push_back(std::byte{0});
}

void serializeEnumValueRepr(const EnumValueRepr& repr, std::vector<std::byte>& out) {
  const EnumTypeDef& def = *repr.m_type_def;
  const auto length = static_cast<std::uint32_t>(repr.m_value.size());
  const std::optional<std::string> prefix =
      def.hasPrefixName() ? std::optional<std::string>(def.prefixName()) : std::nullopt;
  // The whole record is reserved at once, so `at` stays valid through all the writes up to the
  // final push_back.
  std::byte* at = serial::grow(out, kReprFixed + o_enum_def::measure(def) + Packed32::sizeOf(length) + length +
                                        nullableStringSize(prefix));
  std::memset(at, 0, kReprFixed);
  at = o_enum_def::write(at + kReprFixed, def);
  at = serial::writeLengthPrefixed(at, std::string_view(repr.m_value));
  serial::writeNullableString(at, def.getPrefixName());
  out.push_back(std::byte{0});
}

PyObject* deserializeEnumValue(const swine_ptr<Fixture>& fixture, const std::byte*& at, const std::byte* end) {
  const std::byte* cursor = at;
  const std::byte* record = take<o_enum_value>(cursor, end);
  const std::byte* defRecord = take<o_enum_def>(cursor, end);
  readSentinel(cursor, end);
  // The caller's position moves only once the framing has passed. A lookup that fails later leaves
  // it behind the consumed bytes.
  at = cursor;

  std::uint64_t uuid;
  EnumValueUID uid;
  std::memcpy(&uuid, record + 2, 8);
  std::memcpy(&uid.enumUID, record + 10, 4);
  std::memcpy(&uid.valueUID, record + 14, 4);
  // Only a prefix already open answers (no access mode asked for).
  swine_ptr<Fixture> owner = fixture->getUUID() == uuid ? fixture : fixture->getSnapshot().tryGetFixture(uuid);
  if (owner) {
    auto found = getEnumFactory(*owner).tryGetRegisteredEnumByUID(uid.enumUID);
    // With the owner open, an unknown enum UID is an error; the stored text and definition are not
    // tried instead.
    if (!found) THROWF(InputException) << "Enum value not found by UID: " << uid.asULong();
    return found->getLangValueByUID(uid);
  }
  const std::byte* text = record + kValueFixed;
  return makeRepr(o_enum_def::read(defRecord), readLengthPrefixed(text));
}

PyObject* deserializeEnumValueRepr(const swine_ptr<Fixture>& fixture, const std::byte*& at, const std::byte* end) {
  const std::byte* cursor = at;
  const std::byte* record = take<o_enum_value_repr>(cursor, end);
  readSentinel(cursor, end);
  at = cursor;

  const std::byte* defRecord = record + kReprFixed;
  const EnumDef def = o_enum_def::read(defRecord);
  // read does not report where the definition ended, so it is measured again to find the value
  // text behind it.
  safe_buf_t buf(&serial::bufferUnderflow(), defRecord, end);
  const std::byte* text = defRecord + o_enum_def::safeSizeOf(buf);
  const std::string value = readLengthPrefixed(text);
  // Looks for an existing enum only, so deserializing does not create one. The stored prefix name
  // was measured by take but is not decoded here.
  if (auto existing = getEnumFactory(*fixture).tryGetExistingEnum(def)) return existing->getLangValueByName(value);
  return makeRepr(def, value);
}

std::uint64_t createEnumValueMember(const swine_ptr<Fixture>& fixture, PyObject* value, bool isRepr) {
  const EnumLangServices& services = getEnumLangServices();
  EnumFactory& factory = getEnumFactory(*fixture);
  if (isRepr) {
    if (!services.getEnumValueRepr) THROWF(InternalException) << "Enum language services not installed";
    return factory.getEnumValue(services.getEnumValueRepr(value)).getUID().asULong();
  }
  if (!services.getEnumValue) THROWF(InternalException) << "Enum language services not installed";
  // The value is migrated first so that the stored UIDs belong to this prefix, the one
  // unloadEnumValueMember looks them up in. Enum UID 5 with value UID 2 becomes
  // 0x8000000500000002.
  return factory.migrateEnumValue(services.getEnumValue(value)).getUID().asULong();
}

PyObject* unloadEnumValueMember(const swine_ptr<Fixture>& fixture, std::uint64_t word) {
  // Clears the top bit that asULong set: 0x8000000500000002 gives back 5 and 2. The enum UID is
  // then opened without a registry check, so `word` must come from createEnumValueMember on this
  // prefix.
  const EnumValueUID uid = EnumValueUID::fromULong(word);
  return getEnumFactory(*fixture).getEnumByUID(uid.enumUID)->getLangValueByUID(uid);
}

}  // namespace kvl::object_model

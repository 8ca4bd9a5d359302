/*
 * Turns an enum's name, module and values into the forms used to find and store it: a hash, lookup
 * keys and a packed record. The hash is taken when a definition is declared and travels in the
 * record, so a definition read back still has one though its value list is gone. measure and write
 * must agree byte for byte, as a caller reserves space with the first and fills it with the
 * second. Reading takes two passes: safeSizeOf sizes the record through a guarded cursor, then
 * read decodes it without any bounds of its own.
 */
#include "object_model/enum/EnumDef.hpp"

#include <cstring>

#include "core/serialization/SafeSize.hpp"
#include "core/serialization/packed_int.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/hash.hpp"

namespace kvl::object_model {

namespace {

using Packed32 = o_packed_int<std::uint32_t, 0>;
using Nullable32 = o_packed_int<std::uint32_t, 1>;

// Version (2 bytes) plus hash (4 bytes); the name's length prefix starts right after.
constexpr std::size_t kEnumDefFixed = 6;

}  // namespace

// A result of 0 does not prove an empty list: ["a", "a"] cancels to 0 as well.
std::int32_t getEnumValuesHash(const std::vector<std::string>& values) noexcept {
  std::uint32_t hash = 0;
  for (const std::string& value : values) hash ^= static_cast<std::uint32_t>(fnv1a64(value.data(), value.size()));
  return static_cast<std::int32_t>(hash);
}

// Members initialise in the order the class declares them, m_hash before m_values, so the hash is
// computed before `values` is moved out. Declaring m_values first would hash a moved-from list.
EnumDef::EnumDef(std::string name, std::string moduleName, std::vector<std::string> values, const char* typeId)
    : m_name(std::move(name)),
      m_module_name(std::move(moduleName)),
      m_hash(getEnumValuesHash(values)),
      m_type_id(typeId ? std::optional<std::string>(typeId) : std::nullopt),
      m_values(std::move(values)) {}

EnumDef::EnumDef(std::string name, std::string moduleName, std::int32_t valuesHash,
                 std::optional<std::string> typeId)
    : m_name(std::move(name)), m_module_name(std::move(moduleName)), m_hash(valuesHash), m_type_id(std::move(typeId)) {}

bool EnumDef::operator==(const EnumDef& other) const noexcept {
  // An enum that was only renamed still matches: 0 + 1 + 1 = 2.
  const int agreeing = int(m_name == other.m_name) + int(m_module_name == other.m_module_name) +
                       int(m_hash == other.m_hash);
  // The lists compare in order, so ["a", "b"] and ["b", "a"] differ here though their hashes
  // agree.
  return agreeing >= 2 && m_values == other.m_values;
}

std::string EnumDef::toString() const { return "EnumDef {" + m_name + ", module_name: " + m_module_name + "}"; }

std::string EnumTypeDef::toString() const {
  std::string text = "EnumTypeDef {" + getName() + ", module_name: " + getModuleName() + ", values: [";
  const auto& values = getValues();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) text += ", ";
    text += values[i];
  }
  text += "], type_id: ";
  text += typeId() ? *typeId() : std::string("null");
  text += ", prefix_name: ";
  text += m_prefix_name ? *m_prefix_name : std::string("null");
  text += "}";
  return text;
}

std::optional<std::string> getEnumKeyVariant(const char* typeId, const char* name, const char* moduleName,
                                             std::int32_t valuesHash, int variant) {
  switch (variant) {
    case 0:
      if (typeId) return std::string(typeId);
      return std::nullopt;
    case 1:
      if (name && moduleName) return std::string("enum:") + name + ".pkg:" + moduleName;
      return std::nullopt;
    case 2:
      if (name && valuesHash != 0) {
        // The cast keeps a minus sign out of the key: a hash of -1 gives "#:4294967295".
        return std::string("enum:") + name + "#:" + std::to_string(static_cast<std::uint32_t>(valuesHash));
      }
      return std::nullopt;
    case 3:
      // A valid variant without a key, so a loop over the variants can pass it without reaching
      // the throw.
      return std::nullopt;
    default:
      break;
  }
  THROWF(InputException) << "Invalid type name variant id: " << variant;
  return std::nullopt;
}

// Variant 0 uses the `typeId` argument alone; the id held by `def` is not consulted.
std::optional<std::string> getEnumKeyVariant(const EnumDef& def, const char* typeId, int variant) {
  return getEnumKeyVariant(typeId, def.getName().c_str(), def.getModuleName().c_str(), def.getValuesHash(),
                           variant);
}

std::size_t nullableStringSize(const std::optional<std::string>& text) {
  if (!text) return 1;
  const auto length = static_cast<std::uint32_t>(text->size());
  return Nullable32::sizeOf(length) + length;
}

std::size_t o_enum_def::measure(const EnumDef& def) {
  const auto name = static_cast<std::uint32_t>(def.getName().size());
  const auto module = static_cast<std::uint32_t>(def.getModuleName().size());
  // Name "Color", module "app" and no type id take 6 + (1 + 5) + (1 + 3) + 1 = 17 bytes.
  return kEnumDefFixed + Packed32::sizeOf(name) + name + Packed32::sizeOf(module) + module +
         nullableStringSize(def.typeId());
}

std::byte* o_enum_def::write(std::byte* at, const EnumDef& def) {
  const std::uint16_t version = 0;
  const std::int32_t hash = def.getValuesHash();
  std::memcpy(at, &version, 2);
  std::memcpy(at + 2, &hash, 4);
  at = serial::writeLengthPrefixed(at + kEnumDefFixed, std::string_view(def.getName()));
  at = serial::writeLengthPrefixed(at, std::string_view(def.getModuleName()));
  // writeNullableString gives a byte count, where writeLengthPrefixed gives the next position.
  return at + serial::writeNullableString(at, def.getTypeId());
}

std::size_t o_enum_def::safeSizeOf(safe_buf_t& buf) {
  const std::size_t size =
      Foundation::SafeSizeChain<safe_buf_t>(buf, kEnumDefFixed).lengthPrefixed().lengthPrefixed().nullableString().size();
  buf.advance(size);
  return size;
}

std::string readLengthPrefixed(const std::byte*& at) {
  // The encoded width, not the canonical one: damaged bytes may pad.
  const std::uint32_t length = Packed32::value(at);
  at += Packed32::safeSizeOf(at);
  std::string text(reinterpret_cast<const char*>(at), length);
  at += length;
  return text;
}

std::optional<std::string> readNullableString(const std::byte*& at) {
  // Tested first because the null marker is a single byte with no length or text behind it.
  if (Nullable32::isNull(at)) {
    ++at;
    return std::nullopt;
  }
  const std::uint32_t length = Nullable32::decodeNullable(at);
  at += Nullable32::safeSizeOf(at);
  std::string text(reinterpret_cast<const char*>(at), length);
  at += length;
  return text;
}

EnumDef o_enum_def::read(const std::byte* at) {
  std::int32_t hash;
  std::memcpy(&hash, at + 2, 4);
  at += kEnumDefFixed;
  // Each read moves `at`, so the fields are read in separate statements: as constructor arguments
  // their order would be unspecified.
  std::string name = readLengthPrefixed(at);
  std::string module = readLengthPrefixed(at);
  std::optional<std::string> typeId = readNullableString(at);
  return EnumDef(std::move(name), std::move(module), hash, std::move(typeId));
}

}  // namespace kvl::object_model

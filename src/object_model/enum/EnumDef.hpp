// Enum definitions and the identities of enum values: what a Python enum
// declares (EnumDef), the same bound to an optional prefix name
// (EnumTypeDef), and the 8-byte identity of a value in a prefix
// (EnumValueUID). Plain values: no fixture, no Python, no locks.
//
// Values hash: the XOR over the values of the low 32 bits of each value's
// FNV-1a 64-bit hash, 0 for no values. It ignores order and equal pairs
// cancel (["a", "a", "b"] hashes like ["b"]): it narrows a lookup, it never
// proves two lists equal.
//
// Equality: at least two of name, module name and values hash equal, and the
// value lists equal. Definitions read back from o_enum_def carry no values,
// so for them two of the three fields decide.
//
// o_enum_def, the packed form of a definition (values not stored):
//   0      u16  version, 0
//   2      i32  values hash
//   6      ..   name, length-prefixed (packed u32 length, bytes)
//   ..     ..   module name, length-prefixed
//   ..     ..   type id, nullable string (the lone byte 7F: none; a length
//               of 127 is written 80 7F)
// A reader refuses a version above 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/serialization/safe_buf_t.hpp"

namespace kvl::object_model {

std::int32_t getEnumValuesHash(const std::vector<std::string>& values) noexcept;

class EnumDef {
public:
  // A declared definition; `typeId` null for none.
  EnumDef(std::string name, std::string moduleName, std::vector<std::string> values, const char* typeId);
  // A definition read back: no values.
  EnumDef(std::string name, std::string moduleName, std::int32_t valuesHash, std::optional<std::string> typeId);

  const std::string& getName() const noexcept { return m_name; }
  const std::string& getModuleName() const noexcept { return m_module_name; }
  std::int32_t getValuesHash() const noexcept { return m_hash; }
  const std::vector<std::string>& getValues() const noexcept { return m_values; }
  const std::optional<std::string>& typeId() const noexcept { return m_type_id; }
  // The type id as a NUL-terminated text, or null.
  const char* getTypeId() const noexcept { return m_type_id ? m_type_id->c_str() : nullptr; }

  bool operator==(const EnumDef& other) const noexcept;
  bool operator!=(const EnumDef& other) const noexcept { return !(*this == other); }

  // "EnumDef {<name>, module_name: <module>}"
  std::string toString() const;

private:
  std::string m_name;
  std::string m_module_name;
  std::int32_t m_hash;
  std::optional<std::string> m_type_id;
  std::vector<std::string> m_values;
};

class EnumTypeDef : public EnumDef {
public:
  EnumTypeDef(EnumDef def, const char* prefixName)
      : EnumDef(std::move(def)), m_prefix_name(prefixName ? std::optional<std::string>(prefixName) : std::nullopt) {}

  bool hasPrefixName() const noexcept { return m_prefix_name.has_value(); }
  const char* getPrefixName() const noexcept { return m_prefix_name ? m_prefix_name->c_str() : nullptr; }
  // std::bad_optional_access when absent.
  const std::string& prefixName() const { return m_prefix_name.value(); }

  // "EnumTypeDef {<name>, module_name: <module>, values: [a, b], type_id:
  // <id or null>, prefix_name: <name or null>}"
  std::string toString() const;

private:
  std::optional<std::string> m_prefix_name;
};

struct EnumValueUID {
  std::uint32_t enumUID = 0;
  std::uint32_t valueUID = 0;

  // Bit 63 always set: (enum UID | 0x80000000) << 32 | value UID.
  std::uint64_t asULong() const noexcept {
    return (static_cast<std::uint64_t>(enumUID | 0x80000000u) << 32) | valueUID;
  }
  static EnumValueUID fromULong(std::uint64_t word) noexcept {
    return {static_cast<std::uint32_t>((word >> 32) & 0x7fffffffu), static_cast<std::uint32_t>(word)};
  }
  friend bool operator==(const EnumValueUID&, const EnumValueUID&) noexcept = default;
};

// The key of a definition under name variant `variant`: 0 the type id, 1
// "enum:<name>.pkg:<module>", 2 "enum:<name>#:<values hash as unsigned>"
// unless the hash is 0, 3 none. Another variant: InputException "Invalid
// type name variant id: <variant>".
std::optional<std::string> getEnumKeyVariant(const char* typeId, const char* name, const char* moduleName,
                                             std::int32_t valuesHash, int variant);
std::optional<std::string> getEnumKeyVariant(const EnumDef& def, const char* typeId, int variant);

// o_enum_def: measure, write (returns one past the last byte), measure a
// stored one through a guarded cursor (advanced over it; a version above 0
// refused), read one (no values).
struct o_enum_def {
  static std::size_t measure(const EnumDef& def);
  static std::byte* write(std::byte* at, const EnumDef& def);
  static std::size_t safeSizeOf(safe_buf_t& buf);
  // `at` must hold a record measured by safeSizeOf.
  static EnumDef read(const std::byte* at);
};

// Reads the nullable string at `at` (as written by o_enum_def and the
// serialized enum records); advances `at`.
std::optional<std::string> readNullableString(const std::byte*& at);
std::string readLengthPrefixed(const std::byte*& at);
std::size_t nullableStringSize(const std::optional<std::string>& text);

}  // namespace kvl::object_model

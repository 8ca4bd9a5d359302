// EnumFactory: the registry of a prefix's enums. It finds an enum from its
// definition through the name-variant maps (NameVariantMaps.hpp: the type
// id, "enum:<name>.pkg:<module>", "enum:<name>#:<values hash>"), creates a
// missing one in a read/write prefix, keeps every opened enum for its own
// lifetime, resolves value representations and translates values of other
// prefixes into values of its own.
//
// o_enum_factory, 34 bytes, allocator slot 0, little-endian, unaligned:
//   0   u16  0
//   2   u64  head of name-variant map 0 (type ids)
//   10  u64  head of map 1 (name and module name)
//   18  u64  head of map 2 (name and values hash)
//   26  u64  head of map 3 (created empty; no key goes there)
// Map values are the addresses of o_enum records.
//
// A hit on variant 2 is taken only when the stored enum's value list equals
// the definition's: the values hash ignores order and cancels equal pairs,
// so a hash match alone could hand out another enum's ordinals.
//
// Thread safety: none; callers hold the API lock and the GIL, creation the
// mutation locks, commit and detach run from the fixture's handlers.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "core/storage/ByteOrder.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/NameVariantMaps.hpp"

namespace kvl::object_model {

struct o_enum_factory {
  static constexpr std::size_t kSize = 34;
  static constexpr std::size_t kMaps = 2;

  std::byte m_bytes[kSize];

  std::uint64_t getMap(int variant) const noexcept { return loadLE<std::uint64_t>(m_bytes + kMaps + 8 * variant); }
  void setMap(int variant, std::uint64_t address) noexcept { storeLE(m_bytes + kMaps + 8 * variant, address); }
};
static_assert(sizeof(o_enum_factory) == o_enum_factory::kSize);

class EnumFactory {
public:
  using Record = has_fixture<v_object<o_enum_factory, 0, 0>>;

  // Creates the record and its four maps.
  explicit EnumFactory(const swine_ptr<Fixture>& fixture);
  // Opens them.
  EnumFactory(const swine_ptr<Fixture>& fixture, std::uint64_t address);
  EnumFactory(const EnumFactory&) = delete;
  EnumFactory& operator=(const EnumFactory&) = delete;

  std::uint64_t getAddress() const noexcept { return m_record.getAddress(); }
  const NameVariantMaps& getMaps() const noexcept { return m_maps; }

  // The keys of a definition under variants 0 to 3.
  static NameVariantMaps::Keys getKeys(const EnumDef& def);

  std::optional<std::uint64_t> tryFindEnumAddress(const EnumDef& def);
  std::shared_ptr<Enum> tryGetExistingEnum(const EnumDef& def);
  // InputException "Enum not found: <definition>".
  std::shared_ptr<Enum> getExistingEnum(const EnumTypeDef& def);
  // Empty only when the enum is missing and the prefix is read-only.
  std::shared_ptr<Enum> getOrCreateEnum(const EnumDef& def);

  std::shared_ptr<Enum> getEnum(std::uint64_t address);
  std::shared_ptr<Enum> getEnumByUID(std::uint32_t enumUID);
  // The same for a UID from outside (serialized bytes): empty unless the
  // UID names an enum registered in the maps, so no other record is ever
  // opened as an enum.
  std::shared_ptr<Enum> tryGetRegisteredEnumByUID(std::uint32_t enumUID);

  // Null when the prefix is read-only and lacks the enum.
  PyObject* getEnumLangValue(const EnumValueRepr& repr);
  std::optional<EnumValue> tryGetEnumValue(const EnumValueRepr& repr);
  // InputException "Unable to get EnumValue of: <text>".
  EnumValue getEnumValue(const EnumValueRepr& repr);

  // This prefix's value of the same definition and name when its enum
  // already exists here; never creates one, so a query or a removal, which
  // may not write, can convert values of other prefixes and reprs.
  std::optional<EnumValue> tryFindEnumValue(const EnumValue& value);
  std::optional<EnumValue> tryFindEnumValue(const EnumValueRepr& repr);

  PyObject* tryMigrateEnumLangValue(const EnumValue& value);
  std::optional<EnumValue> tryMigrateEnumValue(const EnumValue& value);
  // InputException "Unable to migrate EnumValue: EnumValue(<v>) to prefix:
  // <name>".
  PyObject* migrateEnumLangValue(const EnumValue& value);
  EnumValue migrateEnumValue(const EnumValue& value);

  void commit();
  void detach();

private:
  // The enum of this prefix matching the enum of a value of another prefix;
  // empty in a read-only prefix lacking it. InputException "Object no
  // longer available" when the value's prefix is gone.
  std::shared_ptr<Enum> translate(const EnumValue& value);
  [[noreturn]] void throwMigrationFailed(const EnumValue& value);

  Record m_record;
  NameVariantMaps m_maps;
  std::unordered_map<std::uint64_t, std::shared_ptr<Enum>> m_cache;
};

// The factory of a fixture (its resource manager's).
EnumFactory& getEnumFactory(Fixture& fixture);

// Equality of enum values: by identity in one prefix, else by definition and
// text through each prefix's factory. InputException "Object no longer
// available" for a value whose prefix is gone.
bool operator==(const EnumValue& a, const EnumValue& b);
inline bool operator!=(const EnumValue& a, const EnumValue& b) { return !(a == b); }

}  // namespace kvl::object_model

/*
 * Resolves enum definitions to shared Enum objects within one prefix. A lookup builds the
 * definition's keys, asks the name-variant maps for an address and opens that address through
 * m_cache, so later lookups get the same object. A value from another prefix is first turned into
 * its definition by that prefix's factory, then matched here by definition and text, since its
 * UIDs belong to the other prefix. Lookups that may create an enum give an empty result in a
 * read-only prefix lacking it, and the throwing forms turn that into an InputException.
 */
#include "object_model/enum/EnumFactory.hpp"

#include "core/utils/Exception.hpp"
#include "object_model/object/ObjectHeader.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {

EnumFactory::EnumFactory(const swine_ptr<Fixture>& fixture) : m_record(fixture), m_maps(*fixture) {
  o_enum_factory* record = m_record.modify();
  const auto addresses = m_maps.getAddresses();
  // The record keeps the map addresses so that the opening constructor can find the same maps
  // again.
  for (int i = 0; i < NameVariantMaps::kVariants; ++i) record->setMap(i, addresses[i]);
}

EnumFactory::EnumFactory(const swine_ptr<Fixture>& fixture, std::uint64_t address) : m_record(fixture, address) {
  std::array<std::uint64_t, NameVariantMaps::kVariants> addresses{};
  for (int i = 0; i < NameVariantMaps::kVariants; ++i) addresses[i] = m_record->getMap(i);
  // m_maps starts out default-constructed because its addresses can only be read once m_record is
  // open.
  m_maps = NameVariantMaps(*fixture, addresses);
}

NameVariantMaps::Keys EnumFactory::getKeys(const EnumDef& def) {
  NameVariantMaps::Keys keys;
  for (int i = 0; i < NameVariantMaps::kVariants; ++i) keys[i] = getEnumKeyVariant(def, def.getTypeId(), i);
  return keys;
}

std::optional<std::uint64_t> EnumFactory::tryFindEnumAddress(const EnumDef& def) {
  // A definition read back from bytes carries no values: its hash decides.
  return m_maps.tryFind(getKeys(def), [&](int variant, std::uint64_t address) {
    // The variant test comes first, so a candidate is opened only for a hash match on a definition
    // with values. Under one name, ["a", "b"] and ["b", "a"] share a key but are told apart here.
    // A rejected candidate stays in m_cache, as getEnum put it there.
    return variant != 2 || def.getValues().empty() || getEnum(address)->getEnumDef().getValues() == def.getValues();
  });
}

std::shared_ptr<Enum> EnumFactory::tryGetExistingEnum(const EnumDef& def) {
  const auto address = tryFindEnumAddress(def);
  return address ? getEnum(*address) : nullptr;
}

std::shared_ptr<Enum> EnumFactory::getExistingEnum(const EnumTypeDef& def) {
  auto result = tryGetExistingEnum(def);
  if (!result) THROWF(InputException) << "Enum not found: " << def.toString();
  return result;
}

std::shared_ptr<Enum> EnumFactory::getOrCreateEnum(const EnumDef& def) {
  // The lookup precedes the access check, so a read-only prefix still hands out an enum it already
  // has.
  if (const auto address = tryFindEnumAddress(def)) return getEnum(*address);
  swine_ptr<Fixture> fixture = m_record.getFixture();
  if (fixture->getAccessType() != AccessType::READ_WRITE) return nullptr;
  auto created = std::make_shared<Enum>(fixture, def.getName(), def.getModuleName(), def.getValues(), def.getTypeId());
  // The factory's own reference: the collector keeps a referenced enum.
  o_object_header::at(created->getRecord().modify()->m_bytes + o_enum::kHeader).incRef(false);
  // Inserted under the same keys that tryFindEnumAddress builds, so the next lookup with this
  // definition finds the record.
  m_maps.insert(getKeys(def), created->getAddress());
  // If the address is already cached, try_emplace keeps that entry and the caller gets it in place
  // of `created`.
  return m_cache.try_emplace(created->getAddress(), created).first->second;
}

// A cache miss opens whatever lies at `address` without asking the maps, so the caller must
// already know that it is an enum record.
std::shared_ptr<Enum> EnumFactory::getEnum(std::uint64_t address) {
  if (auto it = m_cache.find(address); it != m_cache.end()) return it->second;
  swine_ptr<Fixture> fixture = m_record.getFixture();
  auto opened = std::make_shared<Enum>(fixture, address);
  m_cache.emplace(address, opened);
  return opened;
}

std::shared_ptr<Enum> EnumFactory::getEnumByUID(std::uint32_t enumUID) {
  swine_ptr<Fixture> fixture = m_record.getFixture();
  return getEnum(fixture->getSlotAddress(enumUID, 2));
}

std::shared_ptr<Enum> EnumFactory::tryGetRegisteredEnumByUID(std::uint32_t enumUID) {
  swine_ptr<Fixture> fixture = m_record.getFixture();
  const std::uint64_t address = fixture->getSlotAddress(enumUID, 2);
  if (auto it = m_cache.find(address); it != m_cache.end()) return it->second;
  // Every enum has a name-and-module key (variant 1).
  const auto& map = m_maps.map(1);
  // The map is keyed by name and module, not by address, so a cache miss walks its entries until
  // one holds the address. The cost grows with the number of registered enums.
  for (auto node = map.begin(); node != map.end(); node = NameVariantMaps::Map::increment(node)) {
    if (map.value(node) == address) return getEnum(address);
  }
  return nullptr;
}

PyObject* EnumFactory::getEnumLangValue(const EnumValueRepr& repr) {
  // This can create the enum, so asking for a value may write to a read/write prefix.
  auto target = getOrCreateEnum(*repr.m_type_def);
  return target ? target->getLangValueByName(repr.m_value) : nullptr;
}

std::optional<EnumValue> EnumFactory::tryGetEnumValue(const EnumValueRepr& repr) {
  auto target = getOrCreateEnum(*repr.m_type_def);
  if (!target) return std::nullopt;
  return target->makeValue(repr.m_value);
}

EnumValue EnumFactory::getEnumValue(const EnumValueRepr& repr) {
  auto result = tryGetEnumValue(repr);
  if (!result) THROWF(InputException) << "Unable to get EnumValue of: " << repr.m_value;
  return std::move(*result);
}

std::shared_ptr<Enum> EnumFactory::translate(const EnumValue& value) {
  // The lock is held to the end of the function, keeping the source prefix open while its enum's
  // definition is in use.
  swine_ptr<Fixture> source = value.m_fixture.lock();
  if (!source) THROWF(InputException) << "Object no longer available";
  auto sourceEnum = getEnumFactory(*source).getEnumByUID(value.m_enum_uid);
  return getOrCreateEnum(sourceEnum->getEnumDef());
}

std::optional<EnumValue> EnumFactory::tryFindEnumValue(const EnumValue& value) {
  swine_ptr<Fixture> fixture = m_record.getFixture();
  // A value of this prefix is returned as it is, before any source lookup.
  if (isSameFixtureUUID(value.m_fixture, *fixture)) return value;
  swine_ptr<Fixture> source = value.m_fixture.lock();
  if (!source) THROWF(InputException) << "Object no longer available";
  const auto target = tryGetExistingEnum(getEnumFactory(*source).getEnumByUID(value.m_enum_uid)->getEnumDef());
  if (!target) return std::nullopt;
  return target->makeValue(value.m_value);
}

std::optional<EnumValue> EnumFactory::tryFindEnumValue(const EnumValueRepr& repr) {
  const auto target = tryGetExistingEnum(*repr.m_type_def);
  if (!target) return std::nullopt;
  return target->makeValue(repr.m_value);
}

PyObject* EnumFactory::tryMigrateEnumLangValue(const EnumValue& value) {
  swine_ptr<Fixture> fixture = m_record.getFixture();
  // Within one prefix the value itself selects the result. Across prefixes only its text does:
  // "RED" is looked up by name in the target enum, whatever UID it had in the source.
  if (isSameFixtureUUID(value.m_fixture, *fixture)) return getEnumByUID(value.m_enum_uid)->getLangValue(value);
  auto target = translate(value);
  return target ? target->getLangValueByName(value.m_value) : nullptr;
}

std::optional<EnumValue> EnumFactory::tryMigrateEnumValue(const EnumValue& value) {
  swine_ptr<Fixture> fixture = m_record.getFixture();
  if (isSameFixtureUUID(value.m_fixture, *fixture)) return value;
  auto target = translate(value);
  if (!target) return std::nullopt;
  return target->makeValue(value.m_value);
}

void EnumFactory::throwMigrationFailed(const EnumValue& value) {
  THROWF(InputException) << "Unable to migrate EnumValue: " << value.toString()
                         << " to prefix: " << m_record.getFixture()->getPrefixName().get();
  // Tells the compiler that control does not get past the throw, as [[noreturn]] promises.
  __builtin_unreachable();
}

PyObject* EnumFactory::migrateEnumLangValue(const EnumValue& value) {
  PyObject* result = tryMigrateEnumLangValue(value);
  // Any null counts as a failed migration, whichever branch it came from.
  if (!result) throwMigrationFailed(value);
  return result;
}

EnumValue EnumFactory::migrateEnumValue(const EnumValue& value) {
  auto result = tryMigrateEnumValue(value);
  if (!result) throwMigrationFailed(value);
  return std::move(*result);
}

// Differs from detach only in the cached enums, which are committed here; the maps and the
// factory's own record are detached in both. m_cache is not cleared, so the Enum objects outlive
// the call.
void EnumFactory::commit() {
  m_maps.detach();
  for (auto& [address, cached] : m_cache) cached->commit();
  m_record.detach();
}

void EnumFactory::detach() {
  m_maps.detach();
  for (auto& [address, cached] : m_cache) cached->detach();
  m_record.detach();
}

EnumFactory& getEnumFactory(Fixture& fixture) { return fixture.getResourceManager().select<EnumFactory>(); }

bool operator==(const EnumValue& a, const EnumValue& b) {
  if (isSameFixture(a.m_fixture, b.m_fixture)) return a.m_enum_uid == b.m_enum_uid && a.m_value_uid == b.m_value_uid;
  // Both prefixes stay locked until the comparison ends, since each definition comes from its own
  // prefix's factory.
  const auto first = swine_ptr<Fixture>::safe_lock_weak(a.m_fixture);
  const auto second = swine_ptr<Fixture>::safe_lock_weak(b.m_fixture);
  const auto firstEnum = getEnumFactory(*first).getEnumByUID(a.m_enum_uid);
  const auto secondEnum = getEnumFactory(*second).getEnumByUID(b.m_enum_uid);
  // Value UIDs are left out, so "RED" can equal "RED" even where the two prefixes numbered it
  // differently.
  return firstEnum->getEnumDef() == secondEnum->getEnumDef() && a.m_value == b.m_value;
}

}  // namespace kvl::object_model

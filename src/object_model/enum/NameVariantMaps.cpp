/*
 * Creates or reopens the variant maps, then fills and searches them by a set of keys. The
 * constructors and getAddresses use one index order, so addresses that an owner reads out must be
 * passed back in that order for each key to meet its own map.
 */
#include "object_model/enum/NameVariantMaps.hpp"

#include "core/vspace/kvl_ptr.hpp"

namespace kvl::object_model {

NameVariantMaps::NameVariantMaps(Memspace& memspace) {
  for (Map& map : m_maps) map = Map(memspace);
}

NameVariantMaps::NameVariantMaps(Memspace& memspace, const std::array<std::uint64_t, kVariants>& addresses) {
  for (std::size_t i = 0; i < m_maps.size(); ++i) m_maps[i] = kvl_ptr<Map>(addresses[i])(memspace);
}

std::array<std::uint64_t, NameVariantMaps::kVariants> NameVariantMaps::getAddresses() const {
  std::array<std::uint64_t, kVariants> addresses{};
  for (std::size_t i = 0; i < m_maps.size(); ++i) addresses[i] = m_maps[i].getAddress();
  return addresses;
}

std::optional<std::uint64_t> NameVariantMaps::tryFind(const Keys& keys, const Accept& accept) const {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i]) continue;
    const Map& map = m_maps[i];
    const std::string_view key = *keys[i];
    // Equal keys are neighbours, so the walk ends at the first different key or at the end of the
    // map.
    for (auto node = map.find(key); node != map.end() && map.key(node) == key; node = Map::increment(node)) {
      const std::uint64_t address = map.value(node);
      if (!accept || accept(static_cast<int>(i), address)) return address;
    }
    // Variant 0 gets here only if it had a key, as a missing one has already moved on to variant
    // 1.
    if (i == 0) return std::nullopt;
  }
  return std::nullopt;
}

void NameVariantMaps::insert(const Keys& keys, std::uint64_t address) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i]) m_maps[i].insert(*keys[i], address);
  }
}

void NameVariantMaps::detach() {
  for (Map& map : m_maps) map.detach();
}

}  // namespace kvl::object_model

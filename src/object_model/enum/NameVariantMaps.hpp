// NameVariantMaps: four persistent maps from a name-variant key (the string
// by which a class or an enum is found) to the address of its record, one
// map per variant 0 to 3. Shared by the enum factory and the class factory.
//
// Lookup walks the variants in order: a variant without a key is skipped; a
// hit ends the walk with the stored address; a miss on variant 0 (a type id)
// also ends it with nothing, since a record declared with a type id is found
// by that id alone. Keys are not unique: insert adds a node after the equal
// ones and lookups return the first inserted.
//
// Thread safety: none; used under the owner's locks. After a commit,
// refresh or cancelled atomic section the owner calls detach().
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/collections/map/v_map.hpp"

namespace kvl::object_model {

class NameVariantMaps {
public:
  static constexpr int kVariants = 4;
  using Keys = std::array<std::optional<std::string>, kVariants>;
  using Map = v_map<o_base_string, std::uint64_t>;

  NameVariantMaps() = default;
  // Creates four empty maps in variant order.
  explicit NameVariantMaps(Memspace& memspace);
  // Opens the maps at the head addresses; an address of 0: InternalException
  // "Use of the uninitialized v_object".
  NameVariantMaps(Memspace& memspace, const std::array<std::uint64_t, kVariants>& addresses);

  std::array<std::uint64_t, kVariants> getAddresses() const;
  const Map& map(int variant) const { return m_maps.at(static_cast<std::size_t>(variant)); }

  // Whether a hit may be taken; a refused node is passed over for the next
  // one with an equal key, and a variant whose nodes are all refused is a
  // miss.
  using Accept = std::function<bool(int variant, std::uint64_t address)>;
  std::optional<std::uint64_t> tryFind(const Keys& keys, const Accept& accept = {}) const;
  // Adds (key, address) to the map of every variant that has a key.
  void insert(const Keys& keys, std::uint64_t address);
  void detach();

private:
  std::array<Map, kVariants> m_maps;
};

}  // namespace kvl::object_model

// ObjectCatalogue: the persisted directory of a prefix's object-model
// singletons, a string-keyed map (the fixture's ObjectCatalogueMap, created
// empty when the prefix is formatted) from a singleton's key to the address
// of its persisted root. A prefix's catalogue holds exactly four keys:
//   "kvl::GC0"                         the collector's list
//   "kvl::object_model::ClassFactory"  the o_class_factory record
//   "kvl::object_model::EnumFactory"   the o_enum_factory record
//   "kvl::object_model::TagIndex"      the o_tag_index record
// The keys are part of the file format: fixed texts, never derived from
// compiler type names (which differ between compilers).
//
// Written only when a prefix is created; later opens only read it.
//
// Errors (InternalException): "Object of type <key> already exists in the
// catalogue" for a second add; "Object of type <key> not found in the
// catalogue" for a missing key; "Use of the uninitialized v_object" for a
// stored address of 0.
//
// Thread safety: none; used by the object-model initializer under the
// workspace's open path.
#pragma once

#include <cstdint>
#include <string_view>

#include "workspace/Fixture.hpp"

namespace kvl::object_model {

namespace catalogue_key {
inline constexpr std::string_view kGC0 = "kvl::GC0";
inline constexpr std::string_view kClassFactory = "kvl::object_model::ClassFactory";
inline constexpr std::string_view kEnumFactory = "kvl::object_model::EnumFactory";
inline constexpr std::string_view kTagIndex = "kvl::object_model::TagIndex";
}  // namespace catalogue_key

class ObjectCatalogue {
public:
  explicit ObjectCatalogue(ObjectCatalogueMap& map) noexcept : m_map(map) {}

  void addUnique(std::string_view key, std::uint64_t address);
  // The stored address (not 0).
  std::uint64_t findUnique(std::string_view key) const;
  // The node of the key, or end.
  ObjectCatalogueMap::node_ptr find(std::string_view key) const { return m_map.find(key); }

private:
  ObjectCatalogueMap& m_map;
};

}  // namespace kvl::object_model

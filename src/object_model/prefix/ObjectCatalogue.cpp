/*
 * Guards the catalogue map with checks, so that a duplicate key, a missing key or a zero address
 * throws instead of passing silently.
 */
#include "object_model/prefix/ObjectCatalogue.hpp"

#include "core/utils/Exception.hpp"

namespace kvl::object_model {

void ObjectCatalogue::addUnique(std::string_view key, std::uint64_t address) {
  if (m_map.find(key) != m_map.end()) {
    THROWF(InternalException) << "Object of type " << key << " already exists in the catalogue";
  }
  m_map.insert(key, address);
}

std::uint64_t ObjectCatalogue::findUnique(std::string_view key) const {
  const auto node = m_map.find(key);
  if (node == m_map.end()) THROWF(InternalException) << "Object of type " << key << " not found in the catalogue";
  const std::uint64_t address = m_map.value(node);
  // A key can be present with address 0, since addUnique does not check the address it stores.
  if (address == 0) THROWF(InternalException) << "Use of the uninitialized v_object";
  return address;
}

}  // namespace kvl::object_model

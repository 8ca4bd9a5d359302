/*
 * Packs a unit-count class and a 6-bit value into the top byte of a fill map, and maps the class
 * back to its count.
 */
#include "core/crdt/CRDT_AllocatorItems.hpp"

#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

// Unit counts by class, and the class of each count.
constexpr std::uint32_t kUnitCounts[4] = {56, 24, 8, 1};

}  // namespace

CRDT_AllocatorTypes::FillMap::FillMap(std::uint32_t unit_count, std::uint8_t value) {
  std::uint64_t unit_class = 4;
  for (std::uint64_t c = 0; c < 4; ++c) {
    if (kUnitCounts[c] == unit_count) unit_class = c;
  }
  if (unit_class == 4) {
    THROWF(InternalException) << "invalid size (FillMap): " << unit_count;
  }
  // All unit bits start clear; count 8 (class 2) with value 1 gives 0x0600000000000000.
  m_bits = (static_cast<std::uint64_t>(value & 0x3f) << 58) | (unit_class << 56);
}

std::uint32_t CRDT_AllocatorTypes::FillMap::unitCount() const { return kUnitCounts[unitClass()]; }

}  // namespace kvl

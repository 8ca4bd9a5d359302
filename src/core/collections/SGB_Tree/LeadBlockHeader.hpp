// The 32-bit block header of a compressed lookup tree node: the high bits of
// the lead number (the first 64-bit number of an item's key) that all items
// of the node share, so that each item keeps only the low SHIFT bits.
//
// A header accepts a lead number when lead >> SHIFT, taken as a 64-bit
// number, equals it; a lead whose shifted value needs more than 32 bits is
// accepted by no header. Persisted as a u32 at node offset 28.
#pragma once

#include <cstdint>

namespace kvl {

template <unsigned SHIFT>
struct LeadBlockHeader {
  static_assert(SHIFT > 0 && SHIFT < 64);
  static constexpr unsigned kShift = SHIFT;

  std::uint32_t m_value = 0;

  static LeadBlockHeader ofLead(std::uint64_t lead) { return LeadBlockHeader{static_cast<std::uint32_t>(lead >> SHIFT)}; }
  bool accepts(std::uint64_t lead) const { return (lead >> SHIFT) == static_cast<std::uint64_t>(m_value); }
  // The lead number of a stored item whose low bits are low_bits.
  std::uint64_t lead(std::uint64_t low_bits) const { return (static_cast<std::uint64_t>(m_value) << SHIFT) | low_bits; }

  bool operator==(const LeadBlockHeader&) const = default;
};

}  // namespace kvl

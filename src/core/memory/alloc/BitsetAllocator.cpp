/*
 * Translates between unit indices and addresses and keeps one bit per unit. tryAlloc sets a bit
 * and returns its unitAddress; free and the lookups go the other way, through unitIndex, and then
 * test the bit. The constructor already reads the bitmap to learn the span, so the bitmap must be
 * in place by then.
 */
#include "core/memory/alloc/BitsetAllocator.hpp"

#include "core/utils/Exception.hpp"

namespace kvl {

template <typename BitsetT>
BitsetAllocator<BitsetT>::BitsetAllocator(Memspace& bitmap_space, std::uint64_t bitmap_address,
                                          std::uint64_t unit_size, std::uint64_t base, std::int32_t direction)
    : m_bitmap(bitmap_space, bitmap_address),
      m_unit(unit_size),
      m_base(base),
      m_direction(direction),
      m_adjustment(direction > 0 ? 0 : unit_size),
      m_span(m_bitmap->span()) {}

template <typename BitsetT>
std::uint64_t BitsetAllocator<BitsetT>::unitAddress(std::uint32_t index) const noexcept {
  // Downward, the adjustment leads from the upper edge of a unit to its first byte: with base
  // 0x10000 and unit 0x1000, index 0 is 0xf000 and index 2 is 0xd000.
  return m_direction > 0 ? m_base + index * m_unit : m_base - index * m_unit - m_adjustment;
}

template <typename BitsetT>
std::optional<std::uint32_t> BitsetAllocator<BitsetT>::unitIndex(std::uint64_t address) const noexcept {
  const std::uint64_t aligned = address - address % m_unit;
  std::uint64_t index;
  if (m_direction > 0) {
    if (aligned < m_base) return std::nullopt;
    index = (aligned - m_base) / m_unit;
  } else {
    // The base itself lies outside the downward region. Below it, 0xe234 rounds down to 0xe000 and
    // gives (0x10000 - 0xe000 - 0x1000) / 0x1000 = 1.
    if (aligned >= m_base) return std::nullopt;
    index = (m_base - aligned - m_adjustment) / m_unit;
  }
  if (index >= kUnits) return std::nullopt;
  return static_cast<std::uint32_t>(index);
}

template <typename BitsetT>
std::optional<std::uint64_t> BitsetAllocator<BitsetT>::tryAlloc(std::uint64_t size, std::uint32_t, bool,
                                                                std::uint8_t, std::uint8_t) {
  if (size > m_unit) {
    THROWF(InternalException) << "BitsetAllocator: " << size << " bytes do not fit a unit of " << m_unit;
  }
  const auto index = m_bitmap->firstClear();
  if (!index) return std::nullopt;
  // The bound is asked anew at each allocation and before the bit is set, so a refusal leaves the
  // bitmap unchanged.
  if (m_bound) {
    const std::uint64_t bound = m_bound();
    if (m_direction > 0 ? (*index + 1) * m_unit + m_base > bound : unitAddress(*index) < bound) {
      return std::nullopt;
    }
  }
  m_bitmap.modify()->set(*index);
  if (*index + 1 > m_span) m_span = *index + 1;
  return unitAddress(*index);
}

template <typename BitsetT>
void BitsetAllocator<BitsetT>::free(std::uint64_t address) {
  // A misaligned address is refused rather than ignored, so that a bad free
  // elsewhere does not pass unnoticed.
  const auto index = unitIndex(address);
  if (address % m_unit != 0 || !isSet(index)) THROWF(BadAddressException) << "Invalid address: " << address;
  m_bitmap.modify()->reset(*index);
  // Only freeing the top unit can lower the span. With units 0, 1 and 4 in use it is 5: freeing 1
  // leaves it, freeing 4 makes it 2.
  if (*index + 1 == m_span) m_span = m_bitmap->span();
}

// An address inside a unit is accepted and gets the bytes left to the unit's end: 3996 for one
// that lies 100 bytes into a 4096-byte unit.
template <typename BitsetT>
std::uint64_t BitsetAllocator<BitsetT>::getAllocSize(std::uint64_t address) {
  if (!isSet(unitIndex(address))) {
    THROWF(BadAddressException) << "BitsetAllocator at base " << m_base << " invalid address: " << address;
  }
  return m_unit - address % m_unit;
}

template <typename BitsetT>
bool BitsetAllocator<BitsetT>::isAllocated(std::uint64_t address, std::uint64_t* size) {
  if (!isSet(unitIndex(address))) return false;
  if (size) *size = m_unit - address % m_unit;
  return true;
}

template <typename BitsetT>
Allocator::Allocation BitsetAllocator<BitsetT>::findAllocation(std::uint64_t address) {
  if (!isSet(unitIndex(address))) THROWF(BadAddressException) << "Invalid address: " << address;
  return {address - address % m_unit, m_unit};
}

template class BitsetAllocator<VFixedBitset<16384>>;

}  // namespace kvl

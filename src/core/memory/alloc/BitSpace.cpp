/*
 * Works out where a space's bitmap and units lie and builds the allocator over them. bitmapAddress
 * and the constructor start from the same anchor, so whoever asks where to write the bitmap gets
 * the address the allocator later maps.
 */
#include "core/memory/alloc/BitSpace.hpp"

#include "core/memory/address/Alignment.hpp"

namespace kvl {

namespace {

template <std::uint32_t N>
std::uint64_t anchor(std::uint64_t address, std::uint64_t unit_size, std::int32_t direction) {
  return alignIfLarge(address, N / 8, unit_size, direction);
}

template <std::uint32_t N>
std::uint64_t baseOf(std::uint64_t address, std::uint64_t unit_size, std::int32_t direction) {
  // With direction -1, unit 4096 and address 0x10f80 the anchor is the address itself, the bitmap
  // starts at 0x10780, the base is 0x10000 and unit 0 begins at 0xf000.
  const std::uint64_t a = anchor<N>(address, unit_size, direction);
  return direction > 0 ? alignUp(a + N / 8, unit_size, 1) : alignUp(a - N / 8, unit_size, -1);
}

}  // namespace

template <std::uint32_t N>
std::uint64_t BitSpace<N>::bitmapAddress(std::uint64_t address, std::uint64_t unit_size, std::int32_t direction) {
  const std::uint64_t a = anchor<N>(address, unit_size, direction);
  return direction > 0 ? a : a - kBitmapSize;
}

template <std::uint32_t N>
BitSpace<N>::BitSpace(std::shared_ptr<Prefix> prefix, std::uint64_t address, std::uint64_t unit_size,
                      std::int32_t direction)
    : m_unit_size(unit_size),
      m_bitmap_space(prefix, std::shared_ptr<Allocator>()),
      m_allocator(std::make_shared<AllocatorT>(m_bitmap_space, bitmapAddress(address, unit_size, direction), unit_size,
                                               baseOf<N>(address, unit_size, direction), direction)) {
  // The base Memspace is built before m_allocator exists, so it starts empty and is bound only
  // here.
  init(std::move(prefix), m_allocator);
}

template <std::uint32_t N>
BitSpace<N>::~BitSpace() = default;

template class BitSpace<16384>;

}  // namespace kvl

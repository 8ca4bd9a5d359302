// BitSpace<N>: a Memspace whose allocator is a BitsetAllocator over an
// N-bit bitmap: every record created in it takes one whole unit (a page).
// A slab builds one at its header address H with direction -1, so that the
// bitmap lies just below H and the units are the pages below the page that
// holds the bitmap.
//
// Construction (prefix, address, unit, direction):
//   A      = address aligned to the unit in the direction, only when twice
//            the unit is below 2048 (alignIfLarge), else the address;
//   bitmap = A (positive direction) or A - 2048;
//   base   = A + 2048 aligned up (positive) or A - 2048 aligned down to the
//            unit.
// The bitmap must exist (a slab format writes it zero-filled).
//
// Not copyable or movable: the allocator maps its bitmap through a member.
// Thread safety: as BitsetAllocator.
#pragma once

#include <cstdint>
#include <memory>

#include "core/memory/alloc/BitsetAllocator.hpp"
#include "core/memory/alloc/Memspace.hpp"

namespace kvl {

template <std::uint32_t N>
class BitSpace final : public Memspace {
public:
  using AllocatorT = BitsetAllocator<VFixedBitset<N>>;
  static constexpr std::uint64_t kBitmapSize = N / 8;

  BitSpace(std::shared_ptr<Prefix> prefix, std::uint64_t address, std::uint64_t unit_size, std::int32_t direction);
  BitSpace(const BitSpace&) = delete;
  BitSpace& operator=(const BitSpace&) = delete;
  ~BitSpace() override;

  AllocatorT& getBitsetAllocator() const noexcept { return *m_allocator; }
  // Where the bitmap of a space built with these arguments lies.
  static std::uint64_t bitmapAddress(std::uint64_t address, std::uint64_t unit_size, std::int32_t direction);

private:
  std::uint64_t m_unit_size;
  Memspace m_bitmap_space;
  std::shared_ptr<AllocatorT> m_allocator;
};

extern template class BitSpace<16384>;

}  // namespace kvl

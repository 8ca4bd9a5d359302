// BitsetAllocator<BitsetT>: hands out fixed-size units (one unit = one page)
// of a region of a prefix and records which are in use in a persisted bitmap
// (BitsetT, a VFixedBitset of N bits). A slab keeps its administrative
// records in such a region at its end, growing downward (see BitSpace).
//
// Units are counted from `base`: unit i is [base + i unit, base + (i + 1) unit)
// when the direction is positive, [base - (i + 1) unit, base - i unit)
// otherwise. tryAlloc takes the lowest clear bit; it gives nothing when every
// bit is set or when the unit would cross the bound (an optional function
// giving an address: upward a unit may not end above it, downward it may not
// begin below it). Sizes and the other allocation arguments are ignored, but
// a request larger than a unit is refused (InternalException): it would not
// fit in the unit it got.
//
// span: the highest allocated unit + 1 (0 when none), kept up to date.
//
// Errors (BadAddressException):
//   free of an address that is not a unit boundary, outside the bitmap or
//     not allocated: "Invalid address: <address>";
//   getAllocSize: "BitsetAllocator at base <base> invalid address: <address>";
//   findAllocation: "Invalid address: <address>".
// isAllocated never throws.
//
// The bitmap lies at a fixed address (no allocator owns it) and is mapped
// through `bitmap_space`, a Memspace without allocator that must outlive the
// allocator. It is fetched on first use, made writable on the first change and
// dropped by commit and detach.
//
// Thread safety: none; used under the locks of its slab's owner.
#pragma once

#include <cstdint>
#include <functional>

#include "core/memory/alloc/Allocator.hpp"
#include "core/memory/alloc/VFixedBitset.hpp"
#include "core/vspace/v_object.hpp"

namespace kvl {

template <typename BitsetT>
class BitsetAllocator final : public Allocator {
public:
  using BoundFunction = std::function<std::uint64_t()>;
  static constexpr std::uint32_t kUnits = BitsetT::kBits;

  BitsetAllocator(Memspace& bitmap_space, std::uint64_t bitmap_address, std::uint64_t unit_size,
                  std::uint64_t base, std::int32_t direction);
  ~BitsetAllocator() = default;

  void setBoundFunction(BoundFunction bound) { m_bound = std::move(bound); }
  std::uint64_t getSpan() const noexcept { return m_span; }
  std::uint64_t getBase() const noexcept { return m_base; }
  std::uint64_t getUnitSize() const noexcept { return m_unit; }
  std::uint64_t unitAddress(std::uint32_t index) const noexcept;

  std::optional<std::uint64_t> tryAlloc(std::uint64_t size, std::uint32_t slot, bool aligned, std::uint8_t realm,
                                        std::uint8_t locality) override;
  void free(std::uint64_t address) override;
  std::uint64_t getAllocSize(std::uint64_t address) override;
  bool isAllocated(std::uint64_t address, std::uint64_t* size) override;
  Allocation findAllocation(std::uint64_t address) override;
  void commit() override { m_bitmap.detach(); }
  void detach() override { m_bitmap.detach(); }
  void flush() override {}
  bool inRange(std::uint64_t) override { return true; }
  void close() override {}

  using Allocator::findAllocation;
  using Allocator::getAllocSize;
  using Allocator::isAllocated;

private:
  // The index of the unit holding the address; none outside every unit and
  // the bitmap.
  std::optional<std::uint32_t> unitIndex(std::uint64_t address) const noexcept;
  bool isSet(std::optional<std::uint32_t> index) const { return index && m_bitmap->get(*index); }

  v_object<BitsetT> m_bitmap;
  std::uint64_t m_unit;
  std::uint64_t m_base;
  std::int32_t m_direction;
  std::uint64_t m_adjustment;
  BoundFunction m_bound;
  std::uint64_t m_span;
};

extern template class BitsetAllocator<VFixedBitset<16384>>;

}  // namespace kvl

// The persisted items of the four SGB trees that CRDT_Allocator keeps inside
// a slab, with their orderings. CRDT_Allocator derives from
// CRDT_AllocatorTypes, so the items are named CRDT_Allocator::Alloc,
// CRDT_Allocator::FillMap, CRDT_Allocator::Blank and CRDT_Allocator::Stripe.
//
// File formats (little-endian, no padding; the trees store the items
// unaligned and copy them in and out with memcpy):
//   Alloc   16 bytes: u32 address (offset in the slab), u32 unit size,
//                     u64 fill map
//   Blank    8 bytes: u32 size, u32 address
//   Stripe   8 bytes: u32 unit size, u32 address
//
// Fill map bits: 0..55 units in use (only the first N), 56..57 unit-count
// class c (N = 56, 24, 8, 1 for c = 0..3), 58..63 a 6-bit value owned by the
// allocator (bit 58 "listed", bit 59 "retired").
//
// Every comparison is unsigned 32-bit. The orderings take a bare u32 key
// where an SGB tree searches by one: it stands for the item's first field.
// Thread safety: plain values.
#pragma once

#include <cstdint>

namespace kvl {

struct CRDT_AllocatorTypes {
  class FillMap {
  public:
    FillMap() = default;
    // No unit in use; the 6-bit value in bits 58..63. A unit count other than
    // 56, 24, 8 or 1 throws InternalException "invalid size (FillMap): <n>".
    FillMap(std::uint32_t unit_count, std::uint8_t value);

    std::uint64_t raw() const { return m_bits; }
    // 0..3, from bits 56..57.
    unsigned unitClass() const { return static_cast<unsigned>(m_bits >> 56) & 0x3u; }
    // 56, 24, 8 or 1, by unitClass().
    std::uint32_t unitCount() const;
    // Bits 58..63.
    std::uint8_t value() const { return static_cast<std::uint8_t>(m_bits >> 58); }

  private:
    std::uint64_t m_bits = 0;
  };

  struct Alloc {
    std::uint32_t m_address = 0;
    std::uint32_t m_unit_size = 0;
    FillMap m_fill_map;

    Alloc() = default;
    Alloc(std::uint32_t address, std::uint32_t unit_size, std::uint32_t unit_count, std::uint8_t value)
        : m_address(address), m_unit_size(unit_size), m_fill_map(unit_count, value) {}

    // By address alone.
    struct CompT {
      bool operator()(const Alloc& a, const Alloc& b) const { return a.m_address < b.m_address; }
      bool operator()(const Alloc& a, std::uint32_t address) const { return a.m_address < address; }
      bool operator()(std::uint32_t address, const Alloc& b) const { return address < b.m_address; }
    };
    struct EqualT {
      bool operator()(const Alloc& a, const Alloc& b) const { return a.m_address == b.m_address; }
      bool operator()(const Alloc& a, std::uint32_t address) const { return a.m_address == address; }
    };
  };

  struct Blank {
    std::uint32_t m_size = 0;
    std::uint32_t m_address = 0;

    // By size, then address.
    struct CompT {
      bool operator()(const Blank& a, const Blank& b) const {
        return a.m_size < b.m_size || (a.m_size == b.m_size && a.m_address < b.m_address);
      }
    };

    // By the size left once the start is moved to the first multiple of the
    // alignment (the page size), then by address.
    struct AlignedCompT {
      std::uint32_t m_mask = 0;
      std::uint32_t m_alignment = 1;

      AlignedCompT() = default;
      explicit AlignedCompT(std::uint32_t alignment) : m_mask(alignment - 1), m_alignment(alignment) {}

      // s when the address is aligned; otherwise what lies past the next
      // boundary, or 0 when the blank ends at or before it.
      std::uint32_t alignedSize(const Blank& b) const {
        if ((b.m_address & m_mask) == 0) return b.m_size;
        const std::uint32_t next = (b.m_address & ~m_mask) + m_alignment;
        const std::uint32_t end = b.m_address + b.m_size;
        return next < end ? end - next : 0;
      }
      bool operator()(const Blank& a, const Blank& b) const {
        const std::uint32_t sa = alignedSize(a), sb = alignedSize(b);
        return sa < sb || (sa == sb && a.m_address < b.m_address);
      }
    };

    // By address alone: both trees find a blank by its start.
    struct EqualT {
      bool operator()(const Blank& a, const Blank& b) const { return a.m_address == b.m_address; }
    };
  };

  struct Stripe {
    std::uint32_t m_unit_size = 0;
    std::uint32_t m_address = 0;

    // By unit size, then address; a bare key is a unit size.
    struct CompT {
      bool operator()(const Stripe& a, const Stripe& b) const {
        return a.m_unit_size < b.m_unit_size || (a.m_unit_size == b.m_unit_size && a.m_address < b.m_address);
      }
      bool operator()(const Stripe& a, std::uint32_t unit_size) const { return a.m_unit_size < unit_size; }
      bool operator()(std::uint32_t unit_size, const Stripe& b) const { return unit_size < b.m_unit_size; }
    };
    struct EqualT {
      bool operator()(const Stripe& a, const Stripe& b) const {
        return a.m_unit_size == b.m_unit_size && a.m_address == b.m_address;
      }
    };
  };
};

static_assert(sizeof(CRDT_AllocatorTypes::Alloc) == 16);
static_assert(sizeof(CRDT_AllocatorTypes::Blank) == 8);
static_assert(sizeof(CRDT_AllocatorTypes::Stripe) == 8);

}  // namespace kvl

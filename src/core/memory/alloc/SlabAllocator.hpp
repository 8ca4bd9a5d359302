// SlabAllocator: allocation inside one slab, a fixed-size, page-aligned range
// [B, B + S) of a prefix's address space (64 MiB by default). It lays a slab
// out (formatSlab), opens an existing one and implements the Allocator
// interface over it with absolute addresses. It knows nothing of other slabs.
//
// Slab layout (P the page size, H = B + S - 36):
//   [B, B + top)   allocations of the CRDT_Allocator, growing upward
//   below H        the administrative area: a BitSpace<16384> built at H with
//                  direction -1. For P >= 2084 its bitmap lies at H - 2048 and
//                  unit i is the page [B + S - (i + 2) P, B + S - (i + 1) P).
//                  The four tree roots (in this order: allocation tree, free
//                  ranges by size, free ranges aligned, stripe tree), every
//                  later tree node and the blocks of the per-page counter
//                  vector each take one unit.
//   [H, B + S)     the slab header, 36 bytes, sharing the last page with the
//                  bitmap.
//
// Slab header (o_slab_header), little-endian, offsets from H; every offset
// field is a byte offset from B:
//   0  u32  1 at format (not read when opening)
//   4  u32  capacity given to the CRDT_Allocator
//   8  u32  root of the allocation tree     12 u32 root of the size tree
//   16 u32  root of the aligned tree        20 u32 root of the stripe tree
//   24 u32  index block of the counter vector
//   28 u64  0 (reserved)
//
// Per-page counters (LimitedVector<unsigned short>, limit 0x3fff): the value
// of slab page n hands out the 14-bit instance ids of unique addresses in
// that page, 1 to 16383 (nextInstanceId). A slab formatted where a slab
// was given back starts each page's counter where the former slab left it
// (read off the bytes it left: its header, counter index and blocks, only
// those inside the slab), so ids keep increasing across the reuse and a
// stale unique address never names a new record there.
//
// The two areas grow toward each other: the CRDT_Allocator is bounded by the
// lower edge L of the administrative area (its limit function gives L and L
// less 10 and 20 pages), and a new administrative unit may not begin below
// B + top.
//
// Capacities: the slab manager passes the remaining and lost capacities it
// recorded; getRemainingCapacity subtracts the administrative pages taken
// since opening and the bytes the CRDT_Allocator counts as allocated
// (retired stripes whole); getLostCapacity adds its retired bytes.
//
// Errors: format: InternalException "Slab size too small: S", "Slab size not
// multiple of page size: S % P" and the counter vector's page-size error;
// a page size that is not a power of two fails in getPageShift. Addresses
// outside the slab: BadAddressException "Invalid address: <address>"
// (isAllocated: false). Errors of the CRDT_Allocator and the BitSpace pass
// through. tryAlloc gives no value for lack of space.
//
// commit and detach drop every mapping (header, bitmap, tree roots, counter
// blocks, the stripe cache); detach also forgets the counter-block handles
// and the allocation sizes the CRDT_Allocator remembers (a refresh or a
// cancelled section changes the trees under it; a commit keeps them).
// Thread safety: none; the slab manager's callers hold the prefix's locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/collections/SGB_Tree/SGB_AllocatorTrees.hpp"
#include "core/collections/vector/LimitedVector.hpp"
#include "core/crdt/CRDT_Allocator.hpp"
#include "core/memory/alloc/Allocator.hpp"
#include "core/memory/alloc/BitSpace.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/vspace/v_object.hpp"

namespace kvl {

struct o_slab_header {
  static constexpr std::uint32_t kSize = 36;
  unsigned char m_bytes[kSize];

  std::uint32_t get(std::uint32_t offset) const;
  void set(std::uint32_t offset, std::uint32_t value);

  static constexpr std::uint32_t kFormatMark = 0;
  static constexpr std::uint32_t kCapacity = 4;
  static constexpr std::uint32_t kAllocRoot = 8;
  static constexpr std::uint32_t kBlankRoot = 12;
  static constexpr std::uint32_t kAlignedRoot = 16;
  static constexpr std::uint32_t kStripeRoot = 20;
  static constexpr std::uint32_t kCounterIndex = 24;
  static constexpr std::uint32_t kReserved = 28;
};
static_assert(sizeof(o_slab_header) == 36);

class SlabAllocator final : public Allocator {
public:
  static constexpr unsigned short kInstanceIdLimit = 0x3fff;

  // Lays out a new slab at B (page-aligned) and gives its initial capacity.
  static std::uint32_t formatSlab(const std::shared_ptr<Prefix>& prefix, std::uint64_t address,
                                  std::uint32_t slab_size, std::uint64_t page_size);

  SlabAllocator(std::shared_ptr<Prefix> prefix, std::uint64_t address, std::uint32_t slab_size,
                std::uint64_t page_size, std::optional<std::uint64_t> remaining_capacity = std::nullopt,
                std::optional<std::uint64_t> lost_capacity = std::nullopt);
  SlabAllocator(const SlabAllocator&) = delete;
  SlabAllocator& operator=(const SlabAllocator&) = delete;
  ~SlabAllocator();

  std::optional<std::uint64_t> tryAlloc(std::uint64_t size, std::uint32_t slot, bool aligned, std::uint8_t realm,
                                        std::uint8_t locality) override;
  void free(std::uint64_t address) override;
  // As free, but false (and no change) for an address that is not an
  // allocated unit of this slab.
  bool tryFree(std::uint64_t address);
  std::uint64_t getAllocSize(std::uint64_t address) override;
  // Inline: the look-up of every load of a stored object ends here.
  bool isAllocated(std::uint64_t address, std::uint64_t* size) override {
    if (!SlabAllocator::inRange(address)) return false;
    std::uint32_t unit = 0;
    if (!m_crdt.isAllocated(static_cast<std::uint32_t>(address - m_address), &unit)) return false;
    if (size) *size = unit;
    return true;
  }
  Allocation findAllocation(std::uint64_t address) override;
  void commit() override;
  void detach() override;
  void flush() override {}
  bool inRange(std::uint64_t address) override { return m_address <= address && address < m_address + m_slab_size; }
  Range getRange(std::uint32_t slot) override;
  void close() override {}

  using Allocator::findAllocation;
  using Allocator::getAllocSize;
  using Allocator::isAllocated;

  std::uint64_t getAddress() const noexcept { return m_address; }
  const std::shared_ptr<Prefix>& getPrefix() const noexcept { return m_prefix; }
  std::uint32_t getSlabSize() const noexcept { return m_slab_size; }
  std::uint64_t getPageSize() const noexcept { return m_page_size; }
  // True when nothing is allocated in the slab (its allocation tree is empty).
  bool empty() const { return m_allocs.empty(); }
  std::uint64_t getAdminSpaceSize(bool with_reserve) const;
  std::uint64_t getRemainingCapacity() const;
  std::uint64_t getLostCapacity() const;
  std::uint64_t getMaxAllocSize() const;
  // The next instance id of the page holding the address; false (and no
  // change) once the page has handed out 16383.
  bool nextInstanceId(std::uint64_t address, std::uint16_t& out);

  static std::uint64_t maxAllocSize(std::uint32_t slab_size, std::uint64_t page_size);
  // The administrative area: the records of the slab's own trees and
  // counters, one page each.
  Memspace& getAdminSpace() noexcept { return m_admin; }

private:
  std::uint64_t headerAddress() const { return m_address + m_slab_size - o_slab_header::kSize; }
  // The lower edge of the administrative area, as an offset from B.
  std::uint64_t adminEdge() const;

  std::shared_ptr<Prefix> m_prefix;
  std::uint64_t m_address;
  std::uint64_t m_page_size;
  std::uint32_t m_page_shift;
  std::uint32_t m_slab_size;
  Memspace m_header_space;
  v_object<o_slab_header> m_header;
  BitSpace<16384> m_admin;
  CRDT_AllocTree m_allocs;
  CRDT_BlankTree m_blanks;
  CRDT_AlignedBlankTree m_aligned_blanks;
  CRDT_StripeTree m_stripes;
  LimitedVector<unsigned short> m_counters;
  CRDT_Allocator m_crdt;
  std::optional<std::uint64_t> m_initial_remaining;
  std::optional<std::uint64_t> m_initial_lost;
  std::uint64_t m_admin_baseline;
};

}  // namespace kvl

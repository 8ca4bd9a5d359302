// MetaAddressLayout: how the meta allocator divides a prefix's address space.
//
// For a header of h bytes (46), page size P and slab size S:
//   [0, h)                   the meta header; nothing else in the first page
//   base = h aligned up to P the first block; blocks follow each other, each
//                            4 meta pages then M slabs, 4 P + M S bytes long
// with M = min(floor(P / 48) - 8 (the 8 only subtracted when floor(P / 48)
// is at least 8), floor((2^32 - 1 - 4 P) / S) - 1), so that a block never
// spans more than 2^32 bytes. For P = 4096 and S = 64 MiB, M = 62.
//
//   meta page of pool index i:  base + (i / 4) block + (i mod 4) P
//   slab n:                     base + (n / M) block + 4 P + (n mod M) S
//   slab id of an address a:    ((a - base) mod block - 4 P) / S
//                               + ((a - base) / block) M
//                               (meaningful for addresses inside slabs only)
//   pool index of meta page a:  ((a - base) / block) 4 + ((a - base) mod block) / P;
//                               InternalException "Invalid meta-address pool
//                               address: <a>" unless (a - base) mod block is
//                               a multiple of P (or when a lies below base)
//
// The constructor refuses (InternalException) a page and slab size that
// leave no slab in a block. A plain value; copy freely.
#pragma once

#include <cstdint>

namespace kvl {

class MetaAddressLayout {
public:
  MetaAddressLayout(std::uint64_t header_size, std::uint64_t page_size, std::uint64_t slab_size);

  std::uint64_t getBase() const noexcept { return m_base; }
  std::uint64_t getBlockSize() const noexcept { return m_block; }
  std::uint32_t getSlabsPerBlock() const noexcept { return m_slabs_per_block; }

  std::uint64_t poolAddress(std::uint32_t index) const noexcept;
  std::uint32_t poolIndex(std::uint64_t address) const;
  std::uint64_t slabAddress(std::uint32_t slab_id) const noexcept;
  // Inline, as isSlabAddress: every load of a stored object asks both.
  std::uint32_t slabId(std::uint64_t address) const noexcept {
    const std::uint64_t rel = address - m_base;
    return static_cast<std::uint32_t>((rel % m_block - kMetaPagesPerBlock * m_page_size) / m_slab_size +
                                      rel / m_block * m_slabs_per_block);
  }
  // True for an address inside a slab (not in the header or a meta page).
  bool isSlabAddress(std::uint64_t address) const noexcept {
    return address >= m_base && (address - m_base) % m_block >= kMetaPagesPerBlock * m_page_size;
  }

private:
  static constexpr std::uint64_t kMetaPagesPerBlock = 4;

  std::uint64_t m_page_size;
  std::uint64_t m_slab_size;
  std::uint64_t m_base;
  std::uint32_t m_slabs_per_block;
  std::uint64_t m_block;
};

}  // namespace kvl

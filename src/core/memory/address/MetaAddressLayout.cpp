/*
 * Fixes the block geometry once in the constructor, then maps pool indexes and slab ids to
 * addresses by division and remainder over it. poolIndex reverses poolAddress and checks its
 * input; the two address functions check nothing.
 */
#include "core/memory/address/MetaAddressLayout.hpp"

#include <algorithm>

#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

constexpr std::uint64_t kBlockSpan = 0xffffffffull;

}  // namespace

MetaAddressLayout::MetaAddressLayout(std::uint64_t header_size, std::uint64_t page_size, std::uint64_t slab_size)
    : m_page_size(page_size), m_slab_size(slab_size) {
  std::uint64_t by_page = page_size / 48;
  if (by_page >= 8) by_page -= 8;
  // Slabs that fit beside the meta pages below 2^32 bytes, less one.
  std::uint64_t by_span = 0;
  // Avoids a division by zero and an unsigned wrap in the subtraction; by_span then stays 0 and
  // the constructor throws.
  if (slab_size != 0 && kMetaPagesPerBlock * page_size < kBlockSpan) {
    by_span = (kBlockSpan - kMetaPagesPerBlock * page_size) / slab_size;
    by_span = by_span > 0 ? by_span - 1 : 0;
  }
  // With 4096-byte pages and 64 MiB slabs, by_page is 85 - 8 = 77 and by_span is 63 - 1 = 62, so
  // 62 is taken.
  const std::uint64_t slabs = std::min(by_page, by_span);
  if (slabs == 0) {
    THROWF(InternalException) << "Meta allocator: no slab fits a block of page size " << page_size
                              << " and slab size " << slab_size;
  }
  m_slabs_per_block = static_cast<std::uint32_t>(slabs);
  // A page size of 0 never reaches this division, because by_page is then 0 and the check above
  // throws.
  m_base = (header_size + page_size - 1) / page_size * page_size;
  m_block = kMetaPagesPerBlock * page_size + slabs * slab_size;
}

std::uint64_t MetaAddressLayout::poolAddress(std::uint32_t index) const noexcept {
  // Index 5 is the second meta page of the second block: m_base + m_block + m_page_size.
  return m_base + (index / kMetaPagesPerBlock) * m_block + (index % kMetaPagesPerBlock) * m_page_size;
}

std::uint32_t MetaAddressLayout::poolIndex(std::uint64_t address) const {
  // Below m_base the unsigned subtraction wraps and r means nothing; the address test that follows
  // rejects that case.
  const std::uint64_t r = (address - m_base) % m_block;
  if (address < m_base || r % m_page_size != 0) {
    THROWF(InternalException) << "Invalid meta-address pool address: " << address;
  }
  return static_cast<std::uint32_t>((address - m_base) / m_block * kMetaPagesPerBlock + r / m_page_size);
}

std::uint64_t MetaAddressLayout::slabAddress(std::uint32_t slab_id) const noexcept {
  return m_base + (slab_id / m_slabs_per_block) * m_block + kMetaPagesPerBlock * m_page_size +
         (slab_id % m_slabs_per_block) * m_slab_size;
}

}  // namespace kvl

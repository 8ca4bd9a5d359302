/*
 * Builds the header bytes of a new prefix file and decodes fields from a copy of them. The block
 * size is worked out first, because the stream offsets, the DRAM page size and the step count all
 * derive from it. Reading checks only the length of the input; comparing magic and version is left
 * to the caller. The getters decode the copied bytes on each call, so no second set of values has
 * to be kept in step.
 */
#include "core/storage/PrefixConfig.hpp"

#include <algorithm>
#include <limits>

#include "core/memory/address/Alignment.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

std::array<std::uint8_t, PrefixConfig::kHeaderSize> PrefixConfig::makeHeader(
    std::optional<std::uint64_t> page_size, std::uint32_t dram_page_size,
    std::optional<std::uint64_t> page_io_step_size) {
  constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t p = page_size.value_or(kDefaultPageSize);
  // Has to come before the block size calculation, which divides by the page size.
  if (getPageShift(p, true) == 0) {  // 0 and 1 pass the check but make no page
    THROWF(InternalException) << "Page size is not a power of 2: " << p;
  }
  if (p > u32_max) {
    THROWF(InputException) << "Page size too large: " << p;
  }
  // Rounds the requested DRAM page size plus 32 up to whole pages. With 4096-byte pages, a request
  // of 4096 gives 8223 / 4096 = 2 pages, or 8192 bytes, while 4064 still fits one page.
  const std::uint64_t b = (p + dram_page_size + 31) / p * p;
  // The multiple-of-8 test can fail only for page sizes 2 and 4, as larger powers of two divide
  // evenly by 8. The range test protects the 32-bit casts below.
  if (b > u32_max || b % 8 != 0) {
    THROWF(InputException) << "Invalid block size: " << b;
  }
  std::uint64_t step = 1;
  if (page_io_step_size && *page_io_step_size != 0) {
    // Rounds up without adding to the requested size, which could overflow near the 64-bit limit.
    // With 8192-byte blocks, 20000 bytes give 2 and a remainder, so 3 blocks.
    step = *page_io_step_size / b + (*page_io_step_size % b != 0 ? 1 : 0);
    if (step > u32_max) {
      THROWF(InputException) << "Page-I/O step size too large: " << *page_io_step_size;
    }
  }

  // Zero-filled so that the ext fields stay 0 for a step of one block, which is what hasExtSpace
  // tests.
  std::array<std::uint8_t, kHeaderSize> header{};
  std::uint8_t* h = header.data();
  storeLE<std::uint64_t>(h + kMagicAt, kMagic);
  storeLE<std::uint32_t>(h + kVersionAt, kVersion);
  storeLE<std::uint32_t>(h + kBlockSizeAt, static_cast<std::uint32_t>(b));
  storeLE<std::uint32_t>(h + kPageSizeAt, static_cast<std::uint32_t>(p));
  storeLE<std::uint64_t>(h + kDramFirstBlockAt, kHeaderSize);
  // Can exceed the request, since the rounding slack goes to the page: a request of 4096 in an
  // 8192-byte block yields 8160.
  storeLE<std::uint32_t>(h + kDramPageSizeAt, static_cast<std::uint32_t>(b - 32));
  storeLE<std::uint64_t>(h + kDramChangeLogAt, kHeaderSize + b);
  storeLE<std::uint64_t>(h + kDpChangeLogAt, kHeaderSize + 2 * b);
  storeLE<std::uint64_t>(h + kMetaAt, kHeaderSize + 3 * b);
  storeLE<std::uint32_t>(h + kPageIOStepAt, static_cast<std::uint32_t>(step));
  if (step >= 2) {
    storeLE<std::uint64_t>(h + kExtDramFirstBlockAt, kHeaderSize + 4 * b);
    storeLE<std::uint32_t>(h + kExtDramPageSizeAt, static_cast<std::uint32_t>(b - 32));
    storeLE<std::uint64_t>(h + kExtDramChangeLogAt, kHeaderSize + 5 * b);
  }
  return header;
}

// Copies the bytes, so the span need not outlive the object; anything after the configuration
// bytes is ignored.
PrefixConfig::PrefixConfig(std::span<const std::uint8_t> header) {
  if (header.size() < kConfigSize) {
    THROWF(InternalException) << "Prefix header too short: " << header.size();
  }
  std::copy_n(header.begin(), kConfigSize, m_bytes.begin());
}

// The getters use loadLE because the fields are little-endian and not aligned to their width; this
// one starts at byte 2.
std::uint64_t PrefixConfig::getMagic() const noexcept { return loadLE<std::uint64_t>(&m_bytes[kMagicAt]); }
std::uint32_t PrefixConfig::getVersion() const noexcept { return loadLE<std::uint32_t>(&m_bytes[kVersionAt]); }
std::uint32_t PrefixConfig::getBlockSize() const noexcept { return loadLE<std::uint32_t>(&m_bytes[kBlockSizeAt]); }
std::uint32_t PrefixConfig::getPageSize() const noexcept { return loadLE<std::uint32_t>(&m_bytes[kPageSizeAt]); }
std::uint64_t PrefixConfig::getDramFirstBlock() const noexcept {
  return loadLE<std::uint64_t>(&m_bytes[kDramFirstBlockAt]);
}
std::uint32_t PrefixConfig::getDramPageSize() const noexcept {
  return loadLE<std::uint32_t>(&m_bytes[kDramPageSizeAt]);
}
std::uint64_t PrefixConfig::getDramChangeLogFirstBlock() const noexcept {
  return loadLE<std::uint64_t>(&m_bytes[kDramChangeLogAt]);
}
std::uint64_t PrefixConfig::getDpChangeLogFirstBlock() const noexcept {
  return loadLE<std::uint64_t>(&m_bytes[kDpChangeLogAt]);
}
std::uint64_t PrefixConfig::getMetaFirstBlock() const noexcept { return loadLE<std::uint64_t>(&m_bytes[kMetaAt]); }
std::uint32_t PrefixConfig::getPageIOStep() const noexcept {
  return loadLE<std::uint32_t>(&m_bytes[kPageIOStepAt]);
}
std::uint64_t PrefixConfig::getExtDramFirstBlock() const noexcept {
  return loadLE<std::uint64_t>(&m_bytes[kExtDramFirstBlockAt]);
}
std::uint32_t PrefixConfig::getExtDramPageSize() const noexcept {
  return loadLE<std::uint32_t>(&m_bytes[kExtDramPageSizeAt]);
}
std::uint64_t PrefixConfig::getExtDramChangeLogFirstBlock() const noexcept {
  return loadLE<std::uint64_t>(&m_bytes[kExtDramChangeLogAt]);
}

// Both offsets must be set; a header with just one of them counts as having no ext space.
bool PrefixConfig::hasExtSpace() const noexcept {
  return getExtDramFirstBlock() != 0 && getExtDramChangeLogFirstBlock() != 0;
}

// With 8192-byte blocks this is 36864, or 53248 with the ext space. The count is widened first so
// that the product is computed in 64 bits.
std::uint64_t PrefixConfig::getFirstBlocksEnd() const noexcept {
  return kHeaderSize + std::uint64_t{hasExtSpace() ? 6u : 4u} * getBlockSize();
}

}  // namespace kvl

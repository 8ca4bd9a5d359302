// The 4 KiB header of a prefix file and its in-memory copy.
//
// File layout: the header, then blocks of the header's block size B appended
// as the block-chained streams grow, and data pages (page n at file offset
// 4096 + n * page size) written in runs of blocks. The first blocks after the
// header are placed at creation and reserved before anything is written into
// them: the DRAM stream at 4096, the DRAM change log at 4096 + B, the
// data-page change log at 4096 + 2B, the meta stream at 4096 + 3B and, when
// the page-I/O step is 2 blocks or more (the "ext space"), the ext DRAM stream
// at 4096 + 4B and the ext DRAM change log at 4096 + 5B.
//
// Header (little-endian, fields unaligned):
//   off  width  field
//     0  u16    reserved 0
//     2  u64    magic 0x0e7a0e7a0e7a0e7a
//    10  u32    version 1
//    14  u32    block size B = floor((P + D + 31) / P) * P  (P page size,
//               D requested DRAM page size): room for a DRAM page, the 20-byte
//               DRAM chunk header, the 4-byte chunk size and the next-block word
//    18  u32    page size P
//    22  u64    DRAM stream: first block
//    30  u32    DRAM page size = B - 32
//    34  u64    DRAM change log: first block
//    42  u64    data-page change log: first block
//    50  u64    meta stream: first block
//    58  u32    page-I/O step in blocks: ceil(S / B) for a step size S of
//               nonzero bytes, else 1
//    62  u64    ext DRAM stream: first block (0 without the ext space)
//    70  u32    ext DRAM page size (B - 32; 0 without the ext space)
//    74  u64    ext DRAM change log: first block (0 without the ext space)
//    82  ...    reserved 0 up to 4096
// The prefix configuration is bytes 0 to 209; the header is never rewritten.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace kvl {

class PrefixConfig {
public:
  static constexpr std::uint64_t kHeaderSize = 4096;
  static constexpr std::size_t kConfigSize = 210;
  static constexpr std::uint64_t kMagic = 0x0e7a0e7a0e7a0e7aULL;
  static constexpr std::uint32_t kVersion = 1;
  static constexpr std::uint64_t kDefaultPageSize = 4096;

  // Field offsets within the header.
  enum Offset : std::size_t {
    kMagicAt = 2,
    kVersionAt = 10,
    kBlockSizeAt = 14,
    kPageSizeAt = 18,
    kDramFirstBlockAt = 22,
    kDramPageSizeAt = 30,
    kDramChangeLogAt = 34,
    kDpChangeLogAt = 42,
    kMetaAt = 50,
    kPageIOStepAt = 58,
    kExtDramFirstBlockAt = 62,
    kExtDramPageSizeAt = 70,
    kExtDramChangeLogAt = 74,
  };

  // The header of a new prefix file. The page size must be a power of two
  // ("Page size is not a power of 2: <size>") and the sizes must fit their
  // fields (InputException naming the value otherwise).
  static std::array<std::uint8_t, kHeaderSize> makeHeader(
      std::optional<std::uint64_t> page_size, std::uint32_t dram_page_size,
      std::optional<std::uint64_t> page_io_step_size);

  // Copies the configuration bytes of a header (at least kConfigSize bytes).
  explicit PrefixConfig(std::span<const std::uint8_t> header);

  std::uint64_t getMagic() const noexcept;
  std::uint32_t getVersion() const noexcept;
  std::uint32_t getBlockSize() const noexcept;
  std::uint32_t getPageSize() const noexcept;
  std::uint64_t getDramFirstBlock() const noexcept;
  std::uint32_t getDramPageSize() const noexcept;
  std::uint64_t getDramChangeLogFirstBlock() const noexcept;
  std::uint64_t getDpChangeLogFirstBlock() const noexcept;
  std::uint64_t getMetaFirstBlock() const noexcept;
  std::uint32_t getPageIOStep() const noexcept;
  std::uint64_t getExtDramFirstBlock() const noexcept;
  std::uint32_t getExtDramPageSize() const noexcept;
  std::uint64_t getExtDramChangeLogFirstBlock() const noexcept;

  // The ext DRAM stream and change log exist exactly when their offsets are
  // nonzero.
  bool hasExtSpace() const noexcept;
  // End of the blocks placed at creation: 4096 + 4B, or 4096 + 6B with the
  // ext space.
  std::uint64_t getFirstBlocksEnd() const noexcept;

private:
  std::array<std::uint8_t, kConfigSize> m_bytes{};
};

}  // namespace kvl

// The persisted records of a block vector (v_bvector): its header o_bvector
// and the payload of its blocks, o_block_data.
//
// o_bvector, 34 bytes (integers little-endian, packed; read and written with
// memcpy):
//
//   offset  width  field
//   0       u16    0: first word of the common 12-byte object header
//   2       8      counter unit (u16 0, then two packed counters), both 0
//                  at creation (ref_counter.hpp)
//   10      u16    object-header word, 0 at creation. An owner created at a
//                  unique address keeps its 14-bit instance id in bits 0-13;
//                  bits 14-15 are not the vector's
//   12      u64    address of the root block; 0 while the vector is empty
//   20      u64    item count
//   28      u32    page size of the memspace when the vector was created;
//                  the block layout follows this value
//   32      u16    flags: bit 0 = full-block mode; other bits 0
//
// In full-block mode the record is allocated with the page size (the bytes
// after offset 34 are zero and carry nothing); otherwise with 34 bytes. The
// record is mapped with the size its allocation has.
//
// Blocks have no header of their own: a data block is an array of items, a
// pointer block an array of u64 block addresses (v_bvector.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/storage/ByteOrder.hpp"

namespace kvl {

struct o_bvector {
  static constexpr bool is_variable_size = true;

  static constexpr std::uint32_t kSize = 34;
  static constexpr std::size_t kCounterUnitOffset = 2;
  static constexpr std::size_t kInstanceWordOffset = 10;
  static constexpr std::size_t kRootOffset = 12;
  static constexpr std::size_t kCountOffset = 20;
  static constexpr std::size_t kPageSizeOffset = 28;
  static constexpr std::size_t kFlagsOffset = 32;

  static constexpr std::uint16_t kFullBlockMode = 0x1;

  std::byte m_bytes[kSize];

  std::uint16_t instanceWord() const noexcept { return loadLE<std::uint16_t>(m_bytes + kInstanceWordOffset); }
  std::uint64_t root() const noexcept { return loadLE<std::uint64_t>(m_bytes + kRootOffset); }
  std::uint64_t count() const noexcept { return loadLE<std::uint64_t>(m_bytes + kCountOffset); }
  std::uint32_t pageSize() const noexcept { return loadLE<std::uint32_t>(m_bytes + kPageSizeOffset); }
  std::uint16_t flags() const noexcept { return loadLE<std::uint16_t>(m_bytes + kFlagsOffset); }

  void setInstanceWord(std::uint16_t value) noexcept { storeLE(m_bytes + kInstanceWordOffset, value); }
  void setRoot(std::uint64_t value) noexcept { storeLE(m_bytes + kRootOffset, value); }
  void setCount(std::uint64_t value) noexcept { storeLE(m_bytes + kCountOffset, value); }
  void setPageSize(std::uint32_t value) noexcept { storeLE(m_bytes + kPageSizeOffset, value); }
  void setFlags(std::uint16_t value) noexcept { storeLE(m_bytes + kFlagsOffset, value); }
};

static_assert(sizeof(o_bvector) == o_bvector::kSize);

// The payload of one block, mapped with the size of its allocation.
struct o_block_data {
  static constexpr bool is_variable_size = true;
  std::byte m_first[1];
};

}  // namespace kvl

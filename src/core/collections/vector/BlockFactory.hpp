// Block factories of the block vector: per item type T a table of 13 rows,
// row k serving size class k (0 to 12), through which every data block of
// that type is created and opened.
//
//   - create(memspace): a new data block of class k, 2^(n - k) items of
//     sizeof(T) bytes, n being the data shift of T on the memspace's page
//     size (blockShift). It is allocated in slot 0, realm 0, locality 0,
//     mapped writable, marked dirty, listed as modified, and filled with
//     T's default item. Every item type in use has the all-zero item as its
//     default, so blocks are zero-filled; an item type whose default is not
//     all zeros cannot be stored in a block vector;
//   - open(memspace, address, access): a lazy handle of an existing block:
//     nothing is mapped until it is read, and its size is then asked of the
//     allocator. The same operation in every row.
//
// A class k above the data shift of T on the memspace's page size has no
// block: its create throws InternalException.
//
// The u64 table's row 0 (2^m zero addresses) is also how pointer blocks are
// made: a pointer block is a full block of u64 items.
//
// Thread safety: the tables are immutable static data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/collections/vector/o_bvector.hpp"
#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/vspace/v_object.hpp"

namespace kvl {

using block_handle = v_object<o_block_data>;

// Size classes run from 0 (the full block) to kMaxSizeClass.
inline constexpr std::uint32_t kMaxSizeClass = 12;

// The largest shift s with entrySize << s <= pageSize; 0 when the page holds
// fewer than two entries.
constexpr std::uint32_t blockShift(std::uint64_t entrySize, std::uint64_t pageSize) noexcept {
  if (entrySize == 0 || pageSize < 2 * entrySize) return 0;
  std::uint32_t shift = 0;
  while ((entrySize << (shift + 1)) <= pageSize) ++shift;
  return shift;
}

struct BlockFactoryRow {
  block_handle (*create)(Memspace& memspace);
  block_handle (*open)(Memspace& memspace, std::uint64_t address, AccessFlags access);
};

using BlockFactoryTable = std::array<BlockFactoryRow, kMaxSizeClass + 1>;

// The non-template work of the rows.
block_handle createDataBlock(Memspace& memspace, std::uint32_t itemSize, std::uint32_t sizeClass);
block_handle openBlock(Memspace& memspace, std::uint64_t address, AccessFlags access);

template <typename T>
struct BlockFactory {
  template <std::uint32_t K>
  static block_handle newBlock(Memspace& memspace) {
    return createDataBlock(memspace, sizeof(T), K);
  }

  static const BlockFactoryTable& table() noexcept { return s_table; }

private:
  template <std::size_t... K>
  static constexpr BlockFactoryTable makeTable(std::index_sequence<K...>) noexcept {
    return {BlockFactoryRow{&newBlock<static_cast<std::uint32_t>(K)>, &openBlock}...};
  }

  static constexpr BlockFactoryTable s_table = makeTable(std::make_index_sequence<kMaxSizeClass + 1>());
};

}  // namespace kvl

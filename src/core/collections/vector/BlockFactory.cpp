/*
 * Creates zero-filled data blocks sized by item and size class, and wraps existing addresses in
 * handles.
 */
#include "core/collections/vector/BlockFactory.hpp"

#include <cstring>

#include "core/utils/Exception.hpp"

namespace kvl {

block_handle createDataBlock(Memspace& memspace, std::uint32_t itemSize, std::uint32_t sizeClass) {
  const std::uint32_t shift = blockShift(itemSize, memspace.getPageSize());
  if (sizeClass > shift) {
    THROWF(InternalException) << "v_bvector: no block of size class " << sizeClass << " for " << itemSize
                              << "-byte items on " << memspace.getPageSize() << "-byte pages";
  }
  // The check above keeps this shift count from wrapping below zero. With 8-byte items on
  // 4096-byte pages shift is 9, so class 2 gives 8 << 7 = 1024 bytes.
  const std::uint64_t size = std::uint64_t{itemSize} << (shift - sizeClass);
  block_handle block;
  block.createNew(memspace, size, AccessFlags{});
  std::memset(block.modify(), 0, size);
  return block;
}

block_handle openBlock(Memspace& memspace, std::uint64_t address, AccessFlags access) {
  return block_handle(memspace, address, access);
}

}  // namespace kvl

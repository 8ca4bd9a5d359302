/*
 * Connects a Memspace to the prefix and allocator of a pair; an invalid pair throws in one
 * function and yields an empty Memspace in the other.
 */
#include "core/dram/DRAMSpace.hpp"

#include "core/utils/Exception.hpp"

namespace kvl {

void DRAMSpace::create(Memspace& memspace, const DRAM_Pair& pair) {
  if (!pair.isValid()) THROWF(InternalException) << "Invalid DRAM_Pair provided to DRAMSpace::create";
  memspace.init(pair.prefix, pair.allocator);
}

Memspace DRAMSpace::createIfValid(const DRAM_Pair& pair) {
  if (!pair.isValid()) return Memspace();
  return Memspace(pair.prefix, pair.allocator);
}

}  // namespace kvl

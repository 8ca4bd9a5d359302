/*
 * Finds log2 of a size by counting trailing zero bits, which is right only when a single bit is
 * set.
 */
#include "core/memory/address/Alignment.hpp"

#include <bit>

#include "core/utils/Exception.hpp"

namespace kvl {

std::uint32_t getPageShift(std::uint64_t size, bool throwIfNotPowerOf2) {
  if (size <= 1) return 0;
  if (!std::has_single_bit(size)) {
    if (throwIfNotPowerOf2) THROWF(InternalException) << "Page size is not a power of 2: " << size;
    return 0;
  }
  // 4096 has twelve zeros below its one set bit, giving 12.
  return static_cast<std::uint32_t>(std::countr_zero(size));
}

}  // namespace kvl

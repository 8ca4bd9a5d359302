// Page-size arithmetic shared by the memory spaces, the allocators and the
// containers sized from a page.
//
// getPageShift(size, throwIfNotPowerOf2): log2 of a power-of-two size. Sizes 0
//   and 1 give 0. Any other size that is not a power of two gives 0, or throws
//   InternalException "Page size is not a power of 2: <size>" when asked.
// alignUp(value, alignment, direction): a multiple of the alignment is
//   returned as it is; otherwise the next multiple above (direction > 0) or
//   the one below (direction <= 0). An alignment of 0 leaves the value as it is.
// alignIfLarge(value, size, alignment, direction): alignUp only when the size
//   is more than twice the alignment; the value unchanged otherwise.
#pragma once

#include <cstdint>

namespace kvl {

std::uint32_t getPageShift(std::uint64_t size, bool throwIfNotPowerOf2 = false);

constexpr std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment, int direction) noexcept {
  if (alignment == 0) return value;
  const std::uint64_t below = value - value % alignment;
  if (below == value) return value;
  return direction > 0 ? below + alignment : below;
}

constexpr std::uint64_t alignIfLarge(std::uint64_t value, std::uint64_t size, std::uint64_t alignment,
                                     int direction) noexcept {
  return 2 * alignment < size ? alignUp(value, alignment, direction) : value;
}

}  // namespace kvl

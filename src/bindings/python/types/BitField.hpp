// Bit fields of a 64-bit word, bit 0 the least significant.
//
// getBitField(word, shift, width): bits shift .. shift + width - 1 of the
// word, as the low bits of the result.
// setBitField(word, shift, width, value): the word with the low width bits of
// value written at bits shift .. shift + width - 1; every other bit stays.
//
// Requires 0 < width and shift + width <= 64 (asserted). Pure functions, safe
// from any thread.
#pragma once

#include <cassert>
#include <cstdint>

namespace kvl::python {

constexpr std::uint64_t bitFieldMask(unsigned width) {
  return width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
}

constexpr std::uint64_t getBitField(std::uint64_t word, unsigned shift, unsigned width) {
  assert(width > 0 && shift + width <= 64);
  return (word >> shift) & bitFieldMask(width);
}

constexpr std::uint64_t setBitField(std::uint64_t word, unsigned shift, unsigned width, std::uint64_t value) {
  assert(width > 0 && shift + width <= 64);
  const std::uint64_t mask = bitFieldMask(width) << shift;
  return (word & ~mask) | ((value << shift) & mask);
}

}  // namespace kvl::python

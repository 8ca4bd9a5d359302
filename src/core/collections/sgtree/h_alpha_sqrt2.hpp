// Height bound of the scapegoat trees: h(n) = floor(log base sqrt(2) of n),
// the deepest level (root = 0) a node may sit at in a tree of n nodes when
// the balance factor is alpha = 1/sqrt(2).
//
// Integer only, so that every process computes the same bound: with
// c = floor(log2 n), h(n) = 2c + 1 when n > floor(sqrt(2) * 2^c), else 2c.
// floor(sqrt(2) * 2^c) is taken from the 64-bit fixed-point constant
// sqrt(2) * 2^63. h(0) = h(1) = 0.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>

namespace kvl {

struct h_alpha_sqrt2_t {
  static constexpr std::uint64_t kSqrt2Q63 = 0xb504f333f9de6484ull;

  constexpr std::uint64_t operator()(std::uint64_t n) const noexcept {
    unsigned c = 0;
    std::uint64_t v = n;
    for (unsigned shift = 32; shift > 0; shift /= 2) {
      if (v >> shift) {
        v >>= shift;
        c += shift;
      }
    }
    const std::uint64_t sqrt2_pow_c = kSqrt2Q63 >> (63 - c);
    return n >= sqrt2_pow_c + 1 ? 2 * c + 1 : 2 * c;
  }
};

}  // namespace kvl

// Where two byte ranges of equal length differ. Ranges mostly equal (a page
// and its previous image, a block and what was last written of it) are
// compared a 64-byte stretch at a time.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstring>

namespace kvl {

inline constexpr std::size_t kCompareBlock = 64;

// The offset of the first byte where `a` and `b` differ; `n` when none does.
inline std::size_t firstDifference(const void* a, const void* b, std::size_t n) noexcept {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  std::size_t i = 0;
  while (i + kCompareBlock <= n && std::memcmp(x + i, y + i, kCompareBlock) == 0) i += kCompareBlock;
  while (i < n && x[i] == y[i]) ++i;
  return i;
}

// One past the offset of the last byte where `a` and `b` differ; 0 when none
// does.
inline std::size_t lastDifferenceEnd(const void* a, const void* b, std::size_t n) noexcept {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  while (n >= kCompareBlock && std::memcmp(x + n - kCompareBlock, y + n - kCompareBlock, kCompareBlock) == 0) {
    n -= kCompareBlock;
  }
  while (n > 0 && x[n - 1] == y[n - 1]) --n;
  return n;
}

// One past the end of the stretch of differences that begins at `from`
// (where `a` and `b` differ): the start of the first kCompareBlock bytes
// from there on that are all equal, or `n`. The stretch may end in up to
// kCompareBlock - 1 equal bytes.
inline std::size_t differenceRunEnd(const void* a, const void* b, std::size_t from, std::size_t n) noexcept {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  std::size_t i = from;
  while (i + kCompareBlock <= n && std::memcmp(x + i, y + i, kCompareBlock) != 0) i += kCompareBlock;
  if (i + kCompareBlock > n) return n;
  return i;
}

}  // namespace kvl

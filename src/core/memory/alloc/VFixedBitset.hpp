// VFixedBitset<N>: a persisted bitmap of N bits, overlaid on mapped bytes.
//
// File format: N / 8 bytes, N / 32 little-endian u32 words; bit i is word
// i / 32, bit i % 32 (least significant first). A zero-filled record has no
// bit set. Words are read and written unaligned: the record may lie at any
// address.
//
// Thread safety: plain bytes; the owner serialises access.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>

#include "core/storage/ByteOrder.hpp"

namespace kvl {

template <std::uint32_t N>
struct VFixedBitset {
  static_assert(N % 32 == 0, "whole words only");
  static constexpr std::uint32_t kBits = N;
  static constexpr std::uint32_t kWords = N / 32;

  unsigned char m_bytes[N / 8];

  bool get(std::uint32_t i) const noexcept { return (word(i / 32) >> (i % 32)) & 1u; }
  void set(std::uint32_t i) noexcept { setWord(i / 32, word(i / 32) | (1u << (i % 32))); }
  void reset(std::uint32_t i) noexcept { setWord(i / 32, word(i / 32) & ~(1u << (i % 32))); }

  // The lowest clear bit, none when all are set.
  std::optional<std::uint32_t> firstClear() const noexcept {
    for (std::uint32_t w = 0; w < kWords; ++w) {
      const std::uint32_t bits = word(w);
      if (bits != 0xffffffffu) return w * 32 + static_cast<std::uint32_t>(std::countr_one(bits));
    }
    return std::nullopt;
  }

  // The highest set bit plus one, 0 when none is set.
  std::uint32_t span() const noexcept {
    for (std::uint32_t w = kWords; w-- > 0;) {
      const std::uint32_t bits = word(w);
      if (bits != 0) return w * 32 + 32 - static_cast<std::uint32_t>(std::countl_zero(bits));
    }
    return 0;
  }

private:
  std::uint32_t word(std::uint32_t w) const noexcept { return loadLE<std::uint32_t>(m_bytes + 4 * w); }
  void setWord(std::uint32_t w, std::uint32_t value) noexcept { storeLE(m_bytes + 4 * w, value); }
};

}  // namespace kvl

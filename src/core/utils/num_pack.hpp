// num_pack<T, N>: N words of T stored back to back with no padding; the
// long-tag key of the tag index is num_pack<std::uint64_t, 2>.
//
// Order and equality of the long-tag key: word 0 as an unsigned integer,
// then word 1 as a TagAddress (a short-form word compares as the 50-bit
// address it carries, TagAddress.hpp). Whether a long key is in short form
// is asked of word 1. Other instances compare word by word.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>

#include "core/memory/address/TagAddress.hpp"

namespace kvl {

template <typename T, std::size_t N>
struct num_pack {
  static_assert(N >= 1);
  std::array<T, N> m_words{};

  constexpr num_pack() noexcept = default;
  template <typename... Words>
    requires(sizeof...(Words) == N)
  constexpr explicit num_pack(Words... words) noexcept : m_words{static_cast<T>(words)...} {}

  constexpr T& operator[](std::size_t i) noexcept { return m_words[i]; }
  constexpr const T& operator[](std::size_t i) const noexcept { return m_words[i]; }

  // The word compared at position i (the last word of a u64 pack in tag
  // order).
  constexpr T orderWord(std::size_t i) const noexcept {
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      if (i + 1 == N && N > 1) return TagAddress::normalize(m_words[i]);
    }
    return m_words[i];
  }
  // Long-tag keys: word 1 in short form.
  constexpr bool isShortForm() const noexcept { return TagAddress::isShortForm(m_words[N - 1]); }

  friend constexpr bool operator==(const num_pack& a, const num_pack& b) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
      if (a.orderWord(i) != b.orderWord(i)) return false;
    }
    return true;
  }
  friend constexpr std::weak_ordering operator<=>(const num_pack& a, const num_pack& b) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
      if (auto c = a.orderWord(i) <=> b.orderWord(i); c != 0) return c;
    }
    return std::weak_ordering::equivalent;
  }
};

static_assert(sizeof(num_pack<std::uint64_t, 2>) == 16);

}  // namespace kvl

// Non-cryptographic hashes.
//
// murmurHash64A is the 64-bit MurmurHash2 variant (multiplier
// 0xc6a4a7935bd1e995, shift 47). Its values are persisted (the check value of
// DRAM pages) and seen by Python (the hash of str and bytes values), so the
// algorithm must never change. Blocks are read as little-endian words on any
// platform and from any alignment.
//
// fnv1a64 is 64-bit FNV-1a (offset basis 0xcbf29ce484222325, prime
// 0x100000001b3). Fnv1aHash hashes the keys of the in-memory hash tables with
// it: an integer key as its little-endian bytes (as many as its width), a
// string key as its bytes. Those values never leave the process, except the
// values hash of an enum definition, which is stored and therefore bound to
// FNV-1a 64 as written here.
//
// All functions are pure and thread-safe.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace kvl {

// The hash of `length` bytes at `data` (which may be null when length is 0).
std::uint64_t murmurHash64A(const void* data, std::size_t length, std::uint64_t seed) noexcept;

// The bytes of murmurHash64AComparing's comparison unit.
inline constexpr std::size_t kHashCompareBlock = 64;

// murmurHash64A(data, length, seed), and in the same pass which
// kHashCompareBlock-byte blocks of `data` differ from `other` (as long):
// bit i % 64 of differs[i / 64] is set when block i (the last one may be
// shorter) differs, clear otherwise. `differs` holds one bit per block,
// (length + 4095) / 4096 words. The comparison's loads run beside the hash's
// chain of multiplications, which bounds the hash's pace.
std::uint64_t murmurHash64AComparing(const void* data, const void* other, std::size_t length, std::uint64_t seed,
                                     std::uint64_t* differs) noexcept;

inline constexpr std::uint64_t kFnv1aOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnv1aPrime = 0x100000001b3ULL;

inline std::uint64_t fnv1a64(const void* data, std::size_t length) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::uint64_t h = kFnv1aOffsetBasis;
  for (std::size_t i = 0; i < length; ++i) {
    h = (h ^ bytes[i]) * kFnv1aPrime;
  }
  return h;
}

// Hash parameter of std::unordered_map / std::unordered_set for integer and
// string keys: std::unordered_map<std::uint64_t, V, Fnv1aHash>,
// std::unordered_map<std::string, V, Fnv1aHash>.
struct Fnv1aHash {
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  std::size_t operator()(T key) const noexcept {
    // Through the unsigned type so that the bytes are the two's complement
    // ones and the shifts are defined for signed keys too.
    const auto bits = static_cast<std::make_unsigned_t<T>>(key);
    std::uint64_t h = kFnv1aOffsetBasis;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      h = (h ^ static_cast<unsigned char>(bits >> (8 * i))) * kFnv1aPrime;
    }
    return static_cast<std::size_t>(h);
  }

  std::size_t operator()(std::string_view key) const noexcept {
    return static_cast<std::size_t>(fnv1a64(key.data(), key.size()));
  }
};

}  // namespace kvl

#include "core/utils/hash.hpp"

#include <bit>
#include <cstring>

namespace kvl {

namespace {

constexpr std::uint64_t kMurmurMultiplier = 0xc6a4a7935bd1e995ULL;
constexpr int kMurmurShift = 47;

// The same value on every platform, no alignment needed: one load on
// little-endian machines (the byte loop was not folded into one and took
// three quarters of the hash's time), assembled byte by byte elsewhere.
std::uint64_t loadLittleEndian64(const unsigned char* p) noexcept {
  std::uint64_t value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, p, sizeof value);
  } else {
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  }
  return value;
}

std::uint64_t murmurStart(std::size_t length, std::uint64_t seed) noexcept {
  return seed ^ (static_cast<std::uint64_t>(length) * kMurmurMultiplier);
}

// One 8-byte block into the hash.
std::uint64_t murmurStep(std::uint64_t h, std::uint64_t k) noexcept {
  k *= kMurmurMultiplier;
  k ^= k >> kMurmurShift;
  k *= kMurmurMultiplier;
  h ^= k;
  return h * kMurmurMultiplier;
}

// The bytes after the last whole block, and the final mix.
std::uint64_t murmurFinish(std::uint64_t h, const unsigned char* tail, std::size_t tail_length) noexcept {
  if (tail_length != 0) {
    for (std::size_t i = 0; i < tail_length; ++i) {
      h ^= static_cast<std::uint64_t>(tail[i]) << (8 * i);
    }
    h *= kMurmurMultiplier;
  }
  h ^= h >> kMurmurShift;
  h *= kMurmurMultiplier;
  h ^= h >> kMurmurShift;
  return h;
}

}  // namespace

std::uint64_t murmurHash64A(const void* data, std::size_t length, std::uint64_t seed) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::uint64_t h = murmurStart(length, seed);
  const std::size_t whole = length / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) h = murmurStep(h, loadLittleEndian64(bytes + i));
  return murmurFinish(h, bytes + whole, length - whole);
}

std::uint64_t murmurHash64AComparing(const void* data, const void* other, std::size_t length, std::uint64_t seed,
                                     std::uint64_t* differs) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const auto* others = static_cast<const unsigned char*>(other);
  constexpr std::size_t kWords = kHashCompareBlock / 8;
  std::uint64_t h = murmurStart(length, seed);
  const std::size_t blocks = (length + kHashCompareBlock - 1) / kHashCompareBlock;
  for (std::size_t word = 0; word < (blocks + 63) / 64; ++word) differs[word] = 0;
  const std::size_t whole_blocks = length / kHashCompareBlock;
  for (std::size_t block = 0; block < whole_blocks; ++block) {
    const std::size_t at = block * kHashCompareBlock;
    std::uint64_t changed = 0;
    for (std::size_t i = 0; i < kWords; ++i) {
      const std::uint64_t k = loadLittleEndian64(bytes + at + 8 * i);
      changed |= k ^ loadLittleEndian64(others + at + 8 * i);
      h = murmurStep(h, k);
    }
    if (changed != 0) differs[block / 64] |= std::uint64_t{1} << (block % 64);
  }
  // A last, shorter block: its whole words, then the bytes after them.
  const std::size_t at = whole_blocks * kHashCompareBlock;
  if (at < length) {
    const std::size_t whole = length / 8 * 8;
    for (std::size_t i = at; i < whole; i += 8) h = murmurStep(h, loadLittleEndian64(bytes + i));
    if (std::memcmp(bytes + at, others + at, length - at) != 0) {
      differs[whole_blocks / 64] |= std::uint64_t{1} << (whole_blocks % 64);
    }
    return murmurFinish(h, bytes + whole, length - whole);
  }
  return murmurFinish(h, bytes + length, 0);
}

}  // namespace kvl

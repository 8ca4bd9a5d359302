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

}  // namespace

std::uint64_t murmurHash64A(const void* data, std::size_t length, std::uint64_t seed) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::uint64_t h = seed ^ (static_cast<std::uint64_t>(length) * kMurmurMultiplier);

  const std::size_t whole = length / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t k = loadLittleEndian64(bytes + i);
    k *= kMurmurMultiplier;
    k ^= k >> kMurmurShift;
    k *= kMurmurMultiplier;
    h ^= k;
    h *= kMurmurMultiplier;
  }

  const std::size_t tail = length - whole;
  if (tail != 0) {
    for (std::size_t i = 0; i < tail; ++i) {
      h ^= static_cast<std::uint64_t>(bytes[whole + i]) << (8 * i);
    }
    h *= kMurmurMultiplier;
  }

  h ^= h >> kMurmurShift;
  h *= kMurmurMultiplier;
  h ^= h >> kMurmurShift;
  return h;
}

}  // namespace kvl

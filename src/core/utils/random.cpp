#include "core/utils/random.hpp"

#include <random>

namespace kvl {

std::uint64_t randomU64() {
  // The seed takes two draws: one 32-bit draw would allow only 2^32 distinct
  // identifiers, among which a few tens of thousands would already be likely
  // to collide.
  std::random_device device;
  const std::uint64_t seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  std::mt19937_64 generator(seed);
  return generator();
}

}  // namespace kvl

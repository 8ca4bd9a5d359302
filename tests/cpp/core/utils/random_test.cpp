#include "core/utils/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kvl {
namespace {

// Identifiers drawn from a 32-bit seed space would collide among this many
// draws with a probability above 99%; drawn from 64 bits, practically never.
TEST(RandomU64, ManyDrawsAreDistinct) {
  constexpr std::size_t kDraws = 200000;
  std::vector<std::uint64_t> values(kDraws);
  for (auto& value : values) value = randomU64();
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values.end(), std::adjacent_find(values.begin(), values.end()));
}

}  // namespace
}  // namespace kvl

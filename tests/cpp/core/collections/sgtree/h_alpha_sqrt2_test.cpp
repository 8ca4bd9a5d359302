#include "core/collections/sgtree/h_alpha_sqrt2.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace kvl {
namespace {

// floor(log base sqrt(2) of n) is the largest h with 2^h <= n^2.
std::uint64_t modelHeight(std::uint64_t n) {
  if (n < 2) return 0;
  const unsigned __int128 square = static_cast<unsigned __int128>(n) * n;
  std::uint64_t h = 0;
  while (h + 1 < 128 && (static_cast<unsigned __int128>(1) << (h + 1)) <= square) ++h;
  return h;
}

TEST(HeightLimit, KnownValues) {
  const struct {
    std::uint64_t n, h;
  } rows[] = {{0, 0},   {1, 0},   {2, 2},   {3, 3},     {4, 4},      {5, 4},   {6, 5},
              {8, 6},   {11, 6},  {12, 7},  {16, 8},    {22, 8},     {23, 9},  {100, 13},
              {1000, 19}, {18, 8}, {19, 8}, {1ull << 32, 64}, {~0ull, 127}};
  constexpr h_alpha_sqrt2_t h;
  for (const auto& row : rows) EXPECT_EQ(row.h, h(row.n)) << "n = " << row.n;
  static_assert(h(1000) == 19);
}

// Every power of two and its neighbours (where the bound steps), then a
// random spread of magnitudes.
TEST(HeightLimit, MatchesTwiceLog2Everywhere) {
  constexpr h_alpha_sqrt2_t h;
  for (unsigned bit = 1; bit < 64; ++bit) {
    const std::uint64_t p = 1ull << bit;
    for (std::uint64_t n : {p - 1, p, p + 1}) EXPECT_EQ(modelHeight(n), h(n)) << "n = " << n;
    // The step inside [2^c, 2^(c+1)) at floor(sqrt(2) * 2^c) + 1.
    const std::uint64_t step = (h_alpha_sqrt2_t::kSqrt2Q63 >> (63 - bit)) + 1;
    EXPECT_EQ(2 * bit, modelHeight(step - 1));
    EXPECT_EQ(2 * bit + 1, modelHeight(step));
    EXPECT_EQ(2 * bit, h(step - 1)) << "n = " << step - 1;
    EXPECT_EQ(2 * bit + 1, h(step)) << "n = " << step;
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t n = rng() >> (rng() % 64);
    ASSERT_EQ(modelHeight(n), h(n)) << "n = " << n;
  }
}

}  // namespace
}  // namespace kvl

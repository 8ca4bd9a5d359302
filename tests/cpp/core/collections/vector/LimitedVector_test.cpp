/*
 * Tests a vector of small counters that keeps its values in fixed-size blocks reached through one
 * index page. Values go in through the vector, and the bytes behind it are then read from the
 * in-memory space, so the stored layout is checked along with the results. Where writing goes on
 * after a commit, the space commits before the vector does. A second vector opened from the same
 * address must see the same values.
 */
#include "core/collections/vector/LimitedVector.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "core/utils/Exception.hpp"
#include "support/TestMemspace.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

constexpr std::uint32_t kPage = 4096;

std::uint64_t readU64(test::TestMemspace& space, std::uint64_t address) {
  const auto bytes = space.prefix().readCurrent(address, 8);
  std::uint64_t value;
  std::memcpy(&value, bytes.data(), 8);
  return value;
}

TEST(LimitedVector, BlocksIndexAndValues) {
  test::TestSpaceOptions options;
  options.strict_mapping = true;  // blocks are mapped within their allocations
  test::TestMemspace space(options);
  LimitedVector<unsigned short> counters(space, kPage, 0x3fff);
  EXPECT_EQ(0u, counters.getBlockCount());
  EXPECT_EQ(0, counters.get(5000));  // no block yet: nothing is made by reading
  EXPECT_EQ(0u, counters.getBlockCount());

  // The argument is an index to be covered: a 4096-byte block holds 2048 two-byte values, and
  // 16384 / 2048 = 8.
  counters.grow(16384);  // blocks 0 to 8
  EXPECT_EQ(9u, counters.getBlockCount());
  // Word 0 of the index page is the block count and word k + 1 the address of block k, so the word
  // for block 9 is still zero.
  EXPECT_EQ(9u, readU64(space, counters.getAddress()));
  for (std::uint64_t k = 0; k < 9; ++k) EXPECT_NE(0u, readU64(space, counters.getAddress() + 8 * (k + 1))) << k;
  EXPECT_EQ(0u, readU64(space, counters.getAddress() + 8 * 10));

  counters.set(2047, 0x1234);
  counters.set(2048, 7);
  EXPECT_EQ(0x1234, counters.get(2047));
  EXPECT_EQ(7, counters.get(2048));
  // Value 2048 is the first of block 1, little-endian.
  const std::uint64_t block1 = readU64(space, counters.getAddress() + 16);
  const auto bytes = space.prefix().readCurrent(block1, 2);
  EXPECT_EQ(7, std::to_integer<int>(bytes[0]));
  EXPECT_EQ(0, std::to_integer<int>(bytes[1]));

  space.commit();
  counters.commit();
  // A block beyond those made is made on a write.
  counters.set(9 * 2048 + 1, 3);
  EXPECT_EQ(10u, counters.getBlockCount());
  space.commit();

  LimitedVector<unsigned short> reopened(space, counters.getAddress(), kPage, 0x3fff);
  EXPECT_EQ(0x1234, reopened.get(2047));
  EXPECT_EQ(3, reopened.get(9 * 2048 + 1));
  // The page has 512 words; less the count, 511 remain, for blocks 0 to 510.
  EXPECT_THROW(reopened.get(511 * 2048), InternalException);  // no index entry left
}

TEST(LimitedVector, IncrementStopsAtTheLimit) {
  test::TestMemspace space;
  LimitedVector<unsigned short> counters(space, kPage, 3);
  // A successful increment yields the new value; at the limit the result is empty and the stored
  // value stays.
  for (unsigned short expected = 1; expected <= 3; ++expected) EXPECT_EQ(expected, *counters.tryIncrement(10));
  EXPECT_FALSE(counters.tryIncrement(10));
  EXPECT_EQ(3, counters.get(10));
  EXPECT_EQ(1, *counters.tryIncrement(11));
}

TEST(LimitedVector, PageSizeMustHoldWholeAddresses) {
  test::TestMemspace space;
  EXPECT_EQ("LimitedVector: page size must be a multiple of address size: 4100 % 8\n",
            test::messageOf<InternalException>([&] { LimitedVector<unsigned short>(space, 4100, 1); }));
}

}  // namespace
}  // namespace kvl

/*
 * Checks the value types that the allocator's trees store and the orders they are sorted by. A
 * fill map packs unit bits, a unit class and a six-bit value into one 64-bit word, and an
 * allocation item joins that word to an address and a unit size. The tests build items directly
 * and call the comparison objects on them, without a tree or an allocator.
 */
#include "core/crdt/CRDT_AllocatorItems.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/utils/Exception.hpp"

namespace kvl {
namespace {

using Alloc = CRDT_AllocatorTypes::Alloc;
using Blank = CRDT_AllocatorTypes::Blank;
using FillMap = CRDT_AllocatorTypes::FillMap;
using Stripe = CRDT_AllocatorTypes::Stripe;

TEST(CRDT_AllocatorItems, FillMapClassesAndValue) {
  struct Row {
    std::uint32_t units;
    unsigned unit_class;
  };
  // Class numbers fall as stripes grow: 56 units are class 0 and a single unit is class 3.
  for (const Row& row : {Row{56, 0}, Row{24, 1}, Row{8, 2}, Row{1, 3}}) {
    SCOPED_TRACE(row.units);
    const FillMap map(row.units, 0x2b);
    EXPECT_EQ(row.unit_class, map.unitClass());
    EXPECT_EQ(row.units, map.unitCount());
    EXPECT_EQ(0x2b, map.value());
    // No unit in use; value in bits 58..63, class in 56..57.
    EXPECT_EQ((std::uint64_t(0x2b) << 58) | (std::uint64_t(row.unit_class) << 56), map.raw());
  }
  // Only six bits of the value are kept.
  EXPECT_EQ(0x3f, FillMap(1, 0xff).value());
}

TEST(CRDT_AllocatorItems, FillMapRefusesOtherUnitCounts) {
  // Mostly neighbours of the valid counts 1, 8, 24 and 56, plus zero and the largest 32-bit value.
  for (std::uint32_t units : {0u, 2u, 7u, 55u, 57u, 0xffffffffu}) {
    try {
      FillMap map(units, 0);
      FAIL() << units;
    } catch (const InternalException& e) {
      EXPECT_EQ("invalid size (FillMap): " + std::to_string(units) + "\n", e.getMessage());
    }
  }
  // The third argument is the unit count, so 3 is refused here as well.
  EXPECT_THROW(Alloc(0, 16, 3, 1), InternalException);
}

TEST(CRDT_AllocatorItems, AllocFileLayout) {
  const Alloc a(0x01020304, 0x40, 8, 1);
  unsigned char bytes[16];
  std::memcpy(bytes, &a, sizeof(a));
  // The address is stored least significant byte first, followed by the unit size.
  const unsigned char expected_head[8] = {0x04, 0x03, 0x02, 0x01, 0x40, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(expected_head, bytes, 8));
  std::uint64_t fill;
  std::memcpy(&fill, bytes + 8, 8);
  EXPECT_EQ((std::uint64_t(1) << 58) | (std::uint64_t(2) << 56), fill);
}

TEST(CRDT_AllocatorItems, AllocOrdersAndMatchesByAddressOnly) {
  const Alloc::CompT less;
  const Alloc::EqualT equal;
  // The higher address has the smaller unit size and its top bit set, so ordering by size or
  // comparing as signed numbers would reverse the two.
  const Alloc low(100, 4096, 1, 0), high(0x80000000u, 8, 56, 3);
  EXPECT_TRUE(less(low, high));
  EXPECT_FALSE(less(high, low));
  EXPECT_TRUE(less(low, 101u));
  EXPECT_TRUE(less(99u, low));
  EXPECT_FALSE(less(low, 100u));
  EXPECT_TRUE(equal(low, Alloc(100, 8, 24, 5)));
  EXPECT_TRUE(equal(high, 0x80000000u));
}

TEST(CRDT_AllocatorItems, AlignedSizes) {
  const Blank::AlignedCompT aligned(4096);
  struct Row {
    Blank blank;
    std::uint32_t aligned_size;
  };
  // Blanks are written as size, then address. The aligned size is what remains from the first
  // multiple of 4096 at or after the address.
  const Row rows[] = {
      {{10000, 100}, 6004},   // from 4096 to 10100
      {{3000, 100}, 0},       // ends before the next boundary
      {{5000, 8192}, 5000},   // already aligned
      {{3996, 100}, 0},       // ends exactly at the boundary
      {{3997, 100}, 1},
      {{7, 0}, 7},            // address 0 is aligned
      {{4096, 4095}, 4095},   // starts at 4095: the boundary is 4096
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.aligned_size, aligned.alignedSize(row.blank)) << row.blank.m_size << "@" << row.blank.m_address;
  }
}

TEST(CRDT_AllocatorItems, BlankAndStripeOrders) {
  // Sorting by each order gives the expected sequence.
  const std::vector<Blank> blanks = {{10000, 100}, {3000, 100}, {5000, 8192}, {3000, 50}, {6004, 20000}};
  std::vector<Blank> by_size = blanks;
  std::sort(by_size.begin(), by_size.end(), Blank::CompT());
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected_size = {
      {3000, 50}, {3000, 100}, {5000, 8192}, {6004, 20000}, {10000, 100}};
  for (std::size_t i = 0; i < by_size.size(); ++i) {
    EXPECT_EQ(expected_size[i], std::make_pair(by_size[i].m_size, by_size[i].m_address)) << i;
  }
  // Aligned sizes in blank order: 6004, 0, 5000, 0, 5524 (26004 - 20480).
  std::vector<Blank> by_aligned = blanks;
  std::sort(by_aligned.begin(), by_aligned.end(), Blank::AlignedCompT(4096));
  // The two blanks with aligned size 0 also share size 3000, so the address decides: 50 before
  // 100. The last 100 is the blank of 10000 bytes.
  const std::vector<std::uint32_t> expected_addresses = {50, 100, 8192, 20000, 100};
  for (std::size_t i = 0; i < by_aligned.size(); ++i) {
    EXPECT_EQ(expected_addresses[i], by_aligned[i].m_address) << i;
  }
  EXPECT_TRUE(Blank::EqualT()(Blank{1, 64}, Blank{9999, 64}));
  EXPECT_FALSE(Blank::EqualT()(Blank{1, 64}, Blank{1, 65}));

  const Stripe::CompT less;
  EXPECT_TRUE(less(Stripe{16, 900}, Stripe{32, 0}));
  EXPECT_TRUE(less(Stripe{16, 100}, Stripe{16, 900}));
  // Against a plain number only the unit size counts: 16 is neither below nor above a stripe of
  // 16, whatever its address.
  EXPECT_TRUE(less(Stripe{16, 900}, 17u));
  EXPECT_FALSE(less(Stripe{16, 900}, 16u));
  EXPECT_FALSE(less(16u, Stripe{16, 0}));
  EXPECT_TRUE(Stripe::EqualT()(Stripe{16, 100}, Stripe{16, 100}));
  EXPECT_FALSE(Stripe::EqualT()(Stripe{16, 100}, Stripe{32, 100}));
}

}  // namespace
}  // namespace kvl

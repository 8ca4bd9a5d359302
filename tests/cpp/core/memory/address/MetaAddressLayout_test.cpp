/*
 * Checks the arithmetic that places meta-address pages and slabs in repeating blocks, each holding
 * four pool pages followed by its slabs. Addresses are computed from an index and converted back,
 * so both directions must agree, including across block boundaries. The slab count per block
 * depends on page and slab size, and the block size follows from it.
 */
#include "core/memory/address/MetaAddressLayout.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "core/utils/Exception.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kSlab = std::uint64_t{64} << 20;

TEST(MetaAddressLayout, DefaultPrefixLayout) {
  const MetaAddressLayout layout(46, kPage, kSlab);
  EXPECT_EQ(4096u, layout.getBase());
  // A 4096-byte page alone would allow 77 slabs, so the 32-bit span is the tighter limit here.
  EXPECT_EQ(62u, layout.getSlabsPerBlock());
  EXPECT_EQ(4160765952u, layout.getBlockSize());

  // Pool pages: four at the start of each block.
  const std::uint64_t pool[] = {4096, 8192, 12288, 16384, 4160770048u, 4160774144u};
  for (std::uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(pool[i], layout.poolAddress(i)) << i;
    EXPECT_EQ(i, layout.poolIndex(pool[i])) << i;
  }

  struct Row {
    std::uint32_t id;
    std::uint64_t address;
  };
  // Ids 61 and 62 straddle a block boundary: slab 62 is the first of block 1, at 20480 +
  // 4160765952 = 4160786432.
  const Row slabs[] = {{0, 20480}, {1, 67129344}, {61, 20480 + 61 * kSlab}, {62, 4160786432u}, {124, 8321552384u}};
  for (const Row& row : slabs) {
    EXPECT_EQ(row.address, layout.slabAddress(row.id)) << row.id;
    EXPECT_EQ(row.id, layout.slabId(row.address)) << row.id;
    // Any address inside a slab resolves to its id, up to the last byte; poolIndex, by contrast,
    // accepts no address inside a page.
    EXPECT_EQ(row.id, layout.slabId(row.address + kSlab - 1)) << row.id;
  }
  // Slab 62 begins right after the meta pages of the second block.
  EXPECT_EQ(layout.poolAddress(7) + kPage, layout.slabAddress(62));
}

TEST(MetaAddressLayout, SlabsPerBlockFollowsPageAndSlabSize) {
  struct Row {
    std::uint64_t page, slab;
    std::uint32_t slabs;
  };
  const Row rows[] = {
      {4096, 1 << 20, 77},   // limited by the page: 85 - 8
      {256, 1 << 20, 5},     // floor(256 / 48) = 5 is below 8: nothing subtracted
      {4096, 1u << 30, 2},   // limited by the 32-bit span: 3 - 1
      {65536, 1u << 31, 0},  // nothing fits
  };
  for (const Row& row : rows) {
    // A layout without room for a single slab is refused at construction.
    if (row.slabs == 0) {
      EXPECT_THROW(MetaAddressLayout(46, row.page, row.slab), InternalException);
      continue;
    }
    const MetaAddressLayout layout(46, row.page, row.slab);
    EXPECT_EQ(row.slabs, layout.getSlabsPerBlock()) << row.page << " " << row.slab;
    EXPECT_EQ(4 * row.page + row.slabs * row.slab, layout.getBlockSize());
  }
}

TEST(MetaAddressLayout, MisalignedPoolAddressIsRefused) {
  const MetaAddressLayout layout(46, kPage, kSlab);
  EXPECT_EQ("Invalid meta-address pool address: 4196\n",
            test::messageOf<InternalException>([&] { layout.poolIndex(4096 + 100); }));
  // Address 100 lies below the base of 4096, while 4196 above falls inside pool page 0.
  EXPECT_EQ("Invalid meta-address pool address: 100\n",
            test::messageOf<InternalException>([&] { layout.poolIndex(100); }));
}

}  // namespace
}  // namespace kvl

/*
 * Checks how index items are packed into 13 bytes by leaving the high 32 bits of the relative page
 * number to the node's header. An item is compressed and later uncompressed with a header, and the
 * result is right only if that header carries the item's own high half. Ordering, equality and the
 * byte positions of the index header's fields are checked as well.
 */
#include "core/storage/REL_IndexItems.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace kvl {
namespace {

constexpr std::uint64_t k2_32 = std::uint64_t(1) << 32;
using BlockHeader = REL_IndexTypes::BlockHeader;

TEST(REL_IndexItems, RoundTripsWithTheNodeHeader) {
  // The pages lie on both sides of the split: 2^32 - 1 has high half 0, 2^32 has high half 1 and
  // low half 0, and the last fills both halves.
  const REL_Item items[] = {
      {0, 0, 0}, {1, 4097, 0}, {k2_32 - 1, 12, 0}, {k2_32, 13, 0}, {~std::uint64_t(0), ~std::uint64_t(0), 0xff},
  };
  for (const REL_Item& item : items) {
    SCOPED_TRACE(item.m_rel_page_num);
    const auto header = BlockHeader::ofLead(item.m_rel_page_num);
    EXPECT_EQ(item, REL_CompressedItem(header, item).uncompress(header));
  }
}

TEST(REL_IndexItems, CompressedFileLayoutIgnoresTheHeader) {
  const REL_Item item{5 * k2_32 + 0x01020304, 0x1112131415161718, 0x7f};
  const REL_CompressedItem c(BlockHeader{0}, item);
  unsigned char bytes[13];
  std::memcpy(bytes, &c, 13);
  // Little-endian fields without padding: 4 bytes of the relative page, whose high half 5 is
  // dropped, 8 of the absolute page, then the last byte.
  const unsigned char expected[13] = {0x04, 0x03, 0x02, 0x01, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x7f};
  EXPECT_EQ(0, std::memcmp(expected, bytes, 13));
  // Uncompressing takes the relative page's high half from the header.
  EXPECT_EQ(9 * k2_32 + 0x01020304, c.uncompress(BlockHeader{9}).m_rel_page_num);
  EXPECT_EQ(item.m_abs_page_num, REL_AbsolutePage::of(c));
  EXPECT_EQ(item.m_abs_page_num, REL_AbsolutePage::of(item));
}

TEST(REL_IndexItems, Orders) {
  const REL_ItemCompT less;
  // The low half of 2^32 is 0, so a comparison of low halves alone would get this wrong.
  EXPECT_TRUE(less(REL_Item{1, 900, 0}, REL_Item{k2_32, 0, 0}));
  EXPECT_TRUE(less(REL_Item{1, 900, 0}, 2u));
  EXPECT_FALSE(less(2u, REL_Item{2, 0, 0}));
  const REL_CompressedItemCompT cless;
  const BlockHeader h{1};
  // Low halves 1 and 0x80000000: compared as signed numbers they would come out reversed.
  EXPECT_TRUE(cless(REL_CompressedItem(h, k2_32 + 1), REL_CompressedItem(h, REL_Item{k2_32 + 0x80000000u, 0, 0})));
  EXPECT_FALSE(cless(REL_CompressedItem(h, k2_32 + 2), REL_CompressedItem(h, k2_32 + 2)));
  EXPECT_TRUE(REL_CompressedItemEqualT()(REL_CompressedItem(h, k2_32 + 2), REL_CompressedItem(h, REL_Item{k2_32 + 2, 5, 0})));
}

TEST(REL_IndexItems, HeaderFieldsAtTheirHeadOffsets) {
  REL_IndexTypes::o_rel_index_header h;
  h.setAbsoluteBase(0x0102030405060708);
  h.setRelativeBase(0x1112131415161718);
  h.setMaxRelative(0x2122232425262728);
  unsigned char bytes[58];
  std::memcpy(bytes, &h, 58);
  std::uint64_t v[3];
  std::memcpy(v, bytes + 2, 24);  // head offsets 52, 60 and 68
  EXPECT_EQ(0x0102030405060708u, v[0]);
  EXPECT_EQ(0x1112131415161718u, v[1]);
  EXPECT_EQ(0x2122232425262728u, v[2]);
  EXPECT_EQ(0, bytes[0] | bytes[1]);
  // Three 8-byte fields from byte 2 end at 26; the 32 bytes after them must be zero though nothing
  // here sets them.
  for (int i = 26; i < 58; ++i) EXPECT_EQ(0, bytes[i]) << i;
}

}  // namespace
}  // namespace kvl

/*
 * Checks the packing of sparse index items into 12 bytes and of diff index items, which append a
 * chain, into 32. A node's header keeps the high 32 bits of the page number and each item the low
 * 24, so items can be compressed, compared and uncompressed only in company of a header that
 * accepts their page. The tests cover round trips, exact bytes, refusal of oversized storage
 * pages, key-only probes and agreement of the compressed order with the plain one.
 */
#include "core/storage/SparseIndexItems.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/utils/Exception.hpp"

namespace kvl {
namespace {

constexpr std::uint64_t k2_24 = std::uint64_t(1) << 24;
constexpr std::uint64_t k2_32 = std::uint64_t(1) << 32;

TEST(SparseIndexItems, RoundTripsWithTheNodeHeader) {
  // Page numbers run up to 2^56 - 1, the most that 32 header bits and 24 item bits hold. Storage
  // pages 2^32 - 1 and 2^32 lie on both sides of the point where the fifth byte comes into use.
  const SI_Item items[] = {
      {0, 0, 0},
      {1, 1, 1},
      {k2_24 - 1, 0xffffffffu, kMaxStoragePageNum},
      {k2_24, 7, k2_32},
      {k2_24 + 1, 7, k2_32 - 1},
      {5 * k2_24 + 0x123456, 0x80000000u, 0xab12345678},
      {(std::uint64_t(1) << 56) - 1, 3, 0x100},
  };
  for (const SI_Item& item : items) {
    SCOPED_TRACE(item.m_page_num);
    const auto header = SI_BlockHeader::ofLead(item.m_page_num);
    EXPECT_TRUE(header.accepts(item.m_page_num));
    EXPECT_EQ(item, SI_CompressedItem(header, item).uncompress(header));
  }
}

TEST(SparseIndexItems, CompressedFileLayout) {
  const SI_Item item{3 * k2_24 + 0xa1b2c3, 0x11223344, 0xee55667788};
  const SI_BlockHeader header{3};
  const SI_CompressedItem c(header, item);
  unsigned char bytes[12];
  std::memcpy(bytes, &c, 12);
  // The 40-bit storage page is split: its top byte 0xee comes first and its low 32 bits last.
  // Between them lie the state in 4 bytes and the page's low 24 bits in 3, each little-endian.
  const unsigned char expected[12] = {0xee, 0x44, 0x33, 0x22, 0x11, 0xc3, 0xb2, 0xa1, 0x88, 0x77, 0x66, 0x55};
  EXPECT_EQ(0, std::memcmp(expected, bytes, 12));
  // The header is not read when compressing: only its uncompress differs.
  const SI_CompressedItem other(SI_BlockHeader{99}, item);
  EXPECT_EQ(0, std::memcmp(&c, &other, 12));
  EXPECT_EQ(99 * k2_24 + 0xa1b2c3, other.uncompress(SI_BlockHeader{99}).m_page_num);
}

TEST(SparseIndexItems, StoragePageOf40BitsOrMoreIsRefused) {
  const SI_BlockHeader header{0};
  // The low 40 bits of 2^63 are all zero, so a check made after cutting the number down would let
  // it pass.
  for (std::uint64_t storage : {kMaxStoragePageNum + 1, std::uint64_t(1) << 63, ~std::uint64_t(0)}) {
    try {
      SI_CompressedItem c(header, SI_Item{1, 2, storage});
      // Reached only if the constructor accepted the page number.
      FAIL();
    } catch (const InputException& e) {
      EXPECT_EQ(3, e.getCode());
      EXPECT_EQ("storage page number " + std::to_string(storage) + " is too large\n", e.getMessage());
    }
  }
  try {
    DI_CompressedItem c(header, DI_Item(1, 2, std::uint64_t(1) << 40));
    FAIL();
  } catch (const InputException& e) {
    EXPECT_EQ("storage page number 1099511627776 is too large\n", e.getMessage());
  }
}

TEST(SparseIndexItems, ProbeIsKeyOnly) {
  const SI_BlockHeader header{2};
  const SI_CompressedItem probe(header, SI_Key{2 * k2_24 + 5, 9});
  // A probe carries storage page 0, so it can be uncompressed like a full item.
  EXPECT_EQ((SI_Item{2 * k2_24 + 5, 9, 0}), probe.uncompress(header));
  const DI_CompressedItem di_probe(header, 2 * k2_24 + 5, 9);
  EXPECT_EQ(DI_Item(2 * k2_24 + 5, 9, 0), di_probe.uncompress(header));
}

// Within one node (one header) the compressed order is the item order.
TEST(SparseIndexItems, CompressedOrderAgreesWithItemOrder) {
  // The fixed seed gives the same items on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  const SI_BlockHeader header{0x1234};
  const SI_ItemCompT less;
  const SI_CompressedItemCompT cless;
  // The low page parts are 0, 0x555555, 0xaaaaaa and 0xffffff, the last just fitting 24 bits. The
  // states are 0, 0x7fffffff and 0xfffffffe, so a signed comparison of them would show up.
  auto random_item = [&] {
    // Few distinct values, so that equal fields occur.
    return SI_Item{header.lead(rng() % 4 * 0x555555), static_cast<std::uint32_t>(rng() % 3 * 0x7fffffff),
                   rng() % kMaxStoragePageNum};
  };
  for (int i = 0; i < 2000; ++i) {
    const SI_Item a = random_item(), b = random_item();
    const SI_CompressedItem ca(header, a), cb(header, b);
    EXPECT_EQ(less(a, b), cless(ca, cb));
    EXPECT_EQ(less(a, b.key()), cless(ca, SI_CompressedItem(header, b.key())));
    EXPECT_EQ(SI_ItemEqualT()(a, b), SI_CompressedItemEqualT()(ca, cb));
    // Page and state both tie in about one pair of twelve; the differing storage pages 1 and 2
    // must not decide the order then.
    const DI_CompressedItem da(header, DI_Item(a.m_page_num, a.m_state_num, 1));
    const DI_CompressedItem db(header, DI_Item(b.m_page_num, b.m_state_num, 2));
    EXPECT_EQ(less(a, b), cless(da, db));
  }
}

TEST(SparseIndexItems, DiffItemKeepsItsChainBytes) {
  DI_Item item(k2_24 + 2, 5, 0x1234567890);
  item.m_chain_size = 3;
  item.m_chain[0] = 0x81;
  item.m_chain[1] = 0x00;
  item.m_chain[2] = 0x02;
  // Lies beyond the chain size of 3: all 19 chain bytes are stored, not just those in use.
  item.m_chain[18] = 0x5a;
  const SI_BlockHeader header{1};
  const DI_CompressedItem c(header, item);
  EXPECT_EQ(item, c.uncompress(header));
  // 12 bytes of sparse form, 1 of chain size and 19 of chain make 32.
  unsigned char bytes[32];
  std::memcpy(bytes, &c, 32);
  // The first 12 bytes are the sparse form; the chain follows unchanged.
  const SI_CompressedItem si(header, item);
  EXPECT_EQ(0, std::memcmp(&si, bytes, 12));
  EXPECT_EQ(3, bytes[DI_CompressedItem::kChainSizeOffset]);
  EXPECT_EQ(0, std::memcmp(item.m_chain, bytes + DI_CompressedItem::kChainOffset, 19));
  // Ordered by the sparse fields only.
  EXPECT_TRUE(SI_ItemCompT()(item, DI_Item(k2_24 + 2, 6, 0)));
}

TEST(SparseIndexItems, HeaderFieldsAtTheirHeadOffsets) {
  o_sparse_index_header h;
  h.setNextStoragePageNum(0x0102030405060708);
  h.setMaxStateNum(0xa0b0c0d0);
  h.setDiffIndexAddress(0x1122334455667788);
  unsigned char bytes[54];
  std::memcpy(bytes, &h, 54);
  // Head offsets 52, 60 and 64, so 2, 10 and 14 from the header's start.
  std::uint64_t next, diff;
  std::uint32_t state;
  // Copied out with memcpy because offsets 2, 10 and 14 are not aligned for 8-byte reads.
  std::memcpy(&next, bytes + 2, 8);
  std::memcpy(&state, bytes + 10, 4);
  std::memcpy(&diff, bytes + 14, 8);
  EXPECT_EQ(0x0102030405060708u, next);
  EXPECT_EQ(0xa0b0c0d0u, state);
  EXPECT_EQ(0x1122334455667788u, diff);
  EXPECT_EQ(0, bytes[0] | bytes[1]);
  // The fields take 8 + 4 + 8 bytes from offset 2 and end at 22; the remaining 32 bytes must be
  // zero in a fresh header.
  for (int i = 22; i < 54; ++i) EXPECT_EQ(0, bytes[i]) << i;
}

TEST(SparseIndexItems, BlockHeaderAcceptance) {
  const SI_BlockHeader header = SI_BlockHeader::ofLead(3 * k2_24 + 17);
  EXPECT_EQ(3u, header.m_value);
  // Header 3 covers the 2^24 pages from 3 * 2^24 to 4 * 2^24 - 1; both ends and their outer
  // neighbours are tried.
  EXPECT_TRUE(header.accepts(3 * k2_24));
  EXPECT_TRUE(header.accepts(4 * k2_24 - 1));
  EXPECT_FALSE(header.accepts(3 * k2_24 - 1));
  EXPECT_FALSE(header.accepts(4 * k2_24));
  // A lead whose high part does not fit 32 bits is never accepted, also by
  // the header its truncation would give.
  const std::uint64_t huge = (std::uint64_t(1) << 56) + 3 * k2_24;
  // The high part here is 2^32 + 3, which 32 bits cut to 3, so acceptance has to look at the whole
  // page number.
  EXPECT_EQ(3u, SI_BlockHeader::ofLead(huge).m_value);
  EXPECT_FALSE(SI_BlockHeader::ofLead(huge).accepts(huge));
}

}  // namespace
}  // namespace kvl

/*
 * Formats a slab in a test prefix, opens a SlabAllocator over it and checks both the results of
 * its calls and the bytes stored. formatSlab lays the slab out and returns its initial capacity,
 * which the caller hands to the constructor, since the slab object counts on from there.
 * Allocations are placed from the slab's start upward and administrative pages from its end
 * downward; the last test drives the two until they meet.
 */
#include "core/memory/alloc/SlabAllocator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "core/utils/Exception.hpp"
#include "support/TestPrefix.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using test::messageOf;

constexpr std::uint64_t kPage = 4096;
constexpr std::uint32_t kSlab = 64u << 20;
constexpr std::uint64_t kB = 20480;  // where the first slab of a prefix lies

class SlabTest : public ::testing::Test {
protected:
  // Reads the prefix directly, not through the slab, so the layout test sees the stored bytes.
  std::uint32_t readU32(std::uint64_t address) const {
    const auto bytes = m_prefix->readCurrent(address, 4);
    std::uint32_t value;
    std::memcpy(&value, bytes.data(), 4);
    return value;
  }
  std::uint64_t readU64(std::uint64_t address) const {
    const auto bytes = m_prefix->readCurrent(address, 8);
    std::uint64_t value;
    std::memcpy(&value, bytes.data(), 8);
    return value;
  }
  // Opens the slab with the capacity that formatting returned and no lost capacity. A second call
  // formats the same place anew.
  std::unique_ptr<SlabAllocator> format(std::uint32_t size = kSlab) {
    const std::uint32_t capacity = SlabAllocator::formatSlab(m_prefix, kB, size, kPage);
    return std::make_unique<SlabAllocator>(m_prefix, kB, size, kPage, capacity, 0);
  }

  std::shared_ptr<test::TestPrefix> m_prefix = std::make_shared<test::TestPrefix>();
};

TEST_F(SlabTest, CapacityAndSizeLimits) {
  EXPECT_EQ(66965504u, SlabAllocator::formatSlab(m_prefix, kB, kSlab, kPage));
  // 35 pages are held back: 67108864 - 143360 = 66965504. A 35-page slab would offer nothing and
  // is refused, while 36 pages leave exactly one, 4096 bytes.
  EXPECT_EQ(kSlab - 35 * kPage, 66965504u);
  EXPECT_EQ("Slab size too small: 143360\n",
            messageOf<InternalException>([&] { SlabAllocator::formatSlab(m_prefix, kB, 35 * kPage, kPage); }));
  EXPECT_EQ(4096u, SlabAllocator::formatSlab(m_prefix, kB, 36 * kPage, kPage));
  EXPECT_EQ("Slab size not multiple of page size: 147556 % 4096\n",
            messageOf<InternalException>([&] { SlabAllocator::formatSlab(m_prefix, kB, 36 * kPage + 100, kPage); }));
  EXPECT_EQ("Page size is not a power of 2: 3072\n",
            messageOf<InternalException>([&] { SlabAllocator::formatSlab(m_prefix, kB, 100 * 3072, 3072); }));
  // The limit on a single request is 25 pages below the slab size, 67108864 - 102400, which is
  // more than the initial capacity.
  EXPECT_EQ(67006464u, SlabAllocator::maxAllocSize(kSlab, kPage));
}

TEST_F(SlabTest, HeaderLayoutOfANewSlab) {
  const std::uint32_t capacity = SlabAllocator::formatSlab(m_prefix, kB, kSlab, kPage);
  // The header fills the slab's last 36 bytes: two 4-byte fields, five 4-byte roots and one 8-byte
  // field, 8 + 20 + 8.
  const std::uint64_t h = kB + kSlab - 36;
  EXPECT_EQ(1u, readU32(h));
  EXPECT_EQ(capacity, readU32(h + 4));
  // Roots are offsets from the slab's start, one page apart going down from the page below the
  // header's. The block addresses in the counter vector's index are absolute instead.
  const std::uint32_t roots[] = {kSlab - 8192, kSlab - 12288, kSlab - 16384, kSlab - 20480, kSlab - 24576};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(roots[i], readU32(h + 8 + 4 * i)) << i;
  EXPECT_EQ(0u, readU64(h + 28));
  // The counter vector: nine data blocks in the next pages down.
  const std::uint64_t index = kB + kSlab - 24576;
  EXPECT_EQ(9u, readU64(index));
  for (std::uint64_t k = 0; k < 9; ++k) EXPECT_EQ(kB + kSlab - 24576 - (k + 1) * kPage, readU64(index + 8 * (k + 1)));
  // The bitmap: the 14 units taken, below the header.
  EXPECT_EQ(0x3fffu, readU32(h - 2048));
  // The 14 units are the five root pages and the nine counter blocks, so they fit in the first
  // word and the second stays empty.
  EXPECT_EQ(0u, readU32(h - 2048 + 4));

  SlabAllocator slab(m_prefix, kB, kSlab, kPage, capacity, 0);
  EXPECT_EQ(35 * kPage, slab.getAdminSpaceSize(true));
  // These 15 pages are the 14 units and the header's own page; passing true adds 20 more.
  EXPECT_EQ(15 * kPage, slab.getAdminSpaceSize(false));
  EXPECT_EQ(67006464u, slab.getMaxAllocSize());
  EXPECT_EQ(kSlab, slab.getSlabSize());
}

TEST_F(SlabTest, FormattingAgainClearsAGivenBackSlab) {
  auto slab = format();
  slab->tryAlloc(100, 0, false, 0, 0);
  slab.reset();
  // The allocation above was not freed, so formatting itself has to make kB available again.
  auto again = format();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(15 * kPage, again->getAdminSpaceSize(false));
  EXPECT_EQ(kB, *again->tryAlloc(100, 0, false, 0, 0));
}

TEST_F(SlabTest, AllocationsAndCapacity) {
  auto slab = format();
  EXPECT_TRUE(slab->empty());
  EXPECT_EQ(kB, *slab->tryAlloc(100, 0, false, 0, 0));
  EXPECT_FALSE(slab->empty());
  EXPECT_EQ(66965504u - 100, slab->getRemainingCapacity());
  // Above one page the request is aligned whatever the caller said.
  EXPECT_EQ(kB + kPage, *slab->tryAlloc(kPage + 1, 0, false, 0, 0));
  // The 4097 bytes take pages 1 and 2, so the next aligned place is page 3.
  EXPECT_EQ(kB + 3 * kPage, *slab->tryAlloc(100, 0, true, 0, 0));
  EXPECT_EQ(kPage + 1, slab->getAllocSize(kB + kPage));

  std::uint64_t size = 0;
  EXPECT_TRUE(slab->isAllocated(kB, &size));
  EXPECT_EQ(100u, size);
  EXPECT_EQ((Allocator::Allocation{kB + kPage, kPage + 1}), slab->findAllocation(kB + kPage + 77));
  // The range takes in the administrative area, as its last byte belongs to the header; the end is
  // exclusive.
  EXPECT_TRUE(slab->inRange(kB + kSlab - 1));
  EXPECT_FALSE(slab->inRange(kB + kSlab));
  EXPECT_FALSE(slab->isAllocated(kB + kSlab, nullptr));
  const std::string end = std::to_string(kB + kSlab);
  EXPECT_EQ("Invalid address: " + end + "\n", messageOf<BadAddressException>([&] { slab->findAllocation(kB + kSlab); }));
  EXPECT_EQ("Invalid address: " + end + "\n", messageOf<BadAddressException>([&] { slab->free(kB + kSlab); }));
  EXPECT_EQ((Allocator::Range{kB, kB + kSlab}), slab->getRange(0));

  slab->free(kB);
  slab->free(kB + kPage);
  slab->free(kB + 3 * kPage);
  EXPECT_TRUE(slab->empty());
  EXPECT_EQ(66965504u, slab->getRemainingCapacity());
  EXPECT_FALSE(slab->tryAlloc(kSlab + 1, 0, false, 0, 0));

  SlabAllocator unrecorded(m_prefix, kB, kSlab, kPage);
  EXPECT_EQ("SlabAllocator::getRemainingCapacity() called on a slab without initial capacity\n",
            messageOf<InternalException>([&] { unrecorded.getRemainingCapacity(); }));
  EXPECT_EQ("SlabAllocator::getLostCapacity() called on a slab without initial lost capacity\n",
            messageOf<InternalException>([&] { unrecorded.getLostCapacity(); }));
}

TEST_F(SlabTest, StateSurvivesCommitAndReopen) {
  auto slab = format();
  const std::uint64_t a = *slab->tryAlloc(100, 0, false, 0, 0);
  slab->commit();
  m_prefix->commit(nullptr);
  // Handles were dropped at commit: changing the slab now maps again.
  const std::uint64_t b = *slab->tryAlloc(100, 0, false, 0, 0);
  std::uint16_t id = 0;
  EXPECT_TRUE(slab->nextInstanceId(b, id));
  slab->detach();
  m_prefix->commit(nullptr);
  slab.reset();

  SlabAllocator reopened(m_prefix, kB, kSlab, kPage, 1000000, 7);
  EXPECT_EQ(100u, reopened.getAllocSize(a));
  EXPECT_EQ(100u, reopened.getAllocSize(b));
  // Capacities count from the values given when opening.
  EXPECT_EQ(1000000u, reopened.getRemainingCapacity());
  EXPECT_EQ(7u, reopened.getLostCapacity());
  // The counter is stored with the slab: this page gave out id 1 before the reopen, so 2 follows.
  EXPECT_TRUE(reopened.nextInstanceId(b, id));
  EXPECT_EQ(2, id);
}

TEST_F(SlabTest, InstanceIdsPerPage) {
  auto slab = format();
  std::uint16_t id = 0;
  // Ids run from 1 to 16383, the largest 14-bit value. The refused call after that leaves id as it
  // was.
  for (unsigned expected = 1; expected <= 16383; ++expected) {
    ASSERT_TRUE(slab->nextInstanceId(kB + 5 * kPage + 8, id));
    ASSERT_EQ(expected, id);
  }
  EXPECT_FALSE(slab->nextInstanceId(kB + 5 * kPage, id));
  EXPECT_EQ(16383, id);
  EXPECT_TRUE(slab->nextInstanceId(kB + 6 * kPage, id));
  EXPECT_EQ(1, id);
  EXPECT_TRUE(slab->nextInstanceId(kB + 4 * kPage + kPage - 1, id));
  EXPECT_EQ(1, id);
  // The last page of the slab has a counter too.
  EXPECT_TRUE(slab->nextInstanceId(kB + kSlab - 1, id));
}

TEST_F(SlabTest, AdministrativeAreaAndAllocationsNeverOverlap) {
  const std::uint32_t size = 64 * kPage;
  auto slab = format(size);
  EXPECT_EQ(29 * kPage, slab->getRemainingCapacity());
  // One allocation up to 28 pages: top is then 28 pages from B.
  EXPECT_EQ(kB, *slab->tryAlloc(28 * kPage, 0, true, 0, 0));
  const std::uint64_t remaining = slab->getRemainingCapacity();

  // Admin units are pages below the header down to top: units 14 to 34.
  Memspace& admin = slab->getAdminSpace();
  // Unit 34 begins at page 64 - 36 = 28, exactly where the allocation ends. Unit 35 would begin
  // inside it, so the next request fails.
  for (std::uint64_t i = 14; i <= 34; ++i) ASSERT_EQ(kB + size - (i + 2) * kPage, admin.alloc(kPage)) << i;
  EXPECT_EQ("Allocator: out of memory\n", messageOf<InternalException>([&] { admin.alloc(kPage); }));
  // Read before the admin pages were taken: 29 pages of capacity less the 28 allocated.
  EXPECT_EQ(kPage, remaining);
  EXPECT_EQ(0u, slab->getRemainingCapacity());  // 21 admin pages more: nothing left
  // In pages: the header's, units 0 to 34, and the 20 that true adds for a new slab as well, 56 in
  // all.
  EXPECT_EQ(kPage + 35 * kPage + 20 * kPage, slab->getAdminSpaceSize(true));
  // And the in-slab allocator now stays below the administrative area.
  EXPECT_FALSE(slab->tryAlloc(100, 0, false, 0, 0));
}

}  // namespace
}  // namespace kvl

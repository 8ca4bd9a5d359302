#include "core/memory/alloc/MetaAllocator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "core/utils/Exception.hpp"
#include "support/MetaAllocatorFixture.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using test::messageOf;

constexpr std::uint64_t kSlab = std::uint64_t{64} << 20;

class MetaAllocatorTest : public test::MetaAllocatorTest {};

TEST_F(MetaAllocatorTest, NewPrefixLayout) {
  format(kSlab);
  // The header: sizes, then the two realms' roots, in the pool's first pages.
  EXPECT_EQ(0u, read<std::uint16_t>(0));
  EXPECT_EQ(4096u, read<std::uint32_t>(2));
  EXPECT_EQ(kSlab, read<std::uint32_t>(6));
  EXPECT_EQ(0u, read<std::uint16_t>(10));
  EXPECT_EQ(4096u, read<std::uint64_t>(12));
  EXPECT_EQ(8192u, read<std::uint64_t>(20));
  EXPECT_EQ(0u, read<std::uint16_t>(28));
  EXPECT_EQ(12288u, read<std::uint64_t>(30));
  EXPECT_EQ(16384u, read<std::uint64_t>(38));
  EXPECT_EQ(4u, m_meta->getPoolCounter());
  EXPECT_EQ(kSlab, m_meta->getSlabSize());

  // No slab until the first allocation, which lands at the first address.
  EXPECT_EQ(0u, nextSlabId(0));
  EXPECT_EQ(20480u, m_meta->getFirstAddress());
  EXPECT_EQ(20480u, alloc(100));
  EXPECT_EQ(2u, nextSlabId(0));
  // Realm 1 has the odd slabs: its first is slab 1.
  EXPECT_EQ(67129344u, alloc(100, 1));
  EXPECT_EQ(3u, nextSlabId(1));
  commit();
}

TEST_F(MetaAllocatorTest, RealmIsCheckedByTheRealmTakingForms) {
  format(kSlab);
  const std::uint64_t a = alloc(100);
  const std::uint64_t b = alloc(100, 1);
  EXPECT_EQ(100u, m_meta->getAllocSize(a));
  EXPECT_EQ(100u, m_meta->getAllocSize(a, 0));
  EXPECT_EQ(100u, m_meta->getAllocSize(b, 1));
  EXPECT_EQ("Invalid address accessed\n", messageOf<BadAddressException>([&] { m_meta->getAllocSize(a, 1); }));
  EXPECT_EQ("Invalid address accessed\n", messageOf<BadAddressException>([&] { m_meta->findAllocation(b, 0); }));
  EXPECT_EQ("Invalid address accessed\n", messageOf<BadAddressException>([&] { m_meta->isAllocated(a, 1, nullptr); }));
  EXPECT_EQ((Allocator::Allocation{b, 100}), m_meta->findAllocation(b + 50, 1));
  EXPECT_THROW(m_meta->tryAlloc(100, 0, false, 2, 0), std::out_of_range);
  EXPECT_EQ("Invalid meta-address pool address: 4196\n",
            messageOf<InternalException>([] { MetaAllocator::getReverseAddressPool(46, 4096, kSlab)(4196); }));

  // Addresses outside every slab: the header, the meta pages.
  for (std::uint64_t outside : {std::uint64_t{10}, std::uint64_t{4096}, std::uint64_t{16384 + 8}}) {
    const std::string text = "Invalid address: " + std::to_string(outside) + "\n";
    EXPECT_FALSE(m_meta->isAllocated(outside, nullptr));
    EXPECT_EQ(text, messageOf<BadAddressException>([&] { m_meta->free(outside); }));
    EXPECT_EQ(text, messageOf<BadAddressException>([&] { m_meta->findAllocation(outside); }));
  }
  // A slab that does not exist yet.
  const std::uint64_t slab4 = 20480 + 4 * kSlab;
  EXPECT_FALSE(m_meta->isAllocated(slab4, nullptr));
  EXPECT_EQ("Slab 4 not found\n", messageOf<BadAddressException>([&] { m_meta->getAllocSize(slab4); }));
  EXPECT_EQ("Invalid address: " + std::to_string(slab4) + "\n",
            messageOf<BadAddressException>([&] { m_meta->findAllocation(slab4); }));
}

TEST_F(MetaAllocatorTest, UniqueAddressesCarryThePagesInstanceId) {
  format(kSlab);
  const UniqueAddress first = m_meta->allocUnique(40, 0, false, 1, 0);
  EXPECT_EQ(1, first.getInstanceId());
  EXPECT_EQ(67129344u, first.getAddress().getValue());
  EXPECT_EQ((std::uint64_t{67129344} << 14) | 1u, first.getValue());
  // The same page counts on; the next page starts at 1.
  const UniqueAddress second = m_meta->allocUnique(40, 0, false, 1, 0);
  EXPECT_EQ(2, second.getInstanceId());
  EXPECT_EQ(40u, m_meta->getAllocSize(second.getAddress().getValue(), 1));
  const UniqueAddress far = m_meta->allocUnique(5000, 0, true, 1, 0);
  EXPECT_EQ(0u, far.getAddress().getValue() % 4096);
  EXPECT_EQ(1, far.getInstanceId());
}

TEST_F(MetaAllocatorTest, ReopenedPrefixContinuesWhereItLeftOff) {
  // Tiny slabs (36 pages, one page of capacity) so that every 4000-byte
  // record takes a slab of its own: 340 slabs split both realm-0 trees, whose
  // new nodes take pool indexes 4 and 5.
  format(36 * kPage, false, std::uint64_t{4} << 30);
  std::vector<std::uint64_t> records;
  for (int i = 0; i < 340; ++i) records.push_back(alloc(4000));
  EXPECT_EQ(680u, nextSlabId(0));
  EXPECT_EQ(6u, m_meta->getPoolCounter());
  reopen();
  EXPECT_EQ(6u, m_meta->getPoolCounter());
  EXPECT_EQ(680u, nextSlabId(0));
  for (std::uint64_t a : records) ASSERT_EQ(4000u, m_meta->getAllocSize(a));
  // The next record takes the next slab.
  EXPECT_EQ(MetaAllocator::getSlabAddressFunction(46, 4096, 36 * kPage)(680), alloc(4000));
  commit();
}

TEST_F(MetaAllocatorTest, MetaPoolPagesFreedBelowTheTopAreNotReused) {
  format(36 * kPage, false, std::uint64_t{4} << 30);
  std::vector<std::uint64_t> records;
  for (int i = 0; i < 340; ++i) records.push_back(alloc(4000));
  // Emptying the slabs from the top gives them all back, and their trees'
  // second nodes (pool indexes 4 and 5) go too. Only the last page handed
  // out returns to the pool; the other is lost until the prefix is opened
  // again.
  for (auto it = records.rbegin(); it != records.rend(); ++it) m_meta->free(*it);
  EXPECT_EQ(0u, nextSlabId(0));
  EXPECT_EQ(5u, m_meta->getPoolCounter());
  reopen();
  EXPECT_EQ(4u, m_meta->getPoolCounter());
  EXPECT_EQ(20480u, alloc(100));
}

TEST_F(MetaAllocatorTest, CancelledSectionKeepsItsMetaPagesTaken) {
  format(36 * kPage, false, std::uint64_t{4} << 30);
  std::vector<std::uint64_t> records;
  for (int i = 0; i < 340; ++i) records.push_back(alloc(4000));
  commit();
  beginAtomic();
  // Giving every slab back frees the trees' second nodes, pool pages 4 and 5.
  for (auto it = records.rbegin(); it != records.rend(); ++it) m_meta->free(*it);
  EXPECT_EQ(5u, m_meta->getPoolCounter());
  cancelAtomic();
  // The trees have those nodes again: their pages must not be handed out.
  EXPECT_EQ(6u, m_meta->getPoolCounter());
  EXPECT_EQ(680u, nextSlabId(0));
  for (int i = 0; i < 340; ++i) records.push_back(alloc(4000));  // the trees split further
  reopen();
  EXPECT_EQ(1360u, nextSlabId(0));
  for (std::uint64_t a : records) ASSERT_EQ(4000u, m_meta->getAllocSize(a));
}

TEST_F(MetaAllocatorTest, SlabsForEachRealmInIdOrder) {
  format(std::uint64_t{1} << 20);
  alloc(600000);
  alloc(600000);  // no half slab left in slab 0: slab 2
  alloc(100, 1);
  std::vector<std::uint32_t> ids;
  m_meta->forAllSlabs([&](const SlabAllocator& slab, std::uint32_t id) {
    ids.push_back(id);
    EXPECT_EQ(MetaAllocator::getSlabAddressFunction(46, 4096, 1 << 20)(id), slab.getAddress());
  });
  EXPECT_EQ((std::vector<std::uint32_t>{0, 2, 1}), ids);
}

TEST_F(MetaAllocatorTest, CloseDropsThePrefixsSlabsFromTheCache) {
  format(std::uint64_t{1} << 20);
  alloc(100);
  alloc(100, 1);
  EXPECT_EQ(2u, m_cache->size());
  commit();
  m_meta->close();
  EXPECT_EQ(0u, m_cache->size());
}

}  // namespace
}  // namespace kvl

// The slot, algo and one-shot allocators.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "core/memory/alloc/AlgoAllocator.hpp"
#include "core/memory/address/MetaAddressLayout.hpp"
#include "core/memory/alloc/OneShotAllocator.hpp"
#include "core/memory/alloc/SlotAllocator.hpp"
#include "core/utils/Exception.hpp"
#include "support/TestAllocator.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using test::messageOf;

TEST(SlotAllocator, SlotTableErrors) {
  auto general = std::make_shared<test::TestAllocator>();
  SlotAllocator slots(general);
  EXPECT_EQ("slot 0 is reserved for the general allocator\n",
            messageOf<InternalException>([&] { slots.setSlot(0, general); }));
  slots.setSlot(2, std::make_shared<test::TestAllocator>());
  // The table now has 3 entries; 1 is empty and 3 lies beyond.
  for (std::uint32_t slot : {0u, 1u, 3u}) {
    EXPECT_EQ("slot " + std::to_string(slot) + " not found\n",
              messageOf<InternalException>([&] { slots.getSlot(slot); }));
  }
  EXPECT_EQ("slot 3 not found\n", messageOf<InternalException>([&] { slots.tryAlloc(16, 3, false, 0, 0); }));
  EXPECT_EQ("slot 1 not found\n", messageOf<InternalException>([&] { slots.tryAllocUnique(16, 1, false, 0, 0); }));
}

TEST(SlotAllocator, SlotAllocationIsFreedThroughTheGeneralAllocator) {
  // Both test allocators hand out the same addresses; the slot-2 one is told
  // apart by its bookkeeping.
  auto general = std::make_shared<test::TestAllocator>();
  auto second = std::make_shared<test::TestAllocator>();
  SlotAllocator slots(general);
  slots.setSlot(2, second);

  const std::uint64_t a = *slots.tryAlloc(100, 2, false, 1, 1);
  const auto info = second->getInfo(a);
  ASSERT_TRUE(info);
  // Routed with slot 0 and the other arguments unchanged.
  EXPECT_EQ(0u, info->slot);
  EXPECT_EQ(1u, info->realm);
  EXPECT_EQ(1u, info->locality);
  EXPECT_EQ(0u, general->getAllocCount());

  const std::uint64_t g = *slots.tryAlloc(100, 0, false, 0, 0);
  EXPECT_EQ(1u, general->getAllocCount());
  EXPECT_EQ(100u, slots.getAllocSize(g));

  // A free goes to the general allocator whatever slot the address came from.
  slots.free(g);
  EXPECT_EQ(1u, general->getFreeCount());
  EXPECT_EQ(0u, second->getFreeCount());

  slots.commit();
  slots.detach();
  EXPECT_EQ(1u, general->getCommitCount());
  EXPECT_EQ(1u, second->getCommitCount());
  EXPECT_EQ(1u, second->getDetachCount());
  EXPECT_EQ(second->getRange(0), slots.getRange(2));
}

// The meta pool functions of a 4 KiB-page prefix with 64 MiB slabs.
AlgoAllocator makePool() {
  auto layout = std::make_shared<MetaAddressLayout>(46, 4096, std::uint64_t{64} << 20);
  return AlgoAllocator([layout](std::uint32_t i) { return layout->poolAddress(i); },
                       [layout](std::uint64_t a) { return layout->poolIndex(a); }, 4096);
}

TEST(AlgoAllocator, OnlyTheLastUnitGoesBack) {
  AlgoAllocator pool = makePool();
  const std::uint64_t u0 = *pool.tryAlloc(1, 0, false, 0, 0);
  const std::uint64_t u1 = *pool.tryAlloc(99999, 0, true, 1, 1);  // the size is ignored
  const std::uint64_t u2 = *pool.tryAlloc(1, 0, false, 0, 0);
  EXPECT_EQ(4096u, u0);
  EXPECT_EQ(8192u, u1);
  EXPECT_EQ(12288u, u2);

  pool.free(u1);  // not the last one: nothing changes
  EXPECT_EQ(3u, pool.getCounter());
  EXPECT_TRUE(pool.isAllocated(u1, nullptr));
  pool.free(u2);
  EXPECT_EQ(2u, pool.getCounter());
  EXPECT_EQ(u2, *pool.tryAlloc(1, 0, false, 0, 0));

  const std::uint64_t u5 = 4160770048u + 4096;  // pool index 5
  EXPECT_EQ("AlgoAllocator: invalid address " + std::to_string(u5) + "\n",
            messageOf<BadAddressException>([&] { pool.free(u5); }));
  // A misaligned free is refused instead of being ignored.
  EXPECT_EQ("AlgoAllocator: invalid address 4196\n", messageOf<BadAddressException>([&] { pool.free(4196); }));
  EXPECT_EQ(3u, pool.getCounter());
}

TEST(AlgoAllocator, SizesAndLookups) {
  AlgoAllocator pool = makePool();
  pool.tryAlloc(1, 0, false, 0, 0);
  std::uint64_t size = 0;
  EXPECT_TRUE(pool.isAllocated(4096 + 100, &size));
  EXPECT_EQ(3996u, size);
  EXPECT_EQ(3996u, pool.getAllocSize(4196));
  EXPECT_EQ((Allocator::Allocation{4096, 4096}), pool.findAllocation(4196));

  EXPECT_FALSE(pool.isAllocated(8192, nullptr));
  EXPECT_FALSE(pool.isAllocated(100, nullptr));  // below the pool: refused by the reverse function
  EXPECT_EQ("AlgoAllocator: invalid address 8192\n",
            messageOf<BadAddressException>([&] { pool.getAllocSize(8192); }));
  EXPECT_EQ("Invalid address: 8192\n", messageOf<BadAddressException>([&] { pool.findAllocation(8192); }));
  EXPECT_EQ("Invalid address: 100\n", messageOf<BadAddressException>([&] { pool.findAllocation(100); }));

  // Reopening: the counter follows the highest address in use.
  pool.setMaxAddress(4160770048u + 4096 + 17);  // index 5
  EXPECT_EQ(6u, pool.getCounter());
}

TEST(OneShotAllocator, OneAllocationOfItsSize) {
  OneShotAllocator one(0, 46);
  EXPECT_FALSE(one.tryAlloc(45, 0, false, 0, 0));
  EXPECT_EQ(0u, *one.tryAlloc(46, 0, false, 0, 0));
  EXPECT_FALSE(one.tryAlloc(46, 0, false, 0, 0));

  std::uint64_t size = 0;
  EXPECT_TRUE(one.isAllocated(0, &size));
  EXPECT_EQ(46u, size);
  EXPECT_FALSE(one.isAllocated(45, nullptr));
  EXPECT_EQ(46u, one.getAllocSize(0));
  EXPECT_EQ((Allocator::Allocation{0, 46}), one.findAllocation(45));
  EXPECT_EQ("Invalid address: 46\n", messageOf<BadAddressException>([&] { one.findAllocation(46); }));
  EXPECT_EQ("OneShotAllocator invalid address: 5\n", messageOf<BadAddressException>([&] { one.free(5); }));

  one.free(0);
  EXPECT_EQ("OneShotAllocator invalid address: 0\n", messageOf<BadAddressException>([&] { one.getAllocSize(0); }));
  EXPECT_EQ("OneShotAllocator invalid address: 0\n", messageOf<BadAddressException>([&] { one.free(0); }));
  EXPECT_EQ("Invalid address: 0\n", messageOf<BadAddressException>([&] { one.findAllocation(0); }));
}

}  // namespace
}  // namespace kvl

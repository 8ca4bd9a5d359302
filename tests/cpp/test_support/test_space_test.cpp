// The in-memory test space catches what would lose data at commit, and its
// allocator keeps exact books.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "core/utils/Exception.hpp"
#include "core/vspace/v_object.hpp"
#include "support/TestMemspace.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

// Checks that the in-memory test memspace fails loudly on writes that a commit would lose, and
// that its allocator accounts for the addresses it hands out. The memspace tests change memory
// through v_object handles over o_cell or through raw MemLock mappings, then commit and look at
// the committed bytes. A handle keeps the mapping it took, so it has to be detached after a
// commit, a cancel or the start of an atomic section before it is used again. The allocator tests
// call TestAllocator directly, first with chosen misuse, then with random steps against a std::map
// model.
struct o_cell {
  std::uint64_t m_value;
};

TEST(TestSpaceDeathTest, WriteThroughAFetchPointerCrashes) {
  test::TestMemspace space;
  v_object<o_cell> cell(space);
  space.commit();
  cell.detach();
  // detach makes fetch take a new, read-only mapping instead of reusing the one from the cell's
  // creation. The const_cast only gets the store past the compiler; the mapping itself has to stop
  // it.
  auto* stale = const_cast<o_cell*>(cell.fetch());
  EXPECT_DEATH(stale->m_value = 1, "write through a read-only mapping at prefix address 0x[0-9a-f]+ \\(fetch");
}

TEST(TestSpaceDeathTest, WriteThroughAMappingKeptAcrossACommitCrashes) {
  test::TestMemspace space;
  v_object<o_cell> cell(space);
  o_cell* before_commit = cell.modify();
  space.commit();  // the owner should detach here
  // EXPECT_DEATH runs its statement in a child process, so neither store changes the cell in this
  // process and the test can go on to the permitted path after detach.
  EXPECT_DEATH(cell.modify()->m_value = 2, "writable mapping taken before the last commit");
  EXPECT_DEATH(before_commit->m_value = 3, "handle not detached");
  cell.detach();
  cell.modify()->m_value = 4;
  EXPECT_EQ(4u, cell->m_value);
}

TEST(TestSpaceDeathTest, WriteAfterAnAtomicBoundaryCrashes) {
  test::TestMemspace space;
  v_object<o_cell> cell(space);
  space.beginAtomic();
  // beginAtomic outdates writable mappings just as a commit does, and this handle still holds the
  // one from before it. The parent process survives the death, so the section is still open and
  // endAtomic must follow.
  EXPECT_DEATH(cell.modify()->m_value = 5, "atomic boundary");
  space.endAtomic();
}

TEST(TestSpace, CommitRefusesAChangeThatNoDirtyLockCovers) {
  test::TestMemspace space;
  const std::uint64_t address = space.alloc(64);
  MemLock unmarked = space.prefix().mapRange(address, 64, AccessOptions::read | AccessOptions::write);
  std::memset(unmarked.data(), 0x5A, 8);
  EXPECT_EQ("TestPrefix: page " + std::to_string(address / 4096) + " changed but was never marked dirty (1 page(s))\n",
            test::messageOf<InternalException>([&] { space.commit(); }));

  // Marked, the same change is committed.
  MemLock marked = space.prefix().mapRange(address, 64, AccessOptions::read | AccessOptions::write);
  // The refused commit left the 0x5A bytes in place, so they are not written again. Marking
  // through a second mapping is enough: the commit asks whether the changed page was marked, not
  // which lock did it.
  marked.setDirtyRange(marked.data(), 8);
  space.commit();
  EXPECT_EQ(std::byte{0x5A}, space.prefix().readCommitted(address, 8)[7]);
}

TEST(TestSpace, ReadMappingsSeeWritesAndLocksKeepRanges) {
  test::TestMemspace space;
  const std::uint64_t address = space.alloc(256);
  MemLock reader = space.prefix().mapRange(address, 256, AccessOptions::read);
  MemLock writer = space.prefix().mapRange(address, 256, AccessOptions::read | AccessOptions::write);
  EXPECT_NE(reader.data(), writer.data());
  writer.data()[10] = std::byte{7};
  writer.setDirtyRange(writer.data() + 10, 1);
  writer.setDirtyRange(writer.data() + 11, 4);
  writer.setDirtyRange(writer.data() + 100, 8);
  EXPECT_EQ(std::byte{7}, reader.data()[10]);

  auto& lock = static_cast<test::TestLock&>(*writer.lock());
  // Touching ranges merge: [10, 11) and [11, 15) become [10, 15), while [100, 108) stays apart.
  // Ends are exclusive and offsets count from the start of the lock.
  EXPECT_EQ((std::vector<test::TestLock::Range>{{10, 15}, {100, 108}}), lock.getModifiedRanges());
  EXPECT_TRUE(lock.isDirty());
  EXPECT_EQ(std::vector<std::uint64_t>{address / 4096}, space.prefix().getDirtyPages());
  // The dirty size counts the lock's whole 256 bytes, not the 1 + 4 + 8 = 13 bytes marked in it.
  EXPECT_EQ(256u, space.prefix().getDirtySize());
  space.commit();
  EXPECT_FALSE(lock.isDirty());
  EXPECT_TRUE(lock.getModifiedRanges().empty());
  EXPECT_TRUE(space.prefix().getDirtyPages().empty());
}

TEST(TestSpace, CancelRestoresTheBytesAndEndKeepsThem) {
  test::TestMemspace space;
  v_object<o_cell> kept(space, AccessFlags{}, o_cell{1});
  space.commit();
  kept.detach();

  space.beginAtomic();
  kept.modify()->m_value = 2;
  v_object<o_cell> inner(space, AccessFlags{}, o_cell{3});
  const std::uint64_t inner_address = inner.getAddress();
  auto cancelled = space.cancelAtomic();
  EXPECT_EQ(2u, cancelled.size());
  kept.detach();
  inner.detach();
  EXPECT_EQ(1u, kept->m_value);
  EXPECT_EQ(0u, inner->m_value);
  EXPECT_EQ(0u, space.prefix().getDirtySize());
  EXPECT_FALSE(space.commit());
  // A cancel takes back bytes, not allocations: inner reads 0 again, yet its address is still
  // allocated and has to be freed by hand.
  space.free(inner_address);

  space.beginAtomic();
  kept.detach();
  kept.modify()->m_value = 9;
  space.endAtomic();
  EXPECT_TRUE(space.commit());
  // The first byte holds the 9 because the 64-bit value is stored little-endian.
  EXPECT_EQ(std::byte{9}, space.prefix().readCommitted(kept.getAddress(), 1)[0]);
}

// Strict mapping: a mapping may not run past the end of the allocation that
// holds its first byte; mappings inside it, and of addresses no allocation
// holds, are left alone. Off by default.
TEST(TestSpace, StrictMappingRefusesARangePastItsAllocation) {
  test::TestSpaceOptions options;
  options.strict_mapping = true;
  test::TestMemspace strict(options);
  const std::uint64_t address = strict.alloc(100);
  const std::uint64_t neighbour = strict.alloc(100);
  ASSERT_EQ(address + 112, neighbour);  // 16-byte placement
  const AccessFlags modes[] = {AccessOptions::read, AccessOptions::read | AccessOptions::write};
  for (const AccessFlags mode : modes) {
    EXPECT_EQ(100u, strict.prefix().mapRange(address, 100, mode).lock()->getSize());
    EXPECT_EQ(50u, strict.prefix().mapRange(address + 50, 50, mode).lock()->getSize());
    const auto maps = strict.prefix().getMapCount();
    // Offset 50 plus 51 bytes ends at 101, one past the 100 allocated, although placement pads the
    // record to 112. The padding does not count as part of it.
    EXPECT_EQ("TestPrefix: mapping of 51 bytes at " + std::to_string(address + 50) +
                  " runs past the end of the record at " + std::to_string(address) + " (100 bytes)\n",
              test::messageOf<InternalException>([&] { strict.prefix().mapRange(address + 50, 51, mode); }));
    // 120 bytes reach 8 bytes into the neighbour, so landing in another live allocation does not
    // excuse the overrun.
    EXPECT_THROW(strict.prefix().mapRange(address, 112 + 8, mode), InternalException);
    EXPECT_EQ(maps, strict.prefix().getMapCount());
  }
  // Between the two allocations: no record holds the start.
  EXPECT_EQ(16u, strict.prefix().mapRange(address + 100, 16, AccessOptions::read).lock()->getSize());

  test::TestSpaceOptions lenientOptions;
  lenientOptions.strict_mapping = false;
  test::TestMemspace lenient(lenientOptions);
  const std::uint64_t other = lenient.alloc(100);
  EXPECT_EQ(200u, lenient.prefix().mapRange(other, 200, AccessOptions::read).lock()->getSize());
}

TEST(TestAllocator, RealmsSlotsAndMisuse) {
  test::TestAllocator allocator;
  const std::uint64_t plain = *allocator.tryAlloc(24, 0, false, 0, 0);
  const std::uint64_t memo = *allocator.tryAlloc(24, 0, false, 1, 0);
  const std::uint64_t slotted = *allocator.tryAlloc(24, 2, false, 0, 0);
  EXPECT_NE(0u, plain);
  // The first allocation in a slot sits at the start of its region, so the address itself gives
  // the expected range of 64 MiB.
  EXPECT_EQ((Allocator::Range{slotted, slotted + (64u << 20)}), allocator.getRange(2));

  EXPECT_EQ(24u, allocator.getAllocSize(memo, 1));
  EXPECT_EQ("Invalid address accessed\n",
            test::messageOf<BadAddressException>([&] { allocator.getAllocSize(memo, 0); }));
  EXPECT_EQ("Invalid address accessed\n",
            test::messageOf<BadAddressException>([&] { allocator.isAllocated(plain, 1, nullptr); }));
  // An allocation covers [plain, plain + 24); its end address already belongs to no allocation,
  // even though placement is in steps of 16.
  EXPECT_THROW(allocator.findAllocation(plain + 24), BadAddressException);
  EXPECT_EQ("Invalid / unsupported slot number\n",
            test::messageOf<InternalException>([&] { allocator.tryAlloc(8, 4, false, 0, 0); }));
  // A request larger than the 64 MiB region gives an empty result, whereas a bad slot number
  // throws.
  EXPECT_FALSE(allocator.tryAlloc(std::uint64_t{65} << 20, 0, false, 0, 0));

  allocator.free(plain);
  EXPECT_EQ("TestAllocator: double free of address " + std::to_string(plain) + "\n",
            test::messageOf<InternalException>([&] { allocator.free(plain); }));
  EXPECT_EQ("TestAllocator: free of an address never allocated: 8\n",
            test::messageOf<InternalException>([&] { allocator.free(8); }));
  // Refused frees count too: one that worked, one double free and one of an unknown address make
  // 3.
  EXPECT_EQ(3u, allocator.getFreeCount());
  EXPECT_EQ(plain, *allocator.tryAlloc(16, 0, false, 0, 0));  // freed space comes back first

  const UniqueAddress first = *allocator.tryAllocUnique(40, 0, false, 1, 0);
  const UniqueAddress second = *allocator.tryAllocUnique(40, 0, false, 1, 0);
  EXPECT_NE(0u, first.getInstanceId());
  EXPECT_NE(first.getInstanceId(), second.getInstanceId());
  EXPECT_EQ(first.getInstanceId(), allocator.getInfo(first.getAddress().getValue())->instance_id);
}

// Random allocations and frees against a model: live allocations never
// overlap, stay inside their (realm, slot) region, and every lookup agrees
// with the model.
TEST(TestAllocator, RandomizedAgainstAModel) {
  test::TestAllocatorOptions options;
  options.region_size = 1 << 20;
  test::TestAllocator allocator(options);
  struct Entry {
    std::uint64_t size;
    std::uint8_t realm;
    std::uint32_t slot;
  };
  std::map<std::uint64_t, Entry> model;
  std::mt19937_64 random(12345);
  for (int step = 0; step < 20000; ++step) {
    // Two steps in three allocate, so the live set grows and the 1 MiB regions can fill up. The
    // empty check also keeps the modulo in the other branch from dividing by zero.
    if (model.empty() || random() % 3 != 0) {
      const std::uint64_t size = random() % 8 == 0 ? 4096 + random() % 20000 : 1 + random() % 300;
      const auto realm = static_cast<std::uint8_t>(random() % 2);
      const auto slot = static_cast<std::uint32_t>(random() % 4);
      const bool aligned = size > 4096;
      auto address = allocator.tryAlloc(size, slot, aligned, realm, 0);
      if (!address) continue;  // the region is full
      ASSERT_EQ(0u, *address % (aligned ? 4096 : 16));
      // Each realm has four consecutive slot regions: realm 1, slot 2 is region 1 * 4 + 2 = 6,
      // which starts 6 MiB after first_address.
      const std::uint64_t region = options.first_address + (realm * 4u + slot) * options.region_size;
      ASSERT_GE(*address, region);
      ASSERT_LE(*address + size, region + options.region_size);
      // Live entries are disjoint and sorted by address, so checking the next and the previous one
      // covers them all. An address handed out twice fails here as well, because size is at least
      // 1.
      auto next = model.lower_bound(*address);
      if (next != model.end()) {
        ASSERT_LE(*address + size, next->first);
      }
      if (next != model.begin()) {
        ASSERT_LE(std::prev(next)->first + std::prev(next)->second.size, *address);
      }
      model.emplace(*address, Entry{size, realm, slot});
    } else {
      auto it = model.begin();
      std::advance(it, static_cast<long>(random() % model.size()));
      allocator.free(it->first);
      model.erase(it);
    }
    if (step % 500 == 0) {
      ASSERT_EQ(model.size(), allocator.getLiveCount());
      for (const auto& [address, entry] : model) {
        std::uint64_t size = 0;
        ASSERT_TRUE(allocator.isAllocated(address, entry.realm, &size));
        ASSERT_EQ(entry.size, size);
        // The midpoint is inside the allocation for every size: size 1 gives offset 0, size 300
        // gives 150.
        ASSERT_EQ((Allocator::Allocation{address, entry.size}), allocator.findAllocation(address + entry.size / 2));
      }
    }
  }
}

}  // namespace
}  // namespace kvl

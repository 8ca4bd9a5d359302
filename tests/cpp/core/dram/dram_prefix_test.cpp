/*
 * Exercises an in-memory prefix that maps byte ranges onto pages, creating each page on first use
 * and tracking which ones are dirty. Writers mark pages through a mapping, a lock or a direct page
 * request, and a dirty walk then reports them and clears the marks. The last test joins a prefix
 * and an allocator into a memspace and checks what happens when half of that pair is null.
 */
#include "core/dram/DRAM_Prefix.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "core/dram/DRAMSpace.hpp"
#include "core/utils/Exception.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

constexpr std::uint64_t kPage = 1024;

// Keeps only the first byte of each page as its fingerprint. Calling this changes the prefix: the
// walk consumes the dirty marks, so a second call sees only pages dirtied since.
std::map<std::uint64_t, int> dirtyPages(DRAM_Prefix& prefix) {
  std::map<std::uint64_t, int> out;
  prefix.forEachDirty([&](std::uint64_t page_num, std::byte* bytes) { out[page_num] = static_cast<int>(bytes[0]); });
  return out;
}

TEST(DRAM_Prefix, MapsRangesInsideOnePage) {
  auto prefix = std::make_shared<DRAM_Prefix>(kPage);
  EXPECT_EQ("/sys/DRAM", prefix->getName());
  EXPECT_TRUE(prefix->isEmpty());

  // Offset 2056 is byte 8 of page 2, and 1016 bytes end exactly at the page boundary, the longest
  // range allowed from there.
  MemLock lock = prefix->mapRange(2 * kPage + 8, kPage - 8, AccessFlags(AccessOptions::write));
  EXPECT_EQ(std::byte{0}, lock.data()[0]);
  EXPECT_EQ(lock.lock()->getBuffer() + 8, lock.data());
  EXPECT_EQ(kPage, prefix->getSize());
  EXPECT_FALSE(lock.lock()->isDirty());  // a new page starts clean

  EXPECT_EQ("DRAM_Prefix: invalid range requested (@1020, size = 8)\n",
            test::messageOf<InternalException>([&] { prefix->mapRange(kPage - 4, 8, AccessFlags()); }));
  // The refused range, bytes 1020 to 1027, would straddle pages 0 and 1; the unchanged size shows
  // that neither was created.
  EXPECT_EQ(kPage, prefix->getSize());

  // Mapping an existing page for writing makes it dirty; reading does not.
  prefix->mapRange(2 * kPage, 4, AccessFlags(AccessOptions::read));
  EXPECT_FALSE(lock.lock()->isDirty());
  prefix->mapRange(2 * kPage, 4, AccessOptions::read | AccessOptions::write);
  EXPECT_TRUE(lock.lock()->isDirty());
}

TEST(DRAM_Prefix, ForEachDirtyHandsOutChangedPagesOnce) {
  auto prefix = std::make_shared<DRAM_Prefix>(kPage);
  prefix->getPage(1, false)[0] = std::byte{11};
  prefix->getPage(3, true)[0] = std::byte{33};
  // Page 5 is new, so mapping it for writing leaves it clean; without setDirtyRange below, the
  // walk would miss it.
  MemLock lock = prefix->mapRange(5 * kPage, 16, AccessFlags(AccessOptions::write));
  lock.data()[0] = std::byte{55};
  lock.setDirtyRange(lock.data(), 1);
  // Page 1 was written but requested with false, so its 11 is not reported.
  EXPECT_EQ((std::map<std::uint64_t, int>{{3, 33}, {5, 55}}), dirtyPages(*prefix));
  EXPECT_TRUE(dirtyPages(*prefix).empty());
  EXPECT_EQ(3 * kPage, prefix->getSize());

  // Dirties a page again so that the empty walk after close proves pending marks are dropped too.
  prefix->getPage(3, true);
  prefix->close(nullptr);
  EXPECT_TRUE(prefix->isEmpty());
  EXPECT_TRUE(dirtyPages(*prefix).empty());
}

TEST(DRAM_Prefix, RefusesWhatItDoesNotSupport) {
  auto prefix = std::make_shared<DRAM_Prefix>(kPage);
  EXPECT_EQ(0u, prefix->commit(nullptr));
  EXPECT_EQ(prefix, prefix->getSnapshot(std::nullopt));
  EXPECT_EQ(AccessType::READ_WRITE, prefix->getAccessType());
  EXPECT_EQ(kPage, prefix->getStorage()->getPageSize());
  try {
    prefix->getDirtySize();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("DRAM_Prefix::getDirtySize operation not supported", e.what());
  }
  try {
    prefix->flushDirty(1);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("DRAM_Prefix::flushDirty operation not supported", e.what());
  }
  EXPECT_EQ("Atomic operations not supported by this prefix implementation\n",
            test::messageOf<InternalException>([&] { prefix->beginAtomic(); }));
}

TEST(DRAMSpace, BuildsAMemspaceOverAValidPair) {
  DRAM_Pair pair{std::make_shared<DRAM_Prefix>(kPage), std::make_shared<DRAM_Allocator>(kPage)};
  Memspace space;
  DRAMSpace::create(space, pair);
  EXPECT_EQ(kPage, space.getPageSize());
  const std::uint64_t root = space.alloc(100);
  EXPECT_EQ(pair.allocator->getFirstAddress(), root);
  EXPECT_EQ(pair.prefix.get(), &space.getPrefix());

  EXPECT_FALSE(DRAMSpace::createIfValid(pair).isClosed());

  const DRAM_Pair invalid{pair.prefix, nullptr};
  Memspace other;
  EXPECT_EQ("Invalid DRAM_Pair provided to DRAMSpace::create\n",
            test::messageOf<InternalException>([&] { DRAMSpace::create(other, invalid); }));
  // The same invalid pair that makes create throw yields a closed memspace here.
  EXPECT_TRUE(DRAMSpace::createIfValid(invalid).isClosed());
}

}  // namespace
}  // namespace kvl

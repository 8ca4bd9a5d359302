/*
 * Checks how a page allocator tracks pages through two pieces of state: a counter holding the next
 * page never handed out, and a set of freed pages below it. Allocation takes from the set first
 * and otherwise advances the counter, while freeing the top page pulls the counter back over any
 * free pages beneath it. Fixed scenarios cover each rule, misuse and rebuilding from a list of
 * addresses. A random run then compares both pieces with a simple model.
 */
#include "core/dram/DRAM_Allocator.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "core/utils/Exception.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

constexpr std::uint64_t kPage = 4096;

std::uint64_t allocPage(DRAM_Allocator& a, std::uint64_t size = 1) { return *a.tryAlloc(size, 0, false, 0, 0); }

// Holds page numbers, not addresses, in an ordered set so that comparisons don't depend on
// iteration order.
std::set<std::uint64_t> freeSet(const DRAM_Allocator& a) {
  return {a.getFreePages().begin(), a.getFreePages().end()};
}

TEST(DRAM_Allocator, HandsOutWholePagesFromPageOne) {
  DRAM_Allocator a(kPage);
  EXPECT_EQ(kPage, a.getFirstAddress());
  EXPECT_EQ(kPage, allocPage(a, 10));
  EXPECT_EQ(2 * kPage, allocPage(a, 3 * kPage));  // one page whatever the size
  EXPECT_EQ(3u, a.getNextPage());

  std::uint64_t size = 0;
  EXPECT_TRUE(a.isAllocated(kPage, &size));
  EXPECT_EQ(kPage, size);
  EXPECT_FALSE(a.isAllocated(kPage + 8, nullptr));
  EXPECT_FALSE(a.isAllocated(3 * kPage, nullptr));
  EXPECT_FALSE(a.isAllocated(0, nullptr));  // page 0 is never handed out
  // The address lies 100 bytes into page 2, so 3996 bytes remain up to the page's end at 12288.
  EXPECT_EQ(kPage - 100, a.getAllocSize(2 * kPage + 100));
  EXPECT_EQ(Allocator::Allocation(2 * kPage, kPage), a.findAllocation(2 * kPage + 100));
}

TEST(DRAM_Allocator, FreeingTheTopGivesTrailingFreePagesBack) {
  DRAM_Allocator a(kPage);
  for (int i = 0; i < 3; ++i) allocPage(a);

  a.free(3 * kPage);
  EXPECT_EQ(3u, a.getNextPage());
  EXPECT_TRUE(freeSet(a).empty());

  a.free(kPage + 17);  // unaligned: nothing happens
  EXPECT_TRUE(a.isAllocated(kPage, nullptr));

  allocPage(a);  // page 3 again
  // Page 3 still lies above, so page 2 must wait in the free set. Freeing page 3 then drops both,
  // and the counter goes from 4 to 2.
  a.free(2 * kPage);
  EXPECT_EQ(std::set<std::uint64_t>{2}, freeSet(a));
  a.free(3 * kPage);
  EXPECT_EQ(2u, a.getNextPage());
  EXPECT_TRUE(freeSet(a).empty());

  a.free(kPage);
  EXPECT_EQ(1u, a.getNextPage());
  EXPECT_EQ(kPage, allocPage(a));
}

TEST(DRAM_Allocator, ReusesFreedPagesBeforeGrowing) {
  DRAM_Allocator a(kPage);
  for (int i = 0; i < 4; ++i) allocPage(a);
  a.free(2 * kPage);
  EXPECT_EQ(2 * kPage, allocPage(a));
  EXPECT_EQ(5 * kPage, allocPage(a));
}

TEST(DRAM_Allocator, RefusesMisuse) {
  DRAM_Allocator a(kPage);
  allocPage(a);
  allocPage(a);
  // Page 2 stays in use above it, so page 1 remains below the counter as a free page, and a second
  // free is told apart from an address never handed out.
  a.free(kPage);
  EXPECT_EQ("DRAM_Allocator: double free (4096)\n",
            test::messageOf<InternalException>([&] { a.free(kPage); }));
  EXPECT_EQ("DRAM_Allocator: invalid free address (12288)\n",
            test::messageOf<InternalException>([&] { a.free(3 * kPage); }));
  // Page 0 would otherwise join the free set and come back as address 0.
  EXPECT_EQ("DRAM_Allocator: invalid free address (0)\n",
            test::messageOf<InternalException>([&] { a.free(0); }));
  EXPECT_EQ(kPage, allocPage(a));
  EXPECT_EQ("Invalid address: 0\n", test::messageOf<BadAddressException>([&] { a.findAllocation(0); }));
  EXPECT_EQ("Invalid address: 12288\n",
            test::messageOf<BadAddressException>([&] { a.findAllocation(3 * kPage); }));
}

TEST(DRAM_Allocator, UpdateRebuildsFromLoadedPages) {
  DRAM_Allocator a(kPage);
  // These are pages 1 and 4, so the counter becomes 5 and the gap, pages 2 and 3, becomes free.
  a.update({kPage, 4 * kPage});
  EXPECT_EQ(5u, a.getNextPage());
  EXPECT_EQ((std::set<std::uint64_t>{2, 3}), freeSet(a));
  EXPECT_TRUE(a.isAllocated(4 * kPage, nullptr));
  EXPECT_FALSE(a.isAllocated(3 * kPage, nullptr));

  EXPECT_EQ("DRAM_Allocator: update called on non-empty allocator\n",
            test::messageOf<InternalException>([&] { a.update({kPage}); }));

  DRAM_Allocator empty(kPage);
  empty.update({});
  EXPECT_EQ(kPage, allocPage(empty));

  DRAM_Allocator bad(kPage);
  EXPECT_EQ("DRAM_Allocator: invalid alloc address (4100)\n",
            test::messageOf<InternalException>([&] { bad.update({kPage + 4}); }));
}

// Random allocations and frees against a model of the pages in use: an
// allocation never returns page 0 or a page in use, every page in use stays
// allocated, and the counter never lies below the highest page in use.
TEST(DRAM_Allocator, MatchesModelUnderRandomUse) {
  std::mt19937_64 rng(7);
  DRAM_Allocator a(kPage);
  std::set<std::uint64_t> used;
  for (int step = 0; step < 20000; ++step) {
    // An empty model must allocate, which also keeps the modulo below from dividing by zero.
    if (used.empty() || rng() % 5 < 3) {
      const std::uint64_t address = allocPage(a);
      ASSERT_EQ(0u, address % kPage);
      ASSERT_NE(0u, address);
      ASSERT_TRUE(used.insert(address / kPage).second) << "page handed out twice: " << address / kPage;
    } else {
      auto it = used.begin();
      std::advance(it, static_cast<long>(rng() % used.size()));
      // The free comes first because erasing invalidates the iterator.
      a.free(*it * kPage);
      used.erase(it);
    }
    const std::uint64_t top = used.empty() ? 0 : *used.rbegin();
    ASSERT_EQ(top + 1, a.getNextPage());
    // With pages 1, 2 and 5 in use, the top is 5 and two pages, 3 and 4, must be free.
    ASSERT_EQ(top - used.size(), a.getFreePages().size());
  }
  for (std::uint64_t page : used) EXPECT_TRUE(a.isAllocated(page * kPage, nullptr));

  // A rebuild from the pages in use gives the same allocator.
  std::unordered_set<std::uint64_t> loaded;
  // The model stores page numbers, but update takes byte addresses.
  for (std::uint64_t page : used) loaded.insert(page * kPage);
  DRAM_Allocator rebuilt(kPage);
  rebuilt.update(loaded);
  EXPECT_EQ(a.getNextPage(), rebuilt.getNextPage());
  EXPECT_EQ(freeSet(a), freeSet(rebuilt));
}

}  // namespace
}  // namespace kvl

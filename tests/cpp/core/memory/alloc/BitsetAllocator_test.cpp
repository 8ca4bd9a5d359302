#include "core/memory/alloc/BitsetAllocator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "core/memory/alloc/BitSpace.hpp"
#include "core/utils/Exception.hpp"
#include "support/TestPrefix.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using test::messageOf;

constexpr std::uint64_t kPage = 4096;

struct o_page_record {
  std::uint64_t m_word;
};

// A BitSpace built as a slab builds it: at address H (36 bytes below the end
// of a region), direction -1. Its units lie below the page holding H.
class BitSpaceTest : public ::testing::Test {
protected:
  static constexpr std::uint64_t kEnd = std::uint64_t{256} << 20;
  static constexpr std::uint64_t kH = kEnd - 36;
  // The page just below the one that holds the bitmap.
  static constexpr std::uint64_t kUnit0 = kEnd - 2 * kPage;

  std::unique_ptr<BitSpace<16384>> open(std::int32_t direction = -1, std::uint64_t at = kH) {
    return std::make_unique<BitSpace<16384>>(m_prefix, at, kPage, direction);
  }
  std::uint64_t unit(std::uint32_t i) const { return kUnit0 - i * kPage; }

  std::shared_ptr<test::TestPrefix> m_prefix = std::make_shared<test::TestPrefix>();
};

TEST_F(BitSpaceTest, LowestFreeUnitFirstAndTheSpan) {
  auto space = open();
  auto& bits = space->getBitsetAllocator();
  EXPECT_EQ(kH - 2048, BitSpace<16384>::bitmapAddress(kH, kPage, -1));
  EXPECT_EQ(kEnd - kPage, bits.getBase());
  EXPECT_EQ(0u, bits.getSpan());

  for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(unit(i), space->alloc(kPage)) << i;
  EXPECT_EQ(6u, bits.getSpan());
  space->free(unit(3));
  EXPECT_EQ(6u, bits.getSpan());
  EXPECT_EQ(unit(3), space->alloc(100));
  space->free(unit(5));
  EXPECT_EQ(5u, bits.getSpan());
  space->free(unit(4));
  space->free(unit(0));
  EXPECT_EQ(4u, bits.getSpan());

  // The bitmap persists: a space opened again sees the same units.
  space.reset();
  auto again = open();
  EXPECT_EQ(4u, again->getBitsetAllocator().getSpan());
  EXPECT_EQ(unit(0), again->alloc(8));
  EXPECT_EQ(unit(4), again->alloc(8));
}

TEST_F(BitSpaceTest, RecordsTakeOneUnitEachAndSurviveCommits) {
  auto space = open();
  v_object<o_page_record> a(*space);
  a.modify()->m_word = 1;
  // The allocator drops its bitmap mapping at commit: allocating afterwards
  // must not write through the mapping of the previous transaction.
  space->commit();
  a.detach();
  v_object<o_page_record> b(*space);
  b.modify()->m_word = 2;
  space->commit();
  EXPECT_EQ(unit(0), a.getAddress());
  EXPECT_EQ(unit(1), b.getAddress());
  EXPECT_THROW(space->alloc(kPage + 1), InternalException);
}

TEST_F(BitSpaceTest, UpwardDirection) {
  const std::uint64_t at = std::uint64_t{1} << 20;
  auto space = open(1, at);
  EXPECT_EQ(at, BitSpace<16384>::bitmapAddress(at, kPage, 1));
  EXPECT_EQ(at + kPage, space->getBitsetAllocator().getBase());
  EXPECT_EQ(at + kPage, space->alloc(1));
  EXPECT_EQ(at + 2 * kPage, space->alloc(1));
  std::uint64_t size = 0;
  EXPECT_TRUE(space->getAllocator().isAllocated(at + 2 * kPage + 10, &size));
  EXPECT_EQ(kPage - 10, size);
  EXPECT_FALSE(space->getAllocator().isAllocated(at + 100, nullptr));  // below the base
}

TEST_F(BitSpaceTest, ExhaustionAndTheBound) {
  auto space = open();
  auto& bits = space->getBitsetAllocator();
  // Downward, a unit may not begin below the bound.
  bits.setBoundFunction([&] { return unit(2) + 1; });
  EXPECT_EQ(unit(0), *bits.tryAlloc(1, 0, false, 0, 0));
  EXPECT_EQ(unit(1), *bits.tryAlloc(1, 0, false, 0, 0));
  EXPECT_FALSE(bits.tryAlloc(1, 0, false, 0, 0));
  EXPECT_EQ("Allocator: out of memory\n", messageOf<InternalException>([&] { space->alloc(1); }));
  bits.setBoundFunction([&] { return unit(2); });
  EXPECT_EQ(unit(2), *bits.tryAlloc(1, 0, false, 0, 0));

  bits.setBoundFunction({});
  for (std::uint32_t i = 3; i < 16384; ++i) ASSERT_TRUE(bits.tryAlloc(1, 0, false, 0, 0)) << i;
  EXPECT_EQ(16384u, bits.getSpan());
  EXPECT_FALSE(bits.tryAlloc(1, 0, false, 0, 0));
  space->free(unit(9000));
  EXPECT_EQ(unit(9000), *bits.tryAlloc(1, 0, false, 0, 0));
}

TEST_F(BitSpaceTest, SizesLookupsAndBadAddresses) {
  auto space = open();
  auto& bits = space->getBitsetAllocator();
  space->alloc(1);
  space->alloc(1);

  EXPECT_EQ(kPage - 100, bits.getAllocSize(unit(1) + 100));
  EXPECT_EQ((Allocator::Allocation{unit(1), kPage}), bits.findAllocation(unit(1) + 100));

  const std::uint64_t free_unit = unit(2);
  const std::uint64_t above = bits.getBase();            // no unit at or above the base
  const std::uint64_t outside = unit(0) - 16384 * kPage;  // beyond the bitmap
  for (std::uint64_t a : {free_unit, above, outside}) {
    SCOPED_TRACE(a);
    const std::string text = std::to_string(a);
    EXPECT_FALSE(bits.isAllocated(a, nullptr));
    EXPECT_EQ("Invalid address: " + text + "\n", messageOf<BadAddressException>([&] { bits.free(a); }));
    EXPECT_EQ("Invalid address: " + text + "\n", messageOf<BadAddressException>([&] { bits.findAllocation(a); }));
    EXPECT_EQ("BitsetAllocator at base " + std::to_string(bits.getBase()) + " invalid address: " + text + "\n",
              messageOf<BadAddressException>([&] { bits.getAllocSize(a); }));
  }
  // A misaligned free is an error too, and changes nothing.
  EXPECT_EQ("Invalid address: " + std::to_string(unit(1) + 50) + "\n",
            messageOf<BadAddressException>([&] { bits.free(unit(1) + 50); }));
  EXPECT_TRUE(bits.isAllocated(unit(1), nullptr));
  EXPECT_EQ(2u, bits.getSpan());
}

}  // namespace
}  // namespace kvl

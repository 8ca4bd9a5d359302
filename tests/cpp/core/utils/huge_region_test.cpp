#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/utils/HugeRegion.hpp"

namespace kvl {
namespace {

// A region is aligned to its length (so that the kernel can back it with
// huge pages), reads as zeros before it is written, and keeps every byte
// written across its whole length, whatever the kernel made of the advice.
TEST(HugeRegion, IsAlignedZeroFilledAndHoldsWhatIsWritten) {
  for (const std::size_t length : {std::size_t{4096}, std::size_t{64} << 10, std::size_t{2} << 20}) {
    SCOPED_TRACE(length);
    HugeRegion region(length);
    ASSERT_EQ(region.size(), length);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(region.data()) % length, 0u);
    for (std::size_t at = 0; at < length; at += 4096) {
      ASSERT_EQ(region.data()[at], std::byte{0});
      ASSERT_EQ(region.data()[at + 4095], std::byte{0});
    }
    for (std::size_t at = 0; at < length; ++at) region.data()[at] = static_cast<std::byte>((at * 131) >> 7);
    for (std::size_t at = 0; at < length; ++at) ASSERT_EQ(region.data()[at], static_cast<std::byte>((at * 131) >> 7));
  }
}

// Mappings made one after another are distinct and each aligned.
TEST(HugeRegion, AlignedMappingsDoNotOverlap) {
  constexpr std::size_t kLength = std::size_t{2} << 20;
  HugeRegion a(kLength);
  HugeRegion b(kLength);
  const auto first = reinterpret_cast<std::uintptr_t>(a.data());
  const auto second = reinterpret_cast<std::uintptr_t>(b.data());
  EXPECT_TRUE(first + kLength <= second || second + kLength <= first);
  std::memset(a.data(), 0x5A, kLength);
  for (std::size_t at = 0; at < kLength; at += 4096) ASSERT_EQ(b.data()[at], std::byte{0});
}

bool isMapped(const std::byte* address) {
  unsigned char resident[1];
  return ::mincore(const_cast<std::byte*>(address), 4096, resident) == 0;
}

// A Reused region that goes is kept, mapped, up to the bound, and the next
// one of its length is that region; one of another length is not; past the
// bound and after releaseKept regions are unmapped. Every byte written to a
// region made again reads back; the ones before the write read as zeros or
// as left (the region was lent meanwhile), never anything else.
TEST(HugeRegion, ReusedRegionsAreKeptUpToTheBoundAndTakenAgain) {
  constexpr std::size_t kLength = std::size_t{2} << 20;
  HugeRegion::releaseKept();
  std::byte* first = nullptr;
  {
    HugeRegion region(kLength, HugeRegion::Reused{});
    first = region.data();
    std::memset(region.data(), 0x3C, kLength);
  }
  EXPECT_EQ(1u, HugeRegion::keptRegions());
  EXPECT_TRUE(isMapped(first));
  {
    // Another length maps anew; a plain region never takes a kept one.
    HugeRegion other(kLength / 2, HugeRegion::Reused{});
    HugeRegion plain(kLength);
    EXPECT_NE(first, other.data());
    EXPECT_NE(first, plain.data());
    EXPECT_EQ(std::byte{0}, plain.data()[0]);
  }
  EXPECT_EQ(2u, HugeRegion::keptRegions());
  {
    HugeRegion again(kLength, HugeRegion::Reused{});
    ASSERT_EQ(first, again.data());
    EXPECT_EQ(1u, HugeRegion::keptRegions());
    for (std::size_t at = 0; at < kLength; at += 4096) {
      ASSERT_TRUE(again.data()[at] == std::byte{0} || again.data()[at] == std::byte{0x3C});
    }
    for (std::size_t at = 0; at < kLength; ++at) again.data()[at] = static_cast<std::byte>(at * 7 >> 3);
    for (std::size_t at = 0; at < kLength; ++at) ASSERT_EQ(again.data()[at], static_cast<std::byte>(at * 7 >> 3));
  }
  HugeRegion::releaseKept();
  EXPECT_EQ(0u, HugeRegion::keptRegions());
  errno = 0;
  EXPECT_FALSE(isMapped(first));
  EXPECT_EQ(ENOMEM, errno);

  // More than the bound going at once: the ones past it are unmapped.
  std::vector<std::unique_ptr<HugeRegion>> many;
  for (std::size_t i = 0; i < HugeRegion::kMaxKept + 2; ++i) {
    many.push_back(std::make_unique<HugeRegion>(kLength, HugeRegion::Reused{}));
  }
  std::vector<std::byte*> addresses;
  for (const auto& region : many) addresses.push_back(region->data());
  many.clear();
  EXPECT_EQ(HugeRegion::kMaxKept, HugeRegion::keptRegions());
  std::size_t mapped = 0;
  for (const std::byte* address : addresses) mapped += isMapped(address) ? 1 : 0;
  EXPECT_EQ(HugeRegion::kMaxKept, mapped);
  HugeRegion::releaseKept();
  for (const std::byte* address : addresses) EXPECT_FALSE(isMapped(address));
}

}  // namespace
}  // namespace kvl

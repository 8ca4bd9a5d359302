#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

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

}  // namespace
}  // namespace kvl

/*
 * Checks the bounded cursor safe_buf_t: advance returns the position before the move, and a step
 * past the end calls an overflow callable. That callable may return or throw; the default one
 * throws BadAddressException, and a read past the end ends the same way.
 */
#include "core/serialization/safe_buf_t.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/utils/Exception.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

TEST(SafeBuf, AdvancesUpToTheEndThenCallsTheCallable) {
  int calls = 0;
  const safe_buf_t::OnOverflow counting = [&] { ++calls; };
  const std::vector<std::byte> data(5);
  safe_buf_t buf(&counting, data.data(), data.data() + data.size());
  EXPECT_EQ(data.data(), buf.advance(2));
  EXPECT_EQ(data.data() + 2, buf.advance(3));
  EXPECT_EQ(0, calls);
  EXPECT_EQ(0u, buf.remaining());
  // An empty step at the very end is still within bounds.
  buf.advance(0);
  EXPECT_EQ(0, calls);
  buf.advance(1);
  EXPECT_EQ(1, calls);
  // A callable that returns lets the cursor go on; it keeps reporting.
  buf.advance(1);
  EXPECT_EQ(2, calls);
}

TEST(SafeBuf, DefaultCallableThrowsBadAddress) {
  const std::vector<std::byte> data(3);
  safe_buf_t buf(data.data(), data.data() + data.size());
  EXPECT_EQ("Invalid address access\n", test::messageOf<BadAddressException>([&] { buf.advance(4); }));
  // The throw leaves the cursor where it was, even though three of the four bytes were there.
  EXPECT_EQ(data.data(), buf.position());
  EXPECT_EQ(13, BadAddressException().getCode());
}

TEST(SafeBuf, ReadsUnalignedLittleEndianValues) {
  const std::vector<std::byte> data = {std::byte{0xAA}, std::byte{0x01}, std::byte{0x02},
                                       std::byte{0x03}, std::byte{0x04}};
  safe_buf_t buf(data.data(), data.data() + data.size());
  EXPECT_EQ(0xAA, buf.read<std::uint8_t>());
  // Starts at offset 1, so the four bytes are not aligned; 01 comes first and is the lowest byte.
  EXPECT_EQ(0x04030201u, buf.read<std::uint32_t>());
  EXPECT_THROW(buf.read<std::uint8_t>(), BadAddressException);
}

}  // namespace
}  // namespace kvl

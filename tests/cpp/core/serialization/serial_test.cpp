/*
 * Covers the serial helpers that append fixed-size values to a byte vector, read them back through
 * a moving position, and take whole records in place. Reads and pops advance the position only on
 * success, so a caller still knows where a failed item starts. The record type o_named shows what
 * pop relies on: a guarded safeSizeOf that measures the record before it is handed out.
 */
#include "core/serialization/serial.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/serialization/SafeSize.hpp"
#include "core/serialization/packed_int.hpp"
#include "core/utils/Exception.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using Bytes = std::vector<std::byte>;

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

TEST(Serial, FixedSizeValuesAreLittleEndianWithoutGaps) {
  Bytes buf;
  serial::write<std::uint8_t>(buf, 0x01);
  serial::write<std::uint16_t>(buf, 0x0302);
  serial::write<std::uint32_t>(buf, 0x07060504);
  serial::write<std::uint64_t>(buf, 0x0F0E0D0C0B0A0908ull);
  serial::write<std::int8_t>(buf, -1);
  EXPECT_EQ(bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xFF}), buf);

  const std::byte* pos = buf.data();
  const std::byte* end = buf.data() + buf.size();
  EXPECT_EQ(0x01, serial::read<std::uint8_t>(pos, end));
  EXPECT_EQ(0x0302, serial::read<std::uint16_t>(pos, end));
  EXPECT_EQ(0x07060504u, serial::read<std::uint32_t>(pos, end));
  EXPECT_EQ(0x0F0E0D0C0B0A0908ull, serial::read<std::uint64_t>(pos, end));
  EXPECT_EQ(-1, serial::read<std::int8_t>(pos, end));
  EXPECT_EQ(end, pos);
}

// A read needs its full width: seven bytes left are not enough for a u64, and the position stays
// at the start of the failed value.
TEST(Serial, ShortReadLeavesThePosition) {
  const Bytes buf(8);
  const std::byte* end = buf.data() + buf.size();
  const std::byte* pos = buf.data();
  serial::read<std::uint64_t>(pos, end);
  EXPECT_EQ(end, pos);

  pos = buf.data() + 1;  // 7 bytes left
  EXPECT_EQ("Not enough bytes to read\n",
            test::messageOf<InternalException>([&] { serial::read<std::uint64_t>(pos, end); }));
  EXPECT_EQ(buf.data() + 1, pos);
  pos = end;
  EXPECT_THROW(serial::read<std::uint8_t>(pos, end), InternalException);
  EXPECT_EQ(end, pos);
}

TEST(Serial, GrowAppendsZeroedRoom) {
  Bytes buf = bytes({9});
  // Points at the first new byte. Further growth of the vector may reallocate it and leave this
  // pointer dangling.
  std::byte* room = serial::grow(buf, 32);
  EXPECT_EQ(33u, buf.size());
  EXPECT_EQ(buf.data() + 1, room);
  EXPECT_EQ(Bytes(32), Bytes(buf.begin() + 1, buf.end()));
}

// A variable-size record: u16 version, u32 id, then a length-prefixed name.
struct o_named {
  // The u16 and the u32, two plus four bytes; the packed length starts right behind them.
  static constexpr std::size_t kFixedSize = 6;

  static std::size_t safeSizeOf(safe_buf_t& buf) {
    const auto size = Foundation::SafeSizeChain<safe_buf_t>(buf, kFixedSize).lengthPrefixed().size();
    // Moves the caller's cursor over the whole record, fixed part included, once the chain has
    // measured it.
    buf.advance(size);
    return size;
  }

  static Bytes make(std::uint32_t id, std::string_view name) {
    Bytes out;
    serial::write<std::uint16_t>(out, 0);
    // The width written follows from the type of id, so changing that parameter would change the
    // record layout.
    serial::write(out, id);
    // The room must match exactly, since spare bytes would stay as zeros behind the name and upset
    // the next record. A name of 200 characters gets 2 + 200 bytes.
    std::byte* at = serial::grow(out, o_packed_int<std::uint32_t, 0>::sizeOf(name.size()) + name.size());
    serial::writeLengthPrefixed(at, name);
    return out;
  }
};

TEST(Serial, PopTakesRecordsInPlace) {
  Bytes buf = o_named::make(7, "first");
  const Bytes second = o_named::make(8, std::string(300, 's'));
  buf.insert(buf.end(), second.begin(), second.end());

  const std::byte* pos = buf.data();
  const std::byte* end = buf.data() + buf.size();
  // The reference points into buf itself, so it is valid only while the vector's storage stays in
  // place.
  const o_named& a = serial::pop<o_named>(pos, end);
  EXPECT_EQ(static_cast<const void*>(buf.data()), static_cast<const void*>(&a));
  // 6 fixed bytes, 1 length byte and 5 characters.
  EXPECT_EQ(buf.data() + 12, pos);
  serial::pop<o_named>(pos, end);
  EXPECT_EQ(end, pos);
}

TEST(Serial, PopOfATruncatedRecordIsBufferUnderflow) {
  const Bytes full = o_named::make(7, std::string(200, 'n'));  // 6 + 2 + 200 bytes
  // Cut inside the fixed part, inside the packed length, inside the bytes.
  for (std::size_t length : {0, 1, 5, 6, 7, 8, 207}) {
    SCOPED_TRACE(length);
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
    const std::byte* pos = cut.data();
    EXPECT_EQ("Buffer underflow\n",
              test::messageOf<InputException>([&] { serial::pop<o_named>(pos, cut.data() + cut.size()); }));
    // The position stays at the start of the truncated record, wherever the cut fell.
    EXPECT_EQ(cut.data(), pos);
  }
}

}  // namespace
}  // namespace kvl

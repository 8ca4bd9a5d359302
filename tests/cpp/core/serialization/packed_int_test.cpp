/*
 * Pins the byte format of o_packed_int: groups of seven bits, most significant group first, with
 * the high bit set on every byte but the last. Fixed byte tables and seeded random values go
 * through encode, sizeOf, value and safeSizeOf, so that writer, reader and measures are held
 * against each other. The form with second parameter 1 needs its own cases, because there the lone
 * byte 7F stands for null. Later tests feed over-long and truncated input, check bounded writes,
 * and cover the string helpers in serial that put a packed length before the text.
 */
#include "core/serialization/packed_int.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/utils/Exception.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using Bytes = std::vector<std::byte>;
using P32 = o_packed_int<std::uint32_t, 0>;
using N32 = o_packed_int<std::uint32_t, 1>;
using P64 = o_packed_int<std::uint64_t, 0>;

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// The result holds exactly the bytes that were encoded, so comparing it with a row checks content
// and length at once.
template <typename Packed, typename T>
Bytes encoded(T value) {
  Bytes out(Packed::kMaxSize + 1, std::byte{0xEE});
  // encode returns the position after its last byte, so the difference is the length: 300 gives 2
  // and leaves 82 2C.
  out.resize(static_cast<std::size_t>(Packed::encode(out.data(), value) - out.data()));
  return out;
}

// The persisted format, both ways: encoding, length, decoding, measuring.
TEST(PackedInt, GoldenEncodings) {
  struct Row {
    std::uint64_t value;
    Bytes bytes;
  };
  // Most rows sit on either side of a length change (127/128, 16383/16384, 2^28-1/2^28). 300 is 2
  // * 128 + 44, hence 82 2C. The top byte holds only the bits left over: 32 bits are 4 * 7 + 4, so
  // the largest 32-bit value starts with 8F, and 64 bits are 9 * 7 + 1, so the largest 64-bit
  // value starts with 81.
  const Row rows[] = {
      {0, bytes({0x00})},
      {127, bytes({0x7F})},
      {128, bytes({0x81, 0x00})},
      {300, bytes({0x82, 0x2C})},
      {16383, bytes({0xFF, 0x7F})},
      {16384, bytes({0x81, 0x80, 0x00})},
      {(1u << 28) - 1, bytes({0xFF, 0xFF, 0xFF, 0x7F})},
      {1u << 28, bytes({0x81, 0x80, 0x80, 0x80, 0x00})},
      {0xFFFFFFFFu, bytes({0x8F, 0xFF, 0xFF, 0xFF, 0x7F})},
      {std::uint64_t{1} << 32, bytes({0x90, 0x80, 0x80, 0x80, 0x00})},
      {0xFFFFFFFFFFFFFFFFull, bytes({0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(row.bytes, encoded<P64>(row.value));
    EXPECT_EQ(row.bytes.size(), P64::sizeOf(row.value));
    EXPECT_EQ(row.value, P64::value(row.bytes.data()));
    EXPECT_EQ(row.bytes.size(), P64::safeSizeOf(row.bytes.data()));
    // Larger values would lose their high bits in the cast and no longer match the row's bytes.
    if (row.value <= 0xFFFFFFFFu) {
      const auto v32 = static_cast<std::uint32_t>(row.value);
      EXPECT_EQ(row.bytes, encoded<P32>(v32));
      EXPECT_EQ(v32, P32::value(row.bytes.data()));
      EXPECT_EQ(row.bytes.size(), P32::safeSizeOf(row.bytes.data()));
      // 127 is the one value here whose nullable encoding differs from the ordinary one; the next
      // test covers it.
      if (v32 != 127) {
        EXPECT_EQ(row.bytes, encoded<N32>(v32));
        EXPECT_EQ(v32, N32::decodeNullable(row.bytes.data()));
      }
    }
  }
}

// 127 is written with an extra leading zero group, 80 7F, which still decodes as 0 * 128 + 127 but
// no longer starts with the null byte.
TEST(PackedInt, NullableFormKeepsTheLoneByte7FForNull) {
  const Bytes seven_f = encoded<N32>(127);
  EXPECT_EQ(bytes({0x80, 0x7F}), seven_f);
  EXPECT_EQ(2u, N32::sizeOf(127));
  EXPECT_FALSE(N32::isNull(seven_f.data()));
  EXPECT_EQ(127u, N32::decodeNullable(seven_f.data()));
  EXPECT_EQ(127u, P32::value(seven_f.data()));  // the ordinary rule reads it too
  EXPECT_EQ(2u, N32::safeSizeOf(seven_f.data()));

  // The 05 after the null byte must not count: the measure stops after one byte.
  const Bytes null = bytes({0x7F, 0x05});
  EXPECT_TRUE(N32::isNull(null.data()));
  EXPECT_EQ(1u, N32::safeSizeOf(null.data()));
  EXPECT_EQ("packed_int unable to decode null\n",
            test::messageOf<InternalException>([&] { N32::decodeNullable(null.data()); }));
}

// Malformed input: over-long encodings are "bad data"; the longest valid
// forms are accepted; decoding keeps only the low bits of too-wide values.
TEST(PackedInt, SafeSizeOfRefusesOverlongEncodings) {
  // Five continuation bytes and a final one make six bytes: one more than a 32-bit integer may
  // take, but well within the ten allowed for 64 bits.
  const Bytes five_continued = bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x00});
  EXPECT_EQ("bad data\n", test::messageOf<InternalException>([&] { P32::safeSizeOf(five_continued.data()); }));
  EXPECT_EQ("bad data\n", test::messageOf<InternalException>([&] { N32::safeSizeOf(five_continued.data()); }));
  EXPECT_EQ(6u, P64::safeSizeOf(five_continued.data()));

  // Leading zero groups are accepted as long as the length limit holds, so this five-byte form of
  // 5 is valid though not the shortest.
  const Bytes four_then_final = bytes({0x80, 0x80, 0x80, 0x80, 0x05});
  EXPECT_EQ(5u, P32::safeSizeOf(four_then_final.data()));
  EXPECT_EQ(5u, P32::value(four_then_final.data()));

  // Eleven bytes in all, one over the 64-bit limit; the ten-byte form below is the longest that
  // passes.
  Bytes ten_continued(10, std::byte{0x80});
  ten_continued.push_back(std::byte{0x00});
  EXPECT_EQ("bad data\n", test::messageOf<InternalException>([&] { P64::safeSizeOf(ten_continued.data()); }));
  Bytes nine_then_final(9, std::byte{0x80});
  nine_then_final.push_back(std::byte{0x01});
  EXPECT_EQ(10u, P64::safeSizeOf(nine_then_final.data()));

  // 35 significant bits in a 32-bit integer: the low 32 bits survive.
  const Bytes too_wide = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
  EXPECT_EQ(0xFFFFFFFFu, P32::value(too_wide.data()));
  // The first group is 0x70 at bit 28, which is 7 * 2^32. It lies wholly above the low 32 bits, so
  // only the final 1 is left.
  const Bytes wider = bytes({0xF0, 0x80, 0x80, 0x80, 0x01});
  EXPECT_EQ(1u, P32::value(wider.data()));
}

// The guarded measure reports a short buffer through its callable before
// touching any byte past the end (the vectors are sized exactly, so the
// sanitizer build catches a stray read).
TEST(PackedInt, GuardedSafeSizeOfStopsAtTheEnd) {
  // A type of its own keeps a report from the cursor apart from the InternalException thrown for
  // bad data.
  struct Overflow {};
  const safe_buf_t::OnOverflow onOverflow = [] { throw Overflow{}; };
  const Bytes full = bytes({0x81, 0x80, 0x00});
  for (std::size_t length = 0; length <= full.size(); ++length) {
    SCOPED_TRACE(length);
    const Bytes data(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
    safe_buf_t buf(&onOverflow, data.data(), data.data() + data.size());
    if (length < full.size()) {
      EXPECT_THROW(P32::safeSizeOf(buf), Overflow);
    } else {
      EXPECT_EQ(3u, P32::safeSizeOf(buf));
      // The guarded measure also consumes: the cursor ends up right behind the integer.
      EXPECT_EQ(data.data() + 3, buf.position());
    }
  }
  // All six bytes are present, so the length limit is reached before the end of the buffer and the
  // error is bad data, not Overflow.
  const Bytes five_continued = bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x00});
  safe_buf_t buf(&onOverflow, five_continued.data(), five_continued.data() + five_continued.size());
  EXPECT_EQ("bad data\n", test::messageOf<InternalException>([&] { P32::safeSizeOf(buf); }));
}

// The bound is exclusive, and write moves the position it is given only on success. A refused
// write leaves both the position and the buffer untouched.
TEST(PackedInt, BoundedWriteChecksBeforeWriting) {
  struct Row {
    std::uint32_t value;
    std::size_t room;
    bool fits;
  };
  // Each value is tried with exactly the room it needs and with one byte less. Even 0 takes a
  // byte, so no room at all is an overflow.
  const Row rows[] = {
      {0, 1, true},      {0, 0, false},     {300, 2, true},
      {300, 1, false},   {16384, 3, true},  {16384, 2, false},
      {0xFFFFFFFFu, 5, true}, {0xFFFFFFFFu, 4, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.value << " in " << row.room);
    Bytes buf(row.room + 1, std::byte{0xEE});  // one guard byte past the bound
    std::byte* at = buf.data();
    const std::byte* end = buf.data() + row.room;
    if (row.fits) {
      P32::write(at, row.value, end);
      EXPECT_EQ(end, at);
      EXPECT_EQ(row.value, P32::value(buf.data()));
      EXPECT_EQ(std::byte{0xEE}, buf.back());
    } else {
      EXPECT_EQ("packed_int overflow\n",
                test::messageOf<InternalException>([&] { P32::write(at, row.value, end); }));
      EXPECT_EQ(buf.data(), at);
      // Comparing the whole buffer shows that no part of the encoding was written before the
      // refusal.
      EXPECT_EQ(Bytes(row.room + 1, std::byte{0xEE}), buf);
    }
  }
}

// Every width round-trips, and the three measures agree.
TEST(PackedInt, RandomValuesRoundTrip) {
  std::mt19937_64 rng(1234);
  for (int i = 0; i < 20000; ++i) {
    // The random shift spreads the values over all bit widths; unshifted 64-bit values would
    // nearly all take nine or ten bytes.
    const std::uint64_t v64 = rng() >> (rng() % 64);
    const Bytes b64 = encoded<P64>(v64);
    ASSERT_EQ(v64, P64::value(b64.data()));
    ASSERT_EQ(b64.size(), P64::safeSizeOf(b64.data()));
    ASSERT_EQ(b64.size(), P64::sizeOf(v64));
    const auto v32 = static_cast<std::uint32_t>(v64);
    const Bytes b32 = encoded<N32>(v32);
    ASSERT_EQ(v32, N32::decodeNullable(b32.data()));
    ASSERT_EQ(b32.size(), N32::safeSizeOf(b32.data()));
  }
}

TEST(PackedInt, LengthPrefixedStrings) {
  struct Row {
    std::string text;
    Bytes head;  // the packed length
  };
  // 200 is 1 * 128 + 72, hence the two-byte head 81 48.
  const Row rows[] = {
      {"", bytes({0x00})},
      {"abc", bytes({0x03})},
      {std::string(127, 'x'), bytes({0x7F})},
      {std::string(200, 'y'), bytes({0x81, 0x48})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.size());
    Bytes expected = row.head;
    for (char c : row.text) expected.push_back(static_cast<std::byte>(c));
    Bytes buf(expected.size());
    EXPECT_EQ(buf.data() + buf.size(), serial::writeLengthPrefixed(buf.data(), row.text));
    EXPECT_EQ(expected, buf);
    EXPECT_EQ(expected.size(), serial::lengthPrefixedSize(buf.data()));
  }
  // 300 fills two of the three bytes; the last must keep its zero.
  Bytes buf(3);
  EXPECT_EQ(buf.data() + 2, serial::writePackedInt(buf.data(), 300));
  EXPECT_EQ(bytes({0x82, 0x2C, 0x00}), buf);
}

// A null pointer becomes 7F and an empty string 00, so the two stay distinct. A text of 127
// characters needs the longer length 80 7F, since a plain 7F would read as null.
TEST(PackedInt, NullableStrings) {
  struct Row {
    const char* text;
    Bytes expected;
  };
  const std::string s127(127, 'z');
  Bytes bytes127 = bytes({0x80, 0x7F});
  bytes127.insert(bytes127.end(), 127, std::byte{'z'});
  const Row rows[] = {
      {nullptr, bytes({0x7F})},
      {"", bytes({0x00})},
      {"hi", bytes({0x02, 'h', 'i'})},
      {s127.c_str(), bytes127},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text ? row.text : "(null)");
    Bytes buf(row.expected.size() + 1, std::byte{0xEE});
    EXPECT_EQ(row.expected.size(), serial::writeNullableString(buf.data(), row.text));
    // The last byte is the guard, so it is left out here and checked on its own.
    EXPECT_EQ(row.expected, Bytes(buf.begin(), buf.end() - 1));
    EXPECT_EQ(std::byte{0xEE}, buf.back());
  }
}

}  // namespace
}  // namespace kvl

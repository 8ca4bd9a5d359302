#include "core/utils/base32.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kvl {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Decodes into a heap buffer of exactly `capacity` bytes (the sanitizer build
// reports any write past it) and returns the bytes counted by the result.
Bytes decode(const char* text, std::size_t capacity) {
  auto buffer = std::make_unique<std::uint8_t[]>(capacity);
  const std::size_t count = base32Decode(text, buffer.get(), capacity);
  EXPECT_LE(count, capacity);
  return Bytes(buffer.get(), buffer.get() + count);
}

TEST(Base32Encode, Rfc4648VectorsWithoutFill) {
  struct Vector {
    const char* data;
    const char* text;
  };
  const Vector vectors[] = {
      {"", ""},           {"f", "MY"},           {"fo", "MZXQ"},        {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.data);
    const std::string data = v.data;
    std::string text(data.size() * 8 / 5 + 2, '#');
    const std::size_t count = base32Encode(data.data(), data.size(), text.data());
    EXPECT_EQ(std::string(v.text).size(), count);
    EXPECT_EQ(std::string(v.text) + '\0', text.substr(0, count + 1));
  }
  char text[2] = {'#', '#'};
  EXPECT_EQ(0u, base32Encode(nullptr, 5, text));
  EXPECT_EQ('\0', text[0]);
  EXPECT_EQ('#', text[1]);
}

TEST(Base32Encode, EveryCharacterOfTheAlphabet) {
  // 20 bytes whose 5-bit groups count 0 to 31.
  std::vector<std::uint8_t> data(20, 0);
  for (unsigned group = 0; group < 32; ++group) {
    for (unsigned bit = 0; bit < 5; ++bit) {
      if (group & (0x10u >> bit)) {
        const unsigned position = group * 5 + bit;
        data[position / 8] |= static_cast<std::uint8_t>(0x80u >> (position % 8));
      }
    }
  }
  char text[33];
  ASSERT_EQ(32u, base32Encode(data.data(), data.size(), text));
  EXPECT_STREQ("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", text);
}

TEST(Base32Decode, CountsEveryByteTouched) {
  struct Case {
    const char* text;
    Bytes bytes;
  };
  const Case cases[] = {
      {"MZXW6YTBOI", bytesOf(std::string("foobar\0", 7))},
      {"MZXW6YTB", bytesOf("fooba")},
      {"MY", {'f', 0}},
      {"MZXW6YTBOI=XX", bytesOf(std::string("foobar\0", 7))},  // stops at the fill character
      {"MZXW6===", {'f', 'o', 'o', 0}},
      {"!", {0}},                                             // first character invalid
      {"mzxw6ytb", {0}},                                      // lower case is not accepted
      {"A1", {0}},                                            // nor the digit 1
      {"MZXW6YTB0", bytesOf(std::string("fooba\0", 6))},      // nor 0: a byte was begun after B
      {"7", {0xf8}},                                          // leftover bits kept as given
      {"77", {0xff, 0xc0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.bytes, decode(c.text, 64));
  }
}

TEST(Base32Decode, EmptyOrNullTextWritesNothing) {
  std::uint8_t out[2] = {0xaa, 0xaa};
  EXPECT_EQ(0u, base32Decode(nullptr, out, 2));
  EXPECT_EQ(0u, base32Decode("", out, 2));
  EXPECT_EQ(0xaa, out[0]);
}

// Encoding then decoding gives the bytes back, followed by one zero byte when
// the last group is partial; with any smaller capacity the decoder writes
// exactly the leading bytes of that result.
TEST(Base32Decode, RoundTripAndEveryCapacity) {
  std::mt19937 random(7);
  for (std::size_t length = 1; length <= 41; ++length) {
    Bytes data(length);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    std::string text(length * 8 / 5 + 2, '\0');
    base32Encode(data.data(), length, text.data());

    Bytes expected = data;
    if (length % 5 != 0) expected.push_back(0);
    SCOPED_TRACE(text.c_str());
    for (std::size_t capacity = 0; capacity <= expected.size() + 1; ++capacity) {
      const std::size_t kept = std::min(capacity, expected.size());
      ASSERT_EQ(Bytes(expected.begin(), expected.begin() + kept), decode(text.c_str(), capacity))
          << "capacity " << capacity;
    }
  }
}

TEST(Base32Decode, StopsAtTheCapacity) {
  struct Case {
    const char* text;
    std::size_t capacity;
    Bytes bytes;
  };
  const Case cases[] = {
      {"MZXW6YTBOI", 6, bytesOf("foobar")},
      {"MZXW6YTBOI", 1, bytesOf("f")},
      {"MZXW6YTBOI", 0, {}},
      {"!", 0, {}},
      {"MZXW6YTB!", 5, bytesOf("fooba")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " capacity " << c.capacity);
    EXPECT_EQ(c.bytes, decode(c.text, c.capacity));
  }
  // With nothing to write, the buffer may be null.
  EXPECT_EQ(0u, base32Decode("MZXW6YTBOI", nullptr, 0));
}

}  // namespace
}  // namespace kvl

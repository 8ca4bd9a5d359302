// Object ids: the byte and text forms, refusal of malformed texts (which
// come from users), ordering, and random round trips and random texts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/utils/Exception.hpp"
#include "core/utils/base32.hpp"
#include "object_model/object/ObjectId.hpp"
#include "support/throws.hpp"

namespace kvl::object_model {
namespace {

using test::messageOf;

std::string textOf(const std::vector<std::uint8_t>& bytes) {
  std::string text((bytes.size() * 8 + 4) / 5 + 1, '\0');
  text.resize(base32Encode(bytes.data(), bytes.size(), text.data()));
  return text;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) {
  std::vector<std::uint8_t> bytes(40);
  bytes.resize(base32Decode(text.c_str(), bytes.data(), bytes.size()));
  return bytes;
}

// Eight bytes of UUID 1, then `tail`.
std::vector<std::uint8_t> withUUID(std::vector<std::uint8_t> tail) {
  tail.insert(tail.begin(), 8, 0);
  tail[0] = 1;
  return tail;
}

TEST(ObjectId, TheByteAndTextFormsOfKnownIds) {
  const ObjectId id{1, 1, 13};
  const std::string text = id.toString();
  EXPECT_EQ(text, "AEAAAAAAAAAAAAIN");
  EXPECT_EQ(bytesOf(text), withUUID({0x01, 0x0D}));
  char buffer[ObjectId::kTextBufferSize];
  EXPECT_EQ(id.toBase32(buffer), 16u);
  EXPECT_STREQ(buffer, "AEAAAAAAAAAAAAIN");
  EXPECT_EQ(ObjectId::fromBase32(text.c_str()), id);

  const ObjectId wide{0x0102030405060708, 0x12345678 << 14 | 0x3FFF, 254};
  const auto bytes = bytesOf(wide.toString());
  // The decoded length may count one partly filled byte more.
  ASSERT_GE(bytes.size(), 2u);
  const std::size_t classAt = bytes.size() - (bytes.size() * 8 % 5 == 0 ? 2 : 3);
  EXPECT_EQ(bytes[classAt], 0x81);
  EXPECT_EQ(bytes[classAt + 1], 0x7E);
  EXPECT_EQ(ObjectId::fromBase32(wide.toString().c_str()), wide);

  // The longest id: 20 bytes, 32 characters.
  const ObjectId longest{~0ull, ~0ull, 255};
  EXPECT_EQ(longest.toString().size(), 32u);
  EXPECT_EQ(ObjectId::fromBase32(longest.toString().c_str()), longest);
}

TEST(ObjectId, MalformedTextsGiveNullOrTheirErrors) {
  const std::string good = ObjectId{1, 1, 13}.toString();
  std::string lower = good;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));

  // bad data: eight bytes of UUID, then fifteen bytes with the continuation
  // bit: 23 bytes, 37 characters; one character less is still decoded.
  const std::string overlong = textOf(withUUID(std::vector<std::uint8_t>(15, 0xFF)));
  ASSERT_EQ(overlong.size(), 37u);

  const struct {
    std::string text;
    const char* outcome;  // "null", or the error's message
  } rows[] = {
      {good, "ok"},
      {lower, "null"},
      {"", "null"},
      {"AEAAAAAAAAAAAA", "null"},                                   // 9 bytes
      {good + "=", "ok"},                                           // decoding stops at "="
      // The partly filled last byte of a text is left over and allowed; a
      // byte more is not.
      {textOf(withUUID({0x01, 0x0D, 0x00})), "null"},
      {textOf(withUUID({0x01, 0x0D, 0x00, 0x00})), "null"},
      {textOf(withUUID({0x81})), "Invalid UUID\n"},                 // address runs out
      {textOf(withUUID({0x01, 0x81})), "Invalid UUID\n"},           // storage class runs out
      {textOf(withUUID(std::vector<std::uint8_t>(11, 0x81))), "bad data\n"},
      {textOf(withUUID({0x01, 0x81, 0x81, 0x81, 0x81, 0x81, 0x01})), "bad data\n"},
      {overlong, "null"},                                           // refused before decoding
      {overlong.substr(0, 36), "bad data\n"},                       // decoded
      {textOf(withUUID({0x01, 0x00})), "null"},                     // storage class 0
      {textOf({0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x0D}), "null"},       // UUID 0
      {textOf(withUUID({0x00, 0x0D})), "null"},                     // address 0
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const std::string outcome = row.outcome;
    if (outcome == "ok" || outcome == "null") {
      const ObjectId id = ObjectId::tryFromBase32(row.text.c_str());
      EXPECT_EQ(id.isNull(), outcome == "null");
      if (outcome == "null") {
        EXPECT_EQ(messageOf<InputException>([&] { ObjectId::fromBase32(row.text.c_str()); }),
                  "Invalid UUID: " + row.text + "\n");
      } else {
        EXPECT_EQ(ObjectId::fromBase32(row.text.c_str()), (ObjectId{1, 1, 13}));
      }
    } else if (outcome == "bad data\n") {
      EXPECT_EQ(messageOf<InternalException>([&] { ObjectId::tryFromBase32(row.text.c_str()); }), outcome);
      EXPECT_EQ(messageOf<InternalException>([&] { ObjectId::fromBase32(row.text.c_str()); }), outcome);
    } else {
      EXPECT_EQ(messageOf<InputException>([&] { ObjectId::tryFromBase32(row.text.c_str()); }), outcome);
      EXPECT_EQ(messageOf<InputException>([&] { ObjectId::fromBase32(row.text.c_str()); }), outcome);
    }
  }
  EXPECT_TRUE(ObjectId::tryFromBase32(nullptr).isNull());
}

TEST(ObjectId, OrderIsLexicographicAndUnsigned) {
  const ObjectId ids[] = {
      {1, 5, 13}, {1, 5, 21}, {1, 6, 1}, {1, 1ull << 63, 13}, {2, 1, 1}, {1ull << 63, 0, 0}, {~0ull, 1, 1},
  };
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    for (std::size_t j = 0; j < std::size(ids); ++j) {
      EXPECT_EQ(ids[i] < ids[j], i < j) << i << " " << j;
      EXPECT_EQ(ids[i] <= ids[j], i <= j) << i << " " << j;
      EXPECT_EQ(ids[i] > ids[j], i > j) << i << " " << j;
      EXPECT_EQ(ids[i] == ids[j], i == j) << i << " " << j;
      EXPECT_EQ(ids[i] != ids[j], i != j) << i << " " << j;
    }
  }
}

// Random ids round-trip through their text; random texts (valid characters,
// invalid ones, any length up to 40) give an id, null or one of the two
// errors, and an id they give prints back to a text that parses to it.
TEST(ObjectId, RandomIdsRoundTripAndRandomTextsAreReadSafely) {
  std::mt19937_64 random(2028);
  for (int round = 0; round < 20000; ++round) {
    const ObjectId id{random() >> (random() % 64), random() >> (random() % 64), static_cast<std::uint8_t>(random())};
    if (id.isNull()) {
      EXPECT_TRUE(ObjectId::tryFromBase32(id.toString().c_str()).isNull());
      continue;
    }
    ASSERT_EQ(ObjectId::fromBase32(id.toString().c_str()), id) << id.toString();
  }
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  for (int round = 0; round < 50000; ++round) {
    std::string text(random() % 41, 'A');
    for (char& c : text) {
      const auto pick = random() % 40;
      c = pick < 32 ? alphabet[pick] : "a=1890 \x7f"[pick - 32];
    }
    try {
      const ObjectId id = ObjectId::tryFromBase32(text.c_str());
      if (!id.isNull()) {
        ASSERT_EQ(ObjectId::fromBase32(id.toString().c_str()), id) << text;
      }
      if (text.size() > 36) {
        ASSERT_TRUE(id.isNull()) << text;
      }
    } catch (const InputException& e) {
      ASSERT_EQ(e.getMessage(), "Invalid UUID\n") << text;
    } catch (const InternalException& e) {
      ASSERT_EQ(e.getMessage(), "bad data\n") << text;
    }
  }
}

}  // namespace
}  // namespace kvl::object_model

/*
 * Checks SHA-256 hashing and the handling of byte sequences made of 32-byte blobs, the size of one
 * digest. Hashes are turned into lower-case hex and compared with known digests, for whole
 * messages and for digests appended to a vector. Sorting is compared with std::sort on the same
 * blobs, joined back into one flat sequence. Sequences whose length is no multiple of 32 must be
 * refused with an exception, both by the sort and by the blob view.
 */
#include "core/utils/sha256.hpp"

#include "core/utils/Exception.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kvl {
namespace {

std::string toHex(const std::uint8_t* bytes, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    // The high half of the byte comes first, so 0xba becomes "ba".
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xf];
  }
  return text;
}

std::string sha256Hex(const std::string& message) {
  std::uint8_t digest[kSha256DigestSize];
  sha256(message.data(), message.size(), digest);
  return toHex(digest, sizeof(digest));
}

TEST(Sha256, StandardVectors) {
  struct Vector {
    std::string message;
    const char* digest;
  };
  // The 56-byte message needs a second block, since 56 + 1 + 8 bytes of padding exceed 64. The
  // million letters fill exactly 15625 blocks, which leaves the padding a block of its own.
  const Vector vectors[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector& v : vectors) {
    // Cut to 60 characters so that a failure does not print a million letters.
    SCOPED_TRACE(v.message.substr(0, 60));
    EXPECT_EQ(v.digest, sha256Hex(v.message));
  }
  std::uint8_t digest[kSha256DigestSize];
  // A null pointer is accepted with length zero and hashes like the empty message in row 1.
  sha256(nullptr, 0, digest);
  EXPECT_EQ(vectors[1].digest, toHex(digest, sizeof(digest)));
}

// Lengths around the point where the 8-byte bit count no longer fits in the
// last block. Message byte i is (7i + 3) mod 256; digests from a reference
// implementation.
TEST(Sha256, PaddingBoundaries) {
  struct Vector {
    std::size_t length;
    const char* digest;
  };
  // Padding adds at least one marker byte and the 8-byte count: 55 + 9 = 64 still fits one block,
  // 56 spills into a second. Likewise 119 + 9 = 128 fills two blocks and 120 needs a third.
  const Vector vectors[] = {
      {55, "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
      {56, "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
      {63, "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
      {64, "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
      {119, "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
      {120, "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.length);
    std::string message(v.length, '\0');
    for (std::size_t i = 0; i < v.length; ++i) {
      // The mask wraps the value into one byte: i = 36 gives 255 and i = 37 gives 262, stored as
      // 6.
      message[i] = static_cast<char>((i * 7 + 3) & 0xff);
    }
    EXPECT_EQ(v.digest, sha256Hex(message));
  }
}

TEST(Sha256, AppendKeepsTheVectorAndMayHashItsOwnBytes) {
  const std::vector<std::uint8_t> abc = {'a', 'b', 'c'};
  std::vector<std::uint8_t> out = {1, 2};
  appendSha256(abc, out);
  ASSERT_EQ(34u, out.size());
  EXPECT_EQ(1, out[0]);
  EXPECT_EQ(2, out[1]);
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", toHex(out.data() + 2, 32));

  // The range is the vector's own content: hashed as it was before growing.
  std::vector<std::uint8_t> self = abc;
  // Asks to drop spare capacity, so that appending 32 bytes most likely moves the storage. Code
  // that grew the vector first and then read the input through old pointers would fail here.
  self.shrink_to_fit();
  appendSha256(self, self);
  ASSERT_EQ(35u, self.size());
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", toHex(self.data() + 3, 32));
}

using Blob = std::array<std::uint8_t, 32>;

std::vector<std::uint8_t> concatenate(const std::vector<Blob>& blobs) {
  std::vector<std::uint8_t> bytes;
  for (const Blob& blob : blobs) bytes.insert(bytes.end(), blob.begin(), blob.end());
  return bytes;
}

TEST(SortBlobs32, SwapsTwoBlobsOutOfOrder) {
  Blob small{}, large{};
  small.fill(0x7f);
  large.fill(0x7f);
  large[31] = 0x80;  // differs in the last byte only, above 0x7f when unsigned
  // Signed bytes would put 0x80 (-128) before 0x7f, and a comparison ending before byte 31 would
  // see equal blobs. Either mistake leaves this input unswapped.
  std::vector<std::uint8_t> bytes = concatenate({large, small});
  sortBlobs32(bytes);
  EXPECT_EQ(concatenate({small, large}), bytes);
}

// Randomized against std::sort of the blobs as arrays of unsigned bytes.
// Blobs share long prefixes (bytes drawn from a small set) so that the order
// is often decided late; duplicates occur too.
TEST(SortBlobs32, MatchesStandardSortOfTheBlobs) {
  // The fixed seed repeats the same blobs on every run, so the round number in a failure is enough
  // to find the case.
  std::mt19937 random(20240611);
  const std::uint8_t values[] = {0x00, 0x01, 0x7f, 0x80, 0xff};
  for (int round = 0; round < 200; ++round) {
    // Gives 0 to 11 blobs, so empty and single-blob input are covered too.
    std::vector<Blob> blobs(random() % 12);
    for (Blob& blob : blobs) {
      const std::size_t free = random() % 33;  // leading bytes kept equal (0x80)
      for (std::size_t i = 0; i < 32; ++i) {
        // With free = 3 the first 29 bytes are 0x80 and the last 3 are drawn; with free = 0 the
        // whole blob is 0x80, which yields duplicates.
        blob[i] = i < 32 - free ? 0x80 : values[random() % 5];
      }
    }
    std::vector<std::uint8_t> bytes = concatenate(blobs);
    sortBlobs32(bytes);
    std::sort(blobs.begin(), blobs.end());
    ASSERT_EQ(concatenate(blobs), bytes) << "round " << round;
  }
}

TEST(SortBlobs32, RefusesLengthsThatAreNotMultiplesOf32) {
  for (std::size_t length : {1u, 31u, 33u, 63u, 65u}) {
    SCOPED_TRACE(length);
    std::vector<std::uint8_t> bytes(length);
    // Descending bytes make an early sort visible: at length 65 the two full blobs start with 255
    // and 223 and would be swapped before the refusal.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(255 - i);
    const std::vector<std::uint8_t> before = bytes;
    try {
      sortBlobs32(bytes);
      ADD_FAILURE() << "no exception";
    } catch (const InternalException& e) {
      EXPECT_EQ("Invalid size of the byte sequence\n", e.getMessage());
    }
    EXPECT_EQ(before, bytes);
  }
  std::vector<std::uint8_t> empty;
  EXPECT_NO_THROW(sortBlobs32(empty));
}

TEST(BlobSequence, ViewsConsecutiveBlobs) {
  std::vector<std::uint8_t> bytes(96);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  const BlobSequence<32> blobs(bytes.data(), bytes.data() + bytes.size());
  ASSERT_EQ(3u, blobs.size());
  // Compares addresses, not contents: the sequence points into the caller's bytes, which must
  // outlive it.
  EXPECT_EQ(bytes.data() + 64, blobs[2]);
  EXPECT_THROW((BlobSequence<32>(bytes.data(), bytes.data() + 95)), InternalException);
}

}  // namespace
}  // namespace kvl

#include "core/utils/hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace kvl {
namespace {

// Bytes with the high bit set in most positions, so that a tail byte read as
// signed would change the result.
constexpr std::uint8_t kPattern[16] = {0xf1, 0x16, 0x3b, 0x60, 0x85, 0xaa, 0xcf, 0xf4,
                                       0x19, 0x3e, 0x63, 0x88, 0xad, 0xd2, 0xf7, 0x1c};

// Expected values from an independent transcription of the published
// algorithm, run over the leading `length` bytes of kPattern.
struct MurmurVector {
  std::size_t length;
  std::uint64_t seed;
  std::uint64_t hash;
};

constexpr MurmurVector kMurmurVectors[] = {
    {0, 0x0ULL, 0x0000000000000000ULL},
    {1, 0x0ULL, 0x11c8e2b7fedcedc7ULL},
    {2, 0x0ULL, 0x4dc46ad2f05d8e26ULL},
    {3, 0x0ULL, 0xb66bdfb82f3bf897ULL},
    {4, 0x0ULL, 0x25270d6712b25117ULL},
    {5, 0x0ULL, 0xce5c0eb6dae128fbULL},
    {6, 0x0ULL, 0x1f1d8ee812e36bc1ULL},
    {7, 0x0ULL, 0x8530e0c7f746927aULL},
    {8, 0x0ULL, 0x76ab15e060bc5532ULL},
    {9, 0x0ULL, 0xf9f4ff9ac0a48932ULL},
    {16, 0x0ULL, 0x61dce6c4a4d7b277ULL},
    // The seed of a dict or set item: type code 7 XOR 0x9e3779b9.
    {0, 0x9e3779beULL, 0x34bd4e078235a0ecULL},
    {1, 0x9e3779beULL, 0x3c9b1b9143363ebfULL},
    {2, 0x9e3779beULL, 0x175d33395e5a3e6eULL},
    {3, 0x9e3779beULL, 0x68720ce374015a98ULL},
    {4, 0x9e3779beULL, 0x1a0bb0a6c25896d6ULL},
    {5, 0x9e3779beULL, 0x91538045d9cb7a42ULL},
    {6, 0x9e3779beULL, 0x6935b9013ea92d59ULL},
    {7, 0x9e3779beULL, 0x2cb4c5d1916ade74ULL},
    {8, 0x9e3779beULL, 0x3351dc139edd05adULL},
    {9, 0x9e3779beULL, 0xe3fb4baae8f48ca5ULL},
    {16, 0x9e3779beULL, 0xa6adbf8ef93c4086ULL},
    // A seed using all 64 bits.
    {0, 0x123456789abcdefULL, 0x1b8d96b11cf99946ULL},
    {1, 0x123456789abcdefULL, 0xfacb87b22805faf5ULL},
    {2, 0x123456789abcdefULL, 0xcf949fcd5bfca2d5ULL},
    {3, 0x123456789abcdefULL, 0x7a0f321c68f60226ULL},
    {4, 0x123456789abcdefULL, 0x15159893d2341ed3ULL},
    {5, 0x123456789abcdefULL, 0x57d06673263fbd6cULL},
    {6, 0x123456789abcdefULL, 0x2210bbc88213b72aULL},
    {7, 0x123456789abcdefULL, 0xd94310606cc83fb9ULL},
    {8, 0x123456789abcdefULL, 0xd0da2c8a731f01e6ULL},
    {9, 0x123456789abcdefULL, 0x86a9639172ace33bULL},
    {16, 0x123456789abcdefULL, 0x8802b08732e8f663ULL},
};

TEST(MurmurHash64A, KnownVectorsAtEveryAlignment) {
  for (const MurmurVector& v : kMurmurVectors) {
    SCOPED_TRACE(testing::Message() << "length " << v.length << " seed " << std::hex << v.seed);
    // Copies at each offset within a word: blocks must be read without
    // assuming alignment (the sanitizer build reports misaligned loads).
    for (std::size_t offset = 0; offset < 8; ++offset) {
      std::vector<std::uint8_t> storage(offset + v.length + 1);
      std::memcpy(storage.data() + offset, kPattern, v.length);
      EXPECT_EQ(v.hash, murmurHash64A(storage.data() + offset, v.length, v.seed));
    }
  }
  EXPECT_EQ(0u, murmurHash64A(nullptr, 0, 0));
}

// The comparing pass gives murmurHash64A's value whatever the length
// (whole blocks, a shorter last block, a tail of bytes) and alignment, and
// marks exactly the 64-byte blocks that differ, however few bytes differ in
// them and wherever they lie.
TEST(MurmurHash64A, ComparingPassHashesAndFindsTheDifferingBlocks) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 400; ++round) {
    const std::size_t length = round < 40 ? static_cast<std::size_t>(round) : rng() % 17000;
    const std::size_t offset = rng() % 8;
    std::vector<std::uint8_t> data(offset + length + 1), other(offset + length + 1);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    std::memcpy(other.data(), data.data(), data.size());
    std::vector<bool> expected((length + kHashCompareBlock - 1) / kHashCompareBlock);
    for (int changes = static_cast<int>(rng() % 6); changes > 0 && length > 0; --changes) {
      const std::size_t at = rng() % length;
      const std::size_t run = 1 + rng() % (rng() % 3 == 0 ? 300 : 3);
      for (std::size_t i = at; i < std::min(length, at + run); ++i) {
        other[offset + i] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        expected[i / kHashCompareBlock] = true;
      }
    }
    const std::uint64_t seed = rng();
    std::vector<std::uint64_t> differs((length + 64 * kHashCompareBlock - 1) / (64 * kHashCompareBlock) + 1, ~0ULL);
    const std::uint64_t hash =
        murmurHash64AComparing(data.data() + offset, other.data() + offset, length, seed, differs.data());
    ASSERT_EQ(murmurHash64A(data.data() + offset, length, seed), hash) << "length " << length;
    for (std::size_t block = 0; block < expected.size(); ++block) {
      ASSERT_EQ(expected[block], ((differs[block / 64] >> (block % 64)) & 1) != 0)
          << "length " << length << ", block " << block;
    }
  }
}

TEST(Fnv1a64, KnownValues) {
  EXPECT_EQ(0xe71fa2190541574bULL, fnv1a64("abc", 3));
  EXPECT_EQ(0xcbf29ce484222325ULL, fnv1a64(nullptr, 0));
  EXPECT_EQ(0x2515aba428bcc0e2ULL, fnv1a64("kovrel", 6));
}

TEST(Fnv1aHash, IntegersHashTheirLittleEndianBytesAtTheirWidth) {
  const Fnv1aHash hash;
  // Expected values: FNV-1a 64 of the key's bytes, computed independently.
  EXPECT_EQ(0x0c6d4496e17859d5ULL, hash(std::uint64_t{0x0102030405060708ULL}));
  EXPECT_EQ(0x0a638807b6c84980ULL, hash(std::uint16_t{0xbeef}));
  EXPECT_EQ(0x7053767088d9a6c0ULL, hash(std::int32_t{-2}));
  EXPECT_EQ(0xaf643d4c8602915fULL, hash(std::uint8_t{0x80}));
  EXPECT_EQ(0xaf643d4c8602915fULL, hash(static_cast<signed char>(-128)));
  EXPECT_NE(hash(std::uint32_t{1}), hash(std::uint64_t{1}));
}

TEST(Fnv1aHash, StringsHashTheirBytes) {
  const Fnv1aHash hash;
  EXPECT_EQ(0xe71fa2190541574bULL, hash(std::string("abc")));
  EXPECT_EQ(0xe71fa2190541574bULL, hash("abc"));
  // Embedded zero bytes are part of the key.
  EXPECT_NE(hash(std::string("a\0b", 3)), hash(std::string("a")));
}

TEST(Fnv1aHash, ServesAsTheHashOfStandardMaps) {
  std::unordered_map<std::uint64_t, int, Fnv1aHash> byNumber;
  std::unordered_map<std::string, int, Fnv1aHash> byName;
  for (int i = 0; i < 1000; ++i) {
    byNumber[static_cast<std::uint64_t>(i) << 32] = i;
    byName["name" + std::to_string(i)] = i;
  }
  ASSERT_EQ(1000u, byNumber.size());
  ASSERT_EQ(1000u, byName.size());
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(i, byNumber.at(static_cast<std::uint64_t>(i) << 32));
    EXPECT_EQ(i, byName.at("name" + std::to_string(i)));
  }
}

}  // namespace
}  // namespace kvl

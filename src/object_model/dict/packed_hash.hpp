// The hash scheme shared by the packed dict (o_dict) and set (o_set): one
// implementation, run with the container's failure texts. See o_dict.hpp for
// the image format. Internal to the two containers and to the writers from
// Python values, which pass their own texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "object_model/tuple/o_tuple_item.hpp"

namespace kvl::object_model::packed {

// Failure texts of one container flavour.
struct HashTexts {
  const char* unsupported;          // unknown item kind
  const char* blockSize;            // "<what> exceeds uint32 range": the pairs (items) block
  const char* blockOverflow;        // 64-bit wrap of the block sum
  const char* blockOffset;          // "<what> offset exceeds ...": the last pair (item)
  const char* entryOffset;          // one pair (item) offset
  const char* entrySetter;          // fixed text of the pair (item) entry setter
  const char* bucketSize;           // the bucket area
  const char* bucketKeySize;        // one key (item) in a bucket
  const char* bucketValueSize;      // one value in a bucket (dicts)
  const char* bucketBlockOverflow;  // 64-bit wrap of the bucket total
  const char* bucketElementsOverflow;
  const char* bucketBlockOffset;  // the bucket area as a whole
  const char* bucketOffset;       // one bucket
  const char* bucketSetter;       // fixed text of the bucket entry setter
  const char* growth;             // bucket growth beyond 32 bits
  const char* bucketElementsSize; // sets: one bucket's item bytes
  const char* changed;            // measure and write disagree
};

extern const HashTexts kDictTexts;
extern const HashTexts kSetTexts;

// One pair of a dict, or one item of a set (value unused).
struct HashEntry {
  o_tuple_item::Element key;
  o_tuple_item::Element value;
};

// Layout of a stored image, checked against the bytes it may use.
struct HashLayout {
  std::uint32_t count = 0;
  std::uint32_t blockBytes = 0;   // P
  std::uint32_t bucketBytes = 0;  // K
  std::uint64_t slots = 0;        // S
  const std::byte* block = nullptr;
  const std::byte* index = nullptr;
  const std::byte* buckets = nullptr;
  const std::byte* end = nullptr;

  const std::byte* blockEnd() const noexcept { return block + blockBytes; }
  // Little-endian u32 entry of the slot (slot < slots).
  std::uint32_t entry(std::uint64_t slot) const noexcept {
    const std::byte* at = index + 4 * slot;
    return std::uint32_t{std::to_integer<std::uint8_t>(at[0])} | std::uint32_t{std::to_integer<std::uint8_t>(at[1])} << 8 |
           std::uint32_t{std::to_integer<std::uint8_t>(at[2])} << 16 |
           std::uint32_t{std::to_integer<std::uint8_t>(at[3])} << 24;
  }
};

inline constexpr std::uint32_t kBucketBit = 0x80000000U;

std::uint64_t hashIndexSize(std::uint64_t count) noexcept;
std::uint32_t checkedUint32Size(std::uint64_t value, const char* what);
std::uint32_t checkedHashIndexOffset(std::uint64_t value, const char* what);

// Header varints: N, P, K. Returns the address after them.
std::byte* writeHeader(std::byte* dest, std::uint32_t count, std::uint32_t blockBytes, std::uint32_t bucketBytes);
// "Packed image runs past its end" when the image does not fit in limit.
HashLayout readLayout(const std::byte* image, const std::byte* limit);

std::uint64_t measureBlock(std::span<const HashEntry> entries, bool pairs, const HashTexts& texts);
std::uint64_t measureBuckets(std::span<const HashEntry> entries, std::uint64_t slots, bool pairs,
                             const HashTexts& texts);
std::uint64_t measureImage(std::span<const HashEntry> entries, bool pairs, const HashTexts& texts);
// Writes the whole image (measured again here). Returns its end.
std::byte* writeImage(std::byte* dest, std::span<const HashEntry> entries, bool pairs, const HashTexts& texts);
// The final step over a written header and block: the index at `index`, the
// buckets after it; fails with texts.changed unless exactly `bucketBytes`
// bucket bytes come out.
void finishConstruction(std::byte* image, std::byte* index, std::uint32_t blockBytes, std::uint64_t slots,
                        std::uint32_t bucketBytes, bool pairs, const HashTexts& texts);

// Lookup of `key`: for a dict the address of its value item, for a set the
// address of the item; null when absent. A hit in a collision bucket whose
// value is a nested image (which may hold embedded children, listed by their
// place in the block) is mapped back to the pair in the block.
const std::byte* lookup(const HashLayout& layout, const o_tuple_item::Element& key, bool pairs,
                             const HashTexts& texts);

// Walks a whole stored image and fails on anything outside it; its size.
std::uint64_t validateImage(const std::byte* image, const std::byte* limit, bool pairs);

// Size of one pair (key and value) or item at `at`, all before limit.
std::uint64_t entrySize(const std::byte* at, const std::byte* limit, bool pairs);

}  // namespace kvl::object_model::packed

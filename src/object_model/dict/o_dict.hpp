// o_dict: the packed, immutable hash dict of immutable records (EMBEDDED_DICT
// items and the extra pairs of a field map). o_set (set/o_set.hpp) is the
// same scheme over single items.
//
// Image (persisted; offsets from the image start; varints as in
// tuple/o_tuple_item.hpp; u32 little-endian, unaligned):
//   varint N       number of pairs
//   varint P       byte size of the pairs block
//   varint K       byte size of the bucket area
//   pairs block    N pairs (key item, then value item) at h = vsize(N)+vsize(P)+vsize(K)
//   hash index     S u32 entries at h + P; S = 0 for N = 0, else the least
//                  power of two >= 2N
//   bucket area    K bytes at h + P + 4S
// Entry 0: empty slot. 1..0x7FFFFFFF: one pair at block offset entry - 1.
// High bit set: a collision bucket at bucket offset (entry & 0x7FFFFFFF) - 1;
// 0x80000000 itself only exists while the index is built. A pair lies in
// slot hash(key) % S, no probing. A dict bucket is two o_tuple<1> (keys, then
// values) of every pair of the slot, copied, in block order; buckets follow
// in ascending slot order.
//
// Images are written once, into a buffer of the measured size, and read in
// place. Readers take `limit`, the end of the bytes they may touch; a header,
// entry or item that points past it fails ("Packed image runs past its end").
// Stateless: safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "object_model/dict/packed_hash.hpp"
#include "object_model/tuple/o_tuple_item.hpp"

namespace kvl::object_model {

// Unique keys (by packed hash and equality) kept in insertion order; the
// input of measuring and writing a whole packed dict or set.
class PackedHashBuilder {
public:
  explicit PackedHashBuilder(const packed::HashTexts& texts) noexcept : m_texts(&texts) {}
  // Adds the pair unless an equal key is present; true when added.
  bool tryInsert(const o_tuple_item::Element& key, const o_tuple_item::Element& value = {});
  // Adds the pair, replacing the value of an equal key in its place.
  void insertOrAssign(const o_tuple_item::Element& key, const o_tuple_item::Element& value = {});
  // Removes the pair of an equal key, if any.
  void erase(const o_tuple_item::Element& key);
  std::size_t size() const noexcept { return m_entries.size(); }
  const std::vector<packed::HashEntry>& entries() const noexcept { return m_entries; }

private:
  // Position of the equal key, or size() when absent.
  std::size_t position(const o_tuple_item::Element& key, std::uint32_t hash) const;

  const packed::HashTexts* m_texts;
  std::vector<packed::HashEntry> m_entries;
  std::unordered_multimap<std::uint32_t, std::size_t> m_byHash;
};

struct o_dict {
  using Element = o_tuple_item::Element;
  using HashIndexEntry = std::uint32_t;

  class Builder : public PackedHashBuilder {
  public:
    Builder() noexcept : PackedHashBuilder(packed::kDictTexts) {}
  };

  static std::uint64_t hashIndexSize(std::uint64_t count) noexcept { return packed::hashIndexSize(count); }
  static std::uint64_t hashIndexByteSize(std::uint64_t count) noexcept { return 4 * hashIndexSize(count); }
  static std::uint32_t checkedUint32Size(std::uint64_t value, const char* what) {
    return packed::checkedUint32Size(value, what);
  }
  static std::uint32_t checkedHashIndexOffset(std::uint64_t value, const char* what) {
    return packed::checkedHashIndexOffset(value, what);
  }

  static std::uint64_t measurePairs(const Builder& builder);
  static std::uint64_t measureCollisionBuckets(const Builder& builder, std::uint64_t slots);
  static std::uint64_t measure(const Builder& builder);
  // Writes the whole image; dest holds measure(builder) bytes.
  static std::byte* finishDictConstruction(std::byte* dest, const Builder& builder);
  // The final step for writers that put the header and pairs in place.
  static void finishDictConstruction(std::byte* image, std::byte* index, std::uint32_t pairsBytes,
                                     std::uint64_t slots, std::uint32_t bucketBytes);
  static std::byte* writeHeader(std::byte* dest, std::uint32_t count, std::uint32_t blockBytes,
                                std::uint32_t bucketBytes) {
    return packed::writeHeader(dest, count, blockBytes, bucketBytes);
  }
  // Writes key then value; returns the end of the pair.
  static std::byte* writePair(std::byte* dest, const Element& key, const Element& value);

  static std::uint32_t count(const std::byte* image, const std::byte* limit);
  static std::uint64_t sizeOf(const std::byte* image, const std::byte* limit);
  static const std::byte* pairsBegin(const std::byte* image, const std::byte* limit);
  static const std::byte* pairsEnd(const std::byte* image, const std::byte* limit);
  // Size of the pair at `pair` and the address of its value item.
  static std::uint64_t pairSize(const std::byte* pair, const std::byte* limit);
  static const std::byte* pairValue(const std::byte* pair, const std::byte* limit);

  // The value item stored under the key, or null. A hit is always inside
  // the image; a nested value is always the pair's own, in the block.
  static const std::byte* find(const std::byte* image, const std::byte* limit, const Element& key);
  static const std::byte* findItem(const std::byte* image, const std::byte* limit, const std::byte* keyItem,
                                   const std::byte* keyLimit);

  static Element elementFromItem(const std::byte* item, const std::byte* limit) {
    return o_tuple_item::elementFromItem(item, limit, packed::kDictTexts.unsupported);
  }
  static std::uint32_t elementHash(const Element& element) {
    return o_tuple_item::elementHash(element, packed::kDictTexts.unsupported);
  }
  static std::uint32_t itemHash(const std::byte* item, const std::byte* limit) {
    return o_tuple_item::itemHash(item, limit, packed::kDictTexts.unsupported);
  }
  static bool elementsEqual(const Element& a, const Element& b) {
    return o_tuple_item::elementsEqual(a, b, packed::kDictTexts.unsupported);
  }
  static bool itemEqualsElement(const std::byte* item, const std::byte* limit, const Element& element) {
    return o_tuple_item::itemEqualsElement(item, limit, element, packed::kDictTexts.unsupported);
  }

  // Walks the whole image (header, every pair, every index entry and
  // bucket) and fails on anything that points outside it; returns its size.
  static std::uint64_t validate(const std::byte* image, const std::byte* limit);
};

}  // namespace kvl::object_model

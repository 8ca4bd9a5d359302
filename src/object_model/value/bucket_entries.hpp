// The entries of the hash-keyed b-indexes of sets and dicts
// (item_indexes.hpp): one entry per distinct 64-bit hash, naming the
// collision bucket (a typed item or pair index) of that hash.
//
// set_bucket_entry, 18 bytes, packed, little-endian:
//   0   u64  hash (a negative hash as its two's-complement bits)
//   8   9    bucket: ValueT_Address<o_typed_item>
//   17  u8   bucket kind (bindex::type, 1 to 6)
// dict_bucket_entry, 27 bytes:
//   0   u64  hash
//   8   18   bucket: ValueT_Address<o_pair_item>
//   26  u8   bucket kind
//
// Entries are ordered, and found, by the hash alone (unsigned).
//
// Plain values; safe from any thread.
#pragma once

#include <cstdint>

#include "object_model/value/o_typed_item.hpp"

namespace kvl::object_model {

template <typename Item>
struct bucket_entry {
  using bucket_type = ValueT_Address<Item>;

  std::byte hashBytes[8]{};
  bucket_type bucket;
  std::uint8_t kind = 0;

  bucket_entry() noexcept = default;
  bucket_entry(std::uint64_t hash, const bucket_type& word, std::uint8_t bucketKind) noexcept
      : bucket(word), kind(bucketKind) {
    storeLE(hashBytes, hash);
  }
  // A search key: the hash, nothing else.
  static bucket_entry ofHash(std::uint64_t hash) noexcept { return bucket_entry(hash, bucket_type{}, 0); }

  std::uint64_t hash() const noexcept { return loadLE<std::uint64_t>(hashBytes); }
  bool operator<(const bucket_entry& other) const noexcept { return hash() < other.hash(); }
};

using set_bucket_entry = bucket_entry<o_typed_item>;
using dict_bucket_entry = bucket_entry<o_pair_item>;
static_assert(sizeof(set_bucket_entry) == 18 && alignof(set_bucket_entry) == 1);
static_assert(sizeof(dict_bucket_entry) == 27 && alignof(dict_bucket_entry) == 1);

}  // namespace kvl::object_model

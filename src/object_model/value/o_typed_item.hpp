// o_typed_item, o_pair_item and ValueT_Address: the items and the reference
// word of the collision buckets of sets, weak sets (typed items) and dicts
// (pairs), item_indexes.hpp.
//
// o_typed_item, 9 bytes, packed, little-endian:
//   0  u8   storage class
//   1  u64  value word (the value, or the address the storage class names)
// o_pair_item, 18 bytes: the key o_typed_item at 0, the value one at 9.
//
// Order: a typed item by its value word, a pair by its key's value word,
// both unsigned; nothing else takes part, so items with one word are the
// same item to every index lookup. operator== compares every byte.
//
// ValueT_Address<T>: exactly sizeof(T) bytes. Kind 1: the item itself;
// kinds 2 to 6: the u64 record address in bytes 0-7; kind 0: bytes 0-7 zero.
// In kinds 0 and 2 to 6 the bytes after the eighth carry nothing: the
// address form writes bytes 0-7 only and leaves the rest of the caller's
// word as it was (kKeepsTail, MorphingBIndex::getAddress(A&)).
//
// Plain values; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/storage/ByteOrder.hpp"

namespace kvl::object_model {

class o_typed_item {
public:
  // The array join iterators (kinds 1 to 5) answer limitBy at end with true.
  static constexpr bool kArrayLimitAtEndTrue = true;

  o_typed_item() noexcept = default;
  o_typed_item(std::uint8_t storageClass, std::uint64_t value) noexcept {
    m_bytes[0] = std::byte{storageClass};
    storeLE(m_bytes + 1, value);
  }

  std::uint8_t storageClass() const noexcept { return std::to_integer<std::uint8_t>(m_bytes[0]); }
  std::uint64_t value() const noexcept { return loadLE<std::uint64_t>(m_bytes + 1); }

  bool operator<(const o_typed_item& other) const noexcept { return value() < other.value(); }
  bool operator==(const o_typed_item& other) const noexcept { return std::memcmp(m_bytes, other.m_bytes, 9) == 0; }

  const std::byte* bytes() const noexcept { return m_bytes; }

private:
  std::byte m_bytes[9]{};
};
static_assert(sizeof(o_typed_item) == 9 && alignof(o_typed_item) == 1);

struct o_pair_item {
  // The array join iterators (kinds 1 to 5) answer limitBy at end with true.
  static constexpr bool kArrayLimitAtEndTrue = true;

  o_typed_item key;
  o_typed_item value;

  bool operator<(const o_pair_item& other) const noexcept { return key < other.key; }
  bool operator==(const o_pair_item& other) const noexcept { return key == other.key && value == other.value; }
};
static_assert(sizeof(o_pair_item) == 18 && alignof(o_pair_item) == 1);

template <typename T>
struct ValueT_Address {
  static constexpr bool kKeepsTail = true;
  static constexpr bool kDetachable = true;
  // Opening the index checks its records against their allocations.
  static constexpr bool kValidatedOnOpen = true;
  std::byte bytes[sizeof(T)]{};

  std::uint64_t address() const noexcept { return loadLE<std::uint64_t>(bytes); }
  bool operator==(const ValueT_Address& other) const noexcept {
    return std::memcmp(bytes, other.bytes, sizeof(T)) == 0;
  }
};
static_assert(sizeof(ValueT_Address<o_typed_item>) == 9 && sizeof(ValueT_Address<o_pair_item>) == 18);

}  // namespace kvl::object_model

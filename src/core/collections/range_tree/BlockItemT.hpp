// BlockItemT<K, UniqueAddress>: the (key, object) pair of a range tree, 16
// bytes, no padding:
//
//   0   8  key    K (int64 or uint64), little-endian
//   8   8  value  the UniqueAddress of the object bearing the key
//
// Two orders, both used:
//   - pair order (operator<): key (signed for int64, unsigned for uint64),
//     then value. Orders the block index, the block bounds, the batches and
//     every key range.
//   - block order (CompT): value, then key. Orders the pairs inside one
//     block, so a block yields its objects ascending; CompT searches by the
//     value alone (key_type UniqueAddress, packed_items.hpp), which is what
//     the join iterators over a block seek by.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <type_traits>

#include "core/memory/address/UniqueAddress.hpp"

namespace kvl {

template <typename K, typename V = UniqueAddress>
struct BlockItemT {
  static_assert(std::is_same_v<K, std::int64_t> || std::is_same_v<K, std::uint64_t>);
  static_assert(std::is_same_v<V, UniqueAddress>);

  K key{};
  V value{};

  friend bool operator<(const BlockItemT& a, const BlockItemT& b) noexcept {
    return a.key != b.key ? a.key < b.key : a.value < b.value;
  }
  friend bool operator==(const BlockItemT& a, const BlockItemT& b) noexcept {
    return a.key == b.key && a.value == b.value;
  }

  // Block order; searches by the object.
  struct CompT {
    using key_type = UniqueAddress;
    static UniqueAddress keyOf(const BlockItemT& item) noexcept { return item.value; }
    bool operator()(const BlockItemT& a, const BlockItemT& b) const noexcept {
      return a.value != b.value ? a.value < b.value : a.key < b.key;
    }
    bool operator()(const BlockItemT& a, const UniqueAddress& b) const noexcept { return a.value < b; }
    bool operator()(const UniqueAddress& a, const BlockItemT& b) const noexcept { return a < b.value; }
    bool operator()(const UniqueAddress& a, const UniqueAddress& b) const noexcept { return a < b; }
  };

  // Pair order as a "greater" for std heap functions (a min-heap).
  struct PairGreater {
    bool operator()(const BlockItemT& a, const BlockItemT& b) const noexcept { return b < a; }
  };
};

static_assert(sizeof(BlockItemT<std::int64_t>) == 16);
static_assert(sizeof(BlockItemT<std::uint64_t>) == 16);
static_assert(std::is_trivially_copyable_v<BlockItemT<std::int64_t>>);

template <typename K>
std::ostream& operator<<(std::ostream& os, const BlockItemT<K>& item) {
  return os << "(" << item.key << "," << item.value.getValue() << ")";
}

}  // namespace kvl

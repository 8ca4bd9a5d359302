// Helpers of the object model's index tests: one case type per item type,
// making items from a key (a tag tells equal items apart) and reading the key
// back, the b-index under a kind-6 morphing index, and byte comparisons.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/collections/b_index/bindex_check.hpp"
#include "core/collections/b_index/mb_test_support.hpp"
#include "object_model/value/item_indexes.hpp"
#include "support/TestMemspace.hpp"

namespace kvl::test {

namespace om = kvl::object_model;

struct XValueCase {
  using T = om::XValue;
  using Index = om::MemberValueIndex;
  static constexpr std::uint32_t kNodeSize = 44;
  static T make(std::uint64_t key, std::uint8_t tag = 0) {
    return T(static_cast<std::uint32_t>(key), tag, key * 1000 + tag);
  }
  static std::uint64_t keyOf(const T& item) { return item.key(); }
  // Keys the order knows (24 bits).
  static constexpr std::uint64_t kKeyBits = 24;
};

struct TypedCase {
  using T = om::o_typed_item;
  using Index = om::TypedItemIndex;
  static constexpr std::uint32_t kNodeSize = 41;
  static T make(std::uint64_t key, std::uint8_t tag = 0) { return T(tag, key); }
  static std::uint64_t keyOf(const T& item) { return item.value(); }
  static constexpr std::uint64_t kKeyBits = 64;
};

struct PairCase {
  using T = om::o_pair_item;
  using Index = om::PairItemIndex;
  static constexpr std::uint32_t kNodeSize = 50;
  static T make(std::uint64_t key, std::uint8_t tag = 0) {
    return T{om::o_typed_item(tag, key), om::o_typed_item(static_cast<std::uint8_t>(tag + 1), key * 7 + tag)};
  }
  static std::uint64_t keyOf(const T& item) { return item.key.value(); }
  static constexpr std::uint64_t kKeyBits = 64;
};

template <typename Entry>
struct EntryCase {
  using T = Entry;
  using BIndex = v_bindex<Entry, std::uint64_t, std::less<Entry>>;
  static constexpr std::uint32_t kNodeSize = 32 + sizeof(Entry);
  static T make(std::uint64_t key, std::uint8_t tag = 0) {
    typename Entry::bucket_type word;
    word.bytes[0] = std::byte{tag};
    word.bytes[sizeof(word) - 1] = std::byte{static_cast<std::uint8_t>(tag + 1)};
    return T(key, word, 1);
  }
  static std::uint64_t keyOf(const T& item) { return item.hash(); }
  static constexpr std::uint64_t kKeyBits = 64;
};
using SetEntryCase = EntryCase<om::set_bucket_entry>;
using DictEntryCase = EntryCase<om::dict_bucket_entry>;

// The b-index type of a case: its own for the entries, kind 6's for the
// morphing indexes.
template <typename C, typename = void>
struct bindex_of {
  using type = typename C::Index::Definition::bindex_type;
};
template <typename C>
struct bindex_of<C, std::void_t<typename C::BIndex>> {
  using type = typename C::BIndex;
};
template <typename C>
using BIndexOf = typename bindex_of<C>::type;

template <typename T>
bool sameBytes(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <typename T>
std::vector<std::byte> bytesOf(const T& value) {
  std::vector<std::byte> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// Little-endian bytes of a number, `width` of them.
inline std::vector<std::byte> le(std::uint64_t value, std::size_t width) {
  std::vector<std::byte> bytes;
  for (std::size_t i = 0; i < width; ++i) {
    bytes.push_back(i < 8 ? std::byte{static_cast<std::uint8_t>(value >> (8 * i))} : std::byte{0});
  }
  return bytes;
}

inline std::vector<std::byte>& operator+=(std::vector<std::byte>& a, const std::vector<std::byte>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The items of an index in order.
template <typename Index>
std::vector<typename Index::item_type> itemsOf(const Index& index) {
  std::vector<typename Index::item_type> items(index.size());
  EXPECT_EQ(items.size(), index.copyTo(items.data()));
  return items;
}

template <typename C>
std::vector<std::uint64_t> keysOf(const std::vector<typename C::T>& items) {
  std::vector<std::uint64_t> keys;
  for (const auto& item : items) keys.push_back(C::keyOf(item));
  return keys;
}

// The b-index of a kind-6 morphing index, opened at its address.
template <typename C>
BIndexOf<C> bindexOf(Memspace& space, const typename C::Index& index) {
  return BIndexOf<C>(mptr(space, index.getAddress().address()));
}

}  // namespace kvl::test

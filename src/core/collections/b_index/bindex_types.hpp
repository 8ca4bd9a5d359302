// The kind of a morphing index and its reference word.
//
// bindex::type: the one-byte kind its owner persists beside the reference
// word (mb_index.hpp); the number is the index of the container in the
// morphing index's list of alternatives.
//
// The reference word A: what an owner persists to find the index again: the
// one item itself for kind 1 (the word is as wide as an item at least), the
// address of the container's record in its first 8 bytes (little-endian, the
// rest zero) for kinds 2 to 6, all zero for kind 0. Words are plain bytes,
// read and written with memcpy.
//
// Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/storage/ByteOrder.hpp"

namespace kvl::bindex {

enum class type : std::uint8_t {
  EmptyIndex = 0,
  IttyIndex = 1,
  SortedSequence2 = 2,
  SortedSequence3 = 3,
  SortedSequence4 = 4,
  SortedVector = 5,
  BIndex = 6,
};

constexpr std::uint8_t kTypeCount = 7;

// When an opened index checks the data blocks of kind 6 against their
// allocations: all of them at open, or each one the first time it is read
// (an open then reads only the root, the head and the index nodes).
enum class BlockChecks : std::uint8_t { atOpen, whenRead };

template <typename A>
struct reference_word {
  static_assert(std::is_trivially_copyable_v<A> && sizeof(A) >= sizeof(std::uint64_t),
                "a reference word holds a record address in its first 8 bytes");

  static A fromAddress(std::uint64_t address) noexcept {
    std::array<std::byte, sizeof(A)> raw{};
    std::memcpy(raw.data(), &address, sizeof(address));
    return fromBytes(raw.data());
  }

  static std::uint64_t address(const A& word) noexcept {
    std::uint64_t address;
    std::memcpy(&address, &word, sizeof(address));
    return address;
  }

  template <typename T>
  static A fromItem(const T& item) noexcept {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(A), "the word holds one item");
    std::array<std::byte, sizeof(A)> raw{};
    std::memcpy(raw.data(), &item, sizeof(T));
    return fromBytes(raw.data());
  }

  template <typename T>
  static T item(const A& word) noexcept {
    static_assert(sizeof(T) <= sizeof(A), "the word holds one item");
    return loadLE<T>(reinterpret_cast<const std::byte*>(&word));
  }

private:
  static A fromBytes(const std::byte* raw) noexcept { return loadLE<A>(raw); }
};

}  // namespace kvl::bindex

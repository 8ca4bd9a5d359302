// o_optional_item<T>: a persisted slot that may hold a T: the bytes of T,
// then one byte, 1 when the slot holds an item and 0 when it is empty. An
// empty slot is all zero bytes (the default item of a block vector).
//
// T is a packed record (alignment 1), so that a slot can be used in place at
// any offset of a mapped block.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <type_traits>

namespace kvl {

template <typename T>
struct o_optional_item {
  static_assert(std::is_trivially_copyable_v<T>, "a persisted item is plain bytes");
  static_assert(alignof(T) == 1, "items lie unaligned in blocks: the item type must be packed");

  T m_item;
  std::uint8_t m_present;

  o_optional_item() = default;
  explicit o_optional_item(const T& item) noexcept : m_item(item), m_present(1) {}

  bool isSet() const noexcept { return m_present == 1; }

  // The item; std::runtime_error "o_optional_item: item not set" when empty.
  T& get() {
    if (!isSet()) throw std::runtime_error("o_optional_item: item not set");
    return m_item;
  }
};

}  // namespace kvl

// core/memory/address: the vocabulary of a prefix's address space - plain,
// unique and tag addresses, access options, alignment and page arithmetic,
// the meta allocator's address layout, the engine's decoding-failure handler
// and swine_ptr, the shared pointer fixtures are held by. Its headers include
// only the standard library and core/utils, so every part of the engine may
// include them.

// AddressType: an address in a prefix's address space, a word of the given
// unsigned type (Address is the 64-bit form every prefix uses). Address 0
// means "none". A value type: copy freely, no synchronisation needed.
#pragma once

#include <compare>
#include <cstdint>

namespace kvl {

template <typename StoreT>
class AddressType {
public:
  constexpr AddressType() noexcept = default;
  constexpr explicit AddressType(StoreT value) noexcept : m_value(value) {}

  constexpr StoreT getValue() const noexcept { return m_value; }
  constexpr bool isValid() const noexcept { return m_value != 0; }

  friend constexpr auto operator<=>(const AddressType&, const AddressType&) noexcept = default;

private:
  StoreT m_value = 0;
};

using Address = AddressType<std::uint64_t>;

}  // namespace kvl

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

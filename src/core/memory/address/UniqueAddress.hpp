// UniqueAddress: the 64-bit identity of a persisted object within a prefix,
// its address shifted left by 14 bits with a 14-bit instance id in the low
// bits. The instance id tells a new object at a reused address from the old
// one. Ordered and compared as the unsigned 64-bit value.
//
// Requires address < 2^50 and instance id < 2^14 (checked in debug builds);
// the allocator that hands out unique addresses guarantees both.
#pragma once

#include <cassert>
#include <compare>
#include <cstdint>

#include "core/memory/address/Address.hpp"

namespace kvl {

class UniqueAddress {
public:
  static constexpr unsigned kInstanceIdBits = 14;
  static constexpr std::uint64_t kInstanceIdMask = (std::uint64_t{1} << kInstanceIdBits) - 1;

  constexpr UniqueAddress() noexcept = default;
  constexpr UniqueAddress(Address address, std::uint16_t instanceId) noexcept
      : m_value((address.getValue() << kInstanceIdBits) | instanceId) {
    assert(address.getValue() >> (64 - kInstanceIdBits) == 0);
    assert(instanceId <= kInstanceIdMask);
  }

  // The identity from its 64-bit form (as persisted).
  static constexpr UniqueAddress fromValue(std::uint64_t value) noexcept {
    UniqueAddress result;
    result.m_value = value;
    return result;
  }

  constexpr std::uint64_t getValue() const noexcept { return m_value; }
  constexpr Address getAddress() const noexcept { return Address(m_value >> kInstanceIdBits); }
  constexpr std::uint16_t getInstanceId() const noexcept {
    return static_cast<std::uint16_t>(m_value & kInstanceIdMask);
  }
  constexpr bool isValid() const noexcept { return m_value != 0; }

  friend constexpr auto operator<=>(const UniqueAddress&, const UniqueAddress&) noexcept = default;

private:
  std::uint64_t m_value = 0;
};

static_assert(sizeof(UniqueAddress) == 8);

}  // namespace kvl

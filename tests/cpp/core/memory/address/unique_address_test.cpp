/*
 * Checks that a UniqueAddress packs an address and an instance id into one 64-bit value, the id in
 * the low 14 bits, and that both come back out of it.
 */
#include "core/memory/address/UniqueAddress.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace kvl {
namespace {

TEST(UniqueAddress, AddressAboveA14BitInstanceId) {
  struct Row {
    std::uint64_t address;
    std::uint16_t instance;
    std::uint64_t value;
  };
  // The value is address << 14 | instance: 0x1000 << 14 is 0x4000000, and 0x3FFF fills the low
  // bits to give 0x4003FFF.
  const Row rows[] = {
      {0, 0, 0},
      {1, 0, 0x4000},
      {0x1000, 0x3FFF, 0x4003FFF},
      {(std::uint64_t{1} << 50) - 1, 1, 0xFFFFFFFFFFFFC001ull},
  };
  for (const Row& row : rows) {
    const UniqueAddress u(Address(row.address), row.instance);
    EXPECT_EQ(row.value, u.getValue());
    EXPECT_EQ(row.address, u.getAddress().getValue());
    EXPECT_EQ(row.instance, u.getInstanceId());
    EXPECT_EQ(u, UniqueAddress::fromValue(row.value));
  }
  // Ordered as the unsigned 64-bit value: the address first, then the instance.
  EXPECT_LT(UniqueAddress(Address(1), 0x3FFF), UniqueAddress(Address(2), 0));
  EXPECT_LT(UniqueAddress(Address(2), 0), UniqueAddress(Address(2), 1));
  // A signed comparison would put the value with its top bit set first.
  EXPECT_LT(UniqueAddress::fromValue(1), UniqueAddress::fromValue(0x8000000000000000ull));
}

}  // namespace
}  // namespace kvl

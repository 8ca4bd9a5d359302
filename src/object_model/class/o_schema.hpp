// o_schema: the persisted statistics of one class field (Schema.hpp), 24
// bytes, packed, little-endian:
//
//   offset  width  field
//   0       u16    0
//   2       u16    primary type (SchemaTypeId); its count is not stored
//   4       u16    0                       } an o_type_item: the secondary
//   6       u16    secondary type, 0: none } type and its count
//   8       u32    secondary count         }
//   12     u32    sum of the counts of the further types
//   16     u64    address of the further types: a TypeItemVector
//                  (o_type_item.hpp) ordered by type; 0: none
//
// The primary count is the class's instance count less the secondary count
// and the further sum. Plain bytes; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/storage/ByteOrder.hpp"

namespace kvl::object_model {

class o_schema {
public:
  static constexpr std::size_t kSize = 24;

  o_schema() noexcept = default;

  std::uint16_t primaryType() const noexcept { return loadLE<std::uint16_t>(m_bytes + 2); }
  std::uint16_t secondaryType() const noexcept { return loadLE<std::uint16_t>(m_bytes + 6); }
  std::uint32_t secondaryCount() const noexcept { return loadLE<std::uint32_t>(m_bytes + 8); }
  std::uint32_t furtherSum() const noexcept { return loadLE<std::uint32_t>(m_bytes + 12); }
  std::uint64_t furtherAddress() const noexcept { return loadLE<std::uint64_t>(m_bytes + 16); }
  // A secondary type is held when both its type and its count are not 0.
  bool hasSecondary() const noexcept { return secondaryType() != 0 && secondaryCount() != 0; }

  void setPrimaryType(std::uint16_t type) noexcept { storeLE(m_bytes + 2, type); }
  void setSecondary(std::uint16_t type, std::uint32_t count) noexcept {
    storeLE(m_bytes + 4, std::uint16_t{0});
    storeLE(m_bytes + 6, type);
    storeLE(m_bytes + 8, count);
  }
  // Zeroes bytes 4 to 11.
  void clearSecondary() noexcept { setSecondary(0, 0); }
  void setFurtherSum(std::uint32_t sum) noexcept { storeLE(m_bytes + 12, sum); }
  void setFurtherAddress(std::uint64_t address) noexcept { storeLE(m_bytes + 16, address); }

  const std::byte* bytes() const noexcept { return m_bytes; }

private:
  std::byte m_bytes[kSize]{};
};
static_assert(sizeof(o_schema) == o_schema::kSize && alignof(o_schema) == 1);

}  // namespace kvl::object_model

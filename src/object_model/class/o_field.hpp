// o_field: the item of a class's fields matrix (ClassMembers.hpp): one
// field name at one slot, 6 bytes, packed, little-endian:
//   0   u16  0
//   2   u32  string-pool key of the field name
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/storage/ByteOrder.hpp"

namespace kvl::object_model {

struct o_field {
  std::byte m_bytes[6];

  static o_field make(std::uint32_t nameKey) noexcept {
    o_field field{};
    storeLE(field.m_bytes + 2, nameKey);
    return field;
  }
  std::uint32_t nameKey() const noexcept { return loadLE<std::uint32_t>(m_bytes + 2); }
};
static_assert(sizeof(o_field) == 6 && alignof(o_field) == 1);

}  // namespace kvl::object_model

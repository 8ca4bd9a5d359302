// o_type_item: one (type, count) entry of a class schema, 8 bytes, packed,
// little-endian; a schema keeps the entries beyond its inline ones in a
// TypeItemVector, ordered by the type alone (an entry with a held type is
// that entry, whatever its count).
//
//   offset  width  field
//   0       u16    0
//   2       u16    type: the key of the order
//   4       u32    count
//
// Plain values; safe from any thread. The vector is compiled in
// type_item_vector.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/collections/b_index/v_sorted_vector.hpp"
#include "core/storage/ByteOrder.hpp"

namespace kvl::object_model {

class o_type_item {
public:
  o_type_item() noexcept = default;
  o_type_item(std::uint16_t type, std::uint32_t count) noexcept {
    storeLE(m_bytes + 2, type);
    storeLE(m_bytes + 4, count);
  }

  std::uint16_t type() const noexcept { return loadLE<std::uint16_t>(m_bytes + 2); }
  std::uint32_t count() const noexcept { return loadLE<std::uint32_t>(m_bytes + 4); }
  bool operator<(const o_type_item& other) const noexcept { return type() < other.type(); }

private:
  std::byte m_bytes[8]{};
};
static_assert(sizeof(o_type_item) == 8 && alignof(o_type_item) == 1);

using TypeItemVector = v_sorted_vector<o_type_item, std::uint64_t, std::less<o_type_item>>;

}  // namespace kvl::object_model

extern template class kvl::v_sorted_vector<kvl::object_model::o_type_item, std::uint64_t,
                                           std::less<kvl::object_model::o_type_item>>;

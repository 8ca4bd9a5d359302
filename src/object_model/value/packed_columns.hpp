// The cells of a member row's value word, shared by every place that holds
// member items (the value tables of an object image, its member value index,
// staged members): a packed member in column c owns bits 3c and 3c+1 (the
// 2-bit code: None, False, True, 3 deleted) and 3c+2 (present); a full
// member owns the whole word, its storage class telling whether it holds a
// value (UNDEFINED, DELETED and PACK_2 words hold none).
//
// Plain functions; safe on any thread.
#pragma once

#include <cstdint>

#include "core/utils/Exception.hpp"
#include "object_model/value/member_values.hpp"

namespace kvl::object_model::columns {

inline std::uint32_t columnOf(std::uint32_t memberIndex) noexcept { return (memberIndex - 1) & 63; }
inline std::uint32_t keyOf(std::uint32_t memberIndex) noexcept { return (memberIndex - 1) >> 6; }
inline std::uint64_t columnMask(std::uint32_t column) noexcept { return std::uint64_t{7} << (3 * column); }
inline std::uint64_t columnBits(std::uint32_t column, std::uint64_t code) noexcept {
  return ((code & 3) | 4) << (3 * column);
}
inline bool columnPresent(std::uint64_t word, std::uint32_t column) noexcept {
  return (word >> (3 * column + 2)) & 1;
}
inline std::uint64_t columnCode(std::uint64_t word, std::uint32_t column) noexcept {
  return (word >> (3 * column)) & 3;
}
// The schema code a packed column holds, kNoCode when absent or deleted.
inline int packedCode(std::uint8_t storageClass, std::uint64_t word, std::uint32_t column) noexcept {
  if (storageClass != kStoragePack2 || !columnPresent(word, column)) return MemberValueOwner::kNoCode;
  const std::uint64_t code = columnCode(word, column);
  return code == 3 ? MemberValueOwner::kNoCode : static_cast<int>(code);
}
// Full members: undefined and deleted words (and packed rows) hold nothing.
inline bool holdsValue(std::uint8_t storageClass) noexcept {
  return storageClass != kStorageUndefined && storageClass != kStorageDeleted && storageClass != kStoragePack2;
}
inline int ordinaryCode(std::uint8_t storageClass) noexcept {
  return holdsValue(storageClass) ? storageClass : MemberValueOwner::kNoCode;
}

// InputException "Packed member column out of range: <c>" above column 20.
inline void requirePackedColumn(std::uint32_t column) {
  if (column > kMaxPackedColumn) {
    THROWF(InputException) << "Packed member column out of range: " << column;
  }
}
inline void attributeNotFound() { THROWF(InputException) << "Attribute not found"; }

}  // namespace kvl::object_model::columns

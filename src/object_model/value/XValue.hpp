// XValue and KV_Address: the item and the reference word of an object's
// member value index (the morphing index that keeps the members without a
// slot in the object's value tables, item_indexes.hpp).
//
// XValue, 12 bytes, packed, little-endian (also the entry of the object's
// index value table):
//
//   offset  width  field
//   0       u24    key: the member's row, (member index - 1) >> 6; bits 0-15
//                  in bytes 0-1, bits 16-23 in byte 2
//   3       u8     storage class of the value (31 marks a deleted member,
//                  29 a row of packed members)
//   4       u64    value word
//
// Items are ordered, and looked up, by the key alone (unsigned): two items
// with one key are the same member whatever their class and value. operator==
// compares all 12 bytes; it serves the comparison of two whole indexes.
//
// KV_Address, 12 bytes: kind 0 all zero; kind 1 the one XValue itself;
// kinds 2 to 6 the u64 record address in bytes 0-7, bytes 8-11 zero.
//
// Plain values; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/storage/ByteOrder.hpp"

namespace kvl::object_model {

class XValue {
public:
  // The array join iterators (kinds 1 to 5) answer limitBy at end with true.
  static constexpr bool kArrayLimitAtEndTrue = true;

  static constexpr std::uint32_t kKeyMask = 0xFFFFFF;

  XValue() noexcept = default;
  XValue(std::uint32_t key, std::uint8_t storageClass, std::uint64_t value) noexcept {
    setKey(key);
    m_bytes[3] = std::byte{storageClass};
    storeLE(m_bytes + 4, value);
  }
  // The item of the member with 1-based index i (its key only).
  static XValue ofMember(std::uint32_t memberIndex, std::uint8_t storageClass = 0, std::uint64_t value = 0) noexcept {
    return XValue((memberIndex - 1) >> 6, storageClass, value);
  }

  std::uint32_t key() const noexcept {
    const std::uint32_t high = std::to_integer<std::uint8_t>(m_bytes[2]);
    return std::uint32_t{loadLE<std::uint16_t>(m_bytes)} | high << 16;
  }
  std::uint8_t storageClass() const noexcept { return std::to_integer<std::uint8_t>(m_bytes[3]); }
  std::uint64_t value() const noexcept { return loadLE<std::uint64_t>(m_bytes + 4); }
  void setKey(std::uint32_t key) noexcept {
    storeLE(m_bytes, static_cast<std::uint16_t>(key & 0xFFFF));
    m_bytes[2] = std::byte{static_cast<std::uint8_t>((key >> 16) & 0xFF)};
  }
  void setStorageClass(std::uint8_t storageClass) noexcept { m_bytes[3] = std::byte{storageClass}; }
  void setValue(std::uint64_t value) noexcept { storeLE(m_bytes + 4, value); }

  bool keyDiffers(const XValue& other) const noexcept { return key() != other.key(); }
  bool operator<(const XValue& other) const noexcept { return key() < other.key(); }
  bool operator==(const XValue& other) const noexcept { return std::memcmp(m_bytes, other.m_bytes, 12) == 0; }

  const std::byte* bytes() const noexcept { return m_bytes; }

private:
  std::byte m_bytes[12]{};
};
static_assert(sizeof(XValue) == 12 && alignof(XValue) == 1);

struct KV_Address {
  // The owner detaches its index at commit (MorphingBIndex::detach).
  static constexpr bool kDetachable = true;
  // Opening the index checks its records against their allocations.
  static constexpr bool kValidatedOnOpen = true;
  std::byte bytes[12]{};

  // All 12 bytes zero.
  void clear() noexcept {
    storeLE(bytes, std::uint32_t{0});
    storeLE(bytes + 4, std::uint64_t{0});
  }
  // What an owner reads to tell whether its record has an index: bytes 0-7.
  std::uint64_t address() const noexcept { return loadLE<std::uint64_t>(bytes); }
  bool hasIndex() const noexcept { return address() != 0; }
  bool operator==(const KV_Address& other) const noexcept {
    return loadLE<std::uint64_t>(bytes) == loadLE<std::uint64_t>(other.bytes) &&
           loadLE<std::uint32_t>(bytes + 8) == loadLE<std::uint32_t>(other.bytes + 8);
  }
};
static_assert(sizeof(KV_Address) == 12 && alignof(KV_Address) == 1);

}  // namespace kvl::object_model

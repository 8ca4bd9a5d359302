// o_packed_offset_index: the ascending offsets of the embedded children of an
// immutable record, stored in groups of equal byte width so that a group is
// binary-searched in place.
//
// Format (persisted; varint = plain packed integer of packed_int.hpp):
//   varint total           byte size of the whole index, this varint included
//   groups until total bytes are consumed, each:
//     varint width w (1..10) | varint count n | n elements of exactly w bytes
//   An element is its offset's 7-bit groups, most significant first, bit 7
//   set on the first w - 1 bytes (a packed integer left-padded with 0x80).
// An empty index is the single byte 01. Written groups are non-empty, in
// ascending width, each the run of offsets of one packed size; readers skip
// a group whose count is 0.
//
// Readers take `limit`, the end of the bytes they may touch: a total, group
// or element past it fails with "Packed image runs past its end". Stateless:
// safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kvl::object_model {

// Packed size of a u64 (1 below 2^7 ... 9 below 2^63, 10 above).
std::uint8_t packedSizeOf(std::uint64_t value) noexcept;
// The width itself, refused outside 1..10 ("Packed offset width is invalid").
std::uint8_t checkedPackedSize(std::uint64_t width);
// "<what> exceeds uint32 range" above 0xFFFFFFFF.
std::uint32_t checkedUint32(std::uint64_t value, std::string_view what);
// Width of the group of offsets [begin, end); "Offset index group data range
// is invalid" for an empty range.
std::uint8_t packedSizeOfGroup(const std::uint64_t* begin, const std::uint64_t* end);

struct o_packed_offset_group {
  static std::uint8_t width(const std::byte* group, const std::byte* limit);
  static std::uint32_t count(const std::byte* group, const std::byte* limit);
  // Element i; "Offset index group element is out of range" at or past n.
  static std::uint64_t at(const std::byte* group, const std::byte* limit, std::uint32_t index);
  static bool contains(const std::byte* group, const std::byte* limit, std::uint64_t offset);
  static std::uint64_t sizeOf(const std::byte* group, const std::byte* limit);
};

struct o_packed_offset_index {
  // Bytes the writer produces for the ascending offsets.
  static std::uint64_t measure(std::span<const std::uint64_t> offsets);
  // Writes the index at dest (measure(offsets) bytes); offsets ascending.
  static std::byte* write(std::byte* dest, std::span<const std::uint64_t> offsets);

  static std::uint32_t total(const std::byte* index, const std::byte* limit);
  static bool contains(const std::byte* index, const std::byte* limit, std::uint64_t offset);
  static std::uint64_t size(const std::byte* index, const std::byte* limit);

  class const_iterator {
  public:
    const_iterator(const std::byte* group, const std::byte* end, std::uint32_t element);
    bool operator!=(const const_iterator& other) const noexcept;
    bool operator==(const const_iterator& other) const noexcept { return !(*this != other); }
    std::uint64_t operator*() const;
    const_iterator& operator++();

  private:
    void skipEmpty();

    const std::byte* m_group;
    const std::byte* m_end;
    std::uint32_t m_element;
  };

  static const_iterator begin(const std::byte* index, const std::byte* limit);
  static const_iterator end(const std::byte* index, const std::byte* limit);
};

}  // namespace kvl::object_model

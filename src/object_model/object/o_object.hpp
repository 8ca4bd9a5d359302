// o_object: the image of a mutable memo instance, written once at
// materialization with a size fixed for the object's whole life, and its two
// value tables (pos_vt, index_vt), which the field map of an immutable image
// reuses unchanged.
//
// Image (persisted, little-endian, nothing aligned; "varint" is the plain
// packed u32 of packed_int.hpp, at most 5 bytes):
//   0   12  o_object_base (ObjectHeader.hpp): version 0, both counters,
//           instance word (bit 15 clear)
//   12  12  KV_Address of the member value index (XValue.hpp), zero at
//           creation: no index while bytes 12-19 are zero
//   24  1   kind of that index (0 empty, 1 one item inline, 2-4 sorted
//           sequence, 5 sorted vector, 6 b-index); left as the allocation
//           holds it at creation, read only while there is an index
//   25  1   type-tag count: the class's depth + 1
//   26  var pos_vt
//   var 1-5 varint class ref ((class record - class realm begin) + 1)
//   var var index_vt
// pos_vt: u16 version 0 | varint n | varint first | n storage classes |
//   n u64 values; entry j holds key first + j.
// index_vt: u16 version 0 | varint count | count XValue items, ascending,
//   keys unique.
// An empty object is 26 + 00 00 00 00 + class ref + 00 00 00.
//
// Keys: a member with 1-based index i lives at key (i - 1) >> 6. A full
// member owns its key's class and value; a packed one (PACK_2) the 3-bit
// group at bits 3s..3s+2 of the value (s = (i - 1) & 63, at most 20: bit 63
// is never used): a 2-bit code (0 None, 1 False, 2 True, 3 deleted) and a
// presence bit. Class UNDEFINED (0) marks an empty entry, DELETED (31) a
// deleted member.
//
// Invariants: the image never changes size; each key is held in one place at
// most (pos_vt range, index_vt item, or the member value index), and the
// index never holds a key that either table can hold.
//
// Readers walk an image bounded by its allocation (ObjectLayout::walk): a
// version above 0 fails with InternalException "critical internal error -
// object version invalid!!! Precondition mode, impl version: 0; obj version:
// <v>", a walk past the end with BadAddressException "Invalid address
// access", a varint of more than 5 bytes with InternalException "bad data".
// Stateless: safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "object_model/value/XValue.hpp"

namespace kvl::object_model {

struct FixedValueTables;

// The split of staged members (sorted by key, one item per key) between the
// two tables: pos_vt covers keys first .. first + posEntries - 1 and holds
// posItems (the others entries UNDEFINED), index_vt holds indexItems.
struct ObjectTables {
  std::uint32_t first = 0;
  std::uint32_t posEntries = 0;
  std::span<const XValue> posItems;
  std::span<const XValue> indexItems;

  // The split rule: posItems is the longest prefix of the items whose keys
  // keep pos_vt at most about twice as long as the members it holds
  // (counted from key 0 when the keys start at 1 and are dense enough).
  static ObjectTables split(std::span<const XValue> sorted);

  std::uint64_t posSize() const noexcept;
  std::uint64_t indexSize() const noexcept;
  // Writes pos_vt (resp. index_vt) at `at`; returns one past its end.
  std::byte* writePos(std::byte* at) const noexcept;
  std::byte* writeIndex(std::byte* at) const noexcept;
};

// Where the parts of an image (or of a field map) lie, found by a bounded
// walk; offsets from the walk's start.
struct ObjectLayout {
  std::uint32_t posCount = 0;
  std::uint32_t first = 0;
  std::size_t posClasses = 0;  // n class bytes
  std::size_t posValues = 0;   // n u64 values
  std::size_t posEnd = 0;
  std::uint32_t classRef = 0;  // the mutable image only
  std::size_t indexAt = 0;
  std::uint32_t indexCount = 0;
  std::size_t indexItems = 0;
  std::size_t end = 0;

  // The whole mutable image at [image, limit).
  static ObjectLayout walk(const std::byte* image, const std::byte* limit);
  // The same walk, every step through the bounds-checked reader (where each
  // refusal is worded): walk reads a well-formed image without it and hands
  // any other to this one, so the two agree on every image.
  static ObjectLayout walkChecked(const std::byte* image, const std::byte* limit);
  // pos_vt at [at, limit); the offsets are from `at`, index fields unset.
  static ObjectLayout walkPos(const std::byte* at, const std::byte* limit);
  // index_vt at offset `indexAt` of the layout's start.
  void walkIndex(const std::byte* start, const std::byte* limit, std::size_t indexAt);

  // pos_vt position of a key, when pos_vt covers it.
  std::optional<std::uint32_t> posOf(std::uint32_t key) const noexcept {
    if (key < first || key - first >= posCount) return std::nullopt;
    return key - first;
  }
  // index_vt position of the item with the key (binary search).
  std::optional<std::uint32_t> indexOf(const std::byte* start, std::uint32_t key) const noexcept;
};

struct o_object {
  static constexpr std::size_t kKVAddressOffset = 12;
  static constexpr std::size_t kKindOffset = 24;
  static constexpr std::size_t kTypeTagCountOffset = 25;
  static constexpr std::size_t kPosOffset = 26;

  static std::uint64_t measure(std::uint32_t classRef, const ObjectTables& tables) noexcept;
  // Writes the image (measure() bytes) at `image`; the kind byte is left as
  // it is. Counts: tag references in the low 32 bits, object references in
  // the high ones.
  static void write(std::byte* image, std::uint32_t classRef, std::uint64_t refCounts, std::uint8_t typeTagCount,
                    const ObjectTables& tables);
};

// The tables as the immutable image's field map uses them (pos_vt then
// index_vt back to back, o_immutable_object.hpp).
const FixedValueTables& objectFixedValueTables() noexcept;

}  // namespace kvl::object_model

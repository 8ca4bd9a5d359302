// What the range queries need of the index collection's record, and the key
// type of an index.
//
// `o_index`, the 24-byte record of an index collection (little-endian):
//   0   12  object head (the collection's own)
//   12  u16 index type, 1
//   14  u16 data type: 1 undetermined, 2 int64 keys, 3 uint64 keys
//   16  u64 address of the RangeTree root, 0 while the index never held a key
// A query names an index by this record, never by its tree: a query read
// back later uses whatever tree the record names then.
//
// openIndexRecord / openIndexTree open what a serialized query names, which
// comes from outside: the record must be a live allocation of exactly an
// o_index's size with data type 1 to 3, and the tree (when the address is
// not 0) a live allocation of a tree root's size, of the key type the data
// type calls for (1 and 2: int64, 3: uint64). Anything else is refused with
// InternalException before a byte of it is read as a tree.
//
// Thread safety: none of its own; used under the API lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/collections/range_tree/RangeTree.hpp"
#include "core/vspace/v_object.hpp"

namespace kvl {

struct o_index {
  std::byte bytes[24];
};
static_assert(sizeof(o_index) == 24);

namespace index_record {
inline constexpr std::uint32_t kIndexTypeOffset = 12;
inline constexpr std::uint32_t kDataTypeOffset = 14;
inline constexpr std::uint32_t kTreeOffset = 16;
inline constexpr std::uint16_t kUndetermined = 1;
inline constexpr std::uint16_t kInt64 = 2;
inline constexpr std::uint16_t kUInt64 = 3;
}  // namespace index_record

// The handle by which a range query names its index: its memspace gives the
// prefix UUID, its address the record.
using IndexHandle = v_object<o_index>;

// The data type (1-3): the low byte of the field at kDataTypeOffset; its
// high byte names the kind of word keys (object_model/index/Index.hpp).
std::uint16_t indexDataType(const IndexHandle& index);
std::uint64_t indexTreeAddress(const IndexHandle& index);

// The data type that keys of K call for (2 int64, 3 uint64).
template <typename K>
constexpr std::uint16_t dataTypeOf() {
  return std::is_same_v<K, std::int64_t> ? index_record::kInt64 : index_record::kUInt64;
}

// The record at `address`, checked as above.
IndexHandle openIndexRecord(Memspace& memspace, std::uint64_t address);
// The record's tree, null when its tree address is 0; checked as above.
template <typename K>
std::shared_ptr<const RangeTree<K>> openIndexTree(const IndexHandle& index);

}  // namespace kvl

/*
 * Turns an address from a serialized query into a checked index record, and that record into its
 * range tree. Each stage asks the allocator about an address before reading what lies there.
 * openIndexTree takes the record itself as already checked, so its handle should come from
 * openIndexRecord.
 */
#include "core/collections/range_tree/IndexBase.hpp"

#include "core/memory/alloc/Allocator.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/serialization/Types.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

// Keeps the low byte only: a stored 0x0103 gives 3, uint64 keys.
std::uint16_t indexDataType(const IndexHandle& index) {
  // The high byte is the word kind of a type-3 index's keys.
  return loadLE<std::uint16_t>(index.fetch()->bytes + index_record::kDataTypeOffset) & 0xFF;
}

std::uint64_t indexTreeAddress(const IndexHandle& index) {
  return loadLE<std::uint64_t>(index.fetch()->bytes + index_record::kTreeOffset);
}

namespace {

bool isLiveAllocationOf(Memspace& memspace, std::uint64_t address, std::uint64_t size) {
  std::uint64_t allocated = 0;
  // The allocated size must match exactly, so a live block of a different size is refused too.
  return address != 0 && memspace.getAllocator().isAllocated(address, &allocated) && allocated == size;
}

}  // namespace

IndexHandle openIndexRecord(Memspace& memspace, std::uint64_t address) {
  if (!isLiveAllocationOf(memspace, address, sizeof(o_index))) {
    THROWF(InternalException) << "No index at address " << address;
  }
  IndexHandle index(memspace, address);
  const std::uint16_t dataType = indexDataType(index);
  if (dataType < index_record::kUndetermined || dataType > index_record::kUInt64) {
    THROWF(InternalException) << "Unsupported index data type: " << dataType;
  }
  return index;
}

template <typename K>
std::shared_ptr<const RangeTree<K>> openIndexTree(const IndexHandle& index) {
  const std::uint64_t treeAddress = indexTreeAddress(index);
  // Returned before the key type is compared, so an index without a tree gives null for either K.
  if (treeAddress == 0) return nullptr;
  const std::uint16_t dataType = indexDataType(index);
  const std::uint16_t expected = dataTypeOf<K>();
  // An undetermined index opens as int64 only: type 1 passes for int64 keys, but throws for
  // uint64, which expects 3.
  if (dataType != expected && !(dataType == index_record::kUndetermined && expected == index_record::kInt64)) {
    THROWF(InternalException) << "Index data type " << dataType << " does not hold keys of type id "
                              << serial::typeId<K>();
  }
  Memspace& memspace = index.getMemspace();
  if (!isLiveAllocationOf(memspace, treeAddress, sizeof(o_range_tree))) {
    THROWF(InternalException) << "Index at " << index.getAddress() << " names no range tree at " << treeAddress;
  }
  return std::make_shared<const RangeTree<K>>(mptr(memspace, treeAddress));
}

// The template's body is in this source file, so other sources can link only the key types
// instantiated here.
template std::shared_ptr<const RangeTree<std::int64_t>> openIndexTree(const IndexHandle&);
template std::shared_ptr<const RangeTree<std::uint64_t>> openIndexTree(const IndexHandle&);

}  // namespace kvl

// ObjectStem: whether a memo object image (mutable or immutable) is still
// stored at an address, told apart from a later one at the same place by
// its instance id (the low 14 bits of a unique address, ObjectHeader.hpp).
//
// An image is stored when an allocation of realm 1 starts at the address
// and its instance word holds the id. Slabs keep their pages' ids
// increasing, also across a slab given back and made again
// (SlabAllocator.hpp), so an id kept from a deleted object never names a
// later one.
//
// Thread safety: none; callers hold the fixture lock (shared).
#pragma once

#include <cstdint>
#include <optional>

namespace kvl {
class Memspace;
}

namespace kvl::object_model {

// True when an image of realm 1 starts at the address and, when an id is
// given, holds that instance id.
bool isObjectStored(Memspace& memspace, std::uint64_t address, std::optional<std::uint16_t> instanceId);
inline bool isObjectStored(Memspace& memspace, std::uint64_t uniqueAddress) {
  return isObjectStored(memspace, uniqueAddress >> 14, static_cast<std::uint16_t>(uniqueAddress & 0x3FFF));
}
// The stem of an object about to be opened (a singleton, an object by id):
// InputException "Invalid UUID or object has been deleted" unless stored.
void assertObjectStem(Memspace& memspace, std::uint64_t address, std::optional<std::uint16_t> instanceId);

}  // namespace kvl::object_model

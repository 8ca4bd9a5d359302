/*
 * Tells whether an object is stored at an address by asking the allocator, then matching the
 * instance id in its header if one is given.
 */
#include "object_model/object/ObjectStem.hpp"

#include "core/memory/alloc/Memspace.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/object/ObjectHeader.hpp"

namespace kvl::object_model {

namespace {
constexpr std::uint8_t kObjectRealm = 1;
}

bool isObjectStored(Memspace& memspace, std::uint64_t address, std::optional<std::uint16_t> instanceId) {
  if (address == 0) return false;
  std::uint64_t size = 0;
  try {
    // Another realm's address is refused by the allocator: not an object.
    if (!memspace.isAllocated(address, kObjectRealm, &size)) return false;
  } catch (const BadAddressException&) {
    return false;
  }
  // Keeps the header read below inside the allocation.
  if (size < o_object_base::kSize) return false;
  // Without an id, an address freed and since reused for another object still passes.
  if (!instanceId) return true;
  MemLock lock = memspace.getPrefix().mapRange(address, o_object_base::kSize, AccessOptions::read);
  return o_object_base::at(lock.data()).getInstanceId() == *instanceId;
}

// Address 0 throws too, since isObjectStored gives false for it.
void assertObjectStem(Memspace& memspace, std::uint64_t address, std::optional<std::uint16_t> instanceId) {
  if (!isObjectStored(memspace, address, instanceId)) {
    THROWF(InputException) << "Invalid UUID or object has been deleted";
  }
}

}  // namespace kvl::object_model

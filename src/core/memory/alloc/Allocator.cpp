/*
 * Supplies the base behaviour of allocators: alloc and allocUnique call their try versions and
 * turn an empty result into an exception, and the overloads with an extra byte argument drop it
 * and forward to the plain ones.
 */
#include "core/memory/alloc/Allocator.hpp"

#include <typeinfo>

#include "core/utils/Demangle.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

std::optional<UniqueAddress> Allocator::tryAllocUnique(std::uint64_t, std::uint32_t, bool, std::uint8_t,
                                                       std::uint8_t) {
  // typeid(*this) names the object's dynamic class, so the message shows which concrete allocator
  // was asked.
  THROWF(InternalException) << "Allocator: unique allocation not supported by: " << "class " << demangledName(typeid(*this));
  return std::nullopt;
}

std::uint64_t Allocator::getAllocSize(std::uint64_t address, std::uint8_t) { return getAllocSize(address); }

bool Allocator::isAllocated(std::uint64_t address, std::uint8_t, std::uint64_t* size) {
  return isAllocated(address, size);
}

Allocator::Allocation Allocator::findAllocation(std::uint64_t address, std::uint8_t) {
  return findAllocation(address);
}

// Only slot 0 is accepted here; its range starts at 0 and the second member stays empty.
Allocator::Range Allocator::getRange(std::uint32_t slot) {
  if (slot != 0) THROWF(InternalException) << "Invalid / unsupported slot number";
  return {0, std::nullopt};
}

std::uint64_t Allocator::alloc(std::uint64_t size, std::uint32_t slot, bool aligned, std::uint8_t realm,
                               std::uint8_t locality) {
  auto address = tryAlloc(size, slot, aligned, realm, locality);
  // Tests whether the optional holds a value, not the address itself, so address 0 would count as
  // success.
  if (!address) THROWF(InternalException) << "Allocator: out of memory";
  return *address;
}

UniqueAddress Allocator::allocUnique(std::uint64_t size, std::uint32_t slot, bool aligned, std::uint8_t realm,
                                     std::uint8_t locality) {
  // With the tryAllocUnique defined above, its "not supported" exception passes straight through
  // and the out-of-memory check is not reached.
  auto address = tryAllocUnique(size, slot, aligned, realm, locality);
  if (!address) THROWF(InternalException) << "Allocator: out of memory";
  return *address;
}

}  // namespace kvl

// OneShotAllocator: exactly one allocation of a fixed size at a fixed
// address. It lets a record at a known place (the meta header, a slab
// header) be created or opened through a Memspace; it serves one creation or
// one opening and is then dropped.
//
// tryAlloc(size) gives the address once, when the size is the allocator's
// size; otherwise, and while allocated, it is empty.
// Errors (BadAddressException, the address appended): free and getAllocSize
// of anything but the allocated address: "OneShotAllocator invalid address: ";
// findAllocation outside the allocated range: "Invalid address: ".
//
// Thread safety: none.
#pragma once

#include "core/memory/alloc/Allocator.hpp"

namespace kvl {

class OneShotAllocator final : public Allocator {
public:
  OneShotAllocator(std::uint64_t address, std::uint64_t size) noexcept : m_address(address), m_size(size) {}
  ~OneShotAllocator() = default;

  std::optional<std::uint64_t> tryAlloc(std::uint64_t size, std::uint32_t slot, bool aligned, std::uint8_t realm,
                                        std::uint8_t locality) override;
  void free(std::uint64_t address) override;
  std::uint64_t getAllocSize(std::uint64_t address) override;
  bool isAllocated(std::uint64_t address, std::uint64_t* size) override;
  Allocation findAllocation(std::uint64_t address) override;
  void commit() override {}
  void detach() override {}
  void flush() override {}
  bool inRange(std::uint64_t) override { return true; }
  void close() override {}

  using Allocator::findAllocation;
  using Allocator::getAllocSize;
  using Allocator::isAllocated;

private:
  std::uint64_t m_address;
  std::uint64_t m_size;
  bool m_allocated = false;
};

}  // namespace kvl

// AlgoAllocator: hands out fixed-size units whose addresses come from an
// index function; the meta allocator draws the pages of its own search trees
// from it. Indexes below the counter are allocated; tryAlloc returns
// index(counter) and raises the counter (never empty). The counter is not
// persisted: the owner rebuilds it when it opens (setMaxAddress, setCounter).
//
// free releases only the last unit handed out (the counter goes down by one);
// freeing an earlier unit changes nothing, so units freed below the highest
// one are not handed out again.
//
// Errors (BadAddressException, the address appended):
//   free and getAllocSize: "AlgoAllocator: invalid address " for an index at
//   or above the counter, and for a free of an address that is not a unit
//   boundary; findAllocation: "Invalid address: " (also when the reverse
//   function refuses the address). isAllocated never throws.
//
// Thread safety: none; used under the locks of its owner.
#pragma once

#include <functional>

#include "core/memory/alloc/Allocator.hpp"

namespace kvl {

class AlgoAllocator final : public Allocator {
public:
  using IndexFunction = std::function<std::uint64_t(std::uint32_t)>;
  using ReverseFunction = std::function<std::uint32_t(std::uint64_t)>;

  AlgoAllocator(IndexFunction index, ReverseFunction reverse, std::uint64_t unit_size);
  ~AlgoAllocator();

  // counter = reverse(address aligned down to the unit) + 1.
  void setMaxAddress(std::uint64_t address);
  void setCounter(std::uint32_t counter) noexcept { m_counter = counter; }
  std::uint32_t getCounter() const noexcept { return m_counter; }

  std::optional<std::uint64_t> tryAlloc(std::uint64_t size, std::uint32_t slot, bool aligned, std::uint8_t realm,
                                        std::uint8_t locality) override;
  void free(std::uint64_t address) override;
  std::uint64_t getAllocSize(std::uint64_t address) override;
  bool isAllocated(std::uint64_t address, std::uint64_t* size) override;
  Allocation findAllocation(std::uint64_t address) override;
  void commit() override;
  void detach() override;
  void flush() override;
  bool inRange(std::uint64_t address) override;
  void close() override;

  using Allocator::findAllocation;
  using Allocator::getAllocSize;
  using Allocator::isAllocated;

private:
  // The index of the unit holding the address when it is allocated.
  std::optional<std::uint32_t> allocatedIndex(std::uint64_t address) const;

  IndexFunction m_index;
  ReverseFunction m_reverse;
  std::uint64_t m_unit_size;
  std::uint32_t m_counter = 0;
};

}  // namespace kvl

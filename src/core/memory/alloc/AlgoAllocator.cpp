/*
 * Hands out units by passing a running counter through the index function, and answers queries by
 * taking an address back through the reverse function and comparing the result with that counter.
 * Queries accept an address anywhere inside a unit, aligning it down first, while free insists on
 * the unit's start. The counter is the only state that changes, and commit, detach, flush and
 * close leave it alone.
 */
#include "core/memory/alloc/AlgoAllocator.hpp"

#include "core/utils/Exception.hpp"

namespace kvl {

AlgoAllocator::AlgoAllocator(IndexFunction index, ReverseFunction reverse, std::uint64_t unit_size)
    : m_index(std::move(index)), m_reverse(std::move(reverse)), m_unit_size(unit_size) {}

AlgoAllocator::~AlgoAllocator() = default;

void AlgoAllocator::setMaxAddress(std::uint64_t address) {
  // If the address reverses to index 6, the counter becomes 7 and the next tryAlloc hands out
  // index 7.
  m_counter = m_reverse(address - address % m_unit_size) + 1;
}

std::optional<std::uint64_t> AlgoAllocator::tryAlloc(std::uint64_t, std::uint32_t, bool, std::uint8_t,
                                                     std::uint8_t) {
  // The requested size and the other arguments are ignored; each call yields one unit.
  return m_index(m_counter++);
}

std::optional<std::uint32_t> AlgoAllocator::allocatedIndex(std::uint64_t address) const {
  std::uint32_t index;
  // The reverse function may refuse an address by throwing; turning that into an empty result lets
  // isAllocated answer false.
  try {
    index = m_reverse(address - address % m_unit_size);
  } catch (const AbstractException&) {
    return std::nullopt;
  }
  if (index >= m_counter) return std::nullopt;
  return index;
}

void AlgoAllocator::free(std::uint64_t address) {
  // A misaligned address is no unit of ours: refusing it keeps a bad free
  // from passing unnoticed.
  const auto index = address % m_unit_size == 0 ? allocatedIndex(address) : std::nullopt;
  if (!index) THROWF(BadAddressException) << "AlgoAllocator: invalid address " << address;
  // With the counter at 5, freeing index 4 lowers it to 4, so that unit is handed out next.
  // Freeing index 2 changes nothing, and isAllocated still reports it.
  if (*index == m_counter - 1) --m_counter;
}

std::uint64_t AlgoAllocator::getAllocSize(std::uint64_t address) {
  if (!allocatedIndex(address)) THROWF(BadAddressException) << "AlgoAllocator: invalid address " << address;
  // Counts from the address to the end of its unit: 100 bytes into a 4096-byte unit leaves 3996.
  return m_unit_size - address % m_unit_size;
}

bool AlgoAllocator::isAllocated(std::uint64_t address, std::uint64_t* size) {
  if (!allocatedIndex(address)) return false;
  if (size) *size = m_unit_size - address % m_unit_size;
  return true;
}

Allocator::Allocation AlgoAllocator::findAllocation(std::uint64_t address) {
  if (!allocatedIndex(address)) THROWF(BadAddressException) << "Invalid address: " << address;
  return {address - address % m_unit_size, m_unit_size};
}

void AlgoAllocator::commit() {}
void AlgoAllocator::detach() {}
void AlgoAllocator::flush() {}
bool AlgoAllocator::inRange(std::uint64_t) { return true; }
void AlgoAllocator::close() {}

}  // namespace kvl

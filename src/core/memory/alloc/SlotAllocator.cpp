/*
 * Forwards allocator calls and keeps no record of allocations itself. The two allocating calls and
 * getRange pick their target through route, which uses the general allocator for slot 0 and the
 * slot table otherwise; calls that start from an address skip the table. A slot must therefore be
 * filled with setSlot before an allocation names it, or getSlot throws.
 */
#include "core/memory/alloc/SlotAllocator.hpp"

#include "core/utils/Exception.hpp"

namespace kvl {

// m_general_ptr is read from the member because the parameter has been moved from by then, so
// m_general must stay declared first. The table starts with one empty entry for slot 0, which
// setSlot refuses to fill.
SlotAllocator::SlotAllocator(std::shared_ptr<Allocator> general)
    : m_general(std::move(general)), m_general_ptr(m_general.get()), m_slots(1) {}

SlotAllocator::~SlotAllocator() = default;

void SlotAllocator::setSlot(std::uint32_t slot, std::shared_ptr<Allocator> allocator) {
  if (slot == 0) THROWF(InternalException) << "slot 0 is reserved for the general allocator";
  // Growing leaves null entries in the gaps: setting slot 5 in a new table makes six entries, and
  // slots 1 to 4 stay "not found" until they are set.
  if (m_slots.size() <= slot) m_slots.resize(slot + 1);
  m_slots[slot] = std::move(allocator);
}

Allocator& SlotAllocator::getSlot(std::uint32_t slot) const {
  if (slot == 0 || slot >= m_slots.size() || !m_slots[slot]) {
    THROWF(InternalException) << "slot " << slot << " not found";
  }
  return *m_slots[slot];
}

Allocator& SlotAllocator::route(std::uint32_t slot) const { return slot == 0 ? *m_general_ptr : getSlot(slot); }

std::optional<std::uint64_t> SlotAllocator::tryAlloc(std::uint64_t size, std::uint32_t slot, bool aligned,
                                                     std::uint8_t realm, std::uint8_t locality) {
  return route(slot).tryAlloc(size, 0, aligned, realm, locality);
}

std::optional<UniqueAddress> SlotAllocator::tryAllocUnique(std::uint64_t size, std::uint32_t slot, bool aligned,
                                                           std::uint8_t realm, std::uint8_t locality) {
  return route(slot).tryAllocUnique(size, 0, aligned, realm, locality);
}

void SlotAllocator::free(std::uint64_t address) { m_general_ptr->free(address); }

std::uint64_t SlotAllocator::getAllocSize(std::uint64_t address, std::uint8_t realm) {
  return m_general_ptr->getAllocSize(address, realm);
}

std::uint64_t SlotAllocator::getAllocSize(std::uint64_t address) { return m_general_ptr->getAllocSize(address); }

bool SlotAllocator::isAllocated(std::uint64_t address, std::uint8_t realm, std::uint64_t* size) {
  return m_general_ptr->isAllocated(address, realm, size);
}

bool SlotAllocator::isAllocated(std::uint64_t address, std::uint64_t* size) {
  return m_general_ptr->isAllocated(address, size);
}

Allocator::Allocation SlotAllocator::findAllocation(std::uint64_t address, std::uint8_t realm) {
  return m_general_ptr->findAllocation(address, realm);
}

Allocator::Allocation SlotAllocator::findAllocation(std::uint64_t address) {
  return m_general_ptr->findAllocation(address);
}

void SlotAllocator::commit() {
  m_general_ptr->commit();
  for (const auto& slot : m_slots) {
    // Entry 0 is null, so the general allocator is not committed a second time here.
    if (slot) slot->commit();
  }
}

void SlotAllocator::detach() {
  m_general_ptr->detach();
  for (const auto& slot : m_slots) {
    if (slot) slot->detach();
  }
}

void SlotAllocator::flush() {}

bool SlotAllocator::inRange(std::uint64_t address) { return m_general_ptr->inRange(address); }

Allocator::Range SlotAllocator::getRange(std::uint32_t slot) { return route(slot).getRange(0); }

void SlotAllocator::close() {}

}  // namespace kvl

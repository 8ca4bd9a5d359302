#include "core/collections/sgtree/sg_node_mappings.hpp"

#include <cassert>
#include <utility>

#include "core/memory/Memspace.hpp"
#include "core/memory/Prefix.hpp"

namespace kvl {

const std::byte* sg_node_mappings::read(Memspace& memspace, std::uint64_t address, std::uint32_t size,
                                        AccessFlags access) {
  assert(address != 0 && size != 0);
  Prefix& prefix = memspace.getPrefix();
  const std::atomic<std::uint64_t>* source = prefix.getMappingGeneration();
  access |= AccessOptions::read;
  if (!source) {
    clear();
    m_last = prefix.mapRange(address, size, access);
    return m_last.data();
  }
  const std::uint64_t generation = source->load(std::memory_order_acquire);
  if (generation != m_generation || &prefix != m_prefix) {
    clear();
    m_prefix = &prefix;
    m_generation = generation;
  }
  if (!m_slots.empty()) {
    const Slot& slot = m_slots[slotOf(address)];
    if (slot.address == address && slot.size == size) return slot.data;
  }
  MemLock lock = prefix.mapRange(address, size, access);
  // Kept: a mapping onto the page's lock, made while the generation held.
  const std::uint64_t page_size = memspace.getPageSize();
  const std::uint64_t page = address & ~(page_size - 1);
  const bool on_page_lock = lock.lock() && lock.lock()->getAddress() == page && lock.lock()->getSize() == page_size;
  if (!on_page_lock || source->load(std::memory_order_acquire) != m_generation) {
    if (source->load(std::memory_order_acquire) != m_generation) clear();
    m_last = std::move(lock);
    return m_last.data();
  }
  if (m_slots.empty()) m_slots.resize(kFirstSlots);
  if (m_slots[slotOf(address)].address != 0 && 2 * m_used >= m_slots.size() && m_slots.size() < kMaxSlots) grow();
  Slot& slot = m_slots[slotOf(address)];
  if (slot.address == 0) ++m_used;
  slot.address = address;
  slot.size = size;
  slot.data = lock.data();
  slot.lock = lock.lock();
  assert(m_used <= m_slots.size());
  return slot.data;
}

void sg_node_mappings::grow() {
  std::vector<Slot> old = std::exchange(m_slots, std::vector<Slot>(m_slots.size() * 2));
  m_used = 0;
  for (Slot& slot : old) {
    if (slot.address == 0) continue;
    Slot& to = m_slots[slotOf(slot.address)];
    if (to.address == 0) ++m_used;
    to = std::move(slot);
  }
}

void sg_node_mappings::forget(std::uint64_t address) noexcept {
  if (m_slots.empty()) return;
  Slot& slot = m_slots[slotOf(address)];
  if (slot.address != address) return;
  slot = Slot();
  --m_used;
}

void sg_node_mappings::clear() noexcept {
  m_last.reset();
  if (m_used == 0) return;
  for (Slot& slot : m_slots) slot = Slot();
  m_used = 0;
}

}  // namespace kvl

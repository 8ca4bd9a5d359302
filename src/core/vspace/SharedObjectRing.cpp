#include "core/vspace/SharedObjectRing.hpp"

#include <cassert>
#include <utility>

#include "core/utils/Exception.hpp"

namespace kvl {

SharedObjectRing::SharedObjectRing(std::uint32_t capacity)
    : m_capacity(capacity), m_slots(std::size_t{capacity} + capacity / 4) {
  if (capacity == 0) THROWF(InternalException) << "SharedObjectRing: capacity must be positive";
}

std::uint32_t SharedObjectRing::add(std::shared_ptr<void> object) {
  // A ring below capacity always has a free slot: slots > capacity.
  if (isFull()) THROWF(InternalException) << "SharedObjectRing is full";
  std::uint32_t slot = m_cursor;
  while (m_slots[slot]) slot = next(slot);
  m_slots[slot] = std::move(object);
  m_cursor = next(slot);
  ++m_count;
  return slot;
}

void SharedObjectRing::remove(std::uint32_t slot) {
  if (slot >= m_slots.size() || !m_slots[slot]) return;
  m_slots[slot].reset();
  --m_count;
}

void SharedObjectRing::remove(std::uint32_t slot, const void* object) {
  if (slot < m_slots.size() && m_slots[slot].get() == object) remove(slot);
}

void SharedObjectRing::evict(std::uint32_t n) {
  // Every slot is examined at most once, so the walk ends even when fewer
  // than n pins are held.
  for (std::size_t examined = 0; n > 0 && m_count > 0 && examined < m_slots.size(); ++examined) {
    if (m_slots[m_cursor]) {
      m_slots[m_cursor].reset();
      --m_count;
      --n;
    }
    m_cursor = next(m_cursor);
  }
  assert(m_count <= m_capacity);
}

void SharedObjectRing::clear() {
  for (auto& slot : m_slots) slot.reset();
  m_count = 0;
  m_cursor = 0;
}

}  // namespace kvl

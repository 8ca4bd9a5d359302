#include "core/vspace/SharedObjectRing.hpp"

#include <cassert>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/utils/Exception.hpp"

namespace kvl {

SharedObjectRing::SharedObjectRing(std::uint32_t capacity)
    : m_capacity(capacity), m_slot_count(capacity + capacity / 4) {
  if (capacity == 0) THROWF(InternalException) << "SharedObjectRing: capacity must be positive";
  // Slot numbers are 32-bit.
  if (m_slot_count < capacity) throw std::bad_alloc();
  m_slots = std::allocator<Pin>().allocate(m_slot_count);
}

SharedObjectRing::~SharedObjectRing() {
  std::destroy_n(m_slots, m_built);
  std::allocator<Pin>().deallocate(m_slots, m_slot_count);
}

const std::shared_ptr<void>& SharedObjectRing::at(std::uint32_t slot) const {
  static const Pin kNone;
  if (slot >= m_slot_count) throw std::out_of_range("SharedObjectRing::at");
  return slot < m_built ? m_slots[slot] : kNone;
}

std::uint32_t SharedObjectRing::add(std::shared_ptr<void> object) {
  // A ring below capacity always has a free slot: slots > capacity.
  if (isFull()) THROWF(InternalException) << "SharedObjectRing is full";
  std::uint32_t slot = m_cursor;
  while (holds(slot)) slot = next(slot);
  // The cursor stops after a pin or where it started, so the first free slot
  // is at most the first unbuilt one.
  assert(slot <= m_built);
  if (slot == m_built) new (&m_slots[m_built++]) Pin();
  m_slots[slot] = std::move(object);
  m_cursor = next(slot);
  ++m_count;
  return slot;
}

void SharedObjectRing::remove(std::uint32_t slot) {
  if (!holds(slot)) return;
  m_slots[slot].reset();
  --m_count;
}

void SharedObjectRing::remove(std::uint32_t slot, const void* object) {
  if (holds(slot) && m_slots[slot].get() == object) remove(slot);
}

void SharedObjectRing::evict(std::uint32_t n) {
  // Every slot is examined at most once, so the walk ends even when fewer
  // than n pins are held.
  for (std::size_t examined = 0; n > 0 && m_count > 0 && examined < m_slot_count; ++examined) {
    if (holds(m_cursor)) {
      m_slots[m_cursor].reset();
      --m_count;
      --n;
    }
    m_cursor = next(m_cursor);
  }
  assert(m_count <= m_capacity);
}

void SharedObjectRing::clear() {
  for (std::uint32_t slot = 0; slot < m_built; ++slot) m_slots[slot].reset();
  m_count = 0;
  m_cursor = 0;
}

}  // namespace kvl

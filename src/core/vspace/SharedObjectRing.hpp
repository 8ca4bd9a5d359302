// SharedObjectRing: a fixed set of strong references ("pins") shared by the
// object caches of every fixture of a workspace, so that recently built
// engine objects stay alive while nobody holds them. It holds at most
// `capacity` pins in capacity + capacity / 4 slots; the spare quarter keeps
// free slots at hand while the ring is full.
//
// add stores a pin in the first free slot from the cursor on (wrapping) and
// moves the cursor past it, so the cursor stands after the newest pin and
// the walk forward from it meets the oldest pins first; evict(n) releases n
// pins in that order (fewer when the ring holds fewer). Callers evict
// before adding to a full ring: add to a full ring is an error, as is a
// ring of capacity 0.
//
// The slots are built on first use, from the start of the ring on: a
// workspace's ring is sized for thousands of pins (a few hundred KiB), and
// building it all at once would touch every page of it when the workspace
// opens, most of them for nothing in a short session.
//
// Invariant: count == number of non-empty slots <= capacity; slots at or
// past the built ones are empty.
//
// Thread safety: none; used only by code that holds the API lock.
#pragma once

#include <cstdint>
#include <memory>

namespace kvl {

class SharedObjectRing {
public:
  static constexpr std::uint32_t kDefaultCapacity = 0x4000;

  explicit SharedObjectRing(std::uint32_t capacity = kDefaultCapacity);
  ~SharedObjectRing();
  SharedObjectRing(const SharedObjectRing&) = delete;
  SharedObjectRing& operator=(const SharedObjectRing&) = delete;

  // The slot index of the new pin. InternalException "SharedObjectRing is
  // full" when it is.
  std::uint32_t add(std::shared_ptr<void> object);
  // Releases the pin of the slot, if any.
  void remove(std::uint32_t slot);
  // Releases the pin of the slot only when it pins `object`: a pin evicted
  // while its object lived on elsewhere may have left its slot to another.
  void remove(std::uint32_t slot, const void* object);
  // Releases n pins, oldest first.
  void evict(std::uint32_t n);
  void clear();

  bool isFull() const noexcept { return m_count == m_capacity; }
  std::uint32_t size() const noexcept { return m_count; }
  std::uint32_t getCapacity() const noexcept { return m_capacity; }
  std::uint32_t getSlotCount() const noexcept { return m_slot_count; }
  // The pin of a slot (empty when free); for tests and diagnostics.
  // std::out_of_range past the last slot.
  const std::shared_ptr<void>& at(std::uint32_t slot) const;

private:
  using Pin = std::shared_ptr<void>;

  std::uint32_t next(std::uint32_t slot) const noexcept { return slot + 1 == m_slot_count ? 0 : slot + 1; }
  bool holds(std::uint32_t slot) const noexcept { return slot < m_built && m_slots[slot]; }

  std::uint32_t m_capacity;
  std::uint32_t m_count = 0;
  std::uint32_t m_slot_count;
  // Slots [0, m_built) are constructed; the rest is raw storage.
  std::uint32_t m_built = 0;
  Pin* m_slots;
  std::uint32_t m_cursor = 0;
};

}  // namespace kvl

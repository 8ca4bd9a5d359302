/*
 * Turns changes to a mapped buffer into write-back work, recording the range before the lock
 * becomes dirty.
 */
#include "core/memory/cache/ResourceLock.hpp"

namespace kvl {

ResourceLock::~ResourceLock() = default;

void ResourceLock::setDirty() {
  std::uint16_t flags = m_flags.load(std::memory_order_acquire);
  // A failed exchange reloads `flags`, so when another thread sets DIRTY first, the loop returns
  // and registration happens once.
  do {
    if (flags & DIRTY) return;
  } while (!m_flags.compare_exchange_weak(flags, flags | DIRTY, std::memory_order_acq_rel));
  if (!m_access[AccessOptions::atomic] && !m_access[AccessOptions::no_dirty_cache]) registerDirty();
}

void ResourceLock::markModified(std::uint64_t first, std::uint64_t end) {
  if (first == end) return;
  if (end - m_address >= kMaxRangeEnd) {
    setModifiedOverflow();
  } else {
    addModifiedRange(static_cast<std::uint16_t>(first - m_address), static_cast<std::uint16_t>(end - m_address));
  }
  setDirty();
}

}  // namespace kvl

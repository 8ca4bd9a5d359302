/*
 * Moves bytes between one staging buffer and the two page locks beneath it. A constructor fills
 * the buffer, from the parts or from an older boundary lock, and writers then dirty it and record
 * modified ranges. copyBack, syncParts, both flushes and the destructor bring those changes to the
 * parts through handToParts, which runs with BUSY held.
 */
#include "core/memory/cache/BoundaryLock.hpp"

#include <algorithm>
#include <cstring>

namespace kvl {

BoundaryLock::BoundaryLock(const StorageContext& context, std::uint64_t address, std::shared_ptr<DP_Lock> first,
                           std::uint64_t first_length, std::shared_ptr<DP_Lock> second, std::uint64_t second_length,
                           AccessFlags access)
    : PageLock(context, address, first_length + second_length, access | AccessOptions::no_dirty_cache, nullptr),
      m_first(std::move(first)),
      m_first_length(first_length),
      m_second(std::move(second)),
      m_second_length(second_length) {
  if (!m_access[AccessOptions::read]) return;
  // With parts starting at 0 and 4096, address 4090 and a first length of 6, this copies 6 bytes
  // from offset 4090 of the first part, and the next copy starts at offset 0 of the second.
  std::memcpy(m_buffer, m_first->getBuffer() + (m_address - m_first->getAddress()), m_first_length);
  std::memcpy(m_buffer + m_first_length,
              m_second->getBuffer() + (m_address + m_first_length - m_second->getAddress()), m_second_length);
}

BoundaryLock::BoundaryLock(const StorageContext& context, std::uint64_t address, const BoundaryLock& source,
                           std::shared_ptr<DP_Lock> first, std::uint64_t first_length, std::shared_ptr<DP_Lock> second,
                           std::uint64_t second_length, AccessFlags access)
    : PageLock(context, address, first_length + second_length, access | AccessOptions::no_dirty_cache, nullptr),
      m_first(std::move(first)),
      m_first_length(first_length),
      m_second(std::move(second)),
      m_second_length(second_length) {
  // The lengths may differ, so the shorter one bounds the copy; bytes beyond the source's size are
  // not filled here.
  std::memcpy(m_buffer, source.getBuffer(), std::min(m_size, source.getSize()));
}

BoundaryLock::~BoundaryLock() { copyBack(); }

void BoundaryLock::copyBack() {
  // The dirty state is tested again after each round, so changes that dirty the lock anew are
  // handed over too. When a round throws, BUSY is released without cleaning and the changes stay
  // pending.
  while (lockBusyWhileDirty()) {
    try {
      handToParts();
    } catch (...) {
      releaseBusy();
      throw;
    }
    cleanAndReleaseBusy();
  }
}

void BoundaryLock::syncParts() {
  // One round, not a loop: the lock is left dirty, so a loop like the one in copyBack would not
  // end.
  if (!lockBusyWhileDirty()) return;
  try {
    handToParts();
  } catch (...) {
    releaseBusy();
    throw;
  }
  releaseBusy();
}

void BoundaryLock::handToParts() {
  m_first->setDirty();
  std::memcpy(m_first->getBuffer() + (m_address - m_first->getAddress()), m_buffer, m_first_length);
  m_second->setDirty();
  const std::uint64_t second_address = m_address + m_first_length;
  std::memcpy(m_second->getBuffer() + (second_address - m_second->getAddress()), m_buffer + m_first_length,
              m_second_length);
  // After an overflow the single ranges can't be relied on, so both pieces are marked modified in
  // full.
  if (m_modified.isOverflow()) {
    m_first->markModified(m_address, second_address);
    m_second->markModified(second_address, second_address + m_second_length);
  } else if (!m_modified.isEmpty()) {
    // Each view covers one piece and counts from that piece's start. With a first length of 6, a
    // change of bytes 4 to 9 marks 4 to 6 in the first part and 0 to 3 from second_address in the
    // second.
    const DiffRange::View first_view(m_modified, 0, rangeOffset(m_first_length));
    for (std::size_t i = 0; i < first_view.size(); ++i) {
      m_first->markModified(m_address + first_view[i].first, m_address + first_view[i].second);
    }
    const DiffRange::View second_view(m_modified, rangeOffset(m_first_length), rangeOffset(m_size));
    for (std::size_t i = 0; i < second_view.size(); ++i) {
      m_second->markModified(second_address + second_view[i].first, second_address + second_view[i].second);
    }
  }
}

bool BoundaryLock::flush(std::uint8_t method) {
  if (method == 1) return false;
  copyBack();
  // Both results are taken before they are combined, so a failed first flush does not skip the
  // second part.
  const bool first = m_first->flush(method);
  const bool second = m_second->flush(method);
  return first && second;
}

bool BoundaryLock::flushAll() {
  copyBack();
  const bool first = m_first->flushAll();
  const bool second = m_second->flushAll();
  return first && second;
}

}  // namespace kvl

/*
 * Keeps a run of pages in one buffer and writes it back whole or page by page as diffs. When a
 * residual lock stands for the partial last page, its bytes are copied in after the read and
 * copied back on flush, so this lock writes only the whole pages and the residual carries the
 * tail. Write-back holds the BUSY bit, which is released on failure and on exceptions too.
 */
#include "core/memory/cache/WideLock.hpp"

#include <algorithm>
#include <cstring>

#include "core/memory/cache/diff_utils.hpp"
#include "core/storage/BaseStorage.hpp"

namespace kvl {

WideLock::WideLock(const StorageContext& context, std::uint64_t address, std::uint64_t size, AccessFlags access,
                   std::uint32_t read_state, std::uint32_t own_state, std::shared_ptr<DP_Lock> residual,
                   std::shared_ptr<PageLock> diff_base)
    : DP_Lock(NoRead{}, context, address, size, access, read_state, own_state, std::move(diff_base)),
      m_page_size(context.storage->getPageSize()),
      m_residual(std::move(residual)) {
  if (!m_access[AccessOptions::read]) return;
  if (m_residual) {
    // With 0x1000-byte pages and a size of 0x2100, 0x2000 bytes come from storage and the last
    // 0x100 from the residual's buffer.
    const std::uint64_t whole = m_size / m_page_size * m_page_size;
    m_context.storage->read(m_address, read_state, whole, m_buffer, m_access);
    std::memcpy(m_buffer + whole, m_residual->getBuffer(), std::min(m_size - whole, m_residual->getSize()));
  } else {
    m_context.storage->read(m_address, read_state, m_size, m_buffer, m_access);
  }
  takeDiffBaseAfterRead();
}

WideLock::WideLock(const std::shared_ptr<WideLock>& source, std::uint32_t state_num, AccessFlags access,
                   std::shared_ptr<DP_Lock> residual)
    : DP_Lock(source, state_num, access), m_page_size(source->m_page_size), m_residual(std::move(residual)) {}

WideLock::~WideLock() = default;

std::uint64_t WideLock::ownLength() const noexcept {
  return m_residual ? m_size - m_size % m_page_size : m_size;
}

bool WideLock::flush(std::uint8_t method) {
  if (m_access[AccessOptions::atomic]) return true;
  // Loops until the lock is found clean, so changes that dirty it again after a pass are written
  // by another one.
  while (lockBusyWhileDirty()) {
    try {
      const std::uint64_t length = ownLength();
      if (method == 2) {
        m_context.storage->write(m_address, m_state_num, length, m_buffer);
      } else {
        const std::byte* base = getDiffBase();
        // False leaves the lock dirty and the residual untouched; the caller can still write it
        // with method 2.
        if (!base || m_modified.isOverflow() || !writePagesAsDiffs(base, length)) {
          releaseBusy();
          return false;
        }
      }
      if (m_residual) flushResidual();
    } catch (...) {
      releaseBusy();
      throw;
    }
    cleanAndReleaseBusy();
  }
  return true;
}

// Pages before the first diffable one are only counted, then written in one call once such a page
// turns up. If pages 0 and 1 cannot be diffed and page 2 can, 0 and 1 go out together and a later
// undiffable page is written at once. If no page can be diffed, nothing is written and the result
// is false, leaving the whole range to a single full write.
bool WideLock::writePagesAsDiffs(const std::byte* base, std::uint64_t length) {
  BaseStorage& storage = *m_context.storage;
  std::uint64_t leading = 0;  // bytes of the run of pages before the first diffable one
  bool none_diffable = true;
  std::vector<std::uint16_t> diff;
  for (std::uint64_t offset = 0; offset < length; offset += m_page_size) {
    // Every page is whole, but for a wide lock built without the residual its
    // partial page demands.
    const std::uint64_t size = std::min(m_page_size, length - offset);
    const std::byte* page = m_buffer + offset;
    const DiffRange::View view(m_modified, rangeOffset(offset), rangeOffset(offset + size));
    const bool diffable = base == zeroBase() ? getDiffsFromZero(page, size, diff, 0, std::nullopt, view)
                                             : getDiffs(page, base + offset, size, diff, 0, std::nullopt, view);
    if (!diffable) {
      if (none_diffable) {
        leading += size;
      } else {
        storage.write(m_address + offset, m_state_num, size, page);
      }
      continue;
    }
    if (leading) {
      storage.write(m_address, m_state_num, leading, m_buffer);
      leading = 0;
    }
    // An empty diff means the page equals its base and needs no write; a diff the storage declines
    // is replaced by the full page.
    if (!diff.empty() && !storage.writeDiffs(m_address + offset, m_state_num, size, page, diff, kMaxDiffChain)) {
      storage.write(m_address + offset, m_state_num, size, page);
    }
    none_diffable = false;
  }
  return leading == 0;
}

void WideLock::flushResidual() {
  const std::uint64_t tail = m_size / m_page_size * m_page_size;
  // Dirtied even when no ranges are recorded, so that the copied tail is written back by the
  // residual's own flush.
  m_residual->setDirty();
  std::memcpy(m_residual->getBuffer(), m_buffer + tail, std::min(m_size - tail, m_residual->getSize()));
  if (m_modified.isEmpty()) return;
  const std::uint64_t residual_address = m_residual->getAddress();
  if (m_modified.isOverflow()) {
    m_residual->markModified(residual_address, residual_address + m_residual->getSize());
    return;
  }
  const DiffRange::View view(m_modified, rangeOffset(tail), rangeOffset(m_size));
  for (std::size_t i = 0; i < view.size(); ++i) {
    // Offsets count from the tail: with the tail at 0x2000, a change at 0x2010 to 0x2020 of this
    // lock is marked at 0x10 to 0x20 of the residual.
    m_residual->markModified(residual_address + view[i].first, residual_address + view[i].second);
  }
}

void WideLock::syncResidual() {
  if (!m_residual) return;
  if (!lockBusyWhileDirty()) return;
  try {
    flushResidual();
  } catch (...) {
    releaseBusy();
    throw;
  }
  // Only BUSY is released; DIRTY stays, because the whole pages have not been written yet.
  releaseBusy();
}

void WideLock::updateStateNum(std::uint32_t state_num, bool atomic, std::shared_ptr<DP_Lock> residual) {
  DP_Lock::updateStateNum(state_num, atomic);
  m_residual = std::move(residual);
}

}  // namespace kvl

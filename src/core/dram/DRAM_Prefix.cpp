/*
 * Serves zero-filled pages from memory, creating each on first access. mapRange and getPage both
 * go through findOrCreate, which keeps low page numbers in a growing table and the rest in a hash
 * map. Page locks are built on one shared context, whose dirty cache gathers changed pages until
 * forEachDirty hands them out or close discards them.
 */
#include "core/dram/DRAM_Prefix.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/utils/Exception.hpp"

namespace kvl {

DRAM_Prefix::DRAM_Prefix(std::uint64_t page_size)
    : Prefix("/sys/DRAM"),
      m_page_size(page_size),
      m_storage(page_size),
      m_dirty_cache(page_size, nullptr),
      m_context{&m_dirty_cache, &m_storage} {}

DRAM_Prefix::~DRAM_Prefix() = default;

DRAM_Prefix::Page& DRAM_Prefix::findOrCreate(std::uint64_t page_num, bool* created) {
  Page* page = nullptr;
  if (page_num < kTablePages) {
    // At least doubling keeps repeated growth cheap: with 4 slots, page 5 gives max(6, 8) = 8.
    // Growth moves the entries, so a returned Page reference holds only until the next
    // findOrCreate; `bytes` stays valid, since the lock itself does not move.
    if (page_num >= m_table.size()) m_table.resize(std::max<std::uint64_t>(page_num + 1, 2 * m_table.size()));
    page = &m_table[page_num];
  } else {
    page = &m_far[page_num];
  }
  *created = page->lock == nullptr;
  if (*created) {
    // Zero-filled, no diff base: DRAM pages reach the file whole, through
    // the DRAM stream.
    page->lock = std::make_shared<DP_Lock>(m_context, page_num * m_page_size, m_page_size,
                                           AccessFlags(AccessOptions::no_cow), 0, 0, nullptr);
    page->bytes = page->lock->getBuffer();
    ++m_page_count;
  }
  return *page;
}

MemLock DRAM_Prefix::mapRange(std::uint64_t address, std::uint64_t size, AccessFlags options) {
  const std::uint64_t page_num = address / m_page_size;
  const std::uint64_t offset = address % m_page_size;
  // Comparing with the room left avoids overflow in address + size. With 4096-byte pages, address
  // 4100 is page 1, offset 4: size 4092 fits, 4093 throws.
  if (size > m_page_size - offset) {
    THROWF(InternalException) << "DRAM_Prefix: invalid range requested (@" << address << ", size = " << size << ")";
  }
  bool created = false;
  Page& page = findOrCreate(page_num, &created);
  if (!created && options[AccessOptions::write]) page.lock->setDirty();
  return MemLock(page.bytes + offset, page.lock);
}

std::byte* DRAM_Prefix::getPage(std::uint64_t page_num, bool mark_dirty) {
  bool created = false;
  Page& page = findOrCreate(page_num, &created);
  if (mark_dirty) page.lock->setDirty();
  return page.bytes;
}

void DRAM_Prefix::forEachDirty(const std::function<void(std::uint64_t page_num, std::byte* bytes)>& callback) {
  m_dirty_cache.forEachDirty(callback);
}

void DRAM_Prefix::close(ProcessTimer*) {
  for (Page& page : m_table) {
    // Growth leaves slots without a lock for pages never touched.
    if (page.lock) page.lock->resetDirty();
  }
  for (auto& entry : m_far) entry.second.lock->resetDirty();
  // Empties the dirty queue; every page is clean now, so nothing is handed on.
  m_dirty_cache.forEachDirty([](std::uint64_t, std::byte*) {});
  m_table.clear();
  m_far.clear();
  m_page_count = 0;
}

std::shared_ptr<Prefix> DRAM_Prefix::getSnapshot(std::optional<std::uint32_t>) const {
  // The snapshot is this same object, so later changes show through it. shared_from_this needs a
  // shared_ptr to own the prefix already.
  return std::const_pointer_cast<Prefix>(shared_from_this());
}

std::uint64_t DRAM_Prefix::getDirtySize() const {
  throw std::runtime_error("DRAM_Prefix::getDirtySize operation not supported");
}

std::uint64_t DRAM_Prefix::flushDirty(std::uint64_t) {
  throw std::runtime_error("DRAM_Prefix::flushDirty operation not supported");
}

}  // namespace kvl

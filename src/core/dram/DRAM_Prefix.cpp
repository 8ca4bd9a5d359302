#include "core/dram/DRAM_Prefix.hpp"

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
  auto it = m_pages.find(page_num);
  *created = it == m_pages.end();
  if (*created) {
    // Zero-filled, no diff base: DRAM pages reach the file whole, through
    // the DRAM stream.
    auto lock = std::make_shared<DP_Lock>(m_context, page_num * m_page_size, m_page_size,
                                          AccessFlags(AccessOptions::no_cow), 0, 0, nullptr);
    std::byte* bytes = lock->getBuffer();
    it = m_pages.emplace(page_num, Page{std::move(lock), bytes}).first;
  }
  return it->second;
}

MemLock DRAM_Prefix::mapRange(std::uint64_t address, std::uint64_t size, AccessFlags options) {
  const std::uint64_t page_num = address / m_page_size;
  const std::uint64_t offset = address % m_page_size;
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
  for (auto& entry : m_pages) entry.second.lock->resetDirty();
  // Empties the dirty queue; every page is clean now, so nothing is handed on.
  m_dirty_cache.forEachDirty([](std::uint64_t, std::byte*) {});
  m_pages.clear();
}

std::shared_ptr<Prefix> DRAM_Prefix::getSnapshot(std::optional<std::uint32_t>) const {
  return std::const_pointer_cast<Prefix>(shared_from_this());
}

std::uint64_t DRAM_Prefix::getDirtySize() const {
  throw std::runtime_error("DRAM_Prefix::getDirtySize operation not supported");
}

std::uint64_t DRAM_Prefix::flushDirty(std::uint64_t) {
  throw std::runtime_error("DRAM_Prefix::flushDirty operation not supported");
}

}  // namespace kvl

/*
 * Keeps page bookkeeping in a counter and a free set, without touching page memory. Allocation
 * drains the set before raising the counter; freeing adds to the set or lowers the counter. Both
 * lookups share one in-use test built on these two fields.
 */
#include "core/dram/DRAM_Allocator.hpp"

#include <algorithm>

#include "core/utils/Exception.hpp"

namespace kvl {

DRAM_Allocator::DRAM_Allocator(std::uint64_t page_size) : m_page_size(page_size) {}

std::optional<std::uint64_t> DRAM_Allocator::tryAlloc(std::uint64_t, std::uint32_t, bool, std::uint8_t,
                                                      std::uint8_t) {
  std::uint64_t page;
  if (!m_free_pages.empty()) {
    // The set is unordered, so which free page comes back is unspecified.
    auto it = m_free_pages.begin();
    page = *it;
    m_free_pages.erase(it);
  } else {
    page = m_next_page++;
  }
  return page * m_page_size;
}

void DRAM_Allocator::free(std::uint64_t address) {
  const std::uint64_t page = address / m_page_size;
  // Page 0 is never handed out: taking it into the free set would make a
  // later allocation return the null address.
  if (page == 0 || page >= m_next_page) {
    THROWF(InternalException) << "DRAM_Allocator: invalid free address (" << address << ")";
  }
  if (address % m_page_size != 0) return;
  if (m_free_pages.count(page)) {
    THROWF(InternalException) << "DRAM_Allocator: double free (" << address << ")";
  }
  // Keeps the page just below the counter in use: with the counter at 6 and pages 3 and 4 free,
  // freeing page 5 lowers it to 3.
  if (page + 1 < m_next_page) {
    m_free_pages.insert(page);
    return;
  }
  // The highest page: give it back, and the free pages right below it.
  m_next_page = page;
  while (m_next_page > 1 && m_free_pages.erase(m_next_page - 1)) --m_next_page;
}

// Counts from the address to the end of its page: with 4096-byte pages, address 5000 gives 3192.
std::uint64_t DRAM_Allocator::getAllocSize(std::uint64_t address) { return m_page_size - address % m_page_size; }

bool DRAM_Allocator::isPageInUse(std::uint64_t page) const {
  return page != 0 && page < m_next_page && !m_free_pages.count(page);
}

bool DRAM_Allocator::isAllocated(std::uint64_t address, std::uint64_t* size) {
  if (address % m_page_size != 0 || !isPageInUse(address / m_page_size)) return false;
  if (size) *size = m_page_size;
  return true;
}

// Accepts an address inside a page and returns the page's start, whereas isAllocated accepts page
// starts only.
Allocator::Allocation DRAM_Allocator::findAllocation(std::uint64_t address) {
  const std::uint64_t page = address / m_page_size;
  if (!isPageInUse(page)) THROWF(BadAddressException) << "Invalid address: " << address;
  return {page * m_page_size, m_page_size};
}

void DRAM_Allocator::update(const std::unordered_set<std::uint64_t>& loaded) {
  if (!m_free_pages.empty()) THROWF(InternalException) << "DRAM_Allocator: update called on non-empty allocator";
  std::uint64_t highest = 0;
  for (std::uint64_t address : loaded) {
    if (address % m_page_size != 0) {
      THROWF(InternalException) << "DRAM_Allocator: invalid alloc address (" << address << ")";
    }
    highest = std::max(highest, address / m_page_size);
  }
  // Loaded pages 2 and 5 give a counter of 6 and free pages 1, 3 and 4; an empty set gives a
  // counter of 1.
  m_next_page = highest + 1;
  for (std::uint64_t page = 1; page < highest; ++page) {
    if (!loaded.count(page * m_page_size)) m_free_pages.insert(page);
  }
}

}  // namespace kvl

// DRAM_Allocator: hands out whole pages of a DRAM space (DRAM_Prefix), the
// in-memory address space in which the storage keeps its own indexes.
//
// Every allocation is one page, whatever the size asked for. Page 0 is never
// handed out, so address 0 stays the null address; the first allocation of a
// fresh allocator is page 1 (getFirstAddress), where the indexes keep their
// root. Pages below the next page number are either in use or in the free
// set; freeing the highest page gives it and every free page just below it
// back to the counter.
//
// After the DRAM stream loaded the pages of a file, `update` rebuilds the
// allocator from the set of loaded page addresses: it must be called on an
// allocator with no free page.
//
// Errors (InternalException unless noted):
//   "DRAM_Allocator: invalid free address (<address>)": free of page 0 or of
//     a page never handed out;
//   "DRAM_Allocator: double free (<address>)";
//   "DRAM_Allocator: invalid alloc address (<address>)": update with an
//     address that is not page-aligned;
//   "DRAM_Allocator: update called on non-empty allocator";
//   BadAddressException "Invalid address: <address>" from findAllocation.
//
// Thread safety: none. The storage serializes every use (its storage lock,
// or the fixture held exclusively during a reader's refresh).
#pragma once

#include <cstdint>
#include <unordered_set>

#include "core/memory/alloc/Allocator.hpp"

namespace kvl {

class DRAM_Allocator final : public Allocator {
public:
  explicit DRAM_Allocator(std::uint64_t page_size);
  ~DRAM_Allocator() = default;

  std::optional<std::uint64_t> tryAlloc(std::uint64_t size, std::uint32_t slot, bool aligned, std::uint8_t realm,
                                        std::uint8_t locality) override;
  void free(std::uint64_t address) override;
  std::uint64_t getAllocSize(std::uint64_t address) override;
  bool isAllocated(std::uint64_t address, std::uint64_t* size) override;
  Allocation findAllocation(std::uint64_t address) override;
  void commit() override {}
  void detach() override {}
  void flush() override {}
  bool inRange(std::uint64_t) override { return true; }
  void close() override {}

  using Allocator::findAllocation;
  using Allocator::getAllocSize;
  using Allocator::isAllocated;

  // Address of page 1, the first allocation of a fresh allocator.
  std::uint64_t getFirstAddress() const noexcept { return m_page_size; }

  // Rebuilds the allocator from the addresses of the loaded pages: the next
  // page number follows the highest loaded page, every page below it that was
  // not loaded (page 0 aside) is free.
  void update(const std::unordered_set<std::uint64_t>& loaded);

  std::uint64_t getPageSize() const noexcept { return m_page_size; }
  std::uint64_t getNextPage() const noexcept { return m_next_page; }
  const std::unordered_set<std::uint64_t>& getFreePages() const noexcept { return m_free_pages; }

private:
  // True for a page number handed out and not freed.
  bool isPageInUse(std::uint64_t page) const;

  std::uint64_t m_page_size;
  std::uint64_t m_next_page = 1;
  std::unordered_set<std::uint64_t> m_free_pages;
};

}  // namespace kvl

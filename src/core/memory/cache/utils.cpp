/*
 * Sorts a mapping request by the pages it touches, and finds the newest state among several pages
 * by asking storage about each.
 */
#include "core/memory/cache/utils.hpp"

#include <algorithm>

#include "core/storage/BaseStorage.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

RangeSplit splitRange(std::uint64_t address, std::uint64_t size, std::uint32_t page_shift) {
  // Adding size - 1 instead of size lets a range end exactly at the last address without wrapping.
  if (size == 0 || address + (size - 1) < address) {
    THROWF(InternalException) << "Invalid range requested (@" << address << ", size = " << size << ")";
  }
  const std::uint64_t first = address >> page_shift;
  // With shift 12, address 4096 and size 4096 give 8191 >> 12 = 1, still one page.
  const std::uint64_t last = (address + size - 1) >> page_shift;
  const bool aligned = (address & ((std::uint64_t{1} << page_shift) - 1)) == 0;
  if (first == last) return {RangeSplit::page, first, last};
  if (aligned) return {RangeSplit::wide, first, last};
  return {last == first + 1 ? RangeSplit::boundary : RangeSplit::span, first, last};
}

std::uint32_t tryFindRangeMutation(BaseStorage& storage, std::uint64_t first_page, std::uint64_t end_page,
                                   std::uint32_t state) {
  std::uint32_t newest = 0;
  // end_page is exclusive, unlike RangeSplit's last: covering a split takes last + 1.
  for (std::uint64_t page = first_page; page < end_page; ++page) {
    std::uint32_t mutation = 0;
    if (storage.tryFindMutation(page, state, mutation)) newest = std::max(newest, mutation);
  }
  return newest;
}

}  // namespace kvl

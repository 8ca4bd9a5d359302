// Helpers shared by the prefix and its snapshot views.
//
// A wide range is read from storage at one state number, while its pages may
// have been written at different states: a write-back skips the pages of a
// wide lock that did not change. Reading the range at the newest state at
// which any of its pages was written gives every page its newest version at
// or below the state asked for, since no page has a version between its own
// newest one and that state.
//
// tryFindRangeMutation(storage, first, end, state): the newest of the pages'
//   mutations at or below `state` over [first, end), skipping pages that
//   have none; 0 when none has one.
//
// splitRange(address, size, page shift): which kind of page lock serves a
// mapping request:
//   page      the range lies in one page (`first`);
//   boundary  it starts inside page `first` and ends in the next page;
//   span      it starts inside page `first` and ends in page `last` >=
//             first + 2: a boundary lock over the first page's lock and a
//             wide lock of the pages from first + 1 on;
//   wide      it starts at the start of page `first` and ends in page `last`
//             > first.
// An empty range, or one that passes the end of the address space, throws
// InternalException "Invalid range requested (@<address>, size = <size>)".
#pragma once

#include <cstdint>

namespace kvl {

struct RangeSplit {
  enum Kind { page, boundary, span, wide };
  Kind kind;
  std::uint64_t first;
  std::uint64_t last;
};

RangeSplit splitRange(std::uint64_t address, std::uint64_t size, std::uint32_t page_shift);

class BaseStorage;

std::uint32_t tryFindRangeMutation(BaseStorage& storage, std::uint64_t first_page, std::uint64_t end_page,
                                   std::uint32_t state);

}  // namespace kvl

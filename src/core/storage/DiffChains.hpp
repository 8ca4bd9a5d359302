// DiffChains: what a writer needs to know of a page's diff chain before it
// appends a diff to it, kept per page it wrote, so that the decision costs no
// walk over the diff index (a commit used to walk up to the chain limit of
// index look-ups for every page it changed).
//
// A chain as of the writer's current state: the state of the page's newest
// whole version (0: none), the state of its newest diff (0: none) and the
// number of diffs after that whole version.
//
// Invariant: an entry describes the indexes as they are, as long as every
// index insert of the writer is told here (`wholeWritten`, `diffWritten`)
// right after it is made. Whoever cannot be sure of that (a write that failed
// half-way) calls `clear`; entries are then made again from the indexes on
// first use. The map is emptied when it reaches kMaxPages entries.
//
// Thread safety: none; the storage lock serialises every call.
#pragma once

#include <cstdint>
#include <unordered_map>

namespace kvl {

class SparseIndex;
class DiffIndex;

class DiffChains {
public:
  struct Chain {
    std::uint32_t base_state = 0;
    std::uint32_t last_diff_state = 0;
    std::uint32_t diffs = 0;
  };

  // About 14 MB of entries at most (a GiB of 4 KiB pages).
  static constexpr std::size_t kMaxPages = std::size_t{1} << 18;

  // The chain of a page as of `state` (the writer's current state: no index
  // entry of the page lies above it).
  Chain get(SparseIndex& sparse_index, DiffIndex& diff_index, std::uint64_t page_num, std::uint32_t state);
  // The page was written whole at `state` (its index entry made).
  void wholeWritten(std::uint64_t page_num, std::uint32_t state);
  // A diff of the page at `state` was indexed.
  void diffWritten(std::uint64_t page_num, std::uint32_t state);
  void clear() noexcept { m_chains.clear(); }

private:
  std::unordered_map<std::uint64_t, Chain> m_chains;
};

}  // namespace kvl

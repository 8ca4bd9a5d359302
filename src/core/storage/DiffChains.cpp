#include "core/storage/DiffChains.hpp"

#include <algorithm>

#include "core/storage/SparsePair.hpp"

namespace kvl {

DiffChains::Chain DiffChains::get(SparseIndex& sparse_index, DiffIndex& diff_index, std::uint64_t page_num,
                                         std::uint32_t state) {
  auto found = m_chains.find(page_num);
  // An entry made at an older state still holds: only this writer adds to
  // the indexes. A state below the entry's is answered from the indexes and
  // leaves the entry as it is.
  const bool kept = found != m_chains.end();
  if (kept && state >= std::max(found->second.base_state, found->second.last_diff_state)) return found->second;
  Chain chain;
  PageVersionCursor cursor(sparse_index, diff_index, page_num, state);
  chain.base_state = cursor.getBase().m_state_num;
  std::uint32_t diff_state = 0;
  std::uint64_t storage_page = 0;
  while (cursor.nextDiff(diff_state, storage_page)) {
    ++chain.diffs;
    chain.last_diff_state = diff_state;
  }
  if (kept) return chain;
  if (m_chains.size() >= kMaxPages) m_chains.clear();
  m_chains.emplace(page_num, chain);
  return chain;
}

void DiffChains::wholeWritten(std::uint64_t page_num, std::uint32_t state) {
  auto found = m_chains.find(page_num);
  if (found == m_chains.end()) return;
  found->second = Chain{state, 0, 0};
}

void DiffChains::diffWritten(std::uint64_t page_num, std::uint32_t state) {
  auto found = m_chains.find(page_num);
  if (found == m_chains.end()) return;
  ++found->second.diffs;
  found->second.last_diff_state = state;
}

}  // namespace kvl

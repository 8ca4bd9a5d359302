/*
 * Joins the whole-page index and the diff index so that they are created, opened, refreshed and
 * logged together, and rebuilds page versions from both. The sparse index's header holds the diff
 * index's address, so the sparse index is always handled first. Both report inserted pages to one
 * shared change list, which is emptied when the change log is written. A cursor starts from the
 * newest whole version at or before a target state and then yields the later diffs in state order
 * up to that target.
 */
#include "core/storage/SparsePair.hpp"

#include <algorithm>
#include <limits>

namespace kvl {

namespace {

StorageFlags flagsOfDiffIndex(const SparseIndex& sparse_index, StorageFlags flags) {
  // Without a SparseIndex there is no DiffIndex to find either: the DRAM
  // space's first allocation is the SparseIndex's head, never the DiffIndex's.
  if (!sparse_index.hasTree()) flags.set(StorageOptions::NO_LOAD);
  return flags;
}

}  // namespace

// The sparse index must be created first to take the space's first allocation, where opening with
// address 0 looks for it.
SparsePair::SparsePair(create_t, const DRAM_Pair& pair)
    : m_sparse_index(SparseIndex::kCreate, pair, &m_change_list),
      m_diff_index(DiffIndex::kCreate, pair, &m_change_list) {
  o_sparse_index_header header = m_sparse_index.getHeader();
  header.setDiffIndexAddress(m_diff_index.getAddress());
  m_sparse_index.setHeader(header);
}

// The diff index's address is read from the sparse index, which must therefore be constructed
// before it.
SparsePair::SparsePair(const DRAM_Pair& pair, AccessType access, StorageFlags flags)
    : m_sparse_index(pair, access, 0, &m_change_list, flags),
      m_diff_index(pair, access, m_sparse_index.getHeader().diffIndexAddress(), &m_change_list,
                   flagsOfDiffIndex(m_sparse_index, flags)) {}

std::uint32_t SparsePair::getMaxStateNum() const noexcept {
  return std::max(m_sparse_index.getMaxStateNum(), m_diff_index.getMaxStateNum());
}

std::optional<std::uint64_t> SparsePair::getNextStoragePageNum() const {
  const auto diff_next = m_diff_index.getNextStoragePageNum();
  if (m_sparse_index.empty()) return diff_next;
  // A sparse index that is not empty yields a value, so the optional can be dereferenced.
  const std::uint64_t sparse_next = *m_sparse_index.getNextStoragePageNum();
  return diff_next ? std::max(sparse_next, *diff_next) : sparse_next;
}

std::uint64_t SparsePair::size() const { return m_sparse_index.size() + m_diff_index.size(); }

void SparsePair::refresh() {
  m_sparse_index.refresh();
  if (!m_sparse_index.hasTree()) return;
  const std::uint64_t diff_address = m_sparse_index.getHeader().diffIndexAddress();
  // A changed address means another diff tree is now current, so it is opened anew; refreshing
  // would only re-read the old head.
  if (!m_diff_index.hasTree() || m_diff_index.getAddress() != diff_address) {
    m_diff_index.reopen(diff_address);
  } else {
    m_diff_index.refresh();
  }
}

void SparsePair::detach() {
  m_sparse_index.detach();
  m_diff_index.detach();
}

void SparsePair::writeChangeLog(DP_ChangeLogStream& change_log, std::uint64_t end_page) {
  o_dp_changelog_header header;
  header.m_state_num = getMaxStateNum();
  header.m_end_page = end_page;
  change_log.appendChangeLog(header, o_change_log<o_dp_changelog_header>::Builder(m_change_list, true));
  // Cleared only after the append, which needs the list; the next log then starts with later
  // inserts alone.
  m_change_list.clear();
}

bool SparsePair::tryFindMutation(std::uint64_t page_num, std::uint32_t state, std::uint32_t& out) {
  const std::uint32_t from_diff = m_diff_index.findLatestState(page_num, state);
  out = from_diff;
  const SI_Item whole = m_sparse_index.lookupExact(page_num, state);
  if (whole.m_state_num != 0) {
    // The newer of the two wins: a diff at 12 over a whole version at 10 gives 12, a diff at 8
    // gives 10.
    out = std::max(from_diff, whole.m_state_num);
    return true;
  }
  return from_diff != 0;
}

// --- PageVersionCursor ------------------------------------------------------------

PageVersionCursor::PageVersionCursor(SparseIndex& sparse_index, DiffIndex& diff_index, std::uint64_t page_num,
                                     std::uint32_t target_state, Hints* hints)
    : m_page_num(page_num),
      m_target(target_state),
      m_base(sparse_index.lookupExact(page_num, target_state, hints ? &hints->sparse : nullptr)),
      m_diff_index(&diff_index),
      m_chain(m_item) {
  m_current = m_base.m_state_num;
  // A whole version at the target itself leaves no diff to apply.
  if (m_base.m_state_num == 0 || m_base.m_state_num < target_state) {
    // Diffs up to the whole version's state are already part of it, so the search begins one state
    // later; without a whole version it begins at 1.
    m_item = diff_index.lookup(page_num, m_base.m_state_num + 1, &m_item_place, hints ? &hints->diff : nullptr);
    m_chain = DI_Item::ChainIterator(m_item);
    m_base_diff_pending = m_item.m_state_num != 0;
  }
  // With no whole version, the page exists only if its first diff is not past the target.
  m_exists = m_base.m_state_num != 0 || (m_item.m_state_num != 0 && m_item.m_state_num <= target_state);
}

bool PageVersionCursor::hasFewerDiffsThan(std::uint32_t n) const {
  // Walks a copy, so this cursor keeps its position; at most n diffs are read.
  PageVersionCursor walk = *this;
  std::uint32_t state;
  std::uint64_t storage_page;
  for (std::uint32_t found = 0; found < n; ++found) {
    if (!walk.nextDiff(state, storage_page)) return true;
  }
  return false;
}

bool PageVersionCursor::nextDiff(std::uint32_t& state_num, std::uint64_t& storage_page_num) {
  for (;;) {
    if (m_item.m_state_num == 0) return false;
    std::uint32_t s;
    std::uint64_t d;
    if (m_base_diff_pending) {
      m_base_diff_pending = false;
      s = m_item.m_state_num;
      d = m_item.m_storage_page_num;
    } else if (!m_chain.next(s, d)) {
      // The item is used up: on to the item holding the next diff (its own
      // state past the last one used). An index that answers with an item
      // not past the used one is damaged; stop rather than loop.
      const DI_Item next = m_current == std::numeric_limits<std::uint32_t>::max()
                               ? DI_Item()
                               : m_diff_index->nextItemAfter(m_page_num, m_current, &m_item_place);
      if (next.m_state_num == 0 || next.m_state_num <= m_item.m_state_num) {
        m_item = DI_Item();
        return false;
      }
      m_item = next;
      m_chain = DI_Item::ChainIterator(m_item);
      m_base_diff_pending = true;
      continue;
    }
    // States only rise from here, so clearing the item ends this call and later ones too.
    if (s > m_target) {
      m_item = DI_Item();
      return false;
    }
    // An item can begin before the whole version: with a whole version at 10 and an item holding
    // 8, 9 and 12, the first two are skipped and 12 is returned.
    if (s <= m_current) continue;
    m_current = s;
    state_num = s;
    storage_page_num = d;
    return true;
  }
}

}  // namespace kvl

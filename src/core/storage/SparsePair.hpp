// SparsePair: the two page indexes of a prefix file (SparseIndex.hpp) and the
// list of the logical pages written since the last commit.
//
// Both indexes live in the storage's DRAM space: the SparseIndex head is the
// space's first allocation and its header names the DiffIndex head. Every
// insert into either index appends its page number to the change list
// (duplicates allowed); `writeChangeLog` turns the list into the data-page
// change-log record of the state being committed and empties it.
//
// Also here: the newest state at or before a given one in which a page
// changed (`tryFindMutation`), and the version cursor that reads a page as of
// a state (PageVersionCursor).
//
// Thread safety: none; the storage lock serialises every call.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/storage/ChangeLogIOStream.hpp"
#include "core/storage/SparseIndex.hpp"

namespace kvl {

class SparsePair {
public:
  struct create_t {};
  static constexpr create_t kCreate{};

  // A new pair: the SparseIndex first (the DRAM space's first allocation),
  // then the DiffIndex, whose head address goes into the SparseIndex header.
  SparsePair(create_t, const DRAM_Pair& pair);
  // The pair of a loaded DRAM space.
  SparsePair(const DRAM_Pair& pair, AccessType access, StorageFlags flags);
  SparsePair(const SparsePair&) = delete;
  SparsePair& operator=(const SparsePair&) = delete;

  SparseIndex& getSparseIndex() noexcept { return m_sparse_index; }
  DiffIndex& getDiffIndex() noexcept { return m_diff_index; }
  std::vector<std::uint64_t>& getChangeList() noexcept { return m_change_list; }

  // The highest state either index knows.
  std::uint32_t getMaxStateNum() const noexcept;
  // Where the next storage page goes: the larger of the two indexes' values;
  // none while both are empty.
  std::optional<std::uint64_t> getNextStoragePageNum() const;
  // Items of both indexes.
  std::uint64_t size() const;

  // Readers, after the DRAM pages were reloaded.
  void refresh();
  // Drops both indexes' cached views (after a commit).
  void detach();

  // Appends the data-page change-log record of the current state (the
  // sorted, distinct pages of the change list as runs, and `end_page`), then
  // empties the change list.
  void writeChangeLog(DP_ChangeLogStream& change_log, std::uint64_t end_page);

  // The newest state at or before `state` in which the page was written,
  // whole or as a diff.
  bool tryFindMutation(std::uint64_t page_num, std::uint32_t state, std::uint32_t& out);

private:
  std::vector<std::uint64_t> m_change_list;
  SparseIndex m_sparse_index;
  DiffIndex m_diff_index;
};

// Reads one page as of a target state: the newest whole version at or
// before it (the base, possibly none) and then, in increasing state order,
// every diff recorded after the base up to the target. Valid while nothing is
// inserted into either index (it goes on from the diff index node it is at).
class PageVersionCursor {
public:
  // Where the look-ups of the last cursor went down to in each index (see
  // SparseIndex::lookupExact): a cursor for a nearby page then skips both
  // descents. The owner resets them at every insert into either index and
  // every reload of them.
  struct Hints {
    SparseIndex::Tree::NodeHint sparse;
    DiffIndex::Tree::NodeHint diff;
    void reset() noexcept {
      sparse.reset();
      diff.reset();
    }
  };

  PageVersionCursor(SparseIndex& sparse_index, DiffIndex& diff_index, std::uint64_t page_num,
                    std::uint32_t target_state, Hints* hints = nullptr);

  // The page has a version at the target state.
  bool isEmpty() const noexcept { return !m_exists; }
  const SI_Item& getBase() const noexcept { return m_base; }
  // Whether fewer than n diffs follow the base up to the target.
  bool hasFewerDiffsThan(std::uint32_t n) const;
  // The next diff (state, storage page) after the last one given.
  bool nextDiff(std::uint32_t& state_num, std::uint64_t& storage_page_num);

private:
  std::uint64_t m_page_num;
  std::uint32_t m_target;
  std::uint32_t m_current = 0;
  SI_Item m_base;
  DiffIndex* m_diff_index;
  DI_Item m_item;
  // Where m_item was found: the search for the page's next item goes on
  // from there (DiffIndex::nextItemAfter), so that a page read costs one
  // descent of the diff index, not one more per item.
  DiffIndex::Place m_item_place;
  DI_Item::ChainIterator m_chain;
  bool m_base_diff_pending = false;
  bool m_exists = false;
};

}  // namespace kvl

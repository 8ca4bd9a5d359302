// The page indexes of a prefix file: where each version of each data page
// lies in the file.
//
//   SparseIndex  (page number, state number) -> storage page of the whole page
//                as written in that state
//   DiffIndex    (page number, state number) -> storage page of the diff page
//                holding the page's changes of that state (Diff_IO.hpp)
//
// Both are compressed lookup trees (SGB_IndexTrees.hpp) whose nodes are pages
// of the storage's DRAM space, so they reach the file through the DRAM stream.
// Items and their compressed forms: SparseIndexItems.hpp. Storage page numbers
// are relative ones when the file has the ext space (REL_Index.hpp).
//
// A DiffIndex item holds a base diff (its own page, state and storage page)
// and a chain of further diffs of the same page in 19 bytes: pairs of varints
// (state - base state, storage page - base storage page), in increasing state
// order. A diff goes into the chain of the page's item at or below its key
// while the pair fits (chain size + pair length + 1 <= 20); otherwise it
// starts a new item keyed by its own (page, state).
//
// Tree head fields of both indexes (o_sparse_index_header, head offsets):
//   52 u64 next storage page: one past the highest storage page recorded, two
//          past it when the last diff recorded spills into the next page
//   60 u32 highest state number recorded
//   64 u64 SparseIndex only: the DiffIndex head's address in the DRAM space
// Each index caches the first two; they are re-read by `refresh`.
//
// Every insert reports its page number to the owner's change list (when one
// is attached): the pages written since the last commit.
//
// Opened with bit 0 of the open flags (NO_LOAD) an index has no tree: it is
// empty and only its statistics may be asked for.
//
// Thread safety: none. The storage calls every operation under its storage
// lock; in read/write mode look-ups may change tree nodes (sorting), so they
// are serialised like writes there.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/collections/SGB_Tree/SGB_IndexTrees.hpp"
#include "core/dram/DRAMSpace.hpp"
#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/storage/BaseStorage.hpp"
#include "core/storage/SparseIndexItems.hpp"

namespace kvl {

template <typename ItemT, typename CompressedItemT>
class SparseIndexBase {
public:
  using Tree = SGB_CompressedLookupTree<ItemT, CompressedItemT, SI_BlockHeader, SI_ItemCompT, SI_CompressedItemCompT,
                                        SI_ItemEqualT, SI_CompressedItemEqualT, o_sparse_index_header>;
  struct create_t {};
  static constexpr create_t kCreate{};

  // A new empty index in the pair's DRAM space (read/write).
  SparseIndexBase(create_t, const DRAM_Pair& pair, std::vector<std::uint64_t>* change_list = nullptr);
  // The index whose head is at `head_address`, or at the DRAM space's first
  // allocation when it is 0. A DRAM space holding no page gives an index
  // without a tree (a reader may find it later through `refresh`).
  SparseIndexBase(const DRAM_Pair& pair, AccessType access, std::uint64_t head_address,
                  std::vector<std::uint64_t>* change_list, StorageFlags flags);
  SparseIndexBase(const SparseIndexBase&) = delete;
  SparseIndexBase& operator=(const SparseIndexBase&) = delete;

  bool hasTree() const noexcept { return m_tree.has_value(); }
  bool empty() const { return !m_tree || m_tree->empty(); }
  // Address of the head in the DRAM space; 0 without a tree.
  std::uint64_t getAddress() const noexcept { return m_tree ? m_tree->getAddress() : 0; }
  // Number of items (head offset 42).
  std::uint64_t size() const { return m_tree ? m_tree->size() : 0; }
  std::uint32_t getMaxStateNum() const noexcept { return m_max_state_num; }
  // None while the index is empty.
  std::optional<std::uint64_t> getNextStoragePageNum() const;

  // Readers, after DRAM pages were reloaded: opens the tree when it appeared,
  // else drops the cached views and re-reads the cached header fields.
  void refresh();
  // Opens the tree at another head (a reader following a new DiffIndex).
  void reopen(std::uint64_t head_address);
  // Drops the cached views of the head (before the DRAM pages are flushed).
  void detach();

  o_sparse_index_header getHeader() const;
  void setHeader(const o_sparse_index_header& header);

protected:
  // Bookkeeping of every insert: next storage page, highest state, change list.
  void onItemAdded(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num);
  void setNextStoragePageNum(std::uint64_t value);
  Tree& tree();
  void readCachedFields();

  Memspace m_memspace;
  std::optional<Tree> m_tree;
  std::uint64_t m_next_storage_page_num = 0;
  std::uint32_t m_max_state_num = 0;
  AccessType m_access = AccessType::READ_WRITE;
  std::vector<std::uint64_t>* m_change_list = nullptr;
};

class SparseIndex : public SparseIndexBase<SI_Item, SI_CompressedItem> {
public:
  using SparseIndexBase::SparseIndexBase;

  // Adds a whole-page version ("storage page number N is too large" for
  // storage pages beyond 40 bits: nothing is inserted then).
  void insert(const SI_Item& item);
  // The newest whole version of the page at or before the state; the
  // all-zero item when there is none.
  // With a hint (see Tree::NodeHint; the caller resets it at every insert
  // and reload) a look-up near the last one skips the descent.
  SI_Item lookupExact(std::uint64_t page_num, std::uint32_t state_num, Tree::NodeHint* hint = nullptr);
};

// Walks the chain pairs of a DI_Item: yields each further diff's state (and
// storage page), base + delta. The caller reads the item's own base pair
// first. A pair running past the chain bytes is corrupt data (the decoding-
// error handler).
class DI_Item::ChainIterator {
public:
  explicit ChainIterator(const DI_Item& item) noexcept;
  bool next(std::uint32_t& state_num);
  bool next(std::uint32_t& state_num, std::uint64_t& storage_page_num);

private:
  std::uint32_t m_base_state = 0;
  std::uint64_t m_base_storage_page = 0;
  std::uint8_t m_chain[DI_Item::kChainCapacity] = {};
  unsigned m_pos = 0;
  unsigned m_end = 0;
};

class DiffIndex : public SparseIndexBase<DI_Item, DI_CompressedItem> {
public:
  using SparseIndexBase::SparseIndexBase;

  // Records one diff of the page at the state; `spills` tells that its bytes
  // run on into storage page + 1.
  void insert(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num, bool spills);
  // Where a look-up found its item: the item's node and, when known, its
  // logical slot in the node (-1 when not).
  struct Place {
    sg_node_ptr node;
    int slot = -1;
  };
  // The item holding the page's first diff at or after the state; the
  // all-zero item when there is none. `at` (when given) becomes the place of
  // the item found, for nextItemAfter (a null node when none was found).
  // `hint` as for SparseIndex::lookupExact.
  DI_Item lookup(std::uint64_t page_num, std::uint32_t state_num, Place* at = nullptr,
                 Tree::NodeHint* hint = nullptr);
  // The page's first item whose own state comes after the state; the
  // all-zero item when there is none. A page's items hold disjoint runs of
  // states in order, so once an item's diffs up to a state are used, the
  // page's next diff begins the next item. With `at` holding the place of
  // an item of the page at or before the state (as lookup or this call left
  // it, no insert since) the search goes on from there, with no descent
  // from the root (and none at all when the next item follows in the same
  // node); `at` then becomes the place of the item found.
  DI_Item nextItemAfter(std::uint64_t page_num, std::uint32_t state_num, Place* at = nullptr);
  // The newest state at or before the given one with a diff of the page; 0
  // when none.
  std::uint32_t findLatestState(std::uint64_t page_num, std::uint32_t state_num);
};

extern template class SparseIndexBase<SI_Item, SI_CompressedItem>;
extern template class SparseIndexBase<DI_Item, DI_CompressedItem>;

}  // namespace kvl

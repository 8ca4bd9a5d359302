/*
 * Maps a page number and state number to the storage page where that version or its diff lies,
 * using two trees that share one base. The base opens or creates the tree inside its own DRAM
 * space and caches two statistics from the tree head, which every insert raises in step with the
 * head. A whole-page look-up takes the nearest item at or below the key, while the diff index
 * packs several diffs of one page into a single item and walks them with an iterator. Look-ups can
 * hand back a place from which the next item is reached without another root descent. After the
 * underlying pages change, refresh must run before further reads.
 */
#include "core/storage/SparseIndex.hpp"

#include <cstring>

#include "core/serialization/packed_int.hpp"
#include "core/storage/BoundedVarint.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

using StateDelta = o_packed_int<std::uint32_t, 0>;
using PageDelta = o_packed_int<std::uint64_t, 0>;

}  // namespace

// --- SparseIndexBase ------------------------------------------------------------

template <typename ItemT, typename CompressedItemT>
SparseIndexBase<ItemT, CompressedItemT>::SparseIndexBase(create_t, const DRAM_Pair& pair,
                                                         std::vector<std::uint64_t>* change_list)
    : m_access(AccessType::READ_WRITE), m_change_list(change_list) {
  // The space has to exist before the tree, because the tree allocates its head in it.
  DRAMSpace::create(m_memspace, pair);
  m_tree.emplace(Tree::create(m_memspace, static_cast<std::uint16_t>(m_memspace.getPageSize())));
  readCachedFields();
}

template <typename ItemT, typename CompressedItemT>
SparseIndexBase<ItemT, CompressedItemT>::SparseIndexBase(const DRAM_Pair& pair, AccessType access,
                                                         std::uint64_t head_address,
                                                         std::vector<std::uint64_t>* change_list,
                                                         StorageFlags flags)
    : m_access(access), m_change_list(change_list) {
  DRAMSpace::create(m_memspace, pair);
  // Leaving here keeps the tree unset, so the index reads as empty and the cached statistics stay
  // 0.
  if (flags[StorageOptions::NO_LOAD]) return;
  if (head_address == 0) {
    if (pair.allocator->getNextPage() <= 1) return;
    head_address = pair.allocator->getFirstAddress();
  }
  reopen(head_address);
}

template <typename ItemT, typename CompressedItemT>
std::optional<std::uint64_t> SparseIndexBase<ItemT, CompressedItemT>::getNextStoragePageNum() const {
  if (empty()) return std::nullopt;
  return m_next_storage_page_num;
}

template <typename ItemT, typename CompressedItemT>
void SparseIndexBase<ItemT, CompressedItemT>::reopen(std::uint64_t head_address) {
  // The old tree goes before the new one is opened, so a failed open leaves the index without a
  // tree rather than with the previous one.
  m_tree.reset();
  m_tree.emplace(Tree::open(m_memspace, head_address, m_access));
  readCachedFields();
}

template <typename ItemT, typename CompressedItemT>
void SparseIndexBase<ItemT, CompressedItemT>::refresh() {
  if (!m_tree) {
    // The first allocation of a DRAM space is where its first index lives;
    // a reader's allocator is not rebuilt after a refresh, so the page's
    // presence is what tells.
    const auto& allocator = static_cast<DRAM_Allocator&>(m_memspace.getAllocator());
    auto& prefix = static_cast<DRAM_Prefix&>(m_memspace.getPrefix());
    if (prefix.isEmpty()) return;
    reopen(allocator.getFirstAddress());
    return;
  }
  // Views are dropped first; otherwise the header fields below could be read from the pages as
  // they were before the reload.
  m_tree->detach();
  readCachedFields();
}

template <typename ItemT, typename CompressedItemT>
void SparseIndexBase<ItemT, CompressedItemT>::detach() {
  if (m_tree) m_tree->detach();
  // The DRAM space has no commit of its own: this empties its list of
  // handles made writable, which would otherwise only grow.
  if (!m_memspace.isClosed()) m_memspace.commit();
}

template <typename ItemT, typename CompressedItemT>
o_sparse_index_header SparseIndexBase<ItemT, CompressedItemT>::getHeader() const {
  // Without a tree the header is all zero, so its diff index address reads as 0.
  return m_tree ? m_tree->getTreeHeader() : o_sparse_index_header();
}

template <typename ItemT, typename CompressedItemT>
void SparseIndexBase<ItemT, CompressedItemT>::setHeader(const o_sparse_index_header& header) {
  tree().setTreeHeader(header);
  readCachedFields();
}

template <typename ItemT, typename CompressedItemT>
void SparseIndexBase<ItemT, CompressedItemT>::readCachedFields() {
  // Dereferences the tree unchecked: callers must have opened or created it first.
  const o_sparse_index_header header = m_tree->getTreeHeader();
  m_next_storage_page_num = header.nextStoragePageNum();
  m_max_state_num = header.maxStateNum();
}

template <typename ItemT, typename CompressedItemT>
typename SparseIndexBase<ItemT, CompressedItemT>::Tree& SparseIndexBase<ItemT, CompressedItemT>::tree() {
  if (!m_tree) THROWF(InternalException) << "SparseIndex: index not loaded";
  return *m_tree;
}

template <typename ItemT, typename CompressedItemT>
void SparseIndexBase<ItemT, CompressedItemT>::setNextStoragePageNum(std::uint64_t value) {
  // The whole header is read, changed and written back, so the other fields, such as the diff
  // index address, survive.
  o_sparse_index_header header = tree().getTreeHeader();
  header.setNextStoragePageNum(value);
  m_tree->setTreeHeader(header);
  m_next_storage_page_num = value;
}

template <typename ItemT, typename CompressedItemT>
void SparseIndexBase<ItemT, CompressedItemT>::onItemAdded(std::uint64_t page_num, std::uint32_t state_num,
                                                          std::uint64_t storage_page_num) {
  // The head is written only when a value rises. With next page 8 and highest state 5, an insert
  // at storage page 7, state 5 writes nothing, while storage page 8 moves the next page to 9.
  if (storage_page_num >= m_next_storage_page_num || state_num > m_max_state_num) {
    o_sparse_index_header header = tree().getTreeHeader();
    if (storage_page_num >= m_next_storage_page_num) {
      m_next_storage_page_num = storage_page_num + 1;
      header.setNextStoragePageNum(m_next_storage_page_num);
    }
    if (state_num > m_max_state_num) {
      m_max_state_num = state_num;
      header.setMaxStateNum(state_num);
    }
    m_tree->setTreeHeader(header);
  }
  // Pushed once per insert, so a page inserted twice is listed twice.
  if (m_change_list) m_change_list->push_back(page_num);
}

template class SparseIndexBase<SI_Item, SI_CompressedItem>;
template class SparseIndexBase<DI_Item, DI_CompressedItem>;

// --- SparseIndex ------------------------------------------------------------------

void SparseIndex::insert(const SI_Item& item) {
  // The tree insert comes first: if it throws, neither the statistics nor the change list has
  // recorded the item.
  tree().insert(item);
  onItemAdded(item.m_page_num, item.m_state_num, item.m_storage_page_num);
}

SI_Item SparseIndex::lookupExact(std::uint64_t page_num, std::uint32_t state_num, Tree::NodeHint* hint) {
  if (empty()) return SI_Item();
  const auto found = m_tree->findLowerEqual(SI_Key{page_num, state_num}, hint);
  if (found.isNull()) return SI_Item();
  const SI_Item item = found.getItem();
  // The nearest lower item may belong to a smaller page. With items (5,3) and (5,9), key (5,7)
  // finds (5,3), but key (6,1) finds (5,9), which is rejected here.
  if (item.m_page_num != page_num) return SI_Item();
  return item;
}

// --- DI_Item::ChainIterator ---------------------------------------------------------

DI_Item::ChainIterator::ChainIterator(const DI_Item& item) noexcept
    : m_base_state(item.m_state_num), m_base_storage_page(item.m_storage_page_num), m_end(item.m_chain_size) {
  // The chain is copied, so the walk does not depend on the item passed in staying alive.
  std::memcpy(m_chain, item.m_chain, sizeof(m_chain));
  // A chain size beyond the chain area can only come from damaged data; the
  // first pair read past the area reports it.
  if (m_end > DI_Item::kChainCapacity) m_end = DI_Item::kChainCapacity + 1;
}

bool DI_Item::ChainIterator::next(std::uint32_t& state_num) {
  std::uint64_t ignored;
  return next(state_num, ignored);
}

bool DI_Item::ChainIterator::next(std::uint32_t& state_num, std::uint64_t& storage_page_num) {
  if (m_pos >= m_end) return false;
  // The end can be 20, one past the array, to mark an oversized chain; decoding is still bounded
  // by the 19 bytes that exist.
  const unsigned end = std::min<unsigned>(m_end, DI_Item::kChainCapacity);
  const auto* chain = reinterpret_cast<const std::byte*>(m_chain);
  std::size_t pos = m_pos;
  const std::uint32_t ds = readBoundedVarint<std::uint32_t>(chain, pos, end);
  const std::uint64_t dp = readBoundedVarint<std::uint64_t>(chain, pos, end);
  // The position moves only after both numbers are decoded, so a decoding error that throws leaves
  // it at the start of the pair.
  m_pos = static_cast<unsigned>(pos);
  // Deltas count from the item's base, not from the previous pair: base state 10 with deltas 2 and
  // 5 gives states 12 and 15.
  state_num = m_base_state + ds;
  storage_page_num = m_base_storage_page + dp;
  return true;
}

// --- DiffIndex ------------------------------------------------------------------------

void DiffIndex::insert(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num,
                       bool spills) {
  // Pairs are appended with no check against the chain's last one, so a page's diffs must be
  // inserted in increasing state order for the walks to work.
  Tree& index = tree();
  if (!index.empty()) {
    const auto found = index.findLowerEqual(SI_Key{page_num, state_num});
    if (found) {
      const DI_Item item = found.getItem();
      if (item.m_page_num == page_num && item.m_chain_size <= DI_Item::kChainCapacity) {
        const std::uint32_t ds = state_num - item.m_state_num;
        const std::uint64_t dp = storage_page_num - item.m_storage_page_num;
        const std::size_t length = StateDelta::sizeOf(ds) + PageDelta::sizeOf(dp);
        // A 2-byte pair still fits at chain size 17 (17 + 2 + 1 = 20); at 18 it starts a new item.
        if (item.m_chain_size + length + 1 <= DI_Item::kChainCapacity + 1) {
          // The stored bytes are edited in place. The item's key does not change, so its position
          // in the tree stays right.
          std::byte* stored = found.modify();
          std::byte* at = stored + DI_CompressedItem::kChainOffset + item.m_chain_size;
          at = StateDelta::encode(at, ds);
          PageDelta::encode(at, dp);
          stored[DI_CompressedItem::kChainSizeOffset] =
              static_cast<std::byte>(item.m_chain_size + static_cast<std::uint8_t>(length));
          // Reporting the page after a spilling diff reserves both pages: a diff at 105 that
          // spills is reported as 106, making the next storage page 107.
          onItemAdded(page_num, state_num, spills ? storage_page_num + 1 : storage_page_num);
          return;
        }
      }
    }
  }
  index.insert(DI_Item(page_num, state_num, storage_page_num));
  onItemAdded(page_num, state_num, storage_page_num);
  // The item was recorded at its own page, so the spill is added separately: a diff at 105 gives
  // at least 106 above and 107 here.
  if (spills && storage_page_num + 1 >= m_next_storage_page_num) setNextStoragePageNum(storage_page_num + 2);
}

DI_Item DiffIndex::lookup(std::uint64_t page_num, std::uint32_t state_num, Place* at, Tree::NodeHint* hint) {
  if (at) *at = Place();
  if (empty()) return DI_Item();
  const SI_Key key{page_num, state_num};
  const auto found = m_tree->findLowerEqual(key, hint);
  if (found) {
    const DI_Item item = found.getItem();
    if (item.m_page_num == page_num) {
      // The item at or below the key may still hold the wanted diff in its chain. With base 10 and
      // chain states 12 and 15, state 13 is answered by this item through 15, while state 16 needs
      // the next item.
      bool holds = item.m_state_num >= state_num;
      DI_Item::ChainIterator chain(item);
      std::uint32_t s;
      while (!holds && chain.next(s)) holds = s >= state_num;
      if (holds) {
        if (at) *at = Place{found.getNode(), found.getSlot()};
        return item;
      }
    }
    // Usually the least item past the key follows in the same node.
    if (const auto next = m_tree->nextInNode(found, key)) {
      // Items are sorted by page, then state, so if the least item past the key is of another
      // page, this page has no later one.
      if (next->m_page_num != page_num) return DI_Item();
      if (at) *at = Place{found.getNode(), found.getSlot() + 1};
      return *next;
    }
  }
  // The node searched has no item past the key or holds the least one: the
  // search for it goes on from there, with no second descent from the root.
  sg_node_ptr node;
  const auto next = found.getNode() ? m_tree->strict_upper_bound_from(found.getNode(), key, &node)
                                    : m_tree->strict_upper_bound(key);
  if (!next || next->m_page_num != page_num) return DI_Item();
  // The slot in this node is not known, so -1 makes nextItemAfter search from the node instead of
  // stepping from a slot.
  if (at) *at = Place{std::move(node), -1};
  return *next;
}

DI_Item DiffIndex::nextItemAfter(std::uint64_t page_num, std::uint32_t state_num, Place* at) {
  if (empty()) return DI_Item();
  const SI_Key key{page_num, state_num};
  std::optional<DI_Item> next;
  if (at && at->slot >= 0) {
    next = m_tree->nextInNode(Tree::Position(at->node, at->slot), key);
    if (next) {
      // The place advances together with the item found, ready for the next call to step from it.
      ++at->slot;
      return next->m_page_num == page_num ? *next : DI_Item();
    }
  }
  sg_node_ptr node;
  if (at && at->node) {
    // The node handle is moved out of the place, which is then replaced as a whole below.
    next = m_tree->strict_upper_bound_from(std::move(at->node), key, &node);
  } else {
    next = m_tree->strict_upper_bound(key);
  }
  if (at) *at = Place{std::move(node), -1};
  return next && next->m_page_num == page_num ? *next : DI_Item();
}

std::uint32_t DiffIndex::findLatestState(std::uint64_t page_num, std::uint32_t state_num) {
  if (empty()) return 0;
  const auto found = m_tree->lower_equal_bound(SI_Key{page_num, state_num});
  // State 0 counts as no diff, since 0 is also the answer for none.
  if (!found || found->m_page_num != page_num || found->m_state_num == 0 || found->m_state_num > state_num) {
    return 0;
  }
  std::uint32_t result = found->m_state_num;
  DI_Item::ChainIterator chain(*found);
  // States rise along the chain, so the walk ends at the first one past the limit: base 10 with 12
  // and 15, asked for 13, gives 12. An exact match stops before decoding another pair.
  std::uint32_t t;
  while (result != state_num && chain.next(t) && t <= state_num) result = t;
  return result;
}

}  // namespace kvl

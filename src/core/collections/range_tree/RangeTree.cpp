/*
 * Keeps pairs of key and object address in blocks, with a block index whose entries give each
 * block's lower bound and address; a root record ties them to the null-key index, the size and the
 * block limit. A block covers the pairs from its bound up to the next entry's bound. Both bulk
 * methods turn the batch into a heap, find the block for the smallest pair, hand it the pairs it
 * covers through a cursor and adjust the stored size by the count reported. Cursors cache bounds,
 * so a change of the block index calls for a new cursor.
 */
#include "core/collections/range_tree/RangeTree.hpp"

#include <algorithm>
#include <cassert>
#include <span>
#include <utility>

#include "core/collections/b_index/v_bindex_impl.hpp"
#include "core/collections/b_index/v_bindex_joinable_const_iterator_impl.hpp"
#include "core/memory/alloc/Allocator.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"
#include "core/vspace/kvl_ptr.hpp"

namespace kvl {

// The b-index instances of range trees: blocks (16-byte pairs in block
// order) and block indexes (24-byte entries), for both key types.
#define KVL_RANGE_TREE_BINDEX(T, Cmp)                        \
  template class v_sorted_vector<T, Address, Cmp>;           \
  template class v_bindex<T, Address, Cmp>;                  \
  template class v_bindex_const_iterator<T, Address, Cmp>;   \
  template class v_bindex_joinable_const_iterator<T, Address, Cmp>;

// Each key type needs two lines, one for its pairs and one for its block index entries.
KVL_RANGE_TREE_BINDEX(BlockItemT<std::int64_t>, BlockItemT<std::int64_t>::CompT)
KVL_RANGE_TREE_BINDEX(BlockItemT<std::uint64_t>, BlockItemT<std::uint64_t>::CompT)
KVL_RANGE_TREE_BINDEX(BlockIndexEntry<std::int64_t>, BlockIndexEntry<std::int64_t>::Less)
KVL_RANGE_TREE_BINDEX(BlockIndexEntry<std::uint64_t>, BlockIndexEntry<std::uint64_t>::Less)
#undef KVL_RANGE_TREE_BINDEX

namespace {

// An entry whose bound is `bound`, to search the block index with.
template <typename K>
BlockIndexEntry<K> probe(const BlockItemT<K>& bound) {
  // The block address 0 is a filler. cursorOnBound finds real entries with such a probe, so
  // entries have to compare by their bound alone.
  return BlockIndexEntry<K>{bound, 0};
}

}  // namespace

// --- cursor ---------------------------------------------------------------------

template <typename K, typename V>
RangeTree<K, V>::RangeIterator::RangeIterator(const RangeTree& tree, EntryIterator current, int direction)
    : m_tree(&tree), m_current(std::move(current)), m_direction(direction) {
  load();
}

// Caches the position's bounds after each move. With bounds 10, 20 and 30, the cursor on 20 has
// lower 20 and upper 30, while on 30 the upper stays empty, which marks the last block. Later
// changes to the block index are not seen by these copies.
template <typename K, typename V>
void RangeTree<K, V>::RangeIterator::load() {
  m_block.reset();
  m_upper.reset();
  m_at_first = false;
  if (m_current.isEnd()) return;
  m_lower = (*m_current).bound;
  m_at_first = m_current == m_tree->m_index.begin();
  EntryIterator following = m_current;
  ++following;
  if (!following.isEnd()) m_upper = (*following).bound;
}

// Opens the block on first use and keeps it until the cursor moves, so walking over entries alone
// opens no blocks. The reference is good only until the next load.
template <typename K, typename V>
typename RangeTree<K, V>::Block& RangeTree<K, V>::RangeIterator::getBlock() {
  assert(!isEnd());
  if (!m_block) m_block.emplace(m_tree->openBlock(blockAddress()));
  return *m_block;
}

template <typename K, typename V>
void RangeTree<K, V>::RangeIterator::next() {
  if (m_current.isEnd()) return;
  if (m_direction >= 1) {
    ++m_current;
  } else if (m_at_first) {
    // There is nothing before the first entry to step back to, so a backward walk finishes at
    // end(), where isEnd holds as it does for a forward walk.
    m_current = m_tree->m_index.end();
  } else {
    --m_current;
  }
  load();
}

namespace {

// A null callback becomes an empty function. Otherwise the lambda keeps the bare pointer, so the
// callback must live as long as the result is in use.
template <typename K>
typename RangeTreeBlock<K>::ItemCallback objectCallback(const std::function<void(UniqueAddress)>* callback) {
  if (!callback) return {};
  return [callback](const BlockItemT<K>& item) { (*callback)(item.value); };
}

}  // namespace

// The count returned is what the tree adds to its stored size; neither this method nor bulkErase
// changes that size itself.
template <typename K, typename V>
std::uint64_t RangeTree<K, V>::RangeIterator::bulkInsert(BatchIterator begin, BatchIterator end,
                                                         const Callback* callback) {
  return getBlock().bulkInsert(std::span<ItemT>(begin, end), true, false, objectCallback<K>(callback)).second;
}

template <typename K, typename V>
std::uint64_t RangeTree<K, V>::RangeIterator::bulkErase(BatchIterator begin, BatchIterator end,
                                                        const Callback* callback) {
  return getBlock().bulkErase(std::span<ItemT>(begin, end), objectCallback<K>(callback));
}

// Moves the pairs from a pivot upwards into a new block. The block index is not touched:
// splitBlock has to enter the new block, and until then this cursor's upper bound is out of date.
template <typename K, typename V>
std::pair<typename RangeTree<K, V>::ItemT, typename RangeTree<K, V>::Block> RangeTree<K, V>::RangeIterator::split() {
  Block& block = getBlock();
  std::vector<ItemT> pairs(block.size());
  block.copyTo(pairs.data());
  assert(pairs.size() >= 2);
  std::make_heap(pairs.begin(), pairs.end(), typename ItemT::PairGreater());
  // The heap puts the smallest pair in front, so with two or more distinct pairs the pivot is
  // above it and neither half is empty. The pivot is not the median: a heap laid out as 1, 2, 4, 3
  // gives pivot 4, leaving 1, 2, 3 below and 4 alone above.
  const ItemT pivot = pairs[pairs.size() / 2];
  assert(pairs.front() < pivot);
  block.eraseIf([&](const ItemT& item) { return !(item < pivot); });
  std::erase_if(pairs, [&](const ItemT& item) { return item < pivot; });
  Block upper(block.getMemspace());
  upper.bulkInsert(std::span<ItemT>(pairs), false, false);
  return {pivot, std::move(upper)};
}

// --- construction ---------------------------------------------------------------

template <typename K, typename V>
RangeTree<K, V>::RangeTree(Memspace& memspace) : m_root(memspace) {
  m_index = BlockIndex(memspace);
  std::byte* root = modifyRoot();
  storeLE<std::uint16_t>(root + range_tree::kVersionOffset, 0);
  storeLE<std::uint32_t>(root + range_tree::kMaxBlockSizeOffset, range_tree::kDefaultMaxBlockSize);
  storeLE<std::uint64_t>(root + range_tree::kBlockIndexOffset, m_index.getAddress());
  // Address 0 means that there is no null-key index yet; nullIndex(true) creates it on first need.
  storeLE<std::uint64_t>(root + range_tree::kNullIndexOffset, 0);
  storeLE<std::uint64_t>(root + range_tree::kSizeOffset, 0);
}

template <typename K, typename V>
RangeTree<K, V>::RangeTree(mptr ptr) : m_root(ptr) {
  // Has to come before the block index is opened, since it checks the address read on the next
  // line.
  checkRoot();
  const auto indexAddress = loadLE<std::uint64_t>(getRoot() + range_tree::kBlockIndexOffset);
  m_index = BlockIndex(mptr(ptr.m_memspace, indexAddress));
}

// Checks the block limit and the block index only. The null-key index and the blocks are checked
// when nullIndex and openBlock open them.
template <typename K, typename V>
void RangeTree<K, V>::checkRoot() const {
  const std::byte* root = getRoot();
  const auto maxBlockSize = loadLE<std::uint32_t>(root + range_tree::kMaxBlockSizeOffset);
  if (maxBlockSize < 2) {
    THROWF(InternalException) << "Range tree at " << getAddress() << " is damaged: max_block_size "
                              << maxBlockSize;
  }
  const auto indexAddress = loadLE<std::uint64_t>(root + range_tree::kBlockIndexOffset);
  if (indexAddress == 0 || !getMemspace().getAllocator().isAllocated(indexAddress, nullptr)) {
    THROWF(InternalException) << "Range tree at " << getAddress()
                              << " is damaged: no block index at " << indexAddress;
  }
}

template <typename K, typename V>
RangeTree<K, V>::RangeTree(Memspace& memspace, const RangeTree& source) : m_root(memspace) {
  m_index = source.m_index.copyInto(memspace);
  // The copied entries still name the source's blocks: copy each block and
  // point its entry at the copy.
  for (EntryIterator it = m_index.begin(); !it.isEnd(); ++it) {
    Entry entry = *it;
    const Block copy = source.openBlock(entry.block).copyInto(memspace);
    entry.block = copy.getAddress();
    // Only the block address changes and the bound stays, so the entry keeps its place in the
    // order while the loop walks on.
    it.modifyItem(entry);
  }
  std::uint64_t nullAddress = 0;
  if (auto nulls = source.nullIndex()) nullAddress = nulls->copyInto(memspace).getAddress();
  std::byte* root = modifyRoot();
  storeLE<std::uint16_t>(root + range_tree::kVersionOffset, 0);
  storeLE<std::uint32_t>(root + range_tree::kMaxBlockSizeOffset, source.getMaxBlockSize());
  storeLE<std::uint64_t>(root + range_tree::kBlockIndexOffset, m_index.getAddress());
  storeLE<std::uint64_t>(root + range_tree::kNullIndexOffset, nullAddress);
  storeLE<std::uint64_t>(root + range_tree::kSizeOffset, source.size());
}

// --- root -----------------------------------------------------------------------

template <typename K, typename V>
const std::byte* RangeTree<K, V>::getRoot() const {
  return reinterpret_cast<const std::byte*>(m_root.fetch());
}

template <typename K, typename V>
std::byte* RangeTree<K, V>::modifyRoot() {
  return reinterpret_cast<std::byte*>(m_root.modify());
}

template <typename K, typename V>
std::uint64_t RangeTree<K, V>::size() const {
  return loadLE<std::uint64_t>(getRoot() + range_tree::kSizeOffset);
}

template <typename K, typename V>
void RangeTree<K, V>::setSize(std::uint64_t size) {
  storeLE<std::uint64_t>(modifyRoot() + range_tree::kSizeOffset, size);
}

// A negative delta wraps when cast, and the unsigned addition wraps back: size 5 with delta -2
// gives 3. A zero delta leaves the root unmodified.
template <typename K, typename V>
void RangeTree<K, V>::adjustSize(std::int64_t delta) {
  if (delta != 0) setSize(size() + static_cast<std::uint64_t>(delta));
}

template <typename K, typename V>
std::uint32_t RangeTree<K, V>::getMaxBlockSize() const {
  return loadLE<std::uint32_t>(getRoot() + range_tree::kMaxBlockSizeOffset);
}

// A full block of one pair could not be split, hence the minimum of 2. Lowering the limit splits
// nothing by itself; a block above the new limit is split when bulkInsert next wants to add to it.
template <typename K, typename V>
void RangeTree<K, V>::setMaxBlockSize(std::uint32_t maxBlockSize) {
  if (maxBlockSize < 2) THROWF(InternalException) << "max_block_size must be at least 2";
  storeLE<std::uint32_t>(modifyRoot() + range_tree::kMaxBlockSizeOffset, maxBlockSize);
}

template <typename K, typename V>
std::uint64_t RangeTree<K, V>::getNullIndexAddress() const {
  return loadLE<std::uint64_t>(getRoot() + range_tree::kNullIndexOffset);
}

template <typename K, typename V>
std::optional<typename RangeTree<K, V>::NullIndex> RangeTree<K, V>::nullIndex() const {
  const std::uint64_t address = getNullIndexAddress();
  if (address == 0) return std::nullopt;
  if (!getMemspace().getAllocator().isAllocated(address, nullptr)) {
    THROWF(InternalException) << "Range tree at " << getAddress() << " is damaged: no null-key index at "
                              << address;
  }
  return NullIndex(mptr(getMemspace(), address));
}

// Without create, or when an index exists, as_const picks the const overload, which checks the
// address before opening. A new index is entered in the root at once, so later calls find it.
template <typename K, typename V>
std::optional<typename RangeTree<K, V>::NullIndex> RangeTree<K, V>::nullIndex(bool create) {
  if (!create || getNullIndexAddress() != 0) return std::as_const(*this).nullIndex();
  NullIndex index(getMemspace());
  storeLE<std::uint64_t>(modifyRoot() + range_tree::kNullIndexOffset, index.getAddress());
  return index;
}

template <typename K, typename V>
void RangeTree<K, V>::detach() {
  m_root.detach();
  m_index.detach();
}

// --- lookups --------------------------------------------------------------------

template <typename K, typename V>
typename RangeTree<K, V>::Block RangeTree<K, V>::openBlock(std::uint64_t address) const {
  // A non-zero address that is not allocated is reported as damage here, before a block is opened
  // on it.
  if (address != 0 && !getMemspace().getAllocator().isAllocated(address, nullptr)) {
    THROWF(InternalException) << "Range tree at " << getAddress() << " is damaged: no block at " << address;
  }
  return kvl_ptr<Block>(address)(getMemspace());
}

// Finds the entry with the greatest bound not above p. With bounds 10 and 20, 15 gives the block
// of 10, and 5 gives end. Callers treat end differently: lowerBound takes the first block,
// bulkInsert the last, and bulkErase drops the pair.
template <typename K, typename V>
typename RangeTree<K, V>::EntryIterator RangeTree<K, V>::findBlock(const ItemT& p) const {
  return m_index.findLowerEqual(probe(p));
}

template <typename K, typename V>
typename RangeTree<K, V>::RangeIterator RangeTree<K, V>::cursorOn(const EntryIterator& entry) const {
  return RangeIterator(*this, entry, 1);
}

// The bound must be in the block index. Used after inserting or erasing entries, to get a cursor
// with current neighbours.
template <typename K, typename V>
typename RangeTree<K, V>::RangeIterator RangeTree<K, V>::cursorOnBound(const ItemT& bound) const {
  EntryIterator entry = m_index.find(probe(bound));
  assert(!entry.isEnd());
  return cursorOn(entry);
}

// Gives a block, not a pair: with bounds 10 and 20, key 15 yields the block of 10, which may hold
// smaller keys only, so the caller has to filter and move on. In an empty tree begin() is already
// the end.
template <typename K, typename V>
typename RangeTree<K, V>::RangeIterator RangeTree<K, V>::lowerBound(K key) const {
  EntryIterator entry = findBlock(ItemT{key, UniqueAddress()});
  if (entry.isEnd()) entry = m_index.begin();
  return cursorOn(entry);
}

// Any direction below 1 starts at the last block. The empty index is handled first because its
// end() has no predecessor to step back to.
template <typename K, typename V>
typename RangeTree<K, V>::RangeIterator RangeTree<K, V>::beginBlocks(int direction) const {
  if (direction >= 1 || m_index.empty()) return RangeIterator(*this, m_index.begin(), direction);
  EntryIterator last = m_index.end();
  --last;
  return RangeIterator(*this, last, direction);
}

// Calls f once for each pair, so an object under two keys is passed twice; null-key objects follow
// after all blocks.
template <typename K, typename V>
void RangeTree<K, V>::forEach(std::function<void(UniqueAddress)> f) const {
  for (EntryIterator it = m_index.begin(); !it.isEnd(); ++it) {
    const Block block = openBlock((*it).block);
    for (auto pair = block.begin(); !pair.isEnd(); ++pair) f((*pair).value);
  }
  if (auto nulls = nullIndex()) {
    for (auto item = nulls->begin(); !item.isEnd(); ++item) f(*item);
  }
}

// Goes from the leaves to the root: the block addresses come from the block index and the null-key
// address from the root, so each is read before its holder is destroyed.
template <typename K, typename V>
void RangeTree<K, V>::destroy() {
  std::vector<std::uint64_t> blocks;
  for (EntryIterator it = m_index.begin(); !it.isEnd(); ++it) blocks.push_back((*it).block);
  for (const std::uint64_t address : blocks) openBlock(address).destroy();
  if (auto nulls = nullIndex()) nulls->destroy();
  m_index.destroy();
  m_root.destroy();
}

// --- bulk changes -----------------------------------------------------------------

template <typename K, typename V>
typename RangeTree<K, V>::RangeIterator RangeTree<K, V>::createBlock(const ItemT& bound) {
  Block block(getMemspace());
  // The entry goes in while the block is still empty. bulkInsert passes its front pair as the
  // bound, and that pair is then the first one the block takes.
  m_index.insert(Entry{bound, block.getAddress()});
  return cursorOnBound(bound);
}

// Scans the whole block and does not rely on its last item, as blocks are not kept in pair order.
// The block must not be empty.
template <typename K, typename V>
typename RangeTree<K, V>::ItemT RangeTree<K, V>::maxPair(const Block& block) {
  auto it = block.begin();
  assert(!it.isEnd());
  ItemT best = *it;
  for (++it; !it.isEnd(); ++it) best = std::max(best, *it);
  return best;
}

template <typename K, typename V>
void RangeTree<K, V>::lowerFirstBound(RangeIterator& cursor, const ItemT& bound) {
  // Erase and re-insert, so that the block index's node keys see the new
  // bound; it stays the first entry.
  const Entry entry{bound, cursor.blockAddress()};
  // The entry above is built first, because the cursor's own entry is gone after this erase. The
  // new bound has to be below the old one, or the block might not remain first.
  m_index.erase(probe(cursor.lower()));
  m_index.insert(entry);
  cursor = cursorOnBound(bound);
}

// Returns a new cursor on the lower half, whose upper bound is now the pivot. The old cursor would
// still show the former upper bound and let pairs from the pivot upwards into the wrong block.
template <typename K, typename V>
typename RangeTree<K, V>::RangeIterator RangeTree<K, V>::splitBlock(RangeIterator& cursor) {
  const ItemT lower = cursor.lower();
  auto [pivot, upper] = cursor.split();
  m_index.insert(Entry{pivot, upper.getAddress()});
  return cursorOnBound(lower);
}

// Reorders the caller's range: [begin, heapEnd) is a heap with the smallest remaining pair in
// front, and popped pairs collect behind it. Each outer pass picks the block for the front pair
// and fills it as far as its room and upper bound allow.
template <typename K, typename V>
void RangeTree<K, V>::bulkInsert(BatchIterator begin, BatchIterator end, const Callback* callback) {
  if (begin == end) return;
  const typename ItemT::PairGreater greater;
  std::make_heap(begin, end, greater);
  const std::uint64_t maxBlockSize = getMaxBlockSize();
  BatchIterator heapEnd = end;

  while (begin != heapEnd) {
    const ItemT p = *begin;
    RangeIterator cursor = [&] {
      if (m_index.empty()) return createFirstBlock(p);
      EntryIterator entry = findBlock(p);
      // The pair is below every bound, so the pass starts at the last block. If that is the only
      // block, it can take the pair and have its bound lowered; otherwise the steps below open a
      // new first block.
      if (entry.isEnd()) {
        entry = m_index.end();
        --entry;
      }
      return cursorOn(entry);
    }();

    for (;;) {
      const std::uint64_t count = cursor.getBlock().size();
      // The comparison keeps the unsigned difference from wrapping when the limit was lowered
      // below the block's present size.
      const std::uint64_t room = count < maxBlockSize ? maxBlockSize - count : 0;
      if (room == 0) {
        if (!cursor.isLastBlock()) {
          // The cursor now covers only the pairs below the pivot. If the front pair is at or above
          // it, nothing is taken, the inner loop ends and the next outer pass finds the upper
          // half.
          cursor = splitBlock(cursor);
          continue;
        }
        // The last block is full and pairs remain. Left as it stands, the
        // pass would come back here for ever: place the front pair.
        const ItemT& front = *begin;
        // Example with limit 4 and one block of 10, 20, 30, 40: a front pair 5 opens a block with
        // bound 5, 50 opens one with bound 50, and 25 splits the block.
        if (front < cursor.lower()) {
          // Below every bound (a full only block): a new first block.
          cursor = createBlock(front);
        } else if (maxPair(cursor.getBlock()) < front) {
          // Above every pair of the block (ascending keys): a new last block.
          cursor = createBlock(front);
        } else {
          cursor = splitBlock(cursor);
        }
        continue;
      }

      const BatchIterator takenEnd = heapEnd;
      // Pops at most as many pairs as there is room for. Pairs the block already holds use up this
      // allowance too, so a block may have room left afterwards.
      for (std::uint64_t left = room; left > 0 && begin != heapEnd; --left) {
        const ItemT& front = *begin;
        // The first block has no limit from below here; its bound is lowered afterwards if a
        // smaller pair was taken.
        if (!cursor.isFirstBlock() && front < cursor.lower()) break;
        if (cursor.upper() && !(front < *cursor.upper())) break;
        std::pop_heap(begin, heapEnd, greater);
        --heapEnd;
      }
      if (heapEnd != takenEnd) {
        // Popped fronts lie behind the heap, the smallest last.
        const ItemT smallest = *(takenEnd - 1);
        // Done before the insert, so that no block holds a pair below its bound. With bound 10 and
        // 5 and 7 popped in turn, the tail reads 7, 5, and its last pair 5 becomes the bound.
        if (cursor.isFirstBlock() && smallest < cursor.lower()) lowerFirstBound(cursor, smallest);
        // Adds the count the block reports, which need not be the number of pairs popped.
        adjustSize(static_cast<std::int64_t>(cursor.bulkInsert(heapEnd, takenEnd, callback)));
        assert(cursor.getBlock().size() <= maxBlockSize);
      }
      // After a block other than the last, the outer loop looks up the block for the next front
      // pair afresh.
      if (!cursor.isLastBlock() || begin == heapEnd) break;
      // The last block with pairs left: below its bound they start a new
      // first block (the pass began below every bound); otherwise the room
      // is recomputed and the block is split or followed when full.
      if (!cursor.isFirstBlock() && *begin < cursor.lower()) cursor = createBlock(*begin);
    }
  }
}

// Uses the caller's range as a heap in the same way as bulkInsert. Bounds are not raised when a
// block loses its smallest pair, so a bound is a lower limit and need not be a stored pair.
template <typename K, typename V>
void RangeTree<K, V>::bulkErase(BatchIterator begin, BatchIterator end, const Callback* callback) {
  if (m_index.empty() || begin == end) return;
  const typename ItemT::PairGreater greater;
  std::make_heap(begin, end, greater);
  BatchIterator heapEnd = end;

  while (begin != heapEnd) {
    const ItemT p = *begin;
    // Tested on each pass, since an earlier pass may have removed the last block. A pair below
    // every bound is in no block and is dropped.
    EntryIterator entry = m_index.empty() ? m_index.end() : findBlock(p);
    if (entry.isEnd()) {
      std::pop_heap(begin, heapEnd, greater);
      --heapEnd;
      continue;
    }
    RangeIterator cursor = cursorOn(entry);
    const BatchIterator groupEnd = heapEnd;
    // The front pair lies between the block's bounds, so at least one pair is popped and the outer
    // loop advances. The last block takes all that remain.
    while (begin != heapEnd && (cursor.isLastBlock() || *begin < *cursor.upper())) {
      std::pop_heap(begin, heapEnd, greater);
      --heapEnd;
    }
    const std::uint64_t removed = cursor.bulkErase(heapEnd, groupEnd, callback);
    adjustSize(-static_cast<std::int64_t>(removed));
    Block& block = cursor.getBlock();
    // An empty block is removed together with its entry, which maxPair and split depend on: both
    // need pairs to work with. Blocks that are merely small are not merged.
    if (block.empty()) {
      const ItemT bound = cursor.lower();
      block.destroy();
      m_index.erase(probe(bound));
    }
  }
}

// Both key types are instantiated here, where the member definitions are visible.
template class RangeTree<std::int64_t>;
template class RangeTree<std::uint64_t>;

}  // namespace kvl

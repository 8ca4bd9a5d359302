// RangeTree<K, UniqueAddress>: the persistent ordered multimap of (key,
// object) pairs behind an index collection, K int64 or uint64 (signed or
// unsigned key order; BlockItemT.hpp gives both pair orders), plus a set of
// objects whose key is null.
//
// Pairs live in blocks: each block is a v_bindex of BlockItemT in block
// order (by object, then key), so a block is by itself a sorted stream of
// objects the query iterators can join. A second v_bindex, the block index,
// holds one entry per block: the block's lower bound in pair order and the
// block's address. The null-key index is a v_bindex of UniqueAddress values.
//
// Records (little-endian, packed):
//
//   root `o_range_tree`, 30 bytes, the tree's address:
//   0   u16  version, 0
//   2   u32  max_block_size: the most pairs a block may hold (262144 when
//            created)
//   6   u64  block_index: address of the block index container
//   14  u64  null_index: address of the null-key index container, 0 when
//            the tree has none yet
//   22  u64  size: pairs in all blocks plus null-key entries
//
//   block index entry, 24 bytes: 0 BlockItemT bound (16), 16 u64 block
//   address; ordered by bound in pair order.
//
// Invariants (kept by every change; the tests check them after each batch):
//   - every block holds at least one pair and at most max_block_size;
//   - with entries in pair order, every pair of a block lies at or above its
//     bound and below the next entry's bound (the last block has no upper
//     limit); no pair lies below the first bound (a bound need not be a pair
//     that is present: erasing never raises it);
//   - no pair occurs twice; `size` = pairs in blocks + null-key entries.
//
// Changes come in batches (bulkInsert, bulkErase): a batch is arranged as a
// binary min-heap in pair order in the caller's vector and consumed from the
// front, one group per block, each group applied with one b-index bulk
// operation. The callback sees the object of each pair actually added or
// removed, once. Null-key entries are added and removed by the owner on the
// index from nullIndex(), with adjustSize for the counts.
//
// Bad input: a root whose max_block_size is below 2 (no block could be
// split), or a block index or block entry naming no live allocation, is
// refused with InternalException when the tree is opened or walked.
//
// The handle owns neither the blocks nor the null-key index; it is shared
// through std::shared_ptr by its owner and the iterators. Thread safety:
// none; callers serialise every use of a tree, reads included. A cursor
// (RangeIterator) built before a bulk change is not used after it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/range_tree/BlockItemT.hpp"
#include "core/memory/address/Address.hpp"
#include "core/memory/address/UniqueAddress.hpp"
#include "core/memory/alloc/mptr.hpp"
#include "core/vspace/v_object.hpp"

namespace kvl {

struct o_range_tree {
  std::byte bytes[30];
};
static_assert(sizeof(o_range_tree) == 30);

namespace range_tree {
inline constexpr std::uint32_t kVersionOffset = 0;
inline constexpr std::uint32_t kMaxBlockSizeOffset = 2;
inline constexpr std::uint32_t kBlockIndexOffset = 6;
inline constexpr std::uint32_t kNullIndexOffset = 14;
inline constexpr std::uint32_t kSizeOffset = 22;
inline constexpr std::uint32_t kDefaultMaxBlockSize = 262144;
}  // namespace range_tree

template <typename K>
struct BlockIndexEntry {
  BlockItemT<K> bound;
  std::uint64_t block = 0;

  // By bound in pair order; the block address takes no part.
  struct Less {
    bool operator()(const BlockIndexEntry& a, const BlockIndexEntry& b) const noexcept {
      return a.bound < b.bound;
    }
  };
};
static_assert(sizeof(BlockIndexEntry<std::int64_t>) == 24);

template <typename K>
using RangeTreeBlock = v_bindex<BlockItemT<K>, Address, typename BlockItemT<K>::CompT>;

template <typename K, typename V = UniqueAddress>
class RangeTree {
public:
  using ItemT = BlockItemT<K>;
  using Block = RangeTreeBlock<K>;
  using Entry = BlockIndexEntry<K>;
  using BlockIndex = v_bindex<Entry, Address, typename Entry::Less>;
  using EntryIterator = typename BlockIndex::const_iterator;
  using NullIndex = v_bindex<UniqueAddress, std::uint64_t, std::less<UniqueAddress>>;
  using Callback = std::function<void(UniqueAddress)>;
  using BatchIterator = typename std::vector<ItemT>::iterator;

  // A cursor on one block: its entry, its bounds (upper from the next entry
  // in pair order, none for the last block) and the block, opened on first
  // use. Direction 1 steps to higher blocks, 0 to lower ones.
  class RangeIterator {
  public:
    RangeIterator(const RangeTree& tree, EntryIterator current, int direction);

    bool isEnd() const noexcept { return m_current.isEnd(); }
    bool isFirstBlock() const noexcept { return m_at_first; }
    bool isLastBlock() const noexcept { return !m_upper.has_value(); }
    int getDirection() const noexcept { return m_direction; }
    // Require !isEnd().
    const ItemT& lower() const noexcept { return m_lower; }
    const std::optional<ItemT>& upper() const noexcept { return m_upper; }
    std::uint64_t blockAddress() const { return (*m_current).block; }
    const EntryIterator& entry() const noexcept { return m_current; }
    // The block, opened (and checked) on the first call.
    Block& getBlock();
    // To the following block in the cursor's direction (end after the last).
    void next();

    // The group [begin, end) applied to the block with one b-index bulk
    // operation: pairs already present (or repeated in the group) are not
    // inserted; absent ones are not erased. The callback sees the object of
    // each pair added or removed. Return the number added or removed.
    std::uint64_t bulkInsert(BatchIterator begin, BatchIterator end, const Callback* callback);
    std::uint64_t bulkErase(BatchIterator begin, BatchIterator end, const Callback* callback);
    // Moves the upper part of the block (n >= 2 pairs) into a new block: the
    // pairs at or above the pivot, the element at n / 2 of the block's pairs
    // arranged as a min-heap in pair order (never its front, so both parts
    // keep a pair). Returns the pivot and the new block; the caller enters it
    // in the block index.
    std::pair<ItemT, Block> split();

  private:
    void load();

    const RangeTree* m_tree;
    EntryIterator m_current;
    int m_direction;
    bool m_at_first = false;
    ItemT m_lower{};
    std::optional<ItemT> m_upper;
    std::optional<Block> m_block;
  };

  // A new empty tree: root and block index, no block, no null-key index.
  explicit RangeTree(Memspace& memspace);
  // Opens the tree at ptr; refuses a damaged root (see above).
  explicit RangeTree(mptr ptr);
  // A new tree in `memspace` holding the same pairs and null-key entries.
  RangeTree(Memspace& memspace, const RangeTree& source);

  std::uint64_t getAddress() const noexcept { return m_root.getAddress(); }
  Memspace& getMemspace() const noexcept { return m_root.getMemspace(); }
  // The 30 root bytes, read-only.
  const std::byte* getRoot() const;
  std::uint64_t size() const;
  std::uint32_t getMaxBlockSize() const;
  std::uint64_t getNullIndexAddress() const;
  std::uint64_t blockCount() const { return m_index.size(); }
  const BlockIndex& getBlockIndex() const noexcept { return m_index; }

  // Test hook: a small block size, to exercise splits. At least 2.
  void setMaxBlockSize(std::uint32_t maxBlockSize);

  void bulkInsert(BatchIterator begin, BatchIterator end, const Callback* callback = nullptr);
  void bulkErase(BatchIterator begin, BatchIterator end, const Callback* callback = nullptr);

  // The entry of the last block whose bound is at or below p; end when none.
  EntryIterator findBlock(const ItemT& p) const;
  // A cursor (direction 1) on the block of (key, 0), or on the first block
  // when the key lies below every bound; at end on a tree without blocks.
  RangeIterator lowerBound(K key) const;
  // A cursor on the first block (direction 1) or the last one (0).
  RangeIterator beginBlocks(int direction) const;

  // Opens the block at an entry's address; refuses 0 ("Use of the
  // uninitialized v_object") and an address that is no live allocation.
  Block openBlock(std::uint64_t address) const;

  // Each pair's object (blocks in order, pairs in block order), then each
  // null-key entry ascending.
  void forEach(std::function<void(UniqueAddress)> f) const;

  // The null-key index; with `create`, made (and its address stored) when
  // the tree has none; without, none when there is none.
  std::optional<NullIndex> nullIndex(bool create);
  std::optional<NullIndex> nullIndex() const;
  // Adds delta (the owner's null-key changes) to size.
  void adjustSize(std::int64_t delta);

  // Drops cached mappings (after a refresh).
  void detach();
  // Frees every block, the block index, the null-key index and the root;
  // the handle is unusable afterwards.
  void destroy();

private:
  std::byte* modifyRoot();
  void setSize(std::uint64_t size);
  RangeIterator cursorOn(const EntryIterator& entry) const;
  RangeIterator cursorOnBound(const ItemT& bound) const;
  // A new empty block entered with `bound`, and a cursor on it.
  RangeIterator createBlock(const ItemT& bound);
  // The first block of a tree without blocks.
  RangeIterator createFirstBlock(const ItemT& p) { return createBlock(p); }
  // Splits the cursor's full block; the cursor is rebuilt on its entry.
  RangeIterator splitBlock(RangeIterator& cursor);
  // The greatest pair of a block in pair order.
  static ItemT maxPair(const Block& block);
  void lowerFirstBound(RangeIterator& cursor, const ItemT& bound);
  void checkRoot() const;

  v_object<o_range_tree> m_root;
  BlockIndex m_index;
};

extern template class v_bindex<BlockItemT<std::int64_t>, Address, BlockItemT<std::int64_t>::CompT>;
extern template class v_bindex<BlockItemT<std::uint64_t>, Address, BlockItemT<std::uint64_t>::CompT>;
extern template class v_bindex_joinable_const_iterator<BlockItemT<std::int64_t>, Address,
                                                       BlockItemT<std::int64_t>::CompT>;
extern template class v_bindex_joinable_const_iterator<BlockItemT<std::uint64_t>, Address,
                                                       BlockItemT<std::uint64_t>::CompT>;
extern template class RangeTree<std::int64_t>;
extern template class RangeTree<std::uint64_t>;

}  // namespace kvl

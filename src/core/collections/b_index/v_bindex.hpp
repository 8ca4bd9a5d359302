// v_bindex<T, A, Cmp>: the persistent ordered index of fixed-size items
// under most large sorted sets of the engine (the largest kind of the
// morphing index, inverted lists, range-tree blocks, hash indexes of sets
// and dicts, class tables). Items are kept sorted by Cmp in data blocks of
// up to one page (v_sorted_vector.hpp); a scapegoat tree of index nodes
// (bindex_node.hpp), each holding a lower bound of its block's items and the
// block's address, finds the block of a key. A is the address type owners
// use to refer to the index; it tags the instance and is not stored.
//
// Records (little-endian, packed; addresses in the index's Memspace):
//
//   root record `bindex_container`, 26 bytes, the index's address:
//   0   u16  version, 0
//   2   8    counter unit (u16 0 and two packed counters), written zero and
//            never read or changed here
//   10  u64  address of the tree head
//   18  u64  item count: the sum of the block sizes
//
//   tree head and index nodes: bindex_node.hpp, 32 + S bytes each;
//   data blocks: v_sorted_vector records.
//
// Invariants: node keys ascend in tree order; every item of a block is not
// less than its node's key and less than the next node's key; no block is
// empty. Equal items never straddle two blocks when they come by insert or
// bulkInsert; an index created from a sorted range may hold equal items at
// the end of one block and the start of the next, or of several (their node
// keys then equal them), which every search and bulk pass allows for: a
// search for the first item >= key or the last item <= key returns the
// first or last of equal items wherever they lie, and a bulk pass always
// takes at least one item of its batch.
//
// Node capacity, the size at which a block splits: (B - 12) / S for a block
// size of B bytes (the Memspace page size unless given), 0 when B < 13
// (510 for 8-byte items in 4 KiB pages). Blocks grow 8, 16, 32, ... up to the
// node capacity; ascending inserts leave full blocks of capacity - 3 items.
// A block left full by bulkInsert, append or a merge is split before the
// next insert into it, so that no block outgrows one page (a DRAM space
// refuses larger records); when the items from the split point to the end
// are equal, the cut goes before them. Only a block of equal items, which no
// split can cut, grows past the node capacity: such a block grows by one slot on
// every insert, so heavy duplicates cost a copy of the whole block per
// insert (bench/core/collections/b_index/bindex_bench.cpp measures it).
// A split writes the new block and the node naming it before the old block
// is shortened, so a failed allocation loses no item.
//
// The item callback, given at creation or opening, runs on each item that
// leaves the index: erase, bulkErase, eraseIf and clear. It does not run
// when items move between blocks (growth, shrinking, split, merge) nor on
// destroy.
//
// Instances: the UniqueAddress ones are compiled in bindex_instances.cpp;
// an owner with another item type includes v_bindex_impl.hpp and
// v_bindex_joinable_const_iterator_impl.hpp in one of its .cpp files and
// instantiates v_sorted_vector, v_bindex, v_bindex_const_iterator and
// v_bindex_joinable_const_iterator there.
//
// Descents (lookups, the search for an insert's block) read the index nodes
// through read mappings the handle keeps across operations
// (sg_node_mappings.hpp), so that only nodes not met since the last change
// of the prefix's page versions are mapped, and keep with each node the
// allocation size of its block, so that opening a block asks no allocator
// until the next free. Lookups that only read (contains, findOne) read the
// data block through read mappings kept the same way (a second table, by
// block address): a block is mapped whole, within one page, by every handle
// that writes it, and a freed one lets every kept mapping go (the size
// generation). detach lets them all go.
//
// Those lookups also remember the last two blocks they read (address and
// allocation size), so that a key near a recent one (keys read in ascending
// order, or two keys read in turn) skips the descent, and in each the
// key's place found last by each place of a batch (readEqualEach), so that
// a key read again (present or absent) or the one after its place's last
// skips the halving search too (one key asked in turn with a run: a wide memo object's packed
// row and its fields' own members): the block is read
// again and serves when the key lies strictly between its first and last
// items as they are now, which puts every item equal to the key in that
// block (blocks hold contiguous runs of the order). A remembered block
// serves only while the prefix's size generation is the one it was noted
// at: no free came since, so the address is still that block of this
// index, whatever was inserted, moved or erased meanwhile (its bytes are
// read anew); a prefix without one remembers nothing, and detach forgets.
//
// Adds of keys in random order (findOrInsert: the hash indexes of sets and
// dicts) find their node through a directory held in memory: every node's
// key and address in tree order, searched by halving, where a descent meets
// a node scattered in the file at each level (a miss each, most of an add to
// a large index). Node splits, removals and key changes made through this
// handle update it; anything else that reshapes the tree (a new first node,
// a fill from a sorted range, clear, destroy, detach) drops it, and it is
// walked anew only once the descents made since cost about as much as the
// walk. A node count other than the directory's, or a node whose key is not
// the one noted, drops it too and the add descends. Walks (advance) step to
// the next block through it as well, where the tree's successor is a chain
// of scattered nodes: the next node is the next entry, and the nodes and
// blocks of the entries after it are asked of memory a few steps ahead; a
// walk's steps across blocks count toward walking it as descents do. The
// handle must be the only one writing its index (as for its kept mappings),
// and its owner detaches it whenever the index's bytes may change behind it.
//
// Requires: iterators are valid only until the index changes; a bulk
// operation that fails midway leaves its finished passes in place, counted
// (the item count is adjusted, and the callback run, pass by pass). Thread safety: none; one thread at a
// time under the owner's locks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/collections/b_index/bindex_node.hpp"
#include "core/collections/b_index/v_bindex_joinable_const_iterator.hpp"
#include "core/collections/b_index/v_sorted_vector.hpp"
#include "core/collections/sgtree/sg_node_mappings.hpp"
#include "core/memory/address/UniqueAddress.hpp"

namespace kvl {

template <typename T, typename A, typename Cmp>
class v_bindex;

// The root record.
struct o_bindex_container {
  std::byte bytes[26];
};

struct bindex_storage_stats {
  std::uint64_t headBytes = 0;   // the tree head: one node size
  std::uint64_t nodeCount = 0;
  std::uint64_t nodeBytes = 0;   // nodeCount * node size
  std::uint64_t blockBytes = 0;  // sum over blocks of 12 + capacity * S
  // The persisted storage, the root record not counted.
  std::uint64_t total() const noexcept { return headBytes + nodeBytes + blockBytes; }
};

// A position in a b-index: an index node, its data block and an item of it;
// the end position stands on the tree head. Steps forward and backward
// across blocks; -- from the first item, like ++ from the last, gives end,
// and -- from end gives the last item.
template <typename T, typename A, typename Cmp>
class v_bindex_const_iterator {
public:
  using block_type = v_sorted_vector<T, A, Cmp>;

  v_bindex_const_iterator() = default;
  // On the first item of `node`'s block (at end when node is `endNode`).
  v_bindex_const_iterator(sg_node_ptr node, sg_node_ptr firstNode, sg_node_ptr endNode);
  // On the item a joinable iterator stands on (at end when it is at end): its
  // node, block and item index, with the tree's first and end nodes. The
  // joinable iterator keeps its own references.
  explicit v_bindex_const_iterator(const v_bindex_joinable_const_iterator<T, A, Cmp>& position);

  T operator*() const { return m_block.at(m_index); }
  // Copies the items from the one it stands on to the end of its block, at
  // most `max` (1 at least), into `out` and stands on the last one copied:
  // a walk maps and checks the block once per run instead of twice per
  // item. 0 at the end.
  std::uint32_t copyRun(T* out, std::uint32_t max);
  v_bindex_const_iterator& operator++();
  v_bindex_const_iterator& operator--();
  bool isEnd() const noexcept { return m_node == m_end; }
  friend bool operator==(const v_bindex_const_iterator& a, const v_bindex_const_iterator& b) noexcept {
    return a.m_node == b.m_node && (a.isEnd() || a.m_index == b.m_index);
  }

  // Overwrites the item in place (the block is made writable); the new item
  // must keep its place in the order. The iterator stays on it.
  void modifyItem(const T& item);

  const sg_node_ptr& getNode() const noexcept { return m_node; }
  std::uint32_t getIndex() const noexcept { return m_index; }
  // Whether the index's last step of it across blocks (advance) went
  // through the node directory; for tests.
  bool steppedThroughDirectory() const noexcept { return m_directoryAt != SIZE_MAX; }

private:
  friend class v_bindex<T, A, Cmp>;
  v_bindex_const_iterator(sg_node_ptr node, sg_node_ptr firstNode, sg_node_ptr endNode, block_type block,
                          std::uint32_t index);
  void open(const sg_node_ptr& node);

  sg_node_ptr m_node;
  sg_node_ptr m_first;
  sg_node_ptr m_end;
  block_type m_block;
  std::uint32_t m_index = 0;
  // The node directory's entry of m_node, when known (a hint for the step
  // to the next block, checked at each use).
  std::size_t m_directoryAt = SIZE_MAX;
};

// The plain position over a b-index that owners hand around and write
// through (modifyItem).
template <typename T, typename A, typename Cmp>
using v_bindex_iterator = v_bindex_const_iterator<T, A, Cmp>;

template <typename T, typename A, typename Cmp>
class v_bindex {
public:
  using item_type = T;
  using address_type = A;
  using comp_type = Cmp;
  using block_type = v_sorted_vector<T, A, Cmp>;
  using tree_type = bindex::node_tree<T, Cmp>;
  using format = bindex::node_format<T>;
  using const_iterator = v_bindex_const_iterator<T, A, Cmp>;
  using joinable_iterator = v_bindex_joinable_const_iterator<T, A, Cmp>;
  using ItemCallback = std::function<void(const T&)>;
  using ItemPredicate = std::function<bool(const T&)>;

  static constexpr std::uint32_t kItemSize = sizeof(T);
  static constexpr std::uint32_t kNodeSize = format::kNodeSize;
  static constexpr std::uint32_t kRootSize = sizeof(o_bindex_container);
  // Items per block for a block of `blockBytes` bytes.
  static constexpr std::uint32_t nodeCapacityFor(std::uint64_t blockBytes) noexcept {
    return blockBytes < 13 ? 0 : static_cast<std::uint32_t>((blockBytes - 12) / kItemSize);
  }

  // A null handle.
  v_bindex() = default;
  // A new empty index: root record and tree head, no node and no block.
  // A block size that leaves fewer than 4 items per block is refused.
  explicit v_bindex(Memspace& memspace, std::optional<std::uint32_t> blockSize = std::nullopt,
                    ItemCallback callback = {}, AccessFlags access = {});
  // A new index holding `sorted` (ascending), appended block by block: every
  // block but the last is full to the node capacity.
  v_bindex(Memspace& memspace, std::span<const T> sorted, std::optional<std::uint32_t> blockSize = std::nullopt,
           ItemCallback callback = {}, AccessFlags access = {});
  // Opens the index at an address; the block size must be the one it was
  // created with.
  explicit v_bindex(mptr ptr, AccessFlags access = {}, ItemCallback callback = {},
                    std::optional<std::uint32_t> blockSize = std::nullopt);

  std::uint64_t getAddress() const noexcept { return m_root.getAddress(); }
  bool isNull() const noexcept { return m_root.isNull(); }
  Memspace& getMemspace() const noexcept { return m_root.getMemspace(); }
  std::uint64_t size() const;
  // True when the tree has no node.
  bool empty() const { return m_tree.nodeCount() == 0; }
  std::uint64_t nodeCount() const { return m_tree.nodeCount(); }
  std::uint32_t getNodeCapacity() const noexcept { return m_node_capacity; }
  const tree_type& getTree() const noexcept { return m_tree; }

  // Drops the cached mappings of the root record, the tree head and the
  // nodes (and forgets which blocks were checked, see below).
  void detach();
  // For an index opened without its blocks checked (the morphing index's
  // BlockChecks::whenRead): from now on a block is checked the first time a
  // lookup, an update or a pass opens it, and refused with InternalException
  // "Corrupted v_bindex data block found at <address>: ..." when it is not
  // a live allocation or is empty (a header that does not fit its
  // allocation is refused on every read, as always), before any of its
  // items is used. Iterators check every block they step into anyway. The
  // blocks checked are remembered until the next detach; the empty first
  // block an insert makes in an empty index is this handle's own.
  void checkBlocksWhenRead();
  // Frees every node and block, the head and the root record; the handle is
  // null afterwards. The item callback does not run.
  void destroy();
  // Removes every item (the callback runs on each, in order) and frees the
  // nodes and blocks; the root and head stay, the max node count too.
  void clear();

  // Adds the item; equal items are not refused.
  void insert(const T& item);
  // Adds the item unless an item equal to it is stored, which is then
  // copied into `item`; whether it was added. One descent serves the
  // lookup and the insert when a node's key lies strictly below the item.
  bool insertIfAbsent(T& item);
  // As insertIfAbsent, for a caller that makes the item only once it knows
  // the key is absent (making it costs, or leaves something to undo): the
  // stored item equal to `key` is copied into `key` and nothing is added,
  // or else `make` runs once and the item it gives, which must equal `key`,
  // is added. Whether it was added. When `make` throws, nothing changed.
  bool findOrInsert(T& key, const std::function<T()>& make);
  // Removes one item equal to key; false when there is none.
  bool erase(const T& key);
  // Removes the item at a valid position; the iterator is invalid after.
  void erase(const const_iterator& position);
  const_iterator find(const T& key) const;
  bool contains(const T& key) const;
  // Whether the node directory, when held, lists exactly the tree's nodes
  // in order with their keys; for tests.
  bool nodeDirectoryMatchesTree() const;
  // Whether a node directory is held; for tests.
  bool holdsNodeDirectory() const noexcept { return m_directory.valid; }
  // Copies the stored item equal to key into key.
  bool findOne(T& key) const;
  // The stored item equal to each key, out[i] for keys[i]: a key inside the
  // block that answered the key before it (as a remembered block serves,
  // see the top) is searched in that block's mapping, with no other
  // descent or mapping; the others as findOne looks.
  void readEqualEach(std::span<const T> keys, std::span<std::optional<T>> out) const;
  // readEqualEach's answers when the block the last lookup searched serves
  // every key at the place its batch place found last, stepped as then
  // (searchBlock's first try), through the block's kept read mapping: no
  // descent, mapping or allocator, for keys read in ascending order one
  // batch after another. False when any key is not so served (`out` then
  // holds nothing to use): the caller takes readEqualEach.
  bool readEqualEachKept(std::span<const T> keys, std::span<std::optional<T>> out) const;
  // Overwrites the stored item equal to item (its old value into *old).
  bool updateExisting(const T& item, T* old = nullptr);

  // Inserts a batch (reordered in place into a heap). With `unique`, items
  // equal to stored ones, and repeats within the batch, are not inserted;
  // with `update` too, a stored item whose bytes differ from its equal batch
  // item is overwritten by it. `onInsert` runs on each inserted item.
  // Returns (items given, items inserted).
  std::pair<std::uint32_t, std::uint32_t> bulkInsert(std::span<T> items, bool unique, bool update,
                                                     const ItemCallback& onInsert = {});
  // Removes one stored item per key of the batch (reordered in place); keys
  // not present are skipped. `onErase` and the item callback run on each
  // removed item. Returns the number removed.
  std::uint64_t bulkErase(std::span<T> keys, const ItemCallback& onErase = {});
  // Removes every item the predicate selects (`onErase` and the item
  // callback run on each), then merges neighbouring blocks that fit.
  std::uint64_t eraseIf(const ItemPredicate& predicate, const ItemCallback& onErase = {});
  // Input items absent / present, counting up to `limit`.
  std::uint64_t countNew(std::span<const T> items, std::uint64_t limit) const;
  std::uint64_t countExisting(std::span<const T> items, std::uint64_t limit) const;
  // Writes every item in order; returns their number.
  std::uint64_t copyTo(T* out) const;
  // A copy in another memspace: same item count, one node per source node
  // in order with a byte copy of its block, same block size and callback.
  v_bindex copyInto(Memspace& target) const;
  bindex_storage_stats getStorageStats() const;

  const_iterator begin() const;
  const_iterator end() const;
  // The first item >= key (the first of equal ones); end when none.
  const_iterator lowerBound(const T& key) const;
  // The last item <= key (the last of equal ones); end when none.
  const_iterator findLowerEqual(const T& key) const;
  joinable_iterator beginJoin(int direction) const;
  // ++it for an iterator of this index, which must not have changed since
  // `it` was made or last moved: the same position, but the step to the
  // next block reads the tree's nodes through the kept mappings and opens
  // the block with its kept allocation size (a walk over a large index
  // otherwise maps two or three nodes and asks the allocator once per
  // block, most of a block's cost once the index outgrows the caches).
  void advance(const_iterator& it) const;

private:
  block_type openBlock(const sg_node_ptr& node, bool withCallback) const;
  // The block at blockAddress, which the node at `node` names.
  block_type openBlock(std::uint64_t node, std::uint64_t blockAddress, bool withCallback) const;
  // openBlock for a walk (no callback), the block mapped through the kept
  // block mappings (a page's lock the walk holds, mapped anew only for a
  // block not met since the last change).
  block_type openKeptBlock(std::uint64_t node, std::uint64_t blockAddress) const;
  // The allocation size of the block the node at `node` names, kept with
  // the node's mapping; a block that is not live is refused.
  std::uint32_t blockAllocation(std::uint64_t node, std::uint64_t blockAddress) const;
  // checkBlocksWhenRead's check of a block read (its header already checked
  // against its allocation) holding `size` items.
  void checkReadBlock(std::uint64_t blockAddress, std::uint32_t size) const;
  // A node's bytes through the kept mappings (valid until the next node read).
  const std::byte* nodeBytes(std::uint64_t address) const;
  // The address of the node after the one at `address` in key order, 0 when
  // that one is the last; read through nodeBytes.
  std::uint64_t nextNodeAddress(std::uint64_t address) const;
  // The item equal to key through the kept block mappings, none when absent.
  std::optional<T> readEqual(const T& key) const;
  struct RecentBlock;
  // The data block a lookup searched last, as mapped (valid until the next
  // read of m_blocks or the end of the caller's descent of it), and its
  // entry among the remembered blocks (null: not remembered).
  struct BlockView {
    const std::byte* data = nullptr;
    RecentBlock* recent = nullptr;
  };
  // readEqual under the caller's descent of m_blocks, the block searched
  // left in `searched` (none when no block was read whole).
  // `place`: the key's place in the caller's batch (placeOf), which picks
  // the position searchBlock tries first.
  std::optional<T> readEqualIn(const T& key, BlockView& searched, std::size_t place = 0) const;
  // readEqual through a remembered block (see the top): the answer when one
  // serves (the item, or none when absent), else none at the outer level.
  std::optional<std::optional<T>> readEqualNear(const T& key, BlockView& searched, std::size_t place = 0) const;
  // Whether the key lies strictly between the block's first and last items
  // (so that every item equal to it is in the block).
  static bool inBlock(const std::byte* data, const T& key);
  // The key looked for in a block that holds it (inBlock), `kept` noting
  // where it was found; none at the outer level when the block does not.
  std::optional<std::optional<T>> searchBlock(const std::byte* data, RecentBlock* kept, const T& key,
                                              std::size_t place) const;
  // The places of a batch that remember a position of their own; later
  // keys share the last.
  static constexpr std::size_t kPlaces = 2;
  static constexpr std::size_t placeOf(std::size_t i) noexcept { return i < kPlaces ? i : kPlaces - 1; }
  // Whether the block is remembered (a prefix with a size generation).
  bool rememberBlock(std::uint64_t blockAddress, std::uint32_t allocated) const;
  // v_sgtree::lower_equal_bound through the kept mappings: the node's
  // address (0 for none) and its block's.
  std::pair<std::uint64_t, std::uint64_t> lowerEqualNode(const T& key) const;
  sg_node_ptr nodeAt(std::uint64_t address) const { return address == 0 ? head() : head().at(address); }
  const sg_node_ptr& head() const noexcept { return m_tree.end(); }
  bool isHead(const sg_node_ptr& node) const noexcept { return node == m_tree.end(); }
  // Inserts an index node keyed by `key` for the block at `blockAddress`.
  sg_node_ptr createNode(const T& key, std::uint64_t blockAddress);
  // Inserts it right after `after` in tree order (the upper half of a
  // split), also when other nodes have the same key.
  sg_node_ptr createNodeAfter(const sg_node_ptr& after, const T& key, std::uint64_t blockAddress);
  sg_node_ptr createFirstNode(const T& key);
  // The node whose block takes `item`: the located node, else the first one
  // with its key lowered to the item, else a new first node.
  sg_node_ptr locateForInsert(const T& item);
  // insert's steps once the node and its block are found.
  void insertInto(sg_node_ptr node, block_type block, const T& item);
  // The last node whose key is below key, or (`orEqual`) not above it; the
  // head when none.
  sg_node_ptr lastNodeBefore(const T& key, bool orEqual) const;
  // Its address (0 for none) and key, as the descent read it.
  std::pair<std::uint64_t, T> lastNodeKeyBefore(const T& key, bool orEqual) const;
  // lastNodeKeyBefore(key, true) for findOrInsert: through the node
  // directory when it is held (walked first when it is due).
  std::pair<std::uint64_t, T> nodeForInsert(const T& key);
  // Walks the tree into the directory; left dropped when the walk does not
  // give the node count in ascending keys (damage: the descents report it).
  void buildDirectory() const;
  // The node after the one at `current` through the directory, whose entry
  // of it `at` names when it is known (found here when not); `at` then
  // names the entry of the node returned. SIZE_MAX in `at` (and 0 returned)
  // when the directory cannot tell: none held, the last node, or a node
  // whose key is not the one noted (which drops it). Counts toward walking
  // the directory as a descent does, and asks memory for what the steps to
  // the next few blocks read (prefetchAfter).
  std::uint64_t directoryNext(std::uint64_t current, std::size_t& at) const;
  // For a walk about to open the block of the directory's entry `at`: the
  // kept entries of the nodes and blocks of the entries after it, each a
  // step further along the chain the step to it follows (node entry, node,
  // block entry, block), so that each step finds what it reads cached.
  void prefetchAfter(std::size_t at) const noexcept;
  // Finds in `at` the directory's entry of the node at `address`, whose
  // key is `key`; false when it lists no such node.
  bool directoryEntryOf(std::uint64_t address, const T& key, std::size_t& at) const noexcept;
  // Runs `change`, a change of the tree at the node at `address` (whose key
  // is `key` before it), with the directory held invalid; then, when the
  // directory lists that node, note(at) makes the same change there (`at`:
  // the node's entry). A change that throws, or a node not listed, leaves
  // the directory dropped.
  template <typename Change, typename Note>
  void changeNode(std::uint64_t address, const T& key, Change&& change, Note&& note);
  // The key of the node after `node`, none for the last node.
  std::optional<T> upperBoundOf(const sg_node_ptr& node) const;
  // Splits a block that reached the node capacity (insert's split rule);
  // the new node and its block, none when equal items leave no split point.
  std::optional<std::pair<sg_node_ptr, block_type>> splitFull(const sg_node_ptr& node, block_type& block);
  // Moves the items from `at` on into a new block under a new node right
  // after `node` (both made before the old block is shortened); gives them.
  std::pair<sg_node_ptr, block_type> splitBlock(const sg_node_ptr& node, block_type& block, std::uint32_t at);
  // Erase steps after an item left `block`: raise the key, or remove the
  // emptied node; merge with the next block or shrink a lone block.
  void afterErase(const sg_node_ptr& node, block_type& block);
  void raiseKey(const sg_node_ptr& node, const block_type& block);
  // Appends the next node's block when it fits and removes that node.
  bool tryMergeNext(const sg_node_ptr& node, block_type& block);
  void shrinkLoneBlock();
  void removeNode(sg_node_ptr node, block_type& block);
  // Fills a new index from a sorted range, block by block.
  void append(std::span<const T> sorted);
  void addCount(std::int64_t delta);
  void setCount(std::uint64_t count);
  void init(Memspace& memspace, std::optional<std::uint32_t> blockSize, AccessFlags access);
  void setNodeCapacity(Memspace& memspace, std::optional<std::uint32_t> blockSize);
  const_iterator positionAt(const sg_node_ptr& node, block_type block, std::uint32_t index) const;

  v_object<o_bindex_container> m_root;
  tree_type m_tree;
  AccessFlags m_access;
  std::uint32_t m_node_capacity = 0;
  std::optional<std::uint32_t> m_block_size;
  ItemCallback m_callback;
  mutable sg_node_mappings m_nodes;
  // Read mappings of data blocks kept by lookups.
  mutable sg_node_mappings m_blocks;
  // The blocks the last lookups read, the latest first (address 0: none),
  // and the size generation they were noted at.
  struct RecentBlock {
    std::uint64_t address = 0;
    std::uint32_t allocated = 0;
    // By place in a batch (placeOf): the key's place found there last (its
    // first item not less than the key), and whether the one after the
    // place before it (1) or the same (0) served last.
    std::uint32_t found[kPlaces] = {};
    std::uint8_t step[kPlaces] = {1, 1};
  };
  mutable RecentBlock m_recent[2];
  mutable std::uint64_t m_recent_generation = 0;
  // Under checkBlocksWhenRead, the blocks checked since the last detach.
  mutable std::optional<std::unordered_set<std::uint64_t>> m_checked_blocks;

  // The node directory (see the top). Invariant: while `valid`, `entries`
  // lists every node of the tree in tree order with its key.
  struct DirectoryEntry {
    T key;
    std::uint64_t node;
  };
  struct NodeDirectory {
    std::vector<DirectoryEntry> entries;
    bool valid = false;
    // Descents findOrInsert made since the last walk (or since the handle
    // was made).
    std::uint64_t descents = 0;
    NodeDirectory() = default;
    // A copy of the handle starts without one.
    NodeDirectory(const NodeDirectory&) noexcept {}
    NodeDirectory& operator=(const NodeDirectory&) noexcept {
      drop();
      return *this;
    }
    void drop() noexcept {
      entries.clear();
      valid = false;
    }
  };
  // Fewer nodes than this are descended: a few levels, met often enough to
  // stay in the processor's caches.
  static constexpr std::uint64_t kMinDirectoryNodes = 16;
  // Mutable: walks (const) build and use it too.
  mutable NodeDirectory m_directory;
};

extern template class v_sorted_vector<UniqueAddress, Address, std::less<UniqueAddress>>;
extern template class v_bindex<UniqueAddress, Address, std::less<UniqueAddress>>;
extern template class v_bindex_const_iterator<UniqueAddress, Address, std::less<UniqueAddress>>;
extern template class v_sorted_vector<UniqueAddress, std::uint64_t, std::less<UniqueAddress>>;
extern template class v_bindex<UniqueAddress, std::uint64_t, std::less<UniqueAddress>>;
extern template class v_bindex_const_iterator<UniqueAddress, std::uint64_t, std::less<UniqueAddress>>;

}  // namespace kvl

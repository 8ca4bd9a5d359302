// bvector_base: the item-type-independent body of the block vector
// v_bvector<T> (v_bvector.hpp), the persistent vector of fixed-size items.
// Items are handled here as runs of getItemSize() bytes; the typed layer
// adds the item type.
//
// Persisted form. A header record o_bvector (o_bvector.hpp) names the root
// block and the item count. Items lie in blocks of the same memspace, each
// one allocation in slot 0, realm 0:
//   - n, the data shift: the largest n with ITEM << n <= P (P the page size
//     in the header), so a full data block holds 2^n items; m, the pointer
//     shift, the same for 8-byte addresses (9 on 4096-byte pages);
//   - a data block of size class k (0..12) holds 2^(n - k) items; class 0 is
//     the full block. A vector of c items with 1 <= c <= 2^(n-1) has exactly
//     one data block, of the smallest class that holds c (sizeClassFor);
//     past that it has full data blocks only;
//   - a pointer block is 2^m u64 block addresses, 0 when unused;
//   - blocks are named (level, index): data blocks are level 0, the item at
//     position i lies in block (0, i >> n) at slot i & (2^n - 1), block
//     (L - 1, c) hangs in slot c & (2^m - 1) of block (L, c >> m), and the
//     root is block (depth - 1, 0). The depth follows from the count alone
//     (getDepth) and is never stored. Pointer slots past the last used child
//     may name blocks freed by an earlier shrink: they are never read.
// Growth and shrinking move through these shapes (replacing the single small
// block by a larger or smaller class, adding or removing a root level) as
// growBy, setSizeClass and pop_back describe. A vector holds at most
// kMaxSize = 2^31 - 1 items: growth past it is refused with InputException
// and nothing changes.
//
// The view (this object) caches pointer-block handles by key and the
// handles of the data blocks it reached, so that a read at a random position
// maps no page and asks no allocator once its block was met. The data-block
// table is direct-mapped by block index: one slot per block up to
// kMaxDataSlots (4096 slots, 16 MiB of 4 KiB pages held at most; a list of
// a million items has about 3,900 data blocks), grown by doubling as the
// vector's block count does; a block whose slot another block took is opened
// again when next met. Every handle the vector writes through is one of the
// table's, so a kept read mapping shows the vector's own writes at once.
// Both caches are guarded by the view's progressive_mutex. Lookups run at
// the shared level, insertions and replacements at the exclusive level: a
// reader first tries tryLockUnique and, when another thread holds the
// upgrade gate, climbs with lock() and looks again. A freed data block
// leaves the table at once (its address may come back as another record).
//
// Thread safety: several threads may read one vector at once (readItem,
// iterators, getBlock with their own lock objects). Changes (growBy,
// writeItem, pop_back, erase, destroy) need the owner to let one thread in
// at a time and no reader meanwhile. getBlock returns a handle of the
// data-block table, valid while the caller holds the lock it passed; the
// form without a lock argument releases its own lock before returning, so it
// is for owners that do not share the vector between threads.
//
// After a refresh or cancelled atomic section the owner calls detach(),
// which lets every kept mapping go; after a commit of its own changes (or at
// the start of an atomic section) commit(), which drops the mappings the
// vector wrote through since the last one (those, mapped before the
// boundary, must not be written through) and keeps the read mappings: until
// the vector writes again, the bytes they show are the committed ones. An
// owner whose own record did not change is not called at a commit (the
// collector's rule), so a write also checks the memspace's state and
// section depth: when either moved since the kept handles were mapped
// writable, their mappings go before it writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/collections/vector/BlockFactory.hpp"
#include "core/collections/vector/o_bvector.hpp"
#include "core/memory/alloc/mptr.hpp"
#include "core/utils/ProgressiveMutex.hpp"

namespace kvl {

class bvector_base {
public:
  using lock_t = progressive_mutex::scoped_lock;
  // (address, is-data-block) for every block visited.
  using BlockCallback = std::function<void(std::uint64_t address, bool isDataBlock)>;

  static constexpr std::uint64_t kMaxSize = 0x7fffffff;

  struct BlockKey {
    std::int32_t level = 0;
    std::int32_t index = 0;
    friend bool operator==(const BlockKey&, const BlockKey&) noexcept = default;
  };
  // FNV-1a 64 over the eight little-endian bytes of level * 113 + index.
  struct BlockKeyHash {
    std::size_t operator()(const BlockKey& key) const noexcept;
  };

  // Tags of the constructors of the typed layer.
  struct unique_t {};
  struct strict_t {};
  static constexpr unique_t unique{};
  static constexpr strict_t strict{};

  class iterator_base;

  bvector_base(const bvector_base&) = delete;
  bvector_base& operator=(const bvector_base&) = delete;
  // Moving hands the header handle and the caches over; neither view may be
  // in use by another thread meanwhile.
  bvector_base(bvector_base&& other) noexcept;
  bvector_base& operator=(bvector_base&& other) noexcept;
  // Frees memory only; nothing persisted changes.
  ~bvector_base();

  bool isNull() const noexcept { return m_header.isNull(); }
  std::uint64_t getAddress() const noexcept { return m_header.getAddress(); }
  Memspace& getMemspace() const noexcept { return m_header.getMemspace(); }
  std::uint32_t getItemSize() const noexcept { return m_item_size; }
  std::uint32_t getDataShift() const noexcept { return m_data_shift; }
  std::uint32_t getItemMask() const noexcept { return m_item_mask; }
  std::uint32_t getPointerShift() const noexcept { return m_pointer_shift; }
  std::uint32_t getPointerMask() const noexcept { return m_pointer_mask; }

  std::uint64_t size() const { return m_header->count(); }
  bool empty() const { return size() == 0; }
  std::uint64_t getRootAddress() const { return m_header->root(); }
  std::uint16_t getFlags() const { return m_header->flags(); }
  // The header's object-header word (offset 10).
  std::uint16_t getInstanceWord() const { return m_header->instanceWord(); }
  // Writes the 14-bit instance id into bits 0-13 of that word, keeping bits
  // 14-15.
  void setInstanceId(std::uint16_t instanceId);
  // The header's bytes, for owners that keep their object head in its first
  // 12 bytes (reference counters); the writable form lists the header as
  // modified.
  const std::byte* getHeaderBytes() const { return m_header->m_bytes; }
  std::byte* modifyHeaderBytes() { return m_header.modify()->m_bytes; }

  // 0 in full-block mode; otherwise the smallest class holding `count` items
  // while they fit in half a full block, 0 above that, n + 1 for 0 items.
  std::uint32_t sizeClassFor(std::uint64_t count) const;
  // sizeClassFor(size()), cached in the view.
  std::uint32_t getSizeClass() const;
  // Depth of a vector of `count` items with the current size class.
  std::uint32_t getDepth(std::uint64_t count) const;

  // Address of block `key`, descending from the root (lock at least shared).
  std::uint64_t getBlockAddress(BlockKey key, lock_t& lock) const;
  // The cached handle of pointer block `key`, made for `address` on a miss.
  block_handle& getCachedBlock(std::uint64_t address, BlockKey key, lock_t& lock) const;
  // The handle of data block `key` (level 0) in the last-block slot. The
  // lock is left at the level it reached; the caller releases it.
  block_handle& getBlock(BlockKey key, lock_t& lock) const;
  block_handle& getBlock(BlockKey key) const;
  progressive_mutex& getMutex() const noexcept { return m_mutex; }

  // Copies item `index` (below size()) into `out`, holding the view's lock
  // meanwhile. InternalException when index >= size().
  void readItem(std::uint64_t index, void* out) const;
  // Copies items [first, first + count) (within size(), else
  // InternalException) into `out`, a block at a time through the kept
  // data-block handles, as readItem does for one.
  void readItems(std::uint64_t first, std::uint64_t count, void* out) const;
  // Writes item `index`, growing the vector to index + 1 first when needed.
  void writeItem(std::uint64_t index, const void* item);
  // The writable bytes of item `index` (below size()); valid until the next
  // operation on the vector.
  std::byte* modifyItemData(std::uint64_t index);

  // Appends `count` default items.
  void growBy(std::uint32_t count);
  // Removes `count` items from the end (count <= size(), else
  // InternalException and nothing changes).
  void pop_back(std::uint64_t count);
  // Removes item `index` (below size(), else InternalException); later items
  // move down by one.
  void erase(std::uint64_t index);
  // Moves the single data block to size class `sizeClass`.
  void setSizeClass(std::uint32_t sizeClass);
  block_handle& getOrCreateBlock(BlockKey key, lock_t& lock);
  void removePointerBlock(BlockKey key, lock_t& lock);

  // Drops the caches, the cached size class and the header mapping; the next
  // access maps again. For after a refresh or a cancelled atomic section.
  void detach();
  // Drops the writable mappings (header, data blocks written through since
  // the last commit or detach, cached pointer blocks) but keeps the cached
  // block addresses and the data blocks' read mappings: for after a commit
  // of this process's own changes, when no block moved.
  void commit();

  static constexpr std::size_t kMaxDataSlots = 4096;
  // Frees every block and the header; the view becomes null.
  void destroy();
  // Frees every block (each once); the header still names them afterwards.
  void destroyAllBlocks(lock_t& lock);
  // Depth-first walk in item order over the blocks of a tree with the given
  // root, root level and item count; ends right after the data block that
  // holds the last item, so no pointer slot past it is read.
  void forEachBlock(std::uint64_t root, std::int32_t level, std::uint64_t count,
                    const BlockCallback& callback) const;

protected:
  bvector_base(std::uint32_t itemSize, const BlockFactoryTable& factory) noexcept;
  // Creates a new empty vector.
  bvector_base(Memspace& memspace, std::uint32_t itemSize, const BlockFactoryTable& factory, std::uint16_t flags,
               AccessFlags access);
  // Creates one at a unique address; `instanceId` receives its id.
  bvector_base(Memspace& memspace, std::uint32_t itemSize, const BlockFactoryTable& factory, unique_t,
               std::uint16_t& instanceId, AccessFlags access);
  // Opens the vector at ptr; the strict form verifies the record's size.
  bvector_base(mptr ptr, std::uint32_t itemSize, const BlockFactoryTable& factory, bool strict,
               AccessFlags access);

  // Appends every item of `other` (same item size).
  void appendAll(const bvector_base& other);

private:
  const BlockFactoryRow& factoryRow(std::uint32_t sizeClass) const noexcept;
  void setShifts(std::uint64_t pageSize, std::uint64_t memspacePageSize);
  std::int32_t blockIndexOf(std::uint64_t index) const noexcept {
    return static_cast<std::int32_t>(index >> m_data_shift);
  }
  std::size_t slotOffset(std::uint64_t index) const noexcept {
    return static_cast<std::size_t>(index & m_item_mask) * m_item_size;
  }
  void setCount(std::uint64_t count) { m_header.modify()->setCount(count); }
  void setRoot(std::uint64_t root) { m_header.modify()->setRoot(root); }
  void clearCachedSizeClass() const noexcept { m_size_class.store(-1, std::memory_order_relaxed); }
  void setCachedSizeClass(std::uint32_t sizeClass) const noexcept {
    m_size_class.store(static_cast<std::int32_t>(sizeClass), std::memory_order_relaxed);
  }
  void clearBlockCaches() const;
  void checkGrowth(std::uint64_t count, std::uint32_t added) const;

  // A data block's handle in the table; index -1 while the slot is empty.
  struct DataSlot {
    std::int32_t index = -1;
    block_handle block;
  };
  // The slot of data block `index` (the table grown first to the vector's
  // block count, up to kMaxDataSlots); exclusive lock.
  DataSlot& dataSlotFor(std::int32_t index) const;
  // The kept handle of data block `index`, null when its slot holds none.
  block_handle* findDataBlock(std::int32_t index) const noexcept {
    if (m_data_slots.empty()) return nullptr;
    DataSlot& slot = m_data_slots[static_cast<std::size_t>(index) & (m_data_slots.size() - 1)];
    return slot.index == index ? &slot.block : nullptr;
  }
  // Installs `block` as data block `index`'s handle.
  block_handle& keepDataBlock(std::int32_t index, block_handle&& block) const;
  // Lets data block `index`'s handle go (the block is freed or replaced).
  void dropDataBlock(std::int32_t index) const noexcept;
  // The writable bytes of data block `index` through its handle in the
  // table, noted for the next commit().
  std::byte* writableDataBytes(std::int32_t index, block_handle& block);
  // The state and section depth writes land in now.
  std::uint64_t writeEpoch() const;
  // Drops the mappings of the data blocks written since the last commit or
  // detach.
  void dropWrittenMappings();
  // dropWrittenMappings when the epoch moved since they were mapped.
  void followWriteEpoch();

  v_object<o_bvector> m_header;
  mutable progressive_mutex m_mutex;
  std::uint32_t m_item_size = 0;
  const BlockFactoryTable* m_factory = nullptr;
  std::uint32_t m_data_shift = 0;
  std::uint32_t m_item_mask = 0;
  std::uint32_t m_pointer_shift = 0;
  std::uint32_t m_pointer_mask = 0;
  // -1 while empty. Readers under the shared lock may fill it at once, so it
  // is atomic (they all write the same value).
  mutable std::atomic<std::int32_t> m_size_class{-1};
  mutable std::unordered_map<BlockKey, std::shared_ptr<block_handle>, BlockKeyHash> m_block_cache;
  // The data-block table (size 0 or a power of two) and the data blocks
  // mapped writable since the last commit or detach, at m_written_epoch
  // (the memspace's state and section depth, see writeEpoch).
  mutable std::vector<DataSlot> m_data_slots;
  std::vector<std::int32_t> m_written;
  std::uint64_t m_written_epoch = 0;
};

// Read position over a vector's items: holds its own handle of the loaded
// data block, so iterating leaves the view's last-block slot alone. Equal
// when the positions are.
class bvector_base::iterator_base {
public:
  iterator_base() noexcept = default;
  // Loads the block of `position` unless it is size().
  iterator_base(const bvector_base& vector, std::uint64_t position);

  std::uint64_t getPosition() const noexcept { return m_position; }
  // The current item's bytes (position below size()).
  const std::byte* data() const noexcept { return m_item; }
  // The positions covered by the loaded block: [first, last).
  std::uint64_t getFirst() const noexcept { return m_first; }
  std::uint64_t getLast() const noexcept { return m_last; }

  void increment();
  void advance(std::int64_t distance);

  friend bool operator==(const iterator_base& a, const iterator_base& b) noexcept {
    return a.m_position == b.m_position;
  }

private:
  void load();
  void settle();

  const bvector_base* m_vector = nullptr;
  block_handle m_block;
  std::uint64_t m_first = 0;
  std::uint64_t m_last = 0;
  std::uint64_t m_position = 0;
  const std::byte* m_item = nullptr;
};

}  // namespace kvl

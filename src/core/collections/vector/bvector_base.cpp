/*
 * Keeps a growable array of fixed-size items in a memspace as a tree: data blocks at level 0,
 * blocks of child addresses above them, and a header holding the root address. A short vector has
 * a single smaller data block, whose size class follows from the item count. Item access goes
 * through getBlock, which descends from the root and keeps opened data blocks in a slot table;
 * pointer blocks stay in m_block_cache. growBy and pop_back find their way with the old count, so
 * blocks are linked or unlinked before the new count is stored. Written blocks are listed in
 * m_written, so that commit can drop their mappings.
 */
#include "core/collections/vector/bvector_base.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/serialization/ref_counter.hpp"
#include "core/serialization/safe_buf_t.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/hash.hpp"

namespace kvl {

namespace {

constexpr std::uint32_t kAddressSize = 8;

const std::byte* bytesOf(const block_handle& block) { return reinterpret_cast<const std::byte*>(block.fetch()); }
std::byte* writableBytesOf(block_handle& block) { return reinterpret_cast<std::byte*>(block.modify()); }

// Addresses are stored little-endian, 8 bytes apart, so slot 3 starts at byte 24. The slot must
// already be below 2^m_pointer_shift, because no bounds are checked here.
std::uint64_t readSlot(const block_handle& block, std::uint32_t slot) {
  return loadLE<std::uint64_t>(bytesOf(block) + std::size_t{slot} * kAddressSize);
}

void writeSlot(block_handle& block, std::uint32_t slot, std::uint64_t address) {
  storeLE(writableBytesOf(block) + std::size_t{slot} * kAddressSize, address);
}

// A shift of 10 gives 1023, the mask that picks the position inside a block of 1024 entries.
std::uint32_t maskOf(std::uint32_t shift) noexcept { return (std::uint32_t{1} << shift) - 1; }

// A pointer block: 2^m zero addresses, which is what a full block of u64
// items is.
block_handle newPointerBlock(Memspace& memspace) { return BlockFactory<std::uint64_t>::newBlock<0>(memspace); }

}  // namespace

// The sum is made in 64 bits, so it cannot overflow. Different keys may share a hash, as {1, 0}
// and {0, 113} both give 113; key equality then tells them apart.
std::size_t bvector_base::BlockKeyHash::operator()(const BlockKey& key) const noexcept {
  return Fnv1aHash()(std::int64_t{key.level} * 113 + std::int64_t{key.index});
}

bvector_base::bvector_base(std::uint32_t itemSize, const BlockFactoryTable& factory) noexcept
    : m_item_size(itemSize), m_factory(&factory) {}

// Creates an empty vector. In full-block mode the header object itself takes a whole page, and
// sizeClassFor then answers 0 for every count, so even a single item gets a full data block.
bvector_base::bvector_base(Memspace& memspace, std::uint32_t itemSize, const BlockFactoryTable& factory,
                           std::uint16_t flags, AccessFlags access)
    : bvector_base(itemSize, factory) {
  // Comes before the header is allocated: an unsupported page size throws while there is nothing
  // to give back.
  setShifts(memspace.getPageSize(), memspace.getPageSize());
  const bool fullBlocks = (flags & o_bvector::kFullBlockMode) != 0;
  const std::uint64_t size = fullBlocks ? memspace.getPageSize() : o_bvector::kSize;
  m_header.createNew(memspace, size, access);
  std::byte* data = m_header.getMemLock().data();
  std::memset(data, 0, size);
  o_ref_counter<unsigned int, 6>::init(data + o_bvector::kCounterUnitOffset);
  o_bvector* header = m_header.modify();
  header->setPageSize(static_cast<std::uint32_t>(memspace.getPageSize()));
  header->setFlags(flags);
}

// Same as above, but the header gets a unique address whose instance id is handed back through
// instanceId. The header has the fixed size here, with no full-block variant.
bvector_base::bvector_base(Memspace& memspace, std::uint32_t itemSize, const BlockFactoryTable& factory, unique_t,
                           std::uint16_t& instanceId, AccessFlags access)
    : bvector_base(itemSize, factory) {
  setShifts(memspace.getPageSize(), memspace.getPageSize());
  instanceId = m_header.createNewUnique(memspace, o_bvector::kSize, access);
  std::byte* data = m_header.getMemLock().data();
  o_ref_counter<unsigned int, 6>::init(data + o_bvector::kCounterUnitOffset);
  m_header.modify()->setPageSize(static_cast<std::uint32_t>(memspace.getPageSize()));
}

// Opens an existing header. The shifts come from the page size stored in it, and setShifts refuses
// one that differs from the memspace's.
bvector_base::bvector_base(mptr ptr, std::uint32_t itemSize, const BlockFactoryTable& factory, bool strict,
                           AccessFlags access)
    : bvector_base(itemSize, factory) {
  m_header = v_object<o_bvector>(ptr.m_memspace, ptr.m_address, access);
  const o_bvector* header = m_header.fetch();
  if (strict) {
    const auto* data = reinterpret_cast<const std::byte*>(header);
    const std::byte* end = data + m_header.getSize().value_or(0);
    // The fixed part is checked first because flags() and pageSize() are read from the header
    // afterwards. An unknown object size counts as an empty range.
    safe_buf_t(data, end).advance(o_bvector::kSize);
    if (header->flags() & o_bvector::kFullBlockMode) safe_buf_t(data, end).advance(header->pageSize());
  }
  setShifts(header->pageSize(), ptr.m_memspace.getPageSize());
}

bvector_base::bvector_base(bvector_base&& other) noexcept
    : m_header(std::move(other.m_header)),
      m_item_size(other.m_item_size),
      m_factory(other.m_factory),
      m_data_shift(other.m_data_shift),
      m_item_mask(other.m_item_mask),
      m_pointer_shift(other.m_pointer_shift),
      m_pointer_mask(other.m_pointer_mask),
      m_size_class(other.m_size_class.load()),
      m_block_cache(std::move(other.m_block_cache)),
      m_data_slots(std::move(other.m_data_slots)),
      m_written(std::move(other.m_written)) {
  // A moved-from container may still hold elements, so the caches are emptied explicitly.
  // Otherwise the source could go on using handles for blocks that now belong to this vector.
  other.m_block_cache.clear();
  other.m_data_slots.clear();
  other.m_written.clear();
  other.clearCachedSizeClass();
}

bvector_base& bvector_base::operator=(bvector_base&& other) noexcept {
  // Without this test a self-move would go on to clear the vector's own caches below.
  if (this == &other) return *this;
  m_header = std::move(other.m_header);
  m_item_size = other.m_item_size;
  m_factory = other.m_factory;
  m_data_shift = other.m_data_shift;
  m_item_mask = other.m_item_mask;
  m_pointer_shift = other.m_pointer_shift;
  m_pointer_mask = other.m_pointer_mask;
  m_size_class.store(other.m_size_class.load());
  m_block_cache = std::move(other.m_block_cache);
  m_data_slots = std::move(other.m_data_slots);
  m_written = std::move(other.m_written);
  other.m_block_cache.clear();
  other.m_data_slots.clear();
  other.m_written.clear();
  other.clearCachedSizeClass();
  return *this;
}

bvector_base::~bvector_base() = default;

void bvector_base::setShifts(std::uint64_t pageSize, std::uint64_t memspacePageSize) {
  const std::uint32_t dataShift = blockShift(m_item_size, pageSize);
  const std::uint32_t pointerShift = blockShift(kAddressSize, pageSize);
  // Size classes run from 0 to 12 and the smallest block holds one item, so
  // a full block must hold between 2 and 2^12 items. New blocks are sized
  // from the memspace's page size, so the vector's must be the same.
  if (dataShift < 1 || dataShift > kMaxSizeClass || pointerShift < 1) {
    THROWF(InternalException) << "v_bvector: unsupported page size " << pageSize << " for " << m_item_size
                              << "-byte items";
  }
  if (pageSize != memspacePageSize) {
    THROWF(InternalException) << "v_bvector: page size " << pageSize << " differs from the memspace's "
                              << memspacePageSize;
  }
  // Assigned only after both checks have passed. Each mask is one less than the matching block's
  // capacity, so index >> shift picks the block and index & mask the place in it.
  m_data_shift = dataShift;
  m_item_mask = maskOf(dataShift);
  m_pointer_shift = pointerShift;
  m_pointer_mask = maskOf(pointerShift);
}

// An empty vector has class m_data_shift + 1, which is 13 when the shift is 12. The clamp keeps
// such a class inside the table.
const BlockFactoryRow& bvector_base::factoryRow(std::uint32_t sizeClass) const noexcept {
  return (*m_factory)[std::min(sizeClass, kMaxSizeClass)];
}

// Replaces only the bits under kInstanceIdMask; the other bits of the word are kept.
void bvector_base::setInstanceId(std::uint16_t instanceId) {
  o_bvector* header = m_header.modify();
  const auto word = static_cast<std::uint16_t>((header->instanceWord() & ~UniqueAddress::kInstanceIdMask) |
                                               (instanceId & UniqueAddress::kInstanceIdMask));
  header->setInstanceWord(word);
}

// A block of class k holds 2^(m_data_shift - k) items, and the result is the smallest block that
// holds count. With a shift of 10, 100 items halve b from 512 to 64 in three steps, giving class 3
// and room for 128. Anything above 512 gets class 0, the full block. The class is not stored, so
// the only data block must have exactly the size this function gives for the current count.
std::uint32_t bvector_base::sizeClassFor(std::uint64_t count) const {
  if (m_header->flags() & o_bvector::kFullBlockMode) return 0;
  std::uint32_t b = std::uint32_t{1} << (m_data_shift - 1);
  std::uint32_t k = 0;
  while (b >= count && b != 0) {
    b >>= 1;
    ++k;
  }
  // For a count of 0 the loop runs until b is 0 and k equals the shift, the same as for one item.
  // The extra 1 keeps an empty vector apart from a one-item vector.
  return count == 0 ? k + 1 : k;
}

// A negative cached value means unknown. Relaxed order is enough because threads that compute it
// at the same time derive the same number from the same count.
std::uint32_t bvector_base::getSizeClass() const {
  const std::int32_t cached = m_size_class.load(std::memory_order_relaxed);
  if (cached >= 0) return static_cast<std::uint32_t>(cached);
  const std::uint32_t sizeClass = sizeClassFor(size());
  setCachedSizeClass(sizeClass);
  return sizeClass;
}

// Counts the levels including the data blocks: 0 for an empty vector, 1 when the root is itself a
// data block. With both shifts at 10, 1024 items give 1, 1025 give 2 and 2^20 + 1 give 3.
std::uint32_t bvector_base::getDepth(std::uint64_t count) const {
  if (count == 0) return 0;
  // Growth stops at kMaxSize, so a larger count was read from a damaged
  // header; the shifts below would run past an index's width.
  if (count > kMaxSize) {
    THROWF(InternalException) << "v_bvector: damaged header: " << count << " items (at most " << kMaxSize << ")";
  }
  const std::uint32_t k = getSizeClass();
  // This is the index of the last data block. The test avoids a negative shift for the class of an
  // empty vector, which is one above m_data_shift.
  std::uint64_t b = (count - 1) >> (k <= m_data_shift ? m_data_shift - k : 0);
  std::uint32_t depth = 1;
  while (b != 0) {
    b >>= m_pointer_shift;
    ++depth;
  }
  return depth;
}

// Walks down from the root to the wanted level. Levels are numbered from the data blocks up, so a
// key keeps naming the same block when a root is added or removed above it. The block must exist
// under the current size().
std::uint64_t bvector_base::getBlockAddress(BlockKey key, lock_t& lock) const {
  std::int32_t level = static_cast<std::int32_t>(getDepth(size())) - 1;
  std::int32_t index = 0;
  std::uint64_t address = m_header->root();
  while (level > key.level) {
    const block_handle& block = getCachedBlock(address, {level, index}, lock);
    --level;
    // The ancestor's index at this level is the key's index without the bits of the levels
    // between. With a pointer shift of 10, data block 2050 in a tree of depth 3 is reached through
    // slot 2 of the root and then slot 2 (2050 & 1023) of pointer block 2.
    index = key.index >> ((level - key.level) * static_cast<std::int32_t>(m_pointer_shift));
    address = readSlot(block, static_cast<std::uint32_t>(index) & m_pointer_mask);
  }
  return address;
}

// Finds or opens a pointer block. Adding to the cache needs the exclusive lock; when the upgrade
// fails, the lock is taken again and the cache searched again, since another thread may have added
// the block by then.
block_handle& bvector_base::getCachedBlock(std::uint64_t address, BlockKey key, lock_t& lock) const {
  for (;;) {
    if (auto it = m_block_cache.find(key); it != m_block_cache.end()) return *it->second;
    if (lock.tryLockUnique()) break;
    lock.lock();
  }
  // Exclusive now; another thread may have inserted the key meanwhile.
  auto [it, inserted] = m_block_cache.try_emplace(key);
  if (inserted) {
    try {
      it->second = std::make_shared<block_handle>(openBlock(getMemspace(), address, AccessFlags{}));
    } catch (...) {
      // Removes the empty entry made by try_emplace, or the next lookup would find the key and
      // dereference a null pointer.
      m_block_cache.erase(it);
      throw;
    }
  }
  return *it->second;
}

// Returns the handle of a data block; the level in the key must be 0, because the slot table is
// searched by index alone. The lock is still held on return, which keeps the handle in place while
// the caller copies from it.
block_handle& bvector_base::getBlock(BlockKey key, lock_t& lock) const {
  std::optional<std::uint64_t> address;
  for (;;) {
    lock.lock();
    if (block_handle* kept = findDataBlock(key.index)) return *kept;
    // Looked up once and kept over failed upgrades, so a retry repeats only the slot search and
    // not the descent.
    if (!address) address = getBlockAddress(key, lock);
    if (lock.tryLockUnique()) break;
  }
  return keepDataBlock(key.index, factoryRow(getSizeClass()).open(getMemspace(), *address, AccessFlags{}));
}

// The table is direct-mapped: a block's slot is its index masked by the table size, so two blocks
// with the same low bits replace each other. Growing moves the slots, which makes earlier
// references to handles in them invalid.
bvector_base::DataSlot& bvector_base::dataSlotFor(std::int32_t index) const {
  const std::uint64_t blocks =
      std::max<std::uint64_t>(size() >> m_data_shift, static_cast<std::uint64_t>(index)) + 1;
  // The masking needs a power of two, so kMaxDataSlots has to be one as well. Six blocks, for
  // example, ask for 8 slots.
  const std::size_t wanted = std::min<std::size_t>(kMaxDataSlots, std::bit_ceil(blocks));
  if (m_data_slots.size() < wanted) {
    // Distinct blocks of the old table stay apart: the new mask keeps the
    // old one's bits.
    std::vector<DataSlot> grown(wanted);
    for (DataSlot& slot : m_data_slots) {
      if (slot.index >= 0) grown[static_cast<std::size_t>(slot.index) & (wanted - 1)] = std::move(slot);
    }
    m_data_slots.swap(grown);
  }
  return m_data_slots[static_cast<std::size_t>(index) & (m_data_slots.size() - 1)];
}

block_handle& bvector_base::keepDataBlock(std::int32_t index, block_handle&& block) const {
  DataSlot& slot = dataSlotFor(index);
  // Marked empty while the handle is replaced, so the slot never pairs the old index with the new
  // block.
  slot.index = -1;
  slot.block = std::move(block);
  slot.index = index;
  return slot.block;
}

void bvector_base::dropDataBlock(std::int32_t index) const noexcept {
  // With no slots, size() - 1 would wrap round and the mask would let an index past the end
  // through.
  if (m_data_slots.empty()) return;
  DataSlot& slot = m_data_slots[static_cast<std::size_t>(index) & (m_data_slots.size() - 1)];
  if (slot.index != index) return;
  slot.index = -1;
  slot.block.reset();
}

// Puts the state number and the atomic depth into one value, so a change of either shows in a
// single comparison. State 5 at depth 2 gives 5 * 65536 + 2 = 327682.
std::uint64_t bvector_base::writeEpoch() const {
  const Memspace& memspace = getMemspace();
  return (std::uint64_t{memspace.getStateNum()} << 16) ^ static_cast<std::uint64_t>(memspace.getAtomicDepth());
}

// An index may be listed twice, or its block may have lost its slot since; the lookup passes over
// blocks that are no longer kept. Handles stay in their slots and are only detached.
void bvector_base::dropWrittenMappings() {
  for (const std::int32_t index : m_written) {
    if (block_handle* block = findDataBlock(index)) block->detach();
  }
  m_written.clear();
}

// Has to run before a newly writable block is added to m_written. In the other order a changed
// epoch would detach the block that is about to be written.
void bvector_base::followWriteEpoch() {
  // Mapped writable before a commit or section step the owner was not told
  // of: mapped anew at the state the next write belongs to.
  const std::uint64_t epoch = writeEpoch();
  if (!m_written.empty() && epoch != m_written_epoch) dropWrittenMappings();
  m_written_epoch = epoch;
}

std::byte* bvector_base::writableDataBytes(std::int32_t index, block_handle& block) {
  // Comes before the flag test because it may detach this very block and empty the list. Testing
  // first could leave a block writable but unlisted, and commit would miss it.
  followWriteEpoch();
  if (!(block.getFlags() & vtypeless::WRITABLE)) {
    if (m_written.size() >= 2 * kMaxDataSlots) {
      // Blocks that took each other's slot over and over: only the handles
      // still kept writable need the next commit's detach.
      std::erase_if(m_written, [&](std::int32_t at) {
        const block_handle* kept = findDataBlock(at);
        return !kept || !(kept->getFlags() & vtypeless::WRITABLE);
      });
      // Sorting brings equal indices together for unique. Since each slot holds one block, at most
      // kMaxDataSlots entries remain, so this pass does not run again on every new write.
      std::sort(m_written.begin(), m_written.end());
      m_written.erase(std::unique(m_written.begin(), m_written.end()), m_written.end());
    }
    // Listed before modify() makes the block writable, so a failing push_back cannot leave a
    // writable mapping that the list does not know.
    m_written.push_back(index);
  }
  return writableBytesOf(block);
}

// The lock ends with this call. The reference then holds only until another block takes the slot,
// the slot table grows or the caches are cleared.
block_handle& bvector_base::getBlock(BlockKey key) const {
  lock_t lock(m_mutex);
  return getBlock(key, lock);
}

void bvector_base::readItem(std::uint64_t index, void* out) const {
  const std::uint64_t count = size();
  if (index >= count) {
    THROWF(InternalException) << "v_bvector: index " << index << " out of range, size " << count;
  }
  lock_t lock(m_mutex);
  // The lock stays held through the copy; without it another reader could put a different block
  // into the same slot while the bytes are read.
  const block_handle& block = getBlock({0, blockIndexOf(index)}, lock);
  std::memcpy(out, bytesOf(block) + slotOffset(index), m_item_size);
}

// Copies one run per data block. With 1024 items per block, reading 100 items from 1000 takes 24
// from block 0 and 76 from block 1.
void bvector_base::readItems(std::uint64_t first, std::uint64_t count, void* out) const {
  const std::uint64_t size = this->size();
  // Written as a subtraction because first + count could wrap round. The first test makes sure
  // size - first does not.
  if (first > size || count > size - first) {
    THROWF(InternalException) << "v_bvector: items " << first << " + " << count << " out of range, size " << size;
  }
  auto* to = static_cast<std::byte*>(out);
  lock_t lock(m_mutex);
  while (count != 0) {
    // The run left in this item's block.
    const std::uint64_t inBlock = std::min<std::uint64_t>(count, (m_item_mask + std::uint64_t{1}) - (first & m_item_mask));
    const block_handle& block = getBlock({0, blockIndexOf(first)}, lock);
    const std::size_t bytes = static_cast<std::size_t>(inBlock) * m_item_size;
    std::memcpy(to, bytesOf(block) + slotOffset(first), bytes);
    to += bytes;
    first += inBlock;
    count -= inBlock;
  }
}

void bvector_base::writeItem(std::uint64_t index, const void* item) {
  std::memcpy(modifyItemData(index), item, m_item_size);
}

// An index past the end grows the vector up to and including it: with 3 items, index 5 calls
// growBy(3) and the size becomes 6. The pointer leads into a mapped block, so it must not be kept
// over a commit, a detach or a change of the tree.
std::byte* bvector_base::modifyItemData(std::uint64_t index) {
  const std::uint64_t count = size();
  if (index >= count) {
    if (index >= kMaxSize) {
      THROWF(InputException) << "v_bvector: size limit of " << kMaxSize << " items exceeded: index " << index;
    }
    growBy(static_cast<std::uint32_t>(index - count + 1));
  }
  const std::int32_t blockIndex = blockIndexOf(index);
  block_handle* block;
  {
    lock_t lock(m_mutex);
    block = &getBlock({0, blockIndex}, lock);
  }
  return writableDataBytes(blockIndex, *block) + slotOffset(index);
}

// The first test keeps kMaxSize - count from wrapping, and the second compares without forming a
// sum that might.
void bvector_base::checkGrowth(std::uint64_t count, std::uint32_t added) const {
  if (count > kMaxSize || added > kMaxSize - count) {
    THROWF(InputException) << "v_bvector: size limit of " << kMaxSize << " items exceeded: " << count << " + "
                           << added;
  }
}

// Fills the last block, then adds full blocks or moves the small block to a larger class until a
// is used up. The count is stored after each step, so a failure later on leaves the vector with
// the items added so far. With 1024 items per block, growing from empty by 3000 takes steps of
// 1024, 1024 and 952.
void bvector_base::growBy(std::uint32_t a) {
  if (a == 0) return;
  std::uint64_t count = size();
  checkGrowth(count, a);
  const bool wasEmpty = count == 0;
  bool added = false;
  const std::uint32_t n = m_data_shift;
  if (wasEmpty) {
    // The first block is made large enough for all a items when they fit in
    // half a full block.
    setCachedSizeClass(sizeClassFor(a));
  } else {
    // First the free slots of the last block.
    const std::uint32_t k = getSizeClass();
    const std::uint32_t perBlock = std::uint32_t{1} << (n - k);
    // Taking 1 off before the mask and adding it after makes a full block count as full, not
    // empty: with 8 per block, 5 items give 5 and 8 give 8.
    const std::uint32_t used = static_cast<std::uint32_t>((count - 1) & (perBlock - 1)) + 1;
    const std::uint32_t take = std::min(perBlock - used, a);
    a -= take;
    if (take != 0) {
      // Those slots may still hold items that pop_back removed: new items
      // are default ones.
      const std::int32_t lastIndex = blockIndexOf(count - 1);
      block_handle* last;
      {
        lock_t lock(m_mutex);
        last = &getBlock({0, lastIndex}, lock);
      }
      std::memset(writableDataBytes(lastIndex, *last) + slotOffset(count), 0, std::size_t{take} * m_item_size);
      count += take;
      setCount(count);
    }
  }
  while (a > 0) {
    if (m_size_class.load(std::memory_order_relaxed) < 0) setCachedSizeClass(sizeClassFor(count));
    const std::uint32_t k = getSizeClass();
    std::uint32_t take;
    // A block is added for the first items, whatever its class, and later only when the existing
    // blocks are full-size. A tree with pointer blocks has only full-size data blocks, so a small
    // one must be enlarged before it can get a neighbour.
    if ((wasEmpty && !added) || k == 0) {
      block_handle block = factoryRow(k).create(getMemspace());
      const std::uint64_t address = block.getAddress();
      const auto blockIndex = static_cast<std::int32_t>(count >> n);
      try {
        // At depth 1 the new data block is the root itself. Otherwise it goes into a level 1
        // pointer block, which getOrCreateBlock may have to make; that relies on size() still
        // being the old count.
        if (getDepth(count + 1) < 2) {
          setRoot(address);
        } else {
          block_handle* parent;
          {
            lock_t lock(m_mutex);
            lock.lock();
            parent = &getOrCreateBlock({1, blockIndex >> m_pointer_shift}, lock);
          }
          writeSlot(*parent, static_cast<std::uint32_t>(count >> n) & m_pointer_mask, address);
        }
      } catch (...) {
        // Not linked anywhere: give it back.
        block.reset();
        getMemspace().free(address);
        throw;
      }
      // Created writable: kept for the items about to be written into it,
      // its mapping dropped by the next commit.
      followWriteEpoch();
      keepDataBlock(blockIndex, std::move(block));
      m_written.push_back(blockIndex);
      added = true;
      take = std::min(std::uint32_t{1} << (n - k), a);
    } else {
      // The single small block is too small: move it to the class that
      // holds everything (the full block past half of it).
      const std::uint32_t target = sizeClassFor(count + a);
      if (target != k) setSizeClass(target);
      // With a shift of 10, a full block of 8 items growing by 7 moves to class 6 and takes all 7.
      // Growing by 2000 instead, it moves to the full block, takes 1016 and leaves the rest to the
      // next rounds.
      take = std::min(static_cast<std::uint32_t>((std::uint64_t{1} << (n - target)) - count), a);
    }
    a -= take;
    count += take;
    setCount(count);
  }
}

// Replaces the only data block with one of another class. The vector must not be empty and must
// have no pointer blocks, because the block moved is {0, 0} and the new address becomes the root.
// Until the copy is done nothing old has changed, so a failure just frees the new block.
void bvector_base::setSizeClass(std::uint32_t target) {
  const std::uint32_t k = getSizeClass();
  if (target == k) return;
  block_handle block = factoryRow(target).create(getMemspace());
  const std::uint64_t newAddress = block.getAddress();
  std::uint64_t oldAddress;
  try {
    block_handle* old;
    {
      lock_t lock(m_mutex);
      old = &getBlock({0, 0}, lock);
    }
    // The smaller of the two capacities, which serves growing and shrinking alike. With 8-byte
    // items and a shift of 10, going from class 3 to class 5 copies 256 of 1024 bytes. When
    // shrinking, the caller has already lowered the count to what fits.
    const std::size_t bytes = std::min(std::size_t{m_item_size} << (m_data_shift - target),
                                       std::size_t{m_item_size} << (m_data_shift - k));
    std::memcpy(writableBytesOf(block), bytesOf(*old), bytes);
    oldAddress = old->getAddress();
  } catch (...) {
    block.reset();
    getMemspace().free(newAddress);
    throw;
  }
  // The handle is released before its block is freed. The cached class changes only after this,
  // since opening the old block above needed the old class.
  dropDataBlock(0);
  getMemspace().free(oldAddress);
  setCachedSizeClass(target);
  setRoot(newAddress);
  // Created writable: the next commit drops its mapping.
  followWriteEpoch();
  keepDataBlock(0, std::move(block));
  m_written.push_back(0);
}

// Returns a pointer block, so the level must be at least 1. There are three cases: the block
// exists and is opened, it is missing inside the tree and is hung below its parent, or the tree is
// too low and it becomes the new root.
block_handle& bvector_base::getOrCreateBlock(BlockKey key, lock_t& lock) {
  for (;;) {
    if (auto it = m_block_cache.find(key); it != m_block_cache.end()) return *it->second;
    if (lock.tryLockUnique()) break;
    lock.lock();
  }
  // Another thread may have added the block while this one waited for the exclusive lock.
  if (auto it = m_block_cache.find(key); it != m_block_cache.end()) return *it->second;

  const std::uint64_t count = size();
  const std::uint32_t depth = getDepth(count);
  const auto level = static_cast<std::uint32_t>(key.level);
  bool rootCase = true;
  if (count != 0 && level < depth) {
    const bool isRoot = depth == level + 1 && key.index == 0;
    // Index of the last block that exists at this level; a higher index means the block has yet to
    // be made. With both shifts at 10, 3000000 items give 2 at level 1, so blocks 0 to 2 exist.
    const auto lastIndex = static_cast<std::uint32_t>((count - 1) >> (level * m_pointer_shift + m_data_shift));
    if (lastIndex >= static_cast<std::uint32_t>(key.index)) {
      // The block exists: a handle on it.
      std::uint64_t address;
      if (isRoot) {
        address = m_header->root();
      } else {
        const BlockKey parentKey{key.level + 1, key.index >> m_pointer_shift};
        const block_handle* parent;
        if (auto it = m_block_cache.find(parentKey); it != m_block_cache.end()) {
          parent = it->second.get();
        } else {
          parent = &getCachedBlock(getBlockAddress(parentKey, lock), parentKey, lock);
        }
        address = readSlot(*parent, static_cast<std::uint32_t>(key.index) & m_pointer_mask);
      }
      auto handle = std::make_shared<block_handle>(openBlock(getMemspace(), address, AccessFlags{}));
      return *m_block_cache.emplace(key, std::move(handle)).first->second;
    }
    rootCase = false;
  }

  // Kept out of the cache until it is linked, so a failure can free the block without leaving a
  // cached handle to it.
  auto handle = std::make_shared<block_handle>(newPointerBlock(getMemspace()));
  const std::uint64_t address = handle->getAddress();
  try {
    if (rootCase) {
      // A new level on top: the old root goes into slot 0.
      writeSlot(*handle, 0, m_header->root());
      setRoot(address);
    } else {
      // The parent may be missing too, and the recursion then climbs until it meets an existing
      // block or makes a new root. Growing past 2^20 items with both shifts at 10 makes pointer
      // block {1, 1} and a root {2, 0} above it.
      block_handle& parent = getOrCreateBlock({key.level + 1, key.index >> m_pointer_shift}, lock);
      writeSlot(parent, static_cast<std::uint32_t>(key.index) & m_pointer_mask, address);
    }
  } catch (...) {
    handle->reset();
    getMemspace().free(address);
    throw;
  }
  return *m_block_cache.insert_or_assign(key, std::move(handle)).first->second;
}

// Frees a pointer block that has lost its last child, or a root left with one child, and goes on
// upwards where that leaves the parent in the same state. It must run under the exclusive lock and
// before the count is lowered, as getDepth(size()) still has to describe the old tree. Slots of
// removed children are not cleared; the count decides which slots are in use.
void bvector_base::removePointerBlock(BlockKey key, lock_t& lock) {
  std::shared_ptr<block_handle> handle;
  const auto cached = m_block_cache.find(key);
  if (cached != m_block_cache.end()) {
    handle = cached->second;
  } else {
    handle = std::make_shared<block_handle>(openBlock(getMemspace(), getBlockAddress(key, lock), AccessFlags{}));
  }
  // Read before the block is freed: for a root that goes away, this child becomes the new root.
  const std::uint64_t firstChild = key.index == 0 ? readSlot(*handle, 0) : 0;
  const std::uint64_t address = handle->getAddress();
  handle->reset();
  if (cached != m_block_cache.end()) m_block_cache.erase(key);
  getMemspace().free(address);

  if (key.index == 0) {
    // It was the root: the tree loses a level.
    setRoot(firstChild);
    return;
  }
  const std::uint32_t slot = static_cast<std::uint32_t>(key.index) & m_pointer_mask;
  const BlockKey parentKey{key.level + 1, key.index >> m_pointer_shift};
  if (slot == 0) {
    // The parent has no child left.
    removePointerBlock(parentKey, lock);
  } else if (slot == 1 && getDepth(size()) == static_cast<std::uint32_t>(key.level) + 2) {
    // The parent is the root and keeps only its first child.
    removePointerBlock(parentKey, lock);
  }
}

// Removes a items from the end, whole blocks first and then part of the block reached. With 1024
// per block, taking 500 from 2500 frees the last block with its 452 items and lowers the count by
// 48 more, to 2000.
void bvector_base::pop_back(std::uint64_t a) {
  if (a == 0) return;
  std::uint64_t count = size();
  if (a > count) {
    THROWF(InternalException) << "v_bvector: cannot remove " << a << " items from " << count;
  }
  const std::uint32_t n = m_data_shift;
  std::uint32_t k = getSizeClass();
  auto b = static_cast<std::int32_t>((count - 1) >> n);
  const std::uint64_t first = static_cast<std::uint32_t>(b) << (n - k);
  // Items in the last block, which may be partly filled. The blocks before it are full, so later
  // rounds use the whole capacity.
  std::uint64_t r = std::min(count - first, std::uint64_t{1} << (n - k));
  for (;;) {
    if (a < r) {
      count -= a;
      setCount(count);
      // Ending inside the only data block: shrink it to fit.
      if (getDepth(count) == 1) setSizeClass(sizeClassFor(count));
      break;
    }
    // The whole last block goes.
    {
      lock_t lock(m_mutex);
      lock.lockUnique();
      const std::uint64_t address = getBlock({0, b}, lock).getAddress();
      dropDataBlock(b);
      getMemspace().free(address);
      const std::uint32_t slot = static_cast<std::uint32_t>(b) & m_pointer_mask;
      if (b == 0) {
        setRoot(0);
      } else if (slot == 0) {
        removePointerBlock({1, b >> m_pointer_shift}, lock);
      } else if (slot == 1 && getDepth(count) == 2) {
        // The count still includes the block just freed, so a depth of 2 means the parent is the
        // root and only data block 0 is left below it. That block then becomes the root.
        removePointerBlock({1, b >> m_pointer_shift}, lock);
      }
    }
    a -= r;
    count -= r;
    setCount(count);
    if (m_size_class.load(std::memory_order_relaxed) < 0) setCachedSizeClass(sizeClassFor(count));
    k = getSizeClass();
    // When nothing is left the class is one above the shift, and without the min the unsigned
    // subtraction would wrap.
    r = std::uint64_t{1} << (n - std::min(k, n));
    --b;
    if (a == 0) break;
  }
  clearCachedSizeClass();
}

// Moves every later item down by one place and drops the last, so the cost grows with the distance
// to the end. Erasing the last item skips the loop.
void bvector_base::erase(std::uint64_t index) {
  const std::uint64_t count = size();
  if (index >= count) {
    THROWF(InternalException) << "v_bvector: erase of index " << index << " out of range, size " << count;
  }
  // Items pass through a buffer because opening the target's block may take the slot of the
  // source's block, which would invalidate a direct pointer.
  std::vector<std::byte> item(m_item_size);
  for (std::uint64_t p = index; p + 1 < count; ++p) {
    readItem(p + 1, item.data());
    writeItem(p, item.data());
  }
  pop_back(1);
}

// m_written is left alone and may then name blocks that are no longer kept, which
// dropWrittenMappings passes over.
void bvector_base::clearBlockCaches() const {
  m_block_cache.clear();
  m_data_slots.clear();
}

// Forgets everything derived from the stored data, the size class included, because the count may
// be different at the next access.
void bvector_base::detach() {
  lock_t lock(m_mutex);
  lock.lockUnique();
  clearBlockCaches();
  m_written.clear();
  clearCachedSizeClass();
  m_header.detach();
}

// Unlike detach, this keeps the handles and the size class. Pointer blocks are all detached, but
// of the data blocks only those that were written, so blocks that were just read stay mapped.
void bvector_base::commit() {
  lock_t lock(m_mutex);
  lock.lockUnique();
  for (auto& entry : m_block_cache) entry.second->detach();
  dropWrittenMappings();
  m_header.detach();
}

void bvector_base::destroyAllBlocks(lock_t& lock) {
  lock.lockUnique();
  const std::uint64_t count = size();
  if (count == 0) return;
  // Addresses are gathered first and freed after the walk, because finding the children needs the
  // pointer blocks to be still there. The set keeps an address from being freed twice.
  std::set<std::uint64_t> addresses;
  forEachBlock(m_header->root(), static_cast<std::int32_t>(getDepth(count)) - 1, count,
               [&](std::uint64_t address, bool) { addresses.insert(address); });
  clearBlockCaches();
  for (std::uint64_t address : addresses) getMemspace().free(address);
}

void bvector_base::destroy() {
  if (isNull()) return;
  {
    lock_t lock(m_mutex);
    destroyAllBlocks(lock);
    // For an empty vector destroyAllBlocks returns before it clears the caches, so they are
    // cleared here too.
    clearBlockCaches();
  }
  clearCachedSizeClass();
  m_header.destroy();
}

// Visits the blocks depth first and left to right with its own stack, a pointer block before its
// children. The callback gets each address once, even if two slots hold the same one.
void bvector_base::forEachBlock(std::uint64_t root, std::int32_t level, std::uint64_t count,
                                const BlockCallback& callback) const {
  struct Frame {
    std::uint32_t next;
    std::int32_t level;
    block_handle block;
  };
  const std::uint64_t dataBlockItems = std::uint64_t{1} << m_data_shift;
  const std::uint32_t slots = std::uint32_t{1} << m_pointer_shift;
  std::vector<Frame> stack;
  stack.push_back({0, level, openBlock(getMemspace(), root, AccessFlags{})});
  std::set<std::uint64_t> visited;
  std::uint64_t remaining = count;
  while (!stack.empty()) {
    Frame& top = stack.back();
    const std::uint64_t address = top.block.getAddress();
    // Slots never filled hold address 0 and have nothing below them.
    if (address == 0) {
      stack.pop_back();
      continue;
    }
    if (visited.insert(address).second) callback(address, top.level == 0);
    if (top.level == 0) {
      // The count, not the slots, ends the walk: 2500 items at 1024 per block stop at the third
      // data block, so later slots with old addresses are not followed.
      if (dataBlockItems >= remaining) return;
      remaining -= dataBlockItems;
      stack.pop_back();
    } else if (top.next < slots) {
      const std::uint64_t child = readSlot(top.block, top.next);
      // Advanced before the push_back below, which may move the stack's frames and make the
      // reference top invalid. The child's level is taken beforehand for the same reason.
      ++top.next;
      const std::int32_t childLevel = top.level - 1;
      stack.push_back({0, childLevel, openBlock(getMemspace(), child, AccessFlags{})});
    } else {
      stack.pop_back();
    }
  }
}

// Writing at index size() grows the vector by one item each time. The count is read once, so the
// loop ends at the length the source had at the start.
void bvector_base::appendAll(const bvector_base& other) {
  const std::uint64_t count = other.size();
  for (iterator_base it(other, 0); it.getPosition() < count; it.increment()) {
    writeItem(size(), it.data());
  }
}

bvector_base::iterator_base::iterator_base(const bvector_base& vector, std::uint64_t position)
    : m_vector(&vector), m_position(position) {
  // A position equal to the size is the end iterator and has no block to open.
  if (position != vector.size()) load();
}

// Opens the block around m_position with a handle of the iterator's own, so the item pointer does
// not depend on what the vector keeps in its slots. Position 1500 with 1024 per block gives the
// range from 1024 up to 2048, or up to the size if that is smaller.
void bvector_base::iterator_base::load() {
  const bvector_base& v = *m_vector;
  const std::uint32_t k = v.getSizeClass();
  const std::uint32_t shift = v.m_data_shift - std::min(k, v.m_data_shift);
  const std::uint64_t blockIndex = m_position >> shift;
  m_first = blockIndex << shift;
  m_last = std::min((blockIndex + 1) << shift, v.size());
  std::uint64_t address;
  {
    lock_t lock(v.m_mutex);
    lock.lock();
    address = v.getBlockAddress({0, v.blockIndexOf(m_position)}, lock);
  }
  m_block = v.factoryRow(k).open(v.getMemspace(), address, AccessFlags{});
  m_item = bytesOf(m_block) + v.slotOffset(m_position);
}

// Inside the loaded range only the item pointer moves. A position beyond it loads another block,
// also when the vector has grown since, as m_last was cut at the old size. At or past the end the
// pointer is null.
void bvector_base::iterator_base::settle() {
  if (m_position < m_vector->size()) {
    if (m_position >= m_last || m_position < m_first) {
      load();
    } else {
      m_item = bytesOf(m_block) + m_vector->slotOffset(m_position);
    }
  } else {
    m_item = nullptr;
  }
}

void bvector_base::iterator_base::increment() {
  ++m_position;
  settle();
}

// A negative distance works through unsigned wrap-around: 5 plus -3 gives 2. Going below 0 yields
// a huge position, which settle treats as past the end.
void bvector_base::iterator_base::advance(std::int64_t distance) {
  m_position += static_cast<std::uint64_t>(distance);
  settle();
}

}  // namespace kvl

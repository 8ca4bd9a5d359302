/*
 * Formats a prefix with a header and two trees per realm, reopens them, and routes each request to
 * the slab manager of the right realm. Allocations choose the realm by argument; frees and lookups
 * derive it from the address, whose slab id carries the realm in its lowest bit. The trees take
 * their pages from a separate pool, whose counter the constructor rebuilds by walking every tree
 * node. Atomic sections are passed on to both managers, with the pool counter remembered for each
 * open section.
 */
#include "core/memory/alloc/MetaAllocator.hpp"

#include <algorithm>
#include <unordered_set>
#include "core/memory/alloc/OneShotAllocator.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"
#include "core/vspace/v_object.hpp"

namespace kvl {

namespace {

constexpr std::uint32_t kPageSizeOffset = 2;
constexpr std::uint32_t kSlabSizeOffset = 6;
// A realm's record takes 2 + 8 + 8 = 18 bytes, so realm 0 fills bytes 10 to 27 and realm 1 starts
// at 28. Its two roots then lie at 30 and 38.
constexpr std::uint32_t kRealmOffset[2] = {10, 28};
// Within a realm's record: u16 0, then the two roots.
constexpr std::uint32_t kSlabDefsRootOffset = 2;
constexpr std::uint32_t kCapacityRootOffset = 10;

// A tree node is one page, and its size is kept in 16 bits. The check comes before the cast, which
// would turn a page size of 0x10000 into 0.
std::uint16_t nodeSize(std::uint64_t page_size) {
  if (page_size > 0x8000) THROWF(InternalException) << "Page size too large for meta trees: " << page_size;
  return static_cast<std::uint16_t>(page_size);
}

}  // namespace

// The fields are packed, with roots at offsets such as 12 and 30, so they are read and written
// through byte offsets instead of as struct members.
std::uint32_t o_meta_header::getPageSize() const { return loadLE<std::uint32_t>(m_bytes + kPageSizeOffset); }
std::uint32_t o_meta_header::getSlabSize() const { return loadLE<std::uint32_t>(m_bytes + kSlabSizeOffset); }

// The realm indexes a table of two offsets and must be 0 or 1.
std::uint64_t o_meta_header::getSlabDefsRoot(std::uint8_t realm) const {
  return loadLE<std::uint64_t>(m_bytes + kRealmOffset[realm] + kSlabDefsRootOffset);
}

std::uint64_t o_meta_header::getCapacityRoot(std::uint8_t realm) const {
  return loadLE<std::uint64_t>(m_bytes + kRealmOffset[realm] + kCapacityRootOffset);
}

void o_meta_header::setSizes(std::uint32_t page_size, std::uint32_t slab_size) {
  storeLE(m_bytes + kPageSizeOffset, page_size);
  storeLE(m_bytes + kSlabSizeOffset, slab_size);
}

// Both roots of a realm are written together; the constructor reopens the trees at exactly these
// addresses.
void o_meta_header::setRoots(std::uint8_t realm, std::uint64_t slab_defs, std::uint64_t capacities) {
  storeLE(m_bytes + kRealmOffset[realm] + kSlabDefsRootOffset, slab_defs);
  storeLE(m_bytes + kRealmOffset[realm] + kCapacityRootOffset, capacities);
}

// --- layout functions -----------------------------------------------------------

MetaAllocator::AddressFunction MetaAllocator::getAddressPool(std::uint64_t offset, std::uint64_t page_size,
                                                             std::uint64_t slab_size) {
  // The layout is captured by value, so the returned function depends on nothing that ends with
  // this call. The three functions below do the same.
  return [layout = MetaAddressLayout(offset, page_size, slab_size)](std::uint32_t i) { return layout.poolAddress(i); };
}

MetaAllocator::IndexFunction MetaAllocator::getReverseAddressPool(std::uint64_t offset, std::uint64_t page_size,
                                                                  std::uint64_t slab_size) {
  // The inverse of getAddressPool for the same three arguments. A pool needs both built from equal
  // values, or an address would map back to another index.
  return [layout = MetaAddressLayout(offset, page_size, slab_size)](std::uint64_t a) { return layout.poolIndex(a); };
}

MetaAllocator::AddressFunction MetaAllocator::getSlabAddressFunction(std::uint64_t offset, std::uint64_t page_size,
                                                                     std::uint64_t slab_size) {
  return [layout = MetaAddressLayout(offset, page_size, slab_size)](std::uint32_t n) { return layout.slabAddress(n); };
}

MetaAllocator::IndexFunction MetaAllocator::getSlabIdFunction(std::uint64_t offset, std::uint64_t page_size,
                                                              std::uint64_t slab_size) {
  return [layout = MetaAddressLayout(offset, page_size, slab_size)](std::uint64_t a) { return layout.slabId(a); };
}

// --- format and open -----------------------------------------------------------------

void MetaAllocator::formatPrefix(const std::shared_ptr<Prefix>& prefix, std::uint64_t page_size,
                                 std::uint64_t slab_size) {
  const MetaAddressLayout layout(kHeaderSize, page_size, slab_size);
  // The header stores the slab size in 32 bits. This check and the one in nodeSize come before the
  // first write, so sizes they refuse leave no half-made format behind.
  if (slab_size > 0xffffffffull) THROWF(InternalException) << "Slab size too large: " << slab_size;
  const std::uint16_t node_size = nodeSize(page_size);

  // The one-shot allocator covers just the header's bytes from address 0, which is where
  // readHeader looks for it.
  Memspace header_space(prefix, std::make_shared<OneShotAllocator>(0, kHeaderSize));
  v_object<o_meta_header> header(header_space);
  header.modify()->setSizes(static_cast<std::uint32_t>(page_size), static_cast<std::uint32_t>(slab_size));

  // The pool is set up with the same functions as in the constructor, so the tree pages created
  // here are found again when the prefix is opened.
  auto pool = std::make_shared<AlgoAllocator>(getAddressPool(kHeaderSize, page_size, slab_size),
                                              getReverseAddressPool(kHeaderSize, page_size, slab_size), page_size);
  Memspace meta_space(prefix, pool);
  for (std::uint8_t realm = 0; realm < kRealmCount; ++realm) {
    // Each realm gets its own pair of trees, and their roots go into the header as soon as both
    // exist.
    const SlabDefTree slab_defs = SlabDefTree::create(meta_space, node_size);
    const CapacityTree capacities = CapacityTree::create(meta_space, node_size);
    header.modify()->setRoots(realm, slab_defs.getAddress(), capacities.getAddress());
  }
}

namespace {

// Returns a copy, so the mapping and the temporary memspace end with this call. A later change to
// the stored header does not show in the copy.
o_meta_header readHeader(const std::shared_ptr<Prefix>& prefix) {
  Memspace header_space(prefix, std::make_shared<OneShotAllocator>(0, MetaAllocator::kHeaderSize));
  const v_ptr<o_meta_header> header(header_space, 0);
  return *header;
}

}  // namespace

// The initialisers build on one another: the header is read through m_prefix, its sizes shape the
// layout and the pool, and the meta space binds that pool. The members must therefore stay
// declared in an order that allows this.
MetaAllocator::MetaAllocator(std::shared_ptr<Prefix> prefix, std::shared_ptr<SlabCache> slab_cache,
                             bool deferred_free)
    : m_prefix(std::move(prefix)),
      m_header(readHeader(m_prefix)),
      m_layout(kHeaderSize, m_header.getPageSize(), m_header.getSlabSize()),
      m_pool(std::make_shared<AlgoAllocator>(getAddressPool(kHeaderSize, getPageSize(), getSlabSize()),
                                             getReverseAddressPool(kHeaderSize, getPageSize(), getSlabSize()),
                                             getPageSize())),
      m_meta_space(m_prefix, std::static_pointer_cast<Allocator>(m_pool)),
      m_slab_cache(std::move(slab_cache)) {
  const std::uint32_t page_size = getPageSize();
  const std::uint16_t node_size = nodeSize(page_size);
  // Until the pages in use are known, every pool page counts as allocated.
  m_pool->setCounter(0xffffffffu);
  for (std::uint8_t realm = 0; realm < kRealmCount; ++realm) {
    // The manager is built in a second step because it is given the trees of this entry. The Realm
    // lives on the heap, so moving the unique_ptr into m_realms does not move the trees.
    auto entry = std::make_unique<Realm>(Realm{
        SlabDefTree::open(m_meta_space, m_header.getSlabDefsRoot(realm), node_size),
        CapacityTree::open(m_meta_space, m_header.getCapacityRoot(realm), node_size), nullptr});
    entry->m_manager = std::make_unique<SlabManager>(
        m_prefix, entry->m_slab_defs, entry->m_capacities, m_slab_cache, getSlabSize(), page_size,
        getSlabAddressFunction(kHeaderSize, page_size, getSlabSize()),
        getSlabIdFunction(kHeaderSize, page_size, getSlabSize()), realm, deferred_free);
    // Realms are appended in order, so the index in m_realms is the realm number.
    m_realms.push_back(std::move(entry));
  }

  std::uint64_t highest = 0;
  auto take = [&highest](const auto& tree) {
    // The root is counted apart from the walk, so that its page is kept even if the walk yields no
    // node.
    highest = std::max(highest, tree.getAddress());
    // Every node holds an item: a walk that meets more nodes than the tree
    // counts items, or a node twice, follows links that damage made into a
    // cycle, and would never end.
    std::unordered_set<std::uint64_t> seen;
    for (auto it = tree.node_begin(); it != tree.node_end(); ++it) {
      const std::uint64_t address = it.node().getAddress();
      // The count is tested before the insert: a tree of 3 items may show 3 different nodes, and a
      // fourth throws, as does any repeated address.
      if (seen.size() >= tree.size() || !seen.insert(address).second) {
        THROWF(InternalException) << "Corrupted meta allocator tree found at " << tree.getAddress()
                                  << ": its nodes do not end";
      }
      highest = std::max(highest, address);
    }
  };
  for (const auto& realm : m_realms) {
    take(realm->m_slab_defs);
    take(realm->m_capacities);
  }
  // Replaces the provisional counter now that the highest page in use by any of the trees is
  // known, so that new tree pages are taken beyond it.
  if (highest != 0) m_pool->setMaxAddress(highest);
}

MetaAllocator::~MetaAllocator() = default;

// --- routing -------------------------------------------------------------------

std::uint32_t MetaAllocator::slabIdOf(std::uint64_t address) const {
  if (!m_layout.isSlabAddress(address)) THROWF(BadAddressException) << "Invalid address: " << address;
  return m_layout.slabId(address);
}

// Returns the realm that owns the address and hands the slab id back through slab_id, which saves
// the caller a second computation. Slab 6 belongs to realm 0 and slab 7 to realm 1; asking for
// slab 7 with realm 0 throws.
MetaAllocator::Realm& MetaAllocator::checkedRealm(std::uint64_t address, std::uint8_t realm,
                                                  std::uint32_t& slab_id) const {
  slab_id = slabIdOf(address);
  if (realm != (slab_id & 1)) THROWF(BadAddressException) << "Invalid address accessed";
  return realmOf(slab_id);
}

// The `false` asks for a plain address, so the instance id is only a placeholder for the call. A
// realm without an entry makes at() throw std::out_of_range.
std::optional<std::uint64_t> MetaAllocator::tryAlloc(std::uint64_t size, std::uint32_t slot, bool aligned,
                                                     std::uint8_t realm, std::uint8_t locality) {
  std::uint16_t instance_id = 0;
  return m_realms.at(realm)->m_manager->tryAlloc(size, slot, aligned, false, instance_id, locality);
}

// Same path as tryAlloc, but with `true` the manager also supplies the instance id, which is
// joined to the address here. Exhausted space gives no value, and then the id is not used.
std::optional<UniqueAddress> MetaAllocator::tryAllocUnique(std::uint64_t size, std::uint32_t slot, bool aligned,
                                                           std::uint8_t realm, std::uint8_t locality) {
  std::uint16_t instance_id = 0;
  const auto address = m_realms.at(realm)->m_manager->tryAlloc(size, slot, aligned, true, instance_id, locality);
  if (!address) return std::nullopt;
  return UniqueAddress(Address(*address), instance_id);
}

// The caller need not know the realm: the slab id leads to the manager that made the allocation.
void MetaAllocator::free(std::uint64_t address) {
  const std::uint32_t slab_id = slabIdOf(address);
  realmOf(slab_id).m_manager->free(address, slab_id);
}

std::uint64_t MetaAllocator::getAllocSize(std::uint64_t address, std::uint8_t realm) {
  std::uint32_t slab_id = 0;
  return checkedRealm(address, realm, slab_id).m_manager->getAllocSize(address, slab_id);
}

std::uint64_t MetaAllocator::getAllocSize(std::uint64_t address) {
  const std::uint32_t slab_id = slabIdOf(address);
  return realmOf(slab_id).m_manager->getAllocSize(address, slab_id);
}

// An address outside the slabs gives false, while a slab address of the other realm throws: slab 5
// asked with realm 0 is an error, with realm 1 it goes to the manager. Callers that want a plain
// answer for both realms use the form below.
bool MetaAllocator::isAllocated(std::uint64_t address, std::uint8_t realm, std::uint64_t* size) {
  if (!m_layout.isSlabAddress(address)) return false;
  // checkedRealm without its second test of the slab address (every load
  // of a stored object asks this).
  const std::uint32_t slab_id = m_layout.slabId(address);
  if (realm != (slab_id & 1)) THROWF(BadAddressException) << "Invalid address accessed";
  return realmOf(slab_id).m_manager->isAllocated(address, slab_id, size);
}

// Takes the realm from the slab id, so it cannot meet a realm mismatch.
bool MetaAllocator::isAllocated(std::uint64_t address, std::uint64_t* size) {
  if (!m_layout.isSlabAddress(address)) return false;
  const std::uint32_t slab_id = m_layout.slabId(address);
  return realmOf(slab_id).m_manager->isAllocated(address, slab_id, size);
}

Allocator::Allocation MetaAllocator::findAllocation(std::uint64_t address, std::uint8_t realm) {
  std::uint32_t slab_id = 0;
  return checkedRealm(address, realm, slab_id).m_manager->findAllocation(address, slab_id);
}

Allocator::Allocation MetaAllocator::findAllocation(std::uint64_t address) {
  const std::uint32_t slab_id = slabIdOf(address);
  return realmOf(slab_id).m_manager->findAllocation(address, slab_id);
}

// --- lifecycle -------------------------------------------------------------------

void MetaAllocator::commit() {
  // Inside an atomic section the flush is left out; the managers' commit and the detaching below
  // still run.
  if (m_atomic_depth == 0) flush();
  for (const auto& realm : m_realms) {
    realm->m_manager->commit();
    // The trees are detached after their manager's commit, so that whatever that commit maps
    // through them is dropped as well.
    realm->m_slab_defs.detach();
    realm->m_capacities.detach();
  }
}

void MetaAllocator::detach() {
  for (const auto& realm : m_realms) {
    realm->m_slab_defs.detach();
    realm->m_capacities.detach();
    realm->m_manager->detach();
  }
}

void MetaAllocator::flush() {
  for (const auto& realm : m_realms) realm->m_manager->flush();
}

bool MetaAllocator::inRange(std::uint64_t) { return true; }

void MetaAllocator::releaseCachedSlabs() {
  // The cache is optional and may hold slabs of other prefixes, so only those whose prefix is this
  // one are erased.
  if (m_slab_cache) {
    m_slab_cache->eraseIf([this](const SlabAllocator& slab) { return slab.getPrefix() == m_prefix; });
  }
}

void MetaAllocator::close() {
  // The cache is shared and may outlive this allocator, so its slabs over this prefix go before
  // the managers close.
  releaseCachedSlabs();
  for (const auto& realm : m_realms) realm->m_manager->close();
}

void MetaAllocator::beginAtomic() {
  ++m_atomic_depth;
  // Remembers how far the pool had been used when the section began; cancelAtomic compares against
  // it.
  m_pool_marks.push_back(m_pool->getCounter());
  for (const auto& realm : m_realms) realm->m_manager->beginAtomic();
}

void MetaAllocator::endAtomic() {
  --m_atomic_depth;
  // An approved section keeps the pool pages it took, so its mark is simply dropped.
  if (!m_pool_marks.empty()) m_pool_marks.pop_back();
  for (const auto& realm : m_realms) realm->m_manager->endAtomic();
}

void MetaAllocator::cancelAtomic() {
  --m_atomic_depth;
  if (!m_pool_marks.empty()) {
    // The counter may not end below its value at the section's begin, or the pool could hand out a
    // page that the restored trees use. With a mark of 10, a counter of 14 stays at 14 and one of
    // 8 goes back to 10.
    m_pool->setCounter(std::max(m_pool->getCounter(), m_pool_marks.back()));
    m_pool_marks.pop_back();
  }
  for (const auto& realm : m_realms) realm->m_manager->cancelAtomic();
}

// Visits all slabs of realm 0 before those of realm 1, so slab ids do not arrive in ascending
// order across realms.
void MetaAllocator::forAllSlabs(const SlabManager::SlabCallback& callback) {
  for (const auto& realm : m_realms) realm->m_manager->forAllSlabs(callback);
}

// Adds up both realms on each call; no total is kept here.
std::uint64_t MetaAllocator::getDeferredFreeCount() const {
  std::uint64_t count = 0;
  for (const auto& realm : m_realms) count += realm->m_manager->getDeferredFreeCount();
  return count;
}

// Asks realm 0 only, the realm that holds the even slab ids and so slab 0.
std::uint64_t MetaAllocator::getFirstAddress() const { return m_realms[0]->m_manager->getFirstAddress(); }

// The caller names the realm here, whereas openReservedSlab finds it from the address it is given.
std::shared_ptr<SlabAllocator> MetaAllocator::reserveNewSlab(std::uint8_t realm) {
  return m_realms.at(realm)->m_manager->reserveNewSlab();
}

// The address must lie in a slab, or slabIdOf throws BadAddressException before any manager is
// asked.
std::shared_ptr<SlabAllocator> MetaAllocator::openReservedSlab(std::uint64_t address) {
  const std::uint32_t slab_id = slabIdOf(address);
  return realmOf(slab_id).m_manager->openReservedSlab(address, slab_id);
}

}  // namespace kvl

/*
 * Serves allocations and frees of one realm across many slabs, opening, making and giving back
 * slabs. An allocation tries the active slab of its locality, then slabs found through the
 * capacity index, then a freshly formatted one. A change only marks the slab's item;
 * updateCapacities later writes the new figures to the definition tree and the capacity index, so
 * it runs before every search, section start and commit. Items are shared through weak entries
 * keyed by address, which keeps one live object per slab. Atomic sections record changes, new
 * slabs and frees for a later cancel.
 */
#include "core/memory/alloc/SlabManager.hpp"

#include <algorithm>

#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

// Byte offsets of the two capacity fields in a stored slab definition. They must agree with the
// layout of SlabDef, since updateCapacities overwrites the fields in place.
constexpr std::uint32_t kRemainingOffset = 4;
constexpr std::uint32_t kLostOffset = 8;

// Saturates instead of wrapping: 5000000000 becomes 4294967295, so a large capacity can never be
// recorded as a small one.
std::uint32_t narrow(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xffffffffu));
}

}  // namespace

// --- ActiveSlab ---------------------------------------------------------------

std::shared_ptr<SlabItem> SlabManager::ActiveSlab::find(std::uint32_t slab_id) const {
  for (const auto& slot : m_slots) {
    if (slot && slot->getSlabId() == slab_id) return slot;
  }
  return nullptr;
}

void SlabManager::ActiveSlab::erase(const SlabItem* item) {
  for (auto& slot : m_slots) {
    if (slot.get() == item) slot.reset();
  }
}

void SlabManager::ActiveSlab::clear() {
  for (auto& slot : m_slots) slot.reset();
}

// --- construction and lookups ------------------------------------------------

SlabManager::SlabManager(std::shared_ptr<Prefix> prefix, SlabDefTree& slab_defs, CapacityTree& capacities,
                         std::shared_ptr<SlabCache> slab_cache, std::uint32_t slab_size, std::uint32_t page_size,
                         SlabAddressFunction slab_address, SlabIdFunction slab_id, std::uint8_t realm_id,
                         bool deferred_free)
    : m_prefix(std::move(prefix)),
      m_realm_id(realm_id),
      m_slab_defs(&slab_defs),
      m_capacities(&capacities),
      m_slab_cache(std::move(slab_cache)),
      m_slab_size(slab_size),
      m_page_size(page_size),
      m_slab_address(std::move(slab_address)),
      m_slab_id(std::move(slab_id)),
      m_deferred_free(deferred_free) {
  // Reads the definition tree at once, so the tree must be usable when the manager is built. Both
  // trees are kept by pointer and have to outlive the manager.
  getNextSlabId();
}

// Writes nothing: capacities still marked as modified reach the trees only through an earlier
// updateCapacities, for instance the one in close.
SlabManager::~SlabManager() = default;

// Ids start at the realm id and go up by two, so all of them keep its parity: realm 1 with no slab
// gives 1, and with 5 as its greatest id gives 7. The value is cached until a cancel or detach
// marks it stale.
std::uint32_t SlabManager::getNextSlabId() {
  if (!m_next_slab_id_valid) {
    const auto last = m_slab_defs->find_max();
    m_next_slab_id = last ? (*last).m_slab_id + 2 : m_realm_id;
    m_next_slab_id_valid = true;
  }
  return m_next_slab_id;
}

// Finds the item that some holder still keeps alive, and removes the map entry once the last
// holder has let go.
std::shared_ptr<SlabItem> SlabManager::liveEntry(std::uint64_t address) {
  const auto it = m_open.find(address);
  if (it == m_open.end()) return nullptr;
  auto item = it->second.lock();
  if (!item) m_open.erase(it);
  return item;
}

// Callers look for a live entry first, because a second item for the same slab would carry its own
// mappings and capacities. The recorded capacities seed the allocator, which subtracts from them
// what is taken after opening.
std::shared_ptr<SlabItem> SlabManager::loadSlab(const SlabDef& def) {
  const std::uint64_t address = m_slab_address(def.m_slab_id);
  auto slab = std::make_shared<SlabAllocator>(m_prefix, address, m_slab_size, m_page_size, def.m_remaining_capacity,
                                              def.m_lost_capacity);
  auto item = std::make_shared<SlabItem>(
      SlabItem{std::move(slab), CapacityItem(def.m_remaining_capacity, def.m_lost_capacity, def.m_slab_id)});
  m_open[address] = item;
  if (m_slab_cache) m_slab_cache->add(item);
  return item;
}

std::shared_ptr<SlabItem> SlabManager::tryOpenSlab(std::uint64_t address) {
  if (auto item = liveEntry(address)) return item;
  const auto def = m_slab_defs->find(m_slab_id(address));
  if (!def) return nullptr;
  return loadSlab(*def);
}

// Gives null for an id at or above the next id, or for one without a definition. The active slots
// are asked first, which saves working out the address.
std::shared_ptr<SlabItem> SlabManager::tryFind(std::uint32_t slab_id) {
  if (slab_id >= getNextSlabId()) return nullptr;
  if (auto item = m_active.find(slab_id)) return item;
  const std::uint64_t address = m_slab_address(slab_id);
  if (auto item = liveEntry(address)) return item;
  return tryOpenSlab(address);
}

// Parks the shared handle in m_last, so the raw pointer stays valid at least until m_last is
// replaced or reset. A failed look-up leaves m_last empty.
SlabItem* SlabManager::lookUpOther(std::uint32_t slab_id) {
  m_last = tryFind(slab_id);
  return m_last.get();
}

std::shared_ptr<SlabItem> SlabManager::find(std::uint32_t slab_id) {
  auto item = tryFind(slab_id);
  if (!item) THROWF(BadAddressException) << "Slab " << slab_id << " not found";
  return item;
}

std::shared_ptr<SlabItem> SlabManager::openSlab(std::uint64_t address) {
  auto item = tryOpenSlab(address);
  if (!item) THROWF(BadAddressException) << "Invalid address accessed";
  return item;
}

// Trusts the definition passed in and does not read the tree. Its capacities must equal the
// recorded ones, because they become the key with which the item's entry in the capacity index is
// later erased.
std::shared_ptr<SlabItem> SlabManager::openExistingSlab(const SlabDef& def) {
  if (def.m_slab_id >= getNextSlabId()) THROWF(InputException) << "Slab " << def.m_slab_id << " does not exist";
  if (auto item = liveEntry(m_slab_address(def.m_slab_id))) return item;
  return loadSlab(def);
}

// The handle in m_reserved keeps the slab open whatever the slab cache drops, until close. A slab
// reserved twice is listed once.
void SlabManager::keepReserved(const std::shared_ptr<SlabItem>& item) {
  m_open[item->m_slab->getAddress()] = item;
  if (std::find(m_reserved.begin(), m_reserved.end(), item) == m_reserved.end()) m_reserved.push_back(item);
}

// Meant for a slab that holds nothing, since a full ordinary slab may also report 0. The callers
// of eraseOne in this code test empty() first.
bool SlabManager::isReserved(const SlabItem& item) const {
  // Reserved slabs are opened with no remaining capacity (as recorded), which
  // marks them also when the fixture has not opened them in this session. An
  // ordinary slab that holds nothing has room.
  if (item.m_slab->getRemainingCapacity() == 0) return true;
  return std::any_of(m_reserved.begin(), m_reserved.end(),
                     [&item](const std::shared_ptr<SlabItem>& held) { return held.get() == &item; });
}

// The address and the id must name the same slab: the address finds an open item, while the id
// finds the definition when none is open.
std::shared_ptr<SlabAllocator> SlabManager::openReservedSlab(std::uint64_t address, std::uint32_t slab_id) {
  if (slab_id >= getNextSlabId()) THROWF(InputException) << "Slab " << slab_id << " does not exist";
  auto item = liveEntry(address);
  if (!item) {
    const auto def = m_slab_defs->find(slab_id);
    if (!def) THROWF(InternalException) << "Slab definition not found: " << slab_id;
    item = loadSlab(*def);
  }
  keepReserved(item);
  return item->m_slab;
}

// --- slab creation -------------------------------------------------------------

std::shared_ptr<SlabAllocator> SlabManager::createSlab(std::uint32_t& slab_id, std::uint64_t initial_remaining) {
  slab_id = getNextSlabId();
  const std::uint64_t address = m_slab_address(slab_id);
  const std::uint32_t capacity = SlabAllocator::formatSlab(m_prefix, address, m_slab_size, m_page_size);
  // Advanced only after formatting succeeded, so a format that throws uses up no id. The caller
  // must still enter the slab in both trees, from which the next id is worked out again after a
  // cancel.
  m_next_slab_id += 2;
  auto slab = std::make_shared<SlabAllocator>(m_prefix, address, m_slab_size, m_page_size,
                                              std::min<std::uint64_t>(initial_remaining, capacity), 0);
  // Lets a cancel of the section forget the slab, even if nothing was ever allocated in it.
  if (!m_frames.empty()) m_frames.back().m_created.push_back(address);
  return slab;
}

std::shared_ptr<SlabItem> SlabManager::addNewSlab(std::uint8_t locality) {
  std::uint32_t slab_id = 0;
  auto slab = createSlab(slab_id, m_slab_size);
  // Read back from the opened allocator, so that the definition, the index entry and the item all
  // start with identical figures.
  const std::uint32_t remaining = narrow(slab->getRemainingCapacity());
  const std::uint32_t lost = narrow(slab->getLostCapacity());
  m_slab_defs->emplace(slab_id, remaining, lost);
  m_capacities->emplace(remaining, lost, slab_id);
  auto item = std::make_shared<SlabItem>(SlabItem{std::move(slab), CapacityItem(remaining, lost, slab_id)});
  m_open[item->m_slab->getAddress()] = item;
  if (m_slab_cache) m_slab_cache->add(item);
  m_active[locality] = item;
  return item;
}

std::shared_ptr<SlabAllocator> SlabManager::reserveNewSlab() {
  std::uint32_t slab_id = 0;
  // Recorded and opened with no remaining capacity: no search chooses it.
  auto slab = createSlab(slab_id, 0);
  m_slab_defs->emplace(slab_id, 0u, 0u);
  m_capacities->emplace(0u, 0u, slab_id);
  auto item = std::make_shared<SlabItem>(SlabItem{slab, CapacityItem(0, 0, slab_id)});
  keepReserved(item);
  return slab;
}

// --- allocation --------------------------------------------------------------

std::shared_ptr<SlabItem> SlabManager::searchFrom(CapacityItem key, std::uint64_t size, std::uint8_t locality) {
  // A slab qualifies only if at least half of its size remains: with 64 MiB slabs, a request for
  // 1000 bytes still asks for 33554432. This avoids moving to slabs that would soon be full.
  const std::uint64_t threshold = std::max<std::uint64_t>(size, m_slab_size / 2);
  for (;;) {
    const auto position = m_capacities->lower_bound(key);
    if (!position) return nullptr;
    const CapacityItem candidate = *position;
    // Relies on the index running from the largest remaining capacity down: the first entry below
    // the threshold ends the search, as no later one can qualify.
    if (candidate.m_remaining_capacity < threshold) return nullptr;
    // A slab already active for some locality is passed over, so two localities do not fill the
    // same slab. Adding 2 to the id makes a key just behind this entry, as ids of a realm differ
    // by at least 2.
    if (m_active.find(candidate.m_slab_id)) {
      key = CapacityItem(candidate.m_remaining_capacity, candidate.m_lost_capacity, candidate.m_slab_id + 2);
      continue;
    }
    auto item = openSlab(m_slab_address(candidate.m_slab_id));
    m_active[locality] = item;
    return item;
  }
}

std::shared_ptr<SlabItem> SlabManager::findSlabWithCapacity(std::uint64_t size, std::uint8_t locality) {
  updateCapacities();
  return searchFrom(CapacityItem(0xffffffffu, 0, 0), size, locality);
}

std::shared_ptr<SlabItem> SlabManager::findNextSlabWithCapacity(const SlabItem& cur, std::uint64_t size,
                                                                std::uint8_t locality) {
  // Must come before the key is taken: if cur was touched, its index entry moves, and a key from
  // the old figures would resume at the wrong place.
  updateCapacities();
  const CapacityItem& at = cur.m_capacity;
  return searchFrom(CapacityItem(at.m_remaining_capacity, at.m_lost_capacity, at.m_slab_id + 2), size, locality);
}

// Returns an address or throws; here it never gives an empty result. Each round tries one slab
// and, if that refuses, picks the next. The slot argument is ignored, and instance_id is written
// only for a unique request.
std::optional<std::uint64_t> SlabManager::tryAlloc(std::uint64_t size, std::uint32_t, bool aligned, bool unique,
                                                   std::uint16_t& instance_id, std::uint8_t locality) {
  std::shared_ptr<SlabItem> cur = m_active[locality];
  bool first = true, created = false;
  // Bounds the searches: the first leaves 1, the second leaves 0, and the third round goes
  // straight to a new slab. At most the active slab, two found slabs and a new one are tried.
  int tries = 2;
  for (;;) {
    if (cur) {
      auto address = cur->m_slab->tryAlloc(size, 0, aligned, 0, 0);
      if (address && !unique) {
        touch(cur);
        return address;
      }
      while (address) {
        touch(cur);
        if (cur->m_slab->nextInstanceId(*address, instance_id)) return address;
        // The page has handed out all its ids: its place stays taken until
        // the next flush, and the allocation moves on.
        deferFree(*address);
        address = cur->m_slab->tryAlloc(size, 0, aligned, 0, 0);
      }
      m_active[locality].reset();
      // A slab made for this allocation and refusing it goes back at once:
      // the failure leaves the realm's slabs as they were.
      if (created && cur->m_slab->empty()) eraseOne(cur);
      if (size > cur->m_slab->getMaxAllocSize()) {
        THROWF(InternalException) << "Requested allocation size " << size << " is larger than the slab size "
                                  << cur->m_slab->getMaxAllocSize();
      }
      // Without this stop, a size that even a fresh slab refuses would make new slabs forever.
      if (created) THROWF(InternalException) << "Slab is new but cannot allocate " << size;
    }
    if (first) {
      cur = findSlabWithCapacity(size, locality);
      first = false;
    } else if (tries > 0) {
      cur = findNextSlabWithCapacity(*cur, size, locality);
    } else {
      cur = nullptr;
    }
    --tries;
    if (!cur) {
      cur = addNewSlab(locality);
      created = true;
    }
  }
}

void SlabManager::touch(const std::shared_ptr<SlabItem>& item) {
  // Recorded by address, and before the early return below, so that each open section knows its
  // own changes even after the item has been dropped or was already marked.
  if (!m_frames.empty()) m_frames.back().m_changed.insert(item->m_slab->getAddress());
  const std::uint32_t before = item->m_depth;
  item->m_depth = std::max(before, depth());
  if (item->m_modified) return;
  item->m_modified = true;
  // A depth above 0 means that the item is still listed from an earlier change in an open section,
  // so it is not added again. The list holds shared handles, which keep a modified slab open until
  // its capacities are written.
  if (before == 0) m_touched.push_back(item);
}

void SlabManager::updateCapacities() {
  for (const auto& item : m_touched) {
    // An item can be listed twice: changed in a section, written, then changed again after the
    // section ended. The first pass clears the mark and the second entry is skipped here.
    if (!item->m_modified) continue;
    const std::uint32_t slab_id = item->getSlabId();
    const CapacityItem fresh(narrow(item->m_slab->getRemainingCapacity()), narrow(item->m_slab->getLostCapacity()),
                             slab_id);
    // The index is ordered by the capacities themselves, so an entry cannot be edited where it
    // stands. It is erased under the figures last written, which is why m_capacity changes only
    // after both trees are updated.
    if (!m_capacities->erase(item->m_capacity)) THROWF(InternalException) << "Capacity item not found.";
    m_capacities->insert(fresh);
    const auto def = m_slab_defs->find(slab_id);
    if (!def) THROWF(InternalException) << "Slab definition not found.";
    // The slab id, by which the definition is found, stays as it is, so the two fields can be
    // overwritten without moving the entry.
    std::byte* bytes = def.modify();
    storeLE(bytes + kRemainingOffset, fresh.m_remaining_capacity);
    storeLE(bytes + kLostOffset, fresh.m_lost_capacity);
    item->m_capacity = fresh;
    item->m_modified = false;
  }
  if (m_frames.empty()) {
    m_touched.clear();
  } else {
    // Items changed in an open section stay listed even when written, because a cancel finds them
    // here by their depth.
    std::erase_if(m_touched, [](const auto& item) { return !item->m_modified && item->m_depth == 0; });
  }
}

// --- frees -------------------------------------------------------------------

void SlabManager::free(std::uint64_t address, std::uint32_t slab_id) {
  if (m_deferred_free) {
    deferFree(address);
  } else {
    freeNow(address, slab_id);
  }
}

// Inside a section the address waits in the innermost frame, so a flush during the section does
// not free it and a cancel can take it back.
void SlabManager::deferFree(std::uint64_t address) {
  if (m_frames.empty()) {
    m_deferred.insert(address);
  } else {
    m_frames.back().m_freed.push_back(address);
    m_section_freed.insert(address);
  }
}

void SlabManager::freeNow(std::uint64_t address, std::uint32_t slab_id) {
  auto item = find(slab_id);
  item->m_slab->free(address);
  afterFree(item);
}

// The touch has to come first. Done after the erase, it would list a slab that is already gone,
// and the next updateCapacities would throw because the index entry is missing.
void SlabManager::afterFree(const std::shared_ptr<SlabItem>& item) {
  touch(item);
  if (item->m_slab->empty()) erase(item, true);
}

void SlabManager::flush() {
  if (m_deferred.empty()) return;
  // In address order: consecutive frees fall in one slab and in nearby
  // parts of its allocation tree (a hash order would walk the tree from the
  // top each time, over pages that the last free did not map).
  std::vector<std::uint64_t> pending(m_deferred.begin(), m_deferred.end());
  // Emptied before the loop, so that addresses deferred while it runs are kept for the next flush
  // and not wiped.
  m_deferred.clear();
  std::sort(pending.begin(), pending.end());
  for (const std::uint64_t address : pending) {
    // This address was deferred again during the loop; it waits for the next flush.
    if (m_deferred.count(address)) continue;
    const std::uint32_t slab_id = m_slab_id(address);
    // Only what the slab still holds is freed (one look-up for the test and
    // the free).
    auto item = tryFind(slab_id);
    if (item && item->m_slab->tryFree(address)) afterFree(item);
  }
}

// An allocation whose free is still waiting, either for a flush or for the end of a section, is
// refused as invalid although the slab still holds it.
std::pair<std::uint64_t, std::uint64_t> SlabManager::findAllocation(std::uint64_t address, std::uint32_t slab_id) {
  auto item = tryFind(slab_id);
  if (!item) THROWF(BadAddressException) << "Invalid address: " << address;
  const auto allocation = item->m_slab->findAllocation(address);
  if (m_deferred.count(allocation.first) || m_section_freed.count(allocation.first)) {
    THROWF(BadAddressException) << "Invalid address: " << address;
  }
  return allocation;
}

// Does not consult the waiting frees, so an address keeps giving its size until the slab really
// frees it.
std::uint64_t SlabManager::getAllocSize(std::uint64_t address, std::uint32_t slab_id) {
  SlabItem* item = lookUp(slab_id);
  if (!item) THROWF(BadAddressException) << "Slab " << slab_id << " not found";
  return item->m_slab->getAllocSize(address);
}

// --- give-back ---------------------------------------------------------------

bool SlabManager::eraseOne(const std::shared_ptr<SlabItem>& item) {
  const std::uint32_t slab_id = item->getSlabId();
  // Only the realm's last slab goes, and never a reserved one: a fixture
  // keeps using it, and a later slab made at its place would format it again.
  if (slab_id + 2 != getNextSlabId() || isReserved(*item)) return false;
  // Every holder inside the manager is cleared, so the slab closes once the caller's own handle
  // goes. The caller may go on using the item until then, as tryAlloc does for its error message.
  m_last.reset();
  item->m_modified = false;
  item->m_depth = 0;
  m_open.erase(item->m_slab->getAddress());
  if (m_slab_cache) m_slab_cache->erase(item.get());
  m_active.erase(item.get());
  std::erase(m_touched, item);
  if (!m_slab_defs->erase(slab_id)) THROWF(InternalException) << "Slab definition not found.";
  // Uses the figures last written and not the current ones, so pending changes need not be written
  // before the slab goes.
  if (!m_capacities->erase(item->m_capacity)) THROWF(InternalException) << "Capacity item not found.";
  m_next_slab_id -= 2;
  return true;
}

void SlabManager::erase(const std::shared_ptr<SlabItem>& item, bool cascade) {
  if (!eraseOne(item) || !cascade) return;
  // Slabs that emptied earlier but were not last can go now. With ids 0, 2 and 4 and 2 already
  // empty, giving back 4 makes 2 the last and it follows; 0 goes too if empty. Reaching the realm
  // id means that none is left, and the test also keeps the subtraction from wrapping.
  while (getNextSlabId() != m_realm_id) {
    auto below = tryFind(getNextSlabId() - 2);
    if (!below || !below->m_slab->empty() || !eraseOne(below)) break;
  }
}

// --- atomic sections -------------------------------------------------------------

void SlabManager::beginAtomic() {
  // Settles earlier changes first. A cancel clears the modified mark without writing, so a change
  // made before the section would otherwise be lost with it.
  updateCapacities();
  m_frames.emplace_back();
}

void SlabManager::endAtomic() {
  if (m_frames.empty()) THROWF(InternalException) << "SlabManager: no atomic section is open";
  Frame frame = std::move(m_frames.back());
  m_frames.pop_back();
  // Only the outermost end releases the frees to the next flush. An inner end hands its records to
  // the enclosing frame, whose cancel must cover them too.
  if (m_frames.empty()) {
    m_deferred.insert(frame.m_freed.begin(), frame.m_freed.end());
    m_section_freed.clear();
  } else {
    Frame& top = m_frames.back();
    top.m_freed.insert(top.m_freed.end(), frame.m_freed.begin(), frame.m_freed.end());
    top.m_created.insert(top.m_created.end(), frame.m_created.begin(), frame.m_created.end());
    top.m_changed.insert(frame.m_changed.begin(), frame.m_changed.end());
  }
  for (const auto& item : m_touched) {
    // Changes of the ended section now belong to the enclosing one: depth 2 becomes 1, and 1
    // becomes 0, which means outside any section.
    if (item->m_depth == depth() + 1) item->m_depth = depth();
  }
}

bool SlabManager::invalidateCachedSlab(std::uint64_t address) {
  m_last.reset();
  auto item = liveEntry(address);
  if (!item) return false;
  item->m_modified = false;
  // With both marks cleared, the sweep at the end of cancelAtomic removes the item from m_touched.
  item->m_depth = 0;
  if (std::find(m_reserved.begin(), m_reserved.end(), item) != m_reserved.end()) {
    // The fixture keeps allocating from this very object: it stays, and
    // reads its rolled-back state again.
    item->m_slab->detach();
    return true;
  }
  m_active.erase(item.get());
  if (m_slab_cache) m_slab_cache->erase(item.get());
  m_open.erase(address);
  return true;
}

void SlabManager::cancelAtomic() {
  if (m_frames.empty()) THROWF(InternalException) << "SlabManager: no atomic section is open";
  const Frame frame = std::move(m_frames.back());
  m_frames.pop_back();
  m_last.reset();
  // The section's frees are undone: those addresses are allocated again.
  for (const std::uint64_t address : frame.m_freed) m_section_freed.erase(address);
  const std::uint32_t cancelled = depth() + 1;
  // Every slab changed in the section: those of the touched items marked
  // with its depth, and also those whose item an inner cancelled section
  // already dropped (a slab opened again since holds the section's state,
  // which the cancel rolls back).
  std::vector<std::uint64_t> addresses(frame.m_changed.begin(), frame.m_changed.end());
  // An address may be gathered more than once. That does no harm: a dropped slab is no longer
  // found the second time, and a reserved one is merely detached again.
  for (const auto& item : m_touched) {
    if (item->m_depth >= cancelled) addresses.push_back(item->m_slab->getAddress());
  }
  addresses.insert(addresses.end(), frame.m_created.begin(), frame.m_created.end());
  // Slabs made in the section are gone with it, whether still open or not.
  bool invalidated = !frame.m_created.empty();
  for (const std::uint64_t address : addresses) invalidated |= invalidateCachedSlab(address);
  std::erase_if(m_touched, [](const auto& item) { return !item->m_modified && item->m_depth == 0; });
  if (invalidated) m_next_slab_id_valid = false;
}

// --- lifecycle -----------------------------------------------------------------

void SlabManager::forAllSlabs(const SlabCallback& callback) {
  // The bound is read anew in each round, so slabs made or given back by the callback count. The
  // local handle keeps the slab open during the call, and ids without a definition are skipped.
  for (std::uint32_t slab_id = m_realm_id; slab_id < getNextSlabId(); slab_id += 2) {
    if (auto item = tryFind(slab_id)) callback(*item->m_slab, slab_id);
  }
}

void SlabManager::commit() {
  // Comes before the slabs drop their mappings, so that the trees hold the current figures when
  // the commit passes over the open slabs.
  updateCapacities();
  for (auto it = m_open.begin(); it != m_open.end();) {
    if (auto item = it->second.lock()) {
      item->m_slab->commit();
      ++it;
    } else {
      it = m_open.erase(it);
    }
  }
}

void SlabManager::detach() {
  // Another process may have given the slab back.
  m_last.reset();
  for (const auto& [address, entry] : m_open) {
    if (auto item = entry.lock()) item->m_slab->detach();
  }
  m_next_slab_id_valid = false;
}

void SlabManager::close() {
  m_last.reset();
  m_active.clear();
  m_reserved.clear();
  // Still reaches every modified slab although the active and reserved handles are gone, because
  // m_touched holds handles of its own.
  updateCapacities();
  m_open.clear();
}

}  // namespace kvl

#include "workspace/Fixture.hpp"

#include <cassert>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/memory/address/MetaAddressLayout.hpp"
#include "core/memory/alloc/MetaAllocator.hpp"
#include "core/memory/alloc/SlabAllocator.hpp"
#include "core/memory/alloc/SlotAllocator.hpp"
#include "core/pools/RC_LimitedStringPool.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "core/utils/random.hpp"
#include "core/vspace/v_object.hpp"
#include "workspace/GC0.hpp"
#include "workspace/ReadOnlyContext.hpp"
#include "workspace/Snapshot.hpp"

namespace kvl {

namespace {

// The allocator slot of the second reserved slab.
constexpr std::uint32_t kReservedSlot = 2;
// Smallest records that the root's addresses may name.
constexpr std::uint64_t kPoolRootSize = sizeof(pools::o_string_pool_root);
constexpr std::uint64_t kCatalogueHeadSize = v_map_base::kHeadSize;

const AccessFlags kRead(AccessOptions::read);

// The read-only sections of the process unless a test installs another check.
std::atomic<FixtureLock::ReadOnlyCheck> g_read_only_check{&ReadOnlyContext::isActive};

[[noreturn]] void throwDamaged(const std::shared_ptr<Prefix>& prefix, const std::string& what) {
  THROWF(IOException) << "Damaged root record of prefix " << prefix->getName() << ": " << what;
  std::abort();  // not reached: the thrower raises
}

// The root record's first allocation, checked to be one of at least its size.
std::uint64_t rootAddress(const std::shared_ptr<Prefix>& prefix, MetaAllocator& meta) {
  const std::uint64_t address = meta.getFirstAddress();
  std::uint64_t size = 0;
  if (!meta.isAllocated(address, 0, &size) || size < o_fixture::kSize) {
    throwDamaged(prefix, "no root record at the first address " + std::to_string(address));
  }
  return address;
}

o_fixture readRoot(const std::shared_ptr<Prefix>& prefix, MetaAllocator& meta) {
  Memspace memspace(prefix, &meta);
  v_ptr<o_fixture> root(memspace, rootAddress(prefix, meta), kRead);
  return *root;
}

// True when the address is a live allocation of at least `size` bytes.
bool isLiveRecord(Allocator& allocator, std::uint64_t address, std::uint64_t size) {
  std::uint64_t found = 0;
  try {
    return allocator.isAllocated(address, &found) && found >= size;
  } catch (const BadAddressException&) {
    return false;
  }
}

std::shared_ptr<SlotAllocator> makeSlotAllocator(const std::shared_ptr<MetaAllocator>& meta) {
  return std::make_shared<SlotAllocator>(meta);
}

}  // namespace

Fixture::OperationGuard::~OperationGuard() {
  if (!m_fixture) return;
  assert(m_fixture->m_depth > 0);
  if (--m_fixture->m_depth == 0) m_fixture->m_post_flush_done = false;
}

Fixture::Fixture(Snapshot& snapshot, SharedObjectRing& ring, std::shared_ptr<Prefix> prefix,
                 std::shared_ptr<MetaAllocator> meta, int lockedSectionIds)
    : Memspace(prefix, makeSlotAllocator(meta), readUUID(prefix, *meta)),
      m_access_type(prefix->getAccessType()),
      m_snapshot(&snapshot),
      m_prefix_name(prefix->getName()),
      m_lang_cache(this, snapshot.getLangCache()),
      m_slot_allocator(static_cast<SlotAllocator*>(&Memspace::getAllocator())),
      m_meta(std::move(meta)),
      m_uuid(Memspace::getUUID()),
      m_object_cache(*this, ring),
      m_mutation_log(static_cast<std::size_t>(lockedSectionIds > 0 ? lockedSectionIds : 0)) {
  const o_fixture root = readRoot(getPrefixPtr(), *m_meta);
  validateRoot(root);
  m_pool_slab = m_meta->openReservedSlab(root.get(o_fixture::kSlab1Address));
  const std::uint64_t pool = root.get(o_fixture::kStringPool);
  if (!m_pool_slab->inRange(pool) || !isLiveRecord(*m_pool_slab, pool, kPoolRootSize)) {
    throwDamaged(getPrefixPtr(), "the string pool " + std::to_string(pool) + " is no record of its slab");
  }
  m_pool_space.init(getPrefixPtr(), m_pool_slab);
  m_string_pool = std::make_unique<pools::RC_LimitedStringPool>(m_pool_space, pool, m_pool_space);
  m_catalogue = ObjectCatalogueMap(mptr(*this, root.get(o_fixture::kCatalogue)));
  m_slot_allocator->setSlot(kReservedSlot, m_meta->openReservedSlab(root.get(o_fixture::kSlab2Address)));
}

Fixture::~Fixture() = default;

GC0& Fixture::addGC0(std::shared_ptr<GC0> gc0) {
  m_gc0 = &addResource(std::move(gc0));
  return *m_gc0;
}

GC0& Fixture::createGC0() {
  if (m_gc0) THROWF(InternalException) << "Garbage collector already created";
  return addGC0(std::make_shared<GC0>(swine_ptr<Fixture>::lockObject(this)));
}

GC0& Fixture::openGC0(std::uint64_t address, bool readOnly) {
  if (m_gc0) THROWF(InternalException) << "Garbage collector already created";
  return addGC0(std::make_shared<GC0>(swine_ptr<Fixture>::lockObject(this), address, readOnly));
}

void Fixture::flushPending(bool clear, ProcessTimer* parent) {
  if (!m_gc0) return;
  m_gc0->flushAllOf(getFlushList(), parent);
  if (clear) getFlushList().clear();
}

void Fixture::validateRoot(const o_fixture& root) const {
  const MetaAddressLayout layout(MetaAllocator::kHeaderSize, m_meta->getPageSize(), m_meta->getSlabSize());
  const std::uint32_t next_slab = m_meta->getSlabManager(0).getNextSlabId();
  const std::uint32_t root_slab = layout.slabId(m_meta->getFirstAddress());
  std::uint32_t slab_ids[2] = {0, 0};
  const std::size_t fields[2][2] = {{o_fixture::kSlab1Address, o_fixture::kSlab1Size},
                                    {o_fixture::kSlab2Address, o_fixture::kSlab2Size}};
  for (int i = 0; i < 2; ++i) {
    const std::uint64_t address = root.get(fields[i][0]);
    const std::uint64_t size = root.get(fields[i][1]);
    const std::uint32_t id = layout.isSlabAddress(address) ? layout.slabId(address) : 0;
    // A reserved slab of realm 0 that this prefix made: a slab's first
    // address, of the prefix's slab size, below the next slab id, and not
    // the general slab that holds the root record.
    if (!layout.isSlabAddress(address) || layout.slabAddress(id) != address || size != m_meta->getSlabSize() ||
        (id & 1) != 0 || id >= next_slab || id == root_slab) {
      throwDamaged(getPrefixPtr(), "reserved slab " + std::to_string(i + 1) + " (" + std::to_string(address) +
                                       ", " + std::to_string(size) + ") is no slab of the prefix");
    }
    slab_ids[i] = id;
  }
  if (slab_ids[0] == slab_ids[1]) throwDamaged(getPrefixPtr(), "both reserved slabs are one");
  const std::uint64_t catalogue = root.get(o_fixture::kCatalogue);
  if (!isLiveRecord(*m_meta, catalogue, kCatalogueHeadSize)) {
    throwDamaged(getPrefixPtr(), "the object catalogue " + std::to_string(catalogue) + " is no live record");
  }
}

swine_ptr<Fixture> Fixture::openView(Fixture& head, Snapshot& view, std::optional<std::uint32_t> stateNum) {
  std::shared_ptr<Prefix> prefix = head.getPrefix().getSnapshot(stateNum);
  auto meta = std::make_shared<MetaAllocator>(prefix, head.m_meta->getSlabCache(), true);
  auto fixture = make_swine<Fixture>(view, head.m_object_cache.getRing(), prefix, meta, 0);
  const PrefixName name = head.getPrefixName();
  fixture->initMaskingState(view.getDataMaskingState(name));
  fixture->initFilterState(view.getDataFilterState(name));
  return fixture;
}

std::uint64_t Fixture::createRoot(Memspace& memspace) {
  v_object<o_fixture> root(memspace);
  root.modify()->set(o_fixture::kUUID, randomU64());
  return root.getAddress();
}

void Fixture::formatFixture(Memspace& memspace, MetaAllocator& meta) {
  const auto notEmpty = [] {
    THROWF(InternalException) << "Cannot initialize new fixture because the memspace is not empty";
  };
  // Checked before anything is allocated, so a refused memspace is left as
  // it was.
  if (meta.isAllocated(meta.getFirstAddress(), 0, nullptr)) notEmpty();
  const std::uint64_t root_address = createRoot(memspace);
  if (root_address != meta.getFirstAddress()) notEmpty();

  const std::shared_ptr<SlabAllocator> pool_slab = meta.reserveNewSlab(0);
  Memspace pool_space(memspace.getPrefixPtr(), pool_slab);
  const pools::RC_LimitedStringPool pool(pool_space, pool_space);
  const std::shared_ptr<SlabAllocator> slot_slab = meta.reserveNewSlab(0);
  const ObjectCatalogueMap catalogue(memspace);

  v_object<o_fixture> root(memspace, root_address);
  o_fixture* record = root.modify();
  record->set(o_fixture::kCatalogue, catalogue.getAddress());
  record->set(o_fixture::kSlab1Address, pool_slab->getAddress());
  record->set(o_fixture::kSlab1Size, pool_slab->getSlabSize());
  record->set(o_fixture::kSlab2Address, slot_slab->getAddress());
  record->set(o_fixture::kSlab2Size, slot_slab->getSlabSize());
  record->set(o_fixture::kStringPool, pool.getAddress());
}

std::uint64_t Fixture::readUUID(const std::shared_ptr<Prefix>& prefix, MetaAllocator& meta) {
  return readRoot(prefix, meta).get(o_fixture::kUUID);
}

std::size_t Fixture::onPostFlush() {
  if (m_post_flush_handlers.empty()) return 0;
  if (m_depth > 0) {
    if (m_post_flush_done) return 0;
    m_post_flush_done = true;
  }
  ++m_post_flush_seq;
  std::size_t total = 0;
  for (const auto& handler : m_post_flush_handlers) total += handler(m_post_flush_seq);
  return total;
}

void Fixture::flush() {
  if (isInCommit()) return;
  const OperationGuard operation(*this);
  for (const auto& handler : m_flush_handlers) handler();
}

bool Fixture::onUpdated() {
  m_mutation_log.onDirty();
  return m_modified.exchange(true);
}

std::shared_ptr<MutationLog> Fixture::createMutationLog() {
  auto log = std::make_shared<MutationLog>(m_mutation_log.size());
  m_mutation_logs.push_back(log);
  return log;
}

void Fixture::setLockedSection(std::uint32_t id) {
  m_mutation_log.open(id);
  for (const auto& log : m_mutation_logs) log->open(id);
}

bool Fixture::isLockedSectionModified(std::uint32_t id) {
  bool modified = m_mutation_log.release(id);
  for (auto it = m_mutation_logs.begin(); it != m_mutation_logs.end();) {
    modified = (*it)->release(id) || modified;
    if (it->use_count() == 1) {
      // Its collection is gone: what it still records lives on in ours.
      m_mutation_log.merge(**it);
      it = m_mutation_logs.erase(it);
    } else {
      ++it;
    }
  }
  return modified;
}

void Fixture::updateLockedSections(const std::function<void(std::uint32_t id)>& callback) {
  m_mutation_log.drain(callback);
  for (auto it = m_mutation_logs.begin(); it != m_mutation_logs.end();) {
    const std::function<void(std::uint32_t)> copy = callback;
    (*it)->drain(copy);
    it = it->use_count() == 1 ? m_mutation_logs.erase(it) : std::next(it);
  }
}

void Fixture::initMaskingState(std::shared_ptr<DataMaskingState> state) {
  if (!state) return;
  if (m_masking_state && m_masking_state != state) {
    THROWF(InternalException) << "Data masking state is already initialized for fixture";
  }
  m_masking_state = std::move(state);
}

void Fixture::initFilterState(std::shared_ptr<DataFilterState> state) {
  if (!state) return;
  if (m_filter_state && m_filter_state != state) {
    THROWF(InternalException) << "Data filter state is already initialized for fixture";
  }
  m_filter_state = std::move(state);
}

PrefixName Fixture::getPrefixName() const { return PrefixName(m_prefix_name); }

std::uint64_t Fixture::getSlotAddress(std::uint32_t offset, std::uint32_t slot) const {
  return m_slot_allocator->getSlot(slot).getRange(0).first + offset;
}

std::uint32_t Fixture::getSlotOffset(std::uint64_t address, std::uint32_t slot) const {
  return static_cast<std::uint32_t>(address - m_slot_allocator->getSlot(slot).getRange(0).first);
}

void Fixture::forEachSlab(const std::function<void(const SlabAllocator&, std::uint32_t)>& callback) const {
  m_meta->forAllSlabs(callback);
}

bool Fixture::releaseCachedPages(bool flag) {
  if (isInCommit()) return false;
  if (!isClosed()) getPrefix().cleanup(flag);
  return true;
}

void Fixture::runCommitHandlers(bool flag) {
  for (const auto& handler : m_commit_handlers) handler(flag);
}

void Fixture::runDetachHandlers() {
  for (const auto& handler : m_detach_handlers) handler();
}

void Fixture::runFlushHandlers() {
  for (const auto& handler : m_flush_handlers) handler();
}

void Fixture::detachHandles() {
  m_string_pool->detach();
  m_catalogue.detach();
}

bool Fixture::commit() {
  const OperationGuard operation(*this);
  flushPending(false);
  runFlushHandlers();
  m_lang_cache.commit(true, false);
  StateReachedCallbacks reached;
  bool result = false;
  {
    const std::unique_lock lock(m_fixture_lock);
    result = tryCommit();
    clearModified();
    reached = collectReachedCallbacks();
  }
  notifyAll(reached);
  return result;
}

bool Fixture::tryCommit(ProcessTimer* parent) {
  const CommitScope in_commit(*this);
  ProcessTimerScope timer("Fixture::tryCommit", parent);
  if (isClosed()) return false;
  const std::shared_ptr<Prefix> prefix = getPrefixPtr();
  {
    std::optional<GC0::DeferredScope> deferred;
    if (m_gc0) deferred.emplace(m_gc0->beginDeferred());
    runCommitHandlers(true);
    if (m_gc0) m_gc0->commitAllOf(getModified(), timer.get());
  }
  detachHandles();
  m_object_cache.commit();
  // The pool's records live in its own memspace over the same prefix, which
  // this commit writes; its lists are done with as the fixture's are.
  m_pool_space.clearLists();
  return Memspace::commit(timer.get());
}

StateReachedCallbacks Fixture::autoCommit() {
  if (!isModified()) return {};
  const OperationGuard operation(*this);
  const std::lock_guard mutex(m_fixture_mutex);
  if (isClosed()) {
    clearModified();
    return {};
  }
  flushPending(false);
  runFlushHandlers();
  m_lang_cache.commit(true, false);
  const std::unique_lock lock(m_fixture_lock);
  tryCommit();
  clearModified();
  return collectReachedCallbacks();
}

bool Fixture::refresh(ProcessTimer* parent) {
  ProcessTimerScope timer("Fixture::refresh", parent);
  if (isClosed() || !beginRefresh()) return false;
  onPostFlush();
  m_lang_cache.commit(false, false);
  if (m_gc0) {
    m_gc0->detachAll();
    m_gc0->detach();
  }
  runDetachHandlers();
  m_object_cache.detach();
  detachHandles();
  Memspace::detach();
  completeRefresh();
  return true;
}

bool Fixture::refreshIfNeeded() {
  if (m_access_type != AccessType::READ_ONLY || !isModified()) return false;
  clearModified();
  return refresh();
}

StateReachedCallbacks Fixture::autoRefresh() {
  const std::lock_guard mutex(m_fixture_mutex);
  if (isClosed()) return {};
  const std::unique_lock lock(m_fixture_lock);
  refresh();
  return collectReachedCallbacks();
}

void Fixture::close(bool interpreterGone, ProcessTimer* parent) {
  const OperationGuard operation(*this);
  ProcessTimerScope timer("Fixture::close", parent);
  m_lang_cache.commit(true, interpreterGone);
  if (m_access_type == AccessType::READ_WRITE) {
    const std::lock_guard mutex(m_fixture_mutex);
    if (!isClosed()) {
      flushPending(false, timer.get());
      // The last commit is flushed like every other one (outside the
      // collector's deferred mode: what the flush lets go goes now).
      if (!interpreterGone) runFlushHandlers();
      m_lang_cache.commit(true, interpreterGone);
      StateReachedCallbacks reached;
      {
        const std::unique_lock lock(m_fixture_lock);
        tryCommit(timer.get());
        reached = collectReachedCallbacks();
      }
      notifyAll(reached);
    }
  }
  runCommitHandlers(false);
  detachHandles();
  m_pool_space.clearLists();
  Memspace::close(timer.get());
  // The fixture's allocator closes nothing of the meta allocator: the slabs
  // it left in the workspace's slab cache would keep the closed prefix, and
  // the pages they map, alive until pushed out.
  m_meta->releaseCachedSlabs();
  // Nothing reaches a state any more: the waiters left hear so now instead
  // of waiting for ever.
  failPendingCallbacks();
  // Python objects still held elsewhere leave the cache with the fixture's
  // id, so that no later fixture given the id finds them.
  m_lang_cache.release(interpreterGone);
}

void Fixture::prepareAtomic() {
  const OperationGuard operation(*this);
  flushPending(true);
  runCommitHandlers(true);
}

void Fixture::beginAtomic(AtomicContext* context) {
  {
    const OperationGuard operation(*this);
    flushPending(true);
    runCommitHandlers(true);
  }
  m_atomic_contexts.push_back(context);
  m_meta->beginAtomic();
  if (m_gc0) m_gc0->beginAtomic(std::vector<vtypeless*>(getModified().begin(), getModified().end()));
  detachHandles();
  m_object_cache.beginAtomic();
  Memspace::beginAtomic();
}

void Fixture::endAtomicDetach() {
  const OperationGuard operation(*this);
  runCommitHandlers(true);
  runDetachHandlers();
  if (m_gc0) {
    // An instance the section changed without its Python object joining
    // the section (a collection whose reference count a new reference
    // raised) keeps mappings of the section's page versions, which the
    // merge may fold into older ones: writes through them would be lost.
    // Detached as at a commit or a cancel: what the section listed.
    const std::span<vtypeless* const> listed = Memspace::getAtomicModified();
    m_gc0->detachAt(std::vector<vtypeless*>(listed.begin(), listed.end()));
    m_gc0->detach();
  }
  m_catalogue.detach();
  m_object_cache.detach();
  m_string_pool->detach();
  Memspace::detach();
}

void Fixture::endAtomicMerge() {
  assert(!m_atomic_contexts.empty());
  m_atomic_contexts.pop_back();
  m_meta->endAtomic();
  m_object_cache.endAtomic();
  if (m_gc0) m_gc0->endAtomic();
  Memspace::endAtomic();
}

void Fixture::cancelAtomic() {
  const OperationGuard operation(*this);
  assert(!m_atomic_contexts.empty());
  // The cancel frees every record the section allocated (the section's own
  // list of them, not a walk over what is cached or live). The instances
  // standing for those records are invalidated by the collector, also the
  // ones opened from storage inside the section, so that none drops or
  // writes the record allocated at its address next; and their language
  // cache entries go, last, once the records are gone (as if their holders
  // had let them go after the cancel), since a later record at the address
  // would read as the cached object (the cache's keys carry no instance id).
  const std::span<const std::uint64_t> allocated = Memspace::getAtomicAllocations();
  const std::vector<std::uint64_t> freed(allocated.begin(), allocated.end());
  m_atomic_contexts.pop_back();
  if (m_gc0) m_gc0->cancelAtomic(std::unordered_set<std::uint64_t>(freed.begin(), freed.end()));
  for (const auto& handler : m_rollback_handlers) handler();
  runDetachHandlers();
  m_object_cache.detach();
  detachHandles();
  m_object_cache.cancelAtomic();
  // The handles made writable inside the section are the collector's to
  // detach; without one nothing else keeps them.
  const std::vector<vtypeless*> cancelled = Memspace::cancelAtomic();
  if (m_gc0) {
    m_gc0->detach();
    m_gc0->detachAt(cancelled);
  }
  m_meta->cancelAtomic();
  for (const std::uint64_t address : freed) m_lang_cache.erase(address);
}

void Fixture::addStateReachedCallback(std::uint32_t stateNum, std::unique_ptr<StateReachedCallbackBase> callback) {
  const std::unique_lock lock(m_fixture_lock);
  if (isClosed()) {
    callback->fail();
    return;
  }
  if (getPrefix().getStateNum(true) < stateNum) {
    m_state_callbacks[stateNum].push_back(std::move(callback));
    return;
  }
  callback->notify();
}

StateReachedCallbacks Fixture::collectReachedCallbacks() {
  StateReachedCallbacks result;
  if (isClosed()) return result;
  const std::uint32_t reached = getPrefix().getStateNum(true);
  auto it = m_state_callbacks.begin();
  for (; it != m_state_callbacks.end() && it->first <= reached; ++it) {
    for (auto& callback : it->second) result.push_back(std::move(callback));
  }
  m_state_callbacks.erase(m_state_callbacks.begin(), it);
  return result;
}

std::size_t Fixture::getPendingCallbackCount() const {
  std::size_t count = 0;
  for (const auto& entry : m_state_callbacks) count += entry.second.size();
  return count;
}

void Fixture::failPendingCallbacks() {
  std::map<std::uint32_t, StateReachedCallbacks> pending;
  pending.swap(m_state_callbacks);
  for (auto& entry : pending) {
    for (auto& callback : entry.second) {
      callback->fail();
      callback.reset();
    }
  }
}

void FixtureLock::setReadOnlyCheck(ReadOnlyCheck check) noexcept {
  g_read_only_check.store(check ? check : &ReadOnlyContext::isActive);
}

FixtureLock::FixtureLock(const swine_ptr<Fixture>& fixture) : m_fixture(fixture), m_lock(fixture->getFixtureLock()) {
  const ReadOnlyCheck read_only = g_read_only_check.load();
  if (read_only && read_only()) {
    THROWF(InputException) << "kovrel read_only context forbids mutation";
  }
  if (m_fixture->getAccessType() != AccessType::READ_WRITE) {
    THROWF(InputException) << "Cannot modify read-only prefix: " << m_fixture->getPrefixName();
  }
  m_fixture->onUpdated();
}

FixtureLock::~FixtureLock() = default;

bool isSameFixture(const weak_swine_ptr<Fixture>& a, const weak_swine_ptr<Fixture>& b) {
  if (a.get_raw() == b.get_raw()) return true;
  const auto first = swine_ptr<Fixture>::safe_lock_weak(a);
  const auto second = swine_ptr<Fixture>::safe_lock_weak(b);
  return *first == *second;
}

bool isSameFixtureUUID(const weak_swine_ptr<Fixture>& a, const Fixture& b) {
  return *swine_ptr<Fixture>::safe_lock_weak(a) == b;
}

}  // namespace kvl

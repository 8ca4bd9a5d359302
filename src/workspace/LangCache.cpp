#include "workspace/LangCache.hpp"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <utility>

#include "core/utils/Exception.hpp"
#include "core/utils/PyGIL.hpp"

namespace kvl {

namespace {

constexpr std::size_t kInitialSlots = 128;

std::atomic<LangCache::MemoRefHook> g_memo_inc_ref{nullptr};
std::atomic<LangCache::MemoRefHook> g_memo_dec_ref{nullptr};
std::atomic<LangCache::ParkableHook> g_parkable{nullptr};
std::atomic<LangCache::PrefetchHook> g_prefetch{nullptr};

// The parked objects of every cache, by object: the destruction slot finds
// its cache and key here. Taken after a cache's lock, never before it.
struct ParkedEntry {
  LangCache* cache;
  std::uint64_t key;
};
std::mutex g_parked_mutex;
std::unordered_map<PyObject*, ParkedEntry>& parkedTable() {
  static auto* table = new std::unordered_map<PyObject*, ParkedEntry>();
  return *table;
}

void memoIncRef(PyObject* object) noexcept {
  if (auto hook = g_memo_inc_ref.load()) hook(object);
}

void memoDecRef(PyObject* object) noexcept {
  if (auto hook = g_memo_dec_ref.load()) hook(object);
}

std::size_t wordsFor(std::size_t bits) { return (bits + 63) / 64; }

}  // namespace

void LangCache::setMemoHooks(MemoRefHook incRef, MemoRefHook decRef) noexcept {
  g_memo_inc_ref.store(incRef);
  g_memo_dec_ref.store(decRef);
}

void LangCache::setParkable(ParkableHook hook) noexcept { g_parkable.store(hook); }

void LangCache::setPrefetch(PrefetchHook hook) noexcept { g_prefetch.store(hook); }

bool LangCache::reclaimParkedSlow(PyObject* object) noexcept {
  LangCache* cache = nullptr;
  {
    const std::lock_guard guard(g_parked_mutex);
    auto found = parkedTable().find(object);
    if (found == parkedTable().end()) return false;
    cache = found->second.cache;
  }
  // The cache outlives its parked entries (they are unparked before it
  // goes), and the GIL, held here and by every holder of references, keeps
  // the entry in place meanwhile.
  const std::unique_lock lock(cache->m_lock);
  std::uint64_t key = 0;
  {
    const std::lock_guard guard(g_parked_mutex);
    auto found = parkedTable().find(object);
    if (found == parkedTable().end()) return false;
    key = found->second.key;
  }
  auto index = cache->m_index.find(key);
  if (index == cache->m_index.end() || cache->m_slots[index->second].m_object != object ||
      !cache->m_slots[index->second].m_parked) {
    // Never so (the table lists exactly the parked slots): let it go.
    assert(false);
    const std::lock_guard guard(g_parked_mutex);
    if (parkedTable().erase(object) != 0) s_parkedTotal.fetch_sub(1, std::memory_order_release);
    return false;
  }
  // Resurrected with the one reference its slot lent back: held by the cache
  // alone, as it would have been had the reference been kept.
  Py_SET_REFCNT(object, 1);
  cache->unpark(index->second, true);
  return true;
}

PyObject* LangCache::memoNewRef(PyObject* object) noexcept {
  Py_INCREF(object);
  memoIncRef(object);
  return object;
}

void LangCache::memoRelease(PyObject* object) noexcept {
  memoDecRef(object);
  Py_DECREF(object);
}

LangCache::LangCache(std::optional<std::uint64_t> capacity, std::optional<std::uint32_t> growStep)
    : m_capacity(std::max(capacity.value_or(kDefaultCapacity), kMinCapacity)),
      m_grow_step(std::max<std::uint32_t>(growStep.value_or(kDefaultGrowStep), 1)),
      m_slots(kInitialSlots),
      m_bits(wordsFor(kInitialSlots)) {
  m_index.reserve(2 * kInitialSlots);
}

LangCache::~LangCache() {
  if (!isPythonAlive()) return;  // the objects went with the interpreter
  const GILGuard gil;
  Released released;
  {
    const std::unique_lock lock(m_lock);
    for (std::uint32_t i = 0; i < m_slots.size(); ++i) {
      if (m_slots[i].m_object) freeSlot(i, released);
    }
  }
  release(released);
}

std::uint16_t LangCache::addFixture(const Fixture* fixture) {
  const std::unique_lock lock(m_lock);
  auto found = m_fixture_ids.find(fixture);
  if (found != m_fixture_ids.end()) return found->second;
  std::uint16_t id = 0;
  if (!m_free_ids.empty()) {
    id = m_free_ids.back();
  } else if (m_next_id <= kMaxFixtureId) {
    id = m_next_id;
  } else {
    THROWF(InternalException) << "auto_map: capacity exceeded";
  }
  m_fixture_ids.emplace(fixture, id);
  if (!m_free_ids.empty()) {
    m_free_ids.pop_back();
  } else {
    ++m_next_id;
  }
  return id;
}

void LangCache::releaseFixture(std::uint16_t fixtureId, bool noDecref) {
  Released released;
  {
    const std::unique_lock lock(m_lock);
    for (std::uint32_t i = 0; i < m_slots.size(); ++i) {
      if (m_slots[i].m_object && fixtureOf(m_slots[i].m_key) == fixtureId) freeSlot(i, released, noDecref);
    }
    if (fixtureId < m_entries.size()) m_entries[fixtureId] = FixtureEntries();
    for (auto it = m_fixture_ids.begin(); it != m_fixture_ids.end(); ++it) {
      if (it->second == fixtureId) {
        m_fixture_ids.erase(it);
        m_free_ids.push_back(fixtureId);
        break;
      }
    }
    if (noDecref) {
      for (PyObject* object : released) memoDecRef(object);
    }
    checkInvariants();
  }
  if (!noDecref) release(released);
}

void LangCache::freeSlot(std::uint32_t index, Released& released, bool abandon) {
  Slot& slot = m_slots[index];
  assert(slot.m_object);
  if (slot.m_parked) unpark(index, abandon);
  m_index.erase(slot.m_key);
  FixtureEntries& entries = entriesOf(fixtureOf(slot.m_key));
  assert(entries.count > 0);
  --entries.count;
  slot.m_queued = false;
  released.push_back(std::exchange(slot.m_object, nullptr));
  --m_count;
}

void LangCache::queue(std::uint32_t index) {
  Slot& slot = m_slots[index];
  assert(slot.m_object && !slot.m_parked);
  if (slot.m_queued) return;
  slot.m_queued = true;
  FixtureEntries& entries = entriesOf(fixtureOf(slot.m_key));
  // Keys of freed slots stay listed until a pass; a fixture that never
  // commits (a reader's, erased whole at refreshes) would list them for
  // ever. Past twice its entries the list keeps only the queued ones, once.
  if (entries.queued.size() > 2 * entries.count + 64) {
    // A slot listed twice is kept once: it is marked at the first (a flag
    // in the slot rather than a set: no allocation per key).
    std::erase_if(entries.queued, [&](const Listed& listed) {
      if (!isListed(listed)) return true;
      Slot& at = m_slots[listed.slot];
      if (at.m_listed) return true;
      at.m_listed = true;
      return false;
    });
    for (const Listed& listed : entries.queued) m_slots[listed.slot].m_listed = false;
  }
  entries.queued.push_back(Listed{slot.m_key, index});
}

bool LangCache::park(std::uint32_t index) {
  Slot& slot = m_slots[index];
  assert(slot.m_object && !slot.m_parked && !slot.m_queued);
  const auto parkable = g_parkable.load();
  if (!parkable || !parkable(slot.m_object) || Py_REFCNT(slot.m_object) < 2) return false;
  {
    const std::lock_guard guard(g_parked_mutex);
    if (!parkedTable().emplace(slot.m_object, ParkedEntry{this, slot.m_key}).second) return false;
    s_parkedTotal.fetch_add(1, std::memory_order_release);
  }
  slot.m_parked = true;
  ++m_parked;
  // Others hold it: the count stays above zero, no code runs here.
  Py_DECREF(slot.m_object);
  return true;
}

void LangCache::unpark(std::uint32_t index, bool abandon) {
  Slot& slot = m_slots[index];
  assert(slot.m_object && slot.m_parked);
  {
    const std::lock_guard guard(g_parked_mutex);
    if (parkedTable().erase(slot.m_object) != 0) s_parkedTotal.fetch_sub(1, std::memory_order_release);
  }
  slot.m_parked = false;
  --m_parked;
  if (!abandon) Py_INCREF(slot.m_object);
  queue(index);
}

bool LangCache::isUnreferenced(const Slot& slot) const noexcept {
  // A parked object is held by others (its last holder's release unparks
  // it); immortal objects always count as held elsewhere.
  return !slot.m_parked && Py_REFCNT(slot.m_object) <= 1;
}

void LangCache::grow(std::size_t slots) {
  assert(slots > m_slots.size());
  m_slots.resize(slots);
  // Twice the slots: a full cache's evictions then rehash the index once per
  // about 2 x slots adds (an index sized to its keys alone rehashed every
  // slots / 4 adds, ~40 instructions per slot each time).
  m_index.reserve(2 * slots);
  std::vector<std::atomic<std::uint64_t>> bits(wordsFor(slots));
  for (std::size_t i = 0; i < m_bits.size(); ++i) bits[i].store(m_bits[i].load());
  m_bits.swap(bits);
}

std::optional<std::uint32_t> LangCache::findFreeSlot() {
  const auto n = static_cast<std::uint32_t>(m_slots.size());
  for (std::uint32_t step = 0; step < n; ++step) {
    if (m_insertion_hand >= n) m_insertion_hand = 0;
    if (!m_slots[m_insertion_hand].m_object) return m_insertion_hand;
    ++m_insertion_hand;
  }
  return std::nullopt;
}

void LangCache::setBit(std::uint32_t index) const noexcept {
  m_bits[index / 64].fetch_or(std::uint64_t(1) << (index % 64), std::memory_order_relaxed);
}

bool LangCache::testAndClearBit(std::uint32_t index) noexcept {
  // Under the lock exclusive (no get sets a bit meanwhile): a clear bit,
  // what a sweep mostly finds, costs a plain load and no locked write.
  const std::uint64_t mask = std::uint64_t(1) << (index % 64);
  std::atomic<std::uint64_t>& word = m_bits[index / 64];
  if ((word.load(std::memory_order_relaxed) & mask) == 0) return false;
  word.fetch_and(~mask, std::memory_order_relaxed);
  return true;
}

void LangCache::prefetchAhead(std::uint32_t evicted) const noexcept {
  const auto hook = g_prefetch.load(std::memory_order_relaxed);
  if (!hook) return;
  const auto n = static_cast<std::uint32_t>(m_slots.size());
  std::uint32_t at = evicted;
  unsigned ahead = 0;
  for (std::uint32_t step = 0; step < kPrefetchScan && ahead < kPrefetchAhead; ++step) {
    if (++at >= n) at = 0;
    const Slot& slot = m_slots[at];
    // A set bit is a second chance: the sweep passes that slot over.
    if (!slot.m_object || slot.m_parked ||
        (m_bits[at / 64].load(std::memory_order_relaxed) >> (at % 64) & 1) != 0) {
      continue;
    }
    hook(slot.m_object, ++ahead);
  }
}

std::optional<std::uint32_t> LangCache::sweep(Released& released) {
  const auto n = static_cast<std::uint32_t>(m_slots.size());
  const std::uint32_t start = m_eviction_hand < n ? m_eviction_hand : m_eviction_hand % n;
  for (int turn = 0; turn < 2; ++turn) {
    bool cleared = false;
    std::uint32_t at = start;
    for (std::uint32_t step = 1; step < n; ++step) {
      if (++at == n) at = 0;
      Slot& slot = m_slots[at];
      if (!slot.m_object) continue;
      if (testAndClearBit(at)) {
        cleared = true;  // a second chance
      } else if (isUnreferenced(slot)) {
        m_eviction_hand = at;
        freeSlot(at, released);
        prefetchAhead(at);
        return at;
      }
    }
    if (!cleared) break;
  }
  m_eviction_hand = start;
  return std::nullopt;
}

void LangCache::insertLocked(std::uint64_t key, PyObject* object, Released& released) {
  // One probe of the index for a new key as for a present one: the key's
  // index entry is taken first and filled once a slot is chosen. The
  // sweep's erase moves no entry; a grow rehashes the index, and the key is
  // found again after it.
  const std::size_t indexed = m_index.size();
  std::uint32_t* entry = &m_index[key];
  if (m_index.size() == indexed) [[unlikely]] {
    // A second add of a cached key replaces its object in place: no second
    // slot may carry the key (its eviction would erase the live entry).
    const std::uint32_t index = *entry;
    Slot& slot = m_slots[index];
    if (slot.m_parked) unpark(index);
    released.push_back(std::exchange(slot.m_object, Py_NewRef(object)));
    memoIncRef(object);
    setBit(index);
    queue(index);
    return;
  }
  const std::size_t n = m_slots.size();
  std::optional<std::uint32_t> chosen;
  try {
    if (m_count < n) {
      chosen = findFreeSlot();
    } else if (n < m_capacity) {
      grow(std::min<std::uint64_t>(2 * n, m_capacity));
      entry = &m_index[key];
      chosen = findFreeSlot();
    } else {
      chosen = sweep(released);
      if (!chosen) {
        // Past the capacity the slots beyond it double (at least the grow
        // step): a program that holds every object then pays for a failed
        // sweep of all slots once per doubling, not once per grow step.
        grow(n + std::max<std::uint64_t>(m_grow_step, n > m_capacity ? n - m_capacity : 0));
        entry = &m_index[key];
        chosen = findFreeSlot();
      }
    }
  } catch (...) {
    // A grow that failed leaves no entry without a slot.
    m_index.erase(key);
    throw;
  }
  assert(chosen);
  Slot& slot = m_slots[*chosen];
  assert(!slot.m_object);
  slot.m_key = key;
  slot.m_object = Py_NewRef(object);
  memoIncRef(object);
  setBit(*chosen);
  *entry = *chosen;
  ++entriesOf(fixtureOf(key)).count;
  queue(*chosen);
  ++m_count;
}

void LangCache::add(std::uint16_t fixtureId, std::uint64_t address, PyObject* object) {
  assert(object);
  Released released;
  {
    const std::unique_lock lock(m_lock);
    insertLocked(makeKey(fixtureId, address), object, released);
    checkInvariants();
  }
  release(released);
}

PyObject* LangCache::get(std::uint16_t fixtureId, std::uint64_t address) {
  const std::uint64_t key = makeKey(fixtureId, address);
  {
    const std::shared_lock lock(m_lock);
    auto found = m_index.find(key);
    if (found == m_index.end()) return nullptr;
    const Slot& slot = m_slots[found->second];
    if (!slot.m_parked) {
      setBit(found->second);
      PyObject* object = Py_NewRef(slot.m_object);
      memoIncRef(object);
      return object;
    }
  }
  // A parked entry takes its reference back first: a caller judging the
  // object's holders by its count counts the cache's reference in it.
  const std::unique_lock lock(m_lock);
  auto found = m_index.find(key);
  if (found == m_index.end()) return nullptr;
  if (m_slots[found->second].m_parked) unpark(found->second);
  setBit(found->second);
  PyObject* object = Py_NewRef(m_slots[found->second].m_object);
  memoIncRef(object);
  return object;
}

bool LangCache::erase(std::uint16_t fixtureId, std::uint64_t address, bool onlyIfUnreferenced, bool noDecref) {
  Released released;
  {
    const std::unique_lock lock(m_lock);
    auto found = m_index.find(makeKey(fixtureId, address));
    if (found == m_index.end()) return true;
    if (onlyIfUnreferenced && !isUnreferenced(m_slots[found->second])) return false;
    freeSlot(found->second, released, noDecref);
    if (noDecref) {
      memoDecRef(released.back());
      return true;
    }
  }
  release(released);
  return true;
}

void LangCache::move(LangCache& source, std::uint16_t sourceId, std::uint64_t sourceAddress, std::uint16_t targetId,
                     std::uint64_t targetAddress) {
  Released taken;
  {
    const std::unique_lock lock(source.m_lock);
    auto found = source.m_index.find(makeKey(sourceId, sourceAddress));
    if (found == source.m_index.end()) return;
    source.freeSlot(found->second, taken);
  }
  add(targetId, targetAddress, taken.front());
  release(taken);
}

void LangCache::clear(bool onlyUnreferenced, bool noDecref) { eraseEvery(0, onlyUnreferenced, noDecref, nullptr); }

void LangCache::eraseFixtureEntries(std::uint16_t fixtureId, bool onlyUnreferenced, bool noDecref,
                                    std::vector<std::uint64_t>& erased) {
  if (onlyUnreferenced && !noDecref) {
    commitPass(fixtureId, erased);
  } else {
    eraseEvery(fixtureId, onlyUnreferenced, noDecref, &erased);
  }
}

void LangCache::eraseEvery(std::uint16_t fixtureId, bool onlyUnreferenced, bool noDecref,
                           std::vector<std::uint64_t>* erased) {
  std::vector<std::uint64_t> keys;
  {
    const std::unique_lock lock(m_lock);
    Released abandoned;
    for (std::uint32_t i = 0; i < m_slots.size(); ++i) {
      const Slot& slot = m_slots[i];
      if (!slot.m_object || (fixtureId != 0 && fixtureOf(slot.m_key) != fixtureId)) continue;
      if (!noDecref) {
        keys.push_back(slot.m_key);
      } else if (!onlyUnreferenced || isUnreferenced(slot)) {
        // The interpreter is gone: no release runs code, all go at once.
        if (erased) erased->push_back(slot.m_key & kAddressMask);
        freeSlot(i, abandoned, true);
      }
    }
    if (noDecref) {
      checkInvariants();
      for (PyObject* object : abandoned) memoDecRef(object);
      return;
    }
  }
  eraseOneAtATime(keys, onlyUnreferenced, erased);
}

void LangCache::commitPass(std::uint16_t fixtureId, std::vector<std::uint64_t>& erased) {
  // The referenced entries that cannot be parked stay queued, for the next
  // pass (they are listed again after this one).
  std::vector<Listed> held;
  for (;;) {
    std::vector<Listed> listings;
    {
      const std::unique_lock lock(m_lock);
      if (fixtureId >= m_entries.size() || m_entries[fixtureId].queued.empty()) break;
      listings.swap(m_entries[fixtureId].queued);
    }
    // As eraseOneAtATime: a release may run code that lets other entries go
    // (unparking them, which queues them again: the loop visits them too).
    for (const Listed& listed : listings) {
      Released released;
      {
        const std::unique_lock lock(m_lock);
        // Gone, or listed twice (freed and filled again since).
        if (!isListed(listed)) continue;
        Slot& slot = m_slots[listed.slot];
        slot.m_queued = false;
        if (!isUnreferenced(slot)) {
          if (!park(listed.slot)) held.push_back(listed);
          continue;
        }
        erased.push_back(listed.key & kAddressMask);
        freeSlot(listed.slot, released);
      }
      release(released);
    }
  }
  const std::unique_lock lock(m_lock);
  for (const Listed& listed : held) {
    // Still the same entry (a release since may have freed it, and the
    // slot been filled with another key), neither parked nor queued since.
    const Slot& slot = m_slots[listed.slot];
    if (slot.m_object && slot.m_key == listed.key && !slot.m_parked) queue(listed.slot);
  }
  checkInvariants();
}

void LangCache::eraseOneAtATime(const std::vector<std::uint64_t>& keys, bool onlyUnreferenced,
                                std::vector<std::uint64_t>* erased) {
  // Each entry is released before the next is looked at: the release of one
  // may delete its persisted object and give back what that held, and a
  // collection or object it held that is still cached must be found here by
  // that release (its cached instance takes the reference back and is
  // deleted with it) rather than opened a second time, deleted through the
  // new instance and deleted again when its own entry goes.
  for (const std::uint64_t key : keys) {
    Released released;
    {
      const std::unique_lock lock(m_lock);
      auto found = m_index.find(key);
      // Gone already: erased by the release of an entry before it.
      if (found == m_index.end()) continue;
      if (onlyUnreferenced && !isUnreferenced(m_slots[found->second])) continue;
      if (erased) erased->push_back(key & kAddressMask);
      freeSlot(found->second, released);
    }
    release(released);
  }
  const std::shared_lock lock(m_lock);
  checkInvariants();
}

void LangCache::releaseAll() {
  const std::unique_lock lock(m_lock);
  Released abandoned;
  for (std::uint32_t i = 0; i < m_slots.size(); ++i) {
    if (m_slots[i].m_object) freeSlot(i, abandoned, true);
  }
  for (PyObject* object : abandoned) memoDecRef(object);
}

std::uint64_t LangCache::getCapacity() const {
  const std::shared_lock lock(m_lock);
  return m_capacity;
}

std::uint64_t LangCache::size() const {
  const std::shared_lock lock(m_lock);
  return m_count;
}

std::uint64_t LangCache::sizeOf(std::uint16_t fixtureId) const {
  const std::shared_lock lock(m_lock);
  return fixtureId < m_entries.size() ? m_entries[fixtureId].count : 0;
}

std::uint64_t LangCache::parkedCount() const {
  const std::shared_lock lock(m_lock);
  return m_parked;
}

std::size_t LangCache::getSlotCount() const {
  const std::shared_lock lock(m_lock);
  return m_slots.size();
}

void LangCache::release(const Released& objects) noexcept {
  for (PyObject* object : objects) {
    memoDecRef(object);
    Py_DECREF(object);
  }
}

void LangCache::checkInvariants() const {
#ifndef NDEBUG
  assert(m_index.size() == m_count);
  assert(m_bits.size() == wordsFor(m_slots.size()));
  std::uint64_t parked = 0;
  m_index.forEach([&](std::uint64_t key, std::uint32_t index) {
    const Slot& slot = m_slots[index];
    assert(index < m_slots.size() && slot.m_object && slot.m_key == key);
    assert(!(slot.m_parked && slot.m_queued));
    parked += slot.m_parked ? 1 : 0;
  });
  assert(parked == m_parked);
#endif
}

LangCacheView::LangCacheView(const Fixture* fixture, std::shared_ptr<LangCache> cache)
    : m_fixture(fixture), m_cache(std::move(cache)) {
  if (m_cache) m_fixture_id = m_cache->addFixture(m_fixture);
}

LangCacheView::~LangCacheView() {
  if (!m_cache) return;
  if (!isPythonAlive()) {
    m_cache->releaseFixture(m_fixture_id, true);
    return;
  }
  const GILGuard gil;
  m_cache->releaseFixture(m_fixture_id, false);
}

void LangCacheView::add(std::uint64_t address, PyObject* object) {
  if (!m_cache) return;
  m_cache->add(m_fixture_id, address, object);
}

PyObject* LangCacheView::get(std::uint64_t address) const {
  return m_cache ? m_cache->get(m_fixture_id, address) : nullptr;
}

void LangCacheView::erase(std::uint64_t address) {
  if (!m_cache) return;
  m_cache->erase(m_fixture_id, address, false, false);
}

void LangCacheView::moveFrom(LangCacheView& source, std::uint64_t sourceAddress, std::uint64_t targetAddress) {
  if (!m_cache || !source.m_cache) return;
  m_cache->move(*source.m_cache, source.m_fixture_id, sourceAddress, m_fixture_id, targetAddress);
}

void LangCacheView::commit(bool onlyUnreferenced, bool noDecref) {
  if (!m_cache) return;
  std::vector<std::uint64_t> erased;
  m_cache->eraseFixtureEntries(m_fixture_id, onlyUnreferenced, noDecref, erased);
}

void LangCacheView::release(bool noDecref) {
  if (!m_cache) return;
  m_cache->releaseFixture(m_fixture_id, noDecref);
  m_cache.reset();
}

}  // namespace kvl

// LangCache: the Python objects of persisted objects, so that loading the
// same persisted object twice gives the same Python object while it is
// cached. LangCacheView: one fixture's part of it.
//
// Key: (fixture id << 50) | address, the address being the persisted
// object's plain address (UniqueAddress >> 14, below 2^50). Fixture ids are
// handed out per Fixture by the cache, from 1 up to kMaxFixtureId, so keys of
// different fixtures never meet. An id goes back to the cache only through
// releaseFixture, which first erases every entry under it: a fixture that
// comes later (possibly at the address of a closed one) never finds the
// objects of another. More than kMaxFixtureId fixtures alive at once raise
// InternalException "auto_map: capacity exceeded".
//
// Slots: a vector of {key, object} (free when the object is null), an index
// from key to slot, one access bit per slot, an insertion hand and an
// eviction hand. It starts with 128 slots whatever its capacity and doubles
// up to the capacity when full. At capacity an add sweeps with a clock
// (second chance): a slot read since the last sweep has its bit cleared and
// is passed over; the first one with a clear bit whose object nothing else
// references is evicted. When every object is referenced elsewhere the cache
// grows past its capacity instead, by the grow step or by the number of slots
// already past the capacity, whichever is more (so the sweeps that find
// nothing stay few while Python holds many objects): it never drops an
// object that Python code holds.
//
// References: the cache holds one reference per occupied slot, taken with
// the memo hook's incRef after it and dropped with the hook's decRef before
// it (the memo bookkeeping of the module layer; none installed: nothing).
// Objects leaving the cache are released only after the cache's lock is
// released, since deallocation may run any code. With noDecref the reference
// is abandoned (only the hook's decRef runs): the interpreter is gone and its
// objects with it.
//
// The commit pass: each fixture's pass with onlyUnreferenced erases the
// entries nothing else holds. It visits only the fixture's queued slots: a
// slot is queued when it is filled, when its object is replaced and when it
// is unparked; a referenced entry that the pass keeps is parked when its
// type allows (setParkable), else queued again. A parked slot's reference is
// lent back to the object's other holders (its count no longer includes the
// cache's): while they hold it nothing can make it unreferenced, and when the
// last of them lets go its destruction slot calls reclaimParked first, which
// takes the reference back (the object lives on, held by the cache alone, as
// it would have been with the reference kept) and queues the slot for the
// next pass. So a pass costs the entries added, replaced, read after being
// parked or let go since the last one, not every object Python holds.
// Anything that reads an object's count through the cache (get, an erase or
// sweep that keeps referenced entries) sees it with the cache's reference:
// get unparks. Invariant: a slot is parked or queued, never both; an object
// is parked in one slot at most, and the process-wide table of parked
// objects lists exactly the parked slots.
//
// Thread safety: get (but for a parked entry), getCapacity and the sizes
// take the lock shared, the rest exclusive; callers hold the GIL for everything that takes or drops a
// Python reference. No two caches' locks are ever held together. The lock
// is a spinning one (SpinSharedMutex): every load takes it once or twice,
// no Python code runs under it (a holder waits at most for the short-held
// mutex of the table of parked objects), and the GIL already keeps most
// callers apart, so it is nearly always free.
#pragma once

#include <Python.h>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/memory/cache/InlineVector.hpp"
#include "core/memory/cache/PageHashMap.hpp"
#include "core/utils/SpinSharedMutex.hpp"

namespace kvl {

class Fixture;

class LangCache {
public:
  using MemoRefHook = void (*)(PyObject* object);
  // True for an object whose destruction slot calls reclaimParked first.
  using ParkableHook = bool (*)(PyObject* object);

  static constexpr std::uint64_t kDefaultCapacity = 1024;
  static constexpr std::uint64_t kMinCapacity = 128;
  static constexpr std::uint32_t kDefaultGrowStep = 32;
  static constexpr unsigned kAddressBits = 50;
  static constexpr std::uint64_t kAddressMask = (std::uint64_t(1) << kAddressBits) - 1;
  static constexpr std::uint16_t kMaxFixtureId = (1u << (64 - kAddressBits)) - 1;

  // The memo bookkeeping run beside every reference the cache takes or drops.
  static void setMemoHooks(MemoRefHook incRef, MemoRefHook decRef) noexcept;
  // A counted reference with that bookkeeping (for other holders of
  // persisted objects' Python objects, such as atomic sections). GIL held.
  static PyObject* memoNewRef(PyObject* object) noexcept;
  static void memoRelease(PyObject* object) noexcept;
  // The objects whose references a commit pass may lend back (see above);
  // none installed: none.
  static void setParkable(ParkableHook hook) noexcept;
  // Reading ahead of the sweep. A full cache destroys one object per add,
  // last touched about `capacity` loads before, so its lines are cold; the
  // hand moves in slot order, so the next victims are known early. After
  // each eviction the hook is called for the slots the sweep would evict
  // next (occupied, not parked, access bit clear, within kPrefetchScan slots
  // of the hand), `ahead` 1 for the nearest up to kPrefetchAhead: each
  // object is seen at each distance in turn, one eviction apart, so the
  // hook may prefetch in stages, each reading only lines an earlier stage
  // fetched. Called with the GIL and the cache's lock held: the hook only
  // reads and prefetches (no reference count changes, no Python code). A
  // wrong guess (a slot read again meanwhile) wastes only prefetches;
  // none installed: nothing is read ahead.
  using PrefetchHook = void (*)(PyObject* object, unsigned ahead);
  static constexpr unsigned kPrefetchAhead = 3;
  static constexpr std::uint32_t kPrefetchScan = 8;
  static void setPrefetch(PrefetchHook hook) noexcept;
  // Called first by the destruction slot of a parkable object (GIL held, its
  // count at zero): true when it was parked, the cache's reference taken
  // back, and the slot must return leaving it alive; false otherwise.
  static bool reclaimParked(PyObject* object) noexcept {
    // A program that parks nothing finds the count zero, without a call.
    if (s_parkedTotal.load(std::memory_order_acquire) == 0) return false;
    return reclaimParkedSlow(object);
  }

  explicit LangCache(std::optional<std::uint64_t> capacity = std::nullopt,
                     std::optional<std::uint32_t> growStep = std::nullopt);
  LangCache(const LangCache&) = delete;
  LangCache& operator=(const LangCache&) = delete;
  virtual ~LangCache();

  static std::uint64_t makeKey(std::uint16_t fixtureId, std::uint64_t address) noexcept {
    return (std::uint64_t(fixtureId) << kAddressBits) | (address & kAddressMask);
  }

  // The fixture's id, given out on first sight.
  std::uint16_t addFixture(const Fixture* fixture);
  // Erases every entry of the id (with noDecref: abandoning the references),
  // then takes the id back.
  void releaseFixture(std::uint16_t fixtureId, bool noDecref);

  // Caches the object under the key (replacing the object of a present key).
  void add(std::uint16_t fixtureId, std::uint64_t address, PyObject* object);
  // A new reference to the cached object, or null (a parked entry is
  // unparked first).
  PyObject* get(std::uint16_t fixtureId, std::uint64_t address);
  // True when the key is gone; false when onlyIfUnreferenced kept an object
  // that someone else holds.
  bool erase(std::uint16_t fixtureId, std::uint64_t address, bool onlyIfUnreferenced, bool noDecref);
  // Moves the source's entry (if any) into this cache under the target key.
  void move(LangCache& source, std::uint16_t sourceId, std::uint64_t sourceAddress, std::uint16_t targetId,
            std::uint64_t targetAddress);
  void clear(bool onlyUnreferenced, bool noDecref);
  // erase of every cached key of the fixture (with onlyUnreferenced and the
  // interpreter alive: of its queued slots, see the commit pass above); the
  // addresses of the entries erased go to `erased`.
  void eraseFixtureEntries(std::uint16_t fixtureId, bool onlyUnreferenced, bool noDecref,
                           std::vector<std::uint64_t>& erased);
  // Forgets every entry, abandoning the references (memo decRef only).
  void releaseAll();

  std::uint64_t getCapacity() const;
  std::uint64_t size() const;
  // The entries cached under the fixture's id.
  std::uint64_t sizeOf(std::uint16_t fixtureId) const;
  // The entries whose references are lent back (see the commit pass).
  std::uint64_t parkedCount() const;
  std::size_t getSlotCount() const;

private:
  // reclaimParked once some object is parked.
  static bool reclaimParkedSlow(PyObject* object) noexcept;
  // The number of parked objects of every cache, changed under the mutex of
  // the table of parked objects (LangCache.cpp): a destruction slot reads
  // it without the mutex.
  static inline std::atomic<std::size_t> s_parkedTotal{0};

  // The objects an operation lets go, released after the lock: an add
  // evicts one at most, kept inline (no allocation per add).
  using Released = InlineVector<PyObject*, 4>;
  struct Slot {
    std::uint64_t m_key = 0;
    PyObject* m_object = nullptr;
    bool m_parked = false;
    bool m_queued = false;
    // Only while queue() prunes a list: the slot's key was kept once.
    bool m_listed = false;
  };
  // A queued slot as listed: its key and its index (slots never move: the
  // vector only grows), so that a visit reaches the slot without a probe of
  // the key index. A listing stands while the slot still carries the key
  // and is queued (see isListed).
  struct Listed {
    std::uint64_t key;
    std::uint32_t slot;
  };
  // Per fixture id: its entry count and its queued slots (a key may be
  // listed again after its slot was freed and filled anew, in that slot or
  // another: a visit takes a listing only while it stands).
  struct FixtureEntries {
    std::uint64_t count = 0;
    std::vector<Listed> queued;
  };
  bool isListed(const Listed& listed) const noexcept {
    const Slot& slot = m_slots[listed.slot];
    return slot.m_queued && slot.m_key == listed.key;
  }

  // Under the lock exclusive: the fixture id's entries, made on first use.
  FixtureEntries& entriesOf(std::uint16_t fixtureId) {
    if (fixtureId >= m_entries.size()) m_entries.resize(std::size_t{fixtureId} + 1);
    return m_entries[fixtureId];
  }
  static std::uint16_t fixtureOf(std::uint64_t key) noexcept {
    return static_cast<std::uint16_t>(key >> kAddressBits);
  }
  // Caller holds the lock exclusive; the slot's object, with the cache's
  // reference (taken back from a parked one unless `abandon`: the
  // interpreter is gone), goes to `released`.
  void freeSlot(std::uint32_t index, Released& released, bool abandon = false);
  // Under the lock exclusive: lists the slot for the next commit pass.
  void queue(std::uint32_t index);
  // Under the lock exclusive: lends a referenced object's reference back;
  // false when its type does not allow it or it is parked elsewhere.
  bool park(std::uint32_t index);
  // Under the lock exclusive: takes a parked slot's reference back (unless
  // `abandon`) and queues it.
  void unpark(std::uint32_t index, bool abandon = false);
  // Only the cache holds the slot's object (never a parked one).
  bool isUnreferenced(const Slot& slot) const noexcept;
  void grow(std::size_t slots);
  std::optional<std::uint32_t> findFreeSlot();
  std::optional<std::uint32_t> sweep(Released& released);
  void setBit(std::uint32_t index) const noexcept;
  bool testAndClearBit(std::uint32_t index) noexcept;
  // After the eviction at `evicted`: the prefetch hook for the next likely
  // victims (see setPrefetch).
  void prefetchAhead(std::uint32_t evicted) const noexcept;
  void insertLocked(std::uint64_t key, PyObject* object, Released& released);
  // Erases the entries of the keys still cached (with onlyUnreferenced,
  // those nothing else holds), releasing each before the next is looked at;
  // the addresses of those erased go to `erased` when given.
  void eraseOneAtATime(const std::vector<std::uint64_t>& keys, bool onlyUnreferenced,
                       std::vector<std::uint64_t>* erased);
  // The erase of every entry of the fixture (0: of every fixture) that
  // clear, refresh passes and close share: with noDecref all at once under
  // the lock (no release runs code), else the keys one at a time.
  void eraseEvery(std::uint16_t fixtureId, bool onlyUnreferenced, bool noDecref, std::vector<std::uint64_t>* erased);
  // The commit pass over the fixture's queued slots (see above).
  void commitPass(std::uint16_t fixtureId, std::vector<std::uint64_t>& erased);
  // Drops the references (memo decRef, then the Python reference).
  static void release(const Released& objects) noexcept;
  void checkInvariants() const;

  std::unordered_map<const Fixture*, std::uint16_t> m_fixture_ids;
  std::vector<std::uint16_t> m_free_ids;
  std::uint16_t m_next_id = 1;
  mutable SpinSharedMutex m_lock;
  std::uint64_t m_capacity;
  std::uint32_t m_grow_step;
  std::uint64_t m_count = 0;
  std::vector<Slot> m_slots;
  std::uint32_t m_eviction_hand = 0;
  std::uint32_t m_insertion_hand = 0;
  mutable std::vector<std::atomic<std::uint64_t>> m_bits;
  // Key -> slot, probed on every load: open addressing, so that entering
  // and leaving cost no heap node. A key is stored complemented: every key
  // carries a fixture id of at least 1, so its complement stays below the
  // table's two reserved values whatever the address.
  class KeyIndex {
  public:
    using Map = PageHashMap<std::uint32_t>;
    Map::iterator find(std::uint64_t key) noexcept { return m_map.find(~key); }
    Map::iterator end() noexcept { return m_map.end(); }
    std::uint32_t& operator[](std::uint64_t key) {
      assert(key >> kAddressBits != 0);
      return m_map[~key];
    }
    void erase(std::uint64_t key) noexcept {
      const auto found = m_map.find(~key);
      if (found != m_map.end()) m_map.eraseAt(found);
    }
    std::size_t size() const noexcept { return m_map.size(); }
    // Room for `count` keys: at capacity every add erases a key and enters
    // another, and each erase leaves a tombstone that only a rehash clears.
    void reserve(std::size_t count) { m_map.reserve(count); }
    // f(key, slot) for every entry.
    template <typename F>
    void forEach(F&& f) const {
      for (const auto& entry : m_map) f(~entry.first, entry.second);
    }

  private:
    Map m_map;
  };
  KeyIndex m_index;
  // By fixture id (ids are small and handed out from 1 up).
  std::vector<FixtureEntries> m_entries;
  std::uint64_t m_parked = 0;
};

// A fixture's access to the cache under its id. A view without a cache (a
// snapshot that keeps none) caches nothing.
class LangCacheView {
public:
  LangCacheView(const Fixture* fixture, std::shared_ptr<LangCache> cache);
  LangCacheView(const LangCacheView&) = delete;
  LangCacheView& operator=(const LangCacheView&) = delete;
  // Releases the id when release() did not (taking the GIL for the
  // references still cached, or abandoning them once Python is gone).
  ~LangCacheView();

  void add(std::uint64_t address, PyObject* object);
  PyObject* get(std::uint64_t address) const;
  void erase(std::uint64_t address);
  void moveFrom(LangCacheView& source, std::uint64_t sourceAddress, std::uint64_t targetAddress);
  // The per-fixture pass of commits (true, ...), refreshes (false, ...) and
  // close (true, interpreter gone).
  void commit(bool onlyUnreferenced, bool noDecref);
  // Erases every entry of the fixture and gives its id back; the view caches
  // nothing afterwards.
  void release(bool noDecref);

  const std::shared_ptr<LangCache>& getCache() const noexcept { return m_cache; }
  std::uint16_t getFixtureId() const noexcept { return m_fixture_id; }
  // The entries cached under the view's id.
  std::size_t getAddressCount() const { return m_cache ? m_cache->sizeOf(m_fixture_id) : 0; }

private:
  const Fixture* m_fixture;
  std::shared_ptr<LangCache> m_cache;
  std::uint16_t m_fixture_id = 0;
};

}  // namespace kvl

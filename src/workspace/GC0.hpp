// GC0: the garbage collector of one fixture. It tracks the persisted
// instances alive in the process (the engine objects behind Python objects)
// and drops an instance when its last live holder goes away while nothing
// persisted references it. It knows nothing of the types: each persisted
// type gives one row of eight operations (GC0_Ops) in a process-wide table
// keyed by storage class, filled once by the object-model initializer.
//
// Persisted list: a vector of 64-bit TypedAddress items in the prefix,
//   bits 50..63  storage class of the instance (8-bit code: bits 58..63 zero)
//   bits 0..49   the instance's address (its unique address >> 14)
// After each commit it holds the unreferenced live instances among those
// modified since the previous commit, the instances recorded by earlier
// commits of this process that are still live and unreferenced, and every
// drop deferred since the prefix was opened. The next read/write open drops
// them (collect) and empties it. A list entry whose storage class has no
// row, or whose address is no live allocation, is refused at that open with
// IOException "Damaged collector list of prefix <name>: ..." before anything
// is dropped.
//
// Drops: remove of an instance that is unreferenced (hasRefs false) drops it
// at once, unless a commit runs (the deferred flag: the drop is recorded and
// done at the next read/write open). remove runs in destructors, so it never
// raises on the way to a drop: inside a read-only section the drop is
// recorded instead, and after the fixture was closed or released it is
// skipped (nothing can be written any more). A failing type operation passes
// its exception on.
//
// Atomic sections: a begin commits the instances whose handles were written
// since the last commit, as a commit does, and the other live instances of
// the same records, whose read mappings may not show those writes (found
// through an index of the live instances by record address, or through the
// row's own table where the row keeps one: forEachOfRecord); the rest keep
// their state: a section step costs what changed, not what is live. The end
// and the cancel detach the instances of the records the section wrote, the
// same way. One frame per open section holds the instances created inside it,
// and those opened from storage inside it; a cancel invalidates and forgets
// the created ones, and the opened ones whose records the section allocated
// (the caller names those addresses: the cancel frees them, and such an
// instance, left live, would later drop or write whatever record is allocated
// there next). Nested frames that ended belong to the enclosing one, and so
// do the opened instances a cancel keeps: their record may have been made in
// the enclosing section, whose cancel frees it. An instance leaves every
// frame as it leaves the collector, so that an instance made later at its
// memory address is not taken for it.
//
// Thread safety: a mutex guards the live map, the flush set, the frames,
// the deferred drops and the recorded entries. It is a spinning one
// (SpinSharedMutex, taken exclusive only): every load and release of an
// object takes it, nearly always free since the API lock keeps callers
// apart, and a free take costs one atomic exchange where a pthread mutex
// costs a call pair into the C library. The operations run
// under it (hasRefs, getTypedAddress, commit, detach, invalidate) must not
// register or remove instances of the same collector; drop, flush and
// dropByAddress run with it released. Lock order: the fixture lock before
// the mutex; the mutex is never held while the fixture lock is requested.
// commitAllOf runs under the fixture lock exclusive; collect inside the open
// of the fixture, before anyone else sees it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/collections/vector/v_bvector.hpp"
#include "core/memory/cache/PageHashMap.hpp"
#include "core/memory/address/swine_ptr.hpp"
#include "core/utils/SpinSharedMutex.hpp"

namespace kvl {

class Fixture;
class ProcessTimer;
class vtypeless;

struct TypedAddress {
  static constexpr unsigned kClassShift = 50;
  static constexpr std::uint64_t kAddressMask = (std::uint64_t{1} << kClassShift) - 1;

  static constexpr std::uint64_t pack(std::uint64_t uniqueAddress, std::uint8_t storageClass) noexcept {
    return (std::uint64_t{storageClass} << kClassShift) | (uniqueAddress >> 14);
  }
  static constexpr std::uint8_t storageClassOf(std::uint64_t item) noexcept {
    return static_cast<std::uint8_t>(item >> kClassShift);
  }
  static constexpr std::uint64_t addressOf(std::uint64_t item) noexcept { return item & kAddressMask; }
};

// One row per persisted type; a null operation skips its step.
struct GC0_Ops {
  bool (*hasRefs)(const void* instance) = nullptr;
  void (*invalidate)(void* instance) = nullptr;
  void (*drop)(void* instance) = nullptr;
  void (*detach)(void* instance) = nullptr;
  void (*commit)(void* instance) = nullptr;
  // (unique address, storage class)
  std::pair<std::uint64_t, std::uint8_t> (*getTypedAddress)(const void* instance) = nullptr;
  // The 50-bit address, no instance id.
  void (*dropByAddress)(swine_ptr<Fixture>& fixture, std::uint64_t address) = nullptr;
  void (*flush)(void* instance, bool revert) = nullptr;
  // For a row that keeps its live instances by record itself: calls
  // visit(key, context) with the key (what registerObject was given) of
  // each live instance of the fixture's record at the 50-bit address that
  // this row registered. The collector then keeps no index of its own for
  // the row: every load and release of such an instance would enter and
  // leave two tables by record instead of one. It runs under the
  // collector's mutex and must not register or remove instances.
  void (*forEachOfRecord)(const Fixture& fixture, std::uint64_t address, void (*visit)(void* key, void* context),
                          void* context) = nullptr;
};

// The process-wide table; rows are appended while the first fixture is
// initialized (under the API lock) and only read afterwards.
struct GC0_SharedState {
  std::vector<GC0_Ops> m_ops;
  std::unordered_map<std::uint8_t, std::uint32_t> m_class_map;
  bool m_registered = false;

  // Appends a row, makes it the row of its storage class; its index.
  std::uint32_t addOps(std::uint8_t storageClass, const GC0_Ops& ops);
};

class GC0 {
public:
  // Clears the deferred flag when it ends.
  class DeferredScope {
  public:
    explicit DeferredScope(GC0& gc0) : m_gc0(&gc0) { gc0.m_deferred = true; }
    DeferredScope(DeferredScope&& other) noexcept : m_gc0(std::exchange(other.m_gc0, nullptr)) {}
    DeferredScope(const DeferredScope&) = delete;
    DeferredScope& operator=(const DeferredScope&) = delete;
    ~DeferredScope() {
      if (m_gc0) m_gc0->m_deferred = false;
    }

  private:
    GC0* m_gc0;
  };

  static const std::shared_ptr<GC0_SharedState>& getSharedState();

  // New: an empty persisted list in the fixture.
  explicit GC0(const swine_ptr<Fixture>& fixture);
  // Open: the persisted list at `address`.
  GC0(const swine_ptr<Fixture>& fixture, std::uint64_t address, bool readOnly);
  GC0(const GC0&) = delete;
  GC0& operator=(const GC0&) = delete;
  ~GC0();

  std::uint64_t getAddress() const noexcept { return m_list.getAddress(); }
  bool isReadOnly() const noexcept { return m_read_only; }

  // `recordAddress`, when not 0, is the instance's record address as its
  // row's getTypedAddress would give it (unique address >> 14): a caller
  // that knows it spares the row a look-up and a read of the record.
  // `owner`, when not null, is what the row's operations take for the
  // instance: an object known to the collector by its record's handle
  // (the key that commits name) is handed to its row itself, with no table
  // from handle to object (a row with flush takes the key alone).
  void registerObject(void* instance, std::uint32_t opIndex, bool addToFrame, std::uint64_t recordAddress = 0,
                      void* owner = nullptr);
  // T::getGC0OpIndex() names T's row.
  template <typename T>
  void registerObject(T* instance, bool addToFrame) {
    registerObject(static_cast<void*>(instance), T::getGC0OpIndex(), addToFrame);
  }
  // True when the instance was dropped (see the top of the file).
  bool remove(void* instance, bool noDrop);
  // `from` is about to go while the live instance `to` stands for the same
  // persisted instance: what earlier commits recorded of `from` is now
  // recorded of `to` (the list keeps its entry while `to` is live and
  // unreferenced), and the next commit looks at the recorded instances of
  // it again, as a reference taken through `from` since the last commit is
  // no longer found through its modified handle.
  void handOver(void* from, void* to);
  std::optional<std::uint32_t> unregister(void* instance);
  std::uint64_t getLiveCount() const;

  void flushAllOf(const std::vector<std::uint64_t>& pending, ProcessTimer* parent = nullptr);
  DeferredScope beginDeferred() { return DeferredScope(*this); }
  void commitAllOf(const std::vector<vtypeless*>& modified, ProcessTimer* parent = nullptr);
  // `modified`: the fixture's handles written since its last commit (the
  // enclosing sections' included); their instances are committed.
  void beginAtomic(const std::vector<vtypeless*>& modified);
  void endAtomic();
  // `allocated`: the plain addresses the section allocated.
  void cancelAtomic(const std::unordered_set<std::uint64_t>& allocated = {});
  void detachAll();
  void detachAt(const std::vector<vtypeless*>& handles);
  // Drops what the persisted list and the deferred drops name, then
  // empties the list. InternalException with live instances or without a
  // fixture; IOException on a damaged list (nothing dropped then).
  void collect();
  // Drops the list's cached mappings.
  void detach();
  // InternalException "Object instance inaccessible" once the fixture is gone.
  swine_ptr<Fixture> getFixture() const;

  // The items of the persisted list, in order (tests, statistics).
  std::vector<std::uint64_t> getPersisted() const;

private:
  const GC0_Ops& opsAt(std::uint32_t index) const { return m_shared->m_ops[index]; }
  // Under the mutex: records the drop of an instance for the next open.
  void deferLocked(const std::pair<std::uint64_t, std::uint8_t>& typed);
  // Out of line, so that the path of every load and release stays short:
  // registerObject's steps for a row with flush or inside an open section
  // (under the mutex), and remove's drop of an unreferenced instance (with
  // the mutex released).
  [[gnu::noinline]] void registerRareLocked(void* instance, std::uint32_t opIndex, bool addToFrame);
  [[gnu::noinline]] bool dropRemoved(void (*drop)(void*), void* owner,
                                     const std::pair<std::uint64_t, std::uint8_t>& typed);
  void checkPersisted(Fixture& fixture) const;
  // Under the mutex: the recorded entries of an instance, both ways.
  void eraseRecordedLocked(void* instance);
  void recordLocked(void* instance, std::uint64_t item);
  // Under the mutex: the instance leaves the frames of every open section.
  void leaveFramesLocked(void* instance);
  // What the live map keeps of an instance: its row, its record's address
  // as indexed (unique address >> 14, what its handle holds; 0 when the row
  // cannot tell or lists its instances itself) and what the row's
  // operations take for it (registerObject).
  struct LiveEntry {
    std::uint32_t op = 0;
    std::uint64_t address = 0;
    void* owner = nullptr;
  };
  static std::uint64_t recordAddressOf(void* instance, const GC0_Ops& ops) noexcept;
  // Under the mutex: the index of live instances by record address.
  void indexLocked(void* instance, std::uint64_t address);
  void unindexLocked(void* instance, std::uint64_t address);
  void eraseLiveLocked(PageHashMap<LiveEntry>::iterator it);
  // Under the mutex: runs the operation (when the row has it) on the
  // instance the handle belongs to and on every other live instance of the
  // handle's record (from the index, and from each row that lists its own).
  void forEachOfRecordLocked(const vtypeless& handle, void (*GC0_Ops::*op)(void*));
  // Under the mutex: whether the list must hold the item.
  bool isListedLocked(std::uint64_t item) const;
  // The positions of the persisted list's items, read once.
  void loadListPositions();

  weak_swine_ptr<Fixture> m_fixture;
  // The same fixture, as the rows that list their own instances key them
  // (forEachOfRecord); never dereferenced here.
  const Fixture* m_fixture_key;
  v_bvector<std::uint64_t> m_list;
  bool m_deferred = false;
  std::shared_ptr<GC0_SharedState> m_shared;
  bool m_read_only = false;
  // Live instance -> its row. Every load and release of an object enters
  // and leaves it: open addressing, no heap node per entry (keyed by the
  // instance's address, see keyOf).
  static std::uint64_t keyOf(const void* instance) noexcept {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(instance));
  }
  static void* instanceOf(std::uint64_t key) noexcept {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(key));
  }
  PageHashMap<LiveEntry> m_live;
  // Live instances by record address: one here, the others of the same
  // record (several instances may stand for one stored record) beside it.
  // Rows with forEachOfRecord are not indexed (their entries' address is 0).
  PageHashMap<void*> m_first_at;
  std::unordered_multimap<std::uint64_t, void*> m_more_at;
  std::unordered_map<void*, std::uint32_t> m_flush;
  // unique address -> storage class
  std::unordered_map<std::uint64_t, std::uint8_t> m_deferred_drops;
  // Every drop deferred since the open, packed: they stay in the list until
  // the next open collects them.
  std::vector<std::uint64_t> m_deferred_items;
  // Live instances that an earlier commit wrote to the list, packed: carried
  // into the next commit's list while still live and unreferenced.
  std::unordered_map<void*, std::uint64_t> m_recorded;
  // address -> the recorded instances of it (several Python objects may
  // stand for one stored object).
  std::unordered_multimap<std::uint64_t, void*> m_recorded_at;
  // Addresses of stored objects whose instance went after handing over to
  // another (handOver): the next commit looks at their recorded instances
  // again, as it does for those modified.
  std::vector<std::uint64_t> m_handed_over;
  std::unordered_set<std::uint64_t> m_deferred_set;
  // Items recorded, forgotten or deferred since the last commit.
  std::vector<std::uint64_t> m_changed_items;
  // Where each item of the persisted list stands (commits keep it).
  std::unordered_map<std::uint64_t, std::uint64_t> m_list_positions;
  bool m_positions_loaded = false;
  // Per open section: the live instances created inside it. An instance
  // leaves every frame when it leaves the collector (remove, unregister).
  std::vector<std::unordered_set<void*>> m_frames;
  // Per open section, beside m_frames: the instances opened from storage.
  std::vector<std::unordered_set<void*>> m_opened_frames;
  mutable SpinSharedMutex m_mutex;
};

}  // namespace kvl

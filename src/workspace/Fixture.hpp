// Fixture: one open prefix as the object model sees it. It is the Memspace
// of the prefix (allocations through a SlotAllocator over the prefix's
// MetaAllocator: slot 0 the general allocator, slot 2 a reserved slab) and
// keeps what work in the prefix needs: its access type, the snapshot that
// opened it, the string pool, the object catalogue, the object cache, the
// resource manager with the object-model singletons, five handler lists,
// the modified flag, the operation depth, the locked-section bookkeeping,
// the data-masking and data-filter states and its locks.
//
// Root record o_fixture: the first allocation of every prefix, 154 bytes,
// little-endian, packed; written once by formatFixture, read at every open:
//   0    u16  header, 0
//   2    u64  prefix UUID, random at creation
//   10   u64  object catalogue: address of its head record (a v_map from
//             type names to addresses, created empty)
//   18   u64  slab 1 address  } reserved slab of the string pool
//   26   u64  slab 1 size     }
//   34   u64  slab 2 address  } reserved slab registered as allocator slot 2
//   42   u64  slab 2 size     }
//   50   96   twelve u64 words, written 0, not read
//   146  u64  string pool: address of its root record (in slab 1)
// Opening checks the record against the prefix before using it: a root
// record that is not a live allocation, reserved slabs that are not slabs of
// this prefix, and pool or catalogue addresses that are no live allocation
// are refused with IOException "Damaged root record of prefix <name>: ...";
// nothing is written then.
//
// Handlers (each list runs in registration order; nothing is removed):
//   commit(bool)   commits and atomic boundaries (true), close (false)
//   detach         after refreshes and atomic ends and cancels
//   rollback       atomic cancel, first
//   flush          before commits, and Fixture::flush outside a commit
//   post-flush(n)  after an index flush: at most once per outer operation
//                  (operation depth > 0), at every call outside one
//
// Moving between states (see each call): commit runs the flush handlers and
// the language-cache pass, then under the fixture lock the commit handlers,
// the object cache and the memspace commit; refresh takes in a newer state
// of a read-only prefix, dropping every cached Python object and mapping of
// the fixture; close commits a read/write fixture one last time (even when
// unmodified: it writes nothing then), runs the commit handlers with false,
// closes the memspace, fails every state waiter still pending and gives the
// fixture's language-cache id back. A closed fixture commits, refreshes and
// closes nothing. The in-commit flag is set exactly while tryCommit runs,
// also when it raises; a commit that raises leaves the modified flag set.
// Atomic sections: the workspace calls prepareAtomic (outermost only),
// beginAtomic, then endAtomicDetach on every fixture before endAtomicMerge on
// any, or cancelAtomic; sections nest and end innermost first. A cancel
// drops from the language cache the entry of every record the section
// allocated (Memspace::getAtomicAllocations), since the cancel frees them:
// work in proportion to what the section made, not to what is cached.
//
// Collector steps run only when the fixture has a collector (createGC0 /
// openGC0, once, by the object-model initializer): commits, autocommits,
// close and atomic begins flush its pending list first; tryCommit runs the
// commit handlers and GC0::commitAllOf in the collector's deferred mode;
// refresh detaches its live instances; atomic begin, end and cancel open,
// merge and drop its frames (a begin commits the instances written since
// the last commit, an end or a cancel detaches what the section modified).
//
// Locks: the fixture lock (reader-writer) is held shared by every
// FixtureLock, exclusively by commits, the background refresh and the final
// commit of close; the fixture mutex is taken before it by the background
// actions and close. The modified and in-commit flags are atomic; everything
// else is used by callers holding the API lock.
//
// Errors: formatFixture on a memspace that holds an allocation raises
// InternalException "Cannot initialize new fixture because the memspace is
// not empty"; FixtureLock raises InputException "kovrel read_only context
// forbids mutation" inside a read-only section and "Cannot modify read-only
// prefix: <name>" on a read-only fixture, leaving the modified flag alone;
// initMaskingState / initFilterState with another state than the one held
// raise InternalException "Data masking state is already initialized for
// fixture" / "Data filter state is already initialized for fixture".
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/collections/map/v_map.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/address/swine_ptr.hpp"
#include "core/storage/ByteOrder.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/MutationLog.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/ResourceManager.hpp"
#include "workspace/StateReachedCallback.hpp"
#include "core/vspace/VObjectCache.hpp"

namespace kvl {

class AtomicContext;
class DataFilterState;
class DataMaskingState;
class GC0;
class MetaAllocator;
class ProcessTimer;
class SlabAllocator;
class SlotAllocator;
class Snapshot;

namespace pools {
class RC_LimitedStringPool;
}

struct o_fixture {
  static constexpr std::size_t kSize = 154;
  static constexpr std::size_t kUUID = 2;
  static constexpr std::size_t kCatalogue = 10;
  static constexpr std::size_t kSlab1Address = 18;
  static constexpr std::size_t kSlab1Size = 26;
  static constexpr std::size_t kSlab2Address = 34;
  static constexpr std::size_t kSlab2Size = 42;
  static constexpr std::size_t kReserved = 50;
  static constexpr std::size_t kStringPool = 146;

  std::byte m_bytes[kSize];

  std::uint64_t get(std::size_t offset) const noexcept { return loadLE<std::uint64_t>(m_bytes + offset); }
  void set(std::size_t offset, std::uint64_t value) noexcept { storeLE(m_bytes + offset, value); }
};
static_assert(sizeof(o_fixture) == o_fixture::kSize);

// The persisted directory of the prefix's singletons: type name to the
// address of its persisted root.
using ObjectCatalogueMap = v_map<o_base_string, std::uint64_t>;

class Fixture : public Memspace {
public:
  using CommitHandler = std::function<void(bool)>;
  using Handler = std::function<void()>;
  using PostFlushHandler = std::function<std::size_t(std::uint64_t)>;

  // Lowers the operation depth when it ends.
  class OperationGuard {
  public:
    explicit OperationGuard(Fixture& fixture) : m_fixture(&fixture) { ++fixture.m_depth; }
    OperationGuard(OperationGuard&& other) noexcept : m_fixture(std::exchange(other.m_fixture, nullptr)) {}
    OperationGuard(const OperationGuard&) = delete;
    OperationGuard& operator=(const OperationGuard&) = delete;
    ~OperationGuard();

  private:
    Fixture* m_fixture;
  };

  // Sets the in-commit flag while it lives (the commit path holds one).
  class CommitScope {
  public:
    explicit CommitScope(Fixture& fixture) : m_fixture(fixture) { fixture.m_in_commit.store(true); }
    CommitScope(const CommitScope&) = delete;
    CommitScope& operator=(const CommitScope&) = delete;
    ~CommitScope() { m_fixture.m_in_commit.store(false); }

  private:
    Fixture& m_fixture;
  };

  // Opens the prefix formatted by formatFixture. `lockedSectionIds` active
  // locked sections start watched.
  Fixture(Snapshot& snapshot, SharedObjectRing& ring, std::shared_ptr<Prefix> prefix,
          std::shared_ptr<MetaAllocator> meta, int lockedSectionIds);
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  ~Fixture() override;

  // A read-only fixture of the head's prefix at a state (the last committed
  // one when absent), owned by the view.
  static swine_ptr<Fixture> openView(Fixture& head, Snapshot& view, std::optional<std::uint32_t> stateNum);
  // Lays out the root record of a new prefix and what it points to.
  static void formatFixture(Memspace& memspace, MetaAllocator& meta);
  // Allocates and writes a new root record; its address.
  static std::uint64_t createRoot(Memspace& memspace);
  static std::uint64_t readUUID(const std::shared_ptr<Prefix>& prefix, MetaAllocator& meta);

  // Takes the singleton into the fixture's dependencies and registers it
  // with the resource manager under T.
  template <typename T>
  T& addResource(std::shared_ptr<T> object) {
    T& ref = *object;
    m_dependencies.push_back(std::make_shared<DependencyWrapper<T>>(std::move(object)));
    m_resource_manager.add(ref);
    return ref;
  }
  ResourceManager& getResourceManager() noexcept { return m_resource_manager; }

  void addCommitHandler(CommitHandler handler) { m_commit_handlers.push_back(std::move(handler)); }
  void addDetachHandler(Handler handler) { m_detach_handlers.push_back(std::move(handler)); }
  void addRollbackHandler(Handler handler) { m_rollback_handlers.push_back(std::move(handler)); }
  void addFlushHandler(Handler handler) { m_flush_handlers.push_back(std::move(handler)); }
  void addPostFlushHandler(PostFlushHandler handler) { m_post_flush_handlers.push_back(std::move(handler)); }
  const std::vector<CommitHandler>& getCommitHandlers() const noexcept { return m_commit_handlers; }
  const std::vector<Handler>& getDetachHandlers() const noexcept { return m_detach_handlers; }
  const std::vector<Handler>& getRollbackHandlers() const noexcept { return m_rollback_handlers; }

  // The sum of the post-flush handlers' results (see the top of the file).
  std::size_t onPostFlush();
  std::uint64_t getPostFlushSequence() const noexcept { return m_post_flush_seq; }
  // Runs the flush handlers unless a commit is running.
  void flush();

  // Marks the fixture modified; the previous value of the flag.
  bool onUpdated();
  bool isModified() const noexcept { return m_modified.load(); }
  // Clears the modified flag (commits); its previous value.
  bool clearModified() noexcept { return m_modified.exchange(false); }
  bool isInCommit() const noexcept { return m_in_commit.load(); }
  OperationGuard beginOperation() { return OperationGuard(*this); }
  int getOperationDepth() const noexcept { return m_depth; }

  std::shared_ptr<MutationLog> createMutationLog();
  MutationLog& getMutationLog() noexcept { return m_mutation_log; }
  void setLockedSection(std::uint32_t id);
  bool isLockedSectionModified(std::uint32_t id);
  void updateLockedSections(const std::function<void(std::uint32_t id)>& callback);

  void initMaskingState(std::shared_ptr<DataMaskingState> state);
  void initFilterState(std::shared_ptr<DataFilterState> state);
  std::shared_ptr<DataMaskingState> getDataMaskingState() const { return m_masking_state; }
  std::shared_ptr<DataFilterState> getDataFilterState() const { return m_filter_state; }

  AccessType getAccessType() const noexcept { return m_access_type; }
  Snapshot& getSnapshot() const noexcept { return *m_snapshot; }
  const std::shared_ptr<LangCache>& getLangCache() const noexcept { return m_lang_cache.getCache(); }
  LangCacheView& getLangCacheView() noexcept { return m_lang_cache; }

  // True when the state number changed.
  bool commit();
  // Caller holds the fixture lock exclusive; false also on a closed fixture.
  bool tryCommit(ProcessTimer* parent = nullptr);
  // The background commit: nothing (and no lock) unless modified; the
  // waiters reached, for the caller to notify once its locks are released.
  StateReachedCallbacks autoCommit();
  // True when a newer state was taken in.
  bool refresh(ProcessTimer* parent = nullptr);
  // Refreshes only a read-only fixture marked modified (which mutations,
  // refused there, never do): the read paths' hook.
  bool refreshIfNeeded();
  StateReachedCallbacks autoRefresh();
  void close(bool interpreterGone, ProcessTimer* parent = nullptr);

  void prepareAtomic();
  void beginAtomic(AtomicContext* context);
  // The two steps of ending the innermost section, run on every fixture in
  // two passes: detach everything, then merge the marks.
  void endAtomicDetach();
  void endAtomicMerge();
  void cancelAtomic();

  void addStateReachedCallback(std::uint32_t stateNum, std::unique_ptr<StateReachedCallbackBase> callback);
  StateReachedCallbacks collectReachedCallbacks();
  std::size_t getPendingCallbackCount() const;
  PrefixName getPrefixName() const;
  std::uint64_t getUUID() const noexcept { return m_uuid; }
  AtomicContext* getAtomicContext() const noexcept { return m_atomic_contexts.empty() ? nullptr : m_atomic_contexts.back(); }
  std::vector<AtomicContext*>& getAtomicContexts() noexcept { return m_atomic_contexts; }
  GC0* getGC0() const noexcept { return m_gc0; }
  // Make the fixture's collector (a new prefix's, or the one whose list is
  // at `address`), keep it among the dependencies and resources; at most
  // once per fixture (InternalException "Garbage collector already
  // created").
  GC0& createGC0();
  GC0& openGC0(std::uint64_t address, bool readOnly);

  SlotAllocator& getSlotAllocator() const noexcept { return *m_slot_allocator; }
  MetaAllocator& getMetaAllocator() const noexcept { return *m_meta; }
  pools::RC_LimitedStringPool& getStringPool() const noexcept { return *m_string_pool; }
  ObjectCatalogueMap& getObjectCatalogue() noexcept { return m_catalogue; }
  VObjectCache& getObjectCache() noexcept { return m_object_cache; }

  std::uint64_t getSlotAddress(std::uint32_t offset, std::uint32_t slot) const;
  std::uint32_t getSlotOffset(std::uint64_t address, std::uint32_t slot) const;
  void forEachSlab(const std::function<void(const SlabAllocator&, std::uint32_t)>& callback) const;
  // False during a commit; else lets the prefix drop unused page versions.
  bool releaseCachedPages(bool flag);

  std::shared_mutex& getFixtureLock() noexcept { return m_fixture_lock; }
  std::mutex& getFixtureMutex() noexcept { return m_fixture_mutex; }

  bool operator==(const Fixture& other) const noexcept { return m_uuid == other.m_uuid; }
  bool operator!=(const Fixture& other) const noexcept { return m_uuid != other.m_uuid; }

private:
  void validateRoot(const o_fixture& root) const;
  void runCommitHandlers(bool flag);
  void runDetachHandlers();
  void runFlushHandlers();
  // Drops the mappings of the string pool and the object catalogue.
  void detachHandles();
  void failPendingCallbacks();
  GC0& addGC0(std::shared_ptr<GC0> gc0);
  // The collector's flush of the pending list, emptied afterwards when
  // `clear` is set.
  void flushPending(bool clear, ProcessTimer* parent = nullptr);

  AccessType m_access_type;
  Snapshot* m_snapshot;
  std::string m_prefix_name;
  LangCacheView m_lang_cache;
  SlotAllocator* m_slot_allocator;
  std::shared_ptr<MetaAllocator> m_meta;
  std::uint64_t m_uuid;
  GC0* m_gc0 = nullptr;
  std::shared_ptr<SlabAllocator> m_pool_slab;
  Memspace m_pool_space;
  std::unique_ptr<pools::RC_LimitedStringPool> m_string_pool;
  ObjectCatalogueMap m_catalogue;
  VObjectCache m_object_cache;
  std::vector<AtomicContext*> m_atomic_contexts;
  std::atomic<bool> m_in_commit{false};
  std::atomic<bool> m_modified{false};
  ResourceManager m_resource_manager;
  std::deque<std::shared_ptr<DependencyHolder>> m_dependencies;
  std::vector<CommitHandler> m_commit_handlers;
  std::vector<Handler> m_detach_handlers;
  std::vector<Handler> m_rollback_handlers;
  std::vector<Handler> m_flush_handlers;
  std::vector<PostFlushHandler> m_post_flush_handlers;
  std::uint64_t m_post_flush_seq = 0;
  int m_depth = 0;
  bool m_post_flush_done = false;
  std::list<std::shared_ptr<MutationLog>> m_mutation_logs;
  std::shared_ptr<DataMaskingState> m_masking_state;
  std::shared_ptr<DataFilterState> m_filter_state;
  std::shared_mutex m_fixture_lock;
  std::mutex m_fixture_mutex;
  MutationLog m_mutation_log;
  std::map<std::uint32_t, StateReachedCallbacks> m_state_callbacks;
};

// Holds the fixture lock shared for a mutation and marks the fixture
// modified (see the top of the file for its refusals).
class FixtureLock {
public:
  // Tells whether the caller is inside a read-only section: by default (and
  // after installing null) ReadOnlyContext::isActive.
  using ReadOnlyCheck = bool (*)();
  static void setReadOnlyCheck(ReadOnlyCheck check) noexcept;

  explicit FixtureLock(const swine_ptr<Fixture>& fixture);
  FixtureLock(const FixtureLock&) = delete;
  FixtureLock& operator=(const FixtureLock&) = delete;
  ~FixtureLock();

  Fixture* operator->() const noexcept { return m_fixture.get(); }
  Fixture& operator*() const noexcept { return *m_fixture; }

private:
  swine_ptr<Fixture> m_fixture;
  std::shared_lock<std::shared_mutex> m_lock;
};

// True when both references are the same, or their fixtures have the same
// UUID; InputException "Object no longer available" for a gone fixture.
bool isSameFixture(const weak_swine_ptr<Fixture>& a, const weak_swine_ptr<Fixture>& b);
bool isSameFixtureUUID(const weak_swine_ptr<Fixture>& a, const Fixture& b);

}  // namespace kvl

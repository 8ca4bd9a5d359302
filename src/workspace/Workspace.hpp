// BaseWorkspace and Workspace: the root of the engine, one per process. The
// workspace turns prefix names into open prefixes under its root folder and
// keeps exactly one Fixture per open prefix (keyed by prefix UUID), plus what
// all prefixes share: the page cache, the slab cache, the language cache,
// the shared object ring, the background threads, the atomic-section stack
// and the locked-section bookkeeping. It is the head Snapshot.
//
// Opening (getFixtureEx, openFixture): an open prefix is given as it is, in
// whatever mode it was opened (a read/write request on a read-only fixture
// gets it read-only; its first mutation is refused). A missing prefix asked
// read-only is not found (no file is made); asked read/write its file is
// created with 4096-byte pages and 64 MiB slabs, formatted, given to the
// fixture initializer and committed once before it is handed out. A failure
// while opening removes the prefix file only when this open created it.
// Structures found inconsistent while opening (InternalException,
// BadAddressException, IndexException: damage of the file; InputException
// too once an existing file is being read, as records and classes that are
// not where the file says are refused) fail the open as IOException with the
// same message, as the storage's own refusals do.
// Opened read-only, a fixture is registered with the refresh thread; read/
// write, with the autocommit thread unless autocommit is false (the
// argument, else the configuration's "autocommit", else true).
//
// Current prefix: getFixtureEx makes the opened prefix current unless it is
// already and pushes its name on the name stack; closing the current prefix
// falls back to the most recent name on the stack that is still open.
//
// Closing: close(name) records the prefix in the locked sections it was
// modified in, closes the fixture (a final commit for read/write) and
// removes it; drop(name) closes an open prefix the same way before it
// removes the file. close() closes everything: threads first, the ring,
// every fixture, the current prefix; with the interpreter gone, the
// language cache abandons its references. What a thread stored is raised
// after all of that, so a failed background tick loses no final commit.
// The destructor commits nothing: close first.
//
// Locked sections: ids from beginLocked are small and reused from the
// bottom; endLocked reports every prefix modified during the section once,
// open ones with their state number now, closed ones with the state number
// they were closed at.
//
// Errors (InputException unless said): "Prefix: <name> not found";
// "Prefix with name <name> not found" and "Prefix: <name> is not opened as
// read/write" (commit); InternalException "kovrel: no default prefix
// exists"; AccessTypeException "Unable to update the read-only prefix:
// <name>"; PrefixNotFoundException "Prefix does not exist: <name>" (drop).
//
// Thread safety: none of its own; every call but stopThreads runs under the
// global API lock (and the GIL, for the language cache).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/memory/cache/CacheRecycler.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/alloc/SlabCache.hpp"
#include "core/memory/address/swine_ptr.hpp"
#include "core/utils/InterProcessLock.hpp"
#include "core/utils/hash.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureCatalog.hpp"
#include "workspace/PrefixCatalog.hpp"
#include "core/vspace/SharedObjectRing.hpp"
#include "workspace/Snapshot.hpp"
#include "workspace/WorkspaceThreads.hpp"

namespace kvl {

namespace python {
class Config;
}

class AtomicContext;
class Fixture;
class LangCache;
class WorkspaceView;
class Memspace;
class MetaAllocator;
class PrefixImpl;

class BaseWorkspace {
public:
  static constexpr std::uint64_t kDefaultCacheSize = 0x80000000;
  static constexpr std::uint64_t kDefaultSlabCacheCapacity = 256;
  static constexpr std::uint64_t kDefaultPageSize = 4096;
  static constexpr std::uint64_t kDefaultSlabSize = 0x4000000;
  static constexpr std::uint32_t kDefaultDramPageSize = 0x3F00;

  struct OpenedPrefix {
    std::shared_ptr<PrefixImpl> prefix;
    std::shared_ptr<MetaAllocator> meta;
  };

  BaseWorkspace(const std::string& root, std::optional<std::uint64_t> cacheSize = std::nullopt,
                std::optional<std::uint64_t> slabCacheCapacity = std::nullopt,
                std::optional<std::uint64_t> flushSize = std::nullopt,
                std::optional<LockFlags> lockFlags = std::nullopt);
  BaseWorkspace(const BaseWorkspace&) = delete;
  BaseWorkspace& operator=(const BaseWorkspace&) = delete;
  virtual ~BaseWorkspace();

  virtual bool releaseCachedPages(bool flag);
  // The page cache asks for about `bytes` dirty bytes to be written: each
  // memspace writes a share in proportion to its own dirty bytes.
  void onFlushDirty(std::uint64_t bytes);
  // Until the callback gives false.
  virtual void forEachMemspace(const std::function<bool(Memspace&)>& callback);

  // Opens the prefix's file, creating (and formatting) it when missing and
  // asked read/write; isNew tells whether this call created it.
  OpenedPrefix openMemspace(const PrefixName& name, bool& isNew, AccessType access,
                            std::optional<std::uint64_t> pageSize = std::nullopt,
                            std::optional<std::uint64_t> slabSize = std::nullopt,
                            std::optional<std::uint32_t> dramPageSize = std::nullopt,
                            std::optional<LockFlags> lockFlags = std::nullopt,
                            std::optional<std::uint64_t> metaStep = std::nullopt,
                            std::optional<std::uint64_t> pageStep = std::nullopt);
  bool exists(const PrefixName& name) const;
  void close(ProcessTimer* parent = nullptr);
  void closeMemspace(const PrefixName& name);

  CacheRecycler& getPageCache() noexcept { return m_page_cache; }
  PrefixCatalog& getPrefixCatalog() noexcept { return m_prefix_catalog; }

protected:
  PrefixCatalog m_prefix_catalog;
  std::atomic<std::uint64_t> m_dirty_bytes{0};
  LockFlags m_lock_flags;
  CacheRecycler m_page_cache;
  std::shared_ptr<SlabCache> m_slab_cache;
  std::unordered_map<std::string, Memspace> m_memspaces;
};

// The share of the requested bytes that each memspace writes in
// BaseWorkspace::onFlushDirty. The total of dirty bytes is read once and may
// be stale or zero: a share never exceeds what remains to write (nor, with
// no usable total, the memspace's own dirty bytes), and the running totals
// never underflow.
class DirtyShares {
public:
  DirtyShares(std::uint64_t total, std::uint64_t requested) : m_total(total), m_remaining(requested) {}
  std::uint64_t share(std::uint64_t dirty) const;
  // False when the walk stops (the flushed bytes exceed what remained).
  bool consumed(std::uint64_t flushed);
  std::uint64_t getRemaining() const noexcept { return m_remaining; }

private:
  std::uint64_t m_total;
  std::uint64_t m_remaining;
};

class Workspace final : public BaseWorkspace, public Snapshot {
public:
  static constexpr std::uint64_t kDefaultRingCapacity = 0x4000;
  static constexpr std::uint64_t kDefaultAutoCommitInterval = 367;

  using FixtureInitializer = std::function<void(swine_ptr<Fixture>& fixture, bool isNew, bool readOnly, bool isView)>;
  using OnOpenCallback = std::function<void(swine_ptr<Fixture>& fixture, bool isNew)>;
  // Builds the background threads of a workspace (none: no threads).
  using ThreadsFactory = std::function<std::unique_ptr<WorkspaceThreads>(Workspace& workspace)>;
  using LockedCallback = std::function<void(const std::string& name, std::uint32_t stateNum)>;

  Workspace(const std::string& root, std::optional<std::uint64_t> cacheSize = std::nullopt,
            std::optional<std::uint64_t> slabCacheCapacity = std::nullopt,
            std::optional<std::uint64_t> ringCapacity = std::nullopt,
            std::optional<std::uint64_t> flushSize = std::nullopt, FixtureInitializer initializer = {},
            std::shared_ptr<python::Config> config = nullptr, std::optional<LockFlags> lockFlags = std::nullopt,
            const ThreadsFactory& makeThreads = {});
  ~Workspace() override;

  void setOnOpenCallback(OnOpenCallback callback) { m_on_open = std::move(callback); }
  // The name the Python layer installs its initializer under: called with
  // every fixture this workspace opened, once it is registered.
  void setFixtureInitializer(OnOpenCallback callback) { setOnOpenCallback(std::move(callback)); }
  FixtureInitializer getFixtureInitializer() const { return m_initializer; }

  // Opens (or creates) the prefix and makes it current; "Prefix: <name> not
  // found" when it cannot be opened.
  swine_ptr<Fixture> getFixtureEx(const PrefixName& name, AccessType access,
                                  std::optional<bool> autoCommit = std::nullopt,
                                  std::optional<std::uint64_t> slabSize = std::nullopt,
                                  std::optional<LockFlags> lockFlags = std::nullopt,
                                  std::optional<std::uint64_t> metaStep = std::nullopt,
                                  std::optional<std::uint64_t> pageStep = std::nullopt);
  // The open fixture, or the prefix opened; null when it is not open and no
  // access is given, or it is missing and asked read-only.
  swine_ptr<Fixture> openFixture(const PrefixName& name, std::optional<AccessType> access = std::nullopt,
                                 std::optional<std::uint64_t> pageSize = std::nullopt,
                                 std::optional<std::uint64_t> slabSize = std::nullopt,
                                 std::optional<std::uint32_t> dramPageSize = std::nullopt,
                                 std::optional<bool> autoCommit = std::nullopt,
                                 std::optional<LockFlags> lockFlags = std::nullopt,
                                 std::optional<std::uint64_t> metaStep = std::nullopt,
                                 std::optional<std::uint64_t> pageStep = std::nullopt);

  std::optional<std::uint64_t> getCurrentPrefixUUID() const;
  std::optional<std::uint64_t> findPrefixUUID(const PrefixName& name) const;
  void forEachFixture(const std::function<bool(const Fixture&)>& callback) const;
  const std::vector<std::string>& getNameStack() const noexcept { return m_name_stack; }
  FixtureCatalog& getFixtureCatalog() noexcept { return m_fixture_catalog; }
  SharedObjectRing& getSharedObjectRing() noexcept { return m_ring; }

  bool commit(const PrefixName& name);
  bool commitAll();
  bool refresh(bool lazy = false);
  void stopThreads();
  bool drop(const PrefixName& name, bool ifExists);
  void clearCache();
  void setCacheSize(std::uint64_t bytes);

  AtomicContext* getAtomicContext() const noexcept { return m_atomic.empty() ? nullptr : m_atomic.back(); }
  void prepareAtomic();
  void beginAtomic(AtomicContext* context);
  // The two passes of ending the innermost section: every fixture detaches,
  // then every fixture merges its marks (and the section leaves the stack).
  void endAtomicDetach();
  void endAtomicMerge();
  void cancelAtomic();
  // After a failed begin or end: every read/write fixture still in the
  // section rolls it back, and the section leaves the stack. The first
  // fixture error, after trying them all.
  void abortAtomic(AtomicContext* context);

  std::uint32_t beginLocked();
  void endLocked(std::uint32_t id, const LockedCallback& callback);

  // Views of the prefixes at a state (Workspace::getSnapshot): with neither
  // a state number nor named states, the frozen head view (the same view
  // until a commit writes something, while anyone holds it).
  std::shared_ptr<WorkspaceView> getSnapshot(std::optional<std::uint64_t> stateNum = std::nullopt,
                                             const std::unordered_map<std::string, std::uint64_t>& stateNums = {});
  std::shared_ptr<WorkspaceView> getOrCreateHeadView();
  // InputException "Frozen head snapshot not available" when there is none.
  std::shared_ptr<WorkspaceView> getFrozenWorkspaceHeadView();
  void addView(const std::shared_ptr<WorkspaceView>& view);

  // Masking and filter states, for one prefix or the whole workspace, never
  // both (InputException "Data masking is already configured per prefix" /
  // "... for the workspace" / "... for prefix: <name>"; "Data filter ..."
  // alike). Giving the same state again is accepted.
  void initDataMasking(const PrefixName& name, std::shared_ptr<DataMaskingState> state);
  void initDataMasking(std::shared_ptr<DataMaskingState> state);
  void initDataFilter(const PrefixName& name, std::shared_ptr<DataFilterState> state);
  void initDataFilter(std::shared_ptr<DataFilterState> state);
  void updateDataMaskingFlag();
  void updateDataFilterFlag();
  // False at once while another release runs, and during a commit of any
  // prefix.
  bool releaseCachedPages(bool flag) override;
  static bool isDataMaskingActive() noexcept;
  static bool isDataFilterActive() noexcept;

  // Snapshot
  bool prefixExists(const PrefixName& name) const override;
  swine_ptr<Fixture> tryGetFixture(std::uint64_t uuid, std::optional<AccessType> access = std::nullopt) override;
  swine_ptr<Fixture> tryGetFixture(const PrefixName& name, std::optional<AccessType> access = std::nullopt) override;
  swine_ptr<Fixture> getCurrentFixture() override;
  swine_ptr<Fixture> tryFindFixture(const PrefixName& name) const override;
  void close(bool interpreterGone = false, ProcessTimer* parent = nullptr) override;
  bool close(const PrefixName& name) override;
  std::shared_ptr<LangCache> getLangCache() const override { return m_lang_cache; }
  bool isMutable() const override { return true; }
  std::shared_ptr<DataMaskingState> getDataMaskingState(const PrefixName& name) const override;
  std::shared_ptr<DataFilterState> getDataFilterState(const PrefixName& name) const override;
  Snapshot& getHead() override { return *this; }
  std::optional<AccessType> getAccessType() const override { return std::nullopt; }
  std::size_t getFixtureCount() const override { return m_fixtures.size(); }

  void forEachMemspace(const std::function<bool(Memspace&)>& callback) override;

private:
  // Registers the fixture with the thread its access calls for.
  void registerWithThreads(const swine_ptr<Fixture>& fixture, std::optional<bool> autoCommit);
  // Brings the current prefix back to the most recent open name.
  void fallBackCurrent();
  // A commit wrote something: the next snapshot shows it.
  void onCommitted(bool written) {
    if (written) m_frozen_head.reset();
  }
  template <typename F>
  void forEachReadWrite(F&& action);

  std::shared_ptr<python::Config> m_config;
  FixtureCatalog m_fixture_catalog;
  FixtureInitializer m_initializer;
  std::unordered_map<std::uint64_t, swine_ptr<Fixture>, Fnv1aHash> m_fixtures;
  swine_ptr<Fixture> m_current;
  std::vector<std::string> m_name_stack;
  SharedObjectRing m_ring;
  std::vector<AtomicContext*> m_atomic;
  std::shared_ptr<LangCache> m_lang_cache;
  std::unique_ptr<WorkspaceThreads> m_threads;
  OnOpenCallback m_on_open;
  std::uint32_t m_next_locked_id = 0;
  std::unordered_set<std::uint32_t> m_active_locked_ids;
  std::unordered_map<std::uint32_t, std::vector<std::pair<std::string, std::uint32_t>>> m_closed_in_locked;
  std::shared_ptr<DataMaskingState> m_masking_state;
  std::unordered_map<std::string, std::shared_ptr<DataMaskingState>> m_masking_states;
  std::shared_ptr<DataFilterState> m_filter_state;
  std::unordered_map<std::string, std::shared_ptr<DataFilterState>> m_filter_states;
  std::vector<std::weak_ptr<WorkspaceView>> m_views;
  std::weak_ptr<WorkspaceView> m_frozen_head;
  std::atomic<bool> m_release_busy{false};
};

}  // namespace kvl

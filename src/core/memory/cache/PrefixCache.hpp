// PrefixCache: the page cache of one prefix (or of one snapshot view).
//
// It knows every page lock alive for the prefix by (first page, state
// number), in three page maps: page locks (DP_Lock, exactly one page),
// boundary locks (BoundaryLock, a range crossing one page boundary, or a
// range starting inside a page and ending two or more pages later over a page
// lock and a wide lock) and wide locks (WideLock, several pages from a page
// boundary). Every user of a version shares one buffer; a writer at state S
// gets its own version at S while readers at older states keep theirs.
//
// What a request needs (which kind, at which state, read or not) is decided
// by the prefix and the snapshot view; the cache finds, builds, versions and
// registers locks:
//   - find*: the newest version at or below the state. An expired entry is
//     rebuilt from storage at the entry's state (and kept there only when
//     that state is settled or the lock is a writer's: a read of the state
//     a writer is writing, see setWritingState, is handed out only, as is a
//     boundary read staged from it). A write (not atomic) that
//     finds a clean, unshared lock (no other holder than the recycler, not
//     VIEW_SHARED) of an older state moves it to the new state in place
//     instead of copying it.
//   - create* / copy*: a new version, registered in its map and, outside
//     atomic layers, handed to the recycler (boundary locks never are).
//   - commit: copies every boundary lock back into its page locks, then
//     writes the dirty wide locks and the dirty page locks (diffs where
//     possible, whole otherwise); a boundary map of more than 512 entries is
//     cleared.
//   - invalidate(page, state): another process committed the page at that
//     state: a version is noted, so that no lock of an older state covering
//     the page, whatever its kind or first page, serves a lookup from that
//     state on.
//   - cleanup(state): drops expired entries that are older than every live
//     entry of their page. Each commit does so for what it changed
//     (cleanupNoted), after the versions it superseded left the recycler.
//   - Which cached bytes hold page P as of state S is answered in one place
//     for every lock kind, the page versions (PageVersions): every write
//     version of a page (any kind, any first page, in or outside a section)
//     and every invalidation is noted there with the locks that hold it. A
//     cached lock of state s serves a lookup at S only when none of its pages
//     has a version in (s, S]; a range entry serves only its own extent (the
//     map keeps the extent of an expired entry, which is rebuilt with it); a
//     read copy of the newest version is not served while that version has
//     live holders that may have changed since.
//   - Several locks may hold one version of a page (a range lock and the
//     page locks it rests on, a wide lock and its residual, ranges of other
//     extents). reconcile brings them to the same bytes: the version keeps
//     the page as its holders last agreed on it, and a byte that a holder
//     shows otherwise was written through it since and wins, whatever the
//     holder's kind or age. Without an earlier agreement, and where two
//     holders changed one byte (a conflict, reported by checkConflict),
//     range locks win over page locks and the later range lock over the
//     earlier one. Holders agree at every mapping (over the requested
//     bytes), before a lock read from storage takes their bytes, before a
//     boundary lock takes its staging copy of its parts, before any
//     write-back and when a section merges (the merged locks then win over
//     the older holders). A lock
//     read from storage takes the live holders' bytes (overlay); one that so
//     shows a section's changes or versions newer than its own state is
//     handed out but never kept.
//   - findOwner: a live range lock that contains a request serves it with its
//     own buffer (a part of a record mapped whole), and a range across a page
//     boundary rests on the wide lock holding the page rather than on a page
//     lock of it.
//
// Atomic layers (pushLayer / mergeLayer / dropLayer): while a layer is open
// every lock built with `atomic` is listed in the top layer, is never
// registered with a dirty cache and never written back; the layer keeps its
// locks alive. mergeLayer(S, S - 1) first has the holders of every page its
// locks touch agree, then copies the layer's boundary locks back
// (also those still held by users), then folds every changed lock into state
// S - 1: into the live lock at exactly S - 1 (which takes over the content and
// becomes dirty) or, when there is none, by re-keying the lock itself to
// S - 1. Each boundary range the layer wrote gets a version at S - 1 as well
// (the live one there takes over the content), so that no older boundary
// version, whose staging copy predates the section, is found again. A lock
// built outside the layers over a layer's lock (a read inside a section) is
// handed out but never registered. dropLayer(S) discards the layer's
// changes; the lower states are left as they were.
//
// Thread safety: each page map has its own reader-writer lock, and no two are
// held at once; no map lock is held while a lock is built or read from
// storage, nor while the recycler is called. commit, invalidate and the layer
// operations run while the prefix's fixture is held exclusively; lookups,
// cleanup and flushDirty may run on several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/cache/BoundaryLock.hpp"
#include "core/memory/cache/DP_Lock.hpp"
#include "core/memory/cache/DirtyCache.hpp"
#include "core/memory/cache/PageMap.hpp"
#include "core/memory/cache/PageVersions.hpp"
#include "core/memory/cache/WideLock.hpp"

namespace kvl {

class BaseStorage;
class CacheRecycler;
class ProcessTimer;

class PrefixCache {
public:
  // More boundary entries than this are dropped at commit.
  static constexpr std::size_t kMaxBoundaryEntries = 512;

  PrefixCache(BaseStorage& storage, CacheRecycler* recycler, std::atomic<std::uint64_t>* dirty_meter);
  PrefixCache(const PrefixCache&) = delete;
  PrefixCache& operator=(const PrefixCache&) = delete;
  ~PrefixCache();

  // The state a writer writes below its atomic sections; 0 (the default)
  // for the cache of a read-only prefix or of a view. Storage may hold that
  // state in part (pages written back early) and is written again there: a
  // read of it is no version to keep, since it would be found again after
  // later writes to the state, once their locks are gone.
  void setWritingState(std::uint32_t state) noexcept {
    m_writing_state.store(state, std::memory_order_relaxed);
    m_versions.setWritingState(state);
  }
  // True when a read of storage at `state` may be kept in the cache.
  bool isSettled(std::uint32_t state) const noexcept {
    const std::uint32_t writing = m_writing_state.load(std::memory_order_relaxed);
    return writing == 0 || state < writing;
  }
  std::uint64_t getPageSize() const noexcept { return m_page_size; }
  std::uint32_t getPageShift() const noexcept { return m_page_shift; }
  CacheRecycler* getRecycler() const noexcept { return m_recycler; }

  // The lock of the page's newest version at or below `state`, or null;
  // `found_state` is that version's state (set whenever an entry exists).
  // `page_agreed`, when given, becomes true when the page has a version of
  // exactly `state` whose holders this call brought to agree over the whole
  // page: agree over a range within the page then has nothing to do (only a
  // conflict it found is left to report, checkConflict). A non-null `own`
  // is the page map's lock of exactly `state`, just looked up
  // (findPageToRead): it stands for the map's answer.
  std::shared_ptr<DP_Lock> findPage(std::uint64_t page, std::uint32_t state, AccessFlags access,
                                    std::uint32_t& found_state, bool* page_agreed = nullptr,
                                    std::shared_ptr<DP_Lock> own = nullptr);
  // A read (outside atomic sections) of [address, address + size) within
  // one page at `state` served by a cached page lock as it is: its page
  // shows no newer version, no live range lock contains the range (findOwner
  // finds none) and no holders need to agree (see agree). What findPage,
  // findOwner and agree would answer, in one lookup of the page map and one
  // of the page versions; null when the request needs them (the caller then
  // asks them). `own`, when given, becomes the page lock of `state` itself
  // when that is what the map holds (a writer's, which this read does not
  // serve): findPage takes it as its lookup's answer. `whole`, when given,
  // becomes true when the lock returned serves every read within the page
  // so until holderGeneration() changes (PrefixImpl's kept pages).
  std::shared_ptr<DP_Lock> findPageToRead(std::uint64_t address, std::uint64_t size, std::uint32_t state,
                                          std::shared_ptr<DP_Lock>* own = nullptr, bool* whole = nullptr);
  // With `read`, the lock reads storage at `read_state`; a non-zero
  // `newest_state` then lays over it what live locks hold of its pages as of
  // that state (see overlay). Without `keep` the lock is handed out but not
  // registered: a read of a version that is still being written (written
  // back early in the open state) would be found again after later writes
  // to that version, once their locks are gone.
  std::shared_ptr<DP_Lock> createPage(std::uint64_t page, std::uint32_t read_state, std::uint32_t own_state,
                                      AccessFlags access, std::shared_ptr<PageLock> diff_base,
                                      std::uint32_t newest_state = 0, bool keep = true);
  std::shared_ptr<DP_Lock> copyPage(const std::shared_ptr<DP_Lock>& source, std::uint32_t state, AccessFlags access);

  // The boundary lock of exactly [address, address + size), which starts in
  // `first_page` and ends in the next page; null when the caller must supply
  // the two page locks first (or, for a write, make page versions at the
  // state first).
  std::shared_ptr<BoundaryLock> findBoundary(std::uint64_t first_page, std::uint64_t address, std::uint64_t size,
                                             std::uint32_t state, AccessFlags access, std::uint32_t& found_state,
                                             const std::shared_ptr<DP_Lock>& first_lock,
                                             const std::shared_ptr<DP_Lock>& second_lock);
  // The same for a range starting inside `first_page` and ending two or more
  // pages later: its parts are the page lock of the first page and the wide
  // lock of the rest, which the caller always supplies.
  std::shared_ptr<BoundaryLock> findSpan(std::uint64_t first_page, std::uint64_t address, std::uint64_t size,
                                         std::uint32_t state, AccessFlags access, std::uint32_t& found_state,
                                         const std::shared_ptr<DP_Lock>& first_lock,
                                         const std::shared_ptr<WideLock>& rest_lock);
  std::shared_ptr<BoundaryLock> copyBoundary(std::uint64_t address, std::uint64_t size,
                                             const BoundaryLock& source, std::shared_ptr<DP_Lock> first_lock,
                                             std::shared_ptr<DP_Lock> second_lock, std::uint32_t state,
                                             AccessFlags access);

  // Wide range [first_page, end_page) of `size` bytes from the first page's
  // start. The answer is (retry, lock): (true, null) asks the caller to
  // supply the residual page lock (of end_page - 1) and ask again.
  std::pair<bool, std::shared_ptr<WideLock>> findRange(std::uint64_t first_page, std::uint64_t end_page,
                                                       std::uint64_t size, std::uint32_t state,
                                                       AccessFlags access, std::uint32_t& found_state,
                                                       const std::shared_ptr<DP_Lock>& residual);
  std::shared_ptr<WideLock> createRange(std::uint64_t first_page, std::uint64_t size, std::uint32_t read_state,
                                        std::uint32_t own_state, AccessFlags access,
                                        std::shared_ptr<DP_Lock> residual, std::shared_ptr<PageLock> diff_base,
                                        std::uint32_t newest_state = 0, bool keep = true);
  std::shared_ptr<WideLock> copyRange(const std::shared_ptr<WideLock>& source, std::uint32_t state,
                                      AccessFlags access, std::shared_ptr<DP_Lock> residual);

  // A snapshot view borrows a lock of its prefix's cache (or keeps one it
  // built) under (page, state) of its own maps.
  void insertPage(std::uint64_t page, std::uint32_t state, const std::shared_ptr<DP_Lock>& lock);
  void insertRange(std::uint64_t first_page, std::uint32_t state, const std::shared_ptr<WideLock>& lock);

  // A live range lock (wide or boundary) that holds [address, address + size)
  // as of `state` (for a write, written at `state` itself): mappings of part
  // of a range mapped whole share its buffer. Null when there is none.
  std::shared_ptr<PageLock> findOwner(std::uint64_t address, std::uint64_t size, std::uint32_t state,
                                      AccessFlags access);
  // Lays over a lock just read from storage the bytes of its pages' newest
  // versions at or below `state` that live locks hold and have not written
  // back.
  // A lock handed out for writing at `state` becomes the latest holder of the
  // version: its bytes win where holders overlap (see reconcile).
  void noteWriter(const std::shared_ptr<PageLock>& lock, std::uint32_t state);
  // True when live locks hold the page's newest version at or below
  // `state`: a read that storage cannot serve (the version was written at a
  // state not written back yet, as below an open section) starts from zeros
  // and takes its bytes from them (overlay).
  bool isHeld(std::uint64_t page, std::uint32_t state) const { return m_versions.isHeld(page, state); }
  // True when the lock must not be registered: it shows an open section's
  // changes, or versions newer than its own state.
  bool overlay(DP_Lock& lock, std::uint32_t state);

  // Brings the holders of every page of the range, as of `state`, to the
  // same bytes (see reconcile): a mapping then shows every byte written
  // through any mapping before it was made.
  void agree(std::uint64_t address, std::uint64_t size, std::uint32_t state);
  // Brings the holders of every page version to the same bytes, then
  // checkConflict.
  void settle();
  // Throws InputException, once, when holders were found to have changed the
  // same bytes since they last agreed (see reconcile). Asked at every
  // mapping: the usual answer, no conflict, is one load here.
  void checkConflict() {
    if (m_conflict.load(std::memory_order_relaxed)) reportConflict();
  }

  // Removes the entries of exactly `state` of the range's first page (page
  // map for a range within one page, wide map otherwise).
  void eraseLock(std::uint64_t address, std::uint64_t size, std::uint32_t state);

  void commit(ProcessTimer* parent);
  // Boundary locks copied back, wide locks' partial pages handed to their
  // residual page locks (before an atomic layer opens).
  void flushBoundary();
  std::uint64_t flushDirty(std::uint64_t limit);
  std::uint64_t getDirtySize() const;
  // (dirty pages, dirty pages that have a diff base); a wide lock counts one
  // per page.
  std::pair<std::uint64_t, std::uint64_t> getCoWStats() const;
  void invalidate(std::uint64_t page, std::uint32_t state);
  void clearBoundary();
  void cleanup(std::uint32_t state);
  // After a commit (or a refresh), at the new state: the locks built over
  // an older version since the last one that now stand at a committed state
  // let go of it (releaseDiffBaseLock), the recycler too, then cleanup over
  // the pages given a map entry or a version since the last one. Otherwise
  // superseded versions, page versions, agreed bytes and expired entries
  // pile up commit after commit up to the cache size, or past it: the
  // recycler asks for cleanup only when it is full, counts no page versions,
  // and cannot evict a version that a newer one holds. Costs what changed
  // since the last one.
  void cleanupNoted(std::uint32_t state);

  // The prefix (or view) closes: the recycler lets go of the locks this
  // cache built, which are then kept only by those still holding them (the
  // locks stay in the maps for those).
  void releaseRecycled();

  void pushLayer(std::uint32_t state);
  void mergeLayer(std::uint32_t state, std::uint32_t target_state, std::vector<std::shared_ptr<PageLock>>& out);
  void dropLayer(std::uint32_t state);
  std::size_t getLayerCount() const;

  // Changes with everything after which a kept read mapping may differ from
  // a new one (Prefix::getMappingGeneration): the page versions' changes,
  // and every commit, boundary clear, lock erased and layer step here.
  const std::atomic<std::uint64_t>& mappingGeneration() const noexcept { return m_versions.generation(); }
  // Prefix::pageChangesSince: the page versions' changes of pages alone,
  // in bytes.
  bool pageChangesSince(std::uint64_t since, std::uint64_t now,
                        const std::function<void(std::uint64_t begin, std::uint64_t end)>& visit) const {
    return m_versions.pageChangesSince(since, now, [&](std::uint64_t first, std::uint64_t end) {
      visit(first << m_page_shift, end << m_page_shift);
    });
  }
  // Changes with every free noted and with everything above but the page
  // versions' own changes (Prefix::getSizeGeneration).
  const std::atomic<std::uint64_t>& sizeGeneration() const noexcept { return m_size_generation; }
  void noteFree() noexcept { m_size_generation.fetch_add(1, std::memory_order_acq_rel); }

  // What a writer's page lock mapped again without a lookup rests on
  // (PrefixImpl's kept pages): see PageVersions::holderGeneration and
  // soleHolder.
  const std::atomic<std::uint64_t>& holderGeneration() const noexcept { return m_versions.holderGeneration(); }
  bool soleHolder(std::uint64_t page, std::uint32_t state, const PageLock* lock) const {
    return m_versions.soleHolder(page, state, lock);
  }
  // True when a read boundary lock that findBoundary just answered for a
  // read at `state` (outside atomic sections), its version `found`, would
  // be its answer again, with nothing to agree on, until holderGeneration()
  // changes: the version is settled (see setWritingState), so the lock stays
  // in the boundary map while held, and its pages show no version past it
  // and no holders to reconcile (PageVersions::servesCopy).
  bool servesBoundaryRead(const BoundaryLock& lock, std::uint32_t found, std::uint32_t state) const;

  // For tests and statistics.
  std::size_t getBoundaryMapSize() const { return m_boundary_map.size(); }
  const DirtyCache& getPageDirtyCache() const noexcept { return m_page_dirty; }
  const DirtyCache& getWideDirtyCache() const noexcept { return m_wide_dirty; }

private:
  // A lock found in the cache was used: the recycler notes it (without a
  // reference of the base type when the lock is in its lists already).
  template <typename Lock>
  void noteUse(const std::shared_ptr<Lock>& lock);
  // A change after which kept mappings and kept allocation sizes may be
  // outdated (both generations advance).
  void advanceGenerations() noexcept {
    m_versions.advance();
    m_size_generation.fetch_add(1, std::memory_order_acq_rel);
  }
  struct AtomicLayer {
    std::uint32_t state = 0;
    std::vector<std::shared_ptr<DP_Lock>> pages;
    std::vector<std::shared_ptr<WideLock>> wides;
    std::vector<std::shared_ptr<BoundaryLock>> boundaries;
  };

  std::shared_ptr<BoundaryLock> findBoundaryImpl(std::uint64_t first_page, std::uint64_t address,
                                                 std::uint64_t size, std::uint32_t state, AccessFlags access,
                                                 std::uint32_t& found_state, std::shared_ptr<DP_Lock> first_lock,
                                                 std::shared_ptr<DP_Lock> second_lock, bool look_up_pages);
  std::shared_ptr<BoundaryLock> addBoundary(std::uint64_t first_page, std::uint32_t state,
                                            std::shared_ptr<BoundaryLock> lock);
  void registerPage(const std::shared_ptr<DP_Lock>& lock);
  void registerRange(const std::shared_ptr<WideLock>& lock);
  // Brings every live lock holding the page's version of `state` to the same
  // bytes, the later holder winning where two overlap (see PageVersions), so
  // that any of them may be read or written back; reconcileAll does so for
  // every version with several holders.
  void reconcile(std::uint64_t page, std::uint32_t state);
  // The same with the holders that need it (PageVersions::holdersToReconcile).
  void reconcileHolders(std::uint64_t page, std::uint32_t state,
                        const std::vector<std::shared_ptr<PageLock>>& holders);
  void reconcileAll();
  // A lock handed out for writing at `state` (a version of that state found
  // in the cache, also one built by a read) holds that version.
  void holdVersion(const std::shared_ptr<PageLock>& lock, std::uint32_t state, bool range);
  // True when a lock rebuilt for an expired entry of `found_state` may be
  // kept under it: a writer's holder, or a read of a settled state (see
  // setWritingState).
  bool keepsRebuilt(const PageLock& lock, std::uint32_t found_state) const noexcept;
  // One past the last page the lock touches.
  std::uint64_t endPageOf(const PageLock& lock) const noexcept;
  // A write version of the lock's pages at `state`, which the lock holds;
  // `range` for boundary and wide locks.
  void noteVersion(const std::shared_ptr<PageLock>& lock, std::uint32_t state, bool range);
  AtomicLayer& topLayer();
  // `state`, or the state below the outermost open layer when lower.
  std::uint32_t belowLayers(std::uint32_t state) const;
  // The lock was built over an older version (its diff base lock): listed
  // for cleanupNoted.
  void noteBased(const std::shared_ptr<DP_Lock>& lock);
  // Removes the versions at `state` of every page the layer's locks touch.
  void forgetVersions(const AtomicLayer& layer, std::uint32_t state);
  // No other holder than the caller's reference (and the recycler's), clean
  // and not shared with a snapshot view.
  static bool movableInPlace(const PageLock& lock, long use_count) noexcept;
  // A lock outside the atomic layers built over a layer's page lock (a read
  // inside a section): it is handed out but never registered, since its part
  // may be folded into another version, or dropped, when the section ends.
  static bool restsOnLayer(const PageLock& lock, const PageLock* part_a, const PageLock* part_b) noexcept;
  // Folds a layer lock re-keyed to `state` into the map; the live lock at
  // exactly that state that absorbed it, or null when it now stands there.
  template <typename Lock>
  std::shared_ptr<Lock> mergeInto(PageMap<Lock>& map, const std::shared_ptr<Lock>& lock, std::uint32_t state);

  std::uint64_t m_page_size;
  std::uint32_t m_page_shift;
  std::uint64_t m_offset_mask;
  BaseStorage* m_storage;
  DirtyCache m_page_dirty;
  DirtyCache m_wide_dirty;
  StorageContext m_page_context;
  StorageContext m_wide_context;
  PageMap<DP_Lock> m_page_map;
  PageMap<BoundaryLock> m_boundary_map;
  PageMap<WideLock> m_wide_map;
  PageVersions m_versions;
  std::atomic<std::uint64_t> m_size_generation{0};
  std::atomic<std::uint32_t> m_writing_state{0};
  // Set by reconcile when two holders changed a byte since they last agreed
  // (the first such address kept for the message).
  std::atomic<bool> m_conflict{false};
  // checkConflict's throw, apart from its callers' code.
  [[gnu::noinline, gnu::cold]] void reportConflict();
  std::atomic<std::uint64_t> m_conflict_address{0};
  CacheRecycler* m_recycler;
  // Guards the layer stack against a reader appending to the top layer while
  // the section's own thread does.
  mutable std::mutex m_layers_mutex;
  std::vector<AtomicLayer> m_layers;
  // Locks built over an older version since the last commit, or before it
  // in a layer still open (noteBased).
  std::mutex m_based_mutex;
  std::vector<std::weak_ptr<DP_Lock>> m_based;
};

}  // namespace kvl

// PrefixImpl: the Prefix of an open prefix file, over its storage and its own
// page cache (PrefixCache).
//
// State numbers: a read/write prefix works at the state after its last
// committed one (a new prefix whose storage reports 0 works at 1); each
// commit that writes anything raises it by one. A read-only prefix is at the
// last state it loaded and moves on with every refresh that applies news.
// Each open atomic section raises the state by one more; getStateNum takes
// the open sections off again, so it reports the state from before the
// outermost one (minus one more, for a writer, when asked for the finalized
// state: the last committed one).
//
// mapRange(address, size, access) maps at the current state S:
//   - a range within one page: the page's lock (`read` added unless the
//     request covers the whole page);
//   - a range across one page boundary: a boundary lock over the two pages'
//     locks;
//   - a range of several pages from a page boundary: a wide lock (its
//     partial last page, if any, handed over through the page lock of that
//     page, the residual);
//   - a range of three or more pages starting inside a page: a boundary lock
//     over the first page's lock and the wide lock of the rest.
// A read finds the newest version at or below S, or reads one from storage
// at the newest state the storage has for it. A read within one page whose
// cached page lock needs no more than that (no newer version, no range lock
// holding the bytes, no holders to reconcile: PrefixCache::findPageToRead)
// is answered from two lookups; a read within one page or across one
// boundary mapped again at S, from the locks kept (see KeptPage), without
// any. A write at S uses the version
// of exactly S or makes it: an older version is copied (or, when nobody else
// holds it, moved to S in place); a page never written starts zero-filled.
// Inside an atomic section writes make versions in the section's layer;
// reads make ordinary locks at the lower states.
//
// Atomic sections: beginAtomic opens a layer at S + 1; endAtomic merges it
// into the state below, cancelAtomic drops it.
//
// Snapshots: getSnapshot(n) is a read-only view at state n, which must lie in
// [1, S) for a writer and [1, S] for a reader (S without the open sections);
// without n, the last committed state of a writer ("Unable to create
// snapshot, no data transaction yet" before the first commit) or S of a
// reader. The view shares this prefix's cache and storage and keeps both
// alive.
//
// Thread safety: no lock of its own. The workspace calls commit, close,
// refresh and the atomic operations with the fixture held exclusively, and
// mapRange from mutations holding it shared or from readers; the page cache
// makes concurrent mapRange, cleanup and flushDirty safe among themselves.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/memory/cache/Prefix.hpp"

namespace kvl {

class BaseStorage;
class BoundaryLock;
class CacheRecycler;
class DP_Lock;
class PrefixCache;
class WideLock;

class PrefixImpl final : public Prefix {
public:
  PrefixImpl(std::string name, std::atomic<std::uint64_t>* dirty_meter, CacheRecycler* recycler,
             std::shared_ptr<BaseStorage> storage);
  ~PrefixImpl() override;

  MemLock mapRange(std::uint64_t address, std::uint64_t size, AccessFlags access) override;
  std::uint64_t getPageSize() const override { return m_page_size; }
  std::uint32_t getStateNum(bool finalized) const override;
  std::uint32_t commit(ProcessTimer* parent) override;
  void close(ProcessTimer* parent) override;
  std::int64_t getLastUpdated() const override;
  bool beginRefresh() override;
  std::uint64_t completeRefresh() override;
  AccessType getAccessType() const override;
  BaseStorage* getStorage() const override { return m_storage_ptr; }
  std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t> state_num) const override;
  std::uint64_t getDirtySize() const override;
  void beginAtomic() override;
  void endAtomic() override;
  void cancelAtomic() override;
  void cleanup(bool) override;
  std::uint64_t flushDirty(std::uint64_t limit) override;
  void getStats(const StatsCallback& callback) const override;
  const std::atomic<std::uint64_t>* getMappingGeneration() const noexcept override;
  const std::atomic<std::uint64_t>* getSizeGeneration() const noexcept override;
  bool pageChangesSince(std::uint64_t since, std::uint64_t now,
                        const std::function<void(std::uint64_t begin, std::uint64_t end)>& visit) const override;
  void noteFree() noexcept override;

  PrefixCache& getCache() const noexcept { return *m_cache; }

private:
  // The holders of the requested bytes agree before they are handed out
  // (see PrefixCache::agree); a conflict found is thrown.
  void agree(std::uint64_t address, std::uint64_t size, std::uint32_t state);
  // `page_agreed` as PrefixCache::findPage sets it, for the lock returned;
  // `own` as findPage takes it.
  std::shared_ptr<DP_Lock> mapPage(std::uint64_t page, std::uint32_t state, AccessFlags access,
                                   bool* page_agreed = nullptr, std::shared_ptr<DP_Lock> own = nullptr);
  // The access and the storage state of a read of pages [first_page,
  // end_page) at `state` that no cached lock serves as it is: the newest
  // mutation storage holds of them. A page the storage lacks while live locks
  // hold its version (written at the state below an open section, or at the
  // writing state under a cache that has not written it back) reads as zeros
  // under their bytes (`create`, see PrefixCache::overlay); such a read is no
  // version to keep (`keep` false). A page neither holds is the storage's
  // error.
  std::uint32_t readMutation(std::uint64_t first_page, std::uint64_t end_page, std::uint32_t state,
                             AccessFlags& access, bool& keep);
  // The lock a range across a page boundary rests on for that page: the
  // page's lock, or a wide lock holding the whole page.
  std::shared_ptr<DP_Lock> mapPart(std::uint64_t page, std::uint32_t state, AccessFlags access);
  // `found_state`, when given, becomes the state of the version the lock
  // holds (as PrefixCache::findBoundary sets it).
  std::shared_ptr<BoundaryLock> mapBoundaryRange(std::uint64_t first_page, std::uint64_t address,
                                                 std::uint64_t size, std::uint32_t state, AccessFlags access,
                                                 std::uint32_t* found_state = nullptr);
  std::shared_ptr<BoundaryLock> mapSpanRange(std::uint64_t first_page, std::uint64_t last_page,
                                             std::uint64_t address, std::uint64_t size, std::uint32_t state,
                                             AccessFlags access);
  // [first_page, end_page) of `size` bytes from the first page's start.
  std::shared_ptr<WideLock> mapWideRange(std::uint64_t first_page, std::uint64_t end_page, std::uint64_t size,
                                         std::uint32_t state, AccessFlags access);

  std::shared_ptr<BaseStorage> m_storage;
  BaseStorage* m_storage_ptr;
  AccessType m_access;
  std::uint64_t m_page_size;
  std::uint32_t m_page_shift;
  std::uint32_t m_state_num;
  // Shared with the snapshot views, which must not see it go first.
  std::shared_ptr<PrefixCache> m_cache;
  std::uint32_t m_atomic_depth = 0;

  // Kept mappings: locks the full path answered at the current state that
  // it would answer again, as they are and with nothing to agree on, until
  // the page versions' holder generation changes (PageVersions::
  // holderGeneration: every version noted, every holder listed anew or
  // dropped, every erase, clean-up and layer step, every commit):
  //   - a writer's page locks of its own state found with no other holder
  //     and no range over them (PageVersions::soleHolder), for plain reads
  //     and writes within the page;
  //   - page locks of an older version that a read within the page found to
  //     serve it as they are, with no range holder reaching into the page
  //     (PageVersions::servesRead), for reads within the page only;
  //   - read boundary locks of a settled version that findBoundary answered
  //     with nothing past them on their pages (PrefixCache::
  //     servesBoundaryRead), for reads of exactly their range.
  // A range so mapped again takes the kept lock without a lookup, the lock
  // noted as used as a lookup notes it. Only outside atomic sections. Pages
  // are direct-mapped by page number, boundaries by their first page. The
  // entries go at commit, close, refresh, cleanup and every atomic section
  // step (their references would keep locks the cache lets go of); a write
  // first lets go of the kept reads over its pages, so that the locks it
  // may move to the new state in place are not held here. mapRange may run
  // concurrently: the table's flag is taken without waiting by the lookups
  // (when taken, the full path runs) and with waiting by the changes.
  struct KeptPage {
    std::uint64_t page = ~std::uint64_t{0};
    std::uint64_t generation = 0;
    std::uint32_t state = 0;
    // A read lock of an older version: it serves no write.
    bool reads_only = false;
    std::shared_ptr<DP_Lock> lock;
  };
  struct KeptBoundary {
    std::uint64_t address = ~std::uint64_t{0};
    std::uint64_t size = 0;
    std::uint64_t generation = 0;
    std::uint32_t state = 0;
    std::shared_ptr<BoundaryLock> lock;
  };
  static constexpr std::size_t kKeptPages = 256;
  static constexpr std::size_t kKeptBoundaries = 256;
  // mapRange past its kept pages (the access and the facts mapRange worked
  // out given): apart, so that the usual mapping, a kept page found again,
  // runs through a short function.
  [[gnu::noinline]] MemLock mapUnkept(std::uint64_t address, std::uint64_t size, AccessFlags access,
                                      std::uint32_t state, std::uint64_t first_page, bool in_page, bool plain_read);
  // Whether a mapping within one page with this access (the state's own
  // flags added) may be kept and found again: a writer's plain read or write
  // outside atomic sections.
  bool keepsPage(AccessFlags access) const noexcept {
    return m_access == AccessType::READ_WRITE && m_atomic_depth == 0 &&
           (access.value() & ~(AccessOptions::read | AccessOptions::write).value()) == 0;
  }
  std::shared_ptr<DP_Lock> findKept(std::uint64_t page, std::uint32_t state, bool write);
  std::shared_ptr<BoundaryLock> findKeptBoundary(std::uint64_t address, std::uint64_t size, std::uint32_t state);
  void keepPage(std::uint64_t page, std::uint32_t state, const std::shared_ptr<DP_Lock>& lock);
  void keepRead(std::uint64_t page, std::uint32_t state, std::uint64_t generation,
                const std::shared_ptr<DP_Lock>& lock);
  // Puts `lock` in its page's slot (the busy flag taken; skipped when
  // another thread holds it); `readsOnly` entries serve reads alone.
  void storeKeptPage(std::uint64_t page, std::uint32_t state, std::uint64_t generation,
                     const std::shared_ptr<DP_Lock>& lock, bool readsOnly);
  void keepBoundary(std::uint64_t address, std::uint64_t size, std::uint32_t state, std::uint64_t generation,
                    const std::shared_ptr<BoundaryLock>& lock);
  // Lets go of the kept read locks (pages of an older version, boundaries)
  // over pages [first, last].
  void dropKeptReads(std::uint64_t first, std::uint64_t last);
  void clearKeptPages() noexcept;
  // Marks a slot set (pages first, then boundaries): a clear visits the set
  // ones only. Under the flag.
  void markKept(std::size_t slot) noexcept { m_kept_used[slot / 64] |= std::uint64_t{1} << (slot % 64); }
  std::array<KeptPage, kKeptPages> m_kept_pages;
  std::array<KeptBoundary, kKeptBoundaries> m_kept_boundaries;
  std::array<std::uint64_t, (kKeptPages + kKeptBoundaries) / 64> m_kept_used{};
  std::atomic<bool> m_kept_busy{false};
  // Set when a read lock was kept since the last clear: writes then look
  // for kept reads over their pages. Read without the flag.
  std::atomic<bool> m_kept_reads{false};
};

}  // namespace kvl

// PageVersions: the one answer of a page cache to "which cached bytes hold
// page P as of state S". Every lock kind (page, boundary, span, wide) asks it
// before it serves a cached version, and every new content of a page is
// noted in it, whatever lock kind or first page holds that content.
//
// For each page it keeps the states at which the page got a new content that
// cached locks may predate: a write version (a lock built, copied or moved to
// a state for writing, in or outside an atomic section) or news of another
// process (invalidate). A cached lock that holds the page as of state s can
// serve a request at state S only when the page has no version in (s, S]
// (unchangedSince); otherwise a newer content exists, in another lock, in
// storage or in another process's commit.
//
// Each version also lists its holders, oldest first: the live locks written
// at that state over the page. Range holders (boundary and wide locks) come
// after the page locks they rest on, and their bytes are newer than those
// parts' until they write back. ownerOf finds the range holder whose range
// contains a request, so that a mapping of part of a range mapped whole
// shares that range's buffer instead of reading a stale page; overlay lays the
// holders' bytes over a lock just read from storage, which cannot hold the
// changes not written back yet. A version also keeps the page's bytes as its
// holders last agreed on them (PrefixCache::reconcile), from which the bytes
// written through each holder since are told. A version older than the state
// the owner writes is settled: the commit that ended its state reconciled its
// holders, and nothing writes through them after it, so they are not compared
// again.
//
// Invariants: a page's versions are sorted by state, at most one per state;
// an owner listed at (page, s) covers the page; m_shared_versions holds the
// versions listing two holders or more and m_shared their number,
// m_range_holders counts the range holders listed (expired ones included).
// With neither, a mapping has nothing to reconcile and no range owner to
// share: the counts let it skip those lookups.
//
// The generation counts the changes that may make a kept read mapping differ
// from a new one (Prefix::getMappingGeneration): every version noted, every
// page lock listed anew as a holder, every holder dropped, every erase,
// cleanup and clear, and what the page cache adds with advance(). A range
// holder listed anew holds the bytes of one record (or of a part of one),
// which no page lock kept for another record shows, and a holder listed
// again (made the latest, noteWriter) changes only which bytes win a
// conflict: neither counts. A version or page lock noted over some pages
// changes what a mapping of those pages shows and of no other: the last
// such changes are remembered with their pages (pageChangesSince), so that
// an owner of kept mappings lets go of the mappings of those pages only
// (the first write of a page in a new state comes every few dozen item
// sets of a large collection, whose index's kept node mappings would all
// go with it).
//
// Thread safety: a reader-writer spin lock, held shared by the queries and
// exclusively by the changes, never while a lock is built or called.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/memory/cache/PageHashMap.hpp"
#include "core/utils/SpinSharedMutex.hpp"

namespace kvl {

class PageLock;

class PageVersions {
public:
  explicit PageVersions(std::uint32_t page_shift) noexcept : m_page_shift(page_shift) {}
  PageVersions(const PageVersions&) = delete;
  PageVersions& operator=(const PageVersions&) = delete;

  // Pages [first, end) got a new content at `state`, held by `holder` (may be
  // null), a range lock when `range`.
  void note(std::uint64_t first, std::uint64_t end, std::uint32_t state, const std::shared_ptr<PageLock>& holder,
            bool range);
  // True when no page of [first, end) has a version in (since, state]. With
  // `copy`, a cached lock of version `since` that is no holder of it (a read
  // of the range), also false when a page's version `since` has a live
  // holder: written while the copy was cached, it may hold newer bytes.
  bool unchangedSince(std::uint64_t first, std::uint64_t end, std::uint32_t since, std::uint32_t state,
                      const PageLock* copy = nullptr) const;
  // A live owner of the newest version at or below `state` of the range's
  // first page that contains [address, address + size) and whose pages did
  // not change since; with `exact`, only a version of `state` itself counts.
  // Null when there is none.
  std::shared_ptr<PageLock> ownerOf(std::uint64_t address, std::uint64_t size, std::uint32_t state,
                                    bool exact) const;
  // Copies into `lock`, for each of its pages, the bytes that the live
  // holders of the page's newest version at or below `state` hold (oldest
  // holder first). The lock is not being used yet. True when a holder is
  // atomic while the lock is not: the lock then shows an open section's
  // changes and must not be kept beyond its user. `shown` becomes the newest
  // state of a version copied from (unchanged when none was).
  bool overlay(PageLock& lock, std::uint32_t state, std::uint32_t& shown) const;
  // The live holders, oldest first, of the page's version of exactly
  // `state`; empty when there are fewer than two (nothing to reconcile).
  std::vector<std::shared_ptr<PageLock>> sharedHolders(std::uint64_t page, std::uint32_t state) const;
  // The page's bytes as its holders of exactly `state` last agreed on them
  // (see PrefixCache::reconcile); empty when they never did.
  std::vector<std::byte> agreed(std::uint64_t page, std::uint32_t state) const;
  void setAgreed(std::uint64_t page, std::uint32_t state, std::vector<std::byte> bytes);
  // The live holders, as sharedHolders lists them, of the page's newest
  // version at or below `state` (with `exact`, of `state` itself; `found`
  // becomes its state) when they need reconciling: two or more that do not
  // all show, where they overlap the page, the bytes they last agreed on.
  // Empty otherwise (one lookup for a mapping's usual case: nothing written
  // through any holder since they agreed; a settled version, see
  // setWritingState). Only the bytes in [begin, end) are compared (a mapping
  // needs those to agree; the commit asks for all).
  std::vector<std::shared_ptr<PageLock>> holdersToReconcile(std::uint64_t page, std::uint32_t state, bool exact,
                                                            std::uint32_t& found, std::uint64_t begin = 0,
                                                            std::uint64_t end = ~std::uint64_t{0}) const;
  // holds(page, state, lock) and, when true, holdersToReconcile(page, state,
  // true, found) over the whole page into `holders`, in one lookup under one
  // lock (a writer mapping its own page version again, the usual case).
  // False, with `holders` empty, when the lock holds no version of exactly
  // `state`.
  bool holdsToReconcile(std::uint64_t page, std::uint32_t state, const PageLock* lock,
                        std::vector<std::shared_ptr<PageLock>>& holders) const;
  // True when a read of [address, address + size), which lies within `page`,
  // at `state` may take a cached lock of the page's version `found` as it is,
  // with no further lookup here: the page has no version in (found, state],
  // no range holder of its newest version at or below `state` may contain
  // the range (ownerOf finds none), and the holders of that version need no
  // reconciling (fewer than two, or settled). One lookup under the lock, for
  // a mapping's usual case; false sends the caller the long way, which
  // answers each question apart. Only a newest version at or below `state`
  // is judged here (false otherwise). `whole`, when given, becomes true when
  // the answer is yes for every range within the page (no range holder
  // reaches into it), as it stays until holderGeneration() changes.
  bool servesRead(std::uint64_t page, std::uint64_t address, std::uint64_t size, std::uint32_t found,
                  std::uint32_t state, bool* whole = nullptr) const;
  // True when a cached read copy of version `since` over pages [first, end)
  // (a boundary lock's staging copy, `copy`) serves a read at `state` as it
  // is, as it does until holderGeneration() changes: unchangedSince with
  // `copy` holds and no page's newest version has holders to reconcile (it
  // is at or below `state`, and not shared or settled).
  bool servesCopy(std::uint64_t first, std::uint64_t end, std::uint32_t since, std::uint32_t state,
                  const PageLock* copy) const;
  // Versions below `state` are settled: the state the owner writes is newer,
  // so their holders (locks written at a committed state) are no longer
  // written through (writable mappings are not used across a commit). Their
  // holders last agreed at that commit and show it still:
  // holdersToReconcile passes them over. 0, the default, settles none (the
  // cache of a read-only prefix or view, which says no state is written).
  void setWritingState(std::uint32_t state) noexcept { m_writing_state.store(state, std::memory_order_relaxed); }
  // False when no version lists two holders or more: sharedHolders and
  // sharedVersions are then empty. Read without the lock (a snapshot, as a
  // lookup's answer is).
  bool hasShared() const noexcept { return m_shared.load(std::memory_order_acquire) != 0; }
  // False when no version lists a range holder: ownerOf then finds none.
  bool hasRangeHolders() const noexcept { return m_range_holders.load(std::memory_order_acquire) != 0; }
  // (page, state) of every version listing two holders or more.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> sharedVersions() const;
  // The same for the versions not settled only (see setWritingState): the
  // ones whose holders may have been written through since they last agreed.
  // A commit asks for them; settled shared versions (pages that a range
  // lock and a page lock still hold from earlier states) pile up with what
  // is held and are not looked at.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> unsettledSharedVersions() const;
  // `lock` (moved to a newer state) no longer holds the versions of exactly
  // `state` of pages [first, end).
  void dropHolder(std::uint64_t first, std::uint64_t end, std::uint32_t state, const PageLock* lock);
  // True when `lock` is the latest holder of the page's version of exactly
  // `state`. `lock` is alive (the caller holds it), here and in holds and
  // holdsToReconcile: a holder is told by its address.
  bool isLatest(std::uint64_t page, std::uint32_t state, const PageLock* lock) const;
  // True when `lock` is a holder of the page's version of exactly `state`.
  bool holds(std::uint64_t page, std::uint32_t state, const PageLock* lock) const;
  // True when the page's newest version at or below `state` has a live
  // holder (overlay then lays its bytes over a lock read from storage).
  bool isHeld(std::uint64_t page, std::uint32_t state) const;
  // Removes the versions of exactly `state` of pages [first, end).
  void erase(std::uint64_t first, std::uint64_t end, std::uint32_t state);
  // Forgets, for each page, the versions older than its newest one at or
  // below `state` (queries come at the current state or above) and the
  // owners that are gone, and the agreed bytes of settled versions (nothing
  // compares them again, see setWritingState).
  void cleanup(std::uint32_t state);
  // The same for the pages noted since the last clean-up only: a commit
  // runs it, so that what each commit leaves (a version per page it wrote,
  // the agreed bytes of its shared ones) goes at a cost of what it changed,
  // without a walk over every page the prefix ever wrote.
  void cleanupNoted(std::uint32_t state);
  void clear();
  bool empty() const;

  const std::atomic<std::uint64_t>& generation() const noexcept { return m_generation; }
  // Counts a change the page cache makes around the versions (a lock dropped
  // from its maps, a layer step, a commit).
  void advance() noexcept {
    m_generation.fetch_add(1, std::memory_order_acq_rel);
    m_holder_generation.fetch_add(1, std::memory_order_acq_rel);
  }
  // Calls visit(first, end) for the pages [first, end) of every change the
  // generation counted in (since, now] and returns true when each of them
  // was a page's own (a version or a page lock noted over those pages only,
  // which no kept mapping of another page shows); false, having called
  // visit on some or none, when any was wider or is no longer remembered
  // (the last kPageChanges are). An owner of kept mappings that followed
  // the generation up to `since` then lets go of those of the pages visited
  // only, and of all of them on false.
  template <typename Visit>
  bool pageChangesSince(std::uint64_t since, std::uint64_t now, Visit&& visit) const {
    if (now < since || now - since > kPageChanges) return false;
    std::shared_lock<SpinSharedMutex> guard(m_lock);
    for (std::uint64_t generation = since + 1; generation <= now; ++generation) {
      const PageChange& change = m_page_changes[generation % kPageChanges];
      if (change.generation != generation) return false;
      visit(change.first, change.end);
    }
    return true;
  }
  // Counts what generation() counts and every range holder listed anew as
  // well: while it holds, a version found with one holder has no other and
  // no range over it owns a mapping (soleHolder).
  const std::atomic<std::uint64_t>& holderGeneration() const noexcept { return m_holder_generation; }
  // True when the page's version of exactly `state` has one live holder,
  // `lock`, a page lock, and a mapping of the page has nothing to reconcile
  // (one holder listed, or its agreed bytes set): ownerOf then finds no range
  // owner over the page at `state` and findPage changes nothing, until
  // holderGeneration() changes.
  bool soleHolder(std::uint64_t page, std::uint32_t state, const PageLock* lock) const;

private:
  struct Holder {
    std::weak_ptr<PageLock> lock;
    bool range;
    // The lock's range [begin, end), fixed for its life: ownerOf tells the
    // one range holder that contains a request without locking the others.
    std::uint64_t begin;
    std::uint64_t end;
    // The lock's address, for telling whether a live lock is this holder
    // without taking a reference (isHolder).
    const PageLock* raw;
    // True when `lock` is this holder. The caller keeps `lock` alive, so a
    // holder not expired at that address is that lock: one whose lock went,
    // and whose address `lock` took over, is expired.
    bool isHolder(const PageLock* lock) const noexcept { return raw == lock && !this->lock.expired(); }
  };
  struct Version {
    std::uint32_t state;
    std::vector<Holder> holders;
    // What the holders showed when they last agreed: a byte that a holder
    // shows otherwise was written through it since.
    std::vector<std::byte> agreed;
  };
  // A page keeps a version per state that wrote it until a clean-up, so its
  // versions live apart; the table's slot holds the summary below, which
  // answers most lookups (a smaller slot: fewer cache misses per mapping).
  using Versions = std::vector<Version>;

  // What a mapping asks of a page's newest version most often, kept beside
  // its versions so that the common answer (nothing newer than the lock in
  // hand, no range holder containing the request, nothing to reconcile)
  // needs no walk of the versions or their holders. Conservative: an
  // expired holder still counts until it is dropped.
  struct Newest {
    std::uint32_t state = 0;
    bool shared = false;
    // Range holders of the newest version reach into the page from before
    // it up to offset `head_end` and from offset `tail_begin` on past it
    // (0 and the page size when none does); `inner` when one lies within
    // the page, so the zones tell nothing.
    bool inner = false;
    std::uint32_t head_end = 0;
    std::uint32_t tail_begin = 0;
  };
  struct Page {
    Versions versions;
    Newest newest;
    // Listed in m_noted (once until the next clean-up).
    bool noted = false;
  };
  // The summary of a page's versions; `summarize` stores it, after every
  // change of the page's versions or holders, under the exclusive lock.
  Newest summaryOf(std::uint64_t page_number, const Versions& versions) const noexcept;
  void summarize(std::uint64_t page_number, Page& page) const noexcept {
    page.newest = summaryOf(page_number, page.versions);
  }
  // With the page's newest version at or below `state`: false when no range
  // holder of it can contain [address, address + size).
  bool mayOwn(std::uint64_t page_number, const Newest& newest, std::uint64_t address,
              std::uint64_t size) const noexcept;

  // The newest version at or below `state`, or null.
  static const Version* atOrBelow(const Versions& versions, std::uint32_t state) noexcept;
  bool unchangedSinceLocked(std::uint64_t first, std::uint64_t end, std::uint32_t since, std::uint32_t state,
                            const PageLock* copy = nullptr) const;

  // What a version adds to the counts: whether it is shared (it lists two
  // holders or more, expired ones included, and may need its holders
  // reconciled) and how many range holders it lists.
  struct Counts {
    bool shared;
    std::size_t ranges;
  };
  static Counts countsOf(const Version& version) noexcept {
    Counts counts{version.holders.size() >= 2, 0};
    for (const Holder& h : version.holders) counts.ranges += h.range ? 1 : 0;
    return counts;
  }
  static bool isShared(const Version& version) noexcept { return version.holders.size() >= 2; }
  // The live holders of a shared version, page locks first (empty when
  // fewer than two); under the lock.
  static std::vector<std::shared_ptr<PageLock>> liveHolders(const Version& version);
  // The version of exactly `state`, or null: found from the newest end, where
  // the versions a writer changes are (a page keeps a version per state that
  // wrote it, so a walk from the oldest grows with the history).
  static Version* exactly(Versions& versions, std::uint32_t state) noexcept;
  // Counts the change of the version (page, state) from `was` to `now`, or
  // its removal. Under the exclusive lock.
  void recount(std::uint64_t page, std::uint32_t state, const Counts& was) {
    recount(page, state, was, Counts{false, 0});
  }
  void recount(std::uint64_t page, std::uint32_t state, const Counts& was, const Counts& now);
  // holdersToReconcile of the page's entry; under the lock.
  std::vector<std::shared_ptr<PageLock>> holdersToReconcileLocked(std::uint64_t page, const Page& entry,
                                                                  std::uint32_t state, bool exact,
                                                                  std::uint32_t& found, std::uint64_t begin,
                                                                  std::uint64_t end) const;
  // cleanup of one page; under the exclusive lock.
  void cleanupPage(std::uint64_t page_number, Page& page, std::uint32_t state);

  // The changes of pages [first, end) alone that the generation counted
  // last, by generation modulo their number (pageChangesSince).
  static constexpr std::uint64_t kPageChanges = 64;
  struct PageChange {
    std::uint64_t generation = 0;
    std::uint64_t first = 0;
    std::uint64_t end = 0;
  };
  // advance() for a change of pages [first, end) alone; under the exclusive
  // lock.
  void advancePages(std::uint64_t first, std::uint64_t end) noexcept {
    m_holder_generation.fetch_add(1, std::memory_order_acq_rel);
    const std::uint64_t generation = m_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    m_page_changes[generation % kPageChanges] = PageChange{generation, first, end};
  }

  std::uint32_t m_page_shift;
  mutable SpinSharedMutex m_lock;
  PageChange m_page_changes[kPageChanges];
  PageHashMap<Page> m_pages;
  // The shared versions (isShared) as (state, page), so that
  // unsettledSharedVersions, asked at every commit, lists the unsettled ones
  // (the newest states) without a walk over every version of every page nor
  // over the settled shared ones.
  std::set<std::pair<std::uint32_t, std::uint64_t>> m_shared_versions;
  // The pages that got a version or a holder since the last clean-up
  // (cleanupNoted visits only these).
  std::vector<std::uint64_t> m_noted;
  // Their number, and that of range holders listed. Changed under the
  // exclusive lock, read without it.
  std::atomic<std::size_t> m_shared{0};
  std::atomic<std::size_t> m_range_holders{0};
  std::atomic<std::uint64_t> m_generation{0};
  std::atomic<std::uint64_t> m_holder_generation{0};
  std::atomic<std::uint32_t> m_writing_state{0};

  bool isSettled(std::uint32_t state) const noexcept {
    return state < m_writing_state.load(std::memory_order_relaxed);
  }
};

}  // namespace kvl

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
// written through each holder since are told.
//
// Invariants: a page's versions are sorted by state, at most one per state;
// an owner listed at (page, s) covers the page; m_shared counts the versions
// listing two holders or more.
//
// Thread safety: a reader-writer spin lock, held shared by the queries and
// exclusively by the changes, never while a lock is built or called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/memory/InlineVector.hpp"
#include "core/memory/PageHashMap.hpp"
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
  // The state of the page's newest version at or below `state`; 0 when none.
  std::uint32_t newestAtOrBelow(std::uint64_t page, std::uint32_t state) const;
  // (page, state) of every version listing two holders or more.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> sharedVersions() const;
  // `lock` (moved to a newer state) no longer holds the versions of exactly
  // `state` of pages [first, end).
  void dropHolder(std::uint64_t first, std::uint64_t end, std::uint32_t state, const PageLock* lock);
  // True when `lock` is the latest holder of the page's version of exactly
  // `state`.
  bool isLatest(std::uint64_t page, std::uint32_t state, const PageLock* lock) const;
  // True when `lock` is a holder of the page's version of exactly `state`.
  bool holds(std::uint64_t page, std::uint32_t state, const PageLock* lock) const;
  // Removes the versions of exactly `state` of pages [first, end).
  void erase(std::uint64_t first, std::uint64_t end, std::uint32_t state);
  // Forgets, for each page, the versions older than its newest one at or
  // below `state` (queries come at the current state or above) and the
  // owners that are gone.
  void cleanup(std::uint32_t state);
  void clear();
  bool empty() const;

private:
  struct Holder {
    std::weak_ptr<PageLock> lock;
    bool range;
  };
  struct Version {
    std::uint32_t state;
    std::vector<Holder> holders;
    // What the holders showed when they last agreed: a byte that a holder
    // shows otherwise was written through it since.
    std::vector<std::byte> agreed;
  };
  using Versions = InlineVector<Version>;

  // The newest version at or below `state`, or null.
  static const Version* atOrBelow(const Versions& versions, std::uint32_t state) noexcept;
  bool unchangedSinceLocked(std::uint64_t first, std::uint64_t end, std::uint32_t since, std::uint32_t state,
                            const PageLock* copy = nullptr) const;

  // A version listing two holders or more (expired ones included) may need
  // its holders reconciled.
  static bool isShared(const Version& version) noexcept { return version.holders.size() >= 2; }
  // Counts the change of a version that `was_shared` to `now`.
  void recount(bool was_shared, const Version& now) noexcept {
    m_shared = m_shared - (was_shared ? 1 : 0) + (isShared(now) ? 1 : 0);
  }

  std::uint32_t m_page_shift;
  mutable SpinSharedMutex m_lock;
  PageHashMap<Versions> m_pages;
  // Number of shared versions (isShared), so that sharedVersions needs no
  // walk when there are none.
  std::size_t m_shared = 0;
};

}  // namespace kvl

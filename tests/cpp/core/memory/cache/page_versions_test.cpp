#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/memory/cache/DP_Lock.hpp"
#include "core/memory/cache/DirtyCache.hpp"
#include "core/memory/cache/PageVersions.hpp"
#include "core/storage/BaseStorage.hpp"

namespace kvl {
namespace {

constexpr std::uint64_t kPage = 4096;
constexpr std::uint32_t kPageShift = 12;

std::uint32_t rounds(std::uint32_t fallback) {
  const char* text = std::getenv("KVL_TEST_ROUNDS");
  return text ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

// What PageVersions keeps, the plain way: per page, per state, the holders
// listed (expired ones included, until an operation drops them).
struct Model {
  struct Holder {
    std::weak_ptr<PageLock> lock;
    bool range;
  };
  std::map<std::uint64_t, std::map<std::uint32_t, std::vector<Holder>>> pages;
  // Pages noted since the last clean-up (erased ones included).
  std::set<std::uint64_t> noted;
  // Versions below it are settled (0: none is).
  std::uint32_t writing = 0;

  bool settled(std::uint32_t state) const { return state < writing; }

  static void dropExpiredOr(std::vector<Holder>& holders, const PageLock* lock) {
    std::erase_if(holders, [&](const Holder& h) {
      auto held = h.lock.lock();
      return !held || held.get() == lock;
    });
  }

  void note(std::uint64_t first, std::uint64_t end, std::uint32_t state, const std::shared_ptr<PageLock>& holder,
            bool range) {
    for (std::uint64_t page = first; page < end; ++page) {
      noted.insert(page);
      auto& holders = pages[page][state];
      if (!holder) continue;
      dropExpiredOr(holders, holder.get());
      holders.push_back(Holder{holder, range});
    }
  }
  void dropHolder(std::uint64_t first, std::uint64_t end, std::uint32_t state, const PageLock* lock) {
    for (std::uint64_t page = first; page < end; ++page) {
      auto it = pages.find(page);
      if (it == pages.end()) continue;
      auto v = it->second.find(state);
      if (v != it->second.end()) dropExpiredOr(v->second, lock);
    }
  }
  void erase(std::uint64_t first, std::uint64_t end, std::uint32_t state) {
    for (std::uint64_t page = first; page < end; ++page) {
      auto it = pages.find(page);
      if (it == pages.end()) continue;
      it->second.erase(state);
      if (it->second.empty()) pages.erase(it);
    }
  }
  static void cleanupPage(std::map<std::uint32_t, std::vector<Holder>>& versions, std::uint32_t state) {
    // Keep the newest version at or below `state` and all above it.
    auto keep = versions.upper_bound(state);
    if (keep != versions.begin()) --keep;
    versions.erase(versions.begin(), keep);
    for (auto& [s, holders] : versions) dropExpiredOr(holders, nullptr);
  }
  void cleanup(std::uint32_t state) {
    for (auto& [page, versions] : pages) cleanupPage(versions, state);
    noted.clear();
  }
  void cleanupNoted(std::uint32_t state) {
    for (std::uint64_t page : noted) {
      if (auto it = pages.find(page); it != pages.end()) cleanupPage(it->second, state);
    }
    noted.clear();
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>> shared() const {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
    for (const auto& [page, versions] : pages) {
      for (const auto& [state, holders] : versions) {
        if (holders.size() >= 2) out.emplace_back(page, state);
      }
    }
    return out;
  }
  // The newest version at or below `state` of the page, or null.
  const std::pair<const std::uint32_t, std::vector<Holder>>* atOrBelow(std::uint64_t page, std::uint32_t state) const {
    auto it = pages.find(page);
    if (it == pages.end()) return nullptr;
    auto v = it->second.upper_bound(state);
    if (v == it->second.begin()) return nullptr;
    return &*std::prev(v);
  }
  bool unchangedSince(std::uint64_t first, std::uint64_t end, std::uint32_t since, std::uint32_t state) const {
    for (std::uint64_t page = first; page < end; ++page) {
      const auto* v = atOrBelow(page, state);
      if (v && v->first > since) return false;
    }
    return true;
  }
  std::shared_ptr<PageLock> ownerOf(std::uint64_t address, std::uint64_t size, std::uint32_t state,
                                    bool exact) const {
    const auto* v = atOrBelow(address / kPage, state);
    if (!v || (exact && v->first != state)) return nullptr;
    for (auto h = v->second.rbegin(); h != v->second.rend(); ++h) {
      auto lock = h->lock.lock();
      if (!h->range || !lock || lock->getAddress() > address ||
          address + size > lock->getAddress() + lock->getSize()) {
        continue;
      }
      const std::uint64_t first = lock->getAddress() / kPage;
      const std::uint64_t end = (lock->getAddress() + lock->getSize() - 1) / kPage + 1;
      if (unchangedSince(first, end, v->first, state)) return lock;
    }
    return nullptr;
  }
  // `lock` (alive) is a holder of the page's version of exactly `state`, the
  // latest one with `latest`.
  bool holds(std::uint64_t page, std::uint32_t state, const PageLock* lock, bool latest = false) const {
    auto it = pages.find(page);
    if (it == pages.end()) return false;
    auto v = it->second.find(state);
    if (v == it->second.end() || v->second.empty()) return false;
    if (latest) return v->second.back().lock.lock().get() == lock;
    for (const Holder& h : v->second) {
      if (h.lock.lock().get() == lock) return true;
    }
    return false;
  }
  // With no agreement recorded: the live holders, page locks first, when
  // two or more and their version is not settled.
  std::vector<std::shared_ptr<PageLock>> toReconcile(std::uint64_t page, std::uint32_t state, bool exact) const {
    std::vector<std::shared_ptr<PageLock>> out;
    const auto* v = atOrBelow(page, state);
    if (!v || (exact && v->first != state) || v->second.size() < 2 || settled(v->first)) return out;
    for (bool range : {false, true}) {
      for (const Holder& h : v->second) {
        if (h.range != range) continue;
        if (auto lock = h.lock.lock()) out.push_back(std::move(lock));
      }
    }
    if (out.size() < 2) out.clear();
    return out;
  }
  // What a read of a page lock of version `found` relies on when
  // servesRead lets it skip the lookups: no newer version, no range owner,
  // nothing to reconcile.
  bool readServedAsIs(std::uint64_t address, std::uint64_t size, std::uint32_t found, std::uint32_t state) const {
    const std::uint64_t page = address / kPage;
    return unchangedSince(page, page + 1, found, state) && !ownerOf(address, size, state, false) &&
           toReconcile(page, state, false).empty() && toReconcile(page, found, true).empty();
  }
  // The plain case servesRead must answer yes to: the page's newest version
  // (if any) is at or below both states, lists no range holder, and is not
  // shared or settled.
  bool plainRead(std::uint64_t page, std::uint32_t found, std::uint32_t state) const {
    auto it = pages.find(page);
    if (it == pages.end() || it->second.empty()) return true;
    const auto& [newest, holders] = *it->second.rbegin();
    if (newest > state || newest > found) return false;
    for (const Holder& h : holders) {
      if (h.range) return false;
    }
    return holders.size() < 2 || settled(newest);
  }
  std::size_t rangeHolders() const {
    std::size_t n = 0;
    for (const auto& [page, versions] : pages) {
      for (const auto& [state, holders] : versions) {
        for (const Holder& h : holders) n += h.range ? 1 : 0;
      }
    }
    return n;
  }
};

// Random notes, holder drops, erasures and clean-ups (of every page, or of
// the pages noted since the last one, as a commit runs it) over a few pages and
// many states (versions pile up per page as a long history does), with
// holders expiring between operations (and new locks taking their
// addresses) and the state being written moving: the shared versions listed,
// the counts and summaries that let lookups skip work, a read's one-lookup
// answer and which live lock holds a version agree with the model after
// every step.
TEST(PageVersionsModel, SharedVersionsAndCountsFollowEveryChange) {
  Storage0 storage(kPage);
  std::atomic<std::uint64_t> meter{0};
  DirtyCache cache(kPage, &meter);
  StorageContext context{&cache, &storage};
  const std::uint32_t seeds = rounds(20);
  for (std::uint32_t seed = 0; seed < seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    PageVersions versions(kPageShift);
    Model model;
    // Each slot's lock is built in the slot's own bytes: a lock made after
    // the slot's last one went has that one's address, as an allocator may
    // hand it out again, while the versions may still list the one that
    // went (expired). Declared before the locks, which go first.
    struct Slot {
      alignas(DP_Lock) std::byte bytes[sizeof(DP_Lock)];
    };
    std::vector<Slot> slots(10);
    std::vector<std::shared_ptr<PageLock>> locks(10);
    auto pick = [&](std::uint64_t n) { return static_cast<std::uint64_t>(rng() % n); };
    // Locks 0-4 are page locks, 5-9 range locks: records of any size from
    // anywhere in a page, most crossing a page boundary or several.
    auto isRange = [](std::size_t i) { return i >= 5; };
    auto lockAt = [&](std::size_t i) {
      if (!locks[i]) {
        const std::uint64_t address = pick(6) * kPage + (isRange(i) ? pick(kPage) : 0);
        const std::uint64_t size = isRange(i) ? 1 + pick(3 * kPage) : kPage;
        locks[i] = std::shared_ptr<DP_Lock>(
            new (slots[i].bytes) DP_Lock(context, address, size, AccessFlags(AccessOptions::no_cow), 0, 0, nullptr),
            [](DP_Lock* lock) { lock->~DP_Lock(); });
      }
      return locks[i];
    };
    std::uint32_t top = 1;
    for (int step = 0; step < 600; ++step) {
      const std::uint64_t first = pick(6);
      const std::uint64_t end = first + 1 + pick(3);
      // Mostly recent states, now and then an old one.
      if (pick(8) == 0) ++top;
      // The owner writes the newest state, an older one (versions above it
      // are a section's), or says nothing (no version settled).
      if (pick(4) == 0) {
        const std::uint32_t writing = pick(4) == 0 ? 0 : static_cast<std::uint32_t>(1 + pick(top + 1));
        versions.setWritingState(writing);
        model.writing = writing;
      }
      const std::uint32_t state = pick(5) == 0 ? static_cast<std::uint32_t>(1 + pick(top)) : top;
      switch (pick(6)) {
        case 0:
        case 1: {
          const bool with_holder = pick(5) != 0;
          const std::size_t which = pick(locks.size());
          const bool range = with_holder && isRange(which);
          std::shared_ptr<PageLock> holder = with_holder ? lockAt(which) : nullptr;
          // A range lock is listed on the pages it covers.
          const std::uint64_t from = range ? holder->getAddress() / kPage : first;
          const std::uint64_t to = range ? (holder->getAddress() + holder->getSize() - 1) / kPage + 1 : end;
          versions.note(from, to, state, holder, range);
          model.note(from, to, state, holder, range);
          break;
        }
        case 2: {
          auto lock = lockAt(pick(locks.size()));
          versions.dropHolder(first, end, state, lock.get());
          model.dropHolder(first, end, state, lock.get());
          break;
        }
        case 3:
          if (pick(4) == 0) {
            versions.erase(first, end, state);
            model.erase(first, end, state);
          }
          break;
        case 4:
          if (pick(5) == 0) {
            if (pick(2) == 0) {
              versions.cleanup(state);
              model.cleanup(state);
            } else {
              versions.cleanupNoted(state);
              model.cleanupNoted(state);
            }
          }
          break;
        default:
          // A holder goes away: the versions still list it, expired.
          locks[pick(locks.size())].reset();
          break;
      }
      // The lookups a mapping makes answer as the model does, at states
      // below, at and above the newest versions, for requests inside a
      // page (at its edges too) and across pages.
      for (int query = 0; query < 8; ++query) {
        const std::uint64_t page = pick(9);
        const std::uint32_t at = static_cast<std::uint32_t>(1 + pick(top + 2));
        const std::uint64_t offset = pick(3) == 0 ? (pick(2) == 0 ? 0 : kPage - 1 - pick(64)) : pick(kPage);
        const std::uint64_t size = 1 + (pick(4) == 0 ? pick(2 * kPage) : pick(std::max<std::uint64_t>(kPage - offset, 1)));
        const bool exact = pick(3) == 0;
        const std::uint64_t address = page * kPage + offset;
        ASSERT_EQ(versions.ownerOf(address, size, at, exact), model.ownerOf(address, size, at, exact))
            << "step " << step << " query " << query;
        const std::uint32_t since = static_cast<std::uint32_t>(pick(top + 2));
        const std::uint64_t span = 1 + pick(3);
        ASSERT_EQ(versions.unchangedSince(page, page + span, since, at), model.unchangedSince(page, page + span, since, at))
            << "step " << step << " query " << query;
        std::uint32_t found = 0;
        ASSERT_EQ(versions.holdersToReconcile(page, at, exact, found, address, address + size),
                  model.toReconcile(page, at, exact))
            << "step " << step << " query " << query;
        // Whether a live lock holds the version of exactly `at` (also one
        // built where an expired holder was), is its latest holder, and the
        // holders to reconcile then.
        const auto asked = lockAt(pick(locks.size()));
        const bool holds = model.holds(page, at, asked.get());
        ASSERT_EQ(versions.holds(page, at, asked.get()), holds) << "step " << step << " query " << query;
        ASSERT_EQ(versions.isLatest(page, at, asked.get()), model.holds(page, at, asked.get(), true))
            << "step " << step << " query " << query;
        std::vector<std::shared_ptr<PageLock>> holders{asked};
        ASSERT_EQ(versions.holdsToReconcile(page, at, asked.get(), holders), holds)
            << "step " << step << " query " << query;
        ASSERT_EQ(holders, holds ? model.toReconcile(page, at, true) : std::vector<std::shared_ptr<PageLock>>{})
            << "step " << step << " query " << query;
        // A read within the page, of a lock of some version at or below the
        // state: served as it is only when every lookup it skips would say
        // so, and always in the plain case.
        const std::uint64_t in_size = 1 + pick(kPage - offset);
        const std::uint32_t lock_state = static_cast<std::uint32_t>(1 + pick(at));
        bool whole = false;
        const bool served = versions.servesRead(page, address, in_size, lock_state, at, &whole);
        if (served) {
          ASSERT_TRUE(model.readServedAsIs(address, in_size, lock_state, at)) << "step " << step << " query " << query;
        }
        // Said to serve every read within the page: so it does, at its
        // edges, whole and at random.
        if (whole) {
          ASSERT_TRUE(served) << "step " << step << " query " << query;
          const std::uint64_t at_page = page * kPage;
          const std::uint64_t inner = pick(kPage);
          for (const auto& [from, length] : {std::pair<std::uint64_t, std::uint64_t>{0, kPage}, {0, 1}, {kPage - 1, 1},
                                             {inner, 1 + pick(kPage - inner)}}) {
            ASSERT_TRUE(versions.servesRead(page, at_page + from, length, lock_state, at))
                << "step " << step << " query " << query;
            ASSERT_TRUE(model.readServedAsIs(at_page + from, length, lock_state, at))
                << "step " << step << " query " << query << " @" << from << " +" << length;
          }
        }
        if (model.plainRead(page, lock_state, at)) {
          ASSERT_TRUE(served) << "step " << step << " query " << query;
        }
      }
      const auto expected = model.shared();
      ASSERT_EQ(versions.sharedVersions(), expected) << "step " << step;
      ASSERT_EQ(versions.hasShared(), !expected.empty()) << "step " << step;
      ASSERT_EQ(versions.hasRangeHolders(), model.rangeHolders() != 0) << "step " << step;
    }
    versions.clear();
    EXPECT_TRUE(versions.sharedVersions().empty());
    EXPECT_FALSE(versions.hasShared());
  }
}

// A shared version keeps the bytes its holders last agreed on while its
// state is written; once settled nothing compares them again and a clean-up
// frees them (a page per version and commit otherwise). The clean-up of the
// noted pages reaches only those noted since the last one.
TEST(PageVersionsTest, CleanupFreesTheAgreedBytesOfSettledVersionsOnly) {
  Storage0 storage(kPage);
  std::atomic<std::uint64_t> meter{0};
  DirtyCache cache(kPage, &meter);
  StorageContext context{&cache, &storage};
  auto lock = [&](std::uint64_t page) {
    return std::make_shared<DP_Lock>(context, page * kPage, kPage, AccessFlags(AccessOptions::no_cow), 0, 0, nullptr);
  };
  PageVersions versions(kPageShift);
  std::vector<std::shared_ptr<PageLock>> held;
  const std::vector<std::byte> bytes(kPage, std::byte{7});
  // Pages 0 and 1 shared at states 3 and 4, page 2 at 3 only.
  for (std::uint32_t state : {3u, 4u}) {
    for (std::uint64_t page : {0u, 1u, 2u}) {
      if (page == 2 && state == 4) continue;
      for (int i = 0; i < 2; ++i) {
        held.push_back(lock(page));
        versions.note(page, page + 1, state, held.back(), false);
      }
      versions.setAgreed(page, state, bytes);
    }
  }
  versions.setWritingState(4);
  versions.cleanupNoted(4);
  // State 3 is settled: page 2's version keeps no bytes; state 4 is written.
  EXPECT_TRUE(versions.agreed(2, 3).empty());
  EXPECT_EQ(bytes, versions.agreed(0, 4));
  EXPECT_EQ(bytes, versions.agreed(1, 4));

  // Only page 0 is noted again (a holder of state 4 listed anew); once
  // state 4 is settled, the clean-up of the noted pages frees its bytes, and
  // a full one page 1's.
  const std::shared_ptr<PageLock> page0_at4 = held[7];
  ASSERT_EQ(0u, page0_at4->getAddress());
  versions.note(0, 1, 4, page0_at4, false);
  versions.setWritingState(5);
  versions.cleanupNoted(5);
  EXPECT_TRUE(versions.agreed(0, 4).empty());
  EXPECT_EQ(bytes, versions.agreed(1, 4));
  versions.cleanup(5);
  EXPECT_TRUE(versions.agreed(1, 4).empty());
}

}  // namespace
}  // namespace kvl

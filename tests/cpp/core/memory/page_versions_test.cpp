/*
 * Drives PageVersions and a deliberately simple map-based model through the same random operations
 * and compares the two after each step. Page numbers, states and lock holders come from a
 * generator seeded per round, so a failing seed replays the same sequence. Each operation goes to
 * both sides with identical arguments, while the locks themselves live in slots owned by the test.
 * Emptying a slot touches neither side directly, which is how expired holders come about.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/memory/DP_Lock.hpp"
#include "core/memory/DirtyCache.hpp"
#include "core/memory/PageVersions.hpp"
#include "core/storage/BaseStorage.hpp"

namespace kvl {
namespace {

constexpr std::uint64_t kPage = 4096;
constexpr std::uint32_t kPageShift = 12;

// Text that is not a number parses as 0, and the seed loop then runs no rounds at all.
std::uint32_t rounds(std::uint32_t fallback) {
  const char* text = std::getenv("KVL_TEST_ROUNDS");
  return text ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

// What PageVersions keeps, the plain way: per page, per state, the holders
// listed (expired ones included, until an operation drops them).
struct Model {
  struct Holder {
    // Weak, so that the model never keeps a lock alive; an expired entry still counts until
    // something drops it.
    std::weak_ptr<PageLock> lock;
    bool range;
  };
  std::map<std::uint64_t, std::map<std::uint32_t, std::vector<Holder>>> pages;

  // A null `lock` equals no live holder, so only the expired ones go.
  static void dropExpiredOr(std::vector<Holder>& holders, const PageLock* lock) {
    std::erase_if(holders, [&](const Holder& h) {
      auto held = h.lock.lock();
      return !held || held.get() == lock;
    });
  }

  // Covers pages from `first` up to but not including `end`. A null holder still creates the
  // version, with nobody listed. A lock already listed is removed before being added again, so it
  // appears once, with the latest `range` flag.
  void note(std::uint64_t first, std::uint64_t end, std::uint32_t state, const std::shared_ptr<PageLock>& holder,
            bool range) {
    for (std::uint64_t page = first; page < end; ++page) {
      auto& holders = pages[page][state];
      if (!holder) continue;
      dropExpiredOr(holders, holder.get());
      holders.push_back(Holder{holder, range});
    }
  }
  // Looks pages up with find so that none is created, and leaves a version in place even when its
  // last holder goes.
  void dropHolder(std::uint64_t first, std::uint64_t end, std::uint32_t state, const PageLock* lock) {
    for (std::uint64_t page = first; page < end; ++page) {
      auto it = pages.find(page);
      if (it == pages.end()) continue;
      auto v = it->second.find(state);
      if (v != it->second.end()) dropExpiredOr(v->second, lock);
    }
  }
  // Removes the version whatever holders it has, and the page along with its last version.
  void erase(std::uint64_t first, std::uint64_t end, std::uint32_t state) {
    for (std::uint64_t page = first; page < end; ++page) {
      auto it = pages.find(page);
      if (it == pages.end()) continue;
      it->second.erase(state);
      if (it->second.empty()) pages.erase(it);
    }
  }
  void cleanup(std::uint32_t state) {
    for (auto& [page, versions] : pages) {
      // Keep the newest version at or below `state` and all above it.
      auto keep = versions.upper_bound(state);
      // With states 2, 5 and 9 and `state` 6, upper_bound gives 9 and the step back gives 5, so
      // only 2 is erased. With `state` 1 it is already at the start and nothing is erased. A page
      // therefore never loses its last version here.
      if (keep != versions.begin()) --keep;
      versions.erase(versions.begin(), keep);
      for (auto& [s, holders] : versions) dropExpiredOr(holders, nullptr);
    }
  }
  // Ordered by page, then state, as the maps iterate; the test compares whole vectors, so order
  // matters. Expired holders count towards the two.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> shared() const {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
    for (const auto& [page, versions] : pages) {
      for (const auto& [state, holders] : versions) {
        if (holders.size() >= 2) out.emplace_back(page, state);
      }
    }
    return out;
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

// Random notes, holder drops, erasures and clean-ups over a few pages and
// many states (versions pile up per page as a long history does), with
// holders expiring between operations: the shared versions listed and the
// counts that let lookups skip work agree with the model after every step.
TEST(PageVersionsModel, SharedVersionsAndCountsFollowEveryChange) {
  // Declared outside the seed loop so that they outlive every lock built on them.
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
    std::vector<std::shared_ptr<PageLock>> locks(10);
    auto pick = [&](std::uint64_t n) { return static_cast<std::uint64_t>(rng() % n); };
    // Fills an empty slot on demand, so a slot that was reset comes back as a different lock. Its
    // own page is drawn independently of the pages it is later noted for.
    auto lockAt = [&](std::size_t i) {
      if (!locks[i]) {
        locks[i] = std::make_shared<DP_Lock>(context, pick(6) * kPage, kPage, AccessFlags(AccessOptions::no_cow), 0,
                                             0, nullptr);
      }
      return locks[i];
    };
    std::uint32_t top = 1;
    for (int step = 0; step < 600; ++step) {
      // `first` is 0 to 5 and the range spans one to three pages, so pages 0 to 7 are used and
      // ranges overlap often.
      const std::uint64_t first = pick(6);
      const std::uint64_t end = first + 1 + pick(3);
      // Mostly recent states, now and then an old one.
      if (pick(8) == 0) ++top;
      const std::uint32_t state = pick(5) == 0 ? static_cast<std::uint32_t>(1 + pick(top)) : top;
      switch (pick(6)) {
        case 0:
        case 1: {
          const bool with_holder = pick(5) != 0;
          const bool range = with_holder && pick(4) == 0;
          std::shared_ptr<PageLock> holder = with_holder ? lockAt(pick(locks.size())) : nullptr;
          versions.note(first, end, state, holder, range);
          model.note(first, end, state, holder, range);
          break;
        }
        case 2: {
          // May be a lock just created that no version lists; the call then only drops expired
          // holders.
          auto lock = lockAt(pick(locks.size()));
          versions.dropHolder(first, end, state, lock.get());
          model.dropHolder(first, end, state, lock.get());
          break;
        }
        case 3:
          // Erasure comes up about once in 24 steps and clean-up once in 60, roughly 25 and 10
          // times per seed, so versions have time to pile up.
          if (pick(4) == 0) {
            versions.erase(first, end, state);
            model.erase(first, end, state);
          }
          break;
        case 4:
          if (pick(10) == 0) {
            versions.cleanup(state);
            model.cleanup(state);
          }
          break;
        default:
          // A holder goes away: the versions still list it, expired.
          locks[pick(locks.size())].reset();
          break;
      }
      const auto expected = model.shared();
      // Fatal, because once the two sides differ every later step would differ as well.
      ASSERT_EQ(versions.sharedVersions(), expected) << "step " << step;
      ASSERT_EQ(versions.hasShared(), !expected.empty()) << "step " << step;
      ASSERT_EQ(versions.hasRangeHolders(), model.rangeHolders() != 0) << "step " << step;
    }
    // Some locks may still be alive in their slots here, so clearing must not depend on holders
    // having expired.
    versions.clear();
    EXPECT_TRUE(versions.sharedVersions().empty());
    EXPECT_FALSE(versions.hasShared());
  }
}

}  // namespace
}  // namespace kvl

// The slab manager, reached through the meta allocator of a test prefix as a
// fixture reaches it.
#include "core/memory/alloc/SlabManager.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/utils/Exception.hpp"
#include "support/MetaAllocatorFixture.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using test::messageOf;

constexpr std::uint64_t kSlab = std::uint64_t{1} << 20;
// What a 1 MiB slab offers: S - 35 pages.
constexpr std::uint64_t kCapacity = kSlab - 35 * 4096;
const auto slabAddress = MetaAllocator::getSlabAddressFunction(46, 4096, kSlab);

class SlabManagerTest : public test::MetaAllocatorTest {
protected:
  std::uint32_t slabOf(std::uint64_t address) const {
    return MetaAllocator::getSlabIdFunction(46, 4096, m_meta->getSlabSize())(address);
  }
};

TEST_F(SlabManagerTest, OversizeRequests) {
  format(kSlab);
  const std::string message = "Requested allocation size 1048576 is larger than the slab size 946176\n";
  // Without an active slab a new one is made first, and given back.
  EXPECT_EQ(message, messageOf<InternalException>([&] { alloc(kSlab); }));
  EXPECT_EQ(0u, nextSlabId());
  alloc(100);
  EXPECT_EQ(message, messageOf<InternalException>([&] { alloc(kSlab); }));
  EXPECT_EQ(2u, nextSlabId());
  // Between the largest request a slab can take and the slab's limit.
  EXPECT_EQ("Slab is new but cannot allocate 940000\n", messageOf<InternalException>([&] { alloc(940000); }));
  EXPECT_EQ(2u, nextSlabId());
}

// What the allocator records of its slabs: per realm the next slab id, and
// per slab its id, remaining and lost capacity as the capacity tree holds
// them and as the slab counts them.
using SlabTable = std::vector<std::vector<std::uint64_t>>;

// An allocation that fails after making a slab for itself leaves the slabs
// as they were (the made slab is given back): the slab table, the bytes in
// use, a record's contents after a commit and a reopen; the next slab is
// made at the same place. Rows: a size no slab takes and one only a slab's
// limit refuses; with slab 0 active or no slab active (after a reopen);
// outside a section, and inside one that ends or is cancelled.
TEST_F(SlabManagerTest, AFailedAllocationLeavesTheSlabsAsTheyWere) {
  const auto table = [&] {
    SlabTable rows;
    for (std::uint8_t realm = 0; realm < 2; ++realm) rows.push_back({nextSlabId(realm)});
    m_meta->forAllSlabs([&](const SlabAllocator& slab, std::uint32_t id) {
      const auto item = m_meta->getSlabManager(id & 1).find(id);
      rows.push_back({id, item->m_capacity.m_remaining_capacity, item->m_capacity.m_lost_capacity,
                      slab.getRemainingCapacity(), slab.getLostCapacity()});
    });
    return rows;
  };
  for (const std::uint64_t size : {kSlab, std::uint64_t{940000}}) {
    for (const bool active : {true, false}) {
      for (const int section : {0, 1, 2}) {  // none, ended, cancelled
        SCOPED_TRACE(testing::Message() << size << (active ? " active" : " none active") << " section " << section);
        formatOverCache(kSlab, true, std::uint64_t{1} << 24);
        const std::uint64_t a = alloc(5000);
        {
          MemLock lock = base().mapRange(a, 5000, AccessOptions::read | AccessOptions::write);
          std::memset(lock.data(), 'k', 5000);
          lock.setDirtyRange(lock.data(), 5000);
        }
        alloc(600000);  // slab 0 has less than half a slab left now
        // The recorded capacities are brought up to date.
        active ? commit() : reopen();
        const SlabTable before = table();
        if (section) beginAtomic();
        EXPECT_THROW(alloc(size), InternalException);
        if (section == 1) endAtomic();
        if (section == 2) cancelAtomic();
        EXPECT_EQ(before, table());
        commit();
        EXPECT_EQ(before, table());
        reopen();
        EXPECT_EQ(before, table());
        {
          MemLock lock = base().mapRange(a, 5000, AccessOptions::read);
          EXPECT_EQ(std::string(5000, 'k'), std::string(reinterpret_cast<const char*>(lock.data()), 5000));
        }
        // Slab 2 is made where the given-back one was, and formatted anew.
        EXPECT_EQ(slabAddress(2), alloc(600000));
        EXPECT_EQ(kCapacity - 600000, slab(2).getRemainingCapacity());
        commit();
      }
    }
  }
}

TEST_F(SlabManagerTest, OnlySlabsWithHalfASlabFreeAreChosen) {
  format(kSlab);
  const std::uint64_t a = alloc(600000);
  EXPECT_EQ(0u, slabOf(a));
  EXPECT_EQ(2u, slabOf(alloc(400000)));  // slab 0 has less than half a slab left
  m_meta->free(a);                       // slab 0 is empty again, but not the last
  EXPECT_EQ(4u, nextSlabId());
  // The active slab 2 cannot take it; slab 0 can and has the room.
  EXPECT_EQ(0u, slabOf(alloc(600000)));
  EXPECT_EQ(4u, nextSlabId());
  // Slab 2 could hold another 400000 but has less than half a slab free.
  EXPECT_EQ(4u, slabOf(alloc(400000)));
  commit();
}

TEST_F(SlabManagerTest, LocalitiesFillDifferentSlabs) {
  format(kSlab);
  const std::uint64_t a = alloc(100, 0, 0);
  const std::uint64_t b = alloc(100, 0, 1);
  EXPECT_EQ(0u, slabOf(a));
  EXPECT_EQ(2u, slabOf(b));
  EXPECT_EQ(0u, slabOf(alloc(100, 0, 0)));
  EXPECT_EQ(2u, slabOf(alloc(100, 0, 1)));
}

TEST_F(SlabManagerTest, DeferredFreesTakeEffectAtFlush) {
  format(kSlab, true);
  const std::uint64_t a = alloc(100);
  const std::uint64_t b = alloc(100);
  commit();

  m_meta->free(a);
  EXPECT_FALSE(m_meta->isAllocated(a, nullptr));
  EXPECT_EQ("Invalid address: " + std::to_string(a) + "\n",
            messageOf<BadAddressException>([&] { m_meta->findAllocation(a); }));
  EXPECT_EQ(1u, m_meta->getDeferredFreeCount());
  EXPECT_TRUE(slab(0).isAllocated(a, nullptr));  // the bytes stay taken
  commit();
  EXPECT_FALSE(slab(0).isAllocated(a, nullptr));
  EXPECT_EQ(0u, m_meta->getDeferredFreeCount());

  // A free inside a cancelled section never happens, also when nested; for
  // the rest of the section the address reads as freed (a look-up must not
  // find what the section deleted), and as allocated again after its cancel.
  beginAtomic();
  m_meta->free(b);
  EXPECT_EQ(0u, m_meta->getDeferredFreeCount());
  EXPECT_FALSE(m_meta->isAllocated(b, nullptr));
  EXPECT_EQ("Invalid address: " + std::to_string(b) + "\n",
            messageOf<BadAddressException>([&] { m_meta->findAllocation(b); }));
  cancelAtomic();
  EXPECT_TRUE(m_meta->isAllocated(b, nullptr));
  EXPECT_EQ(b, m_meta->findAllocation(b).first);
  beginAtomic();
  beginAtomic();
  m_meta->free(b);
  endAtomic();
  EXPECT_FALSE(m_meta->isAllocated(b, nullptr));
  beginAtomic();
  cancelAtomic();  // an inner cancel leaves the outer section's free alone
  EXPECT_FALSE(m_meta->isAllocated(b, nullptr));
  cancelAtomic();
  EXPECT_TRUE(m_meta->isAllocated(b, nullptr));
  commit();
  EXPECT_TRUE(slab(0).isAllocated(b, nullptr));

  // One that ends passes it on to the next flush.
  beginAtomic();
  beginAtomic();
  m_meta->free(b);
  endAtomic();
  endAtomic();
  EXPECT_EQ(1u, m_meta->getDeferredFreeCount());
  EXPECT_FALSE(m_meta->isAllocated(b, nullptr));
  commit();
  EXPECT_FALSE(m_meta->isAllocated(b, nullptr));
  EXPECT_EQ(0u, nextSlabId());  // the only slab went back with its last record
}

TEST_F(SlabManagerTest, EmptyLastSlabsAreGivenBackAndTheirIdsReused) {
  format(kSlab);
  const std::uint64_t a0 = alloc(600000);
  const std::uint64_t a2 = alloc(600000);
  const std::uint64_t a4 = alloc(600000);
  EXPECT_EQ(6u, nextSlabId());
  m_meta->free(a2);  // not the last: stays, empty
  EXPECT_EQ(6u, nextSlabId());
  m_meta->free(a4);  // the last, and the empty one below it, go
  EXPECT_EQ(2u, nextSlabId());
  EXPECT_TRUE(m_meta->isAllocated(a0, nullptr));
  // A slab made at a given-back place is formatted again.
  const std::uint64_t again = alloc(600000);
  EXPECT_EQ(slabAddress(2), again);
  EXPECT_EQ(4u, nextSlabId());
  EXPECT_EQ(kCapacity - 600000, slab(2).getRemainingCapacity());
  commit();
}

TEST_F(SlabManagerTest, ReservedSlabsAreNeverGivenBack) {
  format(kSlab);
  alloc(100);  // the root record, in slab 0
  const auto first = m_meta->reserveNewSlab(0);
  const auto second = m_meta->reserveNewSlab(0);
  EXPECT_EQ(slabAddress(2), first->getAddress());
  EXPECT_EQ(slabAddress(4), second->getAddress());
  // Recorded with no capacity: never chosen by a search.
  alloc(600000);
  const std::uint64_t far = alloc(600000);
  EXPECT_EQ(6u, slabOf(far));
  m_meta->free(far);  // slab 6 goes back; the empty reserved slab 4 stays
  EXPECT_EQ(6u, nextSlabId());

  // Frees of records of a reserved slab reach the object the fixture uses.
  const std::uint64_t x = *second->tryAlloc(40, 0, false, 0, 0);
  EXPECT_EQ(second, m_meta->getSlabManager(0).find(4)->m_slab);
  m_meta->free(x);
  EXPECT_FALSE(second->isAllocated(x, nullptr));
  EXPECT_EQ(6u, nextSlabId());
  EXPECT_EQ(second, m_meta->openReservedSlab(second->getAddress()));

  // In a later session, before the fixture opened them, the recorded zero
  // capacity keeps them too.
  reopen();
  const std::uint64_t later = alloc(600000);
  EXPECT_EQ(6u, slabOf(later));
  m_meta->free(later);
  EXPECT_EQ(6u, nextSlabId());
  commit();
}

TEST_F(SlabManagerTest, SlabIdsBeyondTheRealmDoNotExist) {
  format(kSlab);
  alloc(100);
  SlabManager& realm0 = m_meta->getSlabManager(0);
  EXPECT_EQ("Slab 4 does not exist\n", messageOf<InputException>([&] { realm0.openExistingSlab(SlabDef(4, 0, 0)); }));
  EXPECT_EQ("Slab 2 does not exist\n", messageOf<InputException>([&] { m_meta->openReservedSlab(slabAddress(2)); }));
  EXPECT_EQ(slabAddress(0), realm0.openExistingSlab(SlabDef(0, 0, 0))->m_slab->getAddress());
  EXPECT_EQ("Slab 2 not found\n", messageOf<BadAddressException>([&] { realm0.find(2); }));
}

TEST_F(SlabManagerTest, CancelledSectionLeavesNoTraceInMemory) {
  format(kSlab, true);
  const std::uint64_t a = alloc(600000);
  commit();

  beginAtomic();
  const std::uint64_t y = alloc(100);     // in slab 0
  const std::uint64_t x = alloc(600000);  // makes slab 2
  EXPECT_EQ(2u, slabOf(x));
  cancelAtomic();
  EXPECT_EQ(2u, nextSlabId());
  EXPECT_FALSE(m_meta->isAllocated(y, nullptr));
  EXPECT_TRUE(m_meta->isAllocated(a, nullptr));
  // Slab 2 is made again at the same place.
  EXPECT_EQ(x, alloc(600000));
  EXPECT_EQ(kCapacity - 600000, slab(2).getRemainingCapacity());
  EXPECT_EQ(kCapacity - 600000, slab(0).getRemainingCapacity());
  commit();
  reopen();
  EXPECT_EQ(4u, nextSlabId());
  EXPECT_EQ(600000u, m_meta->getAllocSize(x));
  EXPECT_FALSE(m_meta->isAllocated(y, nullptr));
}

TEST_F(SlabManagerTest, CancelForgetsASlabReopenedAfterAnInnerCancel) {
  format(kSlab, true);
  const std::uint64_t a = alloc(100);
  commit();
  beginAtomic();
  beginAtomic();
  const std::uint64_t b = alloc(100);
  endAtomic();  // b belongs to the outer section now
  beginAtomic();
  alloc(100);
  cancelAtomic();  // drops slab 0's open object
  EXPECT_TRUE(m_meta->isAllocated(b, nullptr));  // opened again, in the outer section's state
  cancelAtomic();  // that object holds a state rolled back now: it must go too
  EXPECT_FALSE(m_meta->isAllocated(b, nullptr));
  EXPECT_TRUE(m_meta->isAllocated(a, nullptr));
  alloc(100);
  commit();
  EXPECT_EQ(kCapacity - 200, slab(0).getRemainingCapacity());
}

TEST_F(SlabManagerTest, ExhaustedInstanceIdsMoveTheAllocationOn) {
  format(kSlab);
  alloc(100);  // keeps slab 0 from being given back
  const std::uint64_t base = slabAddress(0) + 100;
  for (unsigned id = 1; id <= 16383; ++id) {
    const UniqueAddress u = m_meta->allocUnique(3000, 0, false, 0, 0);
    ASSERT_EQ(base, u.getAddress().getValue());
    ASSERT_EQ(id, u.getInstanceId());
    m_meta->free(base);
  }
  // Page 0 has no id left: both places tried in it stay taken until the
  // next flush, and the record lands in page 1.
  const UniqueAddress u = m_meta->allocUnique(3000, 0, false, 0, 0);
  EXPECT_EQ(base + 6000, u.getAddress().getValue());
  EXPECT_EQ(1u, (base + 6000) / 4096 - slabAddress(0) / 4096);
  EXPECT_EQ(1, u.getInstanceId());
  EXPECT_EQ(2u, m_meta->getDeferredFreeCount());
  EXPECT_FALSE(m_meta->isAllocated(base, nullptr));
  commit();
  EXPECT_EQ(0u, m_meta->getDeferredFreeCount());
  EXPECT_FALSE(slab(0).isAllocated(base, nullptr));
  EXPECT_FALSE(slab(0).isAllocated(base + 3000, nullptr));
}

// A slab given back and made again at its place goes on with the instance
// ids its pages had handed out: no unique address kept from the records it
// held names a record made after it, whether the slab went back in this
// session or in an earlier one.
TEST_F(SlabManagerTest, InstanceIdsKeepIncreasingAcrossASlabsReuse) {
  for (const bool reopenBetween : {false, true}) {
    SCOPED_TRACE(reopenBetween);
    formatOverCache(kSlab, false, std::uint64_t{1} << 24);
    std::map<std::uint64_t, std::uint16_t> former;  // address -> last id
    std::vector<UniqueAddress> stale;
    for (int generation = 0; generation < 3; ++generation) {
      std::vector<UniqueAddress> made;
      // Records of several sizes, a few pages' worth, in realm 1 (the memo
      // objects' realm); the same addresses each generation.
      for (unsigned i = 0; i < 60; ++i) made.push_back(m_meta->allocUnique(100 + 700 * (i % 5), 0, false, 1, 0));
      for (const UniqueAddress& unique : made) {
        const std::uint64_t address = unique.getAddress().getValue();
        if (generation > 0) {
          ASSERT_TRUE(former.count(address)) << "address " << address << " was not reused";
          EXPECT_GT(unique.getInstanceId(), former[address]) << "at " << address;
        }
        for (const UniqueAddress& old : stale) EXPECT_NE(old.getValue(), unique.getValue());
      }
      commit();
      for (const UniqueAddress& unique : made) {
        m_meta->free(unique.getAddress().getValue());
        former[unique.getAddress().getValue()] = unique.getInstanceId();
        stale.push_back(unique);
      }
      EXPECT_EQ(1u, nextSlabId(1));  // the realm's only slab went back
      if (reopenBetween) {
        reopen();
      } else {
        commit();
      }
    }
  }
}

// Randomized model test: allocations (plain, unique, both realms and
// localities), deferred frees, commits and atomic sections that end or are
// cancelled, against a reference map of live records. Small slabs make slabs
// come and go. After every step live records do not overlap and read back;
// after every commit each realm's two trees agree with the open slabs.
class SlabManagerModelTest : public SlabManagerTest, public ::testing::WithParamInterface<unsigned> {
protected:
  void checkTrees() {
    for (std::uint8_t realm = 0; realm < 2; ++realm) {
      SlabManager& manager = m_meta->getSlabManager(realm);
      std::uint32_t count = 0;
      m_meta->forAllSlabs([&](const SlabAllocator& slab, std::uint32_t id) {
        if ((id & 1) != realm) return;
        ++count;
        const auto item = manager.find(id);
        ASSERT_EQ(&slab, item->m_slab.get());
        ASSERT_EQ(slab.getRemainingCapacity(), item->m_capacity.m_remaining_capacity) << "slab " << id;
      });
      ASSERT_EQ((manager.getNextSlabId() - realm) / 2, count);
    }
  }

  // With `reopen`, the allocator and its prefix are also closed and reopened
  // now and then.
  void run(bool reopen_now_and_then);
};

TEST_P(SlabManagerModelTest, AgainstReferenceRecords) {
  format(48 * 4096, true);  // 13 pages of capacity per slab
  run(false);
}

// The same over the page cache of a real prefix with a cache of a few pages:
// the allocator's slabs and trees are read back through page, boundary and
// wide locks evicted and written back early, and after reopening.
TEST_P(SlabManagerModelTest, OverThePageCacheWithReopen) {
  formatOverCache(48 * 4096, true, 12 * 4096);
  run(true);
}

void SlabManagerModelTest::run(bool reopen_now_and_then) {
  std::mt19937_64 rng(GetParam());
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  std::map<std::uint64_t, std::uint64_t> live;  // committed and pending records
  std::set<std::uint64_t> freed;                // deferred, not yet flushed
  std::vector<std::pair<std::map<std::uint64_t, std::uint64_t>, std::set<std::uint64_t>>> sections;
  const std::uint64_t sizes[] = {16, 40, 40, 100, 256, 1000, 3000, 5000, 9000};

  auto overlaps = [&](std::uint64_t a, std::uint64_t size) {
    auto next = live.lower_bound(a);
    if (next != live.end() && next->first < a + size) return true;
    if (next == live.begin()) return false;
    auto prev = std::prev(next);
    return prev->first + prev->second > a;
  };

  for (int step = 0; step < 2500; ++step) {
    const auto op = pick(20);
    if (op < 9 || live.empty()) {
      const std::uint64_t size = sizes[pick(std::size(sizes))];
      const auto realm = static_cast<std::uint8_t>(pick(2));
      const auto locality = static_cast<std::uint8_t>(pick(2));
      std::uint64_t a;
      if (pick(3) == 0) {
        a = m_meta->allocUnique(size, 0, size > 4096, realm, locality).getAddress().getValue();
      } else {
        a = m_meta->alloc(size, 0, size > 4096, realm, locality);
      }
      ASSERT_EQ(realm, slabOf(a) & 1);
      ASSERT_FALSE(overlaps(a, size)) << "step " << step << ": " << a << "+" << size;
      ASSERT_FALSE(freed.count(a)) << "a deferred place handed out again";
      live[a] = size;
    } else if (op < 16) {
      auto it = std::next(live.begin(), static_cast<std::ptrdiff_t>(pick(live.size())));
      m_meta->free(it->first);
      freed.insert(it->first);
      live.erase(it);
    } else if (op < 17) {
      sections.emplace_back(live, freed);
      beginAtomic();
    } else if (op < 19 && !sections.empty()) {
      if (pick(2) == 0) {
        endAtomic();
      } else {
        cancelAtomic();
        std::tie(live, freed) = sections.back();
      }
      sections.pop_back();
    } else if (sections.empty()) {
      if (reopen_now_and_then && pick(4) == 0) {
        reopen();
      } else {
        commit();
      }
      freed.clear();
      ASSERT_NO_FATAL_FAILURE(checkTrees()) << "step " << step;
    }
    for (const auto& [a, size] : live) {
      if (pick(10) != 0) continue;
      ASSERT_EQ(size, m_meta->getAllocSize(a)) << "step " << step;
      ASSERT_TRUE(m_meta->isAllocated(a, static_cast<std::uint8_t>(slabOf(a) & 1), nullptr));
    }
  }
  while (!sections.empty()) {
    endAtomic();
    sections.pop_back();
  }
  for (const auto& [a, size] : live) m_meta->free(a);
  commit();
  // Everything went back: no slab is left in either realm.
  EXPECT_EQ(0u, nextSlabId(0));
  EXPECT_EQ(1u, nextSlabId(1));
  checkTrees();
}

INSTANTIATE_TEST_SUITE_P(Seeds, SlabManagerModelTest, ::testing::Values(1u, 2u, 3u, 4u));

// Randomized model test of the allocation facts the slabs remember: frees
// take effect at once, so places come back with other sizes; part of the
// records live in a reserved slab, used directly as a fixture uses its
// string pool's (the manager keeps that slab object across a cancel and
// only detaches it); sections that end or are cancelled (the cancel hands
// back what the section allocated and takes back what it freed), commits
// and reopening come between. After every step every address ever handed
// out is asked: allocated with its size exactly while the model holds it,
// not allocated otherwise.
class SlabFactsModelTest : public SlabManagerTest, public ::testing::WithParamInterface<std::tuple<unsigned, bool>> {};

TEST_P(SlabFactsModelTest, LookupsFollowFreesCancelsAndReopen) {
  const auto [seed, over_cache] = GetParam();
  if (over_cache) {
    formatOverCache(48 * 4096, false, 12 * 4096);
  } else {
    format(48 * 4096, false);
  }
  std::mt19937_64 rng(seed);
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  std::map<std::uint64_t, std::uint64_t> live;
  std::vector<std::map<std::uint64_t, std::uint64_t>> sections;
  std::set<std::uint64_t> ever;
  const std::uint64_t sizes[] = {16, 24, 40, 48, 100, 256, 1000, 3000, 5000};
  alloc(100);
  std::shared_ptr<SlabAllocator> reserved = m_meta->reserveNewSlab(0);
  commit();

  for (int step = 0; step < 1500; ++step) {
    const auto op = pick(20);
    if (op < 9 || live.empty()) {
      const std::uint64_t size = sizes[pick(std::size(sizes))];
      std::uint64_t a = 0;
      if (pick(3) == 0) {
        const auto placed = reserved->tryAlloc(size, 0, size > kPage, 0, 0);
        if (!placed) continue;
        a = *placed;
      } else {
        a = alloc(size, static_cast<std::uint8_t>(pick(2)), static_cast<std::uint8_t>(pick(2)));
      }
      live[a] = size;
      ever.insert(a);
    } else if (op < 16) {
      auto it = std::next(live.begin(), static_cast<std::ptrdiff_t>(pick(live.size())));
      if (reserved->inRange(it->first)) {
        reserved->free(it->first);
      } else {
        m_meta->free(it->first);
      }
      live.erase(it);
    } else if (op < 17) {
      sections.push_back(live);
      beginAtomic();
    } else if (op < 19 && !sections.empty()) {
      if (pick(2) == 0) {
        endAtomic();
      } else {
        cancelAtomic();
        live = sections.back();
      }
      sections.pop_back();
    } else if (sections.empty()) {
      if (over_cache && pick(3) == 0) {
        const std::uint64_t address = reserved->getAddress();
        reserved.reset();
        reopen();
        reserved = m_meta->openReservedSlab(address);
      } else {
        commit();
      }
    }
    for (const std::uint64_t a : ever) {
      const auto it = live.find(a);
      std::uint64_t size = 0;
      const bool allocated = m_meta->isAllocated(a, &size);
      if (it == live.end()) {
        ASSERT_FALSE(allocated) << "step " << step << ": " << a << " is free";
        continue;
      }
      ASSERT_TRUE(allocated) << "step " << step << ": " << a;
      ASSERT_EQ(it->second, size) << "step " << step << ": " << a;
      ASSERT_EQ(it->second, m_meta->getAllocSize(a));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SlabFactsModelTest, ::testing::Combine(::testing::Values(1u, 2u, 3u), ::testing::Bool()));

}  // namespace
}  // namespace kvl

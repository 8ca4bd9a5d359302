/*
 * Exercises atomic sections of a PrefixImpl over a VersionedStorage: changes made between
 * beginAtomic and endAtomic stay apart from the version being written, then merge into it or
 * vanish on cancelAtomic. The fixture commits ten pages as state 1, so its tests start writing at
 * state 2 and look at lock states, dirty flags, the dirty size and the bytes that reach storage
 * after commit. The last test runs random operations against a plain byte model instead. Sections
 * must be closed before a commit, and each endAtomic or cancelAtomic closes the innermost one.
 */
#include <gtest/gtest.h>

#include "support/PrefixBytes.hpp"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "core/memory/cache/CacheRecycler.hpp"
#include "core/memory/cache/PrefixCache.hpp"
#include "core/memory/cache/PrefixImpl.hpp"
#include "support/VersionedStorage.hpp"

namespace kvl {
namespace {

using test::VersionedStorage;
using test::Bytes;
using test::get;
using test::pattern;
using test::put;

constexpr std::uint64_t kPage = 256;
constexpr AccessFlags kRead = AccessOptions::read;
constexpr AccessFlags kReadWrite = AccessOptions::read | AccessOptions::write;

Bytes filled(std::uint64_t size, std::uint8_t value) { return Bytes(size, std::byte{value}); }

class AtomicLayers : public ::testing::Test {
protected:
  // Every byte starts as 1, so a test can tell old content from whatever it writes. The commit
  // must return 2, since the state numbers in the tests build on it.
  void SetUp() override {
    prefix = std::make_shared<PrefixImpl>("pfx", &meter, &recycler, storage);
    // Pages 0 to 9 at state 1, then a clean cache at the writing state 2.
    for (std::uint64_t page = 0; page < 10; ++page) put(*prefix, page * kPage, filled(kPage, 1));
    ASSERT_EQ(2u, prefix->commit(nullptr));
  }
  // findPage reports the state it found through its last argument, which can differ from the one
  // asked for. Only an exact match counts here, so a null result means the cache gave no lock of
  // that very state.
  std::shared_ptr<DP_Lock> pageLock(std::uint32_t state, std::uint64_t page) {
    std::uint32_t found = 0;
    auto lock = prefix->getCache().findPage(page, state, kRead, found);
    return lock && found == state ? lock : nullptr;
  }

  std::shared_ptr<VersionedStorage> storage = std::make_shared<VersionedStorage>(kPage);
  std::atomic<std::uint64_t> meter{0};
  CacheRecycler recycler{1 << 20, &meter};
  // Declared last so that it is destroyed first: the prefix was given pointers to meter and
  // recycler, and recycler in turn to meter.
  std::shared_ptr<PrefixImpl> prefix;
};

TEST_F(AtomicLayers, ASectionThatOnlyReadsLeavesNothing) {
  prefix->beginAtomic();
  EXPECT_EQ(2u, prefix->getStateNum(false));
  // The ranges cover part of one page, a boundary (bytes 251 to 260), two whole pages, and 1034 to
  // 1801, which starts and ends inside a page and touches pages 4 to 7.
  for (const auto& [address, size] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {10, 20}, {kPage - 5, 10}, {2 * kPage, 2 * kPage}, {4 * kPage + 10, 3 * kPage}}) {
    MemLock lock = prefix->mapRange(address, size, kRead);
    EXPECT_FALSE(lock.lock()->getAccessOptions()[AccessOptions::atomic]);
    EXPECT_EQ(filled(size, 1), Bytes(lock.data(), lock.data() + size));
  }
  prefix->endAtomic();
  EXPECT_EQ(0u, prefix->getDirtySize());
  // The state stays at 2 because nothing was changed, so the commit has no new version to close.
  EXPECT_EQ(2u, prefix->commit(nullptr));
}

TEST_F(AtomicLayers, AChangedPageWithNoVersionBelowBecomesThatVersion) {
  prefix->beginAtomic();
  MemLock changed = prefix->mapRange(kPage + 10, 4, kReadWrite);
  std::memset(changed.data(), 7, 4);
  changed.setDirtyRange(changed.data(), 4);
  // The raw pointer stays valid because the MemLock keeps holding the lock. It is used after the
  // merge to show that the same object was moved, not replaced by a copy.
  auto* lock = dynamic_cast<DP_Lock*>(changed.lock().get());
  ASSERT_TRUE(lock);
  // A section works one state above the version being written: 2 + 1 = 3.
  EXPECT_EQ(3u, lock->getStateNum());
  EXPECT_EQ(0u, prefix->getDirtySize());  // atomic: not in the dirty cache
  prefix->endAtomic();
  // The same lock, now the version of state 2, dirty and registered.
  EXPECT_EQ(2u, lock->getStateNum());
  EXPECT_EQ(lock, pageLock(2, 1).get());
  EXPECT_FALSE(lock->getAccessOptions()[AccessOptions::atomic]);
  EXPECT_TRUE(lock->isDirty());
  EXPECT_EQ(lock->memoryUsage(), prefix->getDirtySize());
  EXPECT_EQ(3u, prefix->commit(nullptr));
  EXPECT_EQ(Bytes(4, std::byte{7}), storage->bytesAt(kPage + 10, 4, 2));
  EXPECT_EQ(1u, storage->diffWrites());  // against the version it was copied from
}

TEST_F(AtomicLayers, ALiveVersionBelowTakesOverTheChanges) {
  // Holding this lock keeps a version at state 2 alive through the section, so the merge cannot
  // simply renumber the section's lock as in the previous test and has to bring the bytes over.
  MemLock below = prefix->mapRange(kPage, kPage, kReadWrite);  // the version at 2
  prefix->beginAtomic();
  MemLock changed = prefix->mapRange(kPage + 10, 4, kReadWrite);
  std::memset(changed.data(), 7, 4);
  changed.setDirtyRange(changed.data(), 4);
  // Until the section ends, the lower version still shows its old bytes although the mapping above
  // has changed.
  EXPECT_EQ(filled(4, 1), Bytes(below.data() + 10, below.data() + 14));
  prefix->endAtomic();
  EXPECT_EQ(Bytes(4, std::byte{7}), Bytes(below.data() + 10, below.data() + 14));
  EXPECT_TRUE(below.lock()->isDirty());
  // The changes now belong to the lower lock. Were both dirty, the same page would be waiting to
  // be written twice.
  EXPECT_FALSE(changed.lock()->isDirty());
  EXPECT_EQ(pageLock(2, 1), below.lock());
  prefix->commit(nullptr);
  EXPECT_EQ(Bytes(4, std::byte{7}), storage->bytesAt(kPage + 10, 4, 2));
}

TEST_F(AtomicLayers, TheResidualOfAChangedWideLockSurvivesTheMerge) {
  // 2.5 pages from page 2; the section changes the half page only (held in
  // the wide lock until write-back), while the residual page lock stays clean.
  const std::uint64_t size = 2 * kPage + kPage / 2;
  // The first pass has no lock held on page 4 below the section, the second has one, so both ways
  // of merging the half page are covered.
  for (bool live_below : {false, true}) {
    SCOPED_TRACE(live_below);
    MemLock residual_below;
    if (live_below) residual_below = prefix->mapRange(4 * kPage, kPage, kRead);
    // Each pass writes another value; otherwise the second could succeed on bytes left in storage
    // by the first.
    const std::uint8_t value = live_below ? 0x22 : 0x11;
    prefix->beginAtomic();
    // Covers bytes 512 to 1151: pages 2 and 3 whole and the first half of page 4, whose other half
    // must keep its ones.
    MemLock wide = prefix->mapRange(2 * kPage, size, kReadWrite);
    std::memset(wide.data() + 2 * kPage, value, kPage / 2);
    wide.setDirtyRange(wide.data() + 2 * kPage, kPage / 2);
    prefix->endAtomic();
    // Lets go of the wide lock before the commit, so the result cannot depend on the user still
    // holding it.
    wide.reset();
    // Read before the commit, which moves the writing state on; the bytes are then looked up under
    // the state they were written for.
    const std::uint32_t state = prefix->getStateNum(false);
    prefix->commit(nullptr);
    EXPECT_EQ(filled(kPage / 2, value), storage->bytesAt(4 * kPage, kPage / 2, state));
    EXPECT_EQ(filled(kPage / 2, 1), storage->bytesAt(4 * kPage + kPage / 2, kPage / 2, state));
  }
}

TEST_F(AtomicLayers, CancelRestoresTheStateAndLeavesLowerVersionsAlone) {
  // Page 0 is already changed at state 2 before the section starts. Cancelling must bring back
  // this uncommitted content, not the committed ones.
  MemLock page = prefix->mapRange(0, kPage, kReadWrite);
  std::memset(page.data(), 5, 8);
  page.setDirtyRange(page.data(), 8);
  MemLock second = prefix->mapRange(kPage, kPage, kRead);
  // The flags are compared after the cancel to show that a section writing over page 1 leaves no
  // mark on the lock below.
  const std::uint16_t flags = second.lock()->getFlags();
  prefix->beginAtomic();
  // The three writes cover a page with a dirty version below, bytes 248 to 263 across pages 0 and
  // 1, and pages 2 to 4 in one range.
  put(*prefix, 0, filled(kPage, 9));
  put(*prefix, kPage - 8, filled(16, 9));  // boundary
  put(*prefix, 2 * kPage, filled(3 * kPage, 9));
  prefix->cancelAtomic();
  EXPECT_EQ(2u, prefix->getStateNum(false));
  EXPECT_EQ(0u, prefix->getCache().getLayerCount());
  EXPECT_EQ(flags, second.lock()->getFlags());
  Bytes expected = filled(kPage, 1);
  std::memset(expected.data(), 5, 8);
  EXPECT_EQ(expected, get(*prefix, 0, kPage));
  EXPECT_EQ(filled(kPage, 1), get(*prefix, kPage, kPage));
  EXPECT_EQ(filled(3 * kPage, 1), get(*prefix, 2 * kPage, 3 * kPage));
  prefix->commit(nullptr);
  EXPECT_EQ(expected, storage->pageAt(0, 2));
  // Pages 1 and 3 were written only inside the cancelled section, so the commit must not give them
  // a version 2.
  EXPECT_EQ((std::vector<std::uint32_t>{1}), storage->versionsOf(1));
  EXPECT_EQ((std::vector<std::uint32_t>{1}), storage->versionsOf(3));
}

TEST_F(AtomicLayers, NestedSectionsMergeIntoTheOuterLayer) {
  // Cancelling comes first because it expects the ones from SetUp; the second pass leaves threes
  // and fours in the pages.
  for (bool cancel_outer : {true, false}) {
    SCOPED_TRACE(cancel_outer);
    const std::uint32_t state = prefix->getStateNum(false);
    prefix->beginAtomic();
    put(*prefix, 0, filled(kPage, 3));
    prefix->beginAtomic();
    EXPECT_EQ(state, prefix->getStateNum(false));
    MemLock inner = prefix->mapRange(kPage, kPage, kReadWrite);
    std::memset(inner.data(), 4, kPage);
    inner.setDirty();
    // Bytes 612 to 1123, so the range begins inside page 2 and ends inside page 4.
    put(*prefix, 2 * kPage + 100, filled(2 * kPage, 4));  // span
    prefix->endAtomic();
    // Moved into the outer layer: still atomic, not in the dirty cache.
    EXPECT_EQ(state + 1, dynamic_cast<DP_Lock&>(*inner.lock()).getStateNum());
    EXPECT_TRUE(inner.lock()->getAccessOptions()[AccessOptions::atomic]);
    EXPECT_EQ(0u, prefix->getDirtySize());
    EXPECT_EQ(filled(kPage, 4), get(*prefix, kPage, kPage));
    // What the inner section wrote shares the fate of the outer one: ending the inner section does
    // not protect its fours from the outer cancel.
    const std::uint8_t page_value = cancel_outer ? 1 : 4;
    if (cancel_outer) {
      prefix->cancelAtomic();
    } else {
      prefix->endAtomic();
    }
    EXPECT_EQ(state, prefix->getStateNum(false));
    EXPECT_EQ(filled(kPage, cancel_outer ? 1 : 3), get(*prefix, 0, kPage));
    EXPECT_EQ(filled(kPage, page_value), get(*prefix, kPage, kPage));
    EXPECT_EQ(filled(2 * kPage, page_value), get(*prefix, 2 * kPage + 100, 2 * kPage));
    prefix->commit(nullptr);
    EXPECT_EQ(filled(kPage, page_value), storage->pageAt(1, state));
  }
}

// Random sections, writes, commits, cache drops, snapshots and a reader
// following the writer, against a plain copy-on-write model: a byte vector
// per record, saved at each begin and restored at each cancel. Run with a
// roomy cache, and with a tiny one whose recycler evicts at every turn and
// has dirty pages written back early.
TEST(AtomicLayersModel, RandomSectionsMatchACopyOnWriteModel) {
  struct Record {
    std::uint64_t address;
    std::uint64_t size;
  };
  // Records as an allocator lays them out, some sharing pages: in one page,
  // across a boundary, a whole page, whole pages, pages with a partial last
  // page, and ranges from inside a page over three or more pages.
  const std::vector<Record> records = {
      {10, 50},     {200, 100},  {512, 256},  {768, 512},    {1280, 640}, {1930, 70},
      {2100, 700},  {2800, 16},  {2060, 40},  {3072, 768},   {3900, 1000}, {4900, 12},
  };
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    // Even seeds get the 3000-byte cache, odd ones 1 MiB.
    const bool tiny_cache = seed % 2 == 0;
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto storage = std::make_shared<VersionedStorage>(kPage);
    std::atomic<std::uint64_t> meter{0};
    std::shared_ptr<PrefixImpl> prefix;
    // The callback captures prefix by reference, because the recycler must exist before the prefix
    // that takes its address; prefix is set before anything is mapped.
    CacheRecycler recycler(tiny_cache ? 3000 : 1 << 20, &meter, 1000, [&](std::uint64_t bytes) {
      if (tiny_cache) prefix->flushDirty(bytes);
    });
    prefix = std::make_shared<PrefixImpl>("pfx", &meter, &recycler, storage);

    std::vector<Bytes> model;
    for (const Record& r : records) {
      model.push_back(Bytes(r.size, std::byte{1}));
      put(*prefix, r.address, model.back());
    }
    std::map<std::uint32_t, std::vector<Bytes>> committed;
    // Saved under the state before the commit: the content belongs to state 1, while commit
    // returns the next writing state, 2.
    committed[prefix->getStateNum(false)] = model;
    ASSERT_EQ(2u, prefix->commit(nullptr));
    std::shared_ptr<PrefixImpl> reader;
    std::vector<std::vector<Bytes>> saved;  // the model at each open section's begin
    std::vector<MemLock> held;

    // An ASSERT in a lambda leaves only the lambda, so a mismatch ends this comparison and not the
    // test.
    auto checkAll = [&](Prefix& p, const std::vector<Bytes>& expected) {
      for (std::size_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(expected[i], get(p, records[i].address, records[i].size)) << "record " << i;
      }
    };

    for (int step = 0; step < 600; ++step) {
      const std::size_t op = pick(100);
      if (op < 45) {
        // Change a random part of a record.
        const std::size_t i = pick(records.size());
        const Record& r = records[i];
        const std::uint64_t begin = pick(r.size);
        // begin is below the size, so at least one byte is left and the range never passes the
        // record's end.
        const std::uint64_t length = 1 + pick(r.size - begin);
        const auto value = static_cast<std::byte>(1 + pick(250));
        MemLock lock = prefix->mapRange(r.address, r.size, kReadWrite);
        std::memset(lock.data() + begin, static_cast<int>(value), length);
        lock.setDirtyRange(lock.data() + begin, length);
        std::fill(model[i].begin() + static_cast<long>(begin), model[i].begin() + static_cast<long>(begin + length),
                  value);
      } else if (op < 50) {
        // Write a whole-page record without reading it.
        const std::size_t i = 2 + pick(2);
        const auto value = static_cast<std::byte>(1 + pick(250));
        MemLock lock = prefix->mapRange(records[i].address, records[i].size, AccessOptions::write);
        std::memset(lock.data(), static_cast<int>(value), records[i].size);
        lock.setDirty();
        std::fill(model[i].begin(), model[i].end(), value);
      } else if (op < 60) {
        const std::size_t i = pick(records.size());
        ASSERT_EQ(model[i], get(*prefix, records[i].address, records[i].size)) << "record " << i;
      } else if (op < 68) {
        // At most three sections are open at once; saved has one entry for each, innermost last.
        if (saved.size() < 3) {
          prefix->beginAtomic();
          saved.push_back(model);
        }
      } else if (op < 75) {
        if (!saved.empty()) {
          prefix->endAtomic();
          saved.pop_back();
        }
      } else if (op < 80) {
        if (!saved.empty()) {
          prefix->cancelAtomic();
          model = saved.back();
          saved.pop_back();
        }
      } else if (op < 88) {
        // Commits happen only with no section open, when the model holds exactly what storage
        // should receive.
        if (saved.empty()) {
          const std::uint32_t writing = prefix->getStateNum(false);
          const std::uint32_t after = prefix->commit(nullptr);
          const std::uint32_t last = after - 1;
          // An unchanged state means there was nothing to commit. Say writing is 5: a commit with
          // changes returns 6 and saves the model as 5; another right after returns 6 again, and 5
          // is checked against the model already saved.
          if (after != writing) committed[last] = model;
          for (std::size_t i = 0; i < records.size(); ++i) {
            ASSERT_EQ(committed[last][i], storage->bytesAt(records[i].address, records[i].size, last))
                << "record " << i << " at " << last;
          }
        }
      } else if (op < 92) {
        recycler.clear();
        prefix->cleanup(true);
      } else if (op < 95) {
        // Up to four read locks outlive their step, so merges, cancels and evictions also meet
        // pages that are in use.
        if (held.size() < 4) {
          const std::size_t i = pick(records.size());
          held.push_back(prefix->mapRange(records[i].address, records[i].size, kRead));
        } else {
          held.erase(held.begin() + static_cast<long>(pick(held.size())));
        }
      } else if (op < 97) {
        // Any committed state may be picked, so old versions must stay readable while newer ones
        // are written.
        auto it = std::next(committed.begin(), static_cast<long>(pick(committed.size())));
        auto view = prefix->getSnapshot(it->first);
        checkAll(*view, it->second);
      } else {
        if (!reader) reader = std::make_shared<PrefixImpl>("pfx", &meter, &recycler, storage->openReader());
        reader->refresh();
        // The reader may only see a committed state; at() throws if it reports one that was never
        // saved.
        checkAll(*reader, committed.at(reader->getStateNum(false)));
      }
    }
    // Sections still open are ended, not cancelled, so the model needs no restoring.
    while (!saved.empty()) {
      prefix->endAtomic();
      saved.pop_back();
    }
    checkAll(*prefix, model);
    held.clear();
    prefix->commit(nullptr);
    // Checked once more after emptying the caches, so that the content does not merely survive in
    // memory.
    recycler.clear();
    prefix->cleanup(true);
    checkAll(*prefix, model);
  }
}

}  // namespace
}  // namespace kvl

// The content index of intern classes by key: entries and the kinds of
// their object sets as objects come and go, what a flush, a rollback and a
// failing flush leave, the lookup order; and a randomized model of adds,
// removes, flushes, rollbacks, commits and reopens against a std::multimap,
// with every record freed once everything is removed.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/memory/address/UniqueAddress.hpp"
#include "object_model/class/ContentIndex.hpp"
#include "support/RecordWorkload.hpp"
#include "support/TestMemspace.hpp"

namespace kvl::object_model {
namespace {

// Drives a ContentIndex on a test memspace and compares what it reports with fixed expectations or
// with a model kept beside it. The tests queue pairs with addKey and removeKey and read them back
// through size, entryOf, contains and find, which answer as if the queue were already applied. The
// allocator's live record count, compared with a count taken while the index was empty, shows
// whether a set's records are freed as it shrinks. The randomized test keeps a queue of its own
// and replays it on the model wherever the index applies its queue, so both must advance at the
// same steps.
UniqueAddress ua(std::uint64_t address, std::uint16_t id = 1) { return UniqueAddress(Address(address), id); }

test::TestSpaceOptions options(std::uint64_t pageSize) {
  test::TestSpaceOptions result;
  result.prefix.page_size = pageSize;
  return result;
}

class ContentIndexTest : public ::testing::Test {
protected:
  ContentIndexTest() : address(ContentIndex::create(space)), index(std::make_unique<ContentIndex>(space, address)) {
    // Counted after create, so the records of an empty index are part of the baseline and a test
    // that removes everything must return to exactly this number.
    baseline = space.allocator().getLiveCount();
  }
  // The hook is static and outlives the index; a test that ends early would otherwise leave behind
  // a lambda that refers to its dead locals.
  ~ContentIndexTest() override { ContentIndex::setApplyHookForTest(nullptr); }

  std::uint64_t allocSize(std::uint64_t at) { return space.allocator().getAllocSize(at); }

  // Declared before address and index because their initializers use it; destruction runs in
  // reverse, so the index goes before its space.
  test::TestMemspace space{options(4096)};
  std::uint64_t address;
  std::unique_ptr<ContentIndex> index;
  std::size_t baseline = 0;
};

TEST_F(ContentIndexTest, EntryFollowsTheObjectsOfAKey) {
  EXPECT_EQ(index->size(), 0u);
  const std::uint64_t key = 0xABCDEF0123456789ULL;
  index->addKey(key, ua(1000));
  EXPECT_EQ(index->size(), 1u);
  auto entry = index->entryOf(key);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->m_key, key);
  EXPECT_EQ(entry->m_ref, ua(1000).getValue());
  EXPECT_EQ(entry->m_kind, 1);
  // One object costs no record beyond the key map's node and block.
  const std::size_t withEntry = space.allocator().getLiveCount();
  EXPECT_EQ(withEntry, baseline + 2);

  index->addKey(key, ua(2000));
  entry = index->entryOf(key);
  EXPECT_EQ(entry->m_kind, 2);
  // With two objects m_ref no longer holds the object's value but the address of a record: 16
  // bytes, two 64-bit values.
  EXPECT_EQ(allocSize(entry->m_ref), 16u);
  EXPECT_EQ(space.allocator().getLiveCount(), withEntry + 1);
  EXPECT_EQ(index->size(), 2u);

  index->addKey(key, ua(2000));  // held already
  EXPECT_EQ(index->size(), 2u);

  index->removeKey(key, ua(2000));
  entry = index->entryOf(key);
  EXPECT_EQ(entry->m_kind, 1);
  EXPECT_EQ(entry->m_ref, ua(1000).getValue());
  EXPECT_EQ(space.allocator().getLiveCount(), withEntry);  // the sequence record is freed

  index->removeKey(key, ua(3000));      // not held
  index->removeKey(key + 1, ua(1000));  // no entry
  EXPECT_EQ(index->size(), 1u);
  index->removeKey(key, ua(1000));
  EXPECT_FALSE(index->entryOf(key));
  EXPECT_EQ(index->size(), 0u);
  EXPECT_EQ(space.allocator().getLiveCount(), baseline);
}

TEST_F(ContentIndexTest, QueuedPairsCancelOrStay) {
  struct Case {
    const char* name;
    bool addFirst;
    bool heldAfter;
  };
  // Order matters: removing a pair that is not held does nothing, so the add after it must
  // survive. Cancelling opposite operations regardless of order would lose it.
  const Case cases[] = {{"add then remove", true, false}, {"remove then add", false, true}};
  std::uint64_t key = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UniqueAddress object = ua(500 + key);
    if (c.addFirst) {
      index->addKey(key, object);
      index->removeKey(key, object);
    } else {
      index->removeKey(key, object);
      index->addKey(key, object);
    }
    EXPECT_EQ(index->contains(key, object), c.heldAfter);
    EXPECT_EQ(index->entryOf(key).has_value(), c.heldAfter);
    ++key;
  }
  // Key 7 ended without an entry and key 8 kept object 508, which leaves one pair.
  EXPECT_EQ(index->size(), 1u);
}

TEST_F(ContentIndexTest, FiftyObjectsMakeABIndexThatStaysUntilTheLast) {
  const std::uint64_t key = 42;
  for (std::uint64_t i = 0; i < 50; ++i) index->addKey(key, ua(4096 * (i + 1)));
  const auto entry = index->entryOf(key);
  EXPECT_EQ(entry->m_kind, 6);
  EXPECT_EQ(index->size(), 50u);
  // Leaves only the last object, at 4096 * 50. One object would fit kind 1, yet kind and m_ref
  // must stay as they were with fifty.
  for (std::uint64_t i = 0; i < 49; ++i) index->removeKey(key, ua(4096 * (i + 1)));
  const auto after = index->entryOf(key);
  EXPECT_EQ(after->m_kind, 6);
  EXPECT_EQ(after->m_ref, entry->m_ref);
  EXPECT_TRUE(index->contains(key, ua(4096 * 50)));
  index->removeKey(key, ua(4096 * 50));
  EXPECT_FALSE(index->entryOf(key));
  EXPECT_EQ(space.allocator().getLiveCount(), baseline);
}

TEST_F(ContentIndexTest, FindWalksInAscendingOrder) {
  for (std::uint64_t a : {900u, 300u, 600u}) index->addKey(5, ua(a));
  std::vector<std::uint64_t> asked;
  // The objects went in as 900, 300, 600. The walk offers 300, which is refused, then 600, which
  // is accepted and ends it, so 900 is never asked.
  const auto found = index->find(5, [&](UniqueAddress candidate) {
    asked.push_back(candidate.getAddress().getValue());
    return candidate.getAddress().getValue() >= 600;
  });
  ASSERT_TRUE(found);
  EXPECT_EQ(found->getAddress().getValue(), 600u);
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{300, 600}));
  EXPECT_FALSE(index->find(5, [](UniqueAddress) { return false; }));
  // Even a predicate that accepts everything finds nothing when the key has no entry.
  EXPECT_FALSE(index->find(6, [](UniqueAddress) { return true; }));
}

TEST_F(ContentIndexTest, RollbackLeavesTheStoredIndex) {
  index->addKey(1, ua(100));
  index->commit();
  index->addKey(2, ua(200));
  index->removeKey(1, ua(100));
  index->rollback();
  // A second index on the same address sees only what is stored, so nothing the first one holds in
  // memory can hide a change that slipped through.
  ContentIndex reopened(space, address);
  EXPECT_EQ(reopened.size(), 1u);
  EXPECT_TRUE(reopened.contains(1, ua(100)));
  EXPECT_FALSE(reopened.entryOf(2));
}

TEST_F(ContentIndexTest, FailingFlushKeepsWhatItDidNotApply) {
  for (std::uint64_t k = 1; k <= 4; ++k) index->addKey(k, ua(100 * k));
  int calls = 0;
  ContentIndex::setApplyHookForTest([&](const ContentIndex::Op&) {
    if (++calls == 3) throw std::runtime_error("injected");
  });
  EXPECT_THROW(index->flush(), std::runtime_error);
  // Two of the four operations were applied; the third, on which the hook threw, is still queued
  // along with the fourth.
  EXPECT_EQ(index->queued(), 2u);
  ContentIndex::setApplyHookForTest(nullptr);
  EXPECT_EQ(index->size(), 4u);
  for (std::uint64_t k = 1; k <= 4; ++k) EXPECT_TRUE(index->contains(k, ua(100 * k)));
}

// The kind a key's set has after n single inserts and erases: up one kind
// at a time to 4, then the sorted vector to 48, the b-index above; erases
// step kinds 1 to 4 down, kinds 5 and 6 stay.
struct KindModel {
  static int afterAdd(int kind, std::size_t n) {
    // n is the size after the insert: the 49th object turns the set into kind 6, and a set already
    // there stays even when n is small.
    if (kind == 6 || n > ContentIndex::kMaxSetSize) return 6;
    // A vector that shrank to one object stays kind 5 when a second arrives, where a set that
    // never grew past 4 would become kind 2.
    if (kind == 5 || n > 4) return 5;
    return static_cast<int>(n);
  }
  static int afterRemove(int kind, std::size_t n) { return kind >= 5 ? kind : static_cast<int>(n); }
};

// Random adds, removes, flushes, rollbacks, commits and reopens against a
// model: the committed state is a multimap of key -> object (no pair
// twice), the queue a list replayed on it.
TEST(ContentIndexModel, RandomOperationsMatchAMultimap) {
  const unsigned rounds = test::roundCount(4);
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    // The seed depends only on the round, so a failing round repeats with the same operations.
    std::mt19937_64 rng(round * 104729 + 17);
    test::TestMemspace space(options(round % 2 ? 512 : 4096));
    const std::size_t before = space.allocator().getLiveCount();
    const std::uint64_t address = ContentIndex::create(space);
    auto index = std::make_unique<ContentIndex>(space, address);
    const std::size_t empty = space.allocator().getLiveCount();
    std::map<std::uint64_t, std::set<std::uint64_t>> stored;
    std::map<std::uint64_t, int> kinds;
    std::vector<ContentIndex::Op> queue;
    const std::uint64_t keyRange = 3 + rng() % 40;
    const std::uint64_t objectRange = 4 + rng() % 120;
    const auto apply = [&] {
      for (const ContentIndex::Op& op : queue) {
        auto& set = stored[op.key];
        const std::uint64_t object = op.object.getValue();
        if (op.add) {
          // Only an insert that changed the set moves the kind. A new key starts from the map's
          // default 0, and afterAdd(0, 1) gives 1.
          if (set.insert(object).second) kinds[op.key] = KindModel::afterAdd(kinds[op.key], set.size());
        } else if (set.erase(object)) {
          kinds[op.key] = KindModel::afterRemove(kinds[op.key], set.size());
        }
        // Looking up an unknown key for a removal creates an empty set, so it is dropped here too;
        // the victim choice below relies on stored sets never being empty.
        if (set.empty()) {
          stored.erase(op.key);
          kinds.erase(op.key);
        }
      }
      queue.clear();
    };
    const auto check = [&] {
      std::uint64_t pairs = 0;
      for (const auto& [key, set] : stored) {
        pairs += set.size();
        const auto entry = index->entryOf(key);
        ASSERT_TRUE(entry) << key;
        EXPECT_EQ(entry->m_kind, kinds[key]) << key;
        for (std::uint64_t object : set) EXPECT_TRUE(index->contains(key, UniqueAddress::fromValue(object)));
      }
      // The loop proves that each expected pair is present; the total rules out extra ones.
      EXPECT_EQ(index->size(), pairs);
    };
    for (int step = 0; step < 2500; ++step) {
      SCOPED_TRACE(step);
      // The remainder is taken first, then the product wraps at 64 bits. The factor is odd, so
      // distinct small numbers stay distinct keys spread over the whole range.
      const std::uint64_t key = rng() % keyRange * 0x9E3779B97F4A7C15ULL;
      const UniqueAddress object = ua(64 * (1 + rng() % objectRange), static_cast<std::uint16_t>(1 + rng() % 3));
      const int op = static_cast<int>(rng() % 100);
      // In each 800 steps, the first 500 add at 50% and remove at 25%; the other 300 swap these
      // shares, so sets grow and shrink across the kind limits.
      const bool growing = step % 800 < 500;
      if (op < (growing ? 50 : 25)) {
        index->addKey(key, object);
        queue.push_back({true, key, object});
      } else if (op < 75) {
        // Mostly pairs that are there.
        std::uint64_t target = key;
        UniqueAddress victim = object;
        // Picks from the applied state, not the queue, so a victim may already have a removal
        // waiting, and the index must cope with the second one.
        if (!stored.empty() && rng() % 4 != 0) {
          auto it = stored.begin();
          std::advance(it, static_cast<long>(rng() % stored.size()));
          auto member = it->second.begin();
          std::advance(member, static_cast<long>(rng() % it->second.size()));
          target = it->first;
          victim = UniqueAddress::fromValue(*member);
        }
        index->removeKey(target, victim);
        queue.push_back({false, target, victim});
      } else if (op < 85) {
        const bool held = stored.count(key) && stored[key].count(object.getValue());
        // contains applies the index's queue, so the model replays its own here; otherwise a later
        // rollback would drop operations that the index has already applied.
        apply();
        const bool now = stored.count(key) && stored[key].count(object.getValue());
        (void)held;
        EXPECT_EQ(index->contains(key, object), now);
      } else if (op < 90) {
        index->rollback();
        // Only queued operations are lost; what an earlier flush applied stays in stored.
        queue.clear();
      } else if (op < 95) {
        index->flush();
        apply();
        check();
      } else {
        index->commit();
        apply();
        // Reopening after the commit makes the following check read what was stored, not what the
        // old object remembered.
        index = std::make_unique<ContentIndex>(space, address);
        check();
      }
    }
    index->flush();
    apply();
    check();
    for (const auto& [key, set] : std::map(stored)) {
      for (std::uint64_t object : set) index->removeKey(key, UniqueAddress::fromValue(object));
    }
    // Asking for the size also gets the queued removals applied before the records are counted.
    EXPECT_EQ(index->size(), 0u);
    EXPECT_EQ(space.allocator().getLiveCount(), empty);
    // Creating the index takes records itself, so the count just compared includes the index's
    // own.
    EXPECT_GT(empty, before);
  }
}

}  // namespace
}  // namespace kvl::object_model

// Dicts over their hash buckets with a stub member layer (stub_members.hpp):
// replacing values in place (the stored key kept), failed comparisons, a
// bucket of 49 keys, iteration modes and values replaced while iterating
// colliding keys, copies that share nothing with their source, and a
// randomized run against std::unordered_map.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <unordered_map>

#include "object_model/value/dict_buckets.hpp"
#include "object_model/value/failing_allocator.hpp"
#include "object_model/value/item_index_support.hpp"
#include "object_model/value/stub_members.hpp"
#include "support/RecordWorkload.hpp"

namespace kvl {
namespace {

namespace om = kvl::object_model;
using test::box;
using test::unbox;

// Values of the dict are offset so that keys and values never meet.
constexpr std::int64_t kValue = 1'000'000;

om::dict_bucket_entry entryOf(const om::DictBuckets& dict, std::uint64_t hash) {
  const auto at = dict.index().find(om::dict_bucket_entry::ofHash(hash));
  EXPECT_FALSE(at.isEnd());
  return at.isEnd() ? om::dict_bucket_entry() : *at;
}

std::map<std::int64_t, std::int64_t> contentsOf(const om::DictBuckets& dict) {
  std::map<std::int64_t, std::int64_t> pairs;
  om::DictCursor it(dict, om::DictIterationMode::Items);
  om::CollectionOwner::Value key, value;
  while (it.next(key, value)) {
    EXPECT_TRUE(pairs.emplace(unbox(key), unbox(value)).second);
    dict.owner().dropValue(key);
    dict.owner().dropValue(value);
  }
  return pairs;
}

std::optional<std::int64_t> getOf(const om::DictBuckets& dict, std::uint64_t hash, std::int64_t key) {
  const auto value = dict.get(hash, box(key));
  if (!value) return std::nullopt;
  dict.owner().dropValue(*value);
  return unbox(*value);
}

TEST(DictBuckets, ReplacingKeepsTheStoredKeyAndTheKind) {
  test::TestMemspace space(test::spaceOptions());
  test::StubPayloads payloads;
  test::StubMembers members(payloads);
  om::DictBuckets dict(space, members);
  // Distinct hashes: kind-1 entries only, no bucket record.
  for (std::int64_t k = 0; k < 20; ++k) dict.set(static_cast<std::uint64_t>(k) << 59, box(k), box(kValue + k));
  EXPECT_EQ(test::checkBuckets(space, dict), space.allocator().getLiveCount());
  EXPECT_EQ(2 + 2 * dict.index().nodeCount(), space.allocator().getLiveCount());
  const om::dict_bucket_entry before = entryOf(dict, 3ull << 59);
  dict.set(3ull << 59, box(3), box(kValue + 33));
  const om::dict_bucket_entry after = entryOf(dict, 3ull << 59);
  EXPECT_EQ(1, after.kind);
  // The key member stays, the value is the new one; the old value member
  // and the new key member are released.
  EXPECT_EQ(test::bytesOf(before.bucket).size(), 18u);
  EXPECT_TRUE(std::equal(before.bucket.bytes, before.bucket.bytes + 9, after.bucket.bytes));
  EXPECT_EQ(kValue + 33, getOf(dict, 3ull << 59, 3));
  EXPECT_EQ(20u, members.count());
  EXPECT_EQ(40u, payloads.live.size());
  EXPECT_EQ(0u, payloads.membersOf(kValue + 3));

  // A failing comparison: InputException, bucket unchanged, the members
  // made for the call released.
  dict.set(3ull << 59, box(6), box(kValue + 6));  // collides, kind 2
  const om::dict_bucket_entry two = entryOf(dict, 3ull << 59);
  members.failing = 6;
  EXPECT_EQ("Comparison failed\n", test::messageOf<InputException>([&] { dict.set(3ull << 59, box(9), box(kValue)); }));
  members.failing = -3;
  EXPECT_TRUE(test::sameBytes(two, entryOf(dict, 3ull << 59)));
  EXPECT_EQ(42u, payloads.live.size());
  EXPECT_EQ(21u, members.count());
  // A member that cannot be made: nothing made stays.
  members.failingMake = kValue + 99;
  EXPECT_THROW(dict.set(5, box(99), box(kValue + 99)), std::runtime_error);
  members.failingMake = -3;
  EXPECT_EQ(42u, payloads.live.size());
  // A key absent from a stored hash: nothing removed.
  EXPECT_FALSE(dict.erase(3ull << 59, box(12)));
  EXPECT_FALSE(dict.pop(3ull << 59, box(12)));
  EXPECT_EQ(21u, members.count());
  // Removing one of two: the other pair inline again.
  ASSERT_TRUE(dict.erase(3ull << 59, box(3)));
  EXPECT_EQ(1, entryOf(dict, 3ull << 59).kind);
  EXPECT_EQ(kValue + 6, getOf(dict, 3ull << 59, 6));
  dict.destroy();
  EXPECT_TRUE(payloads.live.empty());
  EXPECT_EQ(0, payloads.loaded);
  EXPECT_EQ(0u, space.allocator().getLiveCount());
}

TEST(DictBuckets, FortyNineKeysOfOneHashAndPop) {
  test::TestMemspace space(test::spaceOptions());
  test::StubPayloads payloads;
  test::StubMembers members(payloads);
  om::DictBuckets dict(space, members);
  for (std::int64_t k = 0; k < 49; ++k) {
    dict.set(~std::uint64_t{0}, box(k), box(kValue + k));
    ASSERT_EQ(k < 4 ? k + 1 : k < 48 ? 5 : 6, entryOf(dict, ~std::uint64_t{0}).kind) << k;
  }
  for (std::int64_t k = 0; k < 48; ++k) {
    const auto value = dict.pop(~std::uint64_t{0}, box(k));
    ASSERT_TRUE(value);
    EXPECT_EQ(kValue + k, unbox(*value));
    members.dropValue(*value);
  }
  EXPECT_EQ(6, entryOf(dict, ~std::uint64_t{0}).kind);
  const auto last = dict.pop(~std::uint64_t{0}, box(48));
  ASSERT_TRUE(last);
  members.dropValue(*last);
  EXPECT_TRUE(dict.index().find(om::dict_bucket_entry::ofHash(~std::uint64_t{0})).isEnd());
  EXPECT_EQ(2u, space.allocator().getLiveCount());
  EXPECT_TRUE(payloads.live.empty());
  // Clear keeps the tree head.
  for (std::int64_t k = 0; k < 30; ++k) dict.set(test::foldedHash(k), box(k), box(kValue + k));
  const std::uint64_t head = loadLE<std::uint64_t>(space.prefix().readCurrent(dict.getAddress() + 10, 8).data());
  dict.clear();
  EXPECT_EQ(head, loadLE<std::uint64_t>(space.prefix().readCurrent(dict.getAddress() + 10, 8).data()));
  EXPECT_EQ(2u, space.allocator().getLiveCount());
  EXPECT_TRUE(payloads.live.empty());
  EXPECT_EQ(0u, members.count());
  dict.destroy();
}

// Replacing every value while walking keys that share hashes visits each
// key once, in every kind, and in every iteration mode.
TEST(DictBuckets, ReplacingValuesWhileIteratingVisitsEachKeyOnce) {
  for (int perHash : {1, 2, 3, 4, 7, 60}) {
    SCOPED_TRACE(perHash);
    test::TestMemspace space(test::spaceOptions());
    test::StubPayloads payloads;
    test::StubMembers members(payloads);
    om::DictBuckets dict(space, members);
    // Values of class 12 only, so that keys 3j and 3j + 1 get equal words
    // (classes 10 and 11): a replaced pair may move inside its equal run.
    const auto valueOf = [](std::int64_t v) { return 3 * (kValue + v) + 2; };
    const std::int64_t keys = perHash * 3;
    for (std::int64_t k = 0; k < keys; ++k) dict.set(static_cast<std::uint64_t>(k / perHash), box(k), box(valueOf(k)));
    for (auto mode : {om::DictIterationMode::Items, om::DictIterationMode::Values, om::DictIterationMode::Keys}) {
      std::map<std::int64_t, int> visits;
      om::DictCursor it(dict, mode);
      om::CollectionOwner::Value key, value;
      int steps = 0;
      while (it.next(key, value) && ++steps < 10 * keys) {
        EXPECT_EQ(mode == om::DictIterationMode::Values, key == nullptr);
        EXPECT_EQ(mode == om::DictIterationMode::Keys, value == nullptr);
        if (key == nullptr) {
          members.dropValue(value);
          continue;
        }
        const std::int64_t k = unbox(key);
        ++visits[k];
        dict.set(static_cast<std::uint64_t>(k / perHash), key, box(valueOf(2 * k)));
        members.dropValue(key);
        if (value != nullptr) members.dropValue(value);
      }
      if (mode == om::DictIterationMode::Values) continue;
      EXPECT_EQ(static_cast<std::size_t>(keys), visits.size());
      for (const auto& [k, count] : visits) EXPECT_EQ(1, count) << k;
    }
    EXPECT_EQ(0, payloads.loaded);
    dict.destroy();
    EXPECT_TRUE(payloads.live.empty());
    EXPECT_EQ(0u, space.allocator().getLiveCount());
  }
}

TEST(DictBuckets, CopiesShareNothingWithTheirSource) {
  test::TestMemspace space(test::spaceOptions());
  test::StubPayloads payloads;
  test::StubMembers a(payloads), b(payloads);
  om::DictBuckets source(space, a);
  // Buckets of every kind, kind 5 with fewer than five pairs left.
  for (std::int64_t k = 0; k < 200; ++k) source.set(test::foldedHash(k % 60 < 10 ? k : 0), box(k), box(kValue + k));
  for (std::int64_t k = 0; k < 6; ++k) source.set(900, box(1000 + k), box(kValue));
  for (std::int64_t k = 0; k < 3; ++k) ASSERT_TRUE(source.erase(900, box(1000 + k)));
  const auto expected = contentsOf(source);
  {
    om::DictBuckets copy(space, b);
    source.copyInto(copy);
    EXPECT_EQ(expected, contentsOf(copy));
    EXPECT_EQ(a.count(), b.count());
    for (auto at = source.index().begin(); !at.isEnd(); ++at) {
      EXPECT_EQ((*at).kind, entryOf(copy, (*at).hash()).kind);
    }
    EXPECT_EQ(5, entryOf(copy, 900).kind);
    // Every member made anew.
    EXPECT_EQ(4 * expected.size(), payloads.live.size());
    EXPECT_EQ(test::checkBuckets(space, source) + test::checkBuckets(space, copy), space.allocator().getLiveCount());
    // Changing the copy leaves the source intact, and so does dropping it.
    copy.set(test::foldedHash(0), box(0), box(kValue + 77));
    copy.erase(900, box(1004));
    copy.destroy();
  }
  EXPECT_EQ(expected, contentsOf(source));
  EXPECT_EQ(2 * expected.size(), payloads.live.size());
  source.destroy();
  EXPECT_TRUE(payloads.live.empty());
  EXPECT_EQ(0, payloads.loaded);
  EXPECT_EQ(0u, space.allocator().getLiveCount());
}

// An allocation failing at each point of a set that adds a pair (a bucket
// of four growing into a sorted vector), replaces one inside an equal run
// (out and in again) or copies the dict: the entries name live containers
// holding exactly the pairs counted, every member held is named once, and
// destroying the dicts frees everything.
TEST(DictBuckets, FailedAllocationsLeaveTheStoreConsistent) {
  for (std::uint64_t failAt = 0; failAt < 10; ++failAt) {
    SCOPED_TRACE(failAt);
    test::TestMemspace base(test::spaceOptions());
    test::FailingAllocator failing(base.allocator());
    Memspace space(base.prefixPtr(), &failing);
    test::StubPayloads payloads;
    test::StubMembers members(payloads), other(payloads);
    om::DictBuckets dict(space, members);
    const auto valueOf = [](std::int64_t v) { return 3 * (kValue + v) + 2; };
    // Keys 0 and 1 share a word (kind 2); hash 9 holds four keys.
    dict.set(5, box(0), box(valueOf(0)));
    dict.set(5, box(1), box(valueOf(1)));
    for (std::int64_t k = 3; k < 7; ++k) dict.set(9, box(k), box(valueOf(k)));
    const auto check = [&](const om::DictBuckets& d) {
      ASSERT_EQ(2 * (members.count() + other.count()), payloads.live.size());
      // Loading a member not held fails in the stub.
      EXPECT_EQ(d.owner().count(), contentsOf(d).size());
    };
    const std::vector<std::function<void()>> steps = {
        [&] { dict.set(9, box(7), box(valueOf(7))); },
        [&] { dict.set(5, box(0), box(valueOf(10))); },
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& step = steps[i];
      failing.failAfter(failAt);
      try {
        step();
      } catch (const InternalException&) {
      }
      failing.failAfter(std::nullopt);
      check(dict);
      ASSERT_EQ(test::checkBuckets(space, dict), base.allocator().getLiveCount());
    }
    // A copy failing half-way keeps what it copied whole; the bucket it was
    // building goes with its members.
    om::DictBuckets copy(space, other);
    failing.failAfter(failAt);
    try {
      dict.copyInto(copy);
    } catch (const InternalException&) {
    }
    failing.failAfter(std::nullopt);
    check(copy);
    ASSERT_EQ(test::checkBuckets(space, dict) + test::checkBuckets(space, copy), base.allocator().getLiveCount());
    copy.destroy();
    dict.destroy();
    EXPECT_EQ(0u, base.allocator().getLiveCount());
  }
}

// The strong test: random sets, replacements, pops, deletions, lookups,
// copies and clears over keys folded onto few hashes, a walk replacing
// values between the changes, and reopening at random points.
TEST(DictBuckets, RandomChangesMatchAnUnorderedMap) {
  const unsigned rounds = test::roundCount(4);
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    test::TestMemspace space(test::spaceOptions(round % 2 ? 256 : 4096));
    std::mt19937_64 rng(round * 13 + 5);
    test::StubPayloads payloads;
    test::StubMembers members(payloads);
    auto dict = std::make_unique<om::DictBuckets>(space, members);
    std::unordered_map<std::int64_t, std::int64_t> model;
    const unsigned buckets = 2 + round % 5;
    // Later rounds add values of unique hashes: an index of many blocks.
    const bool spread = round >= 2;
    const std::int64_t range = 40 + 60 * (round % 4);
    std::unique_ptr<om::DictCursor> walk;
    std::set<std::int64_t> seen;
    bool changedSinceStart = false;
    std::int64_t serial = 0;
    for (int step = 0; step < 3000; ++step) {
      const std::int64_t k = static_cast<std::int64_t>(rng() % range);
      const std::uint64_t hash = test::mixedHash(k, buckets, spread);
      bool change = false;
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2: {
          const std::int64_t v = kValue + ++serial;
          dict->set(hash, box(k), box(v));
          model[k] = v;
          change = true;
          break;
        }
        case 3: {
          const auto value = dict->pop(hash, box(k));
          const auto it = model.find(k);
          ASSERT_EQ(it != model.end(), value.has_value());
          if (value) {
            EXPECT_EQ(it->second, unbox(*value));
            members.dropValue(*value);
            model.erase(it);
          }
          seen.erase(k);
          change = true;
          break;
        }
        case 4:
          ASSERT_EQ(model.erase(k) == 1, dict->erase(hash, box(k)));
          seen.erase(k);
          change = true;
          break;
        case 5: {
          const auto it = model.find(k);
          ASSERT_EQ(it == model.end() ? std::nullopt : std::optional<std::int64_t>(it->second), getOf(*dict, hash, k));
          ASSERT_EQ(it != model.end(), dict->has(hash, box(k)));
          break;
        }
        case 6:
          if (rng() % 60 == 0) {
            dict->clear();
            model.clear();
            seen.clear();
            change = true;
          } else if (rng() % 8 == 0) {
            test::StubMembers other(payloads);
            om::DictBuckets copy(space, other);
            dict->copyInto(copy);
            std::map<std::int64_t, std::int64_t> ordered(model.begin(), model.end());
            ASSERT_EQ(ordered, contentsOf(copy));
            copy.destroy();
          } else {
            dict = std::make_unique<om::DictBuckets>(space, dict->getAddress(), members);
            walk.reset();
          }
          break;
        default:
          if (!walk) {
            walk = std::make_unique<om::DictCursor>(*dict, om::DictIterationMode::Items);
            seen.clear();
            changedSinceStart = false;
          }
          for (int i = 0; i < 3; ++i) {
            om::CollectionOwner::Value key, value;
            if (!walk->next(key, value)) {
              if (!changedSinceStart) {
                ASSERT_EQ(model.size(), seen.size());
              }
              walk.reset();
              break;
            }
            const std::int64_t wk = unbox(key);
            members.dropValue(key);
            members.dropValue(value);
            ASSERT_EQ(model.at(wk), unbox(value));
            ASSERT_TRUE(seen.insert(wk).second) << wk;
            // Replacing the value of the key just given keeps the walk.
            if (rng() % 2) {
              const std::int64_t v = kValue + ++serial;
              dict->set(test::mixedHash(wk, buckets, spread), box(wk), box(v));
              model[wk] = v;
            }
          }
      }
      changedSinceStart |= change;
      ASSERT_EQ(model.size(), members.count());
      ASSERT_EQ(2 * model.size(), payloads.live.size());
      ASSERT_EQ(0, payloads.loaded);
      if (step % 16 == 0 || change) {
        ASSERT_EQ(test::checkBuckets(space, *dict), space.allocator().getLiveCount());
      }
    }
    walk.reset();
    dict->destroy();
    EXPECT_TRUE(payloads.live.empty());
    EXPECT_EQ(0u, space.allocator().getLiveCount());
  }
}

}  // namespace
}  // namespace kvl

// Sets and weak sets over their hash buckets with a stub member layer
// (stub_members.hpp): a bucket's life through every kind and back, members
// of unique hashes costing no record, equal words of two storage classes and
// a NaN stored twice, weak members of dead objects, damaged entries, and a
// randomized run against std::unordered_set that mutates while iterating and
// reopens the set, checking the count, the records and the members held.
#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

#include "object_model/value/item_index_support.hpp"
#include "object_model/value/set_buckets.hpp"
#include "object_model/value/stub_members.hpp"
#include "support/RecordWorkload.hpp"

namespace kvl {
namespace {

namespace om = kvl::object_model;
using test::box;

om::set_bucket_entry entryOf(const om::SetBuckets& set, std::uint64_t hash) {
  const auto at = set.index().find(om::set_bucket_entry::ofHash(hash));
  EXPECT_FALSE(at.isEnd());
  return at.isEnd() ? om::set_bucket_entry() : *at;
}

std::vector<std::int64_t> membersOf(const om::SetBuckets& set, test::StubMembers& members) {
  std::vector<std::int64_t> values;
  om::SetCursor it(set);
  while (const auto item = it.next()) values.push_back(members.valueOf(*item));
  return values;
}

TEST(SetBuckets, OneBucketThroughEveryKindAndBack) {
  test::TestMemspace space(test::spaceOptions());
  test::StubPayloads payloads;
  test::StubMembers members(payloads);
  om::SetBuckets set(space, members);
  const std::uint64_t hash = 0x8000000000000000;
  for (std::int64_t n = 0; n < 49; ++n) {
    // Values 0, 3, 6 ... all of class 10: words 1, 2, 3 ...
    ASSERT_TRUE(set.append(hash, box(3 * n)));
    const om::set_bucket_entry entry = entryOf(set, hash);
    const int kind = n < 4 ? static_cast<int>(n + 1) : n < 48 ? 5 : 6;
    ASSERT_EQ(kind, entry.kind) << n;
    if (n == 0) {
      // Inline: the member itself, nothing allocated beyond the index.
      EXPECT_EQ(test::bytesOf(om::o_typed_item(10, 1)), test::bytesOf(entry.bucket));
      // Root, tree head, one node and its 156-byte block of capacity 8.
      EXPECT_EQ(4u, space.allocator().getLiveCount());
      EXPECT_EQ(156u, space.allocator().getAllocSize(
                          om::SetBucketIndex::format::block(set.index().getTree().begin()), 0));
    }
    if (n == 1) {
      // The ninth union byte keeps the last byte of the former inline word.
      EXPECT_EQ(std::byte{0}, entry.bucket.bytes[8]);
      EXPECT_EQ(18u, space.allocator().getAllocSize(entry.bucket.address(), 0));
    }
    EXPECT_EQ(static_cast<std::uint64_t>(n + 1), members.count());
  }
  // An equal value changes nothing.
  const om::set_bucket_entry full = entryOf(set, hash);
  EXPECT_FALSE(set.append(hash, box(30)));
  EXPECT_TRUE(test::sameBytes(full, entryOf(set, hash)));
  EXPECT_EQ(49u, members.count());
  EXPECT_EQ(49u, payloads.live.size());
  // A value of the hash that is not a member: nothing removed.
  EXPECT_FALSE(set.remove(hash, box(1)));
  // Kind 6 stays down to the last member, which takes the entry and the
  // whole b-index with it.
  for (std::int64_t n = 0; n < 48; ++n) ASSERT_TRUE(set.remove(hash, box(3 * n)));
  EXPECT_EQ(6, entryOf(set, hash).kind);
  EXPECT_EQ(test::checkBuckets(space, set), space.allocator().getLiveCount());
  ASSERT_TRUE(set.remove(hash, box(3 * 48)));
  EXPECT_TRUE(set.index().find(om::set_bucket_entry::ofHash(hash)).isEnd());
  EXPECT_EQ(2u, space.allocator().getLiveCount());
  EXPECT_TRUE(payloads.live.empty());
  EXPECT_EQ(0u, members.count());

  // Two colliding members share a kind-2 entry; removing one brings the
  // other back inline.
  ASSERT_TRUE(set.append(7, box(3)));
  ASSERT_TRUE(set.append(7, box(6)));
  EXPECT_EQ(2, entryOf(set, 7).kind);
  const om::o_typed_item second = om::o_typed_item(10, payloads.nextId[10] - 1);
  ASSERT_TRUE(set.remove(7, box(3)));
  EXPECT_EQ(1, entryOf(set, 7).kind);
  EXPECT_EQ(test::bytesOf(second), test::bytesOf(entryOf(set, 7).bucket));
  set.destroy();
  EXPECT_EQ(0u, space.allocator().getLiveCount());
  EXPECT_TRUE(payloads.live.empty());
}

TEST(SetBuckets, UniqueHashesAllocateNothingAndIterateUnsigned) {
  test::TestMemspace space(test::spaceOptions());
  test::StubPayloads payloads;
  test::StubMembers members(payloads);
  auto set = std::make_unique<om::SetBuckets>(space, members);
  const std::uint64_t top = std::uint64_t{1} << 63;
  // Hash of value n: a table of extremes, then n itself.
  const std::vector<std::uint64_t> extremes = {top, top - 1, 0, ~std::uint64_t{0}};
  const auto hashOf = [&](std::int64_t n) { return n < 4 ? extremes[n] : static_cast<std::uint64_t>(n) * 977; };
  for (std::int64_t n = 0; n < 300; ++n) ASSERT_TRUE(set->append(hashOf(n), box(n)));
  EXPECT_EQ(test::checkBuckets(space, *set), space.allocator().getLiveCount());
  EXPECT_EQ(2 + 2 * set->index().nodeCount(), space.allocator().getLiveCount());
  // Hash 0, then n * 977, then 2^63 - 1, 2^63 and all ones.
  std::vector<std::int64_t> expected = {2};
  for (std::int64_t n = 4; n < 300; ++n) expected.push_back(n);
  expected.insert(expected.end(), {1, 0, 3});
  EXPECT_EQ(expected, membersOf(*set, members));
  const std::uint64_t address = set->getAddress();
  set = std::make_unique<om::SetBuckets>(space, address, members);
  EXPECT_EQ(expected, membersOf(*set, members));
  EXPECT_TRUE(set->has(hashOf(0), box(0)));
  EXPECT_FALSE(set->has(hashOf(0), box(1)));
  EXPECT_EQ(0, payloads.loaded);
  set->clear();
  EXPECT_EQ(0u, members.count());
  EXPECT_FALSE(set->pop());
  EXPECT_TRUE(payloads.live.empty());
  EXPECT_EQ(2u, space.allocator().getLiveCount());
  set->destroy();
}

// Items equal under the bucket's order but not identical: each removal
// takes out exactly the member named, in every kind.
TEST(SetBuckets, EqualWordsAndRepeatedNaNsLoseExactlyTheMemberNamed) {
  for (int fill : {0, 1, 2, 4, 50}) {
    SCOPED_TRACE(fill);
    test::TestMemspace space(test::spaceOptions());
    test::StubPayloads payloads;
    test::StubMembers members(payloads);
    om::SetBuckets set(space, members);
    // Values 0 and 1 get word 1 in classes 10 and 11; then `fill` others.
    ASSERT_TRUE(set.append(5, box(0)));
    ASSERT_TRUE(set.append(5, box(1)));
    for (int i = 0; i < fill; ++i) ASSERT_TRUE(set.append(5, box(3 * i + 9)));
    // The NaN twice: two identical items.
    ASSERT_TRUE(set.append(5, box(test::StubMembers::kNaN)));
    ASSERT_TRUE(set.append(5, box(test::StubMembers::kNaN)));
    EXPECT_FALSE(set.has(5, box(test::StubMembers::kNaN)));
    EXPECT_EQ(static_cast<std::uint64_t>(fill + 4), members.count());
    ASSERT_TRUE(set.remove(5, box(1)));
    EXPECT_TRUE(set.has(5, box(0)));
    EXPECT_FALSE(set.has(5, box(1)));
    ASSERT_TRUE(set.remove(5, box(0)));
    // Pop the rest: the NaNs go one at a time.
    std::multiset<std::int64_t> popped;
    while (const auto value = set.pop()) {
      popped.insert(test::unbox(*value));
      members.dropValue(*value);
      EXPECT_EQ(test::checkBuckets(space, set), space.allocator().getLiveCount());
    }
    EXPECT_EQ(2u, popped.count(test::StubMembers::kNaN));
    EXPECT_EQ(static_cast<std::size_t>(fill + 2), popped.size());
    EXPECT_TRUE(payloads.live.empty());
    EXPECT_EQ(0, payloads.loaded);
    EXPECT_EQ(2u, space.allocator().getLiveCount());
  }
}

// Equal words of two storage classes are both stored: after the stored one
// in a sequence, before it in a sorted vector. The entry's ninth union byte
// keeps the last byte of the word last held inline.
TEST(SetBuckets, EqualWordsKeepTheirArrivalOrderAndTheStaleByteStays) {
  test::TestMemspace space(test::spaceOptions());
  test::StubPayloads payloads;
  test::StubMembers members(payloads);
  om::SetBuckets set(space, members);
  ASSERT_TRUE(set.append(5, box(0)));  // (10, 1)
  ASSERT_TRUE(set.append(5, box(1)));  // (11, 1)
  EXPECT_EQ(std::vector<std::int64_t>({0, 1}), membersOf(set, members));
  for (std::int64_t n : {3, 6, 9}) ASSERT_TRUE(set.append(5, box(n)));  // (10, 2..4)
  ASSERT_EQ(5, entryOf(set, 5).kind);
  ASSERT_TRUE(set.append(5, box(4)));  // (11, 2)
  EXPECT_EQ(std::vector<std::int64_t>({0, 1, 4, 3, 6, 9}), membersOf(set, members));

  ASSERT_TRUE(set.append(9, box(2)));  // (12, 0x7FFFFFFFFFFFFFF0)
  ASSERT_TRUE(set.append(9, box(5)));
  EXPECT_EQ(2, entryOf(set, 9).kind);
  EXPECT_EQ(std::byte{0x7F}, entryOf(set, 9).bucket.bytes[8]);
  set.destroy();
  EXPECT_TRUE(payloads.live.empty());
}

TEST(SetBuckets, WeakMembersOfDeadObjectsAreSkipped) {
  test::TestMemspace space(test::spaceOptions());
  test::StubPayloads payloads;
  test::StubMembers members(payloads);
  om::SetBuckets set(space, members, true);
  for (std::int64_t n = 0; n < 6; ++n) ASSERT_TRUE(set.append(n % 2, box(n)));
  members.dead = {2, 3};
  EXPECT_FALSE(set.has(0, box(2)));
  EXPECT_FALSE(set.remove(1, box(3)));
  EXPECT_EQ(4u, set.size());
  EXPECT_EQ(std::vector<std::int64_t>({0, 4, 1, 5}), membersOf(set, members));
  // A dead member does not stand for its value: the value goes in anew.
  EXPECT_TRUE(set.append(0, box(2)));
  members.dead.clear();
  EXPECT_EQ(7u, set.size());
  set.clear();
  EXPECT_TRUE(payloads.live.empty());
  EXPECT_EQ(2u, space.allocator().getLiveCount());
  set.destroy();
}

TEST(SetBuckets, DamagedEntriesAndFailedComparisonsChangeNothing) {
  test::TestMemspace space(test::spaceOptions());
  test::StubPayloads payloads;
  test::StubMembers members(payloads);
  om::SetBuckets set(space, members);
  for (std::int64_t n = 0; n < 3; ++n) ASSERT_TRUE(set.append(n, box(n)));
  ASSERT_TRUE(set.append(2, box(5)));
  // A comparison that fails: InputException, nothing added.
  members.failing = 5;
  EXPECT_EQ("Comparison failed\n", test::messageOf<InputException>([&] { set.append(2, box(8)); }));
  members.failing = -3;
  EXPECT_EQ(4u, members.count());
  EXPECT_EQ(4u, payloads.live.size());
  // Stored kinds 0 and 7.
  const std::vector<std::pair<std::uint8_t, std::string>> damage = {{0, "Corrupted bucket entry of hash 1: kind 0"},
                                                                     {7, "unknown morphing bindex type"}};
  for (const auto& [kind, message] : damage) {
    auto at = set.index().find(om::set_bucket_entry::ofHash(1));
    om::set_bucket_entry entry = *at;
    entry.kind = kind;
    at.modifyItem(entry);
    EXPECT_NE(std::string::npos, test::internalMessage([&] { set.append(1, box(9)); }).find(message));
    EXPECT_THROW(set.remove(1, box(1)), InternalException);
    EXPECT_EQ(4u, members.count());
    EXPECT_EQ(4u, payloads.live.size());
    entry.kind = 1;
    set.index().find(om::set_bucket_entry::ofHash(1)).modifyItem(entry);
  }
  EXPECT_TRUE(set.has(1, box(1)));
  set.destroy();
  EXPECT_TRUE(payloads.live.empty());
}

TEST(SetBuckets, InsertAllTakesTheOtherSetsMembersAnew) {
  test::TestMemspace space(test::spaceOptions());
  test::StubPayloads payloads;
  test::StubMembers a(payloads), b(payloads);
  om::SetBuckets left(space, a), right(space, b);
  for (std::int64_t n = 0; n < 60; ++n) ASSERT_TRUE(left.append(test::foldedHash(n), box(n)));
  for (std::int64_t n = 40; n < 100; ++n) ASSERT_TRUE(right.append(test::foldedHash(n), box(n)));
  left.insertAll(right);
  left.insertAll(left);
  EXPECT_EQ(100u, a.count());
  for (std::int64_t n = 0; n < 100; ++n) EXPECT_EQ(n < 40 ? 1u : 2u, payloads.membersOf(n)) << n;
  right.destroy();
  for (std::int64_t n = 0; n < 100; ++n) EXPECT_TRUE(left.has(test::foldedHash(n), box(n)));
  left.destroy();
  EXPECT_TRUE(payloads.live.empty());
  EXPECT_EQ(0, payloads.loaded);
  EXPECT_EQ(0u, space.allocator().getLiveCount());
}

// The strong test: random appends, removals, pops, clears and lookups over
// values folded onto few hashes (buckets of every kind, equal words of two
// classes), an iterator walked between the changes, and the set reopened
// from its address at random points.
TEST(SetBuckets, RandomChangesMatchAnUnorderedSet) {
  const unsigned rounds = test::roundCount(4);
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    test::TestMemspace space(test::spaceOptions(round % 2 ? 256 : 4096));
    std::mt19937_64 rng(round * 7 + 1);
    test::StubPayloads payloads;
    test::StubMembers members(payloads);
    auto set = std::make_unique<om::SetBuckets>(space, members);
    std::unordered_set<std::int64_t> model;
    const unsigned buckets = 2 + round % 5;
    // Later rounds add values of unique hashes: an index of many blocks.
    const bool spread = round >= 2;
    const std::int64_t range = 40 + 60 * (round % 4);
    std::unique_ptr<om::SetCursor> walk;
    std::unordered_set<std::int64_t> seen;
    bool changedSinceStart = false;
    for (int step = 0; step < 3000; ++step) {
      const std::int64_t n = static_cast<std::int64_t>(rng() % range);
      const std::uint64_t hash = test::mixedHash(n, buckets, spread);
      bool change = false;
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
          ASSERT_EQ(model.insert(n).second, set->append(hash, box(n)));
          change = true;
          break;
        case 3:
        case 4:
          ASSERT_EQ(model.erase(n) == 1, set->remove(hash, box(n)));
          seen.erase(n);
          change = true;
          break;
        case 5: {
          const auto value = set->pop();
          ASSERT_EQ(!model.empty(), value.has_value());
          if (value) {
            ASSERT_EQ(1u, model.erase(test::unbox(*value)));
            seen.erase(test::unbox(*value));
            members.dropValue(*value);
          }
          change = true;
          break;
        }
        case 6:
          ASSERT_EQ(model.count(n) == 1, set->has(hash, box(n)));
          break;
        case 7:
          if (rng() % 40 == 0) {
            set->clear();
            model.clear();
            seen.clear();
            change = true;
          } else if (rng() % 4 == 0) {
            set = std::make_unique<om::SetBuckets>(space, set->getAddress(), members);
            walk.reset();
          }
          break;
        default:
          // The walk: each member given is in the set and not given twice
          // since it last entered; an unchanged walk gives exactly the set.
          if (!walk) {
            walk = std::make_unique<om::SetCursor>(*set);
            seen.clear();
            changedSinceStart = false;
          }
          for (int i = 0; i < 3; ++i) {
            const auto item = walk->next();
            if (!item) {
              if (!changedSinceStart) {
                ASSERT_EQ(model, seen);
              }
              walk.reset();
              break;
            }
            const std::int64_t value = members.valueOf(*item);
            ASSERT_EQ(1u, model.count(value));
            ASSERT_TRUE(seen.insert(value).second) << value;
          }
      }
      changedSinceStart |= change;
      ASSERT_EQ(model.size(), members.count());
      ASSERT_EQ(model.size(), payloads.live.size());
      ASSERT_EQ(0, payloads.loaded);
      if (step % 16 == 0 || change) {
        ASSERT_EQ(test::checkBuckets(space, *set), space.allocator().getLiveCount());
      }
    }
    walk.reset();
    set->destroy();
    EXPECT_TRUE(payloads.live.empty());
    EXPECT_EQ(0u, space.allocator().getLiveCount());
  }
}

}  // namespace
}  // namespace kvl

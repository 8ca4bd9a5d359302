/*
 * Checks a sorted vector kept in one allocated record, a 12-byte header followed by packed items,
 * against hand-written results and a randomized std::vector model. The fixture supplies a memory
 * space and a prefilled vector; the tests then drive growth, shrinking, single and bulk edits,
 * splitting and searching, and compare the stored items through two helpers, one strict about
 * order and one lenient among equal keys. A vector object acts as a handle: moving the record
 * changes its address, and the record outlives the object until freeRecord or destroy. The last
 * test overwrites header fields and expects use of the vector to throw.
 */
#include "core/collections/b_index/v_sorted_vector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <optional>
#include <random>
#include <vector>

#include "core/collections/b_index/test_items.hpp"
#include "core/collections/b_index/v_sorted_vector_impl.hpp"
#include "support/TestMemspace.hpp"
#include "support/throws.hpp"

namespace kvl {

// Explicit instantiation compiles all the non-template members for this item type, so one that no
// test calls still has to build.
template class v_sorted_vector<test::Item9, Address, test::Item9Less>;

namespace {

using test::Item9;
using test::item9;
using Vec = v_sorted_vector<Item9, Address, test::Item9Less>;
using UaVec = v_sorted_vector<UniqueAddress, Address, test::UaLess>;

std::vector<Item9> itemsOf(const Vec& v) {
  std::vector<Item9> out;
  for (std::uint32_t i = 0; i < v.size(); ++i) out.push_back(v.at(i));
  return out;
}

// Same keys in order and the same items, in any order among equal keys
// (the halving search stops at whichever equal item it meets).
void expectSameMultiset(std::vector<Item9> expected, const Vec& v) {
  // An ASSERT here returns from this helper only, so a caller that must stop on a mismatch has to
  // wrap the call.
  std::vector<Item9> actual = itemsOf(v);
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(test::keyOf(expected[i]), test::keyOf(actual[i])) << "at " << i;
  // The tag breaks ties between equal keys, which gives both sides one canonical order and makes
  // the byte comparison independent of where equal items landed.
  const auto byBytes = [](const Item9& a, const Item9& b) { return a.key != b.key ? a.key < b.key : a.tag < b.tag; };
  std::sort(expected.begin(), expected.end(), byBytes);
  std::sort(actual.begin(), actual.end(), byBytes);
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_TRUE(test::sameBytes(expected[i], actual[i])) << i;
}

// Strict counterpart of expectSameMultiset: position matters even among equal keys. The size check
// is an ASSERT because the loop indexes both vectors by the expected length.
void expectSameItems(const std::vector<Item9>& expected, const Vec& v) {
  const std::vector<Item9> actual = itemsOf(v);
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(test::sameBytes(expected[i], actual[i])) << "at " << i << ": " << expected[i] << " vs " << actual[i];
  }
}

class SortedVector : public ::testing::Test {
protected:
  // A vector of `capacity` slots holding keys 0, 10, 20, ... (size items),
  // tagged with their index.
  Vec filled(std::uint32_t capacity, std::uint32_t size, std::uint32_t reserved = 0) {
    Vec v(space, capacity, reserved);
    // insertAt is given the position directly, so the ascending keys are what keep the vector
    // sorted here. The tag wraps at 256: item 300 gets key 3000 and tag 44.
    for (std::uint32_t i = 0; i < size; ++i) v.insertAt(i, item9(10 * i, static_cast<std::uint8_t>(i)));
    return v;
  }

  // GoogleTest builds a new fixture for each test, so records left allocated by one test do not
  // show up in another.
  test::TestMemspace space;
};

TEST_F(SortedVector, NewRecordLayout) {
  Vec v(space, 8, 0xabcd1234);
  // Three 4-byte header fields make 12 bytes, and an item takes 9, an 8-byte key and a 1-byte tag,
  // so 8 slots need 84 bytes.
  ASSERT_EQ(12u + 8 * 9, space.allocator().getInfo(v.getAddress())->size);
  v.insert(item9(7, 1));
  const std::vector<std::byte> bytes = space.prefix().readCurrent(v.getAddress(), 21);
  // Little-endian capacity 8, size 1 and reserved word, then the item with key 7 and tag 1: 12 + 9
  // = 21 bytes.
  const std::uint8_t expected[21] = {8, 0, 0, 0, 1, 0, 0, 0, 0x34, 0x12, 0xcd, 0xab, 7, 0, 0, 0, 0, 0, 0, 0, 1};
  for (int i = 0; i < 21; ++i) EXPECT_EQ(expected[i], std::to_integer<int>(bytes[i])) << "byte " << i;

  // Opened from the address alone, so these values can only come from the stored record.
  Vec reopened(mptr(space, v.getAddress()));
  EXPECT_EQ(8u, reopened.capacity());
  EXPECT_EQ(1u, reopened.size());
  EXPECT_EQ(0xabcd1234u, reopened.reserved());
  EXPECT_EQ(7u, test::keyOf(reopened.at(0)));
}

TEST_F(SortedVector, GrowCapacity) {
  struct Case {
    std::uint32_t capacity, size, needed;
    std::optional<std::uint32_t> cap;
    std::uint32_t expected;  // the capacity after; unchanged means no move
  };
  // Capacity doubles until it covers the need, is then limited by the cap, but never ends below
  // the need. From 8 with 100 needed: 16, 32, 64, 128. From 256 with 257 needed and cap 510: 512
  // is cut to 510. From 8 with 20 needed and cap 10: the need wins, giving 20.
  const Case cases[] = {
      {8, 8, 8, std::nullopt, 8},     {8, 8, 9, std::nullopt, 16},    {8, 3, 100, std::nullopt, 128},
      {4, 4, 5, std::nullopt, 8},     {256, 256, 257, 510, 510},      {128, 128, 129, 510, 256},
      {510, 510, 511, 510, 511},      {511, 511, 512, 510, 512},      {8, 8, 20, 10, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.capacity << " -> " << c.needed);
    Vec v = filled(c.capacity, c.size, 77);
    const std::vector<Item9> before = itemsOf(v);
    // Taken before the call because a move makes v point at the new record.
    const std::uint64_t oldAddress = v.getAddress();
    const bool moved = v.growCapacity(c.needed, c.cap);
    EXPECT_EQ(c.expected != c.capacity, moved);
    EXPECT_EQ(c.expected, v.capacity());
    EXPECT_EQ(77u, v.reserved());
    expectSameItems(before, v);
    if (moved) {
      EXPECT_NE(oldAddress, v.getAddress());
      EXPECT_FALSE(space.allocator().getInfo(oldAddress).has_value()) << "the old record is freed";
      EXPECT_EQ(Vec::recordSize(c.expected), space.allocator().getInfo(v.getAddress())->size);
    }
    v.freeRecord();
  }
}

TEST_F(SortedVector, TryShrinkFollowsTheSizeDownToEightSlots) {
  struct Case {
    std::uint32_t capacity, size, expected;
  };
  // The expected values fit a single halving, done when the size is above a quarter and at most
  // half of the capacity, and not below 8 slots. So 17 items in 64 slots give 32, 33 do not fit in
  // half, and 4 in 16 stay put.
  const Case cases[] = {{64, 32, 32}, {64, 33, 64}, {64, 17, 32}, {16, 8, 8}, {16, 5, 8},
                        {16, 4, 16},  {8, 2, 8},    {64, 1, 64},  {64, 0, 64}, {8, 8, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.capacity << "/" << c.size);
    Vec v = filled(c.capacity, c.size, 5);
    const std::vector<Item9> before = itemsOf(v);
    EXPECT_EQ(c.expected != c.capacity, v.tryShrink());
    EXPECT_EQ(c.expected, v.capacity());
    EXPECT_EQ(5u, v.reserved());
    expectSameItems(before, v);
    v.freeRecord();
  }
}

TEST_F(SortedVector, InsertGoesInFrontOfTheEqualItemAndGrowsByDoubling) {
  Vec v(space, 2);
  EXPECT_FALSE(v.insert(item9(5, 1)));
  EXPECT_FALSE(v.insert(item9(3, 2)));
  // The return value tells whether the record had to grow: both slots are taken, so this third
  // insert doubles 2 to 4.
  EXPECT_TRUE(v.insert(item9(5, 3)));
  EXPECT_EQ(4u, v.capacity());
  v.insert(item9(9, 4));
  // The second argument is the growth cap: doubling 4 would give 8, which 6 cuts down.
  EXPECT_TRUE(v.insert(item9(1, 5), 6));
  EXPECT_EQ(6u, v.capacity()) << "capped growth";
  expectSameItems({item9(1, 5), item9(3, 2), item9(5, 3), item9(5, 1), item9(9, 4)}, v);
}

TEST_F(SortedVector, EraseRunsTheCallbackOnTheRemovedItemOnly) {
  std::vector<Item9> seen;
  Vec v(space, 8, 0, [&](const Item9& item) { seen.push_back(item); });
  for (std::uint64_t k : {4, 2, 6}) v.insert(item9(k, static_cast<std::uint8_t>(k)));
  const std::uint64_t address = v.getAddress();
  EXPECT_FALSE(v.erase(item9(3)));
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(v.erase(item9(4)));
  ASSERT_EQ(1u, seen.size());
  // The probe was matched by key, and the callback must receive the stored item, tag 4 included.
  EXPECT_TRUE(test::sameBytes(item9(4, 4), seen[0]));
  expectSameItems({item9(2, 2), item9(6, 6)}, v);
  EXPECT_EQ(address, v.getAddress()) << "erase never moves the record";

  seen.clear();
  v.destroy();
  EXPECT_EQ(2u, seen.size()) << "destroy hands every item to the callback";
  EXPECT_FALSE(space.allocator().getInfo(address).has_value());
}

// Merges and sorted erasures against a model, with many equal keys.
TEST_F(SortedVector, BulkMergeAndEraseSortedMatchTheModel) {
  // A fixed seed replays the same rounds on each run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    const std::uint32_t held = rng() % 20;
    const std::uint32_t added = 1 + rng() % 20;
    std::vector<Item9> model;
    // Tag 0 marks items held from the start; the merged ones get tags from 1 up, so the comparison
    // can tell them apart.
    for (std::uint32_t i = 0; i < held; ++i) model.push_back(item9(rng() % 12, 0));
    std::sort(model.begin(), model.end(), test::Item9Less());
    Vec v(space, held + added);
    v.append(reinterpret_cast<const std::byte*>(model.data()), held);

    std::vector<Item9> run;
    for (std::uint32_t i = 0; i < added; ++i) run.push_back(item9(rng() % 12, static_cast<std::uint8_t>(i + 1)));
    // bulkMerge is handed its run in descending key order, the opposite of what eraseSorted gets
    // below.
    std::sort(run.begin(), run.end(), [](const Item9& a, const Item9& b) { return a.key > b.key; });
    v.bulkMerge(run.data(), added);
    for (const Item9& item : run) {
      model.insert(std::lower_bound(model.begin(), model.end(), item, test::Item9Less()), item);
    }
    // The wrapper ends the test when the helper fails; otherwise the round would go on with a
    // vector that differs from the model.
    ASSERT_NO_FATAL_FAILURE(expectSameMultiset(model, v));

    std::vector<Item9> keys;
    // Keys reach 13 while items stop at 11, so some keys miss. The count may be 0, which covers an
    // empty erase.
    for (std::uint32_t i = 0, n = rng() % 15; i < n; ++i) keys.push_back(item9(rng() % 14));
    std::sort(keys.begin(), keys.end(), test::Item9Less());
    std::vector<Item9> removed;
    const std::uint32_t count = v.eraseSorted(keys.data(), keys.size(), [&](const Item9& i) { removed.push_back(i); });
    std::vector<Item9> expectedRemoved;
    // One key removes at most one item: keys 5, 5 against a single 5 remove it once and count 1.
    // Only keys are compared afterwards, since either side may pick a different one among equal
    // items.
    for (const Item9& key : keys) {
      auto at = std::lower_bound(model.begin(), model.end(), key, test::Item9Less());
      if (at != model.end() && at->key == key.key) {
        expectedRemoved.push_back(*at);
        model.erase(at);
      }
    }
    EXPECT_EQ(expectedRemoved.size(), count);
    const std::vector<Item9> left = itemsOf(v);
    ASSERT_EQ(model.size(), left.size());
    for (std::size_t i = 0; i < left.size(); ++i) ASSERT_EQ(test::keyOf(model[i]), test::keyOf(left[i]));
    ASSERT_EQ(expectedRemoved.size(), removed.size());
    for (std::size_t i = 0; i < removed.size(); ++i) EXPECT_EQ(test::keyOf(expectedRemoved[i]), test::keyOf(removed[i]));
    v.freeRecord();
  }
}

TEST_F(SortedVector, SplitAndEraseIf) {
  std::vector<Item9> erased;
  Vec v(space, 16, 42, [&](const Item9& item) { erased.push_back(item); });
  for (std::uint64_t k = 0; k < 10; ++k) v.insert(item9(k, static_cast<std::uint8_t>(k)));
  // The first 6 items stay, and the rest move to a new record with the same capacity and reserved
  // word.
  Vec upper = v.split(6);
  EXPECT_EQ(16u, upper.capacity());
  EXPECT_EQ(42u, upper.reserved());
  expectSameItems({item9(6, 6), item9(7, 7), item9(8, 8), item9(9, 9)}, upper);
  EXPECT_EQ(6u, v.size());
  EXPECT_TRUE(erased.empty()) << "items that move run no callback";

  EXPECT_EQ(3u, v.eraseIf([](const Item9& item) { return item.key % 2 == 1; }));
  expectSameItems({item9(0, 0), item9(2, 2), item9(4, 4)}, v);
  EXPECT_EQ(3u, erased.size());
  EXPECT_EQ(0u, v.eraseIf([](const Item9&) { return false; }));
}

TEST_F(SortedVector, FindUsesTheOrderOnly) {
  UaVec v(space, 8);
  for (std::uint64_t k : {30, 10, 20}) v.insert(test::ua(k));
  EXPECT_EQ(1u, v.find(test::ua(20)));
  EXPECT_FALSE(v.find(test::ua(25)).has_value());
  EXPECT_EQ(2u, v.lowerBound(test::ua(25)));
  // Past the largest item, lowerBound returns the size, here 3, rather than an empty result.
  EXPECT_EQ(3u, v.lowerBound(test::ua(31)));
  EXPECT_EQ(0u, v.lowerBound(test::ua(0)));
}

// The header is stored bytes: a size above the capacity, or a capacity
// whose items would run past the allocation, is refused before any item is
// read or written, on every road into the record.
TEST_F(SortedVector, DamagedHeadersAreRefused) {
  struct Case {
    std::size_t offset;
    std::uint32_t value;
    std::string detail;
  };
  // Offset 4 is the size field, set to one more than the 8 slots. Offset 0 is the capacity: 5000
  // items would need 12 + 5000 * 9 = 45012 bytes, far over the 84 allocated.
  const Case cases[] = {{4, 9, ": size 9, capacity 8, record of 84 bytes"},
                        {0, 5000, ": size 6, capacity 5000, record of 84 bytes"}};
  const std::function<void(Vec&)> roads[] = {
      [](Vec& v) { v.find(item9(30)); },       [](Vec& v) { v.insert(item9(35)); },
      [](Vec& v) { v.erase(item9(30)); },      [](Vec& v) { v.tryShrink(); },
      [](Vec& v) { v.growCapacity(100); },     [](Vec& v) { v.split(2); },
      [](Vec& v) { const Item9 k = item9(30); v.eraseSorted(&k, 1); },
  };
  for (const Case& c : cases) {
    for (std::size_t road = 0; road < std::size(roads); ++road) {
      SCOPED_TRACE(::testing::Message() << c.detail << ", road " << road);
      // The temporary vector is gone after this line but its record stays allocated. A new one is
      // built for each road, so no road sees what an earlier one left.
      const std::uint64_t address = filled(8, 6).getAddress();
      {
        v_object<o_sorted_vector> record(mptr(space, address));
        storeLE(reinterpret_cast<std::byte*>(record.modify()) + c.offset, c.value);
      }
      // Opening happens outside messageOf, so it must not throw; the refusal is expected from the
      // operation itself.
      Vec opened{mptr(space, address)};
      EXPECT_EQ("Corrupted v_sorted_vector record found at " + std::to_string(address) + c.detail + "\n",
                test::messageOf<InternalException>([&] { roads[road](opened); }));
    }
  }

  // An address whose allocation cannot even hold the header.
  const std::uint64_t tiny = space.alloc(8);
  Vec opened{mptr(space, tiny)};
  EXPECT_EQ("Corrupted v_sorted_vector record found at " + std::to_string(tiny) + ": record of 8 bytes\n",
            test::messageOf<InternalException>([&] { opened.size(); }));
}

}  // namespace
}  // namespace kvl

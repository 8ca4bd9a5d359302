// The operation tables of the object model's morphing indexes, kind by
// kind: refusals, the address word, lookups and replacements by key,
// storage sizes and detach; and the other uses of the same templates (the
// schema's type-item vector, vector growth).
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "core/collections/b_index/sorted_vector_bulk.hpp"
#include "object_model/class/o_type_item.hpp"
#include "object_model/value/item_index_support.hpp"

namespace kvl {
namespace {

using test::Kind;

template <typename C>
class ItemTable : public ::testing::Test {};
using MorphingCases = ::testing::Types<test::XValueCase, test::TypedCase, test::PairCase>;
TYPED_TEST_SUITE(ItemTable, MorphingCases);

const Kind kAllKinds[] = {Kind::EmptyIndex,      Kind::IttyIndex,    Kind::SortedSequence2, Kind::SortedSequence3,
                          Kind::SortedSequence4, Kind::SortedVector, Kind::BIndex};

// An index of the kind holding keys 10, 20, ... (n of them; kinds 0 to 4
// hold their own count). Items carry tag 1.
template <typename C>
typename C::Index indexOf(Memspace& space, Kind kind, std::size_t n = 5) {
  typename C::Index index(space, object_model::kMaxSortedVectorSize);
  index.createNew();
  if (kind == Kind::SortedVector) index.morphToSortedVector();
  if (kind == Kind::BIndex) index.morphToBIndex();
  const std::size_t count = kind <= Kind::SortedSequence4 ? static_cast<std::size_t>(kind) : n;
  for (std::size_t i = 1; i <= count; ++i) index.morphToAndInsert(C::make(10 * i, 1));
  EXPECT_EQ(kind, index.getIndexType());
  return index;
}

TYPED_TEST(ItemTable, ImmutableKindsRefuseInsertAndErase) {
  using C = TypeParam;
  const char* erases[] = {"Erase operation not permitted on empty_index", "Erase operation not permitted on itty_index",
                          "Operation not permitted, v_sorted_sequence is immutable collection"};
  for (Kind kind : {Kind::EmptyIndex, Kind::IttyIndex, Kind::SortedSequence2, Kind::SortedSequence3,
                    Kind::SortedSequence4}) {
    SCOPED_TRACE(int(kind));
    test::TestMemspace space(test::spaceOptions());
    typename C::Index index = indexOf<C>(space, kind);
    EXPECT_EQ("Cannot insert to immutable collection", test::internalMessage([&] { index.insert(C::make(15)); }));
    EXPECT_EQ(erases[std::min<int>(int(kind), 2)], test::internalMessage([&] { index.erase(C::make(10)); }));
    EXPECT_EQ(static_cast<std::uint64_t>(kind), index.size());
    EXPECT_EQ(kind == Kind::EmptyIndex, index.empty());
  }
}

// Every kind finds by key, copies the stored item out whole, replaces it
// whole, and keeps its answer across detach.
TYPED_TEST(ItemTable, LookupsAndReplacementsByKey) {
  using C = TypeParam;
  for (Kind kind : kAllKinds) {
    SCOPED_TRACE(int(kind));
    test::TestMemspace space(test::spaceOptions());
    typename C::Index index = indexOf<C>(space, kind);
    const std::uint64_t n = index.size();
    typename C::T found = C::make(10, 99);
    EXPECT_EQ(n > 0, index.findOne(found));
    EXPECT_TRUE(test::sameBytes(n > 0 ? C::make(10, 1) : C::make(10, 99), found));
    typename C::T missing = C::make(15, 99);
    EXPECT_FALSE(index.findOne(missing));
    EXPECT_TRUE(test::sameBytes(C::make(15, 99), missing));

    typename C::T old = C::make(0, 0);
    EXPECT_EQ(n > 0, index.updateExisting(C::make(10, 7), &old));
    EXPECT_FALSE(index.updateExisting(C::make(15, 7), &old));
    if (n > 0) {
      EXPECT_TRUE(test::sameBytes(C::make(10, 1), old));
      EXPECT_TRUE(index.updateExisting(C::make(10, 8)));
      EXPECT_TRUE(test::sameBytes(C::make(10, 8), test::itemsOf(index).front()));
    }
    if (kind == Kind::IttyIndex) {
      EXPECT_TRUE(test::sameBytes(C::make(10, 8), loadLE<typename C::T>(index.getAddress().bytes)));
    }

    index.detach();
    EXPECT_EQ(n > 0, index.contains(C::make(10, 42)));
    EXPECT_FALSE(index.contains(C::make(15, 1)));
    EXPECT_EQ(n, index.size());
  }
}

// The address word: kind 1 writes the item whole; the member value index
// writes all 12 bytes in the other kinds, the bucket indexes only bytes 0-7,
// leaving the rest of the caller's word.
TYPED_TEST(ItemTable, AddressWords) {
  using C = TypeParam;
  using A = typename C::Index::address_type;
  constexpr bool wholeWord = std::is_same_v<typename C::T, object_model::XValue>;
  for (Kind kind : kAllKinds) {
    SCOPED_TRACE(int(kind));
    test::TestMemspace space(test::spaceOptions());
    typename C::Index index = indexOf<C>(space, kind);
    A word;
    for (auto& b : word.bytes) b = std::byte{0xEE};
    index.getAddress(word);
    const std::uint64_t address = kind >= Kind::SortedSequence2 ? index.getAddress().address() : 0;
    if (kind == Kind::IttyIndex) {
      EXPECT_EQ(test::bytesOf(C::make(10, 1)), test::bytesOf(word));
      continue;
    }
    std::vector<std::byte> expected = test::le(address, 8);
    expected.resize(sizeof(A), wholeWord ? std::byte{0} : std::byte{0xEE});
    EXPECT_EQ(expected, test::bytesOf(word));
  }
}

// Storage sizes: the records a kind holds, a vector by its capacity, the
// b-index with its tree head counted once.
TYPED_TEST(ItemTable, StorageSizes) {
  using C = TypeParam;
  constexpr std::uint64_t s = sizeof(typename C::T);
  const std::uint64_t b = C::kNodeSize;
  const std::pair<Kind, std::uint64_t> expected[] = {
      {Kind::EmptyIndex, 0},           {Kind::IttyIndex, 0},        {Kind::SortedSequence2, 2 * s},
      {Kind::SortedSequence3, 3 * s},  {Kind::SortedSequence4, 4 * s}, {Kind::SortedVector, 12 + 8 * s},
      {Kind::BIndex, b + b + 12 + 8 * s}};
  for (const auto& [kind, size] : expected) {
    SCOPED_TRACE(int(kind));
    test::TestMemspace space(test::spaceOptions());
    EXPECT_EQ(size, indexOf<C>(space, kind).getStorageSize());
  }
  test::TestMemspace space(test::spaceOptions());
  EXPECT_EQ(b, indexOf<C>(space, Kind::BIndex, 0).getStorageSize());
}

// A vector stores an item with a held key before the held one; erasing an
// absent item changes neither the vector nor the b-index.
TYPED_TEST(ItemTable, VectorAndBIndexInsertAndEraseInPlace) {
  using C = TypeParam;
  test::TestMemspace space(test::spaceOptions());
  typename C::Index vector = indexOf<C>(space, Kind::SortedVector);
  vector.insert(C::make(20, 9));
  const auto items = test::itemsOf(vector);
  ASSERT_EQ(6u, items.size());
  EXPECT_TRUE(test::sameBytes(C::make(20, 9), items[1]));
  EXPECT_TRUE(test::sameBytes(C::make(20, 1), items[2]));
  for (Kind kind : {Kind::SortedVector, Kind::BIndex}) {
    typename C::Index index = indexOf<C>(space, kind, 30);
    const std::uint64_t storage = index.getStorageSize();
    index.erase(C::make(15));
    index.morphToAndErase(C::make(1000));
    EXPECT_EQ(30u, index.size());
    EXPECT_EQ(storage, index.getStorageSize());
  }
}

// Equality follows the order: a held key answers for any item with that
// key. A move to the vector from nothing writes a vector of capacity 8.
TEST(ItemTableOther, EqualityFollowsTheOrderAndEmptyVectors) {
  test::TestMemspace space(test::spaceOptions());
  object_model::MemberValueIndex members(space, object_model::kMaxSortedVectorSize);
  members.createNew(object_model::XValue(5, 29, 1234));
  EXPECT_TRUE(members.contains(object_model::XValue(5, 31, 0)));
  EXPECT_FALSE(members.contains(object_model::XValue(6, 29, 1234)));
  object_model::TypedItemIndex typed(space, object_model::kMaxSortedVectorSize);
  typed.createNew(object_model::o_typed_item(3, 7));
  EXPECT_TRUE(typed.contains(object_model::o_typed_item(30, 7)));
  object_model::o_typed_item found(30, 7);
  EXPECT_TRUE(typed.findOne(found));
  EXPECT_EQ(3, found.storageClass());

  const auto emptyVectorSize = [&](auto index) {
    index.createNew();
    index.morphToSortedVector();
    return space.allocator().getInfo(index.getAddress().address())->size;
  };
  EXPECT_EQ(156u, emptyVectorSize(object_model::PairItemIndex(space, object_model::kMaxSortedVectorSize)));
  EXPECT_EQ(108u, emptyVectorSize(object_model::MemberValueIndex(space, object_model::kMaxSortedVectorSize)));
}

// growCapacity: doubling from the capacity, a maximum below that taken
// instead, nothing when the capacity holds the count.
TEST(ItemTableOther, VectorGrowth) {
  test::TestMemspace space(test::spaceOptions());
  object_model::TypeItemVector vector(space, 4);
  EXPECT_TRUE(vector.growCapacity(5));
  EXPECT_EQ(8u, vector.capacity());
  EXPECT_FALSE(vector.growCapacity(5));
  object_model::TypeItemVector capped(space, 4);
  EXPECT_TRUE(capped.growCapacity(5, 6));
  EXPECT_EQ(6u, capped.capacity());
  EXPECT_EQ(12u + 8 * 6, space.allocator().getInfo(capped.getAddress())->size);
}

// The schema's vector of type items, keyed by the u16 at byte 2.
TEST(ItemTableOther, SchemaTypeItems) {
  using object_model::o_type_item;
  test::TestMemspace space(test::spaceOptions());
  object_model::TypeItemVector vector(space, 2);
  vector.insert(o_type_item(2, 20));
  vector.insert(o_type_item(3, 30));
  EXPECT_EQ(std::vector<std::byte>({std::byte{0}, std::byte{0}, std::byte{3}, std::byte{0}, std::byte{30},
                                    std::byte{0}, std::byte{0}, std::byte{0}}),
            test::bytesOf(vector.at(1)));
  const std::vector<o_type_item> batch = {o_type_item(1, 11), o_type_item(3, 31), o_type_item(5, 51)};
  vector.growCapacity(vector.size() + static_cast<std::uint32_t>(batch.size()));
  EXPECT_EQ(2u, bindex::sortedVectorBulkInsert(vector, batch.begin(), batch.end(), batch.size(), {}));
  const std::pair<std::uint16_t, std::uint32_t> expected[] = {{1, 11}, {2, 20}, {3, 31}, {5, 51}};
  ASSERT_EQ(4u, vector.size());
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(expected[i].first, vector.at(i).type());
    EXPECT_EQ(expected[i].second, vector.at(i).count());
  }
  EXPECT_EQ(2u, vector.find(o_type_item(3, 0)).value());
  EXPECT_FALSE(vector.find(o_type_item(4, 0)).has_value());

  // A held type goes in before the held entry; the caller's moved flag
  // gathers every move; erase removes one entry per call.
  bool moved = vector.insert(o_type_item(3, 100));
  EXPECT_EQ(100u, vector.at(2).count());
  EXPECT_EQ(31u, vector.at(3).count());
  const std::uint64_t before = vector.getAddress();
  for (std::uint32_t n = 1; n < 5; ++n) moved |= vector.insert(o_type_item(3, 100 + n));
  EXPECT_TRUE(moved);
  EXPECT_NE(before, vector.getAddress());
  std::uint32_t threes = 0;
  for (std::uint32_t i = 0; i < vector.size(); ++i) threes += vector.at(i).type() == 3;
  EXPECT_EQ(6u, threes);
  for (std::uint32_t n = 6; n > 0; --n) {
    ASSERT_TRUE(vector.erase(o_type_item(3, 0)));
    std::uint32_t left = 0;
    for (std::uint32_t i = 0; i < vector.size(); ++i) left += vector.at(i).type() == 3;
    ASSERT_EQ(n - 1, left);
  }
  EXPECT_FALSE(vector.erase(o_type_item(3, 0)));
  EXPECT_EQ(3u, vector.size());
}

}  // namespace
}  // namespace kvl

// The morphing index over another item type: packed 9-byte items ordered by
// their key alone, in a 9-byte reference word. Every kind must find a held
// item by its key, hand back and replace the whole item, keep the items
// unaligned in its records (read and written with memcpy only) and mark
// what it writes dirty, so that a commit keeps it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/collections/b_index/mb_index_impl.hpp"
#include "core/collections/b_index/mb_test_support.hpp"
#include "core/collections/b_index/sorted_vector_bulk.hpp"
#include "core/collections/b_index/test_items.hpp"
#include "core/collections/b_index/v_bindex_impl.hpp"
#include "core/collections/b_index/v_bindex_joinable_const_iterator_impl.hpp"
#include "support/TestMemspace.hpp"

namespace kvl {
namespace test {

#pragma pack(push, 1)
struct Word9 {
  std::byte bytes[9];
};
#pragma pack(pop)
static_assert(sizeof(Word9) == 9);

}  // namespace test

template class v_sorted_vector<test::Item9, test::Word9, test::Item9Less>;
template class v_bindex<test::Item9, test::Word9, test::Item9Less>;
template class v_bindex_const_iterator<test::Item9, test::Word9, test::Item9Less>;
template class v_bindex_joinable_const_iterator<test::Item9, test::Word9, test::Item9Less>;
template class MorphingBIndex<test::Item9, test::Word9, test::Item9Less>;

namespace {

using test::Item9;
using test::item9;
using Index9 = MorphingBIndex<Item9, test::Word9, test::Item9Less>;
using Kind = bindex::type;

std::vector<Item9> itemsOf(const Index9& index) {
  std::vector<Item9> items(index.size());
  EXPECT_EQ(items.size(), index.copyTo(items.data()));
  return items;
}

TEST(MorphingBIndexItems, EveryKindFindsReplacesAndKeepsWholeItems) {
  const std::pair<std::uint64_t, Kind> cases[] = {{0, Kind::EmptyIndex},      {1, Kind::IttyIndex},
                                                  {2, Kind::SortedSequence2}, {3, Kind::SortedSequence3},
                                                  {4, Kind::SortedSequence4}, {10, Kind::SortedVector},
                                                  {60, Kind::BIndex}};
  for (const auto& [count, kind] : cases) {
    SCOPED_TRACE(count);
    test::TestMemspace space(test::spaceOptions());
    Index9 index(space, 48);
    index.createNew();
    // Inserted in descending order: every kind must sort.
    for (std::uint64_t i = count; i >= 1; --i) index.morphToAndInsert(item9(i * 10, static_cast<std::uint8_t>(i)));
    ASSERT_EQ(kind, index.getIndexType());

    for (std::uint64_t i = 1; i <= count; ++i) {
      EXPECT_TRUE(index.contains(item9(i * 10, 99)));
      EXPECT_FALSE(index.contains(item9(i * 10 + 5, static_cast<std::uint8_t>(i))));
      Item9 found = item9(i * 10, 0);
      ASSERT_TRUE(index.findOne(found));
      EXPECT_TRUE(test::sameBytes(item9(i * 10, static_cast<std::uint8_t>(i)), found));
      Item9 old = item9(0, 0);
      ASSERT_TRUE(index.updateExisting(item9(i * 10, static_cast<std::uint8_t>(100 + i)), &old));
      EXPECT_TRUE(test::sameBytes(item9(i * 10, static_cast<std::uint8_t>(i)), old));
    }
    Item9 absent = item9(5, 1);
    EXPECT_FALSE(index.findOne(absent));
    EXPECT_FALSE(index.updateExisting(absent, nullptr));

    if (kind == Kind::IttyIndex) {
      const test::Word9 word = index.getAddress();
      EXPECT_TRUE(test::sameBytes(item9(10, 101), loadLE<Item9>(word.bytes)));
    }

    // The owner keeps (word, kind); a commit must find every write marked.
    const test::Word9 word = index.getAddress();
    space.commit();
    Index9 reopened(space, word, kind, 48);
    const std::vector<Item9> items = itemsOf(reopened);
    ASSERT_EQ(count, items.size());
    for (std::uint64_t i = 1; i <= count; ++i) {
      EXPECT_TRUE(test::sameBytes(item9(i * 10, static_cast<std::uint8_t>(100 + i)), items[i - 1]));
    }

    // Descending join walk over the unaligned records.
    std::vector<std::uint64_t> keys;
    for (auto it = reopened.beginJoin(-1); !it.isEnd(); --it) keys.push_back(std::uint64_t{(*it).key});
    ASSERT_EQ(count, keys.size());
    for (std::uint64_t i = 0; i < count; ++i) EXPECT_EQ((count - i) * 10, keys[i]);

    // Down to nothing, through every smaller kind on the way.
    for (std::uint64_t i = 1; i <= count; ++i) reopened.morphToAndErase(item9(i * 10, 0));
    EXPECT_EQ(0u, reopened.size());
  }
}

// A held item whose key comes again is replaced by the new one, neither
// counted nor called back; of new items with one key, one goes in.
TEST(MorphingBIndexItems, SortedVectorBulkInsertReplacesHeldKeys) {
  test::TestMemspace space(test::spaceOptions());
  v_sorted_vector<Item9, test::Word9, test::Item9Less> vector(space, 2);
  vector.insert(item9(2, 0));
  vector.insert(item9(3, 0));
  const std::vector<Item9> batch = {item9(5, 7), item9(3, 9), item9(1, 0), item9(5, 7)};
  vector.growCapacity(vector.size() + batch.size());
  std::vector<std::uint64_t> seen;
  const auto record = [&](const Item9& item) { seen.push_back(std::uint64_t{item.key}); };
  const std::uint32_t inserted =
      bindex::sortedVectorBulkInsert(vector, batch.begin(), batch.end(), batch.size(), record);
  EXPECT_EQ(2u, inserted);
  EXPECT_EQ(std::vector<std::uint64_t>({1, 5}), seen);
  ASSERT_EQ(4u, vector.size());
  const Item9 expected[] = {item9(1, 0), item9(2, 0), item9(3, 9), item9(5, 7)};
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(test::sameBytes(expected[i], vector.at(i))) << i;
  space.commit();
}

}  // namespace
}  // namespace kvl

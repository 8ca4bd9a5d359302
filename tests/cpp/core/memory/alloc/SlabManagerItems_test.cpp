/*
 * Checks the stored layout and the ordering of the two slab records. SlabDef puts the slab id
 * first and compares by it alone, also against a bare id. CapacityItem puts the capacities first
 * and sorts by remaining capacity, so the front item has the most room.
 */
#include "core/memory/alloc/SlabManagerItems.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kvl {
namespace {

TEST(SlabManagerItems, FileLayouts) {
  const SlabDef def(7, 0x1000, 0x20);
  const CapacityItem cap(0x1000, 0x20, 7);
  std::uint32_t words[3];
  std::memcpy(words, &def, 12);
  EXPECT_EQ(7u, words[0]);
  EXPECT_EQ(0x1000u, words[1]);
  EXPECT_EQ(0x20u, words[2]);
  std::memcpy(words, &cap, 12);
  EXPECT_EQ(0x1000u, words[0]);
  EXPECT_EQ(0x20u, words[1]);
  EXPECT_EQ(7u, words[2]);
}

TEST(SlabManagerItems, SlabDefBySlabIdAlone) {
  const SlabDef::CompT less;
  const SlabDef::EqualT equal;
  EXPECT_TRUE(less(SlabDef(1, 900, 0), SlabDef(2, 0, 0)));
  EXPECT_FALSE(less(SlabDef(2, 0, 0), SlabDef(2, 900, 5)));
  EXPECT_TRUE(less(SlabDef(0x7fffffff, 0, 0), 0x80000000u));  // unsigned
  EXPECT_TRUE(less(1u, SlabDef(2, 0, 0)));
  EXPECT_TRUE(equal(SlabDef(2, 0, 0), SlabDef(2, 900, 5)));
  EXPECT_TRUE(equal(SlabDef(2, 0, 0), 2u));
  EXPECT_FALSE(equal(SlabDef(2, 0, 0), 3u));
}

TEST(SlabManagerItems, CapacityMostRoomFirstThenLowestSlab) {
  std::vector<CapacityItem> items = {
      {100, 0, 3}, {0x80000000u, 0, 9}, {100, 50, 1}, {5, 0, 0}, {100, 0, 2}};
  // A signed comparison would send 0x80000000 to the back. The three items with 100 left fall in
  // slab id order: 1, 2, 3.
  std::sort(items.begin(), items.end(), CapacityItem::CompT());
  const std::vector<std::uint32_t> slab_ids = {9, 1, 2, 3, 0};
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(slab_ids[i], items[i].m_slab_id) << i;

  const CapacityItem::CompT less;
  const CapacityItem::EqualT equal;
  // The lost capacity takes no part.
  EXPECT_FALSE(less(CapacityItem(100, 0, 3), CapacityItem(100, 99, 3)));
  // False both ways round makes the two items equivalent in the ordering, which has to agree with
  // EqualT below.
  EXPECT_FALSE(less(CapacityItem(100, 99, 3), CapacityItem(100, 0, 3)));
  EXPECT_TRUE(equal(CapacityItem(100, 0, 3), CapacityItem(100, 99, 3)));
  EXPECT_FALSE(equal(CapacityItem(100, 0, 3), CapacityItem(101, 0, 3)));
  EXPECT_FALSE(equal(CapacityItem(100, 0, 3), CapacityItem(100, 0, 4)));
}

}  // namespace
}  // namespace kvl

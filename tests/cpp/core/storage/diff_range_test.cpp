#include "core/storage/DiffRange.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/utils/Exception.hpp"

namespace kvl {
namespace {

using Ranges = std::vector<DiffRange::Range>;

Ranges viewItems(const DiffRange::View& view) {
  Ranges out;
  for (std::size_t i = 0; i < view.size(); ++i) out.push_back(view[i]);
  return out;
}

TEST(DiffRange, NormalizesBySortingAndMerging) {
  struct Case {
    Ranges added;
    Ranges expected;
  };
  const Case cases[] = {
      {{{10, 20}, {20, 30}, {5, 12}}, {{5, 30}}},              // touching and overlapping
      {{{40, 50}, {0, 10}, {20, 30}}, {{0, 10}, {20, 30}, {40, 50}}},  // disjoint, sorted only
      {{{0, 100}, {10, 20}, {50, 60}}, {{0, 100}}},            // contained ranges vanish
      {{{7, 9}, {7, 9}, {8, 12}}, {{7, 12}}},                  // duplicates
      {{{30, 31}, {29, 30}, {10, 11}, {11, 29}}, {{10, 31}}},  // a chain of touching ranges
      {{{5, 5}, {9, 3}}, {}},                                  // empty and reversed ranges mark nothing
  };
  for (const Case& c : cases) {
    DiffRange range;
    for (const auto& [b, e] : c.added) range.add(b, e, 64);
    EXPECT_EQ(c.expected, range.getData());
    EXPECT_EQ(c.expected.empty(), range.isEmpty());
    // A later add after normalizing is merged in again.
    range.add(0, 1, 64);
    EXPECT_EQ(0, range.getData().front().first);
  }
}

TEST(DiffRange, OverflowDropsRangesUntilCleared) {
  DiffRange range;
  EXPECT_TRUE(range.isEmpty());
  for (std::uint16_t i = 0; i < 64; ++i) range.add(i * 4, i * 4 + 1, 64);
  EXPECT_FALSE(range.isOverflow());
  EXPECT_EQ(64u, range.getData().size());

  range.add(1000, 1001, 64);  // the 65th
  EXPECT_TRUE(range.isOverflow());
  EXPECT_FALSE(range.isEmpty());
  try {
    range.getData();
    FAIL() << "getData of an overflowed list";
  } catch (const InternalException& e) {
    EXPECT_EQ("DiffRange overflow\n", e.getMessage());
  }
  EXPECT_THROW(DiffRange::View{range}, InternalException);

  // Ignored while overflowed.
  range.add(1, 2, 64);
  EXPECT_TRUE(range.isOverflow());

  range.clear();
  EXPECT_TRUE(range.isEmpty());
  EXPECT_FALSE(range.isOverflow());
  EXPECT_TRUE(range.getData().empty());
  range.add(1, 2, 64);
  EXPECT_EQ((Ranges{{1, 2}}), range.getData());

  range.setOverflow();
  EXPECT_TRUE(range.isOverflow());
  EXPECT_THROW(range.getData(), InternalException);
}

TEST(DiffRange, ViewsClipRangesToTheirWindow) {
  DiffRange range;
  for (auto [b, e] : Ranges{{50, 60}, {0, 10}, {20, 40}}) range.add(b, e, 64);

  EXPECT_EQ((Ranges{{0, 10}, {20, 40}, {50, 60}}), viewItems(DiffRange::View(range)));

  struct Case {
    std::uint16_t begin, end;
    Ranges expected;
  };
  const Case cases[] = {
      {25, 55, {{0, 15}, {25, 30}}},  // the range begun before the window is included, clipped
      {10, 20, {}},                   // a gap: a range ending at the window begin does not overlap
      {40, 50, {}},
      {0, 5, {{0, 5}}},
      {5, 100, {{0, 5}, {15, 35}, {45, 55}}},
      {59, 60, {{0, 1}}},
      {60, 0xffff, {}},
      {30, 30, {}},  // an empty window
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "window " << c.begin << ".." << c.end);
    EXPECT_EQ(c.expected, viewItems(DiffRange::View(range, c.begin, c.end)));
  }
}

}  // namespace
}  // namespace kvl

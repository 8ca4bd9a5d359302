/*
 * Checks getDiffs and getDiffsFromZero, which describe how a page differs from a base page or from
 * zeros as alternating lengths of changed and unchanged runs. A slow, direct model computes the
 * same lengths from one flag per byte. Fixed examples pin down the edges of the format and its
 * limits, then random pages are compared with the model, ranges recorded in a DiffRange included.
 */
#include "core/memory/cache/diff_utils.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

namespace kvl {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lengths = std::vector<std::uint16_t>;
using Ranges = std::vector<DiffRange::Range>;

// The lengths told another way: the changed bytes are those that differ from
// the base or lie in a recorded range; the changed runs are the maximal runs
// of that set (the first possibly empty), and the unchanged runs lie between.
struct Expected {
  // False when a limit is passed; lengths is then empty.
  bool ok;
  Lengths lengths;
};

// A null old stands for a base of zeros. A max_size of 0 means three quarters of the page, and no
// max_count means 0xffff lengths.
Expected model(const Bytes& now, const Bytes* old, const Ranges& ranges, std::size_t max_size,
               std::optional<std::size_t> max_count) {
  const std::size_t size = now.size();
  if (max_size == 0) max_size = size * 3 / 4;
  const std::size_t count_limit = max_count.value_or(0xffff);
  std::vector<bool> changed(size);
  for (std::size_t i = 0; i < size; ++i) changed[i] = now[i] != (old ? (*old)[i] : 0);
  for (const auto& [b, e] : ranges) {
    // A range may reach past the page: {60, 200} on 64 bytes marks 60 to 63.
    for (std::size_t i = b; i < std::min<std::size_t>(e, size); ++i) changed[i] = true;
  }
  Lengths runs;
  // The first run is always a changed one, so a page whose first byte is equal starts with a
  // length of 0. Changes at 2, 3 and 10 give 0, 2, 2, 6, 1 and then the equal rest.
  bool want = true;
  std::size_t i = 0;
  while (i < size) {
    std::size_t n = 0;
    while (i < size && changed[i] == want) ++n, ++i;
    runs.push_back(static_cast<std::uint16_t>(n));
    want = !want;
  }
  // Runs alternate from a changed one, so an even count means the last is unchanged. It is
  // dropped, as the page size already implies it.
  if (runs.size() % 2 == 0) runs.pop_back();  // the unchanged run at the end
  // From zero, the lengths begin with a 0, 0 pair ahead of the runs, and a count limit of 2 leaves
  // no room for any run after it.
  Lengths lengths = old ? Lengths{} : Lengths{0, 0};
  if (!old && count_limit <= 2) return {false, {}};
  lengths.insert(lengths.end(), runs.begin(), runs.end());
  std::size_t estimate = 0, changed_total = 0;
  // Each changed run costs its bytes plus 2, an empty first run too: 0, 2, 2, 6, 1 comes to 2 + 4
  // + 3 = 9.
  for (std::size_t k = 0; k < runs.size(); k += 2) estimate += runs[k] + 2, changed_total += runs[k];
  if (estimate > max_size || lengths.size() > count_limit) return {false, {}};
  // With a base, no change is told by an empty list and a true result. From zero the list is kept,
  // so an all-zero page gives 0, 0, 0.
  if (old && changed_total == 0) lengths.clear();
  return {true, lengths};
}

TEST(DiffUtils, ExamplesOfOnePage) {
  struct Case {
    const char* what;
    std::vector<std::size_t> changed_at;
    Ranges ranges;
    std::size_t max_size;
    std::optional<std::size_t> max_count;
    Expected expected;
  };
  // The pages have 64 bytes, so a max_size of 0 allows an estimate of up to 48.
  const Case cases[] = {
      {"unchanged page", {}, {}, 0, {}, {true, {}}},
      {"first byte", {0}, {}, 0, {}, {true, {1}}},
      {"last byte", {63}, {}, 0, {}, {true, {0, 63, 1}}},
      {"two runs", {2, 3, 10}, {}, 0, {}, {true, {0, 2, 2, 6, 1}}},
      {"range over equal bytes counts as changed", {}, {{8, 12}}, 0, {}, {true, {0, 8, 4}}},
      {"range joins a differing byte after it", {12, 13}, {{8, 12}}, 0, {}, {true, {0, 8, 6}}},
      {"range reaching past the page is cut", {}, {{60, 200}}, 0, {}, {true, {0, 60, 4}}},
      {"estimate exactly at the limit", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, 12, {}, {true, {10}}},
      {"estimate one above the limit", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}, 12, {}, {false, {}}},
      {"more than three quarters changed", {}, {{0, 47}}, 0, {}, {false, {}}},  // 47 + 2 > 48
      {"max count reached", {1, 3, 5}, {}, 0, 4, {false, {}}},
      {"max count just enough", {1, 3, 5}, {}, 0, 7, {true, {0, 1, 1, 1, 1, 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes old(64);
    for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Bytes now = old;
    // Flipping bits with a nonzero mask makes sure the byte differs from the base.
    for (std::size_t i : c.changed_at) now[i] ^= 0x5a;
    DiffRange range;
    for (const auto& [b, e] : c.ranges) range.add(b, e, 64);
    Lengths lengths{7, 7, 7};  // whatever was there before is replaced
    const bool ok = getDiffs(now.data(), old.data(), now.size(), lengths, c.max_size, c.max_count,
                             DiffRange::View(range));
    EXPECT_EQ(c.expected.ok, ok);
    EXPECT_EQ(c.expected.lengths, lengths);
  }
}

TEST(DiffUtils, FromZeroStartsWithTheZeroFillPair) {
  Bytes page(32, 0);
  Lengths lengths;
  DiffRange none;
  ASSERT_TRUE(getDiffsFromZero(page.data(), page.size(), lengths, 0, {}, DiffRange::View(none)));
  EXPECT_EQ((Lengths{0, 0, 0}), lengths);  // never empty: the page exists

  page[0] = 'a', page[1] = 'b', page[2] = 'c', page[9] = 1;
  // Bytes 0 to 2 and byte 9 differ from zero: the pair, 3 changed, 6 equal, 1 changed. These five
  // lengths fail with a limit of 4 and pass with 5.
  ASSERT_TRUE(getDiffsFromZero(page.data(), page.size(), lengths, 0, {}, DiffRange::View(none)));
  EXPECT_EQ((Lengths{0, 0, 3, 6, 1}), lengths);

  lengths = {1, 2, 3};
  EXPECT_FALSE(getDiffsFromZero(page.data(), page.size(), lengths, 0, 2, DiffRange::View(none)));
  // A failed call also clears what the caller had in the vector.
  EXPECT_TRUE(lengths.empty());
  EXPECT_FALSE(getDiffsFromZero(page.data(), page.size(), lengths, 0, 4, DiffRange::View(none)));
  EXPECT_TRUE(getDiffsFromZero(page.data(), page.size(), lengths, 0, 5, DiffRange::View(none)));
}

// Random pages against the model, through whole-range views and through the
// per-page windows a lock spanning several pages uses.
TEST(DiffUtils, RandomPagesMatchTheModel) {
  std::mt19937_64 rng(20240611);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int round = 0; round < 3000; ++round) {
    const std::size_t page = std::vector<std::size_t>{1, 3, 16, 100, 256, 4096}[pick(6)];
    const std::size_t pages = 1 + pick(3);
    const std::size_t total = page * pages;
    // Range ends are passed as 16-bit values; the largest total here, 3 * 4096 = 12288, fits.
    if (total > 0xfffe) continue;
    Bytes old(total);
    // Few distinct values so that equal bytes happen inside changed areas too.
    const unsigned spread = 1 + static_cast<unsigned>(pick(4) == 0 ? 255 : 3);
    for (auto& b : old) b = static_cast<std::uint8_t>(rng() % spread);
    if (pick(4) == 0) std::fill(old.begin(), old.end(), 0);
    Bytes now = old;
    // One round in eight makes as many edits as there are bytes, enough to push many pages over
    // the size limit.
    const std::size_t edits = pick(8) == 0 ? total : pick(12);
    for (std::size_t e = 0; e < edits; ++e) {
      const std::size_t at = pick(total), len = 1 + pick(std::min<std::size_t>(total - at, 40));
      // The new value may equal the old one, so an edited area can still contain unchanged runs.
      for (std::size_t i = at; i < at + len; ++i) now[i] = static_cast<std::uint8_t>(rng() % spread);
    }
    DiffRange range;
    const std::size_t marks = pick(10);
    for (std::size_t m = 0; m < marks; ++m) {
      const std::size_t at = pick(total), len = 1 + pick(std::min<std::size_t>(total - at, 60));
      range.add(static_cast<std::uint16_t>(at), static_cast<std::uint16_t>(at + len), 64);
    }
    // A third of the rounds set their own size limit, from 0, which selects the default, up to the
    // whole page.
    const std::size_t max_size = pick(3) == 0 ? pick(page + 1) : 0;
    const std::optional<std::size_t> max_count =
        pick(3) == 0 ? std::optional<std::size_t>(pick(12)) : std::nullopt;

    for (std::size_t p = 0; p < pages; ++p) {
      SCOPED_TRACE(testing::Message() << "round " << round << " page " << p);
      const std::size_t begin = p * page;
      // One page alone uses the whole view; several use windows.
      DiffRange::View view = pages == 1 ? DiffRange::View(range)
                                        : DiffRange::View(range, static_cast<std::uint16_t>(begin),
                                                          static_cast<std::uint16_t>(begin + page));
      Ranges clipped;
      // The model gets the ranges as the view reports them, not the marks made above. It applies
      // them to one page's bytes, so a window must give offsets counted from its own begin.
      for (std::size_t i = 0; i < view.size(); ++i) clipped.push_back(view[i]);
      const Bytes now_page(now.begin() + begin, now.begin() + begin + page);
      const Bytes old_page(old.begin() + begin, old.begin() + begin + page);

      Lengths lengths;
      const Expected want = model(now_page, &old_page, clipped, max_size, max_count);
      EXPECT_EQ(want.ok, getDiffs(now_page.data(), old_page.data(), page, lengths, max_size, max_count, view));
      EXPECT_EQ(want.lengths, lengths);

      // The same page and ranges again with zeros as the base, where bytes equal to the old page
      // can still count as changed.
      const Expected want_zero = model(now_page, nullptr, clipped, max_size, max_count);
      EXPECT_EQ(want_zero.ok, getDiffsFromZero(now_page.data(), page, lengths, max_size, max_count, view));
      EXPECT_EQ(want_zero.lengths, lengths);
    }
  }
}

}  // namespace
}  // namespace kvl

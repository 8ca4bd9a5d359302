// Change-log records: their bytes, their runs and their checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/storage/ChangeLog.hpp"
#include "core/utils/Exception.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using DP = o_change_log<o_dp_changelog_header>;
using DRAM = o_change_log<o_dram_changelog_header>;
using Bytes = std::vector<std::uint8_t>;

// The builder gives the size first and then fills a buffer of exactly that many bytes. T has to be
// named by the caller, since it cannot be deduced from the nested header and builder types.
template <typename T>
Bytes build(const typename T::header_type& header, const typename T::Builder& builder) {
  Bytes bytes(builder.sizeOf());
  builder.write(bytes.data(), header);
  return bytes;
}

// Runs the record check first, which throws on corrupt bytes, and then copies the values out one
// by one, with runs expanded. The record is a view into the given bytes, so nothing may outlive
// them but the copy.
template <typename T>
std::vector<std::uint64_t> values(const Bytes& bytes) {
  const T* record = T::check(bytes.data(), bytes.size());
  return std::vector<std::uint64_t>(record->begin(), record->end());
}

// Spaces may stand between bytes but not inside one, since two digits are taken at a time: "1a 00"
// gives 26 and 0.
Bytes hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

TEST(ChangeLogTest, DataPageRecordOfRuns) {
  o_dp_changelog_header header;
  header.m_state_num = 3;
  header.m_end_page = 0x1122;
  // The pages are given unsorted and with 6 twice. The builder sorts them and drops the duplicate,
  // leaving 5, 6, 7, 9, which make the runs (5, 3) and (9, 1).
  const Bytes bytes = build<DP>(header, DP::Builder({7, 5, 6, 6, 9}, true));
  EXPECT_EQ(bytes, hex("03000000 2211000000000000 0000000000000000 0000000000000000"  // header
                       " 01"                                                         // runs
                       " 1a000000 02000000"                                          // L = 26, 2 runs
                       " 0500000000000000 03"                                        // (5, 3)
                       " 0900000000000000 01"));                                     // (9, 1)
  // The header takes 28 bytes, the kind flag 1 and the list 26. The list size counts its own two
  // words: 8 + 2 * 9 = 26.
  EXPECT_EQ(bytes.size(), 55u);
  const DP* record = DP::check(bytes.data(), bytes.size());
  EXPECT_EQ(record->getStateNum(), 3u);
  EXPECT_EQ(std::uint64_t{record->header().m_end_page}, 0x1122u);
  EXPECT_EQ(record->sizeOf(), 55u);
  EXPECT_EQ(values<DP>(bytes), (std::vector<std::uint64_t>{5, 6, 7, 9}));
}

// Lengths are stored in groups of 7 bits, highest group first, with the top bit set on every byte
// but the last. 300 is 2 * 128 + 44, which gives 82 2c; 128 is 1 * 128 + 0, which gives 81 00. The
// cases lie at the points where another byte is needed, with 300 in between.
TEST(ChangeLogTest, RunLengthsArePacked) {
  struct Case {
    std::uint64_t length;
    std::string packed;
  } cases[] = {{127, "7f"}, {128, "8100"}, {300, "822c"}, {16384, "818000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<std::uint64_t> pages;
    for (std::uint64_t p = 0; p < c.length; ++p) pages.push_back(1000 + p);
    // The pages are already ascending, so the builder is told that they are sorted. They form one
    // run whatever their number.
    const Bytes bytes = build<DP>(o_dp_changelog_header{}, DP::Builder(pages, true, true));
    // The run starts at page 1000, hex 3e8, stored in 8 bytes with the low byte first.
    const Bytes run = hex("e803000000000000 " + c.packed);
    EXPECT_EQ(bytes.size(), 28u + 1 + 8 + run.size());
    // The first run begins at byte 37, after 28 bytes of header, the flag and the two words of the
    // list.
    EXPECT_EQ(Bytes(bytes.begin() + 37, bytes.end()), run);
    EXPECT_EQ(values<DP>(bytes), pages);
  }
}

TEST(ChangeLogTest, DramRecordIsAPlainListInWrittenOrder) {
  o_dram_changelog_header header;
  header.m_state_num = 9;
  // The values are not ascending, so a builder that sorted a plain list would fail the comparison
  // below.
  const Bytes bytes = build<DRAM>(header, DRAM::Builder({0x9000, 0x5000, 0x7000}, false));
  EXPECT_EQ(bytes.size(), 53u);
  // Flag 0 marks a plain list of 8-byte values. Its size 0x20 is 32: 8 for its own words and 24
  // for three values.
  EXPECT_EQ(Bytes(bytes.begin() + 20, bytes.begin() + 29), hex("00 20000000 03000000"));  // L = 8 + 24
  EXPECT_EQ(values<DRAM>(bytes), (std::vector<std::uint64_t>{0x9000, 0x5000, 0x7000}));

  // No value at all: a plain list of byte size 8.
  const Bytes empty = build<DRAM>(header, DRAM::Builder({}, false));
  // 20 bytes of header, the flag and the two list words, with no value after them.
  EXPECT_EQ(empty.size(), 29u);
  EXPECT_TRUE(values<DRAM>(empty).empty());
  // Asking for runs with no value must give an empty list as well.
  EXPECT_TRUE(values<DRAM>(build<DRAM>(header, DRAM::Builder({}, true))).empty());
}

// A run grows only while the next page is exactly one higher. Dropping duplicates turns 5, 5, 6
// into the single run (5, 2); keeping them breaks the run at the second 5, which gives (5, 1) and
// (5, 2). The last case sorts to 1 to 4 and 10 to 11, so two runs.
TEST(ChangeLogTest, BuilderChoices) {
  struct Case {
    std::vector<std::uint64_t> in;
    bool sorted;
    bool keep_duplicates;
    std::vector<std::uint64_t> out;
    std::uint32_t runs;
  } cases[] = {
      {{5, 5, 6}, false, false, {5, 6}, 1},
      {{5, 5, 6}, false, true, {5, 5, 6}, 2},
      {{9, 5, 6}, true, false, {9, 5, 6}, 2},  // said sorted: kept in order
      {{3, 1, 2, 2, 2, 10, 11, 4}, false, false, {1, 2, 3, 4, 10, 11}, 2},
  };
  for (const Case& c : cases) {
    const Bytes bytes = build<DP>(o_dp_changelog_header{}, DP::Builder(c.in, true, c.sorted, c.keep_duplicates));
    EXPECT_EQ(values<DP>(bytes), c.out);
    // The decoded values alone would not show how they were grouped, so the number of runs is
    // checked too.
    EXPECT_EQ(DP::check(bytes.data(), bytes.size())->count(), c.runs);
  }
}

TEST(ChangeLogTest, RandomPageSetsRoundTrip) {
  // A fixed seed gives the same page sets on every run, so a failing round can be repeated.
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint64_t> pages;
    std::set<std::uint64_t> model;
    const std::uint64_t base = rng() % 1000000;
    // The number can be 0, so an empty set is within the range tried.
    const int n = static_cast<int>(rng() % 300);
    for (int i = 0; i < n; ++i) {
      // Up to 299 draws from a window of 400 pages give many duplicates and neighbours, and so
      // runs of many lengths. The set holds what must come back: each page once, in ascending
      // order.
      const std::uint64_t page = base + rng() % 400;
      pages.push_back(page);
      model.insert(page);
    }
    const DP::Builder builder(pages, true);
    const Bytes bytes = build<DP>(o_dp_changelog_header{}, builder);
    ASSERT_EQ(bytes.size(), builder.sizeOf());
    ASSERT_EQ(values<DP>(bytes), std::vector<std::uint64_t>(model.begin(), model.end()));
  }
}

TEST(ChangeLogTest, RecordsThatDoNotFitTheirChunkAreCorrupt) {
  // 5, 6, 7 and 100 make the runs (5, 3) and (100, 1), so the last byte of the record is the
  // length of the second run.
  const Bytes good = build<DP>(o_dp_changelog_header{}, DP::Builder({5, 6, 7, 100}, true));  // 2 runs
  const Bytes plain = build<DRAM>(o_dram_changelog_header{}, DRAM::Builder({1, 2}, false));
  // The bytes are taken by value, so each case patches its own copy and leaves the sound record
  // unchanged for the next.
  auto with = [](Bytes bytes, std::size_t at, std::initializer_list<std::uint8_t> patch) {
    for (std::uint8_t b : patch) bytes[at++] = b;
    return bytes;
  };
  const std::size_t l = DP::kListSizeAt;
  // Each case breaks one rule of the sound record, whose list size is 26. A size of 255 runs past
  // the chunk and 7 is less than the 8 bytes of its own words. Three runs cannot fit the 18 bytes
  // of two. A final 0x81 has its top bit set and so promises a byte that is not there.
  struct Case {
    const char* what;
    Bytes dp;
    std::size_t size;
  } dp_cases[] = {
      {"shorter than its fixed part", good, DP::kListAt - 1},
      {"list past the chunk", good, good.size() - 1},
      {"list size past the chunk", with(good, l, {0xff, 0, 0, 0}), good.size()},
      {"list size below its own words", with(good, l, {7, 0, 0, 0}), good.size()},
      {"unknown list kind", with(good, DP::kFlagAt, {2}), good.size()},
      {"more runs than the list holds", with(good, DP::kCountAt, {3, 0, 0, 0}), good.size()},
      {"run length without its last byte", with(good, good.size() - 1, {0x81}), good.size()},
      {"run of no page", with(good, good.size() - 1, {0}), good.size()},
  };
  for (const Case& c : dp_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(test::messageOf<IOException>([&] { DP::check(c.dp.data(), c.size); }),
              "Data decoding error: corrupt data detected\n");
  }
  EXPECT_EQ(test::messageOf<IOException>([&] {
              // The list has room for two values of 8 bytes, so a count of three would read past
              // its end.
              const Bytes bad = with(plain, DRAM::kCountAt, {3, 0, 0, 0});
              DRAM::check(bad.data(), bad.size());
            }),
            "Data decoding error: corrupt data detected\n");
  // A chunk may be longer than its record; an exact check (of a record a
  // crash may have cut) wants the record as written, filling its chunk.
  Bytes padded = good;
  padded.resize(good.size() + 10);
  EXPECT_EQ(values<DP>(padded), (std::vector<std::uint64_t>{5, 6, 7, 100}));
  // tryCheck answers a bad record with null where check throws, so a caller can treat a cut record
  // as an ordinary result.
  EXPECT_EQ(DP::tryCheck(padded.data(), padded.size(), true), nullptr);
  EXPECT_NE(DP::tryCheck(good.data(), good.size(), true), nullptr);
  EXPECT_NE(DRAM::tryCheck(plain.data(), plain.size(), true), nullptr);
  // A count of 1 in a list sized for two values leaves 8 bytes unclaimed. The usual check accepts
  // that, since nothing is read out of bounds; the exact check does not.
  const Bytes fewer_values = with(plain, DRAM::kCountAt, {1, 0, 0, 0});
  EXPECT_NE(DRAM::tryCheck(fewer_values.data(), fewer_values.size()), nullptr);
  EXPECT_EQ(DRAM::tryCheck(fewer_values.data(), fewer_values.size(), true), nullptr);
  // The same for runs: with a count of 1, the 9 bytes of the run (100, 1) belong to nothing, and
  // only the exact check objects.
  const Bytes fewer_runs = with(good, DP::kCountAt, {1, 0, 0, 0});
  EXPECT_NE(DP::tryCheck(fewer_runs.data(), fewer_runs.size()), nullptr);
  EXPECT_EQ(DP::tryCheck(fewer_runs.data(), fewer_runs.size(), true), nullptr);
}

}  // namespace
}  // namespace kvl

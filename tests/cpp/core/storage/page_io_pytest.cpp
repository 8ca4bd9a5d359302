// Page_IO, Diff_IO and REL_Index over a scratch file.
#include "core/storage/Page_IO.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "core/memory/cache/diff_utils.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/Diff_IO.hpp"
#include "core/storage/REL_Index.hpp"
#include "core/utils/Exception.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

constexpr std::uint64_t kBase = 4096;
constexpr std::uint32_t kPage = 512;
constexpr std::uint32_t kBlock = 1024;  // two pages per block

using Page = std::vector<std::byte>;

Page pageOf(std::uint8_t fill) { return Page(kPage, std::byte{fill}); }

class PageFile : public ::testing::Test {
protected:
  PageFile() {
    const std::vector<std::uint8_t> header(kBase, 0);
    CFile::create(m_dir.file("pages"), header, false);
    m_file = std::make_unique<CFile>(m_dir.file("pages"), AccessType::READ_WRITE);
  }

  Page readRaw(std::uint64_t page) {
    Page bytes(kPage);
    m_file->read(kBase + page * kPage, kPage, bytes.data());
    return bytes;
  }

  // A fresh file's position: the first step starts at the tail.
  static Page_IO::Position fresh(std::uint64_t block) { return Page_IO::Position{block, 0, 0, true}; }

  test::TempDir m_dir;
  std::unique_ptr<CFile> m_file;
  std::uint64_t m_tail = kBase;
};

TEST_F(PageFile, AppendsInStepsOfConsecutiveBlocks) {
  Page_IO io(*m_file, kBase, kPage, kBlock, 4, [this] { return m_tail; }, fresh(kBase + 2 * kBlock));
  EXPECT_EQ(kBase + 6 * kBlock, io.getStepEnd());
  EXPECT_EQ(8u, io.getCurrentStepRemainingPages());
  for (std::uint64_t i = 0; i < 8; ++i) {
    bool new_step = false;
    EXPECT_EQ(4 + i, io.append(pageOf(static_cast<std::uint8_t>(i)).data(), &new_step));
    EXPECT_EQ(i == 0, new_step);
  }
  // The streams grew past the step meanwhile: the next step starts there.
  m_tail = kBase + 9 * kBlock;
  bool new_step = false;
  EXPECT_EQ(18u, io.getNextPageNum(&new_step));
  EXPECT_TRUE(new_step);
  EXPECT_EQ(18u, io.append(pageOf(8).data(), &new_step));
  EXPECT_TRUE(new_step);
  EXPECT_EQ(19u, io.append(pageOf(9).data(), &new_step));
  EXPECT_FALSE(new_step);
  EXPECT_EQ(kBase + 13 * kBlock, io.getStepEnd());
  // With the tail behind the step's end, the step's end wins.
  m_tail = kBase;
  for (int i = 0; i < 6; ++i) io.append(pageOf(10).data());
  EXPECT_EQ(26u, io.getNextPageNum(&new_step));
  EXPECT_TRUE(new_step);

  for (std::uint64_t i = 0; i < 8; ++i) EXPECT_EQ(pageOf(static_cast<std::uint8_t>(i)), readRaw(4 + i));
  Page back(kPage);
  io.read(19, back.data());
  EXPECT_EQ(pageOf(9), back);
  io.write(19, pageOf(42).data());
  EXPECT_EQ(pageOf(42), readRaw(19));
}

TEST_F(PageFile, ReopenedWriterContinuesInItsBlock) {
  // The last data page was page 5, the first of a block: page 6 follows it.
  Page_IO io(*m_file, kBase, kPage, kBlock, 3, [this] { return m_tail; },
             Page_IO::Position{kBase + 2 * kBlock, 1, 0, false});
  m_tail = kBase + 7 * kBlock;
  bool new_step = true;
  EXPECT_EQ(kBase + 3 * kBlock, io.getStepEnd());
  EXPECT_EQ(5u, io.append(pageOf(1).data(), &new_step));
  EXPECT_FALSE(new_step);
  // The block is full: a new step, at the tail.
  EXPECT_EQ(14u, io.append(pageOf(2).data(), &new_step));
  EXPECT_TRUE(new_step);
  EXPECT_EQ(kBase + 10 * kBlock, io.getStepEnd());

  // A full previous block: the next page opens a new step at once.
  Page_IO full(*m_file, kBase, kPage, kBlock, 3, [this] { return m_tail; },
               Page_IO::Position{kBase + 2 * kBlock, 2, 0, false});
  EXPECT_EQ(14u, full.getNextPageNum(&new_step));
  EXPECT_TRUE(new_step);
}

TEST_F(PageFile, MovesOnlyInsideTheReservedStep) {
  Page_IO unreserved(*m_file, kBase, kPage, kBlock, 3, nullptr, Page_IO::Position{kBase, 1, 0, false});
  EXPECT_EQ("Page_IO::moveBy: step access not initialized\n",
            test::messageOf<InternalException>([&] { unreserved.moveBy(1); }));
  EXPECT_EQ("Page_IO::getCurrentStepRemainingPages: step access not initialized\n",
            test::messageOf<InternalException>([&] { unreserved.getCurrentStepRemainingPages(); }));

  Page_IO io(*m_file, kBase, kPage, kBlock, 3, nullptr, fresh(kBase));
  io.moveBy(0);
  EXPECT_EQ(0u, io.getNextPageNum());
  io.moveBy(3);
  EXPECT_EQ(3u, io.getNextPageNum());
  EXPECT_EQ(3u, io.getCurrentStepRemainingPages());
  EXPECT_EQ("Page_IO::moveBy: attempt to move beyond the current step\n",
            test::messageOf<InternalException>([&] { io.moveBy(4); }));
  io.moveBy(3);  // exactly to the step's end: its last block is full
  EXPECT_EQ(0u, io.getCurrentStepRemainingPages());
  EXPECT_EQ(kBase + 3 * kBlock, io.getStepEnd());
  bool new_step = false;
  EXPECT_EQ(6u, io.getNextPageNum(&new_step));
  EXPECT_TRUE(new_step);

  // appendPages writes runs with one write per step piece.
  std::vector<std::byte> run(5 * kPage);
  for (std::size_t i = 0; i < run.size(); ++i) run[i] = std::byte(i / kPage + 1);
  EXPECT_EQ(6u, io.appendPages(run.data(), 5));
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(pageOf(i + 1), readRaw(6 + i));
  EXPECT_EQ(1u, io.getCurrentStepRemainingPages());
}

// --- diff pages -----------------------------------------------------------------

// A diff of `page` that changes `changed` bytes at offset 8.
struct TestDiff {
  Page image;
  std::vector<std::uint16_t> lengths;
};

TestDiff diffOf(std::uint8_t fill, std::uint16_t changed) {
  TestDiff diff{pageOf(0), {}};
  std::memset(diff.image.data() + 8, fill, changed);
  const Page zero = pageOf(0);
  DiffRange none;
  EXPECT_TRUE(getDiffs(diff.image.data(), zero.data(), kPage, diff.lengths, kPage, std::nullopt,
                       DiffRange::View(none)));
  return diff;
}

Page applied(Diff_IO& io, std::uint64_t storage_page, std::uint64_t page, std::uint32_t state) {
  Page result = pageOf(0);
  io.applyFrom(storage_page, result.data(), page, state);
  return result;
}

TEST_F(PageFile, EntryThatDoesNotFitIsCarriedIntoTheNextPage) {
  Diff_IO io(*m_file, kBase, kPage, kBlock, 4, [this] { return m_tail; }, fresh(kBase));
  const TestDiff a = diffOf(0xa1, 300), b = diffOf(0xb2, 300);
  bool new_step = false;
  auto first = io.appendDiff(a.image.data(), 7, 1, a.lengths, &new_step);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::make_pair(std::uint64_t{0}, false), *first);
  EXPECT_TRUE(new_step);
  // The second entry runs past the first page; page 1 of the block is left.
  auto second = io.appendDiff(b.image.data(), 8, 1, b.lengths, &new_step);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::make_pair(std::uint64_t{0}, true), *second);
  EXPECT_FALSE(new_step);
  // Readable before the carried page reaches the file.
  EXPECT_EQ(b.image, applied(io, 0, 8, 1));
  io.flush();

  const Page p0 = readRaw(0), p1 = readRaw(1);
  EXPECT_EQ(2u, loadLE<std::uint16_t>(p0.data()));
  EXPECT_EQ(0u, loadLE<std::uint16_t>(p0.data() + 2));
  EXPECT_EQ(0u, loadLE<std::uint16_t>(p1.data()));
  const std::uint16_t carry = loadLE<std::uint16_t>(p1.data() + 2);
  EXPECT_GT(carry, 0u);
  EXPECT_LT(carry, 300u);
  EXPECT_EQ(a.image, applied(io, 0, 7, 1));
  EXPECT_EQ(b.image, applied(io, 0, 8, 1));
  EXPECT_EQ(std::make_pair(std::uint64_t{2 * kPage}, std::uint64_t{2 * kPage}), io.getStats());
}

// A page with no whole version is replayed into a buffer still holding
// another page's bytes: `clear` makes it read as the zero page with the
// diff on top, whether the diff clears the page itself (as one against the
// zero page does) or not, in one piece or run on into the next diff page.
TEST_F(PageFile, ClearedReplayReadsAsTheZeroPageWithTheDiff) {
  Diff_IO io(*m_file, kBase, kPage, kBlock, 4, [this] { return m_tail; }, fresh(kBase));
  const TestDiff skips = diffOf(0xa1, 60);  // lengths {0, 8, 60, ...}: no clearing pair
  ASSERT_EQ(0u, skips.lengths[0]);
  ASSERT_NE(0u, skips.lengths[1]);
  TestDiff clears{pageOf(0), {}};
  std::memset(clears.image.data() + 100, 0xb2, 40);
  DiffRange none;
  ASSERT_TRUE(getDiffsFromZero(clears.image.data(), kPage, clears.lengths, kPage, std::nullopt,
                               DiffRange::View(none)));
  const TestDiff spilled = diffOf(0xc3, 400);
  io.appendDiff(skips.image.data(), 7, 1, skips.lengths);
  io.appendDiff(clears.image.data(), 8, 1, clears.lengths);
  // Runs past the first diff page into the second.
  ASSERT_EQ(std::make_pair(std::uint64_t{0}, true), *io.appendDiff(spilled.image.data(), 9, 1, spilled.lengths));
  io.flush();
  const struct {
    std::uint64_t page;
    const Page& image;
    std::size_t changed;  // bytes from offset 8 the diff writes; 0: it clears the page
  } cases[] = {{7, skips.image, 60}, {8, clears.image, 0}, {9, spilled.image, 400}};
  for (const auto& c : cases) {
    for (const bool clear : {true, false}) {
      Page result = pageOf(0x5e);
      io.applyFrom(0, result.data(), c.page, 1, clear);
      Page want = c.image;
      if (!clear && c.changed != 0) {
        // Without `clear` the bytes the diff skips keep what the buffer held.
        want = pageOf(0x5e);
        std::copy(c.image.begin() + 8, c.image.begin() + 8 + c.changed, want.begin() + 8);
      }
      EXPECT_EQ(want, result) << "page " << c.page << " clear " << clear;
    }
  }
}

TEST_F(PageFile, EntryIsNotSplitAcrossBlocks) {
  Diff_IO io(*m_file, kBase, kPage, kBlock, 4, [this] { return m_tail; }, fresh(kBase));
  io.append(pageOf(1).data());  // the block's first page: one page is left
  const TestDiff a = diffOf(0xa1, 300), b = diffOf(0xb2, 300);
  EXPECT_EQ(std::make_pair(std::uint64_t{1}, false), *io.appendDiff(a.image.data(), 7, 1, a.lengths));
  // b does not fit the rest of page 1, the block's last page: page 1 is
  // written without it and b begins page 2, the next block's first.
  EXPECT_EQ(std::make_pair(std::uint64_t{2}, false), *io.appendDiff(b.image.data(), 8, 1, b.lengths));
  io.flush();
  EXPECT_EQ(1u, loadLE<std::uint16_t>(readRaw(1).data()));
  EXPECT_EQ(0u, loadLE<std::uint16_t>(readRaw(2).data() + 2));
  EXPECT_EQ(a.image, applied(io, 1, 7, 1));
  EXPECT_EQ(b.image, applied(io, 2, 8, 1));
  EXPECT_EQ("Diff block not found\n", test::messageOf<InternalException>([&] { applied(io, 2, 8, 2); }));
  EXPECT_EQ("Diff block not found\n", test::messageOf<InternalException>([&] { applied(io, 1, 8, 1); }));
}

TEST_F(PageFile, RefusesEntriesLargerThanADiffPage) {
  Diff_IO io(*m_file, kBase, kPage, kBlock, 4, [this] { return m_tail; }, fresh(kBase));
  // Lengths {0, 8, n}: the entry takes 2 varint bytes, 2 size bytes, 4
  // length bytes and n bytes, and an empty diff page holds page size - 4.
  const TestDiff fits = diffOf(0x11, kPage - 12);
  const TestDiff large = diffOf(0x22, kPage - 11);
  EXPECT_FALSE(io.appendDiff(large.image.data(), 1, 1, large.lengths));
  ASSERT_TRUE(io.appendDiff(fits.image.data(), 1, 1, fits.lengths));
  EXPECT_EQ(fits.image, applied(io, 0, 1, 1));
}

TEST_F(PageFile, DamagedDiffPagesAreRefused) {
  Diff_IO io(*m_file, kBase, kPage, kBlock, 4, [this] { return m_tail; }, fresh(kBase));
  const TestDiff a = diffOf(0xa1, 100);
  io.appendDiff(a.image.data(), 7, 1, a.lengths);
  io.flush();
  const Page good = readRaw(0);
  struct Damage {
    std::size_t offset;
    std::uint16_t value;
    std::uint64_t page;  // the entry looked for
  };
  // Entry count, carry-over, and the diff's own size field.
  const Damage damages[] = {{0, 9, 8}, {2, 600, 7}, {2, 508, 7}, {6, 0xffff, 7}, {6, 1, 7}, {6, 1, 8}};
  for (const Damage& damage : damages) {
    Page bad = good;
    storeLE<std::uint16_t>(bad.data() + damage.offset, damage.value);
    io.write(0, bad.data());
    EXPECT_THROW(applied(io, 0, damage.page, 1), IOException) << damage.offset << " " << damage.value;
  }
}

// A diff page read back is kept for the next reads: a write in place is
// read at once by the writer, and a reader's copy that lacks an entry (the
// page grew in the file after it read it) is read again from the file, never
// called missing. A reader's copies go when the storage tells it to forget.
TEST_F(PageFile, KeptDiffPagesFollowTheFile) {
  Diff_IO io(*m_file, kBase, kPage, kBlock, 4, [this] { return m_tail; }, fresh(kBase));
  const TestDiff a = diffOf(0xa1, 100), b = diffOf(0xb2, 100), c = diffOf(0xc3, 60);
  io.appendDiff(a.image.data(), 7, 1, a.lengths);
  io.appendDiff(b.image.data(), 8, 1, b.lengths);
  io.flush();
  const Page both = readRaw(0);
  Page first = both;
  storeLE<std::uint16_t>(first.data(), 1);  // only the entry of page 7

  // The writer's own write in place.
  EXPECT_EQ(b.image, applied(io, 0, 8, 1));
  io.write(0, first.data());
  EXPECT_EQ("Diff block not found\n", test::messageOf<InternalException>([&] { applied(io, 0, 8, 1); }));
  io.write(0, both.data());
  EXPECT_EQ(b.image, applied(io, 0, 8, 1));

  // A reader of the same file keeps the page as it read it.
  Diff_IO reader(*m_file, kBase, kPage, kBlock, 4, [this] { return m_tail; }, fresh(kBase));
  io.write(0, first.data());
  EXPECT_EQ(a.image, applied(reader, 0, 7, 1));
  io.write(0, both.data());
  EXPECT_EQ(b.image, applied(reader, 0, 8, 1));
  EXPECT_EQ(a.image, applied(reader, 0, 7, 1));

  // Another diff of (7, 1) in its place: the reader sees it once told.
  Diff_IO other(*m_file, kBase, kPage, kBlock, 4, [this] { return m_tail; }, fresh(kBase + kBlock));
  ASSERT_EQ(std::make_pair(std::uint64_t{2}, false), *other.appendDiff(c.image.data(), 7, 1, c.lengths));
  other.flush();
  io.write(0, readRaw(2).data());
  reader.forgetReadPages();
  EXPECT_EQ(c.image, applied(reader, 0, 7, 1));
  EXPECT_EQ(c.image, applied(io, 0, 7, 1));
}

// Many diffs of random sizes, with whole pages in between, against the
// images they stand for. A reader walking every entry, in any order and
// again, reads each diff page from the file once, the pages entries run on
// into included.
TEST_F(PageFile, RandomDiffsReadBack) {
  std::mt19937 rng(77);
  Diff_IO io(*m_file, kBase, kPage, kBlock, 3, [this] { return m_tail; }, fresh(kBase));
  struct Entry {
    std::uint64_t storage;
    std::uint64_t page;
    std::uint32_t state;
    Page image;
    bool spills;
  };
  std::vector<Entry> entries;
  std::map<std::uint64_t, Page> whole;
  for (std::uint32_t i = 0; i < 600; ++i) {
    if (rng() % 9 == 0) {
      const Page page = pageOf(static_cast<std::uint8_t>(i));
      whole[io.append(page.data())] = page;
      continue;
    }
    if (rng() % 40 == 0) m_tail += kBlock * (rng() % 3);  // the streams grow
    Page image = pageOf(0);
    const std::size_t runs = 1 + rng() % 6;
    for (std::size_t r = 0; r < runs; ++r) {
      const std::size_t at = rng() % kPage;
      const std::size_t n = std::min<std::size_t>(kPage - at, 1 + rng() % 90);
      for (std::size_t k = 0; k < n; ++k) image[at + k] = std::byte(rng());
    }
    std::vector<std::uint16_t> lengths;
    const Page zero = pageOf(0);
    DiffRange none;
    if (!getDiffs(image.data(), zero.data(), kPage, lengths, 0, std::nullopt, DiffRange::View(none))) continue;
    if (lengths.empty()) continue;
    const std::uint64_t page = rng() % 1000000;
    const auto placed = io.appendDiff(image.data(), page, i, lengths);
    ASSERT_TRUE(placed);
    entries.push_back(Entry{placed->first, page, i, image, placed->second});
  }
  for (const Entry& entry : entries) {
    ASSERT_EQ(entry.image, applied(io, entry.storage, entry.page, entry.state)) << entry.state;
  }
  io.flush();
  for (const Entry& entry : entries) {
    ASSERT_EQ(entry.image, applied(io, entry.storage, entry.page, entry.state)) << entry.state;
  }

  std::set<std::uint64_t> diff_pages;
  for (const Entry& entry : entries) {
    diff_pages.insert(entry.storage);
    if (entry.spills) diff_pages.insert(entry.storage + 1);
  }
  ASSERT_GT(diff_pages.size(), 100u);
  // A second reader, made after the first has gone, may have the first's
  // kept bytes under it: it still reads every diff page from the file once.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Diff_IO reader(*m_file, kBase, kPage, kBlock, 3, [this] { return m_tail; }, fresh(kBase));
    std::vector<Entry> walk = entries;
    walk.insert(walk.end(), entries.begin(), entries.end());
    std::shuffle(walk.begin(), walk.end(), rng);
    const std::uint64_t read_before = m_file->getIOBytes().first;
    for (const Entry& entry : walk) {
      ASSERT_EQ(entry.image, applied(reader, entry.storage, entry.page, entry.state)) << entry.state;
    }
    EXPECT_EQ(diff_pages.size() * kPage, m_file->getIOBytes().first - read_before);
  }

  for (const auto& [storage, page] : whole) EXPECT_EQ(page, readRaw(storage));
}

// --- relative pages ---------------------------------------------------------------

struct RelSpace {
  DRAM_Pair pair{std::make_shared<DRAM_Prefix>(4096), std::make_shared<DRAM_Allocator>(4096)};
};

TEST(REL_Index, RelativePagesAreDenseAcrossSteps) {
  RelSpace space;
  auto ext = ExtSpace::create(space.pair);
  REL_Index& index = ext->getIndex();
  EXPECT_EQ(1u, index.addPage(40, true));
  EXPECT_EQ(2u, index.addPage(41, false));
  EXPECT_EQ(3u, index.addPage(42, false));
  EXPECT_EQ(3u, index.addPage(42, false));  // a diff page holding a second entry
  EXPECT_EQ(4u, index.addPage(90, true));   // the next step, after the streams' blocks
  EXPECT_EQ(4u, index.addPage(90, true));   // the same page again (a commit named it first)
  EXPECT_EQ(5u, index.addPage(91, false));
  EXPECT_EQ(41u, index.getAbsolute(2));
  EXPECT_EQ(91u, index.getAbsolute(5));
  EXPECT_EQ(3u, index.getRelative(42));
  EXPECT_EQ(4u, index.getRelative(90));
  EXPECT_EQ("REL_Index: page lookup failed on: 0\n",
            test::messageOf<InternalException>([&] { index.getAbsolute(0); }));
  EXPECT_EQ("REL_Index: page lookup failed on: 39\n",
            test::messageOf<InternalException>([&] { index.getRelative(39); }));

  // A range right after the last run extends it.
  index.addRange(92, 6, 10);
  EXPECT_EQ(15u, index.getMaxRelative());
  index.addRange(200, 16, 4);
  EXPECT_EQ(202u, index.getAbsolute(18));
  std::vector<REL_Item> runs;
  for (auto it = index.begin(); it != index.end(); ++it) runs.push_back(*it);
  EXPECT_EQ((std::vector<REL_Item>{{1, 40, 0}, {4, 90, 0}, {16, 200, 0}}), runs);

  // The bases reach the header at flush and come back on opening.
  ext->flush();
  auto reopened = ExtSpace::open(space.pair, AccessType::READ_WRITE);
  ASSERT_TRUE(reopened->hasIndex());
  EXPECT_EQ(19u, reopened->getIndex().getMaxRelative());
  EXPECT_EQ(20u, reopened->getIndex().addPage(204, false));
  EXPECT_EQ(21u, reopened->getIndex().addPage(300, true));
}

}  // namespace
}  // namespace kvl

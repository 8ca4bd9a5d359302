/*
 * Tests the history of pages kept in memory: one index records where whole versions of a page are
 * stored, a second records where its diffs are, and a pair object joins them. Both indexes live in
 * the memory of a DRAM_Pair, which outlives them, so a later object can open them again. Inserts
 * name a page, a state and a storage page; a cursor then reads both indexes and gives the newest
 * whole version up to a target state and the diffs after it. Fixed cases pin down the edges, and
 * seeded random histories compare the answers with a model.
 */
#include "core/storage/SparseIndex.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "core/storage/SparsePair.hpp"
#include "core/utils/Exception.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

constexpr std::uint64_t kDramPageSize = 4096;

// Prefix and allocator must agree on the page size. A small one such as 512 spreads a history over
// more nodes, which the random tests rely on.
DRAM_Pair makePair(std::uint64_t page_size = kDramPageSize) {
  return DRAM_Pair{std::make_shared<DRAM_Prefix>(page_size), std::make_shared<DRAM_Allocator>(page_size)};
}

// Drains the cursor and keeps the state numbers alone, in the order of replay. Taking it by value
// lets callers pass a temporary.
std::vector<std::uint32_t> diffStates(PageVersionCursor cursor) {
  std::vector<std::uint32_t> states;
  std::uint32_t s;
  std::uint64_t d;
  while (cursor.nextDiff(s, d)) states.push_back(s);
  return states;
}

TEST(SparseIndex, StoragePageNumbersUpTo40Bits) {
  const DRAM_Pair pair = makePair();
  std::vector<std::uint64_t> changes;
  SparseIndex index(SparseIndex::kCreate, pair, &changes);
  index.insert(SI_Item{7, 3, 0xFFFFFFFFFF});
  EXPECT_EQ(0xFFFFFFFFFFu, index.lookupExact(7, 3).m_storage_page_num);
  // The next free number is 2^40, one more than an item can hold, so the counter itself has to be
  // wider than 40 bits.
  EXPECT_EQ(0x10000000000u, index.getNextStoragePageNum());

  // 2^40 is the smallest number refused. The range has to be checked before the item, the counters
  // or the change list are touched, as the expectations below show.
  const std::string message =
      test::messageOf<InputException>([&] { index.insert(SI_Item{8, 4, 0x10000000000}); });
  EXPECT_NE(std::string::npos, message.find("storage page number 1099511627776 is too large")) << message;
  // Nothing of the refused item was recorded.
  EXPECT_EQ(1u, index.size());
  EXPECT_EQ(3u, index.getMaxStateNum());
  EXPECT_EQ(std::vector<std::uint64_t>{7}, changes);
  EXPECT_EQ(0u, index.lookupExact(8, 4).m_state_num);
}

TEST(SparseIndex, PagesDifferingAboveBit23KeepTheirFullNumber) {
  const DRAM_Pair pair = makePair();
  SparseIndex index(SparseIndex::kCreate, pair);
  // The four numbers share the low bits 0x123 and differ in bit 24, bits 40 and 42, and bit 55.
  // Comparing low bits alone would mix these pages up.
  const std::uint64_t pages[] = {0x123, (1ull << 24) | 0x123, (5ull << 40) | 0x123, (1ull << 55) | 0x123};
  std::uint64_t storage = 10;
  for (std::uint64_t page : pages) index.insert(SI_Item{page, 2, storage++});
  storage = 10;
  for (std::uint64_t page : pages) {
    // State 9 is later than the insert at state 2, so the look-up has to go back to the older item
    // of the same page.
    const SI_Item found = index.lookupExact(page, 9);
    EXPECT_EQ(page, found.m_page_num);
    EXPECT_EQ(storage++, found.m_storage_page_num);
  }
  // Their low 24 bits agree, so each of them needs a node header of its own.
  DiffIndex diffs(DiffIndex::kCreate, pair);
  for (std::uint64_t page : pages) diffs.insert(page, 4, 100, false);
  // State 1 lies before the diff at state 4, so the look-up answers with the page's first item.
  for (std::uint64_t page : pages) EXPECT_EQ(page, diffs.lookup(page, 1).m_page_num);
}

TEST(SparseIndex, LookupExactOnlyAnswersForTheSamePage) {
  const DRAM_Pair pair = makePair();
  SparseIndex index(SparseIndex::kCreate, pair);
  index.insert(SI_Item{4, 1, 20});
  index.insert(SI_Item{5, 6, 21});
  // Page 5 begins at state 6, so the closest entry at or before (5, 5) belongs to page 4. It must
  // come back as an empty item, not as page 4's version.
  EXPECT_EQ(SI_Item(), index.lookupExact(5, 5));  // page 4 has an older entry
  EXPECT_EQ(21u, index.lookupExact(5, 6).m_storage_page_num);
  EXPECT_EQ(20u, index.lookupExact(4, 100).m_storage_page_num);
  EXPECT_EQ(SI_Item(), index.lookupExact(6, 100));
}

TEST(SparseIndex, HeaderFieldsSurviveReopening) {
  const DRAM_Pair pair = makePair();
  std::uint64_t sparse_address, diff_address;
  {
    // The creating object ends with this block while the DRAM_Pair lives on, so what is read
    // afterwards comes from the indexes' memory and not from the object.
    SparsePair created(SparsePair::kCreate, pair);
    created.getSparseIndex().insert(SI_Item{1, 2, 30});
    created.getDiffIndex().insert(1, 5, 40, true);
    sparse_address = created.getSparseIndex().getAddress();
    diff_address = created.getDiffIndex().getAddress();
    EXPECT_EQ(pair.allocator->getFirstAddress(), sparse_address);
  }
  SparsePair opened(pair, AccessType::READ_ONLY, StorageFlags());
  EXPECT_EQ(sparse_address, opened.getSparseIndex().getAddress());
  EXPECT_EQ(diff_address, opened.getDiffIndex().getAddress());
  // The pair reports the larger of the two indexes' values: state 5 comes from the diff, while the
  // sparse index alone still says 2.
  EXPECT_EQ(5u, opened.getMaxStateNum());
  EXPECT_EQ(2u, opened.getSparseIndex().getMaxStateNum());
  // The diff spilled into storage page 41.
  EXPECT_EQ(42u, opened.getNextStoragePageNum());
  EXPECT_EQ(2u, opened.size());

  // With NO_LOAD the indexes are not read, so the counts stay zero although the same memory holds
  // two items.
  SparsePair unloaded(pair, AccessType::READ_ONLY, StorageFlags(StorageOptions::NO_LOAD));
  EXPECT_FALSE(unloaded.getNextStoragePageNum());
  EXPECT_EQ(0u, unloaded.size());
}

// An item holds its first diff itself and up to 20 bytes of chained pairs; a pair that does not
// fit starts a new item.
TEST(DiffIndex, ChainPacksDiffsUntilThePairDoesNotFit) {
  const DRAM_Pair pair = makePair();
  std::vector<std::uint64_t> changes;
  DiffIndex index(DiffIndex::kCreate, pair, &changes);
  // Deltas of one byte each: 2 bytes a pair, so 9 pairs fill 18 bytes and a
  // 10th would make 18 + 2 + 1 > 20.
  for (std::uint32_t state = 5; state <= 14; ++state) index.insert(3, state, 100 + state, false);
  EXPECT_EQ(1u, index.size());
  index.insert(3, 15, 115, false);
  EXPECT_EQ(2u, index.size());

  const DI_Item first = index.lookup(3, 5);
  EXPECT_EQ(5u, first.m_state_num);
  // State 5 is the item itself, and states 6 to 14 are the nine chained pairs of two bytes.
  EXPECT_EQ(18u, first.m_chain_size);
  const DI_Item second = index.lookup(3, 15);
  EXPECT_EQ(15u, second.m_state_num);
  EXPECT_EQ(115u, second.m_storage_page_num);
  EXPECT_EQ(0u, second.m_chain_size);
  // The change list gets an entry for each of the 11 inserts, whether the diff was chained or
  // began an item.
  EXPECT_EQ(11u, changes.size());

  // A wide storage page delta takes more chain bytes.
  DiffIndex wide(DiffIndex::kCreate, pair);
  wide.insert(1, 1, 1, false);
  wide.insert(1, 2, 1 + (1ull << 35), false);  // 1 + 6 bytes
  // Deltas count from the item's first diff, not from the preceding pair: storage page 2 + 2^35
  // less 1 is again a wide delta. Counted from the pair before, it would be 1 and the fourth diff
  // would still fit.
  wide.insert(1, 3, 2 + (1ull << 35), false);  // 7 + 7 bytes: 14
  wide.insert(1, 4, 3 + (1ull << 35), false);  // would need 21
  EXPECT_EQ(2u, wide.size());
  std::uint32_t s;
  std::uint64_t d;
  // The iterator yields just the chained pairs, not the item's own state 1, and ends at state 3
  // because state 4 went to the next item.
  DI_Item::ChainIterator chain(wide.lookup(1, 1));
  ASSERT_TRUE(chain.next(s, d));
  EXPECT_EQ(2u, s);
  EXPECT_EQ(1 + (1ull << 35), d);
  ASSERT_TRUE(chain.next(s, d));
  EXPECT_EQ(3u, s);
  EXPECT_FALSE(chain.next(s, d));
}

// The two look-ups face opposite ways: lookup gives the item holding the first diff at or after a
// state, findLatestState the newest diff at or before it.
TEST(DiffIndex, LookupAndLatestState) {
  const DRAM_Pair pair = makePair();
  DiffIndex index(DiffIndex::kCreate, pair);
  index.insert(2, 5, 50, false);
  index.insert(2, 7, 51, false);
  index.insert(2, 9, 52, false);
  index.insert(3, 1, 60, false);

  EXPECT_EQ(5u, index.lookup(2, 6).m_state_num);  // 7 is in the chain of the item at 5
  EXPECT_EQ(5u, index.lookup(2, 4).m_state_num);  // the page's first item
  // Page 3 follows in the index, but its item must not answer for page 2.
  EXPECT_EQ(DI_Item(), index.lookup(2, 10));      // nothing after 9
  EXPECT_EQ(DI_Item(), index.lookup(1, 1));

  // For state 8 the chain 5, 7, 9 is followed up to 7. State 4 precedes the page's first diff,
  // which gives 0.
  const std::tuple<std::uint32_t, std::uint32_t> latest[] = {{8, 7}, {9, 9}, {4, 0}, {5, 5}, {100, 9}, {6, 5}};
  for (const auto& [state, expected] : latest) {
    EXPECT_EQ(expected, index.findLatestState(2, state)) << "state " << state;
  }

  DiffIndex later(DiffIndex::kCreate, pair);
  later.insert(2, 9, 70, false);
  later.insert(2, 12, 71, false);
  // The first diff is at 9, so nothing exists by state 8, yet lookup still returns that item as
  // the one that comes next.
  EXPECT_EQ(0u, later.findLatestState(2, 8));
  EXPECT_EQ(9u, later.lookup(2, 8).m_state_num);
}

// A spilling diff occupies its storage page and the one after it: placed at 10 it uses 10 and 11,
// so the next is 12. The rule is the same for diffs in a chain.
TEST(DiffIndex, SpillingDiffMovesTheNextStoragePageByTwo) {
  const DRAM_Pair pair = makePair();
  DiffIndex index(DiffIndex::kCreate, pair);
  index.insert(1, 1, 10, true);
  EXPECT_EQ(12u, index.getNextStoragePageNum());
  index.insert(1, 2, 12, false);  // chained
  EXPECT_EQ(13u, index.getNextStoragePageNum());
  index.insert(2, 2, 13, true);   // chained into its own item, spilling
  EXPECT_EQ(15u, index.getNextStoragePageNum());
  index.insert(2, 3, 15, true);
  EXPECT_EQ(17u, index.getNextStoragePageNum());
}

TEST(SparsePair, FindsTheNewestMutation) {
  const DRAM_Pair pair = makePair();
  SparsePair sp(SparsePair::kCreate, pair);
  sp.getSparseIndex().insert(SI_Item{4, 3, 10});
  sp.getDiffIndex().insert(4, 7, 11, false);
  // Starts at a value no case expects, so that an output left unwritten shows up. A failed search
  // has to set it to 0, as the case of state 2 checks.
  std::uint32_t out = 99;
  const std::tuple<std::uint32_t, bool, std::uint32_t> cases[] = {{5, true, 3}, {9, true, 7}, {7, true, 7},
                                                                  {2, false, 0}, {3, true, 3}};
  for (const auto& [state, found, expected] : cases) {
    EXPECT_EQ(found, sp.tryFindMutation(4, state, out)) << "state " << state;
    EXPECT_EQ(expected, out) << "state " << state;
  }
  EXPECT_FALSE(sp.tryFindMutation(5, 9, out));
  // A page whose history starts with a diff.
  sp.getDiffIndex().insert(6, 2, 12, false);
  EXPECT_TRUE(sp.tryFindMutation(6, 4, out));
  EXPECT_EQ(2u, out);
}

TEST(PageVersionCursor, ReplaysTheDiffsAfterTheNewestWholeVersion) {
  const DRAM_Pair pair = makePair();
  SparsePair sp(SparsePair::kCreate, pair);
  SparseIndex& whole = sp.getSparseIndex();
  DiffIndex& diffs = sp.getDiffIndex();
  whole.insert(SI_Item{1, 3, 10});
  diffs.insert(1, 4, 11, false);
  diffs.insert(1, 6, 12, false);
  diffs.insert(2, 2, 13, false);  // page 2 starts as a diff
  diffs.insert(2, 3, 14, false);

  using States = std::vector<std::uint32_t>;
  PageVersionCursor at5(whole, diffs, 1, 5);
  EXPECT_EQ(3u, at5.getBase().m_state_num);
  // State 6 is past the target of 5 and must be left out, even though it follows state 4 in the
  // same page's history.
  EXPECT_EQ(States{4}, diffStates(at5));
  EXPECT_EQ((States{4, 6}), diffStates(PageVersionCursor(whole, diffs, 1, 6)));
  EXPECT_TRUE(PageVersionCursor(whole, diffs, 1, 2).isEmpty());
  EXPECT_FALSE(PageVersionCursor(whole, diffs, 1, 3).isEmpty());

  PageVersionCursor page2(whole, diffs, 2, 9);
  EXPECT_FALSE(page2.isEmpty());
  // A base state of 0 means there is no whole version to start from; the page still has a history,
  // so the cursor is not empty.
  EXPECT_EQ(0u, page2.getBase().m_state_num);
  EXPECT_EQ((States{2, 3}), diffStates(page2));
  EXPECT_TRUE(PageVersionCursor(whole, diffs, 2, 1).isEmpty());

  // Two diffs, 4 and 6, follow the base. The comparison is strict: two is fewer than 3 but not
  // fewer than 2.
  EXPECT_TRUE(PageVersionCursor(whole, diffs, 1, 6).hasFewerDiffsThan(3));
  EXPECT_FALSE(PageVersionCursor(whole, diffs, 1, 6).hasFewerDiffsThan(2));
  // A whole version at the target hides the diffs before it.
  whole.insert(SI_Item{1, 6, 20});
  // The diff at state 6 is hidden too, since a whole version takes precedence at an equal state.
  EXPECT_TRUE(diffStates(PageVersionCursor(whole, diffs, 1, 6)).empty());
}

// Random histories of pages against a std::map model: every look-up of both
// indexes and every version cursor agree with the model.
TEST(SparsePair, RandomHistoriesMatchAModel) {
  // A fixed seed repeats the same histories on every run, so a failure can be reproduced.
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 4; ++round) {
    const DRAM_Pair pair = makePair(round % 2 ? 4096 : 512);
    SparsePair sp(SparsePair::kCreate, pair);
    // (page, state) -> (whole?, storage page)
    std::map<std::pair<std::uint64_t, std::uint32_t>, std::pair<bool, std::uint64_t>> model;
    std::uniform_int_distribution<std::uint64_t> page_of(0, 40);
    std::uint64_t storage = 100;
    const std::uint32_t states = 120;
    std::uint32_t max_state = 0;
    for (std::uint32_t state = 1; state <= states; ++state) {
      const int writes = static_cast<int>(rng() % 6);
      for (int w = 0; w < writes; ++w) {
        // High bits now and then, so that nodes of several headers appear.
        std::uint64_t page = page_of(rng);
        if (page % 7 == 0) page |= (page % 3 + 1) << 30;
        // Each page gets at most one version per state, whole or diff. The skip comes before
        // storage advances, so each number drawn belongs to an inserted version.
        if (model.count({page, state})) continue;
        const bool whole = rng() % 4 == 0;
        storage += 1 + rng() % 3;
        if (whole) {
          sp.getSparseIndex().insert(SI_Item{page, state, storage});
        } else {
          sp.getDiffIndex().insert(page, state, storage, false);
        }
        model[{page, state}] = {whole, storage};
        max_state = state;
      }
    }
    std::vector<std::uint64_t> pages;
    for (const auto& entry : model) {
      // The model is sorted by page first, so comparing with the last page collected is enough to
      // drop duplicates.
      if (pages.empty() || pages.back() != entry.first.first) pages.push_back(entry.first.first);
    }
    for (std::uint64_t page : pages) {
      // Targets run from 0, before any version, to 121, past the last state, in random steps of 1
      // to 4.
      for (std::uint32_t target = 0; target <= states + 1; target += 1 + static_cast<std::uint32_t>(rng() % 4)) {
        // The model's answer: the newest whole version and the diffs after it.
        std::uint32_t base_state = 0, latest_diff = 0, latest = 0;
        std::uint64_t base_storage = 0;
        std::vector<std::pair<std::uint32_t, std::uint64_t>> expected;
        for (auto it = model.lower_bound({page, 0}); it != model.end() && it->first.first == page; ++it) {
          if (it->first.second > target) break;
          latest = it->first.second;
          if (it->second.first) {
            base_state = latest;
            base_storage = it->second.second;
            // A newer whole version replaces the diffs gathered so far, but latest_diff stays.
            // With whole 3, diff 5 and whole 8, target 8 gives base 8, no diffs, and 5 as the
            // latest diff.
            expected.clear();
          } else {
            latest_diff = latest;
            expected.emplace_back(latest, it->second.second);
          }
        }
        SCOPED_TRACE(testing::Message() << "page " << page << " target " << target);
        std::uint32_t found = 0;
        // States begin at 1, so 0 can stand for no version at all.
        EXPECT_EQ(latest != 0, sp.tryFindMutation(page, target, found));
        EXPECT_EQ(latest, found);
        EXPECT_EQ(latest_diff, sp.getDiffIndex().findLatestState(page, target));
        PageVersionCursor cursor(sp.getSparseIndex(), sp.getDiffIndex(), page, target);
        EXPECT_EQ(latest == 0, cursor.isEmpty());
        EXPECT_EQ(base_state, cursor.getBase().m_state_num);
        EXPECT_EQ(base_storage, cursor.getBase().m_storage_page_num);
        std::vector<std::pair<std::uint32_t, std::uint64_t>> replayed;
        std::uint32_t s;
        std::uint64_t d;
        while (cursor.nextDiff(s, d)) replayed.emplace_back(s, d);
        EXPECT_EQ(expected, replayed);
      }
    }
    // Storage numbers only grow and no diff spills here, so the next free page is one past the
    // last inserted.
    EXPECT_EQ(storage + 1, sp.getNextStoragePageNum());
    EXPECT_EQ(max_state, sp.getMaxStateNum());
  }
}

// What a cursor gives: the base and every diff after it.
struct CursorAnswer {
  // Kept apart from base_state because a page that starts with a diff has base state 0 without
  // being empty.
  bool empty;
  std::uint32_t base_state;
  std::uint64_t base_storage;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> diffs;
  bool operator==(const CursorAnswer&) const = default;
};

// Reads emptiness and the base before nextDiff moves the cursor.
CursorAnswer answerOf(PageVersionCursor cursor) {
  CursorAnswer answer{cursor.isEmpty(), cursor.getBase().m_state_num, cursor.getBase().m_storage_page_num, {}};
  std::uint32_t s;
  std::uint64_t d;
  while (cursor.nextDiff(s, d)) answer.diffs.emplace_back(s, d);
  return answer;
}

// Cursors through node hints answer as cursors without them, over indexes of
// many small nodes growing between look-ups (the hints reset at each insert,
// as their owner does), for pages taken in order, backwards, at random and
// alternating between distant ranges, and at states equal to the items'
// own (keys equal to a node's minimum).
TEST(PageVersionCursor, HintedLookUpsAnswerAsPlainOnes) {
  std::mt19937_64 rng(6061);
  for (int round = 0; round < 6; ++round) {
    const DRAM_Pair pair = makePair(round % 3 == 2 ? 4096 : 512);
    SparsePair sp(SparsePair::kCreate, pair);
    // One set of hints serves all look-ups of a round, so each look-up may start from nodes left
    // by a quite different page.
    PageVersionCursor::Hints hints;
    std::uint64_t storage = 100;
    std::uint32_t state = 0;
    int hinted = 0;
    for (int step = 0; step < 40; ++step) {
      for (int w = static_cast<int>(rng() % 60); w > 0; --w) {
        // A new state for every write keeps the pairs of page and state unique without a model.
        ++state;
        std::uint64_t page = rng() % 400;
        if (page % 5 == 0) page |= std::uint64_t{1} << 32;  // a distant range
        storage += 1 + rng() % 3;
        if (rng() % 3 == 0) {
          sp.getSparseIndex().insert(SI_Item{page, state, storage});
        } else {
          sp.getDiffIndex().insert(page, state, storage, false);
        }
        // An insert may rearrange nodes, so a remembered one could no longer cover the right keys.
        hints.reset();
      }
      std::vector<std::uint64_t> pages;
      const std::uint64_t first = rng() % 400, count = 1 + rng() % 120;
      switch (rng() % 4) {
        case 0:
          for (std::uint64_t p = first; p < first + count; ++p) pages.push_back(p);
          break;
        case 1:
          // The decrement happens in the test, so first 10 and count 3 give 12, 11, 10, and the
          // loop also ends properly when first is 0.
          for (std::uint64_t p = first + count; p-- > first;) pages.push_back(p);
          break;
        case 2:
          for (std::uint64_t i = 0; i < count; ++i) pages.push_back(rng() % 400);
          break;
        default:
          // Odd pages stay low and even ones get bit 32, so neighbouring look-ups jump between
          // ranges. Many of these pages were never written, which tests absent pages as well.
          for (std::uint64_t p = first; p < first + count; ++p) pages.push_back(p % 2 ? p : p | std::uint64_t{1} << 32);
      }
      for (std::uint64_t page : pages) {
        const std::uint32_t target = rng() % 2 ? state : 1 + static_cast<std::uint32_t>(rng() % state);
        SCOPED_TRACE(testing::Message() << "round " << round << " page " << page << " target " << target);
        const CursorAnswer plain = answerOf(PageVersionCursor(sp.getSparseIndex(), sp.getDiffIndex(), page, target));
        const CursorAnswer through =
            answerOf(PageVersionCursor(sp.getSparseIndex(), sp.getDiffIndex(), page, target, &hints));
        ASSERT_TRUE(plain == through);
        for (const auto& entry : hints.diff.entries) hinted += entry.node ? 1 : 0;
      }
    }
    // Without a remembered node the comparison above would prove nothing about hints, so every
    // round must have seen at least one.
    EXPECT_GT(hinted, 0);
  }
}

}  // namespace
}  // namespace kvl

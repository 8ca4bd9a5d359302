#include "core/crdt/CRDT_Allocator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "core/collections/sgtree/sg_node_ptr.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"
#include "support/TestMemspace.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using test::messageOf;
using Alloc = CRDT_Allocator::Alloc;
using Blank = CRDT_Allocator::Blank;
using Stripe = CRDT_Allocator::Stripe;

constexpr std::uint32_t kPage = 4096;
constexpr std::uint64_t kListed = std::uint64_t{1} << 58;
constexpr std::uint64_t kRetired = std::uint64_t{1} << 59;

template <typename Tree>
std::vector<typename Tree::ItemT> itemsOf(const Tree& tree) {
  std::vector<typename Tree::ItemT> out;
  for (auto it = tree.node_begin(); it != tree.node_end(); ++it) {
    for (unsigned i = 0; i < it.size(); ++i) out.push_back(it[i]);
  }
  return out;
}

std::set<std::pair<std::uint32_t, std::uint32_t>> blankSet(const std::vector<Blank>& blanks) {
  std::set<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const Blank& b : blanks) out.emplace(b.m_address, b.m_size);
  return out;
}

std::uint64_t endOf(const Alloc& a) { return a.m_address + std::uint64_t{a.m_fill_map.unitCount()} * a.m_unit_size; }

test::TestSpaceOptions strictSpace() {
  test::TestSpaceOptions options;
  options.strict_mapping = true;
  return options;
}

// The four trees of a slab, in a test space, with an allocator over them.
// Small tree nodes make the trees several nodes deep after a few hundred
// items.
class CrdtTest : public ::testing::Test {
protected:
  void make(std::uint32_t capacity, std::uint16_t node_size = kPage) {
    m_capacity = capacity;
    m_allocs = std::make_unique<CRDT_AllocTree>(CRDT_AllocTree::create(m_space, node_size));
    m_blanks = std::make_unique<CRDT_BlankTree>(CRDT_BlankTree::create(m_space, node_size));
    m_aligned = std::make_unique<CRDT_AlignedBlankTree>(
        CRDT_AlignedBlankTree::create(m_space, node_size, {}, Blank::AlignedCompT(kPage)));
    m_stripes = std::make_unique<CRDT_StripeTree>(CRDT_StripeTree::create(m_space, node_size));
    CRDT_Allocator::insertBlank(*m_blanks, *m_aligned, Blank{capacity, 0}, kPage);
    reopen();
  }
  void reopen() {
    m_crdt = std::make_unique<CRDT_Allocator>(*m_allocs, *m_blanks, *m_aligned, *m_stripes, m_capacity, kPage);
  }
  void SetUp() override { make(std::uint32_t{4} << 20); }

  // What a slab does at commit: nothing may stay mapped from before.
  void commit() {
    m_crdt->clearCache();
    for (auto* detach : {+[](CrdtTest* t) { t->m_allocs->detach(); }, +[](CrdtTest* t) { t->m_blanks->detach(); },
                         +[](CrdtTest* t) { t->m_aligned->detach(); }, +[](CrdtTest* t) { t->m_stripes->detach(); }}) {
      detach(this);
    }
    m_space.commit();
  }

  std::uint32_t alloc(std::uint32_t size, bool aligned = false) {
    const auto offset = m_crdt->alloc(size, aligned);
    EXPECT_TRUE(offset) << size;
    return offset.value_or(0);
  }

  Alloc allocAt(std::uint32_t address) const { return *m_allocs->find(address); }

  // Every structural rule the allocator keeps, checked against the trees:
  // stripes do not overlap and have valid fill maps; listed stripes are the
  // stripe tree; the gaps between stripes are exactly the blanks of the size
  // tree, and the aligned tree holds those of them with an aligned usable
  // size u in [P + 1, 4 P); top and the byte counts follow the fill maps.
  void checkInvariants() const {
    std::vector<Alloc> allocs = itemsOf(*m_allocs);
    std::sort(allocs.begin(), allocs.end(), [](const Alloc& a, const Alloc& b) { return a.m_address < b.m_address; });
    std::set<std::pair<std::uint32_t, std::uint32_t>> listed, gaps, aligned_gaps;
    std::uint64_t previous_end = 0, allocated = 0, retired = 0;
    const Blank::AlignedCompT aligned_order(kPage);
    auto gap = [&](std::uint64_t from, std::uint64_t to) {
      if (from >= to) return;
      const Blank b{static_cast<std::uint32_t>(to - from), static_cast<std::uint32_t>(from)};
      gaps.emplace(b.m_address, b.m_size);
      const std::uint32_t u = aligned_order.alignedSize(b);
      if (kPage + 1 <= u && u < 4 * kPage) aligned_gaps.emplace(b.m_address, b.m_size);
    };
    for (const Alloc& a : allocs) {
      const std::uint64_t raw = a.m_fill_map.raw();
      const std::uint32_t n = a.m_fill_map.unitCount();
      ASSERT_LE(previous_end, a.m_address) << "overlap at " << a.m_address;
      ASSERT_GT(a.m_unit_size, 0u);
      ASSERT_EQ(0u, raw >> 60);
      ASSERT_EQ(0u, (raw & ((std::uint64_t{1} << 56) - 1)) >> n) << "units beyond the stripe";
      ASSERT_FALSE((raw & kListed) && (raw & kRetired));
      if (raw & kListed) listed.emplace(a.m_unit_size, a.m_address);
      const std::uint64_t used = std::popcount(raw & ((std::uint64_t{1} << n) - 1));
      allocated += used * a.m_unit_size;
      if (raw & kRetired) {
        ASSERT_NE(0u, used) << "an empty stripe stays retired";
        retired += std::uint64_t{n} * a.m_unit_size;
      }
      gap(previous_end, a.m_address);
      previous_end = endOf(a);
    }
    ASSERT_LE(previous_end, m_capacity);
    gap(previous_end, m_capacity);

    std::set<std::pair<std::uint32_t, std::uint32_t>> stripes;
    for (const Stripe& s : itemsOf(*m_stripes)) stripes.emplace(s.m_unit_size, s.m_address);
    ASSERT_EQ(listed, stripes);
    ASSERT_EQ(gaps, blankSet(itemsOf(*m_blanks)));
    ASSERT_EQ(aligned_gaps, blankSet(itemsOf(*m_aligned)));
    ASSERT_EQ(allocs.empty() ? 0 : endOf(allocs.back()), m_crdt->getTop());
    ASSERT_EQ(allocated + retired, m_crdt->getAllocatedBytes());
    ASSERT_EQ(retired, m_crdt->getRetiredBytes());
    ASSERT_EQ(allocs.size(), m_allocs->size());
  }

  // Strict: a tree node mapped past the end of its allocation fails.
  test::TestMemspace m_space{strictSpace()};
  std::uint32_t m_capacity = 0;
  std::unique_ptr<CRDT_AllocTree> m_allocs;
  std::unique_ptr<CRDT_BlankTree> m_blanks;
  std::unique_ptr<CRDT_AlignedBlankTree> m_aligned;
  std::unique_ptr<CRDT_StripeTree> m_stripes;
  std::unique_ptr<CRDT_Allocator> m_crdt;
};

TEST_F(CrdtTest, StripesOfOneSizeGrowOneEightTwentyFourFiftySix) {
  // Each stripe is found full before the next, larger one is opened right
  // after it.
  struct Row {
    std::uint32_t address, units;
  };
  const Row stripes[] = {{0, 1}, {40, 8}, {360, 24}, {1320, 56}, {3560, 56}};
  std::uint32_t expected = 0;
  for (const Row& row : stripes) {
    for (std::uint32_t u = 0; u < row.units; ++u, expected += 40) ASSERT_EQ(expected, alloc(40)) << row.address;
    const Alloc a = allocAt(row.address);
    EXPECT_EQ(40u, a.m_unit_size);
    EXPECT_EQ(row.units, a.m_fill_map.unitCount());
  }
  EXPECT_EQ(5u, m_allocs->size());
  EXPECT_EQ(5800u, m_crdt->getTop());
  EXPECT_EQ(145u * 40, m_crdt->getAllocatedBytes());
  checkInvariants();
  // Other sizes start over with one unit.
  EXPECT_EQ(5800u, alloc(24));
  EXPECT_EQ(1u, allocAt(5800).m_fill_map.unitCount());
}

TEST_F(CrdtTest, AlignedAllocationAfterASmallOne) {
  EXPECT_EQ(0u, alloc(40));
  EXPECT_EQ(4096u, alloc(6000, true));
  EXPECT_EQ(10096u, m_crdt->getTop());
  // The space below the page boundary is kept by size only (its aligned
  // usable size is 0); the rest stays one blank.
  EXPECT_EQ((std::set<std::pair<std::uint32_t, std::uint32_t>>{{40, 4056}, {10096, m_capacity - 10096}}),
            blankSet(itemsOf(*m_blanks)));
  EXPECT_TRUE(itemsOf(*m_aligned).empty());
  EXPECT_EQ(6000u, m_crdt->getAllocSize(4096));
  checkInvariants();

  // A request above one page is placed at the next boundary with room.
  EXPECT_EQ(12288u, alloc(5000, true));
  checkInvariants();
}

TEST_F(CrdtTest, InvalidFreesAndLookups) {
  const std::uint32_t a = alloc(40);
  const std::uint32_t b = alloc(40);  // unit 0 of an 8-unit stripe at 40
  m_crdt->free(a);
  EXPECT_EQ("Invalid address: 0\n", messageOf<BadAddressException>([&] { m_crdt->free(a); }));
  EXPECT_EQ("Invalid address: 60\n", messageOf<BadAddressException>([&] { m_crdt->free(b + 20); }));
  EXPECT_EQ("Invalid address: 80\n", messageOf<BadAddressException>([&] { m_crdt->free(b + 40); }));  // free unit
  EXPECT_EQ("Invalid address: 60\n", messageOf<BadAddressException>([&] { m_crdt->getAllocSize(b + 20); }));
  EXPECT_EQ("Invalid address: 500000\n", messageOf<BadAddressException>([&] { m_crdt->getAllocSize(500000); }));

  EXPECT_EQ((std::pair<std::uint32_t, std::uint32_t>{40, 40}), m_crdt->findAllocation(b + 39));
  EXPECT_EQ("Invalid address: 90\n", messageOf<BadAddressException>([&] { m_crdt->findAllocation(b + 50); }));
  EXPECT_EQ("Invalid address: 4294967296\n",
            messageOf<BadAddressException>([&] { m_crdt->findAllocation(std::uint64_t{1} << 32); }));

  std::uint32_t size = 0;
  EXPECT_TRUE(m_crdt->isAllocated(b, &size));
  EXPECT_EQ(40u, size);
  EXPECT_FALSE(m_crdt->isAllocated(b + 20));
  EXPECT_FALSE(m_crdt->isAllocated(a));
  EXPECT_THROW(m_crdt->alloc(0), InternalException);
  checkInvariants();
}

// A tree node whose count runs past its real items (as one damaged byte
// leaves it) holds items out of heap order. Its stripes would be remembered
// as answers the tree's own search does not give, so the look-up that would
// remember them refuses the node.
TEST_F(CrdtTest, NodeOutOfHeapOrderIsRefused) {
  std::vector<std::uint32_t> offsets;
  for (std::uint32_t size = 8; size <= 200; size += 8) offsets.push_back(alloc(size));
  commit();
  auto node = m_allocs->node_begin();
  ASSERT_EQ(1u, m_allocs->nodeCount());
  const unsigned count = node.size();
  const Alloc minimum = node[0];
  const Alloc parent = node[(count - 1) / 2];
  // The stale item: the node's minimum again, below its parent.
  const sg_node_ptr bytes(m_space, node.node().getAddress(), kPage - 50, AccessFlags());
  std::byte* data = bytes.modify();
  storeLE<std::uint16_t>(data + 26, static_cast<std::uint16_t>(count + 1));
  std::memcpy(data + 28 + count * sizeof(Alloc), &minimum, sizeof(Alloc));
  m_allocs->detach();
  reopen();
  EXPECT_EQ("Corrupted slab allocation found at " + std::to_string(minimum.m_address) +
                ": out of order with the allocation at " + std::to_string(parent.m_address) + "\n",
            messageOf<InternalException>([&] { m_crdt->isAllocated(offsets[5]); }));

  storeLE<std::uint16_t>(bytes.modify() + 26, static_cast<std::uint16_t>(count));
  m_allocs->detach();
  reopen();
  for (std::uint32_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(8 * (i + 1), m_crdt->getAllocSize(offsets[i]));
}

TEST_F(CrdtTest, FreeMergesWithNeighboursAndLowersTop) {
  const std::uint32_t a = alloc(100);
  const std::uint32_t b = alloc(200);
  const std::uint32_t c = alloc(300);
  EXPECT_EQ(600u, m_crdt->getTop());
  m_crdt->free(b);  // between two stripes: one blank [100, 300)
  EXPECT_EQ((std::set<std::pair<std::uint32_t, std::uint32_t>>{{100, 200}, {600, m_capacity - 600}}),
            blankSet(itemsOf(*m_blanks)));
  m_crdt->free(c);  // the highest: merges both ways, top drops to a's end
  EXPECT_EQ(100u, m_crdt->getTop());
  EXPECT_EQ((std::set<std::pair<std::uint32_t, std::uint32_t>>{{100, m_capacity - 100}}),
            blankSet(itemsOf(*m_blanks)));
  m_crdt->free(a);
  EXPECT_EQ(0u, m_crdt->getTop());
  EXPECT_TRUE(m_allocs->empty());
  EXPECT_TRUE(m_stripes->empty());
  EXPECT_EQ(0u, m_crdt->getAllocatedBytes());
  checkInvariants();
}

TEST_F(CrdtTest, ReopenedAllocatorTakesTopFromTheTree) {
  alloc(40);
  alloc(4000, true);
  commit();
  reopen();
  EXPECT_EQ(4096u + 4000, m_crdt->getTop());
  EXPECT_EQ(40u, m_crdt->getAllocSize(0));
  // Stripe state is persisted: the next 40 opens an 8-unit stripe.
  EXPECT_EQ(40u, alloc(40));
  EXPECT_EQ(8u, allocAt(40).m_fill_map.unitCount());
}

// A limit function whose values a test sets.
struct Bound {
  std::uint32_t L = 0;
  std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> operator()() const {
    auto less = [&](std::uint32_t pages) { return L > pages * kPage ? L - pages * kPage : 0u; };
    return {L, less(10), less(20)};
  }
};

TEST_F(CrdtTest, BoundStopsNewStripesButNotListedUnits) {
  auto bound = std::make_shared<Bound>();
  bound->L = 40 * kPage;
  m_crdt->setLimitFunction([bound] { return (*bound)(); });
  alloc(40);
  alloc(40);  // opens the 8-unit stripe at 40, up to 360
  bound->L = 20 * kPage + 200;  // L20 = 200: below top
  // Units of the listed stripe are handed out while they end at or below L20.
  EXPECT_EQ(80u, alloc(40));
  EXPECT_EQ(120u, alloc(40));
  EXPECT_EQ(160u, alloc(40));
  EXPECT_FALSE(m_crdt->alloc(40));
  EXPECT_FALSE(m_crdt->alloc(64));
  EXPECT_FALSE(m_crdt->alloc(64, true));
  bound->L = 40 * kPage;
  EXPECT_EQ(200u, alloc(40));
  EXPECT_TRUE(m_crdt->alloc(64));
  checkInvariants();
}

TEST_F(CrdtTest, FreeNearTheBoundRetiresAFullStripe) {
  auto bound = std::make_shared<Bound>();
  bound->L = 100 * kPage;
  m_crdt->setLimitFunction([bound] { return (*bound)(); });
  std::vector<std::uint32_t> units;
  for (int i = 0; i < 9; ++i) units.push_back(alloc(40));  // 1-unit stripe, then a full 8-unit one
  EXPECT_TRUE(m_crdt->alloc(40));                          // finds the 8-unit stripe full: unlisted
  const std::uint64_t before = m_crdt->getAllocatedBytes();

  bound->L = m_crdt->getTop() + 10 * kPage;  // top >= L10
  m_crdt->free(units[3]);
  EXPECT_EQ(before - 40 + 320, m_crdt->getAllocatedBytes());
  EXPECT_EQ(320u, m_crdt->getRetiredBytes());
  EXPECT_TRUE(allocAt(40).m_fill_map.raw() & kRetired);
  checkInvariants();

  bound->L = 100 * kPage;  // far again: the next free lists it and takes the amount back
  m_crdt->free(units[4]);
  EXPECT_EQ(before - 80, m_crdt->getAllocatedBytes());
  EXPECT_EQ(0u, m_crdt->getRetiredBytes());
  EXPECT_TRUE(allocAt(40).m_fill_map.raw() & kListed);
  checkInvariants();
}

TEST_F(CrdtTest, EmptiedRetiredStripeGivesItsAmountBack) {
  auto bound = std::make_shared<Bound>();
  bound->L = 100 * kPage;
  m_crdt->setLimitFunction([bound] { return (*bound)(); });
  std::vector<std::uint32_t> units;
  for (int i = 0; i < 9; ++i) units.push_back(alloc(40));
  EXPECT_TRUE(m_crdt->alloc(40));  // unlists the full 8-unit stripe; opens a 24-unit one
  bound->L = m_crdt->getTop() + 10 * kPage;  // top >= L10 throughout
  for (int i = 1; i < 9; ++i) {
    m_crdt->free(units[i]);
    if (i < 8) {
      EXPECT_EQ(320u, m_crdt->getRetiredBytes()) << i;
    }
  }
  // The emptied stripe became a blank: it no longer counts at all.
  EXPECT_FALSE(m_allocs->find(40u));
  EXPECT_EQ(0u, m_crdt->getRetiredBytes());
  EXPECT_EQ(40u + 40u, m_crdt->getAllocatedBytes());
  checkInvariants();
}

TEST_F(CrdtTest, EmptyStripeLeftNearTheBoundIsListedAgain) {
  auto bound = std::make_shared<Bound>();
  bound->L = 100 * kPage;
  m_crdt->setLimitFunction([bound] { return (*bound)(); });
  std::vector<std::uint32_t> units;
  for (int i = 0; i < 9; ++i) units.push_back(alloc(72));
  EXPECT_TRUE(m_crdt->alloc(72));  // unlists the full 8-unit stripe at 72
  bound->L = m_crdt->getTop() + kPage;  // retire on free; keep emptied stripes in place
  for (int i = 1; i < 9; ++i) m_crdt->free(units[i]);
  // Still there, no longer retired, and listed so that its units are used
  // again; its bytes count for nothing.
  const std::uint64_t raw = allocAt(72).m_fill_map.raw();
  EXPECT_TRUE(raw & kListed);
  EXPECT_FALSE(raw & kRetired);
  EXPECT_EQ(0u, m_crdt->getRetiredBytes());
  EXPECT_EQ(2u * 72, m_crdt->getAllocatedBytes());
  checkInvariants();
}

TEST_F(CrdtTest, BlankBeyondTheBoundGivesWayToALargerOneBelowIt) {
  make(40000);
  EXPECT_EQ(0u, alloc(20000));
  EXPECT_EQ(20000u, alloc(100));
  EXPECT_EQ(20100u, alloc(100));  // an 8-unit stripe: top 20900
  m_crdt->free(0);
  // Blanks {20000 at 0} and {19100 at 20900}: the smaller one comes first
  // by size but would end above L20.
  auto bound = std::make_shared<Bound>();
  bound->L = 30000 + 20 * kPage;
  m_crdt->setLimitFunction([bound] { return (*bound)(); });
  EXPECT_EQ(0u, alloc(15000));
  checkInvariants();
}

// Randomized model test: allocations, aligned allocations and frees against
// a reference map of live ranges; after every step the ranges must not
// overlap, sizes must read back, and the trees must keep their invariants.
// Part of the runs put a bound on the allocator that moves down as an
// administrative area would grow.
class CrdtModelTest : public CrdtTest, public ::testing::WithParamInterface<std::tuple<unsigned, bool>> {};

TEST_P(CrdtModelTest, AgainstReferenceIntervals) {
  const auto [seed, bounded] = GetParam();
  make(std::uint32_t{1} << 20, 256);
  std::mt19937_64 rng(seed);
  auto bound = std::make_shared<Bound>();
  bound->L = (std::uint32_t{1} << 20) + 20 * kPage;
  if (bounded) m_crdt->setLimitFunction([bound] { return (*bound)(); });

  std::map<std::uint32_t, std::uint32_t> live;  // offset -> size
  const std::uint32_t sizes[] = {8, 16, 24, 40, 40, 40, 64, 100, 256, 1000, 3000, 5000, 20000};
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  auto overlaps = [&](std::uint32_t offset, std::uint32_t size) {
    auto next = live.lower_bound(offset);
    if (next != live.end() && next->first < offset + size) return true;
    if (next == live.begin()) return false;
    auto prev = std::prev(next);
    return prev->first + prev->second > offset;
  };

  for (int step = 0; step < 3000; ++step) {
    const std::uint32_t op = pick(10);
    if (op < 5 || live.empty()) {
      const bool aligned = pick(6) == 0;
      const std::uint32_t size = aligned ? 100 + pick(5 * kPage) : sizes[pick(std::size(sizes))];
      const auto offset = m_crdt->alloc(size, aligned);
      if (!offset) continue;
      ASSERT_FALSE(overlaps(*offset, size)) << "step " << step << ": " << *offset << "+" << size;
      ASSERT_LE(std::uint64_t{*offset} + size, m_capacity);
      if (aligned) {
        ASSERT_EQ(0u, *offset % kPage);
      }
      if (bounded) {
        ASSERT_LE(std::uint64_t{*offset} + size, std::get<2>((*bound)()));
      }
      live[*offset] = size;
    } else if (op < 9) {
      auto it = std::next(live.begin(), pick(static_cast<std::uint32_t>(live.size())));
      m_crdt->free(it->first);
      live.erase(it);
    } else if (bounded && pick(2) == 0) {
      // The administrative area grows by a page when it stays above top.
      if (bound->L >= m_crdt->getTop() + kPage) bound->L -= kPage;
    } else {
      commit();
    }
    for (const auto& [offset, size] : live) {
      if (pick(8) != 0) continue;
      ASSERT_EQ(size, m_crdt->getAllocSize(offset));
      ASSERT_EQ((std::pair<std::uint32_t, std::uint32_t>{offset, size}), m_crdt->findAllocation(offset + size / 2));
    }
    ASSERT_NO_FATAL_FAILURE(checkInvariants()) << "step " << step;
  }
  for (const auto& [offset, size] : live) m_crdt->free(offset);
  // The allocator ends where it began: one blank over the whole range.
  if (!bounded) {
    EXPECT_EQ(0u, m_crdt->getTop());
    EXPECT_EQ((std::set<std::pair<std::uint32_t, std::uint32_t>>{{0, m_capacity}}), blankSet(itemsOf(*m_blanks)));
  }
  EXPECT_EQ(0u, m_crdt->getAllocatedBytes());
  checkInvariants();
}

INSTANTIATE_TEST_SUITE_P(Seeds, CrdtModelTest,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u), ::testing::Bool()));

// Randomized model test of the sizes the allocator remembers: every offset
// ever handed out is asked after every step, and must read as allocated with
// its current size exactly while the model holds it. Sizes vary so that a
// freed place comes back as a unit of another size (or as the middle of a
// larger one); a second allocator over the same trees changes them behind
// the first one's back (as another process's commit or a rolled-back
// section would), after which the first is told to forget; commits and
// reopening come between. Table bounds from none over tiny (every newcomer
// displaces another) to the default.
class CrdtKnownUnitsTest : public CrdtTest, public ::testing::WithParamInterface<std::tuple<unsigned, std::size_t>> {};

TEST_P(CrdtKnownUnitsTest, LookupsFollowFreesReuseAndChangesBehindTheirBack) {
  const auto [seed, bound] = GetParam();
  make(std::uint32_t{1} << 20, 256);
  m_crdt->setMaxKnownBuckets(bound);
  std::mt19937_64 rng(seed);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  std::map<std::uint32_t, std::uint32_t> live;  // offset -> size
  std::set<std::uint32_t> ever;
  const std::uint32_t sizes[] = {8, 16, 24, 32, 40, 48, 64, 96, 128, 200, 1000, 5000};

  auto allocWith = [&](CRDT_Allocator& crdt) {
    const bool aligned = pick(8) == 0;
    const std::uint32_t size = sizes[pick(std::size(sizes))];
    const auto offset = crdt.alloc(size, aligned);
    ASSERT_TRUE(offset);
    live[*offset] = size;
    ever.insert(*offset);
  };
  auto freeWith = [&](CRDT_Allocator& crdt) {
    auto it = std::next(live.begin(), pick(static_cast<std::uint32_t>(live.size())));
    crdt.free(it->first);
    live.erase(it);
  };

  for (int step = 0; step < 1500; ++step) {
    const std::uint32_t op = pick(20);
    if (op < 9 || live.empty()) {
      ASSERT_NO_FATAL_FAILURE(allocWith(*m_crdt));
    } else if (op < 16) {
      freeWith(*m_crdt);
    } else if (op < 18) {
      // Another allocator frees and allocates over the same trees; the
      // first one is told that they changed.
      CRDT_Allocator other(*m_allocs, *m_blanks, *m_aligned, *m_stripes, m_capacity, kPage);
      for (std::uint32_t k = 1 + pick(6); k > 0; --k) {
        if (pick(2) == 0 && !live.empty()) {
          freeWith(other);
        } else {
          ASSERT_NO_FATAL_FAILURE(allocWith(other));
        }
      }
      other.clearCache();
      m_crdt->clearCache();
      m_crdt->forgetUnits();
    } else if (op < 19) {
      commit();
    } else {
      reopen();
      m_crdt->setMaxKnownBuckets(bound);
    }
    for (const std::uint32_t offset : ever) {
      const auto it = live.find(offset);
      std::uint32_t size = 0;
      if (it == live.end()) {
        ASSERT_FALSE(m_crdt->isAllocated(offset, &size)) << "step " << step << ": " << offset << " is free";
        continue;
      }
      ASSERT_TRUE(m_crdt->isAllocated(offset, &size)) << "step " << step << ": " << offset;
      ASSERT_EQ(it->second, size) << "step " << step << ": " << offset;
      ASSERT_EQ(it->second, m_crdt->getAllocSize(offset));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bounds, CrdtKnownUnitsTest,
                         ::testing::Combine(::testing::Values(1u, 2u),
                                            ::testing::Values(std::size_t{0}, std::size_t{2}, std::size_t{8},
                                                              CRDT_Allocator::kMaxKnownBuckets)));

// The table of known units doubles in place as it fills. A unit left behind
// in its old slot by a doubling, or miscounted, survives the frees and the
// forgetting that follow: after the units are freed behind the allocator's
// back, one new allocation makes the table count again and a leftover would
// answer for a freed unit.
TEST_F(CrdtTest, KnownUnitsStayExactAcrossEveryDoubling) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    make(std::uint32_t{1} << 22, 256);
    std::mt19937_64 rng(seed);
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    const std::uint32_t sizes[] = {8, 16, 24, 40, 64, 128, 200};
    std::map<std::uint32_t, std::uint32_t> live;
    const std::uint32_t count = 100 + pick(9000);  // past several doublings, up to the bound
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t size = sizes[pick(std::size(sizes))];
      const auto offset = m_crdt->alloc(size);
      ASSERT_TRUE(offset) << "seed " << seed;
      live[*offset] = size;
    }
    // Most go through the allocator, the rest behind its back.
    std::vector<std::uint32_t> behind;
    for (const auto& [offset, size] : live) {
      if (pick(8) == 0) {
        behind.push_back(offset);
      } else {
        m_crdt->free(offset);
      }
    }
    {
      CRDT_Allocator other(*m_allocs, *m_blanks, *m_aligned, *m_stripes, m_capacity, kPage);
      for (const std::uint32_t offset : behind) other.free(offset);
      other.clearCache();
    }
    m_crdt->clearCache();
    m_crdt->forgetUnits();
    const auto fresh = m_crdt->alloc(4096);
    ASSERT_TRUE(fresh);
    for (const auto& [offset, size] : live) {
      if (offset == *fresh) continue;
      std::uint32_t found = 0;
      ASSERT_FALSE(m_crdt->isAllocated(offset, &found)) << "seed " << seed << ": " << offset << " size " << found;
    }
    std::uint32_t found = 0;
    ASSERT_TRUE(m_crdt->isAllocated(*fresh, &found));
    ASSERT_EQ(4096u, found);
  }
}

// A stripe's copies stand each for the units starting in the granules of
// their bucket, so a free clears the unit in one bucket only and the other
// copies keep it set. The table doubles as it fills, between frees: a
// doubling that let such a copy into the bucket of the freed unit's granule
// would answer for it again. Every offset ever handed out is asked after
// each round, with no forgetting in between; sizes from a few bytes (several
// stripes per granule) to more than a granule (a stripe over dozens).
TEST_F(CrdtTest, KnownStripesStayExactWhileTheTableDoublesBetweenFrees) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    make(std::uint32_t{1} << 23, 256);
    std::mt19937_64 rng(seed);
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    const std::uint32_t sizes[] = {5, 8, 16, 24, 40, 64, 128, 200, 700, 3000};
    std::map<std::uint32_t, std::uint32_t> live;
    std::set<std::uint32_t> ever;
    for (int round = 0; round < 12; ++round) {
      for (int k = 0; k < 400; ++k) {
        const std::uint32_t size = sizes[pick(std::size(sizes))];
        const auto offset = m_crdt->alloc(size);
        ASSERT_TRUE(offset) << "seed " << seed;
        live[*offset] = size;
        ever.insert(*offset);
      }
      for (auto it = live.begin(); it != live.end();) {
        if (pick(3) == 0) {
          m_crdt->free(it->first);
          it = live.erase(it);
        } else {
          ++it;
        }
      }
      for (const std::uint32_t offset : ever) {
        const auto it = live.find(offset);
        std::uint32_t size = 0;
        if (it == live.end()) {
          ASSERT_FALSE(m_crdt->isAllocated(offset, &size)) << "seed " << seed << " round " << round << ": " << offset;
        } else {
          ASSERT_TRUE(m_crdt->isAllocated(offset, &size)) << "seed " << seed << " round " << round << ": " << offset;
          ASSERT_EQ(it->second, size);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kvl

// The morphing index over UniqueAddress items: its size rule, opening,
// refusals, kind switches with their storage, and the kind each single
// insert and erase leads to.
#include "core/collections/b_index/mb_index.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "core/collections/b_index/bindex_check.hpp"
#include "core/collections/b_index/mb_test_support.hpp"
#include "support/TestMemspace.hpp"

namespace kvl {
namespace {

using test::Kind;
using test::MBIndex;
using test::internalMessage;
using test::iota;
using test::ua;
using test::valuesOf;

// Compared against internalMessage(), which strips one trailing line feed, so the expected text
// here is written without it.
const std::string kNotInitialised = "Multimorph instance has not been initialized, internal error";
const std::string kDowngrade = "Unable to morph from v_bindex (downgrade not supported)";

// The items an index of each kind is made with here (maxSize 48).
std::vector<std::uint64_t> valuesForKind(Kind kind) {
  // The values are multiples of 10, so 15 is absent from each kind and can serve as the missing
  // item, while 10 is present wherever there is an item at all. The vector gets 10 items and the
  // b-index 60, on either side of the limit of 48.
  switch (kind) {
    case Kind::SortedVector:
      return iota(10, 110, 10);
    case Kind::BIndex:
      return iota(10, 610, 10);
    default:
      // Kinds 0 to 4 have a number equal to their item count, and iota leaves out its end. Kind 3
      // gives iota(10, 40, 10), which is 10, 20, 30; kind 0 gives no values.
      return iota(10, 10 + 10 * static_cast<std::uint64_t>(kind), 10);
  }
}

const Kind kAllKinds[] = {Kind::EmptyIndex,      Kind::IttyIndex,    Kind::SortedSequence2, Kind::SortedSequence3,
                          Kind::SortedSequence4, Kind::SortedVector, Kind::BIndex};

// GoogleTest builds a new fixture for each test, so allocation counts start again with a new
// space. Within one test the space is shared: loops that make several indexes must either destroy
// them or compare live counts relative to an earlier reading.
class MorphingBIndexTest : public ::testing::Test {
protected:
  // The kind is reached by growth, through single morphing inserts, not by asking for it. That
  // works only while maxSize lies between the vector's 10 items and the b-index's 60; the check on
  // the kind reports a maxSize that breaks this.
  MBIndex make(Kind kind, std::uint32_t maxSize = 48) {
    MBIndex index(space, maxSize);
    index.createNew();
    test::fill(index, valuesForKind(kind));
    EXPECT_EQ(kind, index.getIndexType());
    return index;
  }

  std::size_t live() const { return space.allocator().getLiveCount(); }

  test::TestMemspace space{test::spaceOptions()};
};

TEST(MorphingBIndexSize, MaxSizeIsTheSmallestSixTimesAPowerOfTwoNotBelowTheRequest) {
  // The permitted sizes are 6, 12, 24, 48, 96 and so on. A request of 13 is above 12 and goes up
  // to 24, a request of 48 stays, and 0 gets the minimum of 6.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 6},   {6, 6},   {7, 12}, {12, 12},
                                                           {13, 24}, {48, 48}, {49, 96}};
  for (const auto& [requested, expected] : cases) EXPECT_EQ(expected, MBIndex::maxSizeFor(requested)) << requested;
  test::TestMemspace space(test::spaceOptions());
  // The constructor applies the same rounding, so the switch to the b-index follows the rounded
  // size: an index asked for 49 has a limit of 96.
  EXPECT_EQ(96u, MBIndex(space, 49).getMaxSize());
}

TEST_F(MorphingBIndexTest, KindOneOpensFromItsWordAndReadsNothing) {
  const UniqueAddress w = ua(0x1234567);
  // Both counters are read before the index is opened and compared after the last query, so a
  // mapping or size lookup made by opening, contains, copyTo or getStorageSize would show up as a
  // difference.
  const std::uint64_t maps = space.prefix().getMapCount();
  const std::uint64_t sizes = space.allocator().getSizeCount();
  // For kind 1 the address word is the item's own value and not the place of a record, which is
  // why no storage has to exist at 0x1234567.
  MBIndex index(space, Address(w.getValue()), Kind::IttyIndex, 48);
  EXPECT_EQ(1u, index.size());
  EXPECT_TRUE(index.contains(w));
  EXPECT_FALSE(index.contains(ua(w.getValue() + 1)));
  EXPECT_EQ(Address(w.getValue()), index.getAddress());
  UniqueAddress out;
  EXPECT_EQ(1u, index.copyTo(&out));
  EXPECT_EQ(w, out);
  EXPECT_EQ(0u, index.getStorageSize());
  EXPECT_EQ(maps, space.prefix().getMapCount());
  EXPECT_EQ(sizes, space.allocator().getSizeCount());
}

TEST_F(MorphingBIndexTest, EveryKindReopensFromItsWordAndKind) {
  for (Kind kind : kAllKinds) {
    MBIndex index = make(kind);
    // A second handle on the same records, built from nothing but the address and kind an owner
    // would keep. Equal storage sizes show that it found the same capacity as well as the same
    // items.
    MBIndex reopened(space, index.getAddress(), index.getIndexType(), 48);
    EXPECT_EQ(valuesForKind(kind), valuesOf(reopened)) << int(kind);
    EXPECT_EQ(index.getStorageSize(), reopened.getStorageSize()) << int(kind);
  }
}

TEST_F(MorphingBIndexTest, OpeningAndCreatingRefusals) {
  MBIndex fresh(space, 48);
  // Kinds run from 0 to 6, so 7 is the first number past the end. The refused call must leave the
  // instance null, so that it could still be created or opened.
  EXPECT_EQ("unknown morphing bindex type", internalMessage([&] { fresh.openExisting(Address(0), Kind(7)); }));
  EXPECT_TRUE(fresh.isNull());

  const std::string create = "createNew can only be called on null instance of ";
  const std::string open = "openExisting can only be called on null instance of ";
  for (Kind kind : kAllKinds) {
    MBIndex made = make(kind);
    MBIndex index(space, made.getAddress(), kind, 48);
    // rfind with position 0 can match only at the start: it returns 0 when the message begins with
    // the prefix and npos otherwise. The rest of the message is not compared.
    EXPECT_EQ(0u, internalMessage([&] { index.createNew(ua(1)); }).rfind(create, 0)) << int(kind);
    EXPECT_EQ(0u, internalMessage([&] { index.createNew(); }).rfind(create, 0)) << int(kind);
    EXPECT_EQ(0u, internalMessage([&] { index.openExisting(Address(0), Kind::EmptyIndex); }).rfind(open, 0));
    // Three refused calls have run on this handle by now; reading the items back shows that none
    // of them replaced the container.
    EXPECT_EQ(valuesForKind(kind), valuesOf(index)) << int(kind);
  }
}

TEST_F(MorphingBIndexTest, NullIndexAndDetachRefusals) {
  // Only the memspace and size are given; neither createNew nor openExisting has run, and that is
  // what makes an instance null.
  MBIndex null(space, 48);
  UniqueAddress item = ua(5);
  EXPECT_EQ(kNotInitialised, internalMessage([&] { null.size(); }));
  EXPECT_EQ(kNotInitialised, internalMessage([&] { null.morphToAndInsert(item); }));
  EXPECT_EQ(kNotInitialised, internalMessage([&] { null.findOne(item); }));
  EXPECT_EQ(kNotInitialised, internalMessage([&] { null.morphToSortedVector(); }));
  EXPECT_EQ(kNotInitialised, internalMessage([&] { null.morphToBIndex(); }));
  EXPECT_EQ(kNotInitialised, internalMessage([&] { null.morphToEmpty(); }));
  EXPECT_EQ(kNotInitialised, internalMessage([&] { null.morphToItty(item); }));
  EXPECT_EQ("invalid index type", internalMessage([&] { null.beginJoin(1); }));
  // This counts allocations since the space was made, freed ones included, so it has to come
  // before the loop below, which creates real indexes.
  EXPECT_EQ(0u, space.allocator().getAllocCount());

  for (Kind kind : {Kind::EmptyIndex, Kind::SortedVector, Kind::BIndex}) {
    MBIndex index = make(kind);
    EXPECT_EQ("Detach not supported by MorphingBIndex", internalMessage([&] { index.detach(); }));
  }
}

TEST_F(MorphingBIndexTest, DowngradeFromTheBIndexIsRefusedAndTheIndexStaysIntact) {
  MBIndex index = make(Kind::BIndex);
  const Address address = index.getAddress();
  const std::size_t records = live();
  EXPECT_EQ(kDowngrade, internalMessage([&] { index.morphToSortedVector(); }));
  // Asking for the kind the index already has is refused too, with the same message as a true
  // downgrade.
  EXPECT_EQ(kDowngrade, internalMessage([&] { index.morphToBIndex(); }));
  EXPECT_EQ(Kind::BIndex, index.getIndexType());
  EXPECT_EQ(address, index.getAddress());
  EXPECT_EQ(valuesForKind(Kind::BIndex), valuesOf(index));
  EXPECT_EQ(records, live());
}

// Switching keeps the items, frees the old records and leaves the storage
// the new kind's record layout gives.
TEST_F(MorphingBIndexTest, SwitchesToTheVectorAndTheBIndex) {
  struct Case {
    Kind from;
    bool toBIndex;
    std::uint64_t storage;
    std::size_t records;  // live records afterwards
  };
  // A vector record takes 12 bytes plus 8 per slot, so capacity 4 gives 44. A b-index takes 40
  // bytes with no node; one node adds 40 and its block 12 plus 8 per slot. Two items in a block of
  // 8 slots therefore give 40 + 40 + 76 = 156.
  const Case cases[] = {
      {Kind::EmptyIndex, false, 12 + 8 * 8, 1},    // empty vector of capacity 8
      {Kind::IttyIndex, false, 12 + 8 * 1, 1},     // capacity 1
      {Kind::SortedSequence3, false, 12 + 8 * 4, 1},  // capacity 4
      {Kind::EmptyIndex, true, 40, 2},             // root and head, no node
      {Kind::SortedSequence2, true, 40 + 40 + 76, 4},  // one node, a block of capacity 8
      {Kind::SortedVector, true, 40 + 40 + 12 + 8 * 16, 4},
  };
  for (const Case& c : cases) {
    MBIndex index = make(c.from);
    const std::size_t before = live();
    if (c.toBIndex) {
      index.morphToBIndex();
    } else {
      index.morphToSortedVector();
    }
    EXPECT_EQ(c.toBIndex ? Kind::BIndex : Kind::SortedVector, index.getIndexType());
    EXPECT_EQ(valuesForKind(c.from), valuesOf(index)) << int(c.from);
    EXPECT_EQ(c.storage, index.getStorageSize()) << int(c.from);
    // Kinds 0 and 1 live in the address word and own no record; the other source kinds here own
    // exactly one, which the switch must free. From SortedSequence2 to the b-index that is 1 - 1 +
    // 4 = 4 live records.
    const std::size_t oldRecords = c.from >= Kind::SortedSequence2 ? 1 : 0;
    EXPECT_EQ(before - oldRecords + c.records, live()) << int(c.from);
    index.destroy();
  }
}

// With 4 KiB pages a full vector of 48 items becomes one node whose block
// has capacity 64; the vector's record is freed.
TEST_F(MorphingBIndexTest, FullVectorBecomesOneNode) {
  MBIndex index(space, 48);
  index.createNew();
  // Exactly 48 items still fit the vector, so the switch is made by the explicit call below and
  // not by an insert. The old address has to be saved first, because getAddress() changes with the
  // switch.
  test::fill(index, iota(1, 49));
  ASSERT_EQ(Kind::SortedVector, index.getIndexType());
  const std::uint64_t vector = index.getAddress().getValue();
  index.morphToBIndex();
  EXPECT_FALSE(space.allocator().getInfo(vector).has_value());
  EXPECT_EQ(40u + 40u + 12u + 8u * 64u, index.getStorageSize());
  const test::MBBIndex bindex = test::bindexOf(space, index);
  // The pair is capacity and item count: a single block with 64 slots, 48 of them filled.
  EXPECT_EQ(std::vector<test::BlockShape>({{64, 48}}), test::shapesOf(bindex));
  EXPECT_EQ(iota(1, 49), valuesOf(index));
}

TEST_F(MorphingBIndexTest, AscendingInsertsPassThroughTheKinds) {
  MBIndex index(space, 48);
  index.createNew();
  // Indexed by the item count: no bytes for one item, then 8 per item for the sequences, which
  // carry no header.
  const std::uint64_t storage[] = {0, 0, 16, 24, 32};
  for (std::uint64_t n = 1; n <= 50; ++n) {
    const Kind before = index.getIndexType();
    const Address address = index.getAddress();
    const bool changed = index.morphToAndInsert(ua(n * 3));
    // The kind changes at n = 1 to 5 and again at 49, since 48 items still fit the vector. At
    // other n the insert stays in its container and must return false.
    const Kind expected = n <= 4 ? Kind(n) : n <= 48 ? Kind::SortedVector : Kind::BIndex;
    ASSERT_EQ(expected, index.getIndexType()) << n;
    EXPECT_EQ(before != expected, changed) << n;
    if (n <= 4) {
      EXPECT_EQ(storage[n], index.getStorageSize());
    }
    if (n == 5) {
      EXPECT_EQ(12u + 8u * 8u, index.getStorageSize()) << "the 4-slot vector grew to 8";
    }
    // A new sequence record is made before the old one goes: never at its
    // address.
    if (changed && before >= Kind::SortedSequence2 && n <= 4) {
      EXPECT_NE(address, index.getAddress()) << n;
    }
    // One item needs no record, and sequences and vectors need one. At 49 and 50 the b-index has
    // four: its root and head, plus two for its single node.
    const std::size_t records = n <= 1 ? 0 : n <= 48 ? 1 : 4;
    EXPECT_EQ(records, live()) << n;
    EXPECT_EQ(iota(3, 3 * n + 1, 3), valuesOf(index)) << n;
  }
}

TEST_F(MorphingBIndexTest, SmallKindsShrinkOneKindPerErase) {
  MBIndex index = make(Kind::SortedSequence4);  // 10 20 30 40
  // The order takes an item from the middle, then the first, then the last, then the only one
  // left, so each position is removed from a sequence that has to be rebuilt or given up.
  const std::uint64_t order[] = {30, 10, 40, 20};
  std::vector<std::uint64_t> left = {10, 20, 30, 40};
  for (std::uint64_t v : order) {
    index.morphToAndErase(ua(v));
    std::erase(left, v);
    EXPECT_EQ(Kind(left.size()), index.getIndexType());
    EXPECT_EQ(left, valuesOf(index));
    // The record goes when two items become one, since a single item is kept in the address word.
    EXPECT_EQ(left.size() >= 2 ? 1u : 0u, live());
  }
  EXPECT_EQ(Address(0), index.getAddress());
  EXPECT_EQ(0u, index.size());
  EXPECT_TRUE(index.empty());
}

TEST_F(MorphingBIndexTest, ErasingAnAbsentItemChangesNothing) {
  for (Kind kind : kAllKinds) {
    MBIndex index = make(kind);
    const Address address = index.getAddress();
    // An unchanged address shows that a small kind does not rebuild its record when the item is
    // not found.
    index.morphToAndErase(ua(15));
    EXPECT_EQ(kind, index.getIndexType());
    EXPECT_EQ(address, index.getAddress());
    EXPECT_EQ(valuesForKind(kind), valuesOf(index)) << int(kind);
  }
}

TEST_F(MorphingBIndexTest, VectorAndBIndexKeepTheirKindDownToNoItem) {
  for (Kind kind : {Kind::SortedVector, Kind::BIndex}) {
    MBIndex index = make(kind);
    const std::size_t before = live();
    for (std::uint64_t v : valuesForKind(kind)) index.morphToAndErase(ua(v));
    EXPECT_EQ(kind, index.getIndexType());
    EXPECT_EQ(0u, index.size());
    EXPECT_TRUE(index.empty());
    // The vector keeps its one record; the b-index its root and head.
    EXPECT_EQ(kind == Kind::SortedVector ? before : 2u, live());
    // The next round expects exactly 2 live records for the b-index, so the emptied vector's
    // record must be gone by then.
    index.destroy();
    EXPECT_EQ(0u, live());
  }
}

// Capacity never shrinks on erase and the record stays where it is.
TEST_F(MorphingBIndexTest, EmptiedVectorKeepsItsRecord) {
  // A limit of 96 lets 64 items stay in the vector; with 48 the index would have turned into a
  // b-index at the 49th insert.
  MBIndex index(space, 96);
  index.createNew();
  test::fill(index, iota(1, 65));
  ASSERT_EQ(Kind::SortedVector, index.getIndexType());
  const Address address = index.getAddress();
  EXPECT_EQ(12u + 8u * 64u, index.getStorageSize());
  for (std::uint64_t v = 1; v <= 64; ++v) index.morphToAndErase(ua(v));
  EXPECT_EQ(address, index.getAddress());
  EXPECT_EQ(12u + 8u * 64u, index.getStorageSize());
  EXPECT_TRUE(index.empty());
}

TEST_F(MorphingBIndexTest, ImmutableKindsRefuseInsertAndErase) {
  const std::string eraseMessages[] = {"Erase operation not permitted on empty_index",
                                       "Erase operation not permitted on itty_index",
                                       "Operation not permitted, v_sorted_sequence is immutable collection"};
  for (Kind kind : {Kind::EmptyIndex, Kind::IttyIndex, Kind::SortedSequence2, Kind::SortedSequence3,
                    Kind::SortedSequence4}) {
    MBIndex index = make(kind);
    EXPECT_EQ("Cannot insert to immutable collection", internalMessage([&] { index.insert(ua(15)); }));
    // Kinds 2, 3 and 4 share the last message, hence the cap at 2. From kind 1 up, 10 is present,
    // so the refusal comes from the kind and not from a missing item.
    EXPECT_EQ(eraseMessages[std::min<int>(int(kind), 2)], internalMessage([&] { index.erase(ua(10)); }));
    EXPECT_EQ(kind, index.getIndexType());
    EXPECT_EQ(valuesForKind(kind), valuesOf(index));
  }
}

TEST_F(MorphingBIndexTest, KindPredictionsForBulkChanges) {
  struct Case {
    Kind kind;
    bool erase;
    std::uint64_t n;
    Kind expected;
  };
  // The counts start from what make() inserts. Erasing 9 of the vector's 10 leaves 1, so kind 1;
  // erasing 5 leaves 5, still a vector. Adding 38 to 10 gives 48, the last size for a vector, and
  // 39 gives 49, a b-index. A b-index stays one even when its 60 items are erased.
  const Case cases[] = {
      {Kind::SortedVector, true, 10, Kind::EmptyIndex},  // unlike morphToAndErase, a small kind
      {Kind::SortedVector, true, 9, Kind::IttyIndex},
      {Kind::SortedVector, true, 5, Kind::SortedVector},
      {Kind::SortedSequence3, true, 1, Kind::SortedSequence2},
      {Kind::BIndex, true, 0, Kind::BIndex},
      {Kind::BIndex, true, 60, Kind::BIndex},
      {Kind::EmptyIndex, false, 0, Kind::EmptyIndex},
      {Kind::EmptyIndex, false, 3, Kind::SortedSequence3},
      {Kind::SortedSequence4, false, 1, Kind::SortedVector},
      {Kind::SortedSequence4, false, 44, Kind::SortedVector},
      {Kind::SortedSequence4, false, 45, Kind::BIndex},
      {Kind::SortedVector, false, 38, Kind::SortedVector},
      {Kind::SortedVector, false, 39, Kind::BIndex},
      {Kind::BIndex, false, 1, Kind::BIndex},
  };
  for (const Case& c : cases) {
    MBIndex index = make(c.kind);
    EXPECT_EQ(c.expected, c.erase ? index.typeAfterErase(c.n) : index.typeAfterInsert(c.n))
        << int(c.kind) << (c.erase ? " erase " : " insert ") << c.n;
  }
}

// A failure while the new container is built (here: its record cannot be
// mapped) leaves the index on its old container, whose record is still
// allocated, so the owner's reference stays valid; the insert then succeeds.
TEST_F(MorphingBIndexTest, FailedSwitchLeavesTheOldContainerLive) {
  // These are the sizes at which the next insert needs a new record: 1 to 4 go on to the next kind
  // and 48 to the b-index. Size 0 is not among them, as kind 1 is made without a record and would
  // map nothing.
  for (std::uint64_t n : {1, 2, 3, 4, 48}) {
    MBIndex index(space, 48);
    index.createNew();
    test::fill(index, iota(1, n + 1));
    const Kind kind = index.getIndexType();
    const Address address = index.getAddress();
    ASSERT_TRUE(index.contains(ua(1)));  // mapped before the failure is armed
    // The hook throws once and then disarms itself, so mappings made after the failure go through.
    bool armed = true;
    space.prefix().setMapHook([&](std::uint64_t, std::uint64_t, AccessFlags) {
      if (armed) {
        armed = false;
        throw std::runtime_error("injected mapping failure");
      }
    });
    EXPECT_THROW(index.morphToAndInsert(ua(n + 1)), std::runtime_error) << n;
    // The hook refers to the local variable armed, so it must be removed before this round ends.
    space.prefix().setMapHook({});
    EXPECT_EQ(kind, index.getIndexType()) << n;
    EXPECT_EQ(address, index.getAddress()) << n;
    if (kind >= Kind::SortedSequence2) {
      EXPECT_TRUE(space.allocator().getInfo(address.getValue()).has_value()) << n;
    }
    EXPECT_EQ(iota(1, n + 1), valuesOf(index)) << n;
    // The repeated insert returns true at each n because the kind change that failed is now
    // carried out.
    EXPECT_TRUE(index.morphToAndInsert(ua(n + 1))) << n;
    EXPECT_EQ(iota(1, n + 2), valuesOf(index)) << n;
  }
}

TEST_F(MorphingBIndexTest, StorageSizes) {
  // The vector holds 10 items in 16 slots, having outgrown 8 at the ninth insert, which gives 12 +
  // 128 = 140 bytes.
  const std::pair<Kind, std::uint64_t> cases[] = {{Kind::EmptyIndex, 0},      {Kind::IttyIndex, 0},
                                                  {Kind::SortedSequence2, 16}, {Kind::SortedSequence3, 24},
                                                  {Kind::SortedSequence4, 32}, {Kind::SortedVector, 12 + 8 * 16}};
  for (const auto& [kind, storage] : cases) EXPECT_EQ(storage, make(kind).getStorageSize()) << int(kind);
}

}  // namespace
}  // namespace kvl

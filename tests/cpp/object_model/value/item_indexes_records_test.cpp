// The records of the object model's indexes at each item size: the sizes of
// every record, the records a morphing index writes as it grows, where
// b-index blocks split, merge and shrink, the bytes they hold, and what
// happens when an allocation fails in a split or a page is too small.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "object_model/value/failing_allocator.hpp"
#include "object_model/value/item_index_support.hpp"

namespace kvl {
namespace {

using test::Kind;
using test::operator+=;

// Sizes at each item size, and the block capacities at 4096-byte pages.
TEST(ObjectModelIndexRecords, SizesAtEachItemSize) {
  struct Row {
    std::uint32_t itemSize, node, blockAt, perBlock, block8, fullBlock;
  };
  const auto row = [](auto tag) {
    using B = test::BIndexOf<decltype(tag)>;
    const std::uint32_t max = B::nodeCapacityFor(4096);
    return Row{B::kItemSize, B::kNodeSize, B::format::kBlockOffset, max,
               static_cast<std::uint32_t>(B::block_type::recordSize(8)),
               static_cast<std::uint32_t>(B::block_type::recordSize(max))};
  };
  const Row expected[] = {{12, 44, 36, 340, 108, 4092}, {9, 41, 33, 453, 84, 4089}, {18, 50, 42, 226, 156, 4080},
                          {18, 50, 42, 226, 156, 4080}, {27, 59, 51, 151, 228, 4089}};
  const Row got[] = {row(test::XValueCase{}), row(test::TypedCase{}), row(test::PairCase{}),
                     row(test::SetEntryCase{}), row(test::DictEntryCase{})};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].itemSize, got[i].itemSize);
    EXPECT_EQ(expected[i].node, got[i].node);
    EXPECT_EQ(expected[i].blockAt, got[i].blockAt);
    EXPECT_EQ(expected[i].perBlock, got[i].perBlock);
    EXPECT_EQ(expected[i].block8, got[i].block8);
    EXPECT_EQ(expected[i].fullBlock, got[i].fullBlock);
  }
  EXPECT_EQ(26u, test::BIndexOf<test::DictEntryCase>::kRootSize);
}

// The exact bytes of one item of each type: fields little-endian at their
// offsets, nothing between them.
TEST(ObjectModelIndexRecords, ItemLayouts) {
  using test::le;
  std::vector<std::byte> x = le(0x030201, 3);
  x += le(0x1F, 1);
  x += le(0x1122334455667788, 8);
  EXPECT_EQ(x, test::bytesOf(object_model::XValue(0x030201, 0x1F, 0x1122334455667788)));
  EXPECT_EQ(0x030201u, object_model::XValue(0xFF030201, 0, 0).key());

  std::vector<std::byte> typed = le(0x1D, 1);
  typed += le(0x8877665544332211, 8);
  const object_model::o_typed_item item(0x1D, 0x8877665544332211);
  EXPECT_EQ(typed, test::bytesOf(item));
  std::vector<std::byte> pair = typed;
  pair += le(0x05, 1);
  pair += le(42, 8);
  EXPECT_EQ(pair, test::bytesOf(object_model::o_pair_item{item, object_model::o_typed_item(5, 42)}));

  object_model::ValueT_Address<object_model::o_typed_item> word;
  word.bytes[8] = std::byte{0xAB};
  std::vector<std::byte> set = le(0xFEDCBA9876543210, 8);
  set += test::bytesOf(word);
  set += le(6, 1);
  EXPECT_EQ(set, test::bytesOf(object_model::set_bucket_entry(0xFEDCBA9876543210, word, 6)));
  std::vector<std::byte> dict = le(7, 8);
  dict += std::vector<std::byte>(18);
  dict += le(1, 1);
  EXPECT_EQ(dict, test::bytesOf(object_model::dict_bucket_entry(7, {}, 1)));

  object_model::KV_Address address;
  for (auto& b : address.bytes) b = std::byte{0xEE};
  address.clear();
  EXPECT_EQ(std::vector<std::byte>(12), test::bytesOf(address));
  EXPECT_FALSE(address.hasIndex());
}

// Orders look at the key alone, unsigned; top bits sort last.
TEST(ObjectModelIndexRecords, OrdersByTheKeyAlone) {
  using object_model::XValue;
  const std::less<XValue> x;
  EXPECT_FALSE(x(XValue(5, 1, 9), XValue(5, 31, 0)));
  EXPECT_TRUE(x(XValue(0x7FFFFF, 0, 0), XValue(0x800000, 0, 0)));
  EXPECT_TRUE(XValue(5, 1, 9).keyDiffers(XValue(6, 1, 9)));
  EXPECT_FALSE(XValue(5, 1, 9) == XValue(5, 1, 8));
  using object_model::o_typed_item;
  const std::less<o_typed_item> t;
  EXPECT_FALSE(t(o_typed_item(1, 7), o_typed_item(2, 7)));
  EXPECT_TRUE(t(o_typed_item(9, 0x7FFFFFFFFFFFFFFF), o_typed_item(0, 0x8000000000000000)));
  const std::less<object_model::o_pair_item> p;
  EXPECT_FALSE(p({o_typed_item(1, 7), o_typed_item(1, 1)}, {o_typed_item(2, 7), o_typed_item(3, 0)}));
  const std::less<object_model::dict_bucket_entry> d;
  using object_model::dict_bucket_entry;
  EXPECT_TRUE(d(dict_bucket_entry(~0ull >> 1, {}, 1), dict_bucket_entry(1ull << 63, {}, 1)));
}

template <typename C>
class MorphingRecords : public ::testing::Test {};
using MorphingCases = ::testing::Types<test::XValueCase, test::TypedCase, test::PairCase>;
TYPED_TEST_SUITE(MorphingRecords, MorphingCases);

// One insert at a time from nothing: the kind, and the live records with
// their sizes, after each insert.
TYPED_TEST(MorphingRecords, GrowthWritesTheRecordsOfTheTable) {
  using C = TypeParam;
  constexpr std::uint64_t s = sizeof(typename C::T);
  test::TestMemspace space(test::spaceOptions());
  test::TestAllocator& allocator = space.allocator();
  typename C::Index index(space, object_model::kMaxSortedVectorSize);
  index.createNew(C::make(1));
  EXPECT_EQ(0u, allocator.getLiveCount());
  EXPECT_TRUE(test::sameBytes(C::make(1), loadLE<typename C::T>(index.getAddress().bytes)));
  const auto recordSize = [&] { return allocator.getInfo(index.getAddress().address())->size; };
  for (std::uint64_t n = 2; n <= 49; ++n) {
    SCOPED_TRACE(n);
    const std::uint64_t allocs = allocator.getAllocCount();
    const std::uint64_t frees = allocator.getFreeCount();
    index.morphToAndInsert(C::make(n));
    if (n <= 4) {
      ASSERT_EQ(Kind(n), index.getIndexType());
      ASSERT_EQ(1u, allocator.getLiveCount());
      ASSERT_EQ(s * n, recordSize());
    } else if (n <= 48) {
      ASSERT_EQ(Kind::SortedVector, index.getIndexType());
      ASSERT_EQ(1u, allocator.getLiveCount());
      std::uint64_t capacity = 8;
      while (capacity < n) capacity *= 2;
      ASSERT_EQ(12 + s * capacity, recordSize());
      // The fifth item writes a vector of capacity 4, then one of 8.
      if (n == 5) {
        ASSERT_EQ(2u, allocator.getAllocCount() - allocs);
        ASSERT_EQ(2u, allocator.getFreeCount() - frees);
      }
    } else {
      ASSERT_EQ(Kind::BIndex, index.getIndexType());
      // Container, tree head, one node, one block of capacity 64.
      ASSERT_EQ(4u, allocator.getLiveCount());
      ASSERT_EQ(26u, recordSize());
      const auto bindex = test::bindexOf<C>(space, index);
      ASSERT_EQ(std::vector<test::BlockShape>({{64, 49}}), test::shapesOf(bindex));
      ASSERT_EQ(49u, bindex.size());
      // The tree head once, as the b-index counts its storage (not twice).
      ASSERT_EQ(C::kNodeSize * 2 + 12 + s * 64, index.getStorageSize());
    }
  }
  index.destroy();
  EXPECT_EQ(0u, allocator.getLiveCount());
}

// Erases from a kind-6 index of one node: the first-item copy follows the
// block's first item, the block shrinks 64, 32, 16, 8 and no further, and the
// last erase leaves an empty b-index that starts again at capacity 8.
TYPED_TEST(MorphingRecords, ErasesRaiseTheCopyShrinkTheBlockAndKeepTheKind) {
  using C = TypeParam;
  using B = test::BIndexOf<C>;
  test::TestMemspace space(test::spaceOptions());
  typename C::Index index(space, object_model::kMaxSortedVectorSize);
  index.createNew(C::make(1));
  for (std::uint64_t n = 2; n <= 49; ++n) index.morphToAndInsert(C::make(n, 1));

  // updateExisting on the first item leaves the node's copy alone.
  typename C::T old;
  ASSERT_TRUE(index.updateExisting(C::make(1, 77), &old));
  EXPECT_TRUE(test::sameBytes(C::make(1), old));
  {
    const B bindex = test::bindexOf<C>(space, index);
    EXPECT_TRUE(test::sameBytes(C::make(1), B::format::key(bindex.getTree().begin())));
  }

  const std::uint32_t capacities[] = {64, 64, 32, 16, 8, 8};
  const std::uint64_t lefts[] = {48, 33, 32, 16, 8, 7};
  std::uint64_t next = 1;
  for (std::size_t i = 0; i < 6; ++i) {
    while (index.size() > lefts[i]) index.morphToAndErase(C::make(next++));
    const B bindex = test::bindexOf<C>(space, index);
    ASSERT_EQ(std::vector<test::BlockShape>({{capacities[i], static_cast<std::uint32_t>(lefts[i])}}),
              test::shapesOf(bindex))
        << lefts[i];
    // The copy is the block's new first item, whole.
    EXPECT_TRUE(test::sameBytes(C::make(next, 1), B::format::key(bindex.getTree().begin())));
  }
  while (index.size() > 0) index.morphToAndErase(C::make(next++));
  EXPECT_EQ(Kind::BIndex, index.getIndexType());
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(2u, space.allocator().getLiveCount());
  index.morphToAndInsert(C::make(5));
  EXPECT_EQ(std::vector<test::BlockShape>({{8, 1}}), test::shapesOf(test::bindexOf<C>(space, index)));
}

// Golden bytes of the records of kinds 2, 5 and 6, committed (the index
// detached at each commit, as its owner does).
TYPED_TEST(MorphingRecords, RecordBytes) {
  using C = TypeParam;
  using T = typename C::T;
  using test::le;
  test::TestMemspace space(test::spaceOptions());
  typename C::Index index(space, object_model::kMaxSortedVectorSize);
  index.createNew(C::make(20, 2));
  index.morphToAndInsert(C::make(10, 1));
  space.commit();
  index.detach();
  std::vector<std::byte> sequence = test::bytesOf(C::make(10, 1));
  sequence += test::bytesOf(C::make(20, 2));
  EXPECT_EQ(sequence, space.prefix().readCommitted(index.getAddress().address(), 2 * sizeof(T)));

  for (std::uint64_t n = 3; n <= 5; ++n) index.morphToAndInsert(C::make(n * 10, static_cast<std::uint8_t>(n)));
  space.commit();
  index.detach();
  std::vector<std::byte> vector = le(8, 4);
  vector += le(5, 4);
  vector += le(0, 4);
  for (std::uint64_t n = 1; n <= 5; ++n) vector += test::bytesOf(C::make(n * 10, static_cast<std::uint8_t>(n)));
  EXPECT_EQ(vector, space.prefix().readCommitted(index.getAddress().address(), vector.size()));

  for (std::uint64_t n = 6; n <= 49; ++n) index.morphToAndInsert(C::make(n * 10, static_cast<std::uint8_t>(n)));
  space.commit();
  index.detach();
  const std::uint64_t root = index.getAddress().address();
  const std::vector<std::byte> container = space.prefix().readCommitted(root, 26);
  const std::uint64_t head = loadLE<std::uint64_t>(container.data() + 10);
  std::vector<std::byte> expectedRoot(10);
  expectedRoot += le(head, 8);
  expectedRoot += le(49, 8);
  EXPECT_EQ(expectedRoot, container);
  const std::vector<std::byte> headBytes = space.prefix().readCommitted(head, C::kNodeSize);
  const std::uint64_t node = loadLE<std::uint64_t>(headBytes.data());
  std::vector<std::byte> expectedHead = le(node, 8);
  expectedHead += le(node, 8);
  expectedHead += le(node, 8);
  expectedHead += le(1, 4);
  expectedHead += le(1, 4);
  expectedHead += std::vector<std::byte>(C::kNodeSize - 32);
  EXPECT_EQ(expectedHead, headBytes);
  const std::vector<std::byte> nodeBytes = space.prefix().readCommitted(node, C::kNodeSize);
  const std::uint64_t block = loadLE<std::uint64_t>(nodeBytes.data() + 24 + sizeof(T));
  std::vector<std::byte> expectedNode = le(head, 8);
  expectedNode += le(0, 16);
  expectedNode += test::bytesOf(C::make(10, 1));
  expectedNode += le(block, 8);
  EXPECT_EQ(expectedNode, nodeBytes);
  std::vector<std::byte> blockBytes = le(64, 4);
  blockBytes += le(49, 4);
  blockBytes += le(0, 4);
  for (std::uint64_t n = 1; n <= 49; ++n) blockBytes += test::bytesOf(C::make(n * 10, static_cast<std::uint8_t>(n)));
  EXPECT_EQ(blockBytes, space.prefix().readCommitted(block, blockBytes.size()));
}

template <typename C>
class BIndexRecords : public ::testing::Test {};
using AllCases =
    ::testing::Types<test::XValueCase, test::TypedCase, test::PairCase, test::SetEntryCase, test::DictEntryCase>;
TYPED_TEST_SUITE(BIndexRecords, AllCases);

// At 4096-byte pages the rightmost block keeps all but 3 items, any other
// block splits in the middle.
TYPED_TEST(BIndexRecords, SplitsAtFullBlocks) {
  using C = TypeParam;
  using B = test::BIndexOf<C>;
  test::TestMemspace space(test::spaceOptions());
  B index(space);
  const std::uint32_t max = index.getNodeCapacity();
  for (std::uint64_t k = 0; k < max; ++k) index.insert(C::make(2 * k));
  EXPECT_EQ(std::vector<test::BlockShape>({{max, max - 3}, {max, 3}}), test::shapesOf(index));
  for (std::uint64_t k = 0; k < 3; ++k) index.insert(C::make(2 * k + 1));
  EXPECT_EQ(std::vector<test::BlockShape>({{max, max / 2 + 1}, {max, max - max / 2 - 1}, {max, 3}}),
            test::shapesOf(index));
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(index));
}

// Pages of 256 bytes. An erase merges the right neighbour when it fits in
// the free slots, never the left one; a merge that fills a block exactly
// leaves a block that the next insert into it splits, never grows past the
// maximum.
TYPED_TEST(BIndexRecords, MergesRightOnlyAndAFullBlockTakesAnInsert) {
  using C = TypeParam;
  using B = test::BIndexOf<C>;
  test::TestMemspace space(test::spaceOptions(256));
  B index(space);
  const std::uint32_t max = index.getNodeCapacity();
  ASSERT_EQ((256u - 12) / sizeof(typename C::T), max);
  std::vector<std::uint64_t> keys;
  for (std::uint64_t k = 0; k <= max; ++k) {
    keys.push_back(10 * k);
    index.insert(C::make(10 * k));
  }
  ASSERT_EQ(std::vector<test::BlockShape>({{max, max - 3}, {max, 4}}), test::shapesOf(index));
  // An erase in the right block: its left neighbour is not merged.
  index.erase(C::make(10 * max));
  keys.pop_back();
  ASSERT_EQ(std::vector<test::BlockShape>({{max, max - 3}, {max, 3}}), test::shapesOf(index));
  index.insert(C::make(10 * max));
  keys.push_back(10 * max);
  // An erase in the left block: 4 free slots take the right block's 4 items.
  index.erase(C::make(10));
  keys.erase(keys.begin() + 1);
  ASSERT_EQ(std::vector<test::BlockShape>({{max, max}}), test::shapesOf(index));
  index.insert(C::make(15));
  keys.insert(keys.begin() + 1, 15);
  for (const test::BlockShape& shape : test::shapesOf(index)) EXPECT_LE(shape.capacity, max);
  ASSERT_NO_FATAL_FAILURE(test::checkIndex(index));
  EXPECT_EQ(keys, test::keysOf<C>(test::itemsOf(index)));
}

// Splits with the allocator failing at each allocation a split makes. The
// insert that fills a block to the maximum keeps its item when the split
// after it fails; the insert into a full block whose split-first fails
// changes nothing. Either way every item is found in a sound index that
// owns exactly its live records.
TYPED_TEST(BIndexRecords, SplitSurvivesAFailedAllocation) {
  using C = TypeParam;
  using B = test::BIndexOf<C>;
  for (std::uint64_t failAt = 0; failAt < 2; ++failAt) {
    SCOPED_TRACE(failAt);
    test::TestMemspace base(test::spaceOptions(256));
    test::FailingAllocator failing(base.allocator());
    Memspace space(base.prefixPtr(), &failing);
    B index(space);
    const std::uint32_t max = index.getNodeCapacity();
    for (std::uint64_t k = 0; k + 1 < max; ++k) index.insert(C::make(2 * k));
    const std::size_t live = base.allocator().getLiveCount();
    // A block below the maximum capacity grows first (one allocation).
    const bool grows = test::shapesOf(index).front().capacity < max;
    failing.failAfter(failAt + (grows ? 1 : 0));
    index.insert(C::make(2 * max));
    failing.failAfter(std::nullopt);
    ASSERT_EQ(std::vector<test::BlockShape>({{max, max}}), test::shapesOf(index));
    ASSERT_EQ(live, base.allocator().getLiveCount());

    failing.failAfter(failAt);
    EXPECT_EQ("Allocator: out of memory", test::internalMessage([&] { index.insert(C::make(1)); }));
    failing.failAfter(std::nullopt);
    ASSERT_EQ(std::vector<test::BlockShape>({{max, max}}), test::shapesOf(index));
    ASSERT_EQ(live, base.allocator().getLiveCount());
    ASSERT_NO_FATAL_FAILURE(test::checkIndex(index));
    for (std::uint64_t k = 0; k + 1 < max; ++k) ASSERT_TRUE(index.contains(C::make(2 * k))) << k;
    ASSERT_FALSE(index.contains(C::make(1)));

    index.insert(C::make(1));
    ASSERT_EQ(2u, index.nodeCount());
    ASSERT_NO_FATAL_FAILURE(test::checkIndex(index));
  }
}

// A page whose blocks would hold fewer than 4 items is refused when a tree
// is created or opened, and a morphing index that would need one stays a
// full sorted vector.
TEST(ObjectModelIndexRecords, TooSmallPagesAreRefused) {
  test::TestMemspace space(test::spaceOptions(4096));
  using Dict = object_model::DictBucketIndex;
  const Dict dict(space);
  EXPECT_NO_THROW(Dict(mptr(space, dict.getAddress()), {}, {}, 12 + 27 * 4));
  EXPECT_NE("", test::internalMessage([&] { Dict(mptr(space, dict.getAddress()), {}, {}, 12 + 27 * 4 - 1); }));
  EXPECT_NE("", test::internalMessage([&] { Dict(space, 12 + 27 * 3); }));

  test::TestMemspace small(test::spaceOptions(64));
  object_model::PairItemIndex index(small, object_model::kMaxSortedVectorSize);
  index.createNew(test::PairCase::make(1));
  for (std::uint64_t n = 2; n <= 48; ++n) index.morphToAndInsert(test::PairCase::make(n));
  EXPECT_NE("", test::internalMessage([&] { index.morphToAndInsert(test::PairCase::make(49)); }));
  EXPECT_EQ(Kind::SortedVector, index.getIndexType());
  EXPECT_EQ(48u, index.size());
}

}  // namespace
}  // namespace kvl

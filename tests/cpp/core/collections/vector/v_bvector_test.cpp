// Block vector over the in-memory test space: header bytes, the shapes that
// growth and shrinking go through (9-byte items on 4096-byte pages: n = 8,
// m = 9), strict opening, destruction, the block walk, a model test against
// std::vector and concurrent readers.
#include "core/collections/vector/v_bvector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "core/utils/Exception.hpp"
#include "support/TestMemspace.hpp"
#include "support/Threads.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

// A 9-byte item, the size of a list's typed item.
struct Item9 {
  std::uint8_t bytes[9];
  friend bool operator==(const Item9&, const Item9&) = default;
};
// The block sizes expected below, such as 36 bytes for four items, hold only without padding.
static_assert(sizeof(Item9) == 9);

// The ninth byte is derived from the value, so a lost or shifted last byte shows up. It is 1 for
// value 0, which keeps item9(0) distinct from the all-zero Item9{} that growth leaves behind.
Item9 item9(std::uint64_t value) {
  Item9 item{};
  std::memcpy(item.bytes, &value, 8);
  item.bytes[8] = static_cast<std::uint8_t>(value * 7 + 1);
  return item;
}

using Vec9 = v_bvector<Item9>;

// Copies the bytes out because the offset need not be aligned; the caller must keep offset + 8
// within the buffer.
std::uint64_t readU64(const std::vector<std::byte>& bytes, std::size_t offset) {
  std::uint64_t value;
  std::memcpy(&value, bytes.data() + offset, 8);
  return value;
}

// Tests compare the allocator's live count with 1 + expectedBlocks(): the one is the vector's
// header record, the rest its data and pointer blocks. A leaked block or one freed too early
// shifts the count.
class BlockVectorTest : public ::testing::Test {
protected:
  test::TestMemspace m_space;

  test::TestAllocator& allocator() { return m_space.allocator(); }
  // Gives 0 for an address that is not allocated, so a size check fails on a freed block as well.
  std::uint64_t allocSize(std::uint64_t address) {
    auto info = allocator().getInfo(address);
    return info ? info->size : 0;
  }
  bool isLive(std::uint64_t address) { return allocator().getInfo(address).has_value(); }
  // A pointer block is an array of 8-byte child addresses, 512 of them in 4096 bytes. Reading it
  // from the space rather than through the vector lets tests check the tree's shape directly.
  std::uint64_t slot(std::uint64_t pointerBlock, std::uint32_t index) {
    return readU64(m_space.prefix().readCurrent(pointerBlock + 8 * index, 8), 0);
  }
  // Blocks a vector of `count` items has: one small block up to a full one,
  // then full data blocks under levels of pointer blocks.
  static std::uint64_t expectedBlocks(std::uint64_t count, std::uint32_t n, std::uint32_t m) {
    // Here n and m are the base-2 logarithms of items per data block and of children per pointer
    // block. With n = 8 and m = 9, 257 items need 2 data blocks and 1 pointer block, 3 in all;
    // 2^17 + 1 items need 513 data blocks, 2 pointer blocks over them and a root, 516 in all.
    if (count == 0) return 0;
    if (count <= (std::uint64_t{1} << n)) return 1;
    std::uint64_t level = (count + (std::uint64_t{1} << n) - 1) >> n;
    std::uint64_t total = level;
    // Each round rounds up to the parents needed for the level below and stops once a single
    // block, the root, is left.
    while (level > 1) {
      level = (level + (std::uint64_t{1} << m) - 1) >> m;
      total += level;
    }
    return total;
  }
  // On an empty vector, starting from 0, each setItem lands exactly one past the end and so grows
  // the vector by one item.
  void fill(Vec9& vec, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t i = from; i < to; ++i) vec.setItem(i, item9(i));
  }
  // A fatal failure here leaves only this helper, and the calling test goes on. The final count
  // catches an iterator that stops before the last item.
  void expectItems(const Vec9& vec, std::uint64_t count) {
    ASSERT_EQ(count, vec.size());
    std::uint64_t i = 0;
    for (Item9 item : vec) {
      ASSERT_EQ(item9(i), item) << "item " << i;
      ++i;
    }
    EXPECT_EQ(count, i);
  }
};

TEST_F(BlockVectorTest, PairsArePersistedWithoutTheirPaddingBytes) {
  using Pair = std::pair<std::uint8_t, std::uint32_t>;
  v_bvector<Pair> vec(m_space);
  for (std::uint32_t i = 0; i < 5; ++i) {
    // The pair's padding holds garbage, as a stack slot may.
    alignas(Pair) std::byte storage[sizeof(Pair)];
    std::memset(storage, 0xAA, sizeof storage);
    // Constructing the pair in storage already filled with 0xAA lets its padding keep that
    // pattern, so the vector has to clear it itself.
    const Pair* item = ::new (storage) Pair(static_cast<std::uint8_t>(i + 1), 1000 + i);
    vec.push_back(*item);
  }
  const auto bytes = m_space.prefix().readCurrent(vec.getRootAddress(), 5 * sizeof(Pair));
  for (std::uint32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const std::byte* at = bytes.data() + i * sizeof(Pair);
    EXPECT_EQ(std::byte(i + 1), at[0]);
    // These are the bytes between the two members; with a 4-byte aligned second member they are
    // offsets 1 to 3.
    for (std::size_t pad = 1; pad < offsetof(Pair, second); ++pad) EXPECT_EQ(std::byte{0}, at[pad]);
    EXPECT_EQ((Pair{static_cast<std::uint8_t>(i + 1), 1000 + i}), vec.getItem(i));
  }
  std::uint32_t expected = 1000;
  for (Pair item : vec) EXPECT_EQ(expected++, item.second);
}

TEST_F(BlockVectorTest, HeaderBytes) {
  Vec9 vec(m_space);
  vec.growBy(3);
  const auto bytes = m_space.prefix().readCurrent(vec.getAddress(), o_bvector::kSize);
  std::vector<std::byte> expected(o_bvector::kSize, std::byte{0});
  const std::uint64_t root = vec.getRootAddress();
  // The remaining bytes must stay zero apart from those set here. Numbers are little-endian: the
  // count of 3 fits the byte at 20, and 4096 is 0x1000, so its low byte at 28 is zero and 0x10
  // follows at 29.
  std::memcpy(expected.data() + 12, &root, 8);
  expected[20] = std::byte{3};
  expected[29] = std::byte{0x10};  // 4096
  EXPECT_EQ(expected, bytes);
  EXPECT_EQ(o_bvector::kSize, allocSize(vec.getAddress()));
  EXPECT_NE(0u, root);
}

TEST_F(BlockVectorTest, NewVectorOwnsNoBlockAndZeroChangesNothing) {
  Vec9 vec(m_space);
  const auto live = allocator().getLiveCount();
  // The single live allocation is the header; the root address stays 0 until the first item
  // arrives.
  EXPECT_EQ(1u, live);
  vec.growBy(0);
  vec.pop_back(0);
  EXPECT_EQ(0u, vec.size());
  EXPECT_EQ(0u, vec.getRootAddress());
  EXPECT_EQ(0u, vec.getDepth(vec.size()));
  EXPECT_EQ(live, allocator().getLiveCount());
  EXPECT_TRUE(vec.begin() == vec.end());
}

TEST_F(BlockVectorTest, FirstGrowthSizesTheBlock) {
  Vec9 vec(m_space);
  vec.growBy(3);
  // Each size class halves the block: class c holds 256 >> c items. Three items round up to four,
  // which is class 6 and 4 * 9 = 36 bytes.
  EXPECT_EQ(6u, vec.getSizeClass());
  EXPECT_EQ(36u, allocSize(vec.getRootAddress()));
  EXPECT_EQ(1u, vec.getDepth(vec.size()));
  EXPECT_EQ(Item9{}, vec.getItem(2));
}

// One append at a time: the single block is replaced by the next class when
// it is full, until it is a full block; then pointer blocks appear.
TEST_F(BlockVectorTest, AppendingReplacesTheBlockAtPowersOfTwo) {
  Vec9 vec(m_space);
  std::vector<std::uint64_t> replacedAt;
  std::uint64_t root = 0;
  for (std::uint64_t i = 0; i < 256; ++i) {
    vec.push_back(item9(i));
    // A changed root address is how the loop notices that the block was replaced.
    if (vec.getRootAddress() != root) {
      if (root != 0) {
        replacedAt.push_back(i + 1);
        EXPECT_FALSE(isLive(root)) << "old block kept at item " << i + 1;
      }
      root = vec.getRootAddress();
      EXPECT_EQ(std::uint64_t{9} << (8 - vec.getSizeClass()), allocSize(root));
    }
  }
  // A block is replaced by the append that no longer fits, one past each power of two. The first
  // block holds a single item, so the second append already replaces it, and the block made at 129
  // has the full 256 slots.
  EXPECT_EQ((std::vector<std::uint64_t>{2, 3, 5, 9, 17, 33, 65, 129}), replacedAt);
  EXPECT_EQ(0u, vec.getSizeClass());
  // A full block is 256 * 9 bytes rather than a whole page, since the next power of two, 512
  // items, would need 4608 bytes.
  EXPECT_EQ(2304u, allocSize(root));

  // The full block is not copied when the tree gains a level: it becomes child 0 of a new pointer
  // block. Its new sibling is allocated at full size for just one item, because size classes apply
  // only to a lone block.
  vec.push_back(item9(256));
  const std::uint64_t pointerRoot = vec.getRootAddress();
  EXPECT_EQ(4096u, allocSize(pointerRoot));
  EXPECT_EQ(root, slot(pointerRoot, 0));
  EXPECT_EQ(2304u, allocSize(slot(pointerRoot, 1)));
  EXPECT_EQ(0u, slot(pointerRoot, 2));
  EXPECT_EQ(2u, vec.getDepth(vec.size()));
  expectItems(vec, 257);
  EXPECT_EQ(1 + expectedBlocks(257, 8, 9), allocator().getLiveCount());
}

TEST_F(BlockVectorTest, ThirdLevelAtTwoToTheSeventeenPlusOne) {
  Vec9 vec(m_space);
  // This fills a two-level tree exactly: 512 children of 256 items each.
  vec.growBy(1u << 17);
  EXPECT_EQ(2u, vec.getDepth(vec.size()));
  const std::uint64_t oldRoot = vec.getRootAddress();
  vec.push_back(item9(5));
  EXPECT_EQ(3u, vec.getDepth(vec.size()));
  const std::uint64_t root = vec.getRootAddress();
  // The old root moves down unchanged as child 0, and the new item gets a branch of its own under
  // slot 1.
  EXPECT_EQ(oldRoot, slot(root, 0));
  const std::uint64_t level1 = slot(root, 1);
  EXPECT_EQ(4096u, allocSize(level1));
  EXPECT_EQ(2304u, allocSize(slot(level1, 0)));
  EXPECT_EQ(item9(5), vec.getItem(1u << 17));
  EXPECT_EQ(Item9{}, vec.getItem((1u << 17) - 1));
  EXPECT_EQ(1 + expectedBlocks((1u << 17) + 1, 8, 9), allocator().getLiveCount());

  // And back: the new branch and the top level go.
  vec.pop_back(1);
  // Removing that one item must bring back the very same two-level root rather than a rebuilt one.
  EXPECT_EQ(oldRoot, vec.getRootAddress());
  EXPECT_FALSE(isLive(root));
  EXPECT_FALSE(isLive(level1));
  EXPECT_EQ(1 + expectedBlocks(1u << 17, 8, 9), allocator().getLiveCount());
}

TEST_F(BlockVectorTest, PopBackCollapsesAndShrinks) {
  Vec9 vec(m_space);
  fill(vec, 0, 257);
  const std::uint64_t pointerRoot = vec.getRootAddress();
  const std::uint64_t block0 = slot(pointerRoot, 0);
  const std::uint64_t block1 = slot(pointerRoot, 1);

  // Going from 257 to 256 items leaves one data block, so the pointer block goes too and block 0
  // becomes the root where it lies.
  vec.pop_back(1);
  EXPECT_EQ(block0, vec.getRootAddress());
  EXPECT_EQ(1u, vec.getDepth(vec.size()));
  EXPECT_FALSE(isLive(pointerRoot));
  EXPECT_FALSE(isLive(block1));
  expectItems(vec, 256);

  // Five items are left, and they need 8 slots: class 5, 8 * 9 = 72 bytes. They are copied to a
  // smaller block and the full one is freed.
  vec.pop_back(251);
  EXPECT_EQ(5u, vec.getSizeClass());
  EXPECT_EQ(72u, allocSize(vec.getRootAddress()));
  EXPECT_FALSE(isLive(block0));
  expectItems(vec, 5);

  // An empty vector gives up its last block as well, leaving only the header.
  vec.pop_back(vec.size());
  EXPECT_EQ(0u, vec.getRootAddress());
  EXPECT_EQ(1u, allocator().getLiveCount());
  EXPECT_THROW(vec.pop_back(1), InternalException);
}

TEST_F(BlockVectorTest, EraseMovesLaterItemsDown) {
  Vec9 vec(m_space);
  fill(vec, 0, 300);
  vec.erase(299);
  expectItems(vec, 299);

  // Every later item shifts by one, including across the block boundary: the item at index 256
  // moves from the second block to the last slot of the first.
  vec.erase(0);
  ASSERT_EQ(298u, vec.size());
  for (std::uint64_t i = 0; i < 298; ++i) ASSERT_EQ(item9(i + 1), vec.getItem(i));
  EXPECT_EQ(1 + expectedBlocks(298, 8, 9), allocator().getLiveCount());
  // The index equal to the size is already refused.
  EXPECT_THROW(vec.erase(298), InternalException);
}

TEST_F(BlockVectorTest, SetItemPastTheEndGrows) {
  Vec9 vec(m_space);
  // Writing index 5 of an empty vector makes it 6 items long, with indices 0 to 4 default. Six
  // items round up to 8 slots, which is class 5.
  vec.setItem(5, item9(5));
  ASSERT_EQ(6u, vec.size());
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(Item9{}, vec.getItem(i));
  EXPECT_EQ(item9(5), vec.getItem(5));
  EXPECT_EQ(5u, vec.getSizeClass());
  // Unlike setItem, a read past the end never grows the vector.
  EXPECT_THROW(vec.getItem(6), InternalException);
}

// pop_back leaves the removed items' bytes in the last block; growth that
// counts those slots in again must not bring them back.
TEST_F(BlockVectorTest, GrowthAfterPopBackGivesDefaultItems) {
  // The counts cover a small block, a lone full-size block and a two-block tree. With 200, the pop
  // leaves 198 items, growBy(1) exposes slot 198 again, and setItem(200) exposes slot 199 on its
  // way; both must read as default rather than as the old items.
  for (const std::uint64_t count : {3u, 200u, 300u}) {
    Vec9 vec(m_space);
    fill(vec, 0, count);
    vec.pop_back(2);
    vec.growBy(1);
    EXPECT_EQ(Item9{}, vec.getItem(count - 2)) << count;
    vec.setItem(count, item9(1));
    EXPECT_EQ(Item9{}, vec.getItem(count - 1)) << count;
    vec.destroy();
  }
}

TEST_F(BlockVectorTest, StrictOpenChecksTheRecordSize) {
  // 20 bytes cannot hold the header, whose page size field alone starts at byte 28.
  const std::uint64_t shortRecord = m_space.alloc(20);
  EXPECT_EQ("Invalid address access\n",
            test::messageOf<BadAddressException>([&] { Vec9(Vec9::strict, mptr(m_space, shortRecord)); }));

  // Full-block mode needs a page-sized record.
  v_object<o_bvector> fake;
  fake.createNew(m_space, 100, AccessFlags{});
  fake.modify()->setPageSize(4096);
  fake.modify()->setFlags(o_bvector::kFullBlockMode);
  EXPECT_THROW(Vec9(Vec9::strict, mptr(m_space, fake.getAddress())), BadAddressException);
  // The plain form opens the same record, since only the strict form compares the record's size.
  EXPECT_NO_THROW(Vec9(mptr(m_space, fake.getAddress())));

  // A header of another page size is refused whatever the form.
  fake.modify()->setPageSize(8192);
  fake.modify()->setFlags(0);
  EXPECT_THROW(Vec9(mptr(m_space, fake.getAddress())), InternalException);

  // In this mode the header takes a page-sized record and even the first item gets a full 256-item
  // block instead of a one-item one.
  Vec9 full(m_space, o_bvector::kFullBlockMode);
  EXPECT_EQ(4096u, allocSize(full.getAddress()));
  full.growBy(1);
  EXPECT_EQ(2304u, allocSize(full.getRootAddress()));
  Vec9 reopened(Vec9::strict, mptr(m_space, full.getAddress()));
  EXPECT_EQ(1u, reopened.size());
}

TEST_F(BlockVectorTest, ReopenedVectorReadsTheSameItems) {
  std::uint64_t address;
  {
    Vec9 vec(m_space);
    fill(vec, 0, 1000);
    address = vec.getAddress();
  }
  // The first vector object has gone out of scope, but its records remain, since only destroy()
  // frees them; the address is enough to open it again.
  m_space.commit();
  Vec9 reopened(Vec9::strict, mptr(m_space, address));
  expectItems(reopened, 1000);
  reopened.setItem(999, item9(7));
  EXPECT_EQ(item9(7), reopened.getItem(999));
  m_space.commit();
}

TEST_F(BlockVectorTest, ByteVectorsCompareByContent) {
  v_bvector<std::byte> a(m_space);
  v_bvector<std::byte> b(m_space);
  // A byte vector holds 4096 items per block, so 5000 items reach into a second block.
  for (int i = 0; i < 5000; ++i) a.push_back(static_cast<std::byte>(i));
  for (int i = 0; i < 4999; ++i) b.push_back(static_cast<std::byte>(i));
  // The two agree on every item they share, so here the size alone decides.
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a != b);
  b.push_back(static_cast<std::byte>(4999));
  EXPECT_TRUE(a == b);
  // Index 4097 lies in the second block and held 1, so a comparison that stopped after the first
  // block would miss the change.
  b.setItem(4097, std::byte{0xff});
  EXPECT_TRUE(a != b);
}

TEST_F(BlockVectorTest, CopyIsMadeAtAUniqueAddress) {
  Vec9 source(m_space);
  fill(source, 0, 600);
  // The constructor writes the new instance id back through this argument.
  std::uint16_t id = 0;
  Vec9 copy(m_space, source, id);
  EXPECT_NE(0u, id);
  EXPECT_EQ(id, allocator().getInfo(copy.getAddress()).value_or(test::TestAllocator::Info{}).instance_id);
  expectItems(copy, 600);
  EXPECT_TRUE(copy == source);
  copy.destroy();
  source.destroy();
  // Reaching zero after both are destroyed, with no block freed twice, shows that copy and source
  // share no blocks.
  EXPECT_EQ(0u, allocator().getLiveCount());
}

TEST_F(BlockVectorTest, IteratorsJumpAcrossBlocks) {
  Vec9 vec(m_space);
  fill(vec, 0, 1000);
  const Vec9::const_iterator begin = vec.begin();
  const Vec9::const_iterator far = begin + 700;
  EXPECT_EQ(item9(700), *far);
  // Item 700 lies in the third block, items 512 to 767. getLast() is one past the block's final
  // item, hence 768.
  EXPECT_EQ(512u, far.getFirst());
  EXPECT_EQ(768u, far.getLast());
  EXPECT_EQ(item9(400), *(far + -300));
  EXPECT_EQ(item9(0), *begin);
  EXPECT_TRUE(begin + 1000 == vec.end());
  Vec9::const_iterator last = begin + 999;
  // The last block has slots up to 1024, but the range is cut off at the vector's size.
  EXPECT_EQ(1000u, last.getLast());
  EXPECT_TRUE(++last == vec.end());
}

// The owner keeps the instance id in bits 0-13 of the header word; bits
// 14-15 are not the vector's.
TEST_F(BlockVectorTest, InstanceIdKeepsTheTopBits) {
  std::uint16_t id = 0;
  Vec9 vec(m_space, Vec9::unique, id);
  // Asking for a unique address yields an id but leaves the header word at zero; the owner stores
  // it through setInstanceId.
  EXPECT_EQ(0u, vec.getInstanceWord());
  v_object<o_bvector> header(m_space, vec.getAddress());
  header.modify()->setInstanceWord(0xc000);
  vec.setInstanceId(static_cast<std::uint16_t>(id | 0xc000));
  // The expected word keeps the two top bits set beforehand and takes the low 14 from the
  // argument. With 0x1234 next, 0xc000 | 0x1234 gives 0xd234, so the old id is replaced rather
  // than merged in.
  EXPECT_EQ(0xc000 | id, vec.getInstanceWord());
  vec.setInstanceId(0x1234);
  EXPECT_EQ(0xd234, vec.getInstanceWord());
}

// Every block freed once: the test allocator throws on a second free.
TEST_F(BlockVectorTest, DestroyFreesEveryBlockOnce) {
  Vec9 vec(m_space);
  vec.growBy((1u << 17) + 300);
  ASSERT_EQ(3u, vec.getDepth(vec.size()));
  const auto frees = allocator().getFreeCount();
  const std::uint64_t blocks = expectedBlocks(vec.size(), 8, 9);
  vec.destroy();
  // 2^17 + 300 items make 514 data blocks, 2 pointer blocks and a root, 517 in all; the extra one
  // is the header.
  EXPECT_EQ(frees + blocks + 1, allocator().getFreeCount());
  EXPECT_EQ(0u, allocator().getLiveCount());
  EXPECT_TRUE(vec.isNull());
}

// Shrinking leaves freed addresses in pointer slots past the last child;
// the walk must stop before them (else destroy frees them a second time).
TEST_F(BlockVectorTest, BlockWalkStopsAtTheLastItem) {
  Vec9 vec(m_space);
  vec.growBy(5 * 256);
  const std::uint64_t root = vec.getRootAddress();
  const std::uint64_t stale = slot(root, 4);
  // Of 1280 items 412 remain, which need two data blocks, so slots 2 to 4 of the root are now past
  // the last child.
  vec.pop_back(3 * 256 + 100);
  // Confirms that the slot still holds the freed address; without that the walk below would prove
  // nothing.
  ASSERT_EQ(stale, slot(root, 4));
  ASSERT_FALSE(isLive(stale));

  std::vector<std::pair<std::uint64_t, bool>> seen;
  vec.forEachBlock(root, 1, vec.size(), [&](std::uint64_t address, bool data) { seen.emplace_back(address, data); });
  // The walk reports a pointer block before its children, with false for pointer blocks and true
  // for data blocks.
  EXPECT_EQ((std::vector<std::pair<std::uint64_t, bool>>{{root, false}, {slot(root, 0), true}, {slot(root, 1), true}}),
            seen);

  // The same one level up: a level-1 block keeps freed children in slots 1
  // and 2.
  Vec9 deep(m_space);
  // The second branch starts with three data blocks, and the pop leaves it 246 items, which fit in
  // one.
  deep.growBy((1u << 17) + 3 * 256);
  deep.pop_back(2 * 256 + 10);
  ASSERT_EQ(3u, deep.getDepth(deep.size()));
  EXPECT_NO_THROW(vec.destroy());
  EXPECT_NO_THROW(deep.destroy());
  EXPECT_EQ(0u, allocator().getLiveCount());
}

TEST_F(BlockVectorTest, GrowthPastTheLimitIsRefused) {
  Vec9 vec(m_space);
  vec.growBy(2);
  {
    v_object<o_bvector> header(m_space, vec.getAddress());
    // Writing the count straight into the header brings the vector near its limit without
    // allocating the blocks. The detach that follows makes vec read the header afresh.
    header.modify()->setCount(bvector_base::kMaxSize - 1);
  }
  vec.detach();
  const auto live = allocator().getLiveCount();
  // One more item would still fit, two would not.
  EXPECT_THROW(vec.growBy(2), InputException);
  EXPECT_THROW(vec.setItem(bvector_base::kMaxSize, item9(1)), InputException);
  // The largest index would wrap to a size of 0 if one were added without a check.
  EXPECT_THROW(vec.setItem(~std::uint64_t{0}, item9(1)), InputException);
  // A refused growth must leave both the count and the allocations as they were.
  EXPECT_EQ(bvector_base::kMaxSize - 1, vec.size());
  EXPECT_EQ(live, allocator().getLiveCount());
}

// A count past the limit was never written: a damaged header, refused by
// every read rather than followed down a tree of impossible depth.
TEST_F(BlockVectorTest, DamagedCountIsRefused) {
  Vec9 vec(m_space);
  fill(vec, 0, 600);
  for (const std::uint64_t count : {bvector_base::kMaxSize + 1, std::uint64_t{1} << 45, ~std::uint64_t{0}}) {
    {
      v_object<o_bvector> header(m_space, vec.getAddress());
      header.modify()->setCount(count);
    }
    vec.detach();
    // Opening the vector succeeds; the damaged count is reported by the first read.
    const Vec9 reopened(mptr(m_space, vec.getAddress()));
    EXPECT_EQ("v_bvector: damaged header: " + std::to_string(count) + " items (at most 2147483647)\n",
              test::messageOf<InternalException>([&] { reopened.getItem(5); }));
  }
  {
    v_object<o_bvector> header(m_space, vec.getAddress());
    // With the true count back, all 600 items must read correctly, so the refused reads changed
    // nothing.
    header.modify()->setCount(600);
  }
  vec.detach();
  expectItems(Vec9(mptr(m_space, vec.getAddress())), 600);
}

// Random operations against std::vector, with commits between them: the
// test space refuses a commit that misses a written page and crashes on a
// write through a mapping taken before a commit.
TEST_F(BlockVectorTest, ModelTest) {
  std::mt19937_64 random(20240611);
  Vec9 vec(m_space);
  std::vector<Item9> model;
  // A bound of 0 gives 0 instead of a division by zero.
  auto pick = [&](std::uint64_t bound) { return bound == 0 ? 0 : random() % bound; };
  // Each written item takes a new serial number, so an item that ends up at the wrong index is
  // noticed.
  std::uint64_t serial = 1;
  std::uint32_t deepest = 0;
  for (int step = 0; step < 3000; ++step) {
    const auto op = random() % 100;
    if (op < 30) {
      const Item9 item = item9(serial++);
      vec.push_back(item);
      model.push_back(item);
    } else if (op < 40) {
      // One growth in eight may add up to 139999 items, enough to pass 2^17 and reach the third
      // level.
      const auto count = static_cast<std::uint32_t>(random() % 8 == 0 ? pick(140000) : pick(600));
      vec.growBy(count);
      model.resize(model.size() + count);
    } else if (op < 50) {
      // One pop in four empties the vector. The + 1 lets the others take everything too when at
      // most 700 items are left.
      const std::uint64_t count = random() % 4 == 0 ? model.size() : pick(std::min<std::uint64_t>(model.size(), 700) + 1);
      vec.pop_back(count);
      model.resize(model.size() - count);
    } else if (op < 70) {
      // Up to 299 past the end, so that some writes grow the vector over a gap.
      const std::uint64_t index = pick(model.size() + 300);
      const Item9 item = item9(serial++);
      vec.setItem(index, item);
      if (index >= model.size()) model.resize(index + 1);
      model[index] = item;
    } else if (op < 74 && !model.empty() && model.size() < 3000) {
      // The size cap keeps erase affordable, since it moves every later item down.
      const std::uint64_t index = pick(model.size());
      vec.erase(index);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(index));
    } else if (op < 82 && !model.empty()) {
      const std::uint64_t index = pick(model.size());
      ASSERT_EQ(model[index], vec.getItem(index)) << "step " << step;
    } else if (op < 90) {
      // A run of items read at once, across blocks of any class; one past
      // the end is refused.
      const std::uint64_t first = pick(model.size() + 1);
      const std::size_t count = static_cast<std::size_t>(pick(std::min<std::uint64_t>(model.size() - first, 700) + 1));
      // Sized for one item more than remain, so that the buffer is large enough even for the read
      // that must be refused.
      std::vector<Item9> run(model.size() - first + 1);
      vec.getItems(first, count, run.data());
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(model[first + i], run[i]) << "step " << step << " item " << i;
      EXPECT_THROW(vec.getItems(first, model.size() - first + 1, run.data()), InternalException) << "step " << step;
    } else if (op < 95) {
      m_space.commit();
      // After the space commits, the vector must let go of its old write mappings; either call has
      // to be enough before the next operation.
      if (random() % 2) {
        vec.commit();
      } else {
        vec.detach();
      }
    } else {
      m_space.commit();
      vec = Vec9(Vec9::strict, mptr(m_space, vec.getAddress()));
    }
    ASSERT_EQ(model.size(), vec.size()) << "step " << step;
    deepest = std::max(deepest, vec.getDepth(vec.size()));
    ASSERT_EQ(1 + expectedBlocks(model.size(), 8, 9), allocator().getLiveCount()) << "step " << step;
    if (!model.empty() && model.size() <= 128) {
      // For example, 100 items round up to 128 slots, class 1, and 9 << 7 = 1152 bytes. Empty
      // vectors are left out because they have no root block.
      EXPECT_EQ(std::uint64_t{9} << (8 - vec.sizeClassFor(model.size())), allocSize(vec.getRootAddress()));
    }
    if (step % 50 == 0) {
      std::uint64_t i = 0;
      for (Item9 item : vec) ASSERT_EQ(model[i++], item) << "step " << step;
      ASSERT_EQ(model.size(), i);
    }
  }
  // Guards the test itself: without a third level the random operations would have left the
  // deepest code paths untried.
  EXPECT_EQ(3u, deepest) << "the walk never reached a third level";
  vec.destroy();
  EXPECT_EQ(0u, allocator().getLiveCount());
}

// Readers on several threads share the block cache and the last-block slot.
TEST_F(BlockVectorTest, ConcurrentReaders) {
  Vec9 vec(m_space);
  const std::uint64_t count = (1u << 17) + 5000;
  vec.growBy(static_cast<std::uint32_t>(count));
  // Only multiples of 97 are written, so a reader can work out the expected item from its index
  // without a shared model.
  for (std::uint64_t i = 0; i < count; i += 97) vec.setItem(i, item9(i));
  m_space.commit();
  // The threads start with nothing kept from the writes, so they fill the shared cache at the same
  // time.
  vec.detach();

  test::runThreads(8, [&](std::size_t thread) {
    std::mt19937_64 random(thread);
    for (int round = 0; round < 4000; ++round) {
      const std::uint64_t index = random() % count;
      const Item9 expected = index % 97 == 0 ? item9(index) : Item9{};
      if (vec.getItem(index) != expected) throw std::runtime_error("wrong item at " + std::to_string(index));
      if (round % 500 == 0) {
        // Staying 600 below the count keeps every dereference in range, and 600 consecutive items
        // cross at least two block boundaries.
        std::uint64_t position = random() % (count - 600);
        auto it = Vec9::const_iterator(vec, position);
        for (int step = 0; step < 600; ++step, ++it, ++position) {
          const Item9 want = position % 97 == 0 ? item9(position) : Item9{};
          if (*it != want) throw std::runtime_error("iterator read a wrong item");
        }
      }
    }
  });
  // Once the threads are done, the vector's mutex must be back at state 0.
  EXPECT_EQ(0, vec.getMutex().getState());
}

}  // namespace
}  // namespace kvl

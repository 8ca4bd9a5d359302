// Block factories of the block vector instances: the block each row makes,
// lazy opening, and the shapes of the instances with 4096-byte full blocks.
#include "core/collections/vector/BlockFactory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "core/collections/vector/v_bvector.hpp"
#include "core/utils/Exception.hpp"
#include "support/TestMemspace.hpp"

namespace kvl {
namespace {

template <std::size_t N>
struct Bytes {
  std::uint8_t bytes[N];
};

class BlockFactoryTest : public ::testing::Test {
protected:
  test::TestMemspace m_space;

  // Every row up to n makes ITEM << (n - k) zero bytes, also where the
  // allocator hands back memory that held other bytes; rows past n have no
  // block.
  template <typename T>
  void checkTable(std::uint32_t n) {
    SCOPED_TRACE(testing::Message() << sizeof(T) << "-byte items");
    const BlockFactoryTable& table = BlockFactory<T>::table();
    for (std::uint32_t k = 0; k <= kMaxSizeClass; ++k) {
      if (k > n) {
        EXPECT_THROW(table[k].create(m_space), InternalException) << "class " << k;
        continue;
      }
      const std::uint64_t size = std::uint64_t{sizeof(T)} << (n - k);
      block_handle dirty;
      dirty.createNew(m_space, size, AccessFlags{});
      std::memset(dirty.modify(), 0xab, size);
      const std::uint64_t reused = dirty.getAddress();
      dirty.destroy();

      block_handle block = table[k].create(m_space);
      ASSERT_EQ(reused, block.getAddress()) << "the test relies on first-fit reuse";
      EXPECT_EQ(size, m_space.allocator().getInfo(block.getAddress())->size) << "class " << k;
      const auto* bytes = reinterpret_cast<const std::byte*>(block.fetch());
      EXPECT_EQ(std::vector<std::byte>(size, std::byte{0}), std::vector<std::byte>(bytes, bytes + size))
          << "class " << k;
      block.destroy();
    }
  }
};

TEST_F(BlockFactoryTest, RowsMakeZeroFilledBlocksOfTheirClass) {
  checkTable<Bytes<9>>(8);   // typed list items: class 8 is one item, class 0 2304 bytes
  checkTable<std::byte>(12);  // byte arrays and field masks
  checkTable<std::uint32_t>(10);
  checkTable<std::uint64_t>(9);
  checkTable<std::pair<unsigned char, unsigned int>>(9);
  checkTable<Bytes<7>>(9);   // optional 6-byte fields: 3584 bytes
  checkTable<Bytes<25>>(7);  // optional 24-byte schema items: 3200 bytes
}

TEST_F(BlockFactoryTest, OpeningMapsNothingUntilRead) {
  block_handle made = BlockFactory<std::byte>::table()[3].create(m_space);
  const std::uint64_t address = made.getAddress();
  m_space.commit();
  for (std::uint32_t k : {0u, 3u, 12u}) {
    const auto maps = m_space.prefix().getMapCount();
    const auto sizes = m_space.allocator().getSizeCount();
    block_handle opened = BlockFactory<std::byte>::table()[k].open(m_space, address, AccessFlags{});
    EXPECT_EQ(maps, m_space.prefix().getMapCount());
    EXPECT_EQ(sizes, m_space.allocator().getSizeCount());
    opened.fetch();
    EXPECT_EQ(512u, opened.getSize().value_or(0)) << "row " << k;
    EXPECT_EQ(sizes + 1, m_space.allocator().getSizeCount());
  }
}

// A vector of 64-bit words past one full block: its data blocks and its
// pointer blocks are the same 4096 zero bytes when made.
TEST_F(BlockFactoryTest, WordVectorBlocksAndPointerBlocksAgree) {
  v_bvector<std::uint64_t> vec(m_space);
  vec.growBy(513);
  const std::uint64_t root = vec.getRootAddress();
  const auto rootBytes = m_space.prefix().readCurrent(root, 4096);
  std::uint64_t block0, block1;
  std::memcpy(&block0, rootBytes.data(), 8);
  std::memcpy(&block1, rootBytes.data() + 8, 8);
  for (std::uint64_t block : {root, block0, block1}) {
    EXPECT_EQ(4096u, m_space.allocator().getInfo(block)->size);
  }
  EXPECT_EQ(std::vector<std::byte>(4096 - 16, std::byte{0}),
            std::vector<std::byte>(rootBytes.begin() + 16, rootBytes.end()));
  EXPECT_EQ(std::vector<std::byte>(4096, std::byte{0}), m_space.prefix().readCurrent(block1, 4096));
}

// The (u8, u32) pair keeps its byte at offset 0 and its word at offset 4.
TEST_F(BlockFactoryTest, PairItemsKeepTheirLayout) {
  v_bvector<std::pair<unsigned char, unsigned int>> vec(m_space);
  vec.push_back({7, 0x01020304});
  vec.push_back({9, 0xa0b0c0d0});
  const auto bytes = m_space.prefix().readCurrent(vec.getRootAddress(), 16);
  EXPECT_EQ(std::byte{7}, bytes[0]);
  EXPECT_EQ(std::byte{0x04}, bytes[4]);
  EXPECT_EQ(std::byte{0x01}, bytes[7]);
  EXPECT_EQ(std::byte{9}, bytes[8]);
  EXPECT_EQ((std::pair<unsigned char, unsigned int>{9, 0xa0b0c0d0}), vec.getItem(1));
}

}  // namespace
}  // namespace kvl

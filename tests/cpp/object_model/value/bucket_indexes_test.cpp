// The hash-keyed b-indexes of sets and dicts: entries found by hash alone in
// unsigned order, rewritten in place through an iterator, erased, cleared
// and destroyed; and the first block's growth.
#include <gtest/gtest.h>

#include <vector>

#include "object_model/value/item_index_support.hpp"

namespace kvl {
namespace {

template <typename C>
class BucketIndex : public ::testing::Test {};
using EntryCases = ::testing::Types<test::SetEntryCase, test::DictEntryCase>;
TYPED_TEST_SUITE(BucketIndex, EntryCases);

TYPED_TEST(BucketIndex, FindRewriteEraseClearDestroy) {
  using C = TypeParam;
  using Entry = typename C::T;
  using B = typename C::BIndex;
  test::TestMemspace space(test::spaceOptions());
  B index(space);
  EXPECT_TRUE(index.begin() == index.end());
  EXPECT_TRUE(index.find(Entry::ofHash(0)).isEnd());
  const std::uint64_t top = std::uint64_t{1} << 63;
  const std::vector<std::uint64_t> hashes = {top, 5, ~std::uint64_t{0}, 0, top - 1, 77, 3, 9, 11};
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    index.insert(C::make(hashes[i], static_cast<std::uint8_t>(i)));
    if (i == 7) {
      EXPECT_EQ(std::vector<test::BlockShape>({{8, 8}}), test::shapesOf(index));
    }
  }
  // The ninth entry moved the block to capacity 16 (228 + 8 * s bytes).
  ASSERT_EQ(std::vector<test::BlockShape>({{16, 9}}), test::shapesOf(index));
  EXPECT_EQ(std::vector<std::uint64_t>({0, 3, 5, 9, 11, 77, top - 1, top, ~std::uint64_t{0}}),
            test::keysOf<C>(test::itemsOf(index)));

  // Found by hash whatever the other bytes; the bucket and kind rewritten in
  // place, never the hash.
  auto at = index.find(Entry::ofHash(top));
  ASSERT_FALSE(at.isEnd());
  EXPECT_TRUE(test::sameBytes(C::make(top, 0), *at));
  Entry rewritten = *at;
  rewritten.kind = 6;
  rewritten.bucket.bytes[3] = std::byte{0x5A};
  at.modifyItem(rewritten);
  EXPECT_TRUE(test::sameBytes(rewritten, *index.find(Entry::ofHash(top))));
  EXPECT_TRUE(index.find(Entry::ofHash(4)).isEnd());

  // A hash below every stored one becomes the first node's key.
  index.erase(index.find(Entry::ofHash(0)));
  index.insert(C::make(1, 1));
  EXPECT_EQ(1u, C::keyOf(B::format::key(index.getTree().begin())));
  EXPECT_EQ(9u, index.size());

  const std::uint64_t head = loadLE<std::uint64_t>(space.prefix().readCurrent(index.getAddress() + 10, 8).data());
  index.clear();
  EXPECT_EQ(0u, index.size());
  EXPECT_TRUE(index.begin() == index.end());
  EXPECT_EQ(head, loadLE<std::uint64_t>(space.prefix().readCurrent(index.getAddress() + 10, 8).data()));
  EXPECT_EQ(2u, space.allocator().getLiveCount());
  index.insert(C::make(42));
  index.destroy();
  EXPECT_EQ(0u, space.allocator().getLiveCount());
}

}  // namespace
}  // namespace kvl

// The sparse matrix over the in-memory test space, with opaque 6-byte and
// 24-byte items (the sizes of a class's field and schema records).
#include "core/collections/vector/VLimitedMatrix.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/utils/Exception.hpp"
#include "support/TestMemspace.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

// Made of bytes alone, so there is no padding and the defaulted comparison covers the whole item.
template <std::size_t S>
struct Opaque {
  std::uint8_t bytes[S];
  friend bool operator==(const Opaque&, const Opaque&) = default;
};

// Spreads the value over the item, repeating its eight bytes as needed, and mixes the position
// into each byte. For 0x0102, byte 0 is 2 and byte 1 is 1 ^ 1 = 0. Even value 0 gives bytes 0, 1,
// 2 and so on, so a set item differs from zero-filled memory.
template <std::size_t S>
Opaque<S> opaque(std::uint64_t value) {
  Opaque<S> item{};
  for (std::size_t i = 0; i < S; ++i) item.bytes[i] = static_cast<std::uint8_t>(value >> (8 * (i % 8))) ^ i;
  return item;
}

using Field = Opaque<6>;
using Fields = VLimitedMatrix<Field, 21>;
using Schema = VLimitedMatrix<Opaque<24>, 21>;

Field field(std::uint64_t value) { return opaque<6>(value); }
std::uint64_t key(std::uint32_t column, std::uint32_t row) { return Fields::makeKey(column, row); }

// The root's words start at offset 2 and are not aligned, hence the copy instead of a cast.
std::uint64_t readU64(const std::vector<std::byte>& bytes, std::size_t offset) {
  std::uint64_t value;
  std::memcpy(&value, bytes.data() + offset, 8);
  return value;
}

class MatrixTest : public ::testing::Test {
protected:
  test::TestMemspace m_space;

  // 50 bytes are the whole root: a 2-byte field and six 8-byte words.
  std::vector<std::byte> rootBytes(const limited_matrix_base& matrix) {
    return m_space.prefix().readCurrent(matrix.getAddress(), 50);
  }
  // Walks with nothing but ==, ++ and key(), so it serves both the whole matrix and a single
  // column's range. Both iterators must come from the same matrix.
  template <typename M>
  std::vector<std::uint64_t> keys(typename M::const_iterator it, typename M::const_iterator end) {
    std::vector<std::uint64_t> out;
    for (; !(it == end); ++it) out.push_back(it.key());
    return out;
  }
};

TEST_F(MatrixTest, NewMatrixHoldsNothing) {
  Fields matrix(m_space);
  EXPECT_EQ(0u, matrix.size());
  EXPECT_FALSE(matrix.tryGet(0));
  EXPECT_FALSE(matrix.tryGet(key(7, 3)));
  EXPECT_EQ("Index (0,0) not found\n", test::messageOf<InternalException>([&] { matrix.get(0); }));
  EXPECT_TRUE(matrix.begin() == matrix.end());

  // Root: u16 0, the three addresses, the count and two unused words.
  const auto root = rootBytes(matrix);
  EXPECT_EQ(matrix.row0().getAddress(), readU64(root, 2));
  EXPECT_EQ(matrix.getRunIndexAddress(), readU64(root, 10));
  EXPECT_EQ(matrix.extension().getAddress(), readU64(root, 18));
  for (std::size_t offset : {26u, 34u, 42u}) EXPECT_EQ(0u, readU64(root, offset));
  EXPECT_EQ(std::byte{0}, root[0]);
  EXPECT_EQ(std::byte{0}, root[1]);
  // An empty run index already has room for eight runs: a 12-byte header plus 8 * 12 bytes of
  // entries.
  EXPECT_EQ(108u, m_space.allocator().getInfo(matrix.getRunIndexAddress())->size);
}

TEST_F(MatrixTest, RowZeroIsDense) {
  Fields matrix(m_space);
  matrix.set(key(5, 0), field(1));
  // Setting column 5 covers columns 0 to 5, but the size counts set items, not covered slots.
  EXPECT_EQ(6u, matrix.columnCount());
  EXPECT_EQ(1u, matrix.size());
  EXPECT_EQ(field(1), matrix.get(key(5, 0)));
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_FALSE(matrix.tryGet(key(i, 0))) << i;
  EXPECT_EQ(0u, matrix.runCount());

  matrix.set(key(5, 0), field(2));
  EXPECT_EQ(1u, matrix.size());
  EXPECT_EQ(field(2), matrix.get(key(5, 0)));
  // The count in the root, at offset 26, must also stay at 1 when an item is overwritten.
  EXPECT_EQ(1u, readU64(rootBytes(matrix), 26));
}

TEST_F(MatrixTest, OtherRowsLiveInRuns) {
  Fields matrix(m_space);
  matrix.set(key(3, 2), field(1));
  EXPECT_EQ(4u, matrix.columnCount());
  // The column becomes covered in row 0 as well, though its slot there stays unset.
  EXPECT_FALSE(matrix.row0().getItem(3).isSet());
  ASSERT_EQ(1u, matrix.runCount());
  EXPECT_EQ(3u, matrix.runAt(0).column());
  EXPECT_EQ(0u, matrix.runAt(0).start());
  // A run holds rows 1 to 20 of one column, so row r is at start + r - 1: row 2 of this first run
  // is extension slot 1.
  EXPECT_EQ(20u, matrix.extension().size());
  EXPECT_TRUE(matrix.extension().getItem(1).isSet());
  EXPECT_EQ(1u, matrix.size());

  matrix.set(key(3, 2), field(2));
  // Row 20 is the last slot of the run already made, so the extension must not grow.
  matrix.set(key(3, 20), field(3));
  EXPECT_EQ(2u, matrix.size());
  EXPECT_EQ(field(2), matrix.get(key(3, 2)));
  EXPECT_EQ(field(3), matrix.get(key(3, 20)));
  EXPECT_FALSE(matrix.tryGet(key(3, 1)));
  EXPECT_FALSE(matrix.tryGet(key(3, 0)));
  EXPECT_FALSE(matrix.tryGet(key(2, 1)));
  EXPECT_EQ(20u, matrix.extension().size());
}

TEST_F(MatrixTest, RunIndexIsOrderedByColumnAndGrows) {
  Fields matrix(m_space);
  matrix.set(key(9, 1), field(9));
  matrix.set(key(4, 1), field(4));
  ASSERT_EQ(2u, matrix.runCount());
  EXPECT_EQ(4u, matrix.runAt(0).column());
  // Runs are placed in the extension in the order they are made, while the index is sorted by
  // column. Column 9 came first and keeps start 0; column 4 comes after it at 20 but is listed
  // before it.
  EXPECT_EQ(20u, matrix.runAt(0).start());
  EXPECT_EQ(9u, matrix.runAt(1).column());
  EXPECT_EQ(0u, matrix.runAt(1).start());

  // Record bytes: capacity 8, 2 entries, 0, then {4, 20} and {9, 0}.
  const auto record = m_space.prefix().readCurrent(matrix.getRunIndexAddress(), 36);
  // The header takes 12 bytes and each entry has a 4-byte column followed by an 8-byte start, so
  // the second entry begins at offset 24.
  std::vector<std::byte> expected(36, std::byte{0});
  expected[0] = std::byte{8};
  expected[4] = std::byte{2};
  expected[12] = std::byte{4};
  expected[16] = std::byte{20};
  expected[24] = std::byte{9};
  EXPECT_EQ(expected, record);

  // Six more columns fill the index to its capacity of 8. The row formula stays within 1 to 20, so
  // each set makes a run and none lands in row 0.
  for (std::uint32_t column : {20u, 1u, 15u, 7u, 30u, 2u}) matrix.set(key(column, column % 20 + 1), field(column));
  const std::uint64_t before = matrix.getRunIndexAddress();
  ASSERT_EQ(8u, matrix.runCount());
  // The ninth run forces a larger record of 16 entries. The old record must be freed and the root
  // must point to the new one, or a reopened matrix would follow a stale address.
  matrix.set(key(11, 5), field(11));
  EXPECT_NE(before, matrix.getRunIndexAddress());
  EXPECT_FALSE(m_space.allocator().getInfo(before).has_value());
  EXPECT_EQ(matrix.getRunIndexAddress(), readU64(rootBytes(matrix), 10));
  EXPECT_EQ(12u + 16 * 12, m_space.allocator().getInfo(matrix.getRunIndexAddress())->size);
  for (std::uint32_t column : {9u, 4u, 20u, 1u, 15u, 7u, 30u, 2u}) {
    // Columns 9 and 4 were set in row 1 at the start; the others follow the formula of the loop
    // above.
    const std::uint32_t row = column == 9 || column == 4 ? 1 : column % 20 + 1;
    EXPECT_EQ(field(column), matrix.get(key(column, row))) << column;
  }
  EXPECT_EQ(field(11), matrix.get(key(11, 5)));
  EXPECT_EQ(9u, matrix.size());
}

TEST_F(MatrixTest, IterationByColumnThenRow) {
  Fields matrix(m_space);
  matrix.set(key(2, 0), field(20));
  matrix.set(key(2, 3), field(23));
  matrix.set(key(1, 1), field(11));
  matrix.set(key(0, 0), field(0));
  EXPECT_EQ((std::vector<std::uint64_t>{key(0, 0), key(1, 1), key(2, 0), key(2, 3)}),
            keys<Fields>(matrix.begin(), matrix.end()));
  auto it = matrix.begin();
  ++it;
  EXPECT_EQ(field(11), (*it).second);

  // One column at a time, also past the covered ones.
  EXPECT_EQ((std::vector<std::uint64_t>{key(2, 0), key(2, 3)}), keys<Fields>(matrix.begin(2), matrix.end(2)));
  EXPECT_EQ((std::vector<std::uint64_t>{key(1, 1)}), keys<Fields>(matrix.begin(1), matrix.end(1)));
  EXPECT_TRUE(matrix.begin(9) == matrix.end(9));
  // Covering column 6 also covers columns 3 to 5 without items, so column 4 is now an empty column
  // inside the covered range.
  matrix.set(key(6, 0), field(6));
  EXPECT_TRUE(matrix.begin(4) == matrix.end(4));
}

TEST_F(MatrixTest, ModifyItemInPlaceOrRefuse) {
  Fields matrix(m_space);
  matrix.set(key(7, 2), field(72));
  matrix.set(key(8, 0), field(80));
  // The returned reference leads to the stored item, so a change through it shows up in the next
  // get.
  matrix.modifyItem(key(7, 2)).bytes[0] = 0xee;
  Field expected = field(72);
  expected.bytes[0] = 0xee;
  EXPECT_EQ(expected, matrix.get(key(7, 2)));
  matrix.modifyItem(key(8, 0)).bytes[5] = 0x11;
  EXPECT_EQ(0x11, matrix.get(key(8, 0)).bytes[5]);

  struct Case {
    std::uint64_t key;
    const char* message;
    bool standard;
  };
  // The error depends on how far the lookup gets. Column 7 has a run and a row 0 slot, so (7,1)
  // and (7,0) reach an unset item. Column 8 has no run, and column 9 is past the nine covered
  // columns, so those keys have no slot at all.
  for (const Case& c : {Case{key(7, 1), "o_optional_item: item not set", true},
                        Case{key(7, 0), "o_optional_item: item not set", true},
                        Case{key(8, 1), "Index (8,1) not found\n", false},
                        Case{key(9, 0), "Index (9,0) not found\n", false}}) {
    if (c.standard) {
      try {
        matrix.modifyItem(c.key);
        ADD_FAILURE() << "no exception for " << c.key;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(c.message, e.what());
      }
    } else {
      EXPECT_EQ(c.message, test::messageOf<InternalException>([&] { matrix.modifyItem(c.key); }));
    }
  }
  EXPECT_EQ(2u, matrix.size());
}

// A row of 21 or more would address the next column's run.
TEST_F(MatrixTest, RowsPastTheLastAreRefused) {
  Fields matrix(m_space);
  // Column 0's run starts at slot 0 and column 1's at slot 20. Unchecked, row 21 of column 0 would
  // give slot 0 + 21 - 1 = 20, which is row 1 of column 1.
  matrix.set(key(0, 20), field(1));
  matrix.set(key(1, 1), field(2));
  EXPECT_THROW(matrix.set(key(0, 21), field(3)), InternalException);
  // Column 5 is not covered yet; the column count of 2 below shows that a refused set covers
  // nothing.
  EXPECT_THROW(matrix.set(key(5, 0xffffffffu), field(3)), InternalException);
  EXPECT_THROW(matrix.get(key(0, 21)), InternalException);
  EXPECT_THROW(matrix.tryGet(key(0, 21)), InternalException);
  EXPECT_THROW(matrix.modifyItem(key(0, 21)), InternalException);
  EXPECT_EQ(field(2), matrix.get(key(1, 1)));
  EXPECT_FALSE(matrix.tryGet(key(1, 2)));
  EXPECT_EQ(2u, matrix.size());
  EXPECT_EQ(2u, matrix.columnCount());
}

TEST_F(MatrixTest, ReopenedFromTheRootAddress) {
  std::uint64_t address;
  {
    Fields matrix(m_space);
    // Columns rise with i, so the items are added in iteration order and the walk below can
    // recompute each key. Rows run through 0 to 20, mixing dense items with runs.
    for (std::uint32_t i = 0; i < 40; ++i) matrix.set(key(i * 3, i % 21), field(i));
    address = matrix.getAddress();
  }
  // The matrix object is already gone here: its items live in the space, and the address is enough
  // to open them again.
  m_space.commit();
  Fields reopened(mptr(m_space, address));
  EXPECT_EQ(40u, reopened.size());
  for (std::uint32_t i = 0; i < 40; ++i) EXPECT_EQ(field(i), reopened.get(key(i * 3, i % 21))) << i;
  std::uint32_t i = 0;
  for (auto it = reopened.begin(); !(it == reopened.end()); ++it, ++i) {
    EXPECT_EQ(key(i * 3, i % 21), it.key());
  }
  EXPECT_EQ(40u, i);
  reopened.set(key(300, 4), field(300));
  m_space.commit();
  reopened.commit();
  // Writing must work again after a commit, and reading must still work after the detach below.
  reopened.set(key(301, 0), field(301));
  m_space.commit();
  reopened.detach();
  EXPECT_EQ(field(300), reopened.get(key(300, 4)));
  EXPECT_EQ(42u, reopened.size());
}

// Random sets and reads against a std::map keyed by (column, row), the
// matrix's iteration order, for both item sizes.
template <typename M>
void modelTest(test::TestMemspace& space, std::uint64_t seed) {
  using Item = typename M::item_type;
  // Fixed seeds make a failing step repeatable.
  std::mt19937_64 random(seed);
  std::map<std::pair<std::uint32_t, std::uint32_t>, Item> model;
  auto matrix = std::make_unique<M>(space);
  // The block-wise visit of a random column range, whole and stopped after
  // a random count, against the model's items of those columns (on a
  // generator of its own: the steps are the same with or without it).
  std::mt19937_64 visits(seed + 1);
  const auto checkVisit = [&] {
    // Items have columns below 300, so some ranges start past the last one.
    const auto first = static_cast<std::uint32_t>(visits() % 310);
    // One range in four ends at 2^32, beyond the largest 32-bit column, which is why the end is 64
    // bits wide. The others span 0 to 119 columns, so empty ranges occur too.
    const std::uint64_t end = visits() % 4 == 0 ? std::uint64_t{1} << 32 : first + visits() % 120;
    std::vector<std::pair<std::uint64_t, Item>> expected;
    // The map sorts by column and then row, so the expected items are already in visiting order.
    for (const auto& [place, item] : model) {
      if (place.first >= first && place.first < end) expected.emplace_back(M::makeKey(place.first, place.second), item);
    }
    std::vector<std::pair<std::uint64_t, Item>> got;
    matrix->forEachSlot(
        [&](std::uint64_t k, const Item& item) {
          got.emplace_back(k, item);
          return true;
        },
        first, end);
    ASSERT_EQ(expected, got) << "columns " << first << " to " << end;
    const std::size_t stop = expected.empty() ? 0 : visits() % expected.size();
    got.clear();
    matrix->forEachSlot(
        [&](std::uint64_t k, const Item& item) {
          got.emplace_back(k, item);
          // The item is stored before the answer is given, so the visit ends on item stop + 1:
          // with stop = 0 one item is seen. With nothing expected, the minimum below is 0.
          return got.size() <= stop;
        },
        first, end);
    ASSERT_EQ(std::min(stop + 1, expected.size()), got.size());
    ASSERT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
  };
  for (int step = 0; step < 3000; ++step) {
    const auto column = static_cast<std::uint32_t>(random() % 300);
    // About two steps in three use row 0, and the rest choose among all 21 rows, so both kinds of
    // storage get traffic.
    const auto row = static_cast<std::uint32_t>(random() % 3 == 0 ? random() % 21 : 0);
    const std::uint64_t k = M::makeKey(column, row);
    const auto op = random() % 10;
    if (op < 5) {
      const Item item = opaque<sizeof(Item)>(random());
      matrix->set(k, item);
      model[{column, row}] = item;
    } else if (op < 8) {
      const auto found = model.find({column, row});
      const std::optional<Item> got = matrix->tryGet(k);
      ASSERT_EQ(found != model.end(), got.has_value()) << step;
      if (got) {
        ASSERT_EQ(found->second, *got);
      }
    } else if (op == 8) {
      // The space commits first, then the matrix, and the same matrix goes on being used.
      space.commit();
      matrix->commit();
    } else if (random() % 4 == 0) {
      // Roughly one step in 40 swaps the matrix for one opened from its address. The address is
      // read before the assignment destroys the old object.
      space.commit();
      const std::uint64_t address = matrix->getAddress();
      matrix = std::make_unique<M>(mptr(space, address));
    }
    // Checked after each step, so an overwrite counted twice or an item lost on reopening shows up
    // at once.
    ASSERT_EQ(model.size(), matrix->size());
    if (step % 25 == 0) checkVisit();
  }
  // Walks the matrix and the model side by side; the check after the loop catches surplus items in
  // the matrix.
  auto it = matrix->begin();
  for (const auto& [place, item] : model) {
    ASSERT_FALSE(it == matrix->end());
    ASSERT_EQ(M::makeKey(place.first, place.second), it.key());
    ASSERT_EQ(item, it.item());
    ++it;
  }
  EXPECT_TRUE(it == matrix->end());
  for (int i = 0; i < 20; ++i) checkVisit();
}

TEST_F(MatrixTest, ModelTest) {
  modelTest<Fields>(m_space, 3);
  modelTest<Schema>(m_space, 4);
}

}  // namespace
}  // namespace kvl

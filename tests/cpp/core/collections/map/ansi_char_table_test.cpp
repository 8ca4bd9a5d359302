/*
 * Compares the identity, lower-case and upper-case columns of the character table, for each of the
 * 256 byte values, with the index itself, std::tolower and std::toupper.
 */
#include "core/collections/map/ansi_char_table.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace kvl {
namespace {

TEST(AnsiCharTable, ColumnsAfterLoad) {
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(c, ansi_char_table.columns[ansi_char_table_t::kIdentity][c]);
    EXPECT_EQ(static_cast<std::uint8_t>(std::tolower(c)), ansi_char_table.columns[ansi_char_table_t::kLower][c]);
    EXPECT_EQ(static_cast<std::uint8_t>(std::toupper(c)), ansi_char_table.columns[ansi_char_table_t::kUpper][c]);
  }
}

}  // namespace
}  // namespace kvl

#include "core/collections/map/ansi_char_table.hpp"

#include <cctype>

namespace kvl {

namespace {

constexpr ansi_char_table_t identityOnly() {
  ansi_char_table_t table{};
  for (unsigned c = 0; c < 256; ++c) table.columns[ansi_char_table_t::kIdentity][c] = static_cast<std::uint8_t>(c);
  return table;
}

}  // namespace

constinit ansi_char_table_t ansi_char_table = identityOnly();

namespace {

// Load-time step: the case columns come from the C library as it answers at
// load, so they are filled dynamically.
const bool kCaseColumnsFilled = [] {
  for (int c = 0; c < 256; ++c) {
    ansi_char_table.columns[ansi_char_table_t::kLower][c] = static_cast<std::uint8_t>(std::tolower(c));
    ansi_char_table.columns[ansi_char_table_t::kUpper][c] = static_cast<std::uint8_t>(std::toupper(c));
  }
  return true;
}();

}  // namespace

}  // namespace kvl

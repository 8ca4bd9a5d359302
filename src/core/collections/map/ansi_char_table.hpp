// Process-wide byte translation table with three columns of 256 entries:
// column 0 holds tolower(c), column 1 toupper(c), column 2 c itself, for
// every byte value c.
//
// Column 2 is constant-initialised, so the key order of the string-keyed
// map can use it from any static initialiser; columns 0 and 1 are filled
// with the C library's answers when the library is loaded. Nothing writes the
// table afterwards: reading it is safe from any thread.
#pragma once

#include <cstdint>

namespace kvl {

struct ansi_char_table_t {
  enum Column : unsigned { kLower = 0, kUpper = 1, kIdentity = 2 };

  std::uint8_t columns[3][256];

  std::uint8_t identity(std::uint8_t c) const noexcept { return columns[kIdentity][c]; }
};

extern ansi_char_table_t ansi_char_table;

}  // namespace kvl

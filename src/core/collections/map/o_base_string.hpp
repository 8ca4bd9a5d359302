// o_base_string: a length-prefixed byte string laid over persisted bytes:
// the length n as a plain u32 packed integer (1 byte below 128, 2 below
// 16384, ...), then the n bytes, no terminator.
//
// comp_t orders strings byte by byte, each byte taken as unsigned through the
// identity column of ansi_char_table; at the first differing byte the smaller
// byte goes first, and a proper prefix goes before the longer string.
//
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/serialization/safe_buf_t.hpp"

namespace kvl {

struct o_base_string {
  // Stored size of text: the packed length and the bytes. A text of 2^32
  // bytes or more throws InternalException "Byte string too long: <size>".
  static std::size_t sizeOf(std::string_view text);
  // Writes text at `at` (sized by sizeOf); returns one past the last byte.
  static std::byte* write(std::byte* at, std::string_view text);
  // Reads a stored string through a guarded cursor, advancing it past the
  // string; a string running past the cursor's end calls its overflow
  // callable. The view points into the cursor's bytes.
  static std::string_view read(safe_buf_t& buf);

  struct comp_t {
    // The identity column maps every byte to itself and is never written,
    // so the order is memcmp's over unsigned bytes with a proper prefix
    // first: std::string_view's compare (char_traits<char> compares bytes
    // as unsigned char). Inline: a string-keyed descent compares at every
    // level, and a byte loop through the table cost several times this.
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a.compare(b) < 0; }
    // The same order as one comparison: below 0 when a goes first, 0 when
    // equal, above 0 when b goes first.
    static int order(std::string_view a, std::string_view b) noexcept { return a.compare(b); }
  };
};

}  // namespace kvl

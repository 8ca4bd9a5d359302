/*
 * Sizes, writes and reads strings stored behind a packed length; a writer reserves sizeOf bytes
 * first, as write gets no end pointer.
 */
#include "core/collections/map/o_base_string.hpp"

#include <algorithm>
#include <cstdint>

#include "core/serialization/packed_int.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

using packed_length = o_packed_int<std::uint32_t, 0>;

}  // namespace

std::size_t o_base_string::sizeOf(std::string_view text) {
  // Checked before the cast below, which would turn a size of 2^32 + 5 into 5.
  if (text.size() > UINT32_MAX) THROWF(InternalException) << "Byte string too long: " << text.size();
  return packed_length::sizeOf(static_cast<std::uint32_t>(text.size())) + text.size();
}

std::byte* o_base_string::write(std::byte* at, std::string_view text) {
  return serial::writeLengthPrefixed(at, text);
}

std::string_view o_base_string::read(safe_buf_t& buf) {
  const std::byte* at = buf.position();
  // Moves the cursor past the length under its bounds check; this must precede value(), which
  // decodes from the bare pointer.
  packed_length::safeSizeOf(buf);
  const std::uint32_t length = packed_length::value(at);
  const std::byte* bytes = buf.advance(length);
  return std::string_view(reinterpret_cast<const char*>(bytes), length);
}

}  // namespace kvl

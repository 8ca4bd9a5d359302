// Reading the packed integers (o_packed_int) of stored data that is not
// trusted: a varint that runs past the end of its bytes, or beyond the
// largest length of its type, is corrupt data and goes to the decoding-error
// handler (Settings) instead of being read past its buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/serialization/packed_int.hpp"
#include "core/storage/ChangeLog.hpp"

namespace kvl {

// The varint at bytes[pos]; pos moves past it. `end` bounds the bytes.
template <typename T>
T readBoundedVarint(const std::byte* bytes, std::size_t& pos, std::size_t end) {
  constexpr std::size_t kMax = o_packed_int<T, 0>::kMaxSize;
  std::size_t length = 0;
  for (;;) {
    if (pos + length >= end || length >= kMax) corruptDataDetected();
    if ((std::to_integer<std::uint8_t>(bytes[pos + length]) & 0x80) == 0) break;
    ++length;
  }
  const T value = o_packed_int<T, 0>::value(bytes + pos);
  pos += length + 1;
  return value;
}

}  // namespace kvl

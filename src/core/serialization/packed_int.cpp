/*
 * Implements the checked side of the packed integer and the byte strings built on it. Measuring
 * looks only at the continue bits and yields the encoded length, which callers use to step to the
 * bytes that follow. The string writers put the length first and the bytes directly behind it, and
 * rely on the caller for buffer space.
 */
#include "core/serialization/packed_int.hpp"

#include <cstring>
#include <limits>

#include "core/utils/Exception.hpp"

namespace kvl {

template <typename T, int N>
void o_packed_int<T, N>::write(std::byte*& at, T value, const std::byte* end) {
  const std::size_t length = sizeOf(value);
  // The pointer order is tested first, since a negative distance cast to size_t would look like
  // ample room.
  if (at > end || static_cast<std::size_t>(end - at) < length) {
    THROWF(InternalException) << "packed_int overflow";
  }
  at = encode(at, value);
}

template <typename T, int N>
std::size_t o_packed_int<T, N>::safeSizeOf(const std::byte* at) {
  std::size_t i = 0;
  while (i < kMaxSize && (std::to_integer<std::uint8_t>(at[i]) & kContinue)) ++i;
  // A u32 has at most 5 bytes: if the fifth has bit 7 clear, i stops at 4 and the length is 5; if
  // it is set, i reaches 5 and this throws.
  if (i == kMaxSize) THROWF(InternalException) << "bad data";
  return i + 1;
}

template <typename T, int N>
std::size_t o_packed_int<T, N>::safeSizeOf(safe_buf_t& buf) {
  std::size_t i = 0;
  while (i < kMaxSize && (std::to_integer<std::uint8_t>(*buf.advance(1)) & kContinue)) ++i;
  if (i == kMaxSize) THROWF(InternalException) << "bad data";
  return i + 1;
}

template <typename T, int N>
T o_packed_int<T, N>::decodeNullable(const std::byte* at) {
  // Only a first byte of 7F means null; the value 127 is stored as 80 7F and passes.
  if (*at == kNullByte) THROWF(InternalException) << "packed_int unable to decode null";
  return value(at);
}

template class o_packed_int<std::uint32_t, 0>;
template class o_packed_int<std::uint32_t, 1>;
template class o_packed_int<std::uint64_t, 0>;

namespace serial {

namespace {

std::uint32_t checkedLength(std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    THROWF(InternalException) << "Byte string too long: " << size;
  }
  return static_cast<std::uint32_t>(size);
}

}  // namespace

std::byte* writePackedInt(std::byte* buf, std::uint32_t value) noexcept {
  return o_packed_int<std::uint32_t, 0>::encode(buf, value);
}

std::byte* writeLengthPrefixed(std::byte* buf, std::span<const std::byte> bytes) {
  // The length check runs before encode, so a string that is too long throws with the buffer
  // untouched.
  buf = o_packed_int<std::uint32_t, 0>::encode(buf, checkedLength(bytes.size()));
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
  return buf + bytes.size();
}

std::byte* writeLengthPrefixed(std::byte* buf, std::string_view text) {
  return writeLengthPrefixed(buf, std::as_bytes(std::span(text.data(), text.size())));
}

std::size_t lengthPrefixedSize(const std::byte* at) {
  return o_packed_int<std::uint32_t, 0>::safeSizeOf(at) + o_packed_int<std::uint32_t, 0>::value(at);
}

std::size_t writeNullableString(std::byte* buf, const char* text) {
  using Nullable = o_packed_int<std::uint32_t, 1>;
  if (!text) {
    *buf = Nullable::kNullByte;
    return 1;
  }
  // A 127-byte text takes 129 bytes, as its nullable length needs two.
  const std::uint32_t length = checkedLength(std::strlen(text));
  std::byte* bytes = Nullable::encode(buf, length);
  std::memcpy(bytes, text, length);
  return static_cast<std::size_t>(bytes - buf) + length;
}

}  // namespace serial
}  // namespace kvl

// o_packed_int<T, N>: the one variable-length unsigned integer of every
// persisted format (prefix files, serialized queries, object-id texts), and
// the byte strings built on it.
//
// Format, plain form (N = 0):
//   the value is cut into 7-bit groups, most significant group first, one
//   group in the low 7 bits of each byte; bit 7 (0x80) is set on every byte
//   but the last. Length L = 1 below 128, else the smallest L with
//   value < 2^(7L): at most 5 bytes for a u32, 10 for a u64.
//     0 -> 00    127 -> 7F    128 -> 81 00    300 -> 82 2C    16384 -> 81 80 00
// Nullable form (N = 1, u32 only): null is the lone byte 7F, so the value
//   127 is written 80 7F (which the ordinary rule decodes to 127); every
//   other value has its plain bytes.
// Length-prefixed byte string: plain u32 packed length n, then n bytes.
// Nullable byte string: nullable u32 packed length, then the bytes unless null.
//
// Instances: <uint32_t, 0>, <uint32_t, 1>, <uint64_t, 0>.
//
// The integers are read in place in mapped pages: nothing here allocates,
// and decoding and measuring touch only the integer's own bytes (value()
// stops after the maximum length even on damaged data). Callers check data
// they do not trust with safeSizeOf before decoding it. Stateless: safe on
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "core/serialization/safe_buf_t.hpp"

namespace kvl {

template <typename T, int N>
class o_packed_int {
  static_assert(std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>);
  static_assert(N == 0 || (N == 1 && std::is_same_v<T, std::uint32_t>));

public:
  static constexpr std::size_t kMaxSize = (sizeof(T) * 8 + 6) / 7;
  static constexpr std::uint8_t kContinue = 0x80;
  // The lone byte of a null nullable integer.
  static constexpr std::byte kNullByte{0x7F};

  // Encoded length of value.
  static constexpr std::size_t sizeOf(T value) noexcept {
    if constexpr (N == 1) {
      if (value == 0x7F) return 2;
    }
    std::size_t length = 1;
    while (length < kMaxSize && (value >> (7 * length)) != 0) ++length;
    return length;
  }

  // Writes value at `at` without a bound check; returns one past the last
  // byte written.
  static std::byte* encode(std::byte* at, T value) noexcept {
    const std::size_t length = sizeOf(value);
    at[length - 1] = static_cast<std::byte>(value & 0x7F);
    for (std::size_t i = length - 1; i-- > 0;) {
      value >>= 7;
      at[i] = static_cast<std::byte>((value & 0x7F) | kContinue);
    }
    return at + length;
  }

  // Bounded write: advances `at` over the written bytes. When the encoding
  // would pass `end`, throws InternalException "packed_int overflow" having
  // written nothing. Ending exactly at `end` is allowed.
  static void write(std::byte*& at, T value, const std::byte* end);

  // The decoded value (no checks; see the file comment).
  static T value(const std::byte* at) noexcept {
    T result = 0;
    for (std::size_t i = 1; i < kMaxSize; ++i, ++at) {
      const auto byte = std::to_integer<std::uint8_t>(*at);
      if (!(byte & kContinue)) return result | byte;
      result = static_cast<T>((result | (byte & 0x7F)) << 7);
    }
    return result | (std::to_integer<std::uint8_t>(*at) & 0x7F);
  }

  // Bytes up to and including the first byte with bit 7 clear.
  // InternalException "bad data" when the maximum length has bit 7 set.
  static std::size_t safeSizeOf(const std::byte* at);

  // The same measured through a guarded cursor, which is advanced over the
  // integer; running past its end calls the cursor's overflow callable
  // before any byte there is read.
  static std::size_t safeSizeOf(safe_buf_t& buf);

  // Nullable form: true when the integer is null.
  static bool isNull(const std::byte* at) noexcept
    requires(N == 1)
  {
    return *at == kNullByte;
  }

  // The value of a nullable integer; InternalException
  // "packed_int unable to decode null" for a null one.
  static T decodeNullable(const std::byte* at);
};

extern template class o_packed_int<std::uint32_t, 0>;
extern template class o_packed_int<std::uint32_t, 1>;
extern template class o_packed_int<std::uint64_t, 0>;

namespace serial {

// Writes the plain packed value without a bound check; returns one past the
// last byte written.
std::byte* writePackedInt(std::byte* buf, std::uint32_t value) noexcept;

// Writes a length-prefixed byte string (no bound check: the caller sized the
// buffer as o_packed_int<uint32_t,0>::sizeOf(n) + n); returns one past the
// last byte written. InternalException for a string of 2^32 bytes or more.
std::byte* writeLengthPrefixed(std::byte* buf, std::span<const std::byte> bytes);
std::byte* writeLengthPrefixed(std::byte* buf, std::string_view text);

// Size of the length-prefixed byte string at `at`, its packed length included.
std::size_t lengthPrefixedSize(const std::byte* at);

// Writes a nullable byte string: the lone byte 7F for a null text, else the
// nullable length and the bytes without the terminating zero. Returns the
// number of bytes written.
std::size_t writeNullableString(std::byte* buf, const char* text);

}  // namespace serial
}  // namespace kvl

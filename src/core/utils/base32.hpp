// Base32 text of bytes: the RFC 4648 alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567",
// most significant bit first, without the trailing fill characters. Object
// ids and query UUIDs are written this way.
//
// Neither function fails: the encoder accepts any bytes, and the decoder ends
// the text at the first character outside the alphabet (lower-case letters
// and the fill character "=" included). Both are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvl {

// Writes the text of `length` bytes at `data`, then a zero byte, into `text`,
// which must hold ceil(8 * length / 5) + 1 characters; returns the number of
// characters written before the zero. Groups of 5 bytes give 8 characters; a
// final group of 1, 2, 3 or 4 bytes gives 2, 4, 5 or 7, its missing low bits
// taken as zero. A null `data` or a length of 0 writes only the zero byte and
// returns 0.
std::size_t base32Encode(const void* data, std::size_t length, char* text) noexcept;

// Decodes the zero-terminated `text` into `out` and returns the number of
// bytes written, never more than `capacity`.
//
// A null or empty text returns 0 and writes nothing. Otherwise every valid
// character adds its 5 bits, and a new output byte (starting at zero) is begun
// whenever the current one is full, except after the last character of the
// text. The count therefore includes a final partly filled byte: 5 bytes per 8
// characters, and for a final group of k characters floor(5k / 8) + 1 more,
// the last of which holds the leftover low bits (zero for text made by
// base32Encode). A text whose first character is invalid gives one zero byte.
//
// When the result needs more than `capacity` bytes, decoding stops at the
// capacity: `out` holds the first `capacity` bytes of the full result and the
// return value is `capacity`. A caller that must reject over-long text gives
// room for one byte more than the longest result it accepts.
std::size_t base32Decode(const char* text, std::uint8_t* out, std::size_t capacity) noexcept;

}  // namespace kvl

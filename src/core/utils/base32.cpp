/*
 * Converts bytes to base32 text and back without allocating; the caller supplies the output
 * buffers. The encoder collects bytes in a shift buffer and takes 5 bits at a time from its top.
 * The decoder looks each character up in a table built at compile time and sets the output bits
 * one by one.
 */
#include "core/utils/base32.hpp"

#include <array>

namespace kvl {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr int kInvalid = -1;

constexpr std::array<int, 256> makeDecodeTable() {
  std::array<int, 256> table{};
  table.fill(kInvalid);
  for (int i = 0; i < 32; ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = i;
  }
  return table;
}

constexpr std::array<int, 256> kDecodeTable = makeDecodeTable();

}  // namespace

std::size_t base32Encode(const void* data, std::size_t length, char* text) noexcept {
  std::size_t written = 0;
  if (data != nullptr) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Bits not yet written, kept in the low `pending` bits of `buffer`.
    std::uint32_t buffer = 0;
    int pending = 0;
    for (std::size_t i = 0; i < length; ++i) {
      buffer = (buffer << 8) | bytes[i];
      pending += 8;
      while (pending >= 5) {
        pending -= 5;
        text[written++] = kAlphabet[(buffer >> pending) & 0x1f];
      }
    }
    if (pending > 0) {
      // The leftover bits move to the top of a last 5-bit group: the byte 0xff gives 31, then its
      // remaining 111 becomes 11100, so the text is "74".
      text[written++] = kAlphabet[(buffer << (5 - pending)) & 0x1f];
    }
  }
  text[written] = '\0';
  return written;
}

std::size_t base32Decode(const char* text, std::uint8_t* out, std::size_t capacity) noexcept {
  if (text == nullptr || *text == '\0' || capacity == 0) {
    return 0;
  }
  std::size_t count = 1;
  out[0] = 0;
  int used = 0;  // bits filled in out[count - 1]
  for (const char* p = text; *p != '\0'; ++p) {
    const int value = kDecodeTable[static_cast<unsigned char>(*p)];
    if (value == kInvalid) {
      break;
    }
    for (int bit = 4; bit >= 0; --bit) {
      out[count - 1] |= static_cast<std::uint8_t>(((value >> bit) & 1) << (7 - used));
      if (++used < 8) {
        continue;
      }
      // Leaving here keeps `used` at 8, which is harmless because the outer loop ends too. Eight
      // characters thus give 5 bytes, not 6.
      if (bit == 0 && p[1] == '\0') {
        break;  // the text ends on a byte boundary: no byte to begin
      }
      if (count == capacity) {
        return count;
      }
      out[count++] = 0;
      used = 0;
    }
  }
  return count;
}

}  // namespace kvl

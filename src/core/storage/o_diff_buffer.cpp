#include "core/storage/o_diff_buffer.hpp"

#include <cstring>

#include "core/serialization/packed_int.hpp"
#include "core/serialization/safe_buf_t.hpp"
#include "core/storage/BoundedVarint.hpp"
#include "core/utils/Exception.hpp"
#include "core/memory/Settings.hpp"

namespace kvl {
namespace {

using Varint = o_packed_int<std::uint32_t, 0>;

constexpr std::size_t kSizeField = 2;
constexpr std::size_t kMaxBufferSize = 0xffff;

[[noreturn]] void corrupt() {
  THROWF(IOException) << "o_diff_buffer::apply: corrupt diff data";
  __builtin_unreachable();
}

// Data running past the buffer goes to the decode-error handler. The cursor
// reads on when its callable returns, so the buffer is refused here as well
// should the handler ever return.
const safe_buf_t::OnOverflow& onOverflow() {
  static const safe_buf_t::OnOverflow handler = [] {
    Settings::m_decode_error_callback();
    corrupt();
  };
  return handler;
}

// A damaged varint (past the buffer, or longer than a u32 takes) goes to
// the decode-error handler as well.
[[gnu::noinline]] std::uint32_t readLongLength(safe_buf_t& buf) {
  std::size_t length = 0;
  const std::uint32_t value = readBoundedVarint<std::uint32_t>(buf.position(), length, buf.remaining());
  buf.advance(length);
  return value;
}

// A diff of a page is hundreds of runs, nearly all shorter than 128 bytes:
// their length is one byte with bit 7 clear, read here without the general
// decoder.
inline std::uint32_t readLength(safe_buf_t& buf) {
  if (buf.remaining() != 0) {
    const auto first = std::to_integer<std::uint8_t>(*buf.position());
    if ((first & 0x80) == 0) {
      buf.advance(1);
      return first;
    }
  }
  return readLongLength(buf);
}

}  // namespace

std::size_t o_diff_buffer::measure(const std::vector<std::uint16_t>& lengths) {
  std::size_t size = kSizeField;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    size += Varint::sizeOf(lengths[i]);
    if (i % 2 == 0) size += lengths[i];  // a changed run carries its bytes
  }
  return size;
}

o_diff_buffer::o_diff_buffer(const void* new_image, const std::vector<std::uint16_t>& lengths) {
  const std::size_t size = measure(lengths);
  if (size > kMaxBufferSize) {
    THROWF(InternalException) << "o_diff_buffer: diff too large: " << size;
  }
  m_size[0] = static_cast<std::uint8_t>(size & 0xff);
  m_size[1] = static_cast<std::uint8_t>(size >> 8);
  std::byte* at = reinterpret_cast<std::byte*>(this) + kSizeField;
  const auto* image = static_cast<const std::byte*>(new_image);
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    at = Varint::encode(at, lengths[i]);
    if (i % 2 == 0) {
      std::memcpy(at, image, lengths[i]);
      at += lengths[i];
    }
    image += lengths[i];
  }
}

std::size_t o_diff_buffer::sizeOf() const {
  return static_cast<std::size_t>(m_size[0]) | static_cast<std::size_t>(m_size[1]) << 8;
}

void o_diff_buffer::apply(void* begin, void* end) const {
  auto* q = static_cast<std::byte*>(begin);
  auto* const page_end = static_cast<std::byte*>(end);
  const auto* start = reinterpret_cast<const std::byte*>(this);
  const std::size_t size = sizeOf();
  if (size < kSizeField) {
    onOverflow()();
  }
  safe_buf_t buf(&onOverflow(), start + kSizeField, start + size);
  // Lengths come from the file: every one is checked against what is left of
  // the page (writes) and of the buffer (reads) before it is used.
  for (;;) {
    const std::uint32_t changed = readLength(buf);
    if (changed > 0) {
      if (changed > static_cast<std::size_t>(page_end - q)) corrupt();
      std::memcpy(q, buf.advance(changed), changed);
      q += changed;
    }
    if (buf.remaining() == 0) return;
    const std::uint32_t unchanged = readLength(buf);
    if (unchanged > static_cast<std::size_t>(page_end - q)) corrupt();
    q += unchanged;
    if (changed == 0 && unchanged == 0) {
      std::memset(q, 0, static_cast<std::size_t>(page_end - q));
    }
  }
}

}  // namespace kvl

// o_diff_buffer: one page's encoded diff, as stored inside diff pages.
//
// File format (byte-aligned; the size field is little-endian):
//
//   u16     total size of the buffer in bytes, these two bytes included
//   then, for each changed run of the diff lengths (core/memory/cache/diff_utils):
//   varint  changed length n
//   n bytes the new page image at the current position
//   varint  unchanged length m (omitted after the last changed run)
//
// Varints are packed integers (7-bit groups, most significant first, 0x80 on
// every byte but the last). The pair n = 0, m = 0 fills the rest of the page
// with zero bytes and leaves the position where it is: a diff against an
// all-zero base starts with it.
//
// The record is overlaid on memory the caller owns: construct it with
// placement new at a spot that has measure(lengths) bytes. apply() reads
// exactly sizeOf() bytes from the record's start and writes only inside the
// page it is given; a damaged buffer is refused with an exception (page bytes
// written before the damage was found are then left as they are).
//
// Thread safety: works only on the buffers it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvl {

class o_diff_buffer {
public:
  // Bytes a buffer of these lengths takes, size field included.
  static std::size_t measure(const std::vector<std::uint16_t>& lengths);

  // Writes the buffer for a page image and its diff lengths (an odd count:
  // changed, unchanged, ..., changed). Throws InternalException when the
  // buffer would not fit its u16 size field.
  o_diff_buffer(const void* new_image, const std::vector<std::uint16_t>& lengths);

  o_diff_buffer(const o_diff_buffer&) = delete;
  o_diff_buffer& operator=(const o_diff_buffer&) = delete;

  // The total size stored in the buffer.
  std::size_t sizeOf() const;

  // Whether the buffer begins with the pair n = 0, m = 0: apply then fills
  // the whole page with zero bytes before it writes anything else, so the
  // page's bytes before apply do not matter.
  bool clearsPageFirst() const noexcept;

  // Replays the buffer onto the page bytes [begin, end). A buffer that
  // clearsPageFirst() writes every byte of the page once, in order (no clear
  // of the whole page first): on damage the bytes not reached yet keep what
  // they held. Throws IOException
  // "o_diff_buffer::apply: corrupt diff data" when it would write outside the
  // page; data that runs past the buffer's end goes to the decode-error
  // handler of Settings.
  void apply(void* begin, void* end) const;

private:
  std::uint8_t m_size[2];
};

}  // namespace kvl

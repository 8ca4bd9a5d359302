/*
 * Encodes an ascending list of offsets into a byte string and answers queries on those bytes
 * without unpacking them. Writing takes two passes over the same grouping: measure sizes the
 * groups and the leading total, then write repeats the grouping and emits the bytes. Readers first
 * bound the index by its total, then hop from group header to group header, using that bound as
 * the limit. Lookup and iteration hold no decoded state, so group headers are parsed again on each
 * call. Malformed widths, counts and ranges are refused by throwing.
 */
#include "object_model/object/o_packed_offset_index.hpp"

#include <cassert>

#include "core/serialization/packed_int.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/tuple/o_tuple_item.hpp"

namespace kvl::object_model {

using packed::pastEnd;
using packed::readVarint;
using packed::requireWithin;
using packed::vsize;
using packed::writeVarint;

namespace {

constexpr std::uint8_t kMaxWidth = 10;

// Largest value that fits in the given number of 7-bit groups: width 1 gives 127, width 2 gives
// 16383, width 9 gives 2^63 - 1. Width 10 needs its own case because a shift by 70 is undefined on
// 64 bits.
std::uint64_t maskOf(std::uint8_t width) noexcept {
  return width >= kMaxWidth ? ~std::uint64_t{0} : (std::uint64_t{1} << (7 * width)) - 1;
}

// The next group of an ascending list: the run of offsets not above the
// mask of the first one's width.
const std::uint64_t* groupEnd(const std::uint64_t* begin, const std::uint64_t* end) {
  const std::uint64_t mask = maskOf(checkedPackedSize(packedSizeOf(*begin)));
  // Only the upper bound is tested, so the input must ascend. For 300, 5 the mask is 16383 and 5
  // would join the two-byte group, where a lookup, which expects 5 in a one-byte group, could not
  // find it.
  const std::uint64_t* at = begin + 1;
  while (at != end && *at <= mask) ++at;
  return at;
}

std::uint64_t groupBytes(std::uint8_t width, std::uint64_t count) {
  return vsize(width) + vsize(checkedUint32(count, "Offset index group count")) + width * count;
}

// Element bytes: 7-bit groups, most significant first, 0x80 on all but the last.
void writeElement(std::byte* at, std::uint8_t width, std::uint64_t value) noexcept {
  for (std::uint8_t i = 0; i < width; ++i) {
    // At width 2 the value 300 is cut at shifts 7 and 0 into 2 and 44, stored as 82 2C in hex. At
    // width 10 the first shift is 63, so the first byte carries bit 63 alone.
    const unsigned shift = 7U * (width - 1U - i);
    const auto bits = static_cast<std::uint8_t>(shift >= 64 ? 0 : (value >> shift) & 0x7F);
    at[i] = static_cast<std::byte>(i + 1 < width ? bits | 0x80 : bits);
  }
}

std::uint64_t readElement(const std::byte* at, std::uint8_t width) noexcept {
  std::uint64_t value = 0;
  // The width decides where the element ends; the continuation bits are masked off and not
  // checked.
  for (std::uint8_t i = 0; i < width; ++i) value = (value << 7) | (std::to_integer<std::uint8_t>(at[i]) & 0x7F);
  return value;
}

struct GroupHead {
  std::uint8_t width;
  std::uint32_t count;
  const std::byte* elements;
};

// The group's header, and its elements checked to lie before limit.
GroupHead readGroup(const std::byte* group, const std::byte* limit) {
  const std::byte* at = group;
  const std::uint32_t width = readVarint(at, limit);
  // The width is checked before the product below is formed: at most 10 times a 32-bit count
  // cannot overflow 64 bits, so the range check sees the true byte length.
  const std::uint8_t w = checkedPackedSize(width);
  const std::uint32_t count = readVarint(at, limit);
  requireWithin(at, std::uint64_t{w} * count, limit);
  return {w, count, at};
}

}  // namespace

std::uint8_t packedSizeOf(std::uint64_t value) noexcept {
  return static_cast<std::uint8_t>(o_packed_int<std::uint64_t, 0>::sizeOf(value));
}

// Takes 64 bits so that a width such as 257 is refused instead of being narrowed to 1.
std::uint8_t checkedPackedSize(std::uint64_t width) {
  if (width < 1 || width > kMaxWidth) THROWF(InternalException) << "Packed offset width is invalid";
  return static_cast<std::uint8_t>(width);
}

std::uint32_t checkedUint32(std::uint64_t value, std::string_view what) {
  if (value > 0xFFFFFFFFULL) THROWF(InternalException) << what << " exceeds uint32 range";
  return static_cast<std::uint32_t>(value);
}

std::uint8_t packedSizeOfGroup(const std::uint64_t* begin, const std::uint64_t* end) {
  if (begin == nullptr || end == nullptr || begin >= end) {
    THROWF(InternalException) << "Offset index group data range is invalid";
  }
  // The first offset speaks for the whole run, which holds for runs cut by groupEnd from ascending
  // input.
  return checkedPackedSize(packedSizeOf(*begin));
}

// --- groups ---

std::uint8_t o_packed_offset_group::width(const std::byte* group, const std::byte* limit) {
  return readGroup(group, limit).width;
}

std::uint32_t o_packed_offset_group::count(const std::byte* group, const std::byte* limit) {
  return readGroup(group, limit).count;
}

std::uint64_t o_packed_offset_group::at(const std::byte* group, const std::byte* limit, std::uint32_t index) {
  const GroupHead head = readGroup(group, limit);
  if (index >= head.count) THROWF(InternalException) << "Offset index group element is out of range";
  // The fixed width gives direct access: element 3 of a two-byte group starts 6 bytes after the
  // header.
  return readElement(head.elements + std::uint64_t{index} * head.width, head.width);
}

bool o_packed_offset_group::contains(const std::byte* group, const std::byte* limit, std::uint64_t offset) {
  const GroupHead head = readGroup(group, limit);
  // All elements of a written group share one packed size, so an offset of another size cannot be
  // here.
  if (head.width != checkedPackedSize(packedSizeOf(offset))) return false;
  std::uint32_t low = 0;
  std::uint32_t high = head.count;
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    if (readElement(head.elements + std::uint64_t{mid} * head.width, head.width) < offset) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  // The search leaves low at the first element not below the offset. It equals the count when
  // every element is smaller or the group is empty, so it is tested before the read.
  return low < head.count && readElement(head.elements + std::uint64_t{low} * head.width, head.width) == offset;
}

std::uint64_t o_packed_offset_group::sizeOf(const std::byte* group, const std::byte* limit) {
  const GroupHead head = readGroup(group, limit);
  // The header length comes from where parsing stopped. It is at least two bytes, so a walk that
  // advances by this size moves forward even over an empty group.
  return static_cast<std::uint64_t>(head.elements - group) + std::uint64_t{head.width} * head.count;
}

// --- index ---

std::uint64_t o_packed_offset_index::measure(std::span<const std::uint64_t> offsets) {
  std::uint64_t groups = 0;
  const std::uint64_t* end = offsets.data() + offsets.size();
  for (const std::uint64_t* at = offsets.data(); at != end;) {
    const std::uint64_t* next = groupEnd(at, end);
    groups += groupBytes(packedSizeOfGroup(at, next), static_cast<std::uint64_t>(next - at));
    at = next;
  }
  const std::uint32_t g = checkedUint32(groups, "Offset index size");
  std::uint64_t total = g + vsize(g);
  // The total counts its own varint, whose length depends on the total, so the sum is repeated
  // until it settles. With 126 group bytes the total is 127 at once; with 127 the first guess of
  // 128 needs a two-byte varint, which makes it 129. No groups give 1.
  for (;;) {
    const std::uint64_t next = g + vsize(checkedUint32(total, "Offset index size"));
    if (next == total) return total;
    total = next;
  }
}

std::byte* o_packed_offset_index::write(std::byte* dest, std::span<const std::uint64_t> offsets) {
  // The narrowing loses nothing, since measure has already refused a total above 32 bits.
  const auto total = static_cast<std::uint32_t>(measure(offsets));
  std::byte* out = writeVarint(dest, total);
  const std::uint64_t* end = offsets.data() + offsets.size();
  for (const std::uint64_t* at = offsets.data(); at != end;) {
    const std::uint64_t* next = groupEnd(at, end);
    const std::uint8_t width = packedSizeOfGroup(at, next);
    const std::uint32_t count = checkedUint32(static_cast<std::uint64_t>(next - at), "Offset index group count");
    out = writeVarint(writeVarint(out, width), count);
    for (; at != next; ++at) {
      checkedPackedSize(width);
      assert(packedSizeOf(*at) == width);
      writeElement(out, width, *at);
      out += width;
    }
  }
  assert(out == dest + total);
  return out;
}

std::uint32_t o_packed_offset_index::total(const std::byte* index, const std::byte* limit) {
  const std::byte* at = index;
  const std::uint32_t t = readVarint(at, limit);
  // A total smaller than its own varint, such as 0, would put the end of the index before its
  // first group.
  if (t < static_cast<std::uint64_t>(at - index)) pastEnd();
  requireWithin(index, t, limit);
  return t;
}

bool o_packed_offset_index::contains(const std::byte* index, const std::byte* limit, std::uint64_t offset) {
  const std::uint32_t t = total(index, limit);
  if (t == vsize(t)) return false;
  const std::byte* end = index + t;
  const std::uint8_t d = checkedPackedSize(packedSizeOf(offset));
  for (const std::byte* group = index + vsize(t); group < end; group += o_packed_offset_group::sizeOf(group, end)) {
    const std::uint8_t w = o_packed_offset_group::width(group, end);
    // Widths ascend from group to group, so once a wider one appears no later group can hold the
    // offset.
    if (w > d) return false;
    // One group holds all offsets of a width, so its answer is final.
    if (w == d) return o_packed_offset_group::contains(group, end, offset);
  }
  return false;
}

std::uint64_t o_packed_offset_index::size(const std::byte* index, const std::byte* limit) {
  const std::uint32_t t = total(index, limit);
  const std::byte* end = index + t;
  std::uint64_t n = 0;
  for (const std::byte* group = index + vsize(t); group < end; group += o_packed_offset_group::sizeOf(group, end)) {
    // Counts come from the headers alone and are summed in 64 bits, as each group may hold up to a
    // 32-bit count.
    n += o_packed_offset_group::count(group, end);
  }
  return n;
}

o_packed_offset_index::const_iterator::const_iterator(const std::byte* group, const std::byte* end,
                                                      std::uint32_t element)
    : m_group(group), m_end(end), m_element(element) {
  skipEmpty();
}

// Keeps the iterator's invariant: it stands on a group with elements, or exactly at the end with
// element 0. Hence an index of only empty groups has begin equal to end.
void o_packed_offset_index::const_iterator::skipEmpty() {
  while (m_group < m_end && o_packed_offset_group::count(m_group, m_end) == 0) {
    m_group += o_packed_offset_group::sizeOf(m_group, m_end);
  }
  if (m_group >= m_end) {
    m_group = m_end;
    m_element = 0;
  }
}

bool o_packed_offset_index::const_iterator::operator!=(const const_iterator& other) const noexcept {
  // The element number counts only inside a group; at the end, position alone decides.
  return m_group != other.m_group || (m_group != m_end && m_element != other.m_element);
}

std::uint64_t o_packed_offset_index::const_iterator::operator*() const {
  return o_packed_offset_group::at(m_group, m_end, m_element);
}

o_packed_offset_index::const_iterator& o_packed_offset_index::const_iterator::operator++() {
  if (++m_element >= o_packed_offset_group::count(m_group, m_end)) {
    m_group += o_packed_offset_group::sizeOf(m_group, m_end);
    m_element = 0;
    skipEmpty();
  }
  return *this;
}

o_packed_offset_index::const_iterator o_packed_offset_index::begin(const std::byte* index, const std::byte* limit) {
  const std::uint32_t t = total(index, limit);
  return const_iterator(index + vsize(t), index + t, 0);
}

o_packed_offset_index::const_iterator o_packed_offset_index::end(const std::byte* index, const std::byte* limit) {
  const std::uint32_t t = total(index, limit);
  return const_iterator(index + t, index + t, 0);
}

}  // namespace kvl::object_model

// o_ref_counter<T, N>: two reference counters packed into a fixed area of N
// bytes, and the counter unit that heads every reference-counted record.
//
// Counter area (persisted): two plain packed integers (o_packed_int<T, 0>)
// back to back, the first at byte 0, the second right after the first one's
// last byte. Bytes after the second counter up to the end of the area carry
// no meaning (they may hold stale values). Both counters must fit together:
// with N = 6, two counters below 128 take 2 bytes, and a first counter up to
// 2^28 - 1 (4 bytes) leaves room for a second one below 16384 (2 bytes).
// In object headers the first counter counts tag references, the second
// object references.
//
// Counter unit (persisted, 2 + N bytes): a u16 written as 0, then the counter
// area. Records place it at their offset 2, after their u16 version; with
// N = 6 the common record header is 12 bytes (version, unit, header word).
//
//   offset  0   1   2     3     4..7
//           00  00  first second (stale)      <- fresh unit: 00 00 00 00 ....
//
// Instance: o_ref_counter<unsigned int, 6>. All operations work on raw bytes
// (the area or the unit may lie anywhere in a mapped page); they never read
// or write outside the area and write nothing when they throw. The caller
// serialises access to one unit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvl {

template <typename T, std::size_t N>
class o_ref_counter {
public:
  static constexpr std::size_t kAreaSize = N;
  static constexpr std::size_t kUnitSize = 2 + N;

  // The counter area of a counter unit.
  static std::byte* area(std::byte* unit) noexcept { return unit + 2; }
  static const std::byte* area(const std::byte* unit) noexcept { return unit + 2; }

  // Writes the u16 0 and both counters 0 (one byte 00 each); the unit's last
  // N - 2 bytes are left as they were.
  static void init(std::byte* unit);

  // The counters. InternalException "bad data" when a counter does not end
  // inside the area (damaged data).
  static T getFirst(const std::byte* area);
  static T getSecond(const std::byte* area);
  // The same in two steps, for a reader that may not need the second: the
  // first counter and its length, then the second one after that length
  // (the first is not measured again).
  static T getFirst(const std::byte* area, std::size_t& firstLength);
  static T getSecondAfter(const std::byte* area, std::size_t firstLength);

  // Rewrites the first counter, moving the second one when the first one's
  // length changes. InternalException "ref_counter overflow", with both
  // counters unchanged, when the two would no longer fit.
  static void setFirst(std::byte* area, T value);

  // Rewrites the second counter in place; InternalException
  // "packed_int overflow", with nothing written, when it does not fit.
  static void setSecond(std::byte* area, T value);

private:
  static std::size_t measure(const std::byte* at, const std::byte* end);
};

extern template class o_ref_counter<unsigned int, 6>;

// The counter operations of the object header that act on the counter unit
// alone (the header itself belongs to the object model). Both take the
// start of the unit; tag references are the first counter, object
// references the second.
struct o_object_header {
  using RefCounter = o_ref_counter<unsigned int, 6>;

  // Lowers the tag-reference count (isTag) or the object-reference count by
  // one; true when both counts are 0 afterwards (the record is
  // unreferenced). Lowering a count that is already 0 throws
  // InternalException "ref_counter underflow" and changes nothing.
  static bool decRef(std::byte* unit, bool isTag);

  // True when either count is non-zero.
  static bool hasRefs(const std::byte* unit);
};

}  // namespace kvl

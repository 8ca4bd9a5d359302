/*
 * Reads and updates two variable-length counters that share one small fixed area. The second has
 * no fixed offset, so reaching it means measuring the first, and a change in the first one's
 * length means moving the second. Every read is bounded by the area's end. The object header
 * functions use this pair to lower one count and report whether either reference remains.
 */
#include "core/serialization/ref_counter.hpp"

#include <algorithm>
#include <cstring>

#include "core/serialization/packed_int.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

namespace {
template <typename T>
using Packed = o_packed_int<T, 0>;
}

template <typename T, std::size_t N>
std::size_t o_ref_counter<T, N>::measure(const std::byte* at, const std::byte* end) {
  // The limit is the smaller of the longest encoding and the bytes left. After a 4-byte first
  // counter in a 6-byte area it is 2; with nothing left it is 0, and the call throws without
  // reading.
  const std::size_t limit = std::min<std::size_t>(Packed<T>::kMaxSize, at < end ? end - at : 0);
  std::size_t i = 0;
  while (i < limit && (std::to_integer<std::uint8_t>(at[i]) & Packed<T>::kContinue)) ++i;
  if (i == limit) THROWF(InternalException) << "bad data";
  return i + 1;
}

template <typename T, std::size_t N>
void o_ref_counter<T, N>::init(std::byte* unit) {
  std::memset(unit, 0, 2);
  std::byte* at = area(unit);
  const std::byte* end = at + N;
  // write advances at, so the second zero lands directly behind the first.
  Packed<T>::write(at, 0, end);
  Packed<T>::write(at, 0, end);
}

template <typename T, std::size_t N>
T o_ref_counter<T, N>::getFirst(const std::byte* area) {
  measure(area, area + N);
  return Packed<T>::value(area);
}

template <typename T, std::size_t N>
T o_ref_counter<T, N>::getSecond(const std::byte* area) {
  const std::byte* second = area + measure(area, area + N);
  measure(second, area + N);
  return Packed<T>::value(second);
}

template <typename T, std::size_t N>
T o_ref_counter<T, N>::getFirst(const std::byte* area, std::size_t& firstLength) {
  firstLength = measure(area, area + N);
  return Packed<T>::value(area);
}

template <typename T, std::size_t N>
T o_ref_counter<T, N>::getSecondAfter(const std::byte* area, std::size_t firstLength) {
  const std::byte* second = area + firstLength;
  measure(second, area + N);
  return Packed<T>::value(second);
}

template <typename T, std::size_t N>
void o_ref_counter<T, N>::setFirst(std::byte* area, T value) {
  const std::size_t newLength = Packed<T>::sizeOf(value);
  const std::size_t oldLength = measure(area, area + N);
  if (newLength != oldLength) {
    const std::size_t secondLength = measure(area + oldLength, area + N);
    // Tested before any byte moves, so a throw leaves both counters intact: growing the first to 5
    // bytes beside a 2-byte second needs 7 of 6.
    if (newLength + secondLength > N) THROWF(InternalException) << "ref_counter overflow";
    // The ranges can overlap, hence memmove, and it must run before encode overwrites the second
    // counter. Going from 127 to 128 shifts the second from byte 1 to byte 2.
    std::memmove(area + newLength, area + oldLength, secondLength);
  }
  Packed<T>::encode(area, value);
}

template <typename T, std::size_t N>
void o_ref_counter<T, N>::setSecond(std::byte* area, T value) {
  std::byte* second = area + measure(area, area + N);
  // Nothing follows the second counter, so a shorter value just leaves stale bytes behind it.
  Packed<T>::write(second, value, area + N);
}

template class o_ref_counter<unsigned int, 6>;

bool o_object_header::decRef(std::byte* unit, bool isTag) {
  std::byte* counters = RefCounter::area(unit);
  const unsigned int count = isTag ? RefCounter::getFirst(counters) : RefCounter::getSecond(counters);
  // Without this check the unsigned count would wrap to its maximum on the subtraction.
  if (count == 0) THROWF(InternalException) << "ref_counter underflow";
  if (isTag) {
    RefCounter::setFirst(counters, count - 1);
  } else {
    RefCounter::setSecond(counters, count - 1);
  }
  // Both counters are read again, so dropping the last tag reference still returns false while an
  // object reference remains.
  return !hasRefs(unit);
}

bool o_object_header::hasRefs(const std::byte* unit) {
  const std::byte* counters = RefCounter::area(unit);
  return RefCounter::getFirst(counters) != 0 || RefCounter::getSecond(counters) != 0;
}

}  // namespace kvl

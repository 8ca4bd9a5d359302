/*
 * Reads, measures and writes the two packed tuple images on top of the item functions. Readers
 * decode the leading varints and step from item to item by each item's own size; the self-sized
 * form finds its end from its stored byte count, while the compact form has to walk its items.
 * Writers go the other way: they measure the elements, emit the header, then place each element at
 * a cursor that advances by its measured size. Measured size and written bytes must therefore
 * agree exactly. The builder keeps the only state, a cursor and a count, and needs its appends to
 * match the announced count before finish is called.
 */
#include "object_model/tuple/o_tuple.hpp"

#include "core/utils/Exception.hpp"

namespace kvl::object_model {

using namespace packed;

namespace {

[[noreturn]] void unexpectedCount() {
  THROWF(InternalException) << "Tuple builder received unexpected element count";
  __builtin_unreachable();
}

std::uint32_t checkedU32(std::uint64_t value, const char* what) {
  if (value > 0xFFFFFFFFULL) THROWF(InternalException) << what << " exceeds uint32 range";
  return static_cast<std::uint32_t>(value);
}

std::uint64_t measureElements(std::span<const o_tuple_item::Element> elements) {
  std::uint64_t bytes = 0;
  for (const auto& element : elements) bytes += o_tuple_item::measure(element);
  return bytes;
}

}  // namespace

// --- o_tuple<0> ---

std::uint32_t o_tuple<0>::count(const std::byte* image, const std::byte* limit) {
  return readVarint(image, limit);
}

const std::byte* o_tuple<0>::getDynAfter(const std::byte* image, const std::byte* limit) {
  readVarint(image, limit);
  return image;
}

// readVarint advances the pointer it is given, so one call skips N (in getDynAfter) and this one
// skips B. The parameters are local copies, so the caller's pointer does not move.
const std::byte* o_tuple<0>::itemsBegin(const std::byte* image, const std::byte* limit) {
  const std::byte* at = getDynAfter(image, limit);
  readVarint(at, limit);
  return at;
}

const std::byte* o_tuple<0>::itemsEnd(const std::byte* image, const std::byte* limit) {
  const std::byte* at = getDynAfter(image, limit);
  const std::uint32_t bytes = readVarint(at, limit);
  requireWithin(at, bytes, limit);
  return at + bytes;
}

// The index check also rejects an empty tuple. The walk is bounded by this tuple's own end, not by
// limit, so a damaged item cannot lead into the bytes that follow the tuple. Cost grows with
// index.
const std::byte* o_tuple<0>::itemAt(const std::byte* image, const std::byte* limit, std::uint32_t index) {
  if (index >= count(image, limit)) THROWF(InternalException) << "Packed tuple index out of range";
  const std::byte* end = itemsEnd(image, limit);
  const std::byte* at = itemsBegin(image, limit);
  for (std::uint32_t i = 0; i < index; ++i) at += o_tuple_item::sizeOf(at, end);
  return at;
}

// For 3 items of 20 bytes in all this gives 1 + 1 + 20 = 22.
std::uint64_t o_tuple<0>::measure(std::uint64_t count, std::uint64_t itemsBytes) {
  return vsize(checkedU32(count, "Packed tuple size")) + vsize(checkedU32(itemsBytes, "Packed tuple byte size")) +
         itemsBytes;
}

std::uint64_t o_tuple<0>::sizeOf(const std::byte* image, const std::byte* limit) {
  return static_cast<std::uint64_t>(itemsEnd(image, limit) - image);
}

std::byte* o_tuple<0>::write(std::byte* dest, std::span<const o_tuple_item::Element> elements) {
  const std::uint32_t count = checkedU32(elements.size(), "Packed tuple size");
  // Both header values are computed before the first byte is written, so an oversized tuple or an
  // unsupported kind throws with dest untouched.
  const std::uint32_t bytes = checkedU32(measureElements(elements), "Packed tuple byte size");
  std::byte* at = writeVarint(writeVarint(dest, count), bytes);
  for (const auto& element : elements) {
    o_tuple_item::write(at, element);
    at += o_tuple_item::measure(element);
  }
  return at;
}

std::uint64_t o_tuple<0>::validate(const std::byte* image, const std::byte* limit) {
  const std::uint32_t n = count(image, limit);
  const std::byte* end = itemsEnd(image, limit);
  const std::byte* at = itemsBegin(image, limit);
  for (std::uint32_t i = 0; i < n; ++i) at += o_tuple_item::sizeOf(at, end);
  // With N = 2 and B = 3, two one-byte items stop one byte short of the end and are rejected here;
  // with B = 2 the walk lands on the end.
  if (at != end) THROWF(InternalException) << "Packed tuple byte size does not match its items";
  return static_cast<std::uint64_t>(end - image);
}

// --- o_tuple<1> ---

std::uint32_t o_tuple<1>::count(const std::byte* image, const std::byte* limit) { return readVarint(image, limit); }

const std::byte* o_tuple<1>::itemsBegin(const std::byte* image, const std::byte* limit) {
  readVarint(image, limit);
  return image;
}

const std::byte* o_tuple<1>::itemsEnd(const std::byte* image, const std::byte* limit) {
  const std::uint32_t n = count(image, limit);
  const std::byte* at = itemsBegin(image, limit);
  for (std::uint32_t i = 0; i < n; ++i) at += o_tuple_item::sizeOf(at, limit);
  return at;
}

std::uint64_t o_tuple<1>::sizeOf(const std::byte* image, const std::byte* limit) {
  return static_cast<std::uint64_t>(itemsEnd(image, limit) - image);
}

std::uint64_t o_tuple<1>::measure(std::uint64_t count, std::uint64_t itemsBytes) {
  return vsize(checkedU32(count, "Packed tuple size")) + itemsBytes;
}

std::byte* o_tuple<1>::write(std::byte* dest, std::span<const o_tuple_item::Element> elements) {
  measureElements(elements);  // an unsupported kind fails before any byte is written
  Builder builder(dest, checkedU32(elements.size(), "Packed tuple size"));
  for (const auto& element : elements) builder.append(element);
  // Called for its count check only; the end of the image comes from the cursor.
  builder.finish();
  return builder.cursor();
}

o_tuple<1>::Builder::Builder(std::byte* dest, std::uint32_t expected) noexcept
    : m_start(dest), m_cursor(writeVarint(dest, expected)), m_expected(expected) {}

void o_tuple<1>::Builder::append(const o_tuple_item::Element& element) {
  // Appending past the announced count would write past the measured size.
  if (m_appended == m_expected) unexpectedCount();
  // Measured before writing, so an unsupported kind throws with cursor and count unchanged.
  const std::uint64_t size = o_tuple_item::measure(element);
  o_tuple_item::write(m_cursor, element);
  m_cursor += size;
  ++m_appended;
}

std::byte* o_tuple<1>::Builder::finish() const {
  if (m_appended != m_expected) unexpectedCount();
  return m_start;
}

// The second item pays for the whole bucket, since a lone item had none. A 2-byte item joined by a
// 9-byte one grows by measure(2, 11) = 12; a third of 3 bytes adds 15 - 12 = 3. The difference
// also picks up the extra byte when the count's varint gets longer.
std::uint64_t o_tuple<1>::Builder::measureGrowth(std::uint64_t count, std::uint64_t itemsBytes, std::uint64_t extra) {
  if (count >= 0xFFFFFFFFULL || itemsBytes + extra > 0xFFFFFFFFULL) {
    THROWF(InternalException) << "Tuple builder growth exceeds uint32 range";
  }
  if (count == 0) return 0;
  if (count == 1) return measure(2, itemsBytes + extra);
  return measure(count + 1, itemsBytes + extra) - measure(count, itemsBytes);
}

}  // namespace kvl::object_model

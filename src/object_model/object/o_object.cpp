// o_object and its value tables (o_object.hpp).
#include "object_model/object/o_object.hpp"

#include <algorithm>
#include <cstring>

#include "core/serialization/SafeSize.hpp"
#include "core/serialization/packed_int.hpp"
#include "core/serialization/safe_buf_t.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/object/ObjectHeader.hpp"
#include "object_model/object/o_immutable_object.hpp"

namespace kvl::object_model {

namespace {

using Packed = o_packed_int<std::uint32_t, 0>;

constexpr std::uint16_t kTableVersion = 0;
constexpr std::size_t kItemSize = sizeof(XValue);

// The version word of the image or of a table: refused above what this code
// writes, with the message every versioned record gives. Every load walks an
// image (three version words, three packed integers): the checks that pass
// stay inline, the refusals go through the calls that word them.
inline void requireVersion(std::uint16_t version) {
  if (version > kTableVersion) Foundation::SafeSizeBase(0, 0, version, kTableVersion);
}

// The length of the packed integer at `at` when it ends within the `left`
// bytes and its longest encoding; 0 when it does not.
inline std::size_t packedLengthWithin(const std::byte* at, std::size_t left) noexcept {
  const std::size_t scan = std::min(left, Packed::kMaxSize);
  for (std::size_t i = 0; i < scan; ++i) {
    if (!(std::to_integer<std::uint8_t>(at[i]) & Packed::kContinue)) return i + 1;
  }
  return 0;
}

inline std::uint32_t readPacked(safe_buf_t& buf) {
  const std::byte* at = buf.position();
  // An encoding that ends within the bytes left is found here; one that
  // does not (damaged, or cut by the end) is measured again byte by byte,
  // which refuses it as it should.
  if (const std::size_t length = packedLengthWithin(at, buf.remaining())) {
    buf.advance(length);
    return Packed::value(at);
  }
  Packed::safeSizeOf(buf);
  return Packed::value(at);
}

std::size_t offsetIn(const safe_buf_t& buf, const std::byte* start) noexcept {
  return static_cast<std::size_t>(buf.position() - start);
}

}  // namespace

// --- ObjectTables ---

ObjectTables ObjectTables::split(std::span<const XValue> sorted) {
  ObjectTables tables;
  if (sorted.empty()) return tables;
  std::uint64_t first = sorted.front().key();
  std::uint64_t n = sorted.size();
  // Unsigned on purpose: once first exceeds n the right side wraps to a huge
  // number and nothing more is dropped; the first item always stays.
  while (n > 0 && std::uint64_t{sorted[n - 1].key()} - first > 2 * (n - first)) --n;
  const std::uint64_t last = sorted[n - 1].key();
  if (first == 1 && last < n + n / 2) first = 0;
  tables.first = static_cast<std::uint32_t>(first);
  tables.posEntries = static_cast<std::uint32_t>(last - first + 1);
  tables.posItems = sorted.first(n);
  tables.indexItems = sorted.subspan(n);
  return tables;
}

std::uint64_t ObjectTables::posSize() const noexcept {
  return 2 + Packed::sizeOf(posEntries) + Packed::sizeOf(first) + 9ULL * posEntries;
}

std::uint64_t ObjectTables::indexSize() const noexcept {
  const auto count = static_cast<std::uint32_t>(indexItems.size());
  return 2 + Packed::sizeOf(count) + kItemSize * count;
}

std::byte* ObjectTables::writePos(std::byte* at) const noexcept {
  storeLE(at, kTableVersion);
  at = Packed::encode(Packed::encode(at + 2, posEntries), first);
  std::byte* classes = at;
  std::byte* values = at + posEntries;
  std::memset(classes, 0, 9ULL * posEntries);
  for (const XValue& item : posItems) {
    const std::uint32_t position = item.key() - first;
    classes[position] = std::byte{item.storageClass()};
    storeLE(values + 8ULL * position, item.value());
  }
  return values + 8ULL * posEntries;
}

std::byte* ObjectTables::writeIndex(std::byte* at) const noexcept {
  const auto count = static_cast<std::uint32_t>(indexItems.size());
  storeLE(at, kTableVersion);
  at = Packed::encode(at + 2, count);
  if (count != 0) std::memcpy(at, indexItems.data(), kItemSize * count);
  return at + kItemSize * count;
}

// --- ObjectLayout ---

ObjectLayout ObjectLayout::walkPos(const std::byte* at, const std::byte* limit) {
  ObjectLayout layout;
  safe_buf_t buf(at, limit);
  requireVersion(buf.read<std::uint16_t>());
  layout.posCount = readPacked(buf);
  layout.first = readPacked(buf);
  // Keys are 24-bit: a range past them is no table this code wrote.
  if (std::uint64_t{layout.first} + layout.posCount > std::uint64_t{XValue::kKeyMask} + 1) {
    THROWF(InternalException) << "bad data";
  }
  layout.posClasses = offsetIn(buf, at);
  buf.advance(layout.posCount);
  layout.posValues = offsetIn(buf, at);
  buf.advance(8ULL * layout.posCount);
  layout.posEnd = offsetIn(buf, at);
  layout.indexAt = layout.end = layout.posEnd;
  return layout;
}

void ObjectLayout::walkIndex(const std::byte* start, const std::byte* limit, std::size_t at) {
  if (at > static_cast<std::size_t>(limit - start)) safe_buf_t(limit, limit).overflow();
  safe_buf_t buf(start + at, limit);
  requireVersion(buf.read<std::uint16_t>());
  indexAt = at;
  indexCount = readPacked(buf);
  indexItems = offsetIn(buf, start);
  buf.advance(kItemSize * indexCount);
  end = offsetIn(buf, start);
}

namespace {

// takePacked for a varint longer than one byte (out of line: the counts
// are mostly one byte long, so the walk's own code stays a few cache lines).
[[gnu::noinline]] bool takeLongPacked(const std::byte*& at, const std::byte* limit, std::uint32_t& value) noexcept {
  const std::size_t length = packedLengthWithin(at, static_cast<std::size_t>(limit - at));
  if (length == 0) return false;
  value = Packed::value(at);
  at += length;
  return true;
}

// A varint that ends within the bytes before `limit`, taken at `at`; false
// (nothing taken) for one that does not, which only the checked walk words.
inline bool takePacked(const std::byte*& at, const std::byte* limit, std::uint32_t& value) noexcept {
  if (at != limit && !(std::to_integer<std::uint8_t>(*at) & Packed::kContinue)) [[likely]] {
    value = std::to_integer<std::uint8_t>(*at++);
    return true;
  }
  return takeLongPacked(at, limit, value);
}

// The version word at `at` (two bytes known to be there) is one this code
// writes.
inline bool versionHolds(const std::byte* at) noexcept { return loadLE<std::uint16_t>(at) <= kTableVersion; }

// The layout of a well-formed image at [image, limit), read without the
// checked reader; false at the first thing it cannot vouch for (a version
// above 0, a count or a varint running past the limit, a varint of more than
// five bytes, keys past 24 bits), `layout` then partly written.
inline bool walkStraight(const std::byte* image, const std::byte* limit, ObjectLayout& layout) noexcept {
  constexpr std::ptrdiff_t kFixed = o_object::kPosOffset + 2;
  if (limit - image < kFixed || !versionHolds(image) || !versionHolds(image + o_object::kPosOffset)) return false;
  const std::byte* at = image + kFixed;
  if (!takePacked(at, limit, layout.posCount) || !takePacked(at, limit, layout.first) ||
      std::uint64_t{layout.first} + layout.posCount > std::uint64_t{XValue::kKeyMask} + 1 ||
      9ULL * layout.posCount > static_cast<std::uint64_t>(limit - at)) {
    return false;
  }
  layout.posClasses = static_cast<std::size_t>(at - image);
  layout.posValues = layout.posClasses + layout.posCount;
  at += 9ULL * layout.posCount;
  layout.posEnd = static_cast<std::size_t>(at - image);
  if (!takePacked(at, limit, layout.classRef) || limit - at < 2 || !versionHolds(at)) return false;
  layout.indexAt = static_cast<std::size_t>(at - image);
  at += 2;
  if (!takePacked(at, limit, layout.indexCount) ||
      kItemSize * std::uint64_t{layout.indexCount} > static_cast<std::uint64_t>(limit - at)) {
    return false;
  }
  layout.indexItems = static_cast<std::size_t>(at - image);
  layout.end = layout.indexItems + kItemSize * layout.indexCount;
  return true;
}

}  // namespace

ObjectLayout ObjectLayout::walk(const std::byte* image, const std::byte* limit) {
  // Every load walks an image: a well-formed one is read straight, anything
  // else is walked again from the start by the checked walk, which refuses
  // it with its own error. Both give the same layout for every image they
  // take.
  ObjectLayout layout;
  if (!walkStraight(image, limit, layout)) [[unlikely]] layout = walkChecked(image, limit);
  return layout;
}

ObjectLayout ObjectLayout::walkChecked(const std::byte* image, const std::byte* limit) {
  safe_buf_t buf(image, limit);
  requireVersion(buf.read<std::uint16_t>());
  buf.advance(o_object::kPosOffset - 2);
  ObjectLayout layout = walkPos(image + o_object::kPosOffset, limit);
  layout.posClasses += o_object::kPosOffset;
  layout.posValues += o_object::kPosOffset;
  layout.posEnd += o_object::kPosOffset;
  safe_buf_t ref(image + layout.posEnd, limit);
  layout.classRef = readPacked(ref);
  layout.walkIndex(image, limit, offsetIn(ref, image));
  return layout;
}

std::optional<std::uint32_t> ObjectLayout::indexOf(const std::byte* start, std::uint32_t key) const noexcept {
  const std::byte* items = start + indexItems;
  std::uint32_t low = 0;
  std::uint32_t high = indexCount;
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    XValue item;
    std::memcpy(static_cast<void*>(&item), items + kItemSize * mid, kItemSize);
    if (item.key() < key) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low == indexCount) return std::nullopt;
  XValue found;
  std::memcpy(static_cast<void*>(&found), items + kItemSize * low, kItemSize);
  if (found.key() != key) return std::nullopt;
  return low;
}

// --- o_object ---

std::uint64_t o_object::measure(std::uint32_t classRef, const ObjectTables& tables) noexcept {
  return kPosOffset + tables.posSize() + Packed::sizeOf(classRef) + tables.indexSize();
}

void o_object::write(std::byte* image, std::uint32_t classRef, std::uint64_t refCounts, std::uint8_t typeTagCount,
                     const ObjectTables& tables) {
  o_object_base::at(image).init(refCounts);
  std::memset(image + kKVAddressOffset, 0, sizeof(KV_Address));
  image[kTypeTagCountOffset] = std::byte{typeTagCount};
  std::byte* at = tables.writePos(image + kPosOffset);
  at = Packed::encode(at, classRef);
  tables.writeIndex(at);
}

// --- the immutable field map's tables ---

namespace {

std::uint64_t fixedMeasure(std::span<const XValue> values) {
  const ObjectTables tables = ObjectTables::split(values);
  return tables.posSize() + tables.indexSize();
}

void fixedWrite(std::byte* dest, std::span<const XValue> values) {
  const ObjectTables tables = ObjectTables::split(values);
  tables.writeIndex(tables.writePos(dest));
}

std::uint64_t fixedPosSize(const std::byte* at, const std::byte* limit) {
  return ObjectLayout::walkPos(at, limit).posEnd;
}

std::uint64_t fixedIndexSize(const std::byte* at, const std::byte* limit) {
  ObjectLayout layout;
  layout.walkIndex(at, limit, 0);
  return layout.end;
}

std::optional<FixedValue> fixedFind(const std::byte* posVT, const std::byte* limit, std::uint32_t key) {
  ObjectLayout layout = ObjectLayout::walkPos(posVT, limit);
  if (const auto position = layout.posOf(key)) {
    return FixedValue{static_cast<StorageClass>(std::to_integer<std::uint8_t>(posVT[layout.posClasses + *position])),
                      loadLE<std::uint64_t>(posVT + layout.posValues + 8ULL * *position)};
  }
  layout.walkIndex(posVT, limit, layout.posEnd);
  const auto position = layout.indexOf(posVT, key);
  if (!position) return std::nullopt;
  XValue item;
  std::memcpy(static_cast<void*>(&item), posVT + layout.indexItems + kItemSize * *position, kItemSize);
  return FixedValue{static_cast<StorageClass>(item.storageClass()), item.value()};
}

const FixedValueTables kFixedValueTables = {fixedMeasure, fixedWrite, fixedPosSize, fixedIndexSize, fixedFind};

}  // namespace

const FixedValueTables& objectFixedValueTables() noexcept { return kFixedValueTables; }

}  // namespace kvl::object_model

/*
 * Encodes, decodes, hashes and compares single tagged values: a kind byte followed by nothing, a
 * fixed word, a varint or a length-prefixed payload. Values pass through an in-memory element,
 * built by the factories or decoded from a stored item, which is then measured, written, hashed or
 * compared. Payloads are borrowed by address, or produced on demand by a writer callback that must
 * fill exactly the length announced for it. Measuring, writing and sizing a stored item follow the
 * same layout per kind and have to change together. Hashing and equality first fold kinds into
 * compatibility classes, so that different encodings of one value match.
 */
#include "object_model/tuple/o_tuple_item.hpp"

#include <bit>
#include <cstring>
#include <vector>

#include "core/serialization/packed_int.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/hash.hpp"

namespace kvl::object_model {

namespace packed {

using Packed32 = o_packed_int<std::uint32_t, 0>;

// Sizes computed with this are used to place what writeVarint emits, so the two must agree for
// every value.
std::size_t vsize(std::uint32_t value) noexcept { return Packed32::sizeOf(value); }

std::byte* writeVarint(std::byte* at, std::uint32_t value) noexcept { return Packed32::encode(at, value); }

void pastEnd() {
  THROWF(InternalException) << "Packed image runs past its end";
  __builtin_unreachable();
}

// Decodes seven bits per byte, most significant group first, with the high bit set on all bytes
// but the last: 0x82 0x2C gives (2 << 7) | 44 = 300. On success the caller's pointer is left just
// past the varint. The accumulator has 64 bits because the longest form can carry more than 32,
// and such a value is refused as bad data.
std::uint32_t readVarintSlow(const std::byte*& at, const std::byte* limit) {
  if (at < limit && limit - at >= static_cast<std::ptrdiff_t>(Packed32::kMaxSize)) {
    // Room for the longest form: no bound check per byte.
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < Packed32::kMaxSize; ++i) {
      const auto byte = std::to_integer<std::uint8_t>(at[i]);
      value = (value << 7) | (byte & 0x7F);
      if (!(byte & 0x80)) {
        if (value > 0xFFFFFFFFULL) break;
        at += i + 1;
        return static_cast<std::uint32_t>(value);
      }
    }
    THROWF(InternalException) << "bad data";
  }
  // Near the end of the buffer each byte is checked against the limit, so a varint cut off there
  // reports running past the end, not bad data.
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < Packed32::kMaxSize; ++i) {
    if (at >= limit) pastEnd();
    const auto byte = std::to_integer<std::uint8_t>(*at++);
    value = (value << 7) | (byte & 0x7F);
    if (!(byte & 0x80)) {
      if (value > 0xFFFFFFFFULL) break;
      return static_cast<std::uint32_t>(value);
    }
  }
  THROWF(InternalException) << "bad data";
  __builtin_unreachable();
}

std::uint32_t readU32(const std::byte* at, const std::byte* limit) {
  requireWithin(at, 4, limit);
  std::uint32_t value = 0;
  // Little-endian whatever the host's byte order or the alignment of the address: bytes 2C 01 00
  // 00 read as 300.
  for (int i = 3; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint8_t>(at[i]);
  return value;
}

void writeU32(std::byte* at, std::uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::byte>(value >> (8 * i));
}

}  // namespace packed

namespace {

using namespace packed;

void writeU64(std::byte* at, std::uint64_t value) noexcept {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::byte>(value >> (8 * i));
}

// Has no limit of its own; the caller must already know that eight bytes are readable, as
// elementFromItem does through sizeOf.
std::uint64_t readU64(const std::byte* at) noexcept {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint8_t>(at[i]);
  return value;
}

// A range test on the kind codes: whatever code lies between these two is handled as a kind byte
// plus an eight-byte word, so a kind with another layout must not be numbered inside it.
bool isWordKind(std::uint8_t kind) noexcept { return kind >= kInt64 && kind <= kDecimal; }
bool isStringKind(std::uint8_t kind) noexcept { return kind == kStringRef || kind == kEmbeddedString; }
bool isLengthPrefixedKind(std::uint8_t kind) noexcept {
  return kind == kBytes || (kind >= kEmbeddedBytes && kind <= kEmbeddedObject);
}

[[noreturn]] void unsupportedKind(const char* text) {
  THROWF(InternalException) << text;
  __builtin_unreachable();
}

constexpr const char* kTupleUnsupported = "Unsupported tuple item kind";

// The value field serves two purposes: the scalar's 64-bit word, or the address of a borrowed
// payload of length bytes. In the second case the payload must outlive the element.
o_tuple_item::Element make(std::uint8_t kind, std::uint64_t value, std::uint64_t length = 0) noexcept {
  o_tuple_item::Element element;
  element.kind = kind;
  element.value = value;
  element.length = length;
  return element;
}

// The length has to be known beforehand, because write stores it ahead of the payload and the
// enclosing container has already reserved that much room.
o_tuple_item::Element makeWriter(std::uint8_t kind, std::uint64_t length, o_tuple_item::Writer writer,
                                 void* source, ChildOffsetRecorder* context) noexcept {
  o_tuple_item::Element element = make(kind, 0, length);
  element.writer = writer;
  element.source = source;
  element.context = context;
  return element;
}

std::uint64_t address(const void* data) noexcept { return reinterpret_cast<std::uintptr_t>(data); }

// The kind that hashing and equality see: one per compatibility class.
std::uint8_t normalizedKind(std::uint8_t kind) noexcept {
  // Without this folding, 7 as a packed integer and 7 as a 64-bit word would be hashed with
  // different seeds, and a lookup with one form would miss the other. Strings and bytes stay
  // separate classes even when their content is the same.
  switch (kind) {
    case kPackedInt32: return kInt64;
    case kEmbeddedString: return kStringRef;
    case kEmbeddedBytes: return kBytes;
    default: return kind;
  }
}

// A new kind must be added here and also get its branch in sizeOf, measure, write,
// elementFromItem, elementHash and elementsEqual; elementFromItem, for one, decodes whatever
// reaches its last line as a packed integer.
bool knownKind(std::uint8_t kind) noexcept {
  return kind == kNone || isStringKind(kind) || isWordKind(kind) || isLengthPrefixedKind(kind) ||
         kind == kBoolean || kind == kPackedInt32;
}

// The normalized kind enters through the seed, so equal bytes of different classes start from
// different states. The upper half is XORed into the lower so that all 64 bits influence the
// 32-bit result.
std::uint32_t finishHash(std::uint8_t kind, const void* data, std::size_t length) noexcept {
  const std::uint64_t seed = static_cast<std::uint32_t>(normalizedKind(kind) ^ 0x9E3779B9U);
  const std::uint64_t h = murmurHash64A(data, length, seed);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// The payload bytes of a length-prefixed element; a writer-form element is
// written into `scratch` first.
const std::byte* elementBytes(const o_tuple_item::Element& element, std::vector<std::byte>& scratch) {
  if (!element.hasWriter()) return element.bytes();
  // The returned pointer refers to the caller's scratch vector and is valid only while that vector
  // is neither changed nor destroyed.
  scratch.assign(static_cast<std::size_t>(element.length), std::byte{0});
  element.writer(scratch.data(), element.source, element.context);
  return scratch.data();
}

// An empty payload may come with a null pointer, which memcmp must not receive even for zero
// bytes.
bool bytesEqual(const std::byte* a, const std::byte* b, std::uint64_t length) noexcept {
  return length == 0 || std::memcmp(a, b, static_cast<std::size_t>(length)) == 0;
}

bool compatible(std::uint8_t a, std::uint8_t b) noexcept { return normalizedKind(a) == normalizedKind(b); }

}  // namespace

o_tuple_item::Element o_tuple_item::makeNone() noexcept { return make(kNone, 0); }

// Negative numbers become large unsigned words in the cast and so take the 64-bit form: -1 turns
// into 2^64 - 1. The packed form covers 0 to 4294967295; 4294967296 is the first positive value
// stored as a full word.
o_tuple_item::Element o_tuple_item::makeInt(std::int64_t value) noexcept {
  const auto word = static_cast<std::uint64_t>(value);
  return make(word <= 0xFFFFFFFFULL ? kPackedInt32 : kInt64, word);
}

o_tuple_item::Element o_tuple_item::makePTime(std::uint64_t word) noexcept { return make(kPTime64, word); }
o_tuple_item::Element o_tuple_item::makeDouble(double value) noexcept {
  return make(kDouble, std::bit_cast<std::uint64_t>(value));
}
o_tuple_item::Element o_tuple_item::makeDate(std::uint64_t word) noexcept { return make(kDate, word); }
o_tuple_item::Element o_tuple_item::makeDateTime(std::uint64_t word) noexcept { return make(kDateTime, word); }
o_tuple_item::Element o_tuple_item::makeDateTimeTz(std::uint64_t word) noexcept { return make(kDateTimeTz, word); }
o_tuple_item::Element o_tuple_item::makeTime(std::uint64_t word) noexcept { return make(kTime, word); }
o_tuple_item::Element o_tuple_item::makeTimeTz(std::uint64_t word) noexcept { return make(kTimeTz, word); }
o_tuple_item::Element o_tuple_item::makeDecimal(std::uint64_t word) noexcept { return make(kDecimal, word); }
o_tuple_item::Element o_tuple_item::makeBool(bool value) noexcept { return make(kBoolean, value ? 1 : 0); }

// This and the other image factories copy nothing; they keep the address until the element is
// written, hashed or compared.
o_tuple_item::Element o_tuple_item::makeEmbeddedString(const void* data, std::uint64_t length) noexcept {
  return make(kEmbeddedString, address(data), length);
}
o_tuple_item::Element o_tuple_item::makeEmbeddedBytes(const void* data, std::uint64_t length) noexcept {
  return make(kEmbeddedBytes, address(data), length);
}
o_tuple_item::Element o_tuple_item::makeEmbeddedTuple(const void* image, std::uint64_t length) noexcept {
  return make(kEmbeddedTuple, address(image), length);
}
o_tuple_item::Element o_tuple_item::makeEmbeddedSet(const void* image, std::uint64_t length) noexcept {
  return make(kEmbeddedSet, address(image), length);
}
o_tuple_item::Element o_tuple_item::makeEmbeddedDict(const void* image, std::uint64_t length) noexcept {
  return make(kEmbeddedDict, address(image), length);
}
o_tuple_item::Element o_tuple_item::makeEmbeddedObject(const void* image, std::uint64_t length) noexcept {
  return make(kEmbeddedObject, address(image), length);
}
// The writer-form factories do not run the writer. It is called later by write, or by hashing and
// equality into a temporary buffer, so source and context must still be valid then.
o_tuple_item::Element o_tuple_item::makeEmbeddedTupleFromPython(std::uint64_t length, Writer writer, void* source,
                                                                ChildOffsetRecorder* context) noexcept {
  return makeWriter(kEmbeddedTuple, length, writer, source, context);
}
o_tuple_item::Element o_tuple_item::makeEmbeddedSetFromPython(std::uint64_t length, Writer writer, void* source,
                                                              ChildOffsetRecorder* context) noexcept {
  return makeWriter(kEmbeddedSet, length, writer, source, context);
}
o_tuple_item::Element o_tuple_item::makeEmbeddedDictFromPython(std::uint64_t length, Writer writer, void* source,
                                                               ChildOffsetRecorder* context) noexcept {
  return makeWriter(kEmbeddedDict, length, writer, source, context);
}
o_tuple_item::Element o_tuple_item::makeEmbeddedObjectFromPython(std::uint64_t length, Writer writer, void* source,
                                                                 ChildOffsetRecorder* context) noexcept {
  return makeWriter(kEmbeddedObject, length, writer, source, context);
}

// Checks neither kind nor bounds; the item must be a complete one of the double kind.
double o_tuple_item::doubleValue(const std::byte* item) noexcept {
  return std::bit_cast<double>(readU64(item + 1));
}
double o_tuple_item::doubleValue(const Element& element) noexcept { return std::bit_cast<double>(element.value); }

// Returns the whole size including the kind byte, and only after checking that all of it lies
// before limit, so a caller may step over the item or read its payload.
std::uint64_t o_tuple_item::sizeOf(const std::byte* item, const std::byte* limit) {
  requireWithin(item, 1, limit);
  const std::uint8_t k = kind(item);
  std::uint64_t size = 0;
  if (k == kNone) {
    size = 1;
  } else if (isStringKind(k)) {
    const std::byte* at = item + 1;
    const std::uint32_t length = readVarint(at, limit);
    // The pointer has moved past the varint, so the difference counts kind byte and prefix: a
    // 3-byte string gives 2 + 3 = 5.
    size = static_cast<std::uint64_t>(at - item) + length;
  } else if (isWordKind(k)) {
    size = 9;
  } else if (isLengthPrefixedKind(k)) {
    // One kind byte and a four-byte length. The 64-bit constant keeps a length close to 2^32 from
    // wrapping to a small size that would pass the check below.
    size = 5ULL + readU32(item + 1, limit);
  } else if (k == kBoolean) {
    size = 2;
  } else if (k == kPackedInt32) {
    const std::byte* at = item + 1;
    readVarint(at, limit);
    size = static_cast<std::uint64_t>(at - item);
  } else {
    unsupportedKind(kTupleUnsupported);
  }
  requireWithin(item, size, limit);
  return size;
}

// Must return exactly the number of bytes write produces, since tuple writers advance by it. An
// embedded tuple of 20 bytes measures 25. Writer-form elements are measured from their stored
// length, without calling the writer.
std::uint64_t o_tuple_item::measure(const Element& element) {
  const std::uint8_t k = element.kind;
  if (k == kNone) return 1;
  if (isStringKind(k)) return 1 + vsize(static_cast<std::uint32_t>(element.length)) + element.length;
  if (isWordKind(k)) return 9;
  if (isLengthPrefixedKind(k)) return 5 + element.length;
  if (k == kBoolean) return 2;
  if (k == kPackedInt32) return 1 + vsize(static_cast<std::uint32_t>(element.value));
  unsupportedKind(kTupleUnsupported);
}

void o_tuple_item::write(std::byte* dest, const Element& element) {
  const std::uint8_t k = element.kind;
  if (!knownKind(k)) unsupportedKind(kTupleUnsupported);
  if (isStringKind(k) || isLengthPrefixedKind(k)) {
    // The length field holds 32 bits, and a larger length would be cut by the cast below. The
    // check comes before the first byte is written.
    if (element.length > 0xFFFFFFFFULL) {
      THROWF(InternalException) << "Packed item length exceeds uint32 range";
    }
  }
  // Items copied from stored kinds 2 and 23 are written as their embedded twins.
  dest[0] = static_cast<std::byte>(k == kStringRef ? std::uint8_t{kEmbeddedString} : k == kBytes ? std::uint8_t{kEmbeddedBytes} : k);
  std::byte* at = dest + 1;
  const auto length = static_cast<std::uint32_t>(element.length);
  if (isStringKind(k)) {
    at = writeVarint(at, length);
    // Skipped for an empty string, whose address may be null; memcpy requires valid pointers even
    // for zero bytes.
    if (length != 0) std::memcpy(at, element.bytes(), length);
  } else if (isWordKind(k)) {
    writeU64(at, element.value);
  } else if (isLengthPrefixedKind(k)) {
    writeU32(at, length);
    if (element.hasWriter()) {
      // The writer starts just past the length field and must fill exactly the length written
      // there, or readers would look for the next item in the wrong place.
      element.writer(at + 4, element.source, element.context);
    } else if (length != 0) {
      std::memcpy(at + 4, element.bytes(), length);
    }
  } else if (k == kBoolean) {
    *at = static_cast<std::byte>(element.value & 0xFF);
  } else if (k == kPackedInt32) {
    writeVarint(at, static_cast<std::uint32_t>(element.value));
  }
}

// Strings and length-prefixed payloads are not copied: the element points into the item, so the
// image must stay in place while the element is used.
o_tuple_item::Element o_tuple_item::elementFromItem(const std::byte* item, const std::byte* limit,
                                                    const char* unsupported) {
  requireWithin(item, 1, limit);
  const std::uint8_t k = kind(item);
  if (!knownKind(k)) unsupportedKind(unsupported);
  sizeOf(item, limit);  // bounds every payload read below
  const std::byte* at = item + 1;
  if (k == kNone) return makeNone();
  if (isStringKind(k)) {
    const std::uint32_t length = readVarint(at, limit);
    return makeEmbeddedString(at, length);
  }
  // Passing through makeInt picks the form anew: a 7 stored as a full word comes back as a packed
  // integer. Its measure is then 2 bytes where the stored item takes 9, so do not use the
  // element's measure to step over the original item.
  if (k == kInt64) return makeInt(static_cast<std::int64_t>(readU64(at)));
  if (isWordKind(k)) return make(k, readU64(at));
  if (isLengthPrefixedKind(k)) {
    const std::uint32_t length = readU32(at, limit);
    return make(k == kBytes ? std::uint8_t{kEmbeddedBytes} : k, address(at + 4), length);
  }
  if (k == kBoolean) return makeBool(boolValue(item));
  return makeInt(readVarint(at, limit));  // PACKED_INT32
}

std::uint32_t o_tuple_item::elementHash(const Element& element, const char* unsupported) {
  const std::uint8_t k = element.kind;
  if (!knownKind(k)) unsupportedKind(unsupported);
  if (k == kNone) return finishHash(k, nullptr, 0);
  if (isStringKind(k)) return finishHash(k, element.bytes(), static_cast<std::size_t>(element.length));
  if (isWordKind(k) || k == kPackedInt32) {
    // Packed integers are widened to the same eight bytes as 64-bit ones; together with the shared
    // seed this gives both forms of a number one hash.
    std::byte word[8];
    writeU64(word, element.value);
    return finishHash(k, word, 8);
  }
  if (k == kBoolean) {
    const auto truth = static_cast<std::byte>(element.value & 0xFF);
    return finishHash(k, &truth, 1);
  }
  // Length-prefixed kinds hash their payload without the length field. A writer-form container is
  // packed into scratch first, so it hashes like a stored payload with the same bytes.
  std::vector<std::byte> scratch;
  return finishHash(k, elementBytes(element, scratch), static_cast<std::size_t>(element.length));
}

std::uint32_t o_tuple_item::itemHash(const std::byte* item, const std::byte* limit, const char* unsupported) {
  // An item hashes as the element it describes (which points into it).
  return elementHash(elementFromItem(item, limit, unsupported), unsupported);
}

bool o_tuple_item::elementsEqual(const Element& a, const Element& b, const char* unsupported) {
  if (!knownKind(a.kind) || !knownKind(b.kind)) unsupportedKind(unsupported);
  // Values of different classes are unequal without a look at their content: the integer 1 matches
  // neither the boolean true nor the double 1.0. Past this point both elements share a layout, so
  // a's kind can stand for both.
  if (!compatible(a.kind, b.kind)) return false;
  const std::uint8_t k = a.kind;
  if (k == kNone) return true;
  if (k == kDouble) return doubleValue(a) == doubleValue(b);
  if (isWordKind(k) || k == kPackedInt32) return a.value == b.value;
  if (k == kBoolean) return (a.value & 0xFF) == (b.value & 0xFF);
  // Comparing lengths first avoids allocating buffers and running writers for containers that
  // cannot match.
  if (a.length != b.length) return false;
  if (isStringKind(k)) return bytesEqual(a.bytes(), b.bytes(), a.length);
  if (a.length == 0) return true;
  std::vector<std::byte> scratchA;
  std::vector<std::byte> scratchB;
  return bytesEqual(elementBytes(a, scratchA), elementBytes(b, scratchB), a.length);
}

bool o_tuple_item::itemEqualsElement(const std::byte* item, const std::byte* limit, const Element& element,
                                     const char* unsupported) {
  // Strings (most keys) are compared in place.
  if (isStringKind(element.kind) && item < limit && isStringKind(kind(item))) {
    const std::byte* at = item + 1;
    const std::uint32_t length = readVarint(at, limit);
    // This shortcut bypasses elementFromItem and its size check, so the string's bytes must be
    // bounded here before they are compared.
    requireWithin(at, length, limit);
    return length == element.length && bytesEqual(at, element.bytes(), length);
  }
  // Also reached when the item starts at or past limit, where elementFromItem's bound check deals
  // with it before the kind byte is read.
  return elementsEqual(element, elementFromItem(item, limit, unsupported), unsupported);
}

}  // namespace kvl::object_model

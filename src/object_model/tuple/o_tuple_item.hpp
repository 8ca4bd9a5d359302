// o_tuple_item: one packed value of an immutable record, and the Element it
// is written from.
//
// Item format (persisted; multi-byte fields little-endian, unaligned; varint
// is the plain packed u32 of core/serialization/packed_int.hpp):
//   byte 0  kind, a StorageClass code
//   1 NONE            -                              size 1
//   2 STRING_REF      varint L, L bytes of UTF-8     1 + vsize(L) + L
//   4..12 INT64 .. DECIMAL  8-byte word              9
//   23 BYTES          u32 L, L bytes                 5 + L
//   28 BOOLEAN        one byte, 1 or 0               2
//   247 EMBEDDED_STRING  as 2
//   248 EMBEDDED_BYTES   as 23
//   249 EMBEDDED_TUPLE, 250 EMBEDDED_SET, 251 EMBEDDED_DICT, 252
//       EMBEDDED_OBJECT: u32 L, then a nested image of L bytes
//   253 PACKED_INT32  varint of an unsigned 32-bit value  1 + vsize(v)
// Any other kind is refused ("Unsupported tuple item kind"). Kinds 2 and 23
// are read like 247 and 248; no element produces them and a copied item of
// those kinds is written again as 247 or 248 (same size).
//
// Images are read in place from mapped pages that may be damaged: every read
// takes the end of the bytes it may touch (`limit`), and a length, count or
// varint that runs past it ends in InternalException "Packed image runs past
// its end" instead of a read beyond it.
//
// An Element never owns what it points at. Stateless: safe on any thread
// (writers of writer-form elements run with the GIL held).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kvl::object_model {

struct ChildOffsetRecorder;

namespace packed {

// Item kinds (StorageClass codes) used by packed images.
enum Kind : std::uint8_t {
  kNone = 1,
  kStringRef = 2,
  kInt64 = 4,
  kPTime64 = 5,
  kDouble = 6,
  kDate = 7,
  kDateTime = 8,
  kDateTimeTz = 9,
  kTime = 10,
  kTimeTz = 11,
  kDecimal = 12,
  kBytes = 23,
  kBoolean = 28,
  kEmbeddedString = 247,
  kEmbeddedBytes = 248,
  kEmbeddedTuple = 249,
  kEmbeddedSet = 250,
  kEmbeddedDict = 251,
  kEmbeddedObject = 252,
  kPackedInt32 = 253,
};

// Plain packed u32: its encoded length, and writing it (no bound check).
std::size_t vsize(std::uint32_t value) noexcept;
std::byte* writeVarint(std::byte* at, std::uint32_t value) noexcept;
// Reads a varint at `at`, advancing it; "bad data" past 5 bytes or above
// 32 bits, "Packed image runs past its end" past `limit`. One- and two-byte
// values (the common lengths, counts and block sizes) take the inline path.
std::uint32_t readVarintSlow(const std::byte*& at, const std::byte* limit);
inline std::uint32_t readVarint(const std::byte*& at, const std::byte* limit) {
  if (at < limit) {
    const auto first = std::to_integer<std::uint8_t>(at[0]);
    if (first < 0x80) {
      ++at;
      return first;
    }
    if (limit - at >= 2) {
      const auto second = std::to_integer<std::uint8_t>(at[1]);
      if (second < 0x80) {
        at += 2;
        return std::uint32_t{first & 0x7Fu} << 7 | second;
      }
    }
  }
  return readVarintSlow(at, limit);
}
// Little-endian u32 at `at`, bound-checked against `limit`.
std::uint32_t readU32(const std::byte* at, const std::byte* limit);
void writeU32(std::byte* at, std::uint32_t value) noexcept;
// InternalException "Packed image runs past its end".
[[noreturn]] void pastEnd();
// Requires [at, at + size) within limit.
inline void requireWithin(const std::byte* at, std::uint64_t size, const std::byte* limit) {
  if (at > limit || static_cast<std::uint64_t>(limit - at) < size) pastEnd();
}

}  // namespace packed

struct o_tuple_item {
  // Writes a nested image of exactly the element's `length` bytes at dest.
  using Writer = void (*)(std::byte* dest, void* source, ChildOffsetRecorder* context);

  struct Element {
    std::uint8_t kind = 0;
    std::uint64_t value = 0;   // word, truth byte, or address of ready bytes
    std::uint64_t length = 0;  // payload length of byte kinds and nested images
    Writer writer = nullptr;   // writer form of 249..252
    void* source = nullptr;    // what the writer reads
    ChildOffsetRecorder* context = nullptr;

    const std::byte* bytes() const noexcept { return reinterpret_cast<const std::byte*>(value); }
    bool hasWriter() const noexcept { return writer != nullptr; }
  };

  static Element makeNone() noexcept;
  // PACKED_INT32 for 0 to 4294967295, INT64 otherwise.
  static Element makeInt(std::int64_t value) noexcept;
  static Element makePTime(std::uint64_t word) noexcept;
  static Element makeDouble(double value) noexcept;
  static Element makeDate(std::uint64_t word) noexcept;
  static Element makeDateTime(std::uint64_t word) noexcept;
  static Element makeDateTimeTz(std::uint64_t word) noexcept;
  static Element makeTime(std::uint64_t word) noexcept;
  static Element makeTimeTz(std::uint64_t word) noexcept;
  static Element makeDecimal(std::uint64_t word) noexcept;
  static Element makeBool(bool value) noexcept;
  static Element makeEmbeddedString(const void* data, std::uint64_t length) noexcept;
  static Element makeEmbeddedString(std::string_view text) noexcept {
    return makeEmbeddedString(text.data(), text.size());
  }
  static Element makeEmbeddedBytes(const void* data, std::uint64_t length) noexcept;
  // Ready nested images.
  static Element makeEmbeddedTuple(const void* image, std::uint64_t length) noexcept;
  static Element makeEmbeddedSet(const void* image, std::uint64_t length) noexcept;
  static Element makeEmbeddedDict(const void* image, std::uint64_t length) noexcept;
  static Element makeEmbeddedObject(const void* image, std::uint64_t length) noexcept;
  // Writer form: `length` is the measured size of the image still to write.
  static Element makeEmbeddedTupleFromPython(std::uint64_t length, Writer writer, void* source,
                                             ChildOffsetRecorder* context) noexcept;
  static Element makeEmbeddedSetFromPython(std::uint64_t length, Writer writer, void* source,
                                           ChildOffsetRecorder* context) noexcept;
  static Element makeEmbeddedDictFromPython(std::uint64_t length, Writer writer, void* source,
                                            ChildOffsetRecorder* context) noexcept;
  static Element makeEmbeddedObjectFromPython(std::uint64_t length, Writer writer, void* source,
                                              ChildOffsetRecorder* context) noexcept;

  static std::uint8_t kind(const std::byte* item) noexcept { return std::to_integer<std::uint8_t>(*item); }
  static const std::byte* getDynFirst(const std::byte* item) noexcept { return item + 1; }
  static bool boolValue(const std::byte* item) noexcept { return std::to_integer<std::uint8_t>(item[1]) != 0; }
  static double doubleValue(const std::byte* item) noexcept;
  static double doubleValue(const Element& element) noexcept;

  // Size of the stored item at `item`, all of which must lie before limit.
  static std::uint64_t sizeOf(const std::byte* item, const std::byte* limit);
  // Size the element takes when written.
  static std::uint64_t measure(const Element& element);
  // Writes the element; the caller advances by measure(element).
  static void write(std::byte* dest, const Element& element);

  // The element describing a stored item (pointing into it); kinds 2 and 23
  // come out as 247 and 248, integers keep their kind. `unsupported` is the
  // failure text for an unknown kind.
  static Element elementFromItem(const std::byte* item, const std::byte* limit, const char* unsupported);

  // Hash and equality shared by the packed dict and set (their failure text
  // is passed in). The hash is persisted through slot choice: never change.
  static std::uint32_t elementHash(const Element& element, const char* unsupported);
  static std::uint32_t itemHash(const std::byte* item, const std::byte* limit, const char* unsupported);
  static bool elementsEqual(const Element& a, const Element& b, const char* unsupported);
  static bool itemEqualsElement(const std::byte* item, const std::byte* limit, const Element& element,
                                const char* unsupported);
};

}  // namespace kvl::object_model

// The two packed tuple forms (persisted, varints as in o_tuple_item.hpp):
//
//   o_tuple<0>, self-sized (payload of EMBEDDED_TUPLE items):
//     varint N | varint B | N items, B bytes     size vsize(N) + vsize(B) + B
//   o_tuple<1>, compact (collision buckets of packed dicts and sets):
//     varint N | N items                         size vsize(N) + B
//
// Readers take the end of the bytes they may touch (`limit`); a count, a
// length or an item that runs past it fails with "Packed image runs past its
// end". Writers write into a buffer sized by measure beforehand and never
// look past it. Stateless: safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "object_model/tuple/o_tuple_item.hpp"

namespace kvl::object_model {

template <int Form>
struct o_tuple;

template <>
struct o_tuple<0> {
  static std::uint32_t count(const std::byte* image, const std::byte* limit);
  // Address of the second varint (B).
  static const std::byte* getDynAfter(const std::byte* image, const std::byte* limit);
  static const std::byte* itemsBegin(const std::byte* image, const std::byte* limit);
  // itemsBegin + B, checked to lie within limit.
  static const std::byte* itemsEnd(const std::byte* image, const std::byte* limit);
  // Item i, walking i items; "Packed tuple index out of range" at or past N.
  static const std::byte* itemAt(const std::byte* image, const std::byte* limit, std::uint32_t index);
  static std::uint64_t measure(std::uint64_t count, std::uint64_t itemsBytes);
  static std::uint64_t sizeOf(const std::byte* image, const std::byte* limit);
  // Writes N elements (B is measured here). Returns the end of the image.
  static std::byte* write(std::byte* dest, std::span<const o_tuple_item::Element> elements);
  // Walks every item and checks that N items fill exactly B bytes (readers
  // of untrusted images call it once); returns the image size.
  static std::uint64_t validate(const std::byte* image, const std::byte* limit);
};

template <>
struct o_tuple<1> {
  static std::uint32_t count(const std::byte* image, const std::byte* limit);
  static const std::byte* itemsBegin(const std::byte* image, const std::byte* limit);
  // Walks the N items.
  static const std::byte* itemsEnd(const std::byte* image, const std::byte* limit);
  static std::uint64_t sizeOf(const std::byte* image, const std::byte* limit);
  static std::uint64_t measure(std::uint64_t count, std::uint64_t itemsBytes);

  // Writes a whole compact tuple; elements of unknown kinds fail before a
  // byte is written. Returns the end of the image.
  static std::byte* write(std::byte* dest, std::span<const o_tuple_item::Element> elements);

  // Writes a compact tuple announced for `expected` items, one at a time.
  class Builder {
  public:
    Builder(std::byte* dest, std::uint32_t expected) noexcept;
    void append(const o_tuple_item::Element& element);
    // "Tuple builder received unexpected element count" unless exactly the
    // announced count was appended; returns the start.
    std::byte* finish() const;
    std::byte* cursor() const noexcept { return m_cursor; }

    // Growth of a slot's bucket when an item of `extra` bytes joins `count`
    // items of `itemsBytes` bytes: 0 for a lone item, else the change of
    // the bucket's compact-tuple size.
    static std::uint64_t measureGrowth(std::uint64_t count, std::uint64_t itemsBytes, std::uint64_t extra);

  private:
    std::byte* m_start;
    std::byte* m_cursor;
    std::uint32_t m_expected;
    std::uint32_t m_appended = 0;
  };
};

}  // namespace kvl::object_model

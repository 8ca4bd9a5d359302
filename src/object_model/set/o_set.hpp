// o_set: the packed, immutable hash set of immutable records (EMBEDDED_SET
// items). Its image is that of o_dict (dict/o_dict.hpp) with single items in
// place of pairs: varint N, varint P (items bytes), varint K, the items
// block, the hash index of S u32 entries, and the bucket area, whose buckets
// are one o_tuple<1> of the slot's items each.
//
// Readers take `limit`, the end of the bytes they may touch. Stateless: safe
// on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "object_model/dict/o_dict.hpp"

namespace kvl::object_model {

struct o_set {
  using Element = o_tuple_item::Element;

  class Builder : public PackedHashBuilder {
  public:
    Builder() noexcept : PackedHashBuilder(packed::kSetTexts) {}
    bool insert(const Element& element) { return tryInsert(element); }
  };

  static std::uint64_t measureElements(const Builder& builder);
  static std::uint64_t measureCollisionBuckets(const Builder& builder, std::uint64_t slots);
  static std::uint64_t measure(const Builder& builder);
  static std::byte* finishSetConstruction(std::byte* dest, const Builder& builder);
  static void finishSetConstruction(std::byte* image, std::byte* index, std::uint32_t itemsBytes,
                                    std::uint64_t slots, std::uint32_t bucketBytes);

  static std::uint32_t count(const std::byte* image, const std::byte* limit);
  static bool empty(const std::byte* image, const std::byte* limit) { return count(image, limit) == 0; }
  static std::uint64_t sizeOf(const std::byte* image, const std::byte* limit);
  static const std::byte* elementsBegin(const std::byte* image, const std::byte* limit);
  static const std::byte* elementsEnd(const std::byte* image, const std::byte* limit);

  static bool contains(const std::byte* image, const std::byte* limit, const Element& element);
  static bool containsItem(const std::byte* image, const std::byte* limit, const std::byte* item,
                           const std::byte* itemLimit);

  static Element elementFromItem(const std::byte* item, const std::byte* limit) {
    return o_tuple_item::elementFromItem(item, limit, packed::kSetTexts.unsupported);
  }
  static std::uint32_t elementHash(const Element& element) {
    return o_tuple_item::elementHash(element, packed::kSetTexts.unsupported);
  }
  static std::uint32_t itemHash(const std::byte* item, const std::byte* limit) {
    return o_tuple_item::itemHash(item, limit, packed::kSetTexts.unsupported);
  }
  static bool elementsEqual(const Element& a, const Element& b) {
    return o_tuple_item::elementsEqual(a, b, packed::kSetTexts.unsupported);
  }
  static bool itemEqualsElement(const std::byte* item, const std::byte* limit, const Element& element) {
    return o_tuple_item::itemEqualsElement(item, limit, element, packed::kSetTexts.unsupported);
  }

  static std::uint64_t validate(const std::byte* image, const std::byte* limit);
};

}  // namespace kvl::object_model

/*
 * Builds, measures and reads packed set images by handing the work to the packed hash code shared
 * with o_dict, with the set's own error texts. A writer fills a Builder, measures it and writes
 * the image into a buffer of that size. Readers keep no state and parse the header again on each
 * call.
 */
#include "object_model/set/o_set.hpp"

namespace kvl::object_model {

using packed::kSetTexts;

std::uint64_t o_set::measureElements(const Builder& builder) {
  return packed::measureBlock(builder.entries(), false, kSetTexts);
}

std::uint64_t o_set::measureCollisionBuckets(const Builder& builder, std::uint64_t slots) {
  return packed::measureBuckets(builder.entries(), slots, false, kSetTexts);
}

std::uint64_t o_set::measure(const Builder& builder) {
  return packed::measureImage(builder.entries(), false, kSetTexts);
}

std::byte* o_set::finishSetConstruction(std::byte* dest, const Builder& builder) {
  // The buffer must hold measure(builder) bytes; the pointer returned is the image's start, not
  // its end.
  packed::writeImage(dest, builder.entries(), false, kSetTexts);
  return dest;
}

void o_set::finishSetConstruction(std::byte* image, std::byte* index, std::uint32_t itemsBytes,
                                  std::uint64_t slots, std::uint32_t bucketBytes) {
  packed::finishConstruction(image, index, itemsBytes, slots, bucketBytes, false, kSetTexts);
}

std::uint32_t o_set::count(const std::byte* image, const std::byte* limit) {
  // The count is the image's first varint, so the rest of the header is neither read nor checked.
  return packed::readVarint(image, limit);
}

std::uint64_t o_set::sizeOf(const std::byte* image, const std::byte* limit) {
  return static_cast<std::uint64_t>(packed::readLayout(image, limit).end - image);
}

const std::byte* o_set::elementsBegin(const std::byte* image, const std::byte* limit) {
  return packed::readLayout(image, limit).block;
}

const std::byte* o_set::elementsEnd(const std::byte* image, const std::byte* limit) {
  return packed::readLayout(image, limit).blockEnd();
}

bool o_set::contains(const std::byte* image, const std::byte* limit, const Element& element) {
  return packed::lookup(packed::readLayout(image, limit), element, false, kSetTexts) != nullptr;
}

bool o_set::containsItem(const std::byte* image, const std::byte* limit, const std::byte* item,
                         const std::byte* itemLimit) {
  // Decoding the item first lets both forms of the test share one lookup.
  return contains(image, limit, elementFromItem(item, itemLimit));
}

std::uint64_t o_set::validate(const std::byte* image, const std::byte* limit) {
  return packed::validateImage(image, limit, false);
}

}  // namespace kvl::object_model

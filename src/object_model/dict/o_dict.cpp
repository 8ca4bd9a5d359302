/*
 * Builds packed dicts from unique keys and reads them in place. PackedHashBuilder collects entries
 * in insertion order, with a hash map beside them for finding equal keys; the o_dict functions
 * hand those entries to the shared packed code with the pairs flag set and the dict's error texts.
 * A writer measures first, allocates that many bytes, then calls finishDictConstruction. Readers
 * decode the header anew at each call and keep no state between calls.
 */
#include "object_model/dict/o_dict.hpp"

#include "core/utils/Exception.hpp"
#include "object_model/tuple/o_tuple.hpp"

namespace kvl::object_model {

using packed::kDictTexts;

// --- PackedHashBuilder ---

std::size_t PackedHashBuilder::position(const o_tuple_item::Element& key, std::uint32_t hash) const {
  // The hash only narrows the search: different keys may share one, so each candidate is compared
  // in full. An absent key gives m_entries.size(), which is never a valid position.
  const auto [first, last] = m_byHash.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    if (o_tuple_item::elementsEqual(m_entries[it->second].key, key, m_texts->unsupported)) return it->second;
  }
  return m_entries.size();
}

bool PackedHashBuilder::tryInsert(const o_tuple_item::Element& key, const o_tuple_item::Element& value) {
  const std::uint32_t hash = o_tuple_item::elementHash(key, m_texts->unsupported);
  if (position(key, hash) != m_entries.size()) return false;
  // Takes the size before push_back, which is the position the new entry is about to get: with 3
  // entries held, the hash maps to 3.
  m_byHash.emplace(hash, m_entries.size());
  m_entries.push_back({key, value});
  return true;
}

void PackedHashBuilder::insertOrAssign(const o_tuple_item::Element& key, const o_tuple_item::Element& value) {
  const std::uint32_t hash = o_tuple_item::elementHash(key, m_texts->unsupported);
  const std::size_t at = position(key, hash);
  if (at != m_entries.size()) {
    // Only the value changes. The key stored first stays, and so does its place in the written
    // block.
    m_entries[at].value = value;
    return;
  }
  m_byHash.emplace(hash, m_entries.size());
  m_entries.push_back({key, value});
}

void PackedHashBuilder::erase(const o_tuple_item::Element& key) {
  const std::uint32_t hash = o_tuple_item::elementHash(key, m_texts->unsupported);
  const std::size_t at = position(key, hash);
  if (at == m_entries.size()) return;
  // Keeps insertion order at linear cost: erasing position 1 of 4 moves entries 2 and 3 to 1 and
  // 2, so the whole hash map is rebuilt.
  m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(at));
  // Positions after the erased one move down by one.
  m_byHash.clear();
  for (std::size_t i = 0; i < m_entries.size(); ++i) {
    m_byHash.emplace(o_tuple_item::elementHash(m_entries[i].key, m_texts->unsupported), i);
  }
}

namespace packed {

// Shared by o_dict::validate and o_set::validate.
std::uint64_t validateImage(const std::byte* image, const std::byte* limit, bool pairs) {
  const HashLayout layout = readLayout(image, limit);
  const std::byte* blockEnd = layout.blockEnd();
  std::uint64_t count = 0;
  // entrySize fails on an item that runs past the block, so a walk that finishes ends exactly at
  // blockEnd. The entries counted on the way must then match the header.
  for (const std::byte* at = layout.block; at < blockEnd; ++count) at += entrySize(at, blockEnd, pairs);
  if (count != layout.count) THROWF(InternalException) << "Packed hash image count does not match its block";
  for (std::uint64_t s = 0; s < layout.slots; ++s) {
    const std::uint32_t entry = layout.entry(s);
    if (entry == 0) continue;
    if (!(entry & kBucketBit)) {
      if (entry - 1 >= layout.blockBytes) pastEnd();
      // Called for its bounds check alone: the entry must point at a readable pair. Whether the
      // pair belongs in this slot is not checked.
      entrySize(layout.block + (entry - 1), blockEnd, pairs);
      continue;
    }
    const std::uint64_t offset = (entry & ~kBucketBit) - 1;
    // Entry 0x80000005 means bucket offset 4. The bare bit has no offset in it and is refused, as
    // it only marks unfinished slots during construction.
    if (entry == kBucketBit || offset >= layout.bucketBytes) pastEnd();
    const std::byte* keys = layout.buckets + offset;
    // A dict bucket holds two tuples back to back, so the end of the keys is where the values
    // start; a set bucket has the keys alone.
    const std::byte* after = o_tuple<1>::itemsEnd(keys, layout.end);
    if (pairs) o_tuple<1>::itemsEnd(after, layout.end);
  }
  // Bytes between the image's end and limit are not counted, so an image may be followed by other
  // data.
  return static_cast<std::uint64_t>(layout.end - image);
}

}  // namespace packed

// --- o_dict ---

std::uint64_t o_dict::measurePairs(const Builder& builder) {
  return packed::measureBlock(builder.entries(), true, kDictTexts);
}

std::uint64_t o_dict::measureCollisionBuckets(const Builder& builder, std::uint64_t slots) {
  return packed::measureBuckets(builder.entries(), slots, true, kDictTexts);
}

std::uint64_t o_dict::measure(const Builder& builder) {
  return packed::measureImage(builder.entries(), true, kDictTexts);
}

std::byte* o_dict::finishDictConstruction(std::byte* dest, const Builder& builder) {
  packed::writeImage(dest, builder.entries(), true, kDictTexts);
  // Returns the start of the image, not its end as writeImage does.
  return dest;
}

void o_dict::finishDictConstruction(std::byte* image, std::byte* index, std::uint32_t pairsBytes,
                                    std::uint64_t slots, std::uint32_t bucketBytes) {
  // The pairs must end exactly at index, since the block is found by stepping back pairsBytes from
  // there.
  packed::finishConstruction(image, index, pairsBytes, slots, bucketBytes, true, kDictTexts);
}

std::byte* o_dict::writePair(std::byte* dest, const Element& key, const Element& value) {
  // Key and value lie back to back without padding, the layout entrySize and pairValue rely on.
  o_tuple_item::write(dest, key);
  dest += o_tuple_item::measure(key);
  o_tuple_item::write(dest, value);
  return dest + o_tuple_item::measure(value);
}

std::uint32_t o_dict::count(const std::byte* image, const std::byte* limit) {
  // Reads the first varint only, so the rest of the header stays unchecked. The pointer moved is
  // the local copy.
  return packed::readVarint(image, limit);
}

std::uint64_t o_dict::sizeOf(const std::byte* image, const std::byte* limit) {
  return static_cast<std::uint64_t>(packed::readLayout(image, limit).end - image);
}

const std::byte* o_dict::pairsBegin(const std::byte* image, const std::byte* limit) {
  return packed::readLayout(image, limit).block;
}

const std::byte* o_dict::pairsEnd(const std::byte* image, const std::byte* limit) {
  return packed::readLayout(image, limit).blockEnd();
}

std::uint64_t o_dict::pairSize(const std::byte* pair, const std::byte* limit) {
  return packed::entrySize(pair, limit, true);
}

const std::byte* o_dict::pairValue(const std::byte* pair, const std::byte* limit) {
  // Only the key is measured here; the value's own extent is not checked.
  return pair + o_tuple_item::sizeOf(pair, limit);
}

const std::byte* o_dict::find(const std::byte* image, const std::byte* limit, const Element& key) {
  return packed::lookup(packed::readLayout(image, limit), key, true, kDictTexts);
}

const std::byte* o_dict::findItem(const std::byte* image, const std::byte* limit, const std::byte* keyItem,
                                  const std::byte* keyLimit) {
  // The key item has a limit of its own because it may lie in a different buffer from the image.
  return find(image, limit, elementFromItem(keyItem, keyLimit));
}

std::uint64_t o_dict::validate(const std::byte* image, const std::byte* limit) {
  return packed::validateImage(image, limit, true);
}

}  // namespace kvl::object_model

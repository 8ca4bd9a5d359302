/*
 * Measures, writes and searches the packed hash image shared by dicts and sets; the pairs flag
 * says whether a value follows each key. Measuring sums the block and the collision buckets, and
 * writing lays down header and block, then finishConstruction derives index and buckets from the
 * block's bytes. The measuring pass, the writing pass and lookup must agree on hash, slot count
 * and item sizes, or the image fails its size check or hides keys. Readers go through readLayout,
 * which bounds the areas before anything points into them.
 */
#include "object_model/dict/packed_hash.hpp"

#include <bit>
#include <cassert>
#include <unordered_map>
#include <vector>

#include "core/utils/Exception.hpp"
#include "object_model/tuple/o_tuple.hpp"

namespace kvl::object_model::packed {

// Dicts and sets run the same code and differ only in these messages, so a new failure needs a
// text in both tables.
const HashTexts kDictTexts = {
    .unsupported = "Unsupported dict item kind",
    .blockSize = "Dict pairs byte size",
    .blockOverflow = "Dict pairs byte size overflow",
    .blockOffset = "Dict pair block",
    .entryOffset = "Dict pair",
    .entrySetter = "Dict pair offset exceeds hash index entry capacity",
    .bucketSize = "Dict bucket byte size",
    .bucketKeySize = "Dict bucket key byte size",
    .bucketValueSize = "Dict bucket value byte size",
    .bucketBlockOverflow = "Dict bucket block byte size overflow",
    .bucketElementsOverflow = "Dict bucket elements byte size overflow",
    .bucketBlockOffset = "Dict bucket block",
    .bucketOffset = "Dict bucket",
    .bucketSetter = "Dict bucket offset exceeds hash index entry capacity",
    .growth = "Dict bucket growth exceeds uint32 range",
    .bucketElementsSize = "Dict bucket elements byte size",
    .changed = "Dict bucket byte size changed during construction",
};

const HashTexts kSetTexts = {
    .unsupported = "Unsupported set item kind",
    .blockSize = "Set elements byte size",
    .blockOverflow = "Set elements byte size overflow",
    .blockOffset = "Set item block",
    .entryOffset = "Set item",
    .entrySetter = "Set item offset exceeds hash index entry capacity",
    .bucketSize = "Set bucket byte size",
    .bucketKeySize = "Set bucket item byte size",
    .bucketValueSize = "Set bucket item byte size",
    .bucketBlockOverflow = "Set bucket block byte size overflow",
    .bucketElementsOverflow = "Set bucket elements byte size overflow",
    .bucketBlockOffset = "Set bucket block",
    .bucketOffset = "Set bucket",
    .bucketSetter = "Set bucket offset exceeds hash index entry capacity",
    .growth = "Tuple builder growth exceeds uint32 range",
    .bucketElementsSize = "Set bucket elements byte size",
    .changed = "Set bucket byte size changed during construction",
};

namespace {

// An entry stores offset + 1 in 31 bits, so the largest offset is one below 0x7FFFFFFF; the high
// bit is left free to mark a bucket.
constexpr std::uint32_t kMaxEntryOffset = 0x7FFFFFFEU;

std::uint64_t addChecked(std::uint64_t a, std::uint64_t b, const char* overflow) {
  // Unsigned addition wraps, and a wrapped sum is smaller than either operand.
  if (a + b < a) THROWF(InternalException) << overflow;
  return a + b;
}

void setEntry(std::byte* index, std::uint64_t slot, std::uint32_t value) noexcept {
  writeU32(index + 4 * slot, value);
}

std::uint32_t getEntry(const std::byte* index, std::uint64_t slot) noexcept {
  std::uint32_t value = 0;
  // Assembles the value from its highest byte down, which works for any alignment and byte order:
  // bytes 01 02 00 00 give 0x201, or 513.
  for (int i = 3; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint8_t>(index[4 * slot + i]);
  return value;
}

std::uint32_t pairEntry(std::uint64_t offset, const HashTexts& texts) {
  if (offset > kMaxEntryOffset) THROWF(InternalException) << texts.entrySetter;
  // The added one keeps 0 free for an empty slot: the pair at offset 0 is stored as 1.
  return static_cast<std::uint32_t>(offset + 1);
}

std::uint32_t bucketEntry(std::uint64_t offset, const HashTexts& texts) {
  if (offset > kMaxEntryOffset) THROWF(InternalException) << texts.bucketSetter;
  // Offset 0 becomes 0x80000001, so a finished bucket entry never equals the bare kBucketBit that
  // marks a slot still waiting for its bucket.
  return static_cast<std::uint32_t>(offset + 1) | kBucketBit;
}

// Per-slot sums of the measuring pass.
struct SlotSums {
  std::uint32_t count = 0;
  std::uint32_t keyBytes = 0;
  std::uint32_t valueBytes = 0;
};

// Gives the bytes the bucket area gains when one more pair lands in a slot. The sums hold what the
// slot had before this pair, so the caller must update them afterwards. Over three pairs the
// growths are 0, size(2) and size(3) - size(2), which add up to size(3), the one bucket finally
// written.
std::uint64_t dictGrowth(const SlotSums& sums, std::uint32_t keyBytes, std::uint32_t valueBytes,
                         const HashTexts& texts) {
  const std::uint64_t m = sums.count;
  const std::uint64_t keys = std::uint64_t{sums.keyBytes} + keyBytes;
  const std::uint64_t values = std::uint64_t{sums.valueBytes} + valueBytes;
  // Also refuses a full counter, so the caller's increment of count cannot wrap.
  if (m == 0xFFFFFFFFULL || keys > 0xFFFFFFFFULL || values > 0xFFFFFFFFULL) {
    THROWF(InternalException) << texts.growth;
  }
  // A lone pair is reached by a direct entry into the block and needs no bucket.
  if (m == 0) return 0;
  // The second pair creates the bucket, which copies both pairs; the sums already include the
  // first one's bytes.
  if (m == 1) return o_tuple<1>::measure(2, values) + o_tuple<1>::measure(2, keys);
  return o_tuple<1>::measure(m + 1, values) + o_tuple<1>::measure(m + 1, keys) -
         o_tuple<1>::measure(m, sums.keyBytes) - o_tuple<1>::measure(m, sums.valueBytes);
}

// The item's hash slot; the item lies before limit.
std::uint64_t slotOfItem(const std::byte* item, const std::byte* limit, std::uint64_t slots, const HashTexts& texts) {
  // Only the first item is hashed, which for a pair is its key. The result must match elementHash
  // of the same key, which measureBuckets and lookup use.
  return o_tuple_item::itemHash(item, limit, texts.unsupported) % slots;
}

}  // namespace

// Keeps at least half of the slots free of direct entries: 3 entries need bit_ceil(6) = 8 slots, 4
// also get 8, and 5 get 16. The size is not stored in the image, so a change here would make
// existing images unreadable.
std::uint64_t hashIndexSize(std::uint64_t count) noexcept {
  if (count == 0) return 0;
  // Counts are u32 varints: 2 * count never reaches 2^63.
  return std::bit_ceil(2 * count);
}

std::uint32_t checkedUint32Size(std::uint64_t value, const char* what) {
  if (value > 0xFFFFFFFFULL) THROWF(InternalException) << what << " exceeds uint32 range";
  return static_cast<std::uint32_t>(value);
}

// Stricter than checkedUint32Size: the offset must also leave room for the added one and the
// bucket bit in an index entry.
std::uint32_t checkedHashIndexOffset(std::uint64_t value, const char* what) {
  if (value > kMaxEntryOffset) THROWF(InternalException) << what << " offset exceeds hash index entry capacity";
  return static_cast<std::uint32_t>(value);
}

std::byte* writeHeader(std::byte* dest, std::uint32_t count, std::uint32_t blockBytes, std::uint32_t bucketBytes) {
  // The innermost call runs first, so the order in the image is count, block size, bucket size, as
  // readLayout expects.
  return writeVarint(writeVarint(writeVarint(dest, count), blockBytes), bucketBytes);
}

HashLayout readLayout(const std::byte* image, const std::byte* limit) {
  HashLayout layout;
  const std::byte* at = image;
  // Each read moves at forward, so after the third it stands on the first byte of the block.
  layout.count = readVarint(at, limit);
  layout.blockBytes = readVarint(at, limit);
  layout.bucketBytes = readVarint(at, limit);
  layout.slots = hashIndexSize(layout.count);
  layout.block = at;
  // Summed in 64 bits, since the parts together can pass the 32-bit range. A count of 3 with a
  // 12-byte block and no buckets gives 8 slots and 12 + 32 + 0 = 44 bytes.
  const std::uint64_t rest = std::uint64_t{layout.blockBytes} + 4 * layout.slots + layout.bucketBytes;
  // Must come before the pointers below are formed, as they are built from sizes read out of the
  // image.
  requireWithin(at, rest, limit);
  // A non-empty image has a block that holds at least its entries' kinds.
  if ((layout.count == 0) != (layout.blockBytes == 0) || layout.blockBytes < layout.count) pastEnd();
  layout.index = layout.blockEnd();
  layout.buckets = layout.index + 4 * layout.slots;
  layout.end = layout.buckets + layout.bucketBytes;
  return layout;
}

std::uint64_t entrySize(const std::byte* at, const std::byte* limit, bool pairs) {
  const std::uint64_t key = o_tuple_item::sizeOf(at, limit);
  // The key is sized first because its length is the only way to find the value.
  return pairs ? key + o_tuple_item::sizeOf(at + key, limit) : key;
}

std::uint64_t measureBlock(std::span<const HashEntry> entries, bool pairs, const HashTexts& texts) {
  std::uint64_t sum = 0;
  for (const auto& entry : entries) {
    sum = addChecked(sum, o_tuple_item::measure(entry.key), texts.blockOverflow);
    if (pairs) sum = addChecked(sum, o_tuple_item::measure(entry.value), texts.blockOverflow);
  }
  // Checks the offset of the last byte, which bounds the offset of each entry; the zero case keeps
  // 0 - 1 from wrapping.
  checkedHashIndexOffset(sum == 0 ? 0 : sum - 1, texts.blockOffset);
  return sum;
}

// Predicts the size of the bucket area without building it. Each entry is charged the growth it
// causes in its slot, so the total matches what finishConstruction writes whatever order the slots
// fill in.
std::uint64_t measureBuckets(std::span<const HashEntry> entries, std::uint64_t slots, bool pairs,
                             const HashTexts& texts) {
  // An empty image has no index, and the modulo below needs a divisor above zero.
  if (slots == 0) return 0;
  std::vector<SlotSums> sums(slots);
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    SlotSums& slot = sums[o_tuple_item::elementHash(entry.key, texts.unsupported) % slots];
    const std::uint32_t keyBytes = checkedUint32Size(o_tuple_item::measure(entry.key), texts.bucketKeySize);
    std::uint32_t valueBytes = 0;
    std::uint64_t growth = 0;
    if (pairs) {
      valueBytes = checkedUint32Size(o_tuple_item::measure(entry.value), texts.bucketValueSize);
      growth = dictGrowth(slot, keyBytes, valueBytes, texts);
    } else {
      // A set bucket is a single tuple, so the tuple builder's own growth rule applies.
      growth = o_tuple<1>::Builder::measureGrowth(slot.count, slot.keyBytes, keyBytes);
    }
    total = addChecked(total, growth, texts.bucketBlockOverflow);
    // Counted only after the growth was taken, which depends on the slot's state before this
    // entry.
    ++slot.count;
    // The sums are 32-bit and wrap, so a smaller result shows the overflow before it is stored.
    if (slot.keyBytes + keyBytes < slot.keyBytes || slot.valueBytes + valueBytes < slot.valueBytes) {
      THROWF(InternalException) << texts.bucketElementsOverflow;
    }
    slot.keyBytes += keyBytes;
    slot.valueBytes += valueBytes;
  }
  checkedHashIndexOffset(total == 0 ? 0 : total - 1, texts.bucketBlockOffset);
  return total;
}

std::uint64_t measureImage(std::span<const HashEntry> entries, bool pairs, const HashTexts& texts) {
  const std::uint32_t count = checkedUint32Size(entries.size(), texts.blockSize);
  const std::uint32_t block = checkedUint32Size(measureBlock(entries, pairs, texts), texts.blockSize);
  const std::uint64_t slots = hashIndexSize(count);
  const std::uint32_t buckets = checkedUint32Size(measureBuckets(entries, slots, pairs, texts), texts.bucketSize);
  // The three sizes in the header have variable length themselves, so they can be added only once
  // block and buckets are known.
  return vsize(count) + vsize(block) + vsize(buckets) + std::uint64_t{block} + 4 * slots + buckets;
}

// The caller must provide measureImage bytes for the same entries. The sizes are computed again
// here because the header goes first and already holds the bucket size, before any bucket exists.
std::byte* writeImage(std::byte* dest, std::span<const HashEntry> entries, bool pairs, const HashTexts& texts) {
  const std::uint32_t count = checkedUint32Size(entries.size(), texts.blockSize);
  const std::uint32_t block = checkedUint32Size(measureBlock(entries, pairs, texts), texts.blockSize);
  const std::uint64_t slots = hashIndexSize(count);
  const std::uint32_t buckets = checkedUint32Size(measureBuckets(entries, slots, pairs, texts), texts.bucketSize);
  std::byte* at = writeHeader(dest, count, block, buckets);
  for (const auto& entry : entries) {
    o_tuple_item::write(at, entry.key);
    at += o_tuple_item::measure(entry.key);
    if (pairs) {
      o_tuple_item::write(at, entry.value);
      at += o_tuple_item::measure(entry.value);
    }
  }
  // Here at is just past the last entry, which is where the index begins.
  finishConstruction(dest, at, block, slots, buckets, pairs, texts);
  return at + 4 * slots + buckets;
}

void finishConstruction(std::byte* image, std::byte* index, std::uint32_t blockBytes, std::uint64_t slots,
                        std::uint32_t bucketBytes, bool pairs, const HashTexts& texts) {
  // An empty image has neither index nor buckets, so a bucket size other than zero contradicts it.
  if (slots == 0) {
    if (bucketBytes != 0) THROWF(InternalException) << texts.changed;
    return;
  }
  const std::byte* block = index - blockBytes;
  const std::byte* blockEnd = index;
  assert(block >= image);
  (void)image;
  // Pass 1 takes a zero entry for an unused slot, so leftover bytes in the buffer would look like
  // collisions.
  for (std::uint64_t s = 0; s < slots; ++s) setEntry(index, s, 0);

  // Pass 1: direct entries, and the marker on slots that need a bucket.
  struct Placed {
    std::uint32_t offset;
    std::uint64_t slot;
  };
  std::vector<Placed> placed;
  for (const std::byte* at = block; at < blockEnd;) {
    const std::uint32_t offset = checkedHashIndexOffset(static_cast<std::uint64_t>(at - block), texts.entryOffset);
    const std::uint64_t slot = slotOfItem(at, blockEnd, slots, texts);
    // The first key of a slot gets a direct entry and any later one turns it into the marker. Keys
    // at offsets 0 and 7 in the same slot give 1, then 0x80000000; a third key leaves the marker
    // as it is.
    setEntry(index, slot, getEntry(index, slot) == 0 ? pairEntry(offset, texts) : kBucketBit);
    // The marker overwrites the first key's offset, so offsets are kept here for pass 2, which
    // then needs no second hashing.
    placed.push_back({offset, slot});
    at += entrySize(at, blockEnd, pairs);
  }
  checkedHashIndexOffset(blockBytes == 0 ? 0 : blockBytes - 1, texts.blockOffset);

  // Pass 2: the buckets, in ascending slot order, each in block order. The
  // bucket area must hold exactly what was measured: the writer stops
  // before a byte past it.
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> members;
  for (const Placed& p : placed) {
    // Can run only after pass 1, when it is settled which slots collide. Going through placed in
    // block order also puts the bucket's pairs in that order.
    if (getEntry(index, p.slot) == kBucketBit) members[p.slot].push_back(p.offset);
  }
  std::byte* buckets = index + 4 * slots;
  std::uint64_t written = 0;
  std::vector<o_tuple_item::Element> keys;
  std::vector<o_tuple_item::Element> values;
  for (std::uint64_t s = 0; s < slots; ++s) {
    if (getEntry(index, s) != kBucketBit) continue;
    keys.clear();
    values.clear();
    std::uint64_t keyBytes = 0;
    std::uint64_t valueBytes = 0;
    for (std::uint32_t offset : members[s]) {
      const std::byte* key = block + offset;
      // Items are turned back into elements because the tuple writer takes elements; they are
      // written out again as copies.
      keys.push_back(o_tuple_item::elementFromItem(key, blockEnd, texts.unsupported));
      keyBytes = addChecked(keyBytes, o_tuple_item::measure(keys.back()), texts.bucketElementsOverflow);
      if (pairs) {
        const std::byte* value = key + o_tuple_item::sizeOf(key, blockEnd);
        values.push_back(o_tuple_item::elementFromItem(value, blockEnd, texts.unsupported));
        valueBytes = addChecked(valueBytes, o_tuple_item::measure(values.back()), texts.bucketElementsOverflow);
      }
    }
    checkedHashIndexOffset(written, texts.bucketOffset);
    // The entry takes the bucket's start, so it must be set before written moves on by this
    // bucket's size.
    setEntry(index, s, bucketEntry(written, texts));
    if (pairs && keys.size() != values.size()) THROWF(InternalException) << "Dict bucket key/value count mismatch";
    const std::uint64_t size =
        o_tuple<1>::measure(keys.size(), checkedUint32Size(keyBytes, texts.bucketElementsSize)) +
        (pairs ? o_tuple<1>::measure(values.size(), checkedUint32Size(valueBytes, texts.bucketElementsSize)) : 0);
    // Tested before the write, so a bucket larger than measured never goes past the area reserved
    // for it.
    if (written + size > bucketBytes) THROWF(InternalException) << texts.changed;
    // The keys tuple's end is where the values tuple starts, and lookup finds the values the same
    // way.
    std::byte* at = o_tuple<1>::write(buckets + written, keys);
    if (pairs) o_tuple<1>::write(at, values);
    written += size;
  }
  checkedHashIndexOffset(written == 0 ? 0 : written - 1, texts.bucketBlockOffset);
  // Writing less than measured fails too: the header already states bucketBytes, and readers
  // compute the image's end from it.
  if (written != bucketBytes) THROWF(InternalException) << texts.changed;
}

// Hashes the key to its one slot and follows the entry, with no probing of other slots. Returns
// null for an absent key, the key item for a set and the value item for a dict, and throws when an
// entry points outside its area.
const std::byte* lookup(const HashLayout& layout, const o_tuple_item::Element& key, bool pairs,
                        const HashTexts& texts) {
  // Also keeps the modulo below from dividing by zero, as an empty image has no slots.
  if (layout.count == 0) return nullptr;
  const std::uint32_t entry = layout.entry(o_tuple_item::elementHash(key, texts.unsupported) % layout.slots);
  if (entry == 0) return nullptr;
  const std::byte* blockEnd = layout.blockEnd();
  if (!(entry & kBucketBit)) {
    const std::uint64_t offset = entry - 1;
    if (offset >= layout.blockBytes) pastEnd();
    const std::byte* item = layout.block + offset;
    // A shared slot does not mean an equal key, so the stored key is compared. A direct entry is
    // the slot's only one, so a mismatch means the key is absent.
    if (!o_tuple_item::itemEqualsElement(item, blockEnd, key, texts.unsupported)) return nullptr;
    if (!pairs) return item;
    const std::byte* value = item + o_tuple_item::sizeOf(item, blockEnd);
    o_tuple_item::sizeOf(value, blockEnd);  // the value lies inside the block too
    return value;
  }
  const std::uint64_t offset = (entry & ~kBucketBit) - 1;
  if (entry == kBucketBit || offset >= layout.bucketBytes) pastEnd();
  const std::byte* bucket = layout.buckets + offset;
  const std::uint32_t count = o_tuple<1>::count(bucket, layout.end);
  const std::byte* keyAt = o_tuple<1>::itemsBegin(bucket, layout.end);
  std::uint32_t position = 0;
  for (; position < count; ++position) {
    if (o_tuple_item::itemEqualsElement(keyAt, layout.end, key, texts.unsupported)) break;
    // Items vary in length, so the next key is found only by sizing this one.
    keyAt += o_tuple_item::sizeOf(keyAt, layout.end);
  }
  if (position == count) return nullptr;
  if (!pairs) return keyAt;
  // The values tuple follows the keys.
  const std::byte* values = o_tuple<1>::itemsEnd(bucket, layout.end);
  // Keys and values are matched by position alone, so the two tuples must be equally long.
  if (o_tuple<1>::count(values, layout.end) != count) THROWF(InternalException) << "Dict bucket key/value count mismatch";
  const std::byte* value = o_tuple<1>::itemsBegin(values, layout.end);
  // Steps over the values of the keys before the match: a hit at position 2 skips two values.
  for (std::uint32_t i = 0; i < position; ++i) value += o_tuple_item::sizeOf(value, layout.end);
  const std::uint8_t kind = o_tuple_item::kind(value);
  // Other kinds can be returned from the bucket's copy, which spares the scan of the block.
  if (kind < kEmbeddedTuple || kind > kEmbeddedObject) return value;
  // A nested image may hold embedded children, known by their place in the
  // block: hand out the pair's own value, not the bucket's copy.
  for (const std::byte* at = layout.block; at < blockEnd; at += entrySize(at, blockEnd, true)) {
    if (o_tuple_item::itemEqualsElement(at, blockEnd, key, texts.unsupported)) {
      return at + o_tuple_item::sizeOf(at, blockEnd);
    }
  }
  THROWF(InternalException) << "Dict bucket key is missing from its pairs";
  __builtin_unreachable();
}

}  // namespace kvl::object_model::packed

// Fuzz target: the readers of packed images (self-sized and compact tuples,
// dicts, sets, the offset index, whole immutable records with their field
// maps) over the input bytes. The first byte picks
// the reader, the rest is the image, copied into a buffer of exactly its
// size so that a read past it is a sanitizer report. Every item found is
// looked up again in the image. Any outcome is fine but a crash, a hang, a
// sanitizer report or an exception outside the engine's own family.
//
// The seeds (kvlFuzzMakeCorpus) are small valid images of each kind.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/utils/Exception.hpp"
#include "object_model/dict/o_dict.hpp"
#include "object_model/object/ObjectHeader.hpp"
#include "object_model/object/o_immutable_object.hpp"
#include "object_model/object/o_object.hpp"
#include "object_model/object/o_packed_offset_index.hpp"
#include "object_model/set/o_set.hpp"
#include "object_model/tuple/o_tuple.hpp"

namespace {

using namespace kvl;
using namespace kvl::object_model;

// Checks the image first, then walks its items from itemsBegin with each step taken from the item
// just read. Hashing an item makes the reader decode its content as well as its size. The count
// comes from the input, so the 1000 cap bounds the time a huge one can cost.
void readTuple0(const std::byte* image, const std::byte* limit) {
  o_tuple<0>::validate(image, limit);
  const std::uint32_t n = o_tuple<0>::count(image, limit);
  const std::byte* end = o_tuple<0>::itemsEnd(image, limit);
  const std::byte* at = o_tuple<0>::itemsBegin(image, limit);
  for (std::uint32_t i = 0; i < n && i < 1000; ++i) {
    o_tuple_item::itemHash(at, end, "Unsupported tuple item kind");
    at += o_tuple_item::sizeOf(at, end);
  }
}

// Asks only for the total size, with no item walk as in readTuple0; a throw or a sanitizer report
// is the only signal, since the size is dropped.
void readTuple1(const std::byte* image, const std::byte* limit) { o_tuple<1>::sizeOf(image, limit); }

// Shared by dicts and sets: entries are walked in block order, and each key found is looked up
// again through the container's own search. The lookup's result is ignored, so a damaged image
// whose key can't be found again is not a failure. `pairs` must match Container: true when an
// entry is a key with its value (o_dict), false for a key alone (o_set), or the steps would land
// inside entries.
template <typename Container>
void readHash(const std::byte* image, const std::byte* limit, bool pairs) {
  Container::validate(image, limit);
  const packed::HashLayout layout = packed::readLayout(image, limit);
  int probes = 0;
  // Each step also costs a lookup, hence the low limit of 200 entries per input.
  for (const std::byte* at = layout.block; at < layout.blockEnd() && probes < 200; ++probes) {
    const auto key = o_tuple_item::elementFromItem(at, layout.blockEnd(), "Unsupported dict item kind");
    if constexpr (std::is_same_v<Container, o_dict>) {
      o_dict::find(image, limit, key);
    } else {
      o_set::contains(image, limit, key);
    }
    at += packed::entrySize(at, layout.blockEnd(), pairs);
  }
}

// Every stored offset is looked up, then the number after it, which is a miss unless the two are
// neighbours; so both outcomes of the search run.
void readOffsets(const std::byte* image, const std::byte* limit) {
  o_packed_offset_index::size(image, limit);
  const auto last = o_packed_offset_index::end(image, limit);
  int n = 0;
  for (auto it = o_packed_offset_index::begin(image, limit); it != last && n < 10000; ++it, ++n) {
    o_packed_offset_index::contains(image, limit, *it);
    o_packed_offset_index::contains(image, limit, *it + 1);
  }
}

// A whole immutable record: the check walk first; a record it accepts is
// then read through every accessor, children's field maps included.
void readRecord(const std::byte* record, const std::byte* limit) {
  o_immutable_object::check(record, limit);
  o_immutable_object::getClassRef(record, limit);
  // The seed record has extra pairs under keys 0, 1, 3 and 4, so this range takes both branches on
  // it: keys 2, 5, 6 and 7 give a null item and skip sizeOf.
  for (std::uint32_t key = 0; key < 8; ++key) {
    for (std::uint32_t slot : {0u, 1u, 20u}) o_immutable_object::tryGetFixedValue(record, limit, key, slot);
    if (const std::byte* item = o_immutable_object::findExtra(record, limit, key)) o_tuple_item::sizeOf(item, limit);
  }
  const std::byte* index = o_immutable_object::getOffsetIndex(record, limit);
  const auto last = o_packed_offset_index::end(index, limit);
  for (auto it = o_packed_offset_index::begin(index, limit); it != last; ++it) {
    // Offsets in the index count from the start of the record, not from the field map or the
    // index.
    const std::byte* child = record + *it;
    o_embedded_object::getClassRef(child, limit);
    o_embedded_object::tryGetFixedValue(child, limit, 0, 0);
    o_embedded_object::findExtra(child, limit, 0);
  }
}

// A record with fixed values, a string, a tuple and two children whose keys
// (1 and 3) share a slot of the extra pairs' index.
std::vector<std::byte> seedRecord() {
  const std::vector<XValue> fixed = {XValue(0, 4, 42), XValue(2, 29, 0x5)};
  const FixedValueTables& tables = objectFixedValueTables();
  // Only the first byte and the empty fixed table are filled in below; the last 3 bytes keep the
  // zeros of the vector's construction.
  std::vector<std::byte> child(1 + tables.measure({}) + 3);
  child[0] = std::byte{9};
  tables.write(child.data() + 1, {});
  const std::vector<o_tuple_item::Element> items = {o_tuple_item::makeInt(7), o_tuple_item::makeEmbeddedString("x")};
  // The second argument is the encoded size of both items together, 5 bytes, written out by hand;
  // kvlFuzzMakeCorpus sums measure() for the same purpose.
  std::vector<std::byte> tuple(o_tuple<0>::measure(items.size(), 1 + 1 + 3));
  o_tuple<0>::write(tuple.data(), items);
  o_dict::Builder pairs;
  pairs.tryInsert(o_tuple_item::makeInt(0), o_tuple_item::makeEmbeddedString("text"));
  pairs.tryInsert(o_tuple_item::makeInt(1), o_tuple_item::makeEmbeddedObject(child.data(), child.size()));
  pairs.tryInsert(o_tuple_item::makeInt(3), o_tuple_item::makeEmbeddedObject(child.data(), child.size()));
  pairs.tryInsert(o_tuple_item::makeInt(4), o_tuple_item::makeEmbeddedTuple(tuple.data(), tuple.size()));
  const std::uint64_t mapSize = 1 + tables.measure(fixed) + o_dict::measure(pairs);
  // The offset index follows the field map, but its content depends on where the children land, so
  // 32 spare bytes are reserved for it and the unused ones trimmed at the end.
  std::vector<std::byte> record(o_immutable_object::kFieldMapOffset + mapSize + 32);
  o_object_base::at(record.data()).init(0);
  o_object_base::at(record.data()).setImmutableImage(true);
  record[o_immutable_object::kTypeTagCountOffset] = std::byte{1};
  std::byte* map = record.data() + o_immutable_object::kFieldMapOffset;
  map[0] = std::byte{5};
  tables.write(map + 1, fixed);
  o_dict::finishDictConstruction(map + 1 + tables.measure(fixed), pairs);
  const std::byte* limit = record.data() + record.size();
  std::vector<std::uint64_t> offsets;
  for (std::uint32_t key : {1u, 3u}) {
    // findExtra returns the start of the pair's item; the child's own image begins 5 bytes into
    // it, and that is the place readRecord expects an offset to name.
    offsets.push_back(static_cast<std::uint64_t>(o_immutable_object::findExtra(record.data(), limit, key) + 5 -
                                                 record.data()));
  }
  // The pairs' places in the dict need not follow their keys, so key 3's child may lie before key
  // 1's.
  std::sort(offsets.begin(), offsets.end());
  std::byte* end = o_packed_offset_index::write(map + mapSize, offsets);
  // Shrinks to the end of the index, so `limit` above no longer marks the record's end and check
  // gets fresh bounds.
  record.resize(static_cast<std::size_t>(end - record.data()));
  o_immutable_object::check(record.data(), record.data() + record.size());
  return record;
}

// Puts the selector byte ahead of the image, the form LLVMFuzzerTestOneInput takes apart; `reader`
// must be the case number of the matching reader there.
void writeSeed(const char* directory, const char* name, std::uint8_t reader, const std::vector<std::byte>& image) {
  std::ofstream out(std::string(directory) + "/" + name, std::ios::binary | std::ios::trunc);
  out.put(static_cast<char>(reader));
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::vector<std::byte> image(reinterpret_cast<const std::byte*>(data) + 1,
                                     reinterpret_cast<const std::byte*>(data) + size);
  const std::byte* begin = image.data();
  const std::byte* limit = begin + image.size();
  try {
    // The remainder lets every byte value pick a reader: 13 gives 1, readTuple1. Remainder 5 falls
    // to the default, readRecord.
    switch (data[0] % 6) {
      case 0: readTuple0(begin, limit); break;
      case 1: readTuple1(begin, limit); break;
      case 2: readHash<o_dict>(begin, limit, true); break;
      case 3: readHash<o_set>(begin, limit, false); break;
      case 4: readOffsets(begin, limit); break;
      default: readRecord(begin, limit); break;
    }
  } catch (const AbstractException&) {
  }
  return 0;
}

extern "C" int kvlFuzzMakeCorpus(const char* directory) {
  std::vector<o_tuple_item::Element> items = {o_tuple_item::makeInt(1), o_tuple_item::makeEmbeddedString("ab"),
                                              o_tuple_item::makeInt(-5), o_tuple_item::makeBool(true),
                                              o_tuple_item::makeDouble(2.5), o_tuple_item::makeNone()};
  // One sum of the items' encoded sizes serves both tuple layouts, as measure() takes it apart
  // from the item count.
  std::uint64_t bytes = 0;
  for (const auto& e : items) bytes += o_tuple_item::measure(e);
  std::vector<std::byte> t0(o_tuple<0>::measure(items.size(), bytes));
  o_tuple<0>::write(t0.data(), items);
  writeSeed(directory, "tuple0", 0, t0);
  std::vector<std::byte> t1(o_tuple<1>::measure(items.size(), bytes));
  o_tuple<1>::write(t1.data(), items);
  writeSeed(directory, "tuple1", 1, t1);
  o_dict::Builder dict;
  o_set::Builder set;
  for (int k = 0; k < 9; ++k) {
    // Nine keys share six items, so the values wrap around: key 6 gets items[0] again.
    dict.tryInsert(o_tuple_item::makeInt(k), items[static_cast<std::size_t>(k) % items.size()]);
    set.insert(o_tuple_item::makeInt(k * 3));
  }
  std::vector<std::byte> d(o_dict::measure(dict));
  o_dict::finishDictConstruction(d.data(), dict);
  writeSeed(directory, "dict", 2, d);
  std::vector<std::byte> s(o_set::measure(set));
  o_set::finishSetConstruction(s.data(), set);
  writeSeed(directory, "set", 3, s);
  // Ascending, like the sorted list in seedRecord, with values and gaps that grow from under one
  // byte to beyond 32 bits.
  const std::vector<std::uint64_t> offsets = {20, 30, 200, 300, 70000, 1ULL << 40};
  std::vector<std::byte> o(o_packed_offset_index::measure(offsets));
  o_packed_offset_index::write(o.data(), offsets);
  writeSeed(directory, "offsets", 4, o);
  writeSeed(directory, "record", 5, seedRecord());
  return 0;
}

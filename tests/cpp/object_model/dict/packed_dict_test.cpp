// Packed dicts and sets: the images byte for byte, index sizes, lookups
// across integer forms, collision buckets, a measure that disagrees with the
// write, bucket hits mapped back to the pairs block, damaged images; a
// randomized model against std containers.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/utils/Exception.hpp"
#include "object_model/dict/o_dict.hpp"
#include "object_model/set/o_set.hpp"
#include "object_model/tuple/PackedBytes.hpp"
#include "object_model/tuple/o_tuple.hpp"
#include "support/throws.hpp"

namespace kvl::object_model {
namespace {

using Element = o_tuple_item::Element;
using kvl::test::messageOf;
using test::endOf;
using test::hex;
using test::itemBytes;

// Sizes the buffer with measure, lets the builder form of finishDictConstruction write the whole
// image, then requires validate to report exactly that size. Each dict built through this helper,
// random ones included, is therefore checked for a measure that is too large or too small.
std::vector<std::byte> dictImage(const o_dict::Builder& builder) {
  std::vector<std::byte> image(o_dict::measure(builder));
  o_dict::finishDictConstruction(image.data(), builder);
  EXPECT_EQ(o_dict::validate(image.data(), endOf(image)), image.size());
  return image;
}

// The set counterpart: the same measure, write and validate sequence, for an image that stores
// keys without values.
std::vector<std::byte> setImage(const o_set::Builder& builder) {
  std::vector<std::byte> image(o_set::measure(builder));
  o_set::finishSetConstruction(image.data(), builder);
  EXPECT_EQ(o_set::validate(image.data(), endOf(image)), image.size());
  return image;
}

// The pairs keep the order of the list. The result of tryInsert is dropped, so a key given twice
// would keep its first value.
o_dict::Builder dictOf(std::initializer_list<std::pair<Element, Element>> pairs) {
  o_dict::Builder builder;
  for (const auto& [k, v] : pairs) builder.tryInsert(k, v);
  return builder;
}

const Element kNone = o_tuple_item::makeNone();

TEST(PackedDictTest, GoldenImages) {
  // An empty image is only the three header numbers (count, byte size of the entries, byte size of
  // the buckets), with no index after them.
  EXPECT_EQ(hex(dictImage(o_dict::Builder())), "00 00 00");
  EXPECT_EQ(hex(setImage(o_set::Builder())), "00 00 00");

  // The header says one pair, 2 bytes of pairs, no buckets. The pair is 01 01, then come two
  // little-endian 32-bit slots. None falls into slot 1, whose entry is 1: pair offset 0 plus one,
  // because a zero entry means an empty slot.
  EXPECT_EQ(hex(dictImage(dictOf({{kNone, kNone}}))), "01 02 00 01 01 00 00 00 00 01 00 00 00");

  // Both keys fall into slot 3 of 4, so the slot refers to a bucket: 01 00 00 80 is the high bit
  // plus bucket offset 0 plus one. The total is 3 header bytes, 6 of pairs, 16 of index and 8 of
  // bucket, which makes 33.
  const auto collide = dictImage(dictOf({{o_tuple_item::makeInt(1), kNone}, {o_tuple_item::makeInt(3), kNone}}));
  EXPECT_EQ(collide.size(), 33u);
  EXPECT_EQ(hex(collide),
            "02 06 08 FD 01 01 FD 03 01 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 80 02 FD 01 FD 03 02 01 01");

  o_set::Builder set;
  set.insert(o_tuple_item::makeInt(1));
  set.insert(o_tuple_item::makeInt(3));
  // Without values the entries take 4 bytes and the bucket 5 (its count and the two keys), so the
  // size is 3 + 4 + 16 + 5 = 28.
  const auto setBytes = setImage(set);
  EXPECT_EQ(setBytes.size(), 28u);
  EXPECT_EQ(hex(setBytes), "02 04 05 FD 01 FD 03 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 80 02 FD 01 FD 03");

  // In these samples the slot count is twice the entry count rounded up to a power of two: 3 gives
  // 6, then 8; 5 gives 10, then 16.
  for (auto [n, s] : {std::pair{1u, 2u}, {2u, 4u}, {3u, 8u}, {5u, 16u}, {0u, 0u}}) {
    EXPECT_EQ(o_dict::hashIndexSize(n), s) << n;
  }
}

TEST(PackedDictTest, LookupsAcrossKindsAndEmptyImages) {
  const auto empty = dictImage(o_dict::Builder());
  EXPECT_EQ(o_dict::find(empty.data(), endOf(empty), kNone), nullptr);
  const auto emptySet = setImage(o_set::Builder());
  EXPECT_FALSE(o_set::contains(emptySet.data(), endOf(emptySet), kNone));

  const auto image = dictImage(dictOf({{o_tuple_item::makeInt(1), o_tuple_item::makeEmbeddedString("one")},
                                       {o_tuple_item::makeEmbeddedString("k"), o_tuple_item::makeBool(true)}}));
  // The image holds 1 in the short form that makeInt picks. The same number in the 64-bit form
  // must hash and compare equal to it, or a key would be found only in the form it was stored in.
  Element wideOne;
  wideOne.kind = packed::kInt64;
  wideOne.value = 1;
  const std::byte* value = o_dict::find(image.data(), endOf(image), wideOne);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(hex(value, 5), "F7 03 6F 6E 65");
  // Unlike in Python, where 1, 1.0 and True are the same key, a double or a bool does not match
  // the integer key 1.
  EXPECT_EQ(o_dict::find(image.data(), endOf(image), o_tuple_item::makeDouble(1.0)), nullptr);
  EXPECT_EQ(o_dict::find(image.data(), endOf(image), o_tuple_item::makeBool(true)), nullptr);
  // findItem takes a key that is already packed, given by its begin and end, instead of an
  // Element.
  const auto keyItem = itemBytes(o_tuple_item::makeEmbeddedString("k"));
  const std::byte* byItem = o_dict::findItem(image.data(), endOf(image), keyItem.data(), endOf(keyItem));
  ASSERT_NE(byItem, nullptr);
  EXPECT_EQ(hex(byItem, 2), "1C 01");
}

TEST(PackedDictTest, BuilderKeepsKeysUnique) {
  o_dict::Builder builder;
  EXPECT_TRUE(builder.tryInsert(o_tuple_item::makeInt(7), o_tuple_item::makeInt(1)));
  Element wideSeven;
  wideSeven.kind = packed::kInt64;
  wideSeven.value = 7;
  // Uniqueness goes by the integer's value and not by its form, so the 64-bit 7 is refused and the
  // stored value stays 1 until insertOrAssign replaces it.
  EXPECT_FALSE(builder.tryInsert(wideSeven, o_tuple_item::makeInt(2)));
  builder.insertOrAssign(o_tuple_item::makeEmbeddedString("a"), kNone);
  builder.insertOrAssign(o_tuple_item::makeInt(7), o_tuple_item::makeInt(3));
  ASSERT_EQ(builder.size(), 2u);
  EXPECT_EQ(builder.entries()[0].value.value, 3u);  // replaced in place
  builder.erase(o_tuple_item::makeInt(7));
  ASSERT_EQ(builder.size(), 1u);
  // Erasing 7 must leave the other key known to the builder, while 7 itself can be inserted again.
  EXPECT_FALSE(builder.tryInsert(o_tuple_item::makeEmbeddedString("a")));
  EXPECT_TRUE(builder.tryInsert(o_tuple_item::makeInt(7)));
}

// Keys 1 and 3 share slot 3 of 4; a bucket entry must never stay the marker
// and a slot holding one pair keeps its direct entry.
TEST(PackedDictTest, IndexEntriesAfterConstruction) {
  o_dict::Builder builder;
  for (int k : {1, 3, 0, 2}) builder.tryInsert(o_tuple_item::makeInt(k), o_tuple_item::makeInt(k * 10));
  const auto image = dictImage(builder);
  const packed::HashLayout layout = packed::readLayout(image.data(), endOf(image));
  int buckets = 0;
  int direct = 0;
  for (std::uint64_t s = 0; s < layout.slots; ++s) {
    const std::uint32_t entry = layout.entry(s);
    // A finished bucket entry carries the bucket's offset plus one below the high bit, so its
    // smallest value is 0x80000001. The bare bit would be a slot marked as shared that never
    // received its bucket.
    EXPECT_NE(entry, packed::kBucketBit);
    if (entry & packed::kBucketBit) ++buckets;
    else if (entry != 0) ++direct;
  }
  EXPECT_GE(buckets, 1);
  EXPECT_GE(direct, 1);
  for (int k : {0, 1, 2, 3}) {
    const std::byte* value = o_dict::find(image.data(), endOf(image), o_tuple_item::makeInt(k));
    ASSERT_NE(value, nullptr) << k;
    EXPECT_EQ(itemBytes(o_dict::elementFromItem(value, endOf(image))), itemBytes(o_tuple_item::makeInt(k * 10)));
  }
}

// The fault: a bucket hit used to return the value's copy inside the
// bucket, an address the record's offset index does not list.
TEST(PackedDictTest, NestedValuesFoundThroughABucketAreThePairsOwn) {
  // The children differ in length, so the two values have different sizes and the second address
  // cannot come out right by assuming equal pairs.
  const std::byte child[3] = {std::byte{5}, std::byte{6}, std::byte{7}};
  const auto image = dictImage(dictOf({{o_tuple_item::makeInt(1), o_tuple_item::makeEmbeddedObject(child, 3)},
                                       {o_tuple_item::makeInt(3), o_tuple_item::makeEmbeddedObject(child, 2)}}));
  const std::byte* pairs = o_dict::pairsBegin(image.data(), endOf(image));
  // Key 1 at 0 (2 bytes) with its value at 2; key 3 at 10 with its value at 12.
  EXPECT_EQ(o_dict::find(image.data(), endOf(image), o_tuple_item::makeInt(1)), pairs + 2);
  // The first pair takes 2 bytes of key and 8 of value (5 in front of the 3 child bytes), so the
  // second starts at 10 and its value at 12.
  EXPECT_EQ(o_dict::find(image.data(), endOf(image), o_tuple_item::makeInt(3)), pairs + 12);
}

TEST(PackedDictTest, MeasureThatDisagreesWithTheWriteFails) {
  o_dict::Builder builder = dictOf({{o_tuple_item::makeInt(1), kNone}, {o_tuple_item::makeInt(3), kNone}});
  // The real bucket takes 8 bytes, as in the golden image. The claims cover one byte too few, one
  // too many and no bucket area at all.
  for (std::uint32_t claimed : {7u, 9u, 0u}) {
    // The buffer ends exactly where the claimed bucket area ends.
    std::vector<std::byte> image(3 + 6 + 16 + claimed);
    std::byte* at = o_dict::writeHeader(image.data(), 2, 6, claimed);
    for (const auto& entry : builder.entries()) at = o_dict::writePair(at, entry.key, entry.value);
    // This form gets the end of the pairs already written, their byte size, the slot count and the
    // claimed bucket size, and must refuse the claim instead of trusting it.
    EXPECT_EQ(messageOf<InternalException>([&] { o_dict::finishDictConstruction(image.data(), at, 6, 4, claimed); }),
              "Dict bucket byte size changed during construction\n")
        << claimed;
  }
  o_set::Builder set;
  set.insert(o_tuple_item::makeInt(1));
  set.insert(o_tuple_item::makeInt(3));
  // The set's bucket needs 5 bytes, and the buffer and header claim 4.
  std::vector<std::byte> image(3 + 4 + 16 + 4);
  std::byte* at = o_dict::writeHeader(image.data(), 2, 4, 4);
  for (const auto& entry : set.entries()) {
    o_tuple_item::write(at, entry.key);
    at += o_tuple_item::measure(entry.key);
  }
  EXPECT_EQ(messageOf<InternalException>([&] { o_set::finishSetConstruction(image.data(), at, 4, 4, 4); }),
            "Set bucket byte size changed during construction\n");
}

TEST(PackedDictTest, CheckedSizesAndOffsets) {
  EXPECT_EQ(messageOf<InternalException>([] { o_dict::checkedUint32Size(1ULL << 32, "Dict pairs byte size"); }),
            "Dict pairs byte size exceeds uint32 range\n");
  // The entry stores the offset plus one in 31 bits. 0x7FFFFFFE becomes 0x7FFFFFFF and still fits;
  // 0x7FFFFFFF would become 0x80000000, which is the bucket bit.
  EXPECT_EQ(o_dict::checkedHashIndexOffset(0x7FFFFFFE, "Dict pair"), 0x7FFFFFFEu);
  EXPECT_EQ(messageOf<InternalException>([] { o_dict::checkedHashIndexOffset(0x7FFFFFFF, "Dict pair"); }),
            "Dict pair offset exceeds hash index entry capacity\n");
}

TEST(PackedDictTest, DamagedImagesFailInsideTheirBytes) {
  o_dict::Builder builder;
  for (int k = 0; k < 6; ++k) builder.tryInsert(o_tuple_item::makeInt(k), o_tuple_item::makeEmbeddedString("v"));
  const auto image = dictImage(builder);
  // Each proper prefix is refused, the empty one included. find must throw too, even when the cut
  // lies behind the pair it looks for, so it cannot rely on an earlier validate.
  for (std::size_t cut = 0; cut < image.size(); ++cut) {
    std::vector<std::byte> part(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_THROW(o_dict::find(part.data(), endOf(part), o_tuple_item::makeInt(3)), InternalException) << cut;
    EXPECT_THROW(o_dict::validate(part.data(), endOf(part)), InternalException) << cut;
  }
  // Every single-byte change either still validates (and then every lookup
  // stays inside the image) or is refused.
  for (std::size_t i = 0; i < image.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<std::byte> bad = image;
      bad[i] ^= static_cast<std::byte>(1 << bit);
      try {
        o_dict::validate(bad.data(), endOf(bad));
        // Keys 6 and 7 were never inserted, so lookups that miss are tried on the changed image as
        // well.
        for (int k = 0; k < 8; ++k) {
          const std::byte* v = o_dict::find(bad.data(), endOf(bad), o_tuple_item::makeInt(k));
          if (v != nullptr) {
            EXPECT_GE(v, bad.data());
            EXPECT_LT(v, endOf(bad));
          }
        }
      } catch (const InternalException&) {
      }
    }
  }
}

// Random dicts and sets of mixed keys against std::map / std::set of the
// keys' item bytes (equal items have equal bytes once integers are made by
// makeInt).
TEST(PackedDictTest, RandomImagesAgainstAModel) {
  std::mt19937_64 rng(110);
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> pool;
    // String and tuple elements refer to bytes held here, and a reallocation would move short
    // strings and leave those references dangling. A round adds at most 399 * 2 strings plus 20
    // from the probes, 818 in all, so 1000 is enough. Raise it together with those limits.
    pool.reserve(1000);
    // Small ranges make duplicates likely: integers from -10 to 39, strings of up to three equal
    // letters, doubles from 0 to 9. The doubles overlap the integers in value but must remain
    // separate keys.
    const auto randomKey = [&]() -> Element {
      switch (rng() % 4) {
        case 0: return o_tuple_item::makeInt(static_cast<std::int64_t>(rng() % 50) - 10);
        case 1: pool.push_back(std::string(rng() % 4, static_cast<char>('a' + rng() % 3))); return o_tuple_item::makeEmbeddedString(pool.back());
        case 2: return o_tuple_item::makeInt(static_cast<std::int64_t>(rng()));
        default: return o_tuple_item::makeDouble(static_cast<double>(rng() % 10));
      }
    };
    // Every twentieth round may reach 399 entries; the others stay below 12 and include empty
    // images.
    const std::size_t n = rng() % (round % 20 == 0 ? 400 : 12);
    o_dict::Builder dict;
    o_set::Builder set;
    std::map<std::vector<std::byte>, std::vector<std::byte>> model;
    // The map sorts by key bytes, so insertion order has to be recorded separately.
    std::vector<std::vector<std::byte>> order;
    for (std::size_t i = 0; i < n; ++i) {
      const Element key = randomKey();
      pool.push_back(std::string(rng() % 30, 'v'));
      const Element value = rng() % 2 ? o_tuple_item::makeEmbeddedTuple(pool.back().data(), pool.back().size())
                                      : o_tuple_item::makeInt(static_cast<std::int64_t>(i));
      // Dict, set and model must agree on whether the key is new. On a duplicate all keep the
      // first entry, since emplace does not overwrite either.
      const bool added = dict.tryInsert(key, value);
      EXPECT_EQ(set.insert(key), added);
      EXPECT_EQ(model.emplace(itemBytes(key), itemBytes(value)).second, added);
      if (added) order.push_back(itemBytes(key));
    }
    const auto dictBytes = dictImage(dict);
    const auto setBytes = setImage(set);
    ASSERT_EQ(o_dict::count(dictBytes.data(), endOf(dictBytes)), model.size());
    // Iteration: the pairs in insertion order.
    const std::byte* pairsEnd = o_dict::pairsEnd(dictBytes.data(), endOf(dictBytes));
    std::size_t i = 0;
    for (const std::byte* p = o_dict::pairsBegin(dictBytes.data(), endOf(dictBytes)); p < pairsEnd;
         p += o_dict::pairSize(p, pairsEnd), ++i) {
      // Stops before order is indexed past its end if the image yields too many pairs; the count
      // after the loop catches too few.
      ASSERT_LT(i, order.size());
      EXPECT_EQ(std::vector<std::byte>(p, p + order[i].size()), order[i]);
      const std::byte* v = o_dict::pairValue(p, pairsEnd);
      EXPECT_EQ(std::vector<std::byte>(v, v + o_tuple_item::sizeOf(v, pairsEnd)), model[order[i]]);
    }
    EXPECT_EQ(i, model.size());
    // Every key is found with its value; keys never inserted are not.
    for (const auto& [keyBytes, valueBytes] : model) {
      // The key is rebuilt from its packed bytes, so this also checks that reading an item back
      // gives an element that finds the same entry.
      const Element key = o_tuple_item::elementFromItem(keyBytes.data(), endOf(keyBytes), "Unsupported dict item kind");
      const std::byte* v = o_dict::find(dictBytes.data(), endOf(dictBytes), key);
      ASSERT_NE(v, nullptr);
      // A nested value is the pair's own (a scalar may be a bucket's copy).
      if (o_tuple_item::kind(v) == packed::kEmbeddedTuple) {
        EXPECT_GE(v, o_dict::pairsBegin(dictBytes.data(), endOf(dictBytes)));
        EXPECT_LT(v, pairsEnd);
      }
      EXPECT_EQ(std::vector<std::byte>(v, v + valueBytes.size()), valueBytes);
      EXPECT_TRUE(o_set::contains(setBytes.data(), endOf(setBytes), key));
    }
    // Probes come from the same generator: small keys often hit, full-range integers almost never
    // do, and the model decides which answer is right.
    for (int probe = 0; probe < 20; ++probe) {
      const Element key = randomKey();
      const bool present = model.count(itemBytes(key)) != 0;
      EXPECT_EQ(o_dict::find(dictBytes.data(), endOf(dictBytes), key) != nullptr, present);
      EXPECT_EQ(o_set::contains(setBytes.data(), endOf(setBytes), key), present);
    }
  }
}

}  // namespace
}  // namespace kvl::object_model

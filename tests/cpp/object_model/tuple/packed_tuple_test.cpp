// Packed items and tuples: the item bytes of every kind, integers in both
// forms, hashing and equality across the compatible kinds, the builder's
// count check, bucket growth, refused kinds and truncated images; a
// randomized round trip of self-sized tuples.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/utils/Exception.hpp"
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

// Passed as the last argument to the reading, hashing and comparing calls. When they refuse a kind
// it becomes the exception text, with a newline added. sizeOf, measure and write take no such text
// and report "Unsupported tuple item kind".
constexpr const char* kDictKind = "Unsupported dict item kind";

TEST(PackedTupleTest, ItemBytesOfEveryKind) {
  // 128 is the smallest length that no longer fits the seven value bits of one length byte.
  const std::string text128(128, 'x');
  const std::byte raw[3] = {std::byte{1}, std::byte{2}, std::byte{3}};
  struct Case {
    Element element;
    std::string bytes;
  };
  // Integers from 0 to 4294967295 follow FD in groups of seven bits, highest group first, with the
  // top bit set on every byte but the last: 128 is 1 * 128 + 0, so 81 00. Negative and larger
  // integers take kind 04 and eight bytes, lowest first. The length is in that same seven-bit form
  // after F7, but four bytes, lowest first, after F8 to FC.
  const Case cases[] = {
      {o_tuple_item::makeNone(), "01"},
      {o_tuple_item::makeInt(0), "FD 00"},
      {o_tuple_item::makeInt(127), "FD 7F"},
      {o_tuple_item::makeInt(128), "FD 81 00"},
      {o_tuple_item::makeInt(4294967295LL), "FD 8F FF FF FF 7F"},
      {o_tuple_item::makeInt(4294967296LL), "04 00 00 00 00 01 00 00 00"},
      {o_tuple_item::makeInt(-1), "04 FF FF FF FF FF FF FF FF"},
      {o_tuple_item::makeDouble(1.0), "06 00 00 00 00 00 00 F0 3F"},
      {o_tuple_item::makePTime(0x0102), "05 02 01 00 00 00 00 00 00"},
      {o_tuple_item::makeDate(7), "07 07 00 00 00 00 00 00 00"},
      {o_tuple_item::makeDateTime(8), "08 08 00 00 00 00 00 00 00"},
      {o_tuple_item::makeDateTimeTz(9), "09 09 00 00 00 00 00 00 00"},
      {o_tuple_item::makeTime(10), "0A 0A 00 00 00 00 00 00 00"},
      {o_tuple_item::makeTimeTz(11), "0B 0B 00 00 00 00 00 00 00"},
      {o_tuple_item::makeDecimal(12), "0C 0C 00 00 00 00 00 00 00"},
      {o_tuple_item::makeBool(true), "1C 01"},
      {o_tuple_item::makeBool(false), "1C 00"},
      {o_tuple_item::makeEmbeddedString(""), "F7 00"},
      {o_tuple_item::makeEmbeddedString("ab"), "F7 02 61 62"},
      {o_tuple_item::makeEmbeddedBytes(raw, 0), "F8 00 00 00 00"},
      {o_tuple_item::makeEmbeddedBytes(raw, 3), "F8 03 00 00 00 01 02 03"},
      {o_tuple_item::makeEmbeddedTuple(raw, 3), "F9 03 00 00 00 01 02 03"},
      {o_tuple_item::makeEmbeddedSet(raw, 2), "FA 02 00 00 00 01 02"},
      {o_tuple_item::makeEmbeddedDict(raw, 1), "FB 01 00 00 00 01"},
      {o_tuple_item::makeEmbeddedObject(raw, 1), "FC 01 00 00 00 01"},
  };
  for (const Case& c : cases) {
    const auto bytes = itemBytes(c.element);
    EXPECT_EQ(hex(bytes), c.bytes);
    EXPECT_EQ(o_tuple_item::sizeOf(bytes.data(), endOf(bytes)), bytes.size()) << c.bytes;
    // The item read back is the element it was written from.
    const Element back = o_tuple_item::elementFromItem(bytes.data(), endOf(bytes), kDictKind);
    // The kind is checked on its own because elementsEqual also accepts compatible kinds, such as
    // the two integer forms, and would not notice a changed one.
    EXPECT_EQ(back.kind, c.element.kind) << c.bytes;
    EXPECT_TRUE(o_tuple_item::elementsEqual(back, c.element, kDictKind)) << c.bytes;
    // The hash taken from stored bytes and the one taken from an unwritten element come from
    // separate calls and must agree, or an element could not be matched to its stored item by
    // hash.
    EXPECT_EQ(o_tuple_item::itemHash(bytes.data(), endOf(bytes), kDictKind),
              o_tuple_item::elementHash(c.element, kDictKind))
        << c.bytes;
  }
  // A 128-byte string's length takes two bytes.
  const auto long_ = itemBytes(o_tuple_item::makeEmbeddedString(text128));
  // One kind byte, two length bytes, then the text.
  ASSERT_EQ(long_.size(), 1u + 2 + 128);
  EXPECT_EQ(hex(long_.data(), 3), "F7 81 00");
}

TEST(PackedTupleTest, IntegersCompareAndHashAcrossTheirTwoForms) {
  // An INT64 element holding a small value (as read from an INT64 item
  // written by an older writer) against a PACKED_INT32 item.
  for (std::int64_t v : {0LL, 1LL, 300LL, 4294967295LL}) {
    // Filled in by hand because makeInt picks the packed form for each of these values, as the
    // kind check below confirms. 4294967295 is the largest value that form takes.
    Element wide;
    wide.kind = packed::kInt64;
    wide.value = static_cast<std::uint64_t>(v);
    const auto item = itemBytes(o_tuple_item::makeInt(v));
    EXPECT_EQ(o_tuple_item::kind(item.data()), packed::kPackedInt32);
    EXPECT_TRUE(o_tuple_item::itemEqualsElement(item.data(), endOf(item), wide, kDictKind)) << v;
    EXPECT_EQ(o_tuple_item::itemHash(item.data(), endOf(item), kDictKind), o_tuple_item::elementHash(wide, kDictKind));
  }
  // Stored kinds 2 and 23 match their embedded twins and are copied as them.
  const std::vector<std::byte> str2 = {std::byte{2}, std::byte{1}, std::byte{'a'}};
  // The same text as str2 under kind 247 (F7). Only the kind byte differs, so equality and hash
  // have to treat kinds 2 and 247 as one.
  const auto str247 = itemBytes(o_tuple_item::makeEmbeddedString("a"));
  EXPECT_TRUE(o_tuple_item::itemEqualsElement(str2.data(), endOf(str2), o_tuple_item::makeEmbeddedString("a"), kDictKind));
  EXPECT_EQ(o_tuple_item::itemHash(str2.data(), endOf(str2), kDictKind),
            o_tuple_item::itemHash(str247.data(), endOf(str247), kDictKind));
  EXPECT_EQ(itemBytes(o_tuple_item::elementFromItem(str2.data(), endOf(str2), kDictKind)), str247);
  // Kind 23, a four-byte length of 1, then the payload byte 9. Reading it into an element and
  // writing that back changes only the kind byte, to F8 (248).
  const std::vector<std::byte> bytes23 = {std::byte{23}, std::byte{1}, std::byte{0}, std::byte{0}, std::byte{0},
                                          std::byte{9}};
  const auto copy = itemBytes(o_tuple_item::elementFromItem(bytes23.data(), endOf(bytes23), kDictKind));
  EXPECT_EQ(hex(copy), "F8 01 00 00 00 09");
}

TEST(PackedTupleTest, EqualityAcrossKinds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto d = [](double v) { return o_tuple_item::makeDouble(v); };
  const auto eq = [](const Element& a, const Element& b) { return o_tuple_item::elementsEqual(a, b, kDictKind); };
  // Doubles compare by value, not by bits: a NaN differs even from an identical NaN, while the two
  // zeros are equal.
  EXPECT_FALSE(eq(d(nan), d(nan)));
  EXPECT_TRUE(eq(d(0.0), d(-0.0)));
  // The zeros compare equal yet hash differently, so equal doubles must not be assumed to share a
  // hash.
  EXPECT_NE(o_tuple_item::elementHash(d(0.0), kDictKind), o_tuple_item::elementHash(d(-0.0), kDictKind));
  EXPECT_FALSE(eq(o_tuple_item::makeInt(1), d(1.0)));
  EXPECT_FALSE(eq(o_tuple_item::makeInt(1), o_tuple_item::makeBool(true)));
  EXPECT_FALSE(eq(o_tuple_item::makeDate(5), o_tuple_item::makeDateTime(5)));
  const std::byte raw[2] = {std::byte{1}, std::byte{2}};
  // The payloads here and on the next line are identical, so the kind alone has to make the
  // elements unequal.
  EXPECT_FALSE(eq(o_tuple_item::makeEmbeddedBytes(raw, 2), o_tuple_item::makeEmbeddedTuple(raw, 2)));
  EXPECT_FALSE(eq(o_tuple_item::makeEmbeddedString(raw, 2), o_tuple_item::makeEmbeddedBytes(raw, 2)));
  // With size zero the pointer plays no part: a null one equals one that points at real bytes.
  EXPECT_TRUE(eq(o_tuple_item::makeEmbeddedTuple(raw, 0), o_tuple_item::makeEmbeddedTuple(nullptr, 0)));
  EXPECT_FALSE(eq(o_tuple_item::makeEmbeddedTuple(raw, 1), o_tuple_item::makeEmbeddedTuple(raw, 2)));
}

// A writer that fills its destination with the bytes 1, 2, 3.
void writeOneTwoThree(std::byte* dest, void*, ChildOffsetRecorder*) {
  // Writes exactly the three bytes announced as the size where the element is made. The other two
  // parameters are ignored, so the test can pass null for both.
  for (int i = 0; i < 3; ++i) dest[i] = static_cast<std::byte>(i + 1);
}

TEST(PackedTupleTest, WriterFormWritesHashesAndComparesByItsBytes) {
  const std::byte ready[3] = {std::byte{1}, std::byte{2}, std::byte{3}};
  const Element viaWriter = o_tuple_item::makeEmbeddedDictFromPython(3, writeOneTwoThree, nullptr, nullptr);
  const Element viaBytes = o_tuple_item::makeEmbeddedDict(ready, 3);
  // One kind byte, four length bytes and the three announced payload bytes. The size comes from
  // the announced 3, so the writer has to fill exactly that many.
  EXPECT_EQ(o_tuple_item::measure(viaWriter), 8u);
  EXPECT_EQ(itemBytes(viaWriter), itemBytes(viaBytes));
  EXPECT_EQ(o_tuple_item::elementHash(viaWriter, kDictKind), o_tuple_item::elementHash(viaBytes, kDictKind));
  EXPECT_TRUE(o_tuple_item::elementsEqual(viaWriter, viaBytes, kDictKind));
}

TEST(PackedTupleTest, TuplesAndTheBuilder) {
  // An empty o_tuple<0> still takes two bytes, a count and a byte size. o_tuple<1> stores no byte
  // size, so its empty form is the single count byte.
  std::byte empty0[2];
  EXPECT_EQ(o_tuple<0>::write(empty0, {}), empty0 + 2);
  EXPECT_EQ(hex(empty0, 2), "00 00");
  std::byte empty1[1];
  EXPECT_EQ(o_tuple<1>::write(empty1, {}), empty1 + 1);
  EXPECT_EQ(hex(empty1, 1), "00");

  const std::vector<Element> items = {o_tuple_item::makeInt(1), o_tuple_item::makeEmbeddedString("a")};
  // The 5 is the sum of the item sizes: FD 01 takes two bytes and F7 01 61 three. With the two
  // header bytes the image is seven bytes long, and write returns the position just past them.
  std::vector<std::byte> t0(o_tuple<0>::measure(2, 5));
  EXPECT_EQ(o_tuple<0>::write(t0.data(), items), endOf(t0));
  EXPECT_EQ(hex(t0), "02 05 FD 01 F7 01 61");
  EXPECT_EQ(o_tuple<0>::validate(t0.data(), endOf(t0)), t0.size());
  // Item 1 starts after the two header bytes and the two-byte integer, at offset 4.
  EXPECT_EQ(hex(o_tuple<0>::itemAt(t0.data(), endOf(t0), 1), 3), "F7 01 61");

  std::vector<std::byte> t1(o_tuple<1>::measure(2, 5));
  EXPECT_EQ(o_tuple<1>::write(t1.data(), items), endOf(t1));
  EXPECT_EQ(hex(t1), "02 FD 01 F7 01 61");
  EXPECT_EQ(o_tuple<1>::sizeOf(t1.data(), endOf(t1)), t1.size());

  // Announced 3, finished after 2; a fourth append would pass the measure.
  std::vector<std::byte> buffer(16);
  // The 16 bytes are more than either builder needs, so it is the announced count, not the
  // buffer's size, that makes the calls fail.
  o_tuple<1>::Builder short_(buffer.data(), 3);
  short_.append(items[0]);
  short_.append(items[1]);
  EXPECT_EQ(messageOf<InternalException>([&] { short_.finish(); }),
            "Tuple builder received unexpected element count\n");
  o_tuple<1>::Builder full(buffer.data(), 1);
  full.append(items[0]);
  EXPECT_EQ(messageOf<InternalException>([&] { full.append(items[0]); }),
            "Tuple builder received unexpected element count\n");
  // The refused append leaves the builder usable: finish still succeeds and returns the start of
  // the buffer.
  EXPECT_EQ(full.finish(), buffer.data());
}

TEST(PackedTupleTest, BucketGrowth) {
  struct Case {
    std::uint64_t count, items, extra, growth;
  };
  // With one item the growth is a whole tuple: a count byte, the 9 bytes already there and 9 new
  // ones make 19. From two items on only the new item is added, except that going from 127 to 128
  // widens the count by a byte, so 2 + 1 = 3. A count of 0 gives 0.
  for (const Case& c : {Case{0, 5, 7, 0}, Case{1, 9, 9, 19}, Case{2, 18, 9, 9}, Case{127, 0, 2, 3}}) {
    EXPECT_EQ(o_tuple<1>::Builder::measureGrowth(c.count, c.items, c.extra), c.growth) << c.count;
  }
  // The first case overflows the count when one item is added, the second the byte total.
  for (const Case& c : {Case{0xFFFFFFFFULL, 0, 1, 0}, Case{1, 0xFFFFFFFFULL, 1, 0}}) {
    EXPECT_EQ(messageOf<InternalException>([&] { o_tuple<1>::Builder::measureGrowth(c.count, c.items, c.extra); }),
              "Tuple builder growth exceeds uint32 range\n");
  }
}

TEST(PackedTupleTest, UnknownKindsAreRefusedEverywhere) {
  const std::vector<std::byte> kind3 = {std::byte{3}, std::byte{0}};
  EXPECT_EQ(messageOf<InternalException>([&] { o_tuple_item::sizeOf(kind3.data(), endOf(kind3)); }),
            "Unsupported tuple item kind\n");
  EXPECT_EQ(messageOf<InternalException>([&] { o_tuple_item::elementFromItem(kind3.data(), endOf(kind3), kDictKind); }),
            "Unsupported dict item kind\n");
  // A text other than kDictKind shows that the message is the caller's own and not fixed for the
  // kind.
  EXPECT_EQ(messageOf<InternalException>([&] { o_tuple_item::itemHash(kind3.data(), endOf(kind3), "Unsupported set item kind"); }),
            "Unsupported set item kind\n");
  Element bad;
  bad.kind = 246;
  // Zeroed, because the last check of this test reads the first byte to see that neither refused
  // write touched it.
  std::byte buffer[16] = {};
  EXPECT_EQ(messageOf<InternalException>([&] { o_tuple_item::measure(bad); }), "Unsupported tuple item kind\n");
  EXPECT_EQ(messageOf<InternalException>([&] { o_tuple_item::write(buffer, bad); }), "Unsupported tuple item kind\n");
  // Comparing an element with itself is refused too, so the kind is checked even when both sides
  // are the same object.
  EXPECT_EQ(messageOf<InternalException>([&] { o_tuple_item::elementsEqual(bad, bad, kDictKind); }),
            "Unsupported dict item kind\n");
  // A compact tuple with a bad element writes nothing at all.
  const std::vector<Element> elements = {o_tuple_item::makeInt(1), bad};
  // The valid integer comes first, so a write that checked each element only on reaching it would
  // already have stored the count 2 and that integer.
  EXPECT_THROW(o_tuple<1>::write(buffer, elements), InternalException);
  EXPECT_EQ(buffer[0], std::byte{0});
}

TEST(PackedTupleTest, TruncatedAndDamagedImagesFailInsideTheirBytes) {
  const std::byte raw[4] = {};
  const Element elements[] = {o_tuple_item::makeInt(1LL << 40), o_tuple_item::makeInt(300),
                              o_tuple_item::makeEmbeddedString("hello"), o_tuple_item::makeEmbeddedBytes(raw, 4),
                              o_tuple_item::makeEmbeddedTuple(raw, 2), o_tuple_item::makeBool(true)};
  for (const Element& element : elements) {
    const auto bytes = itemBytes(element);
    // Starts at 0, so an empty buffer is covered as well, and stops before the full size, which
    // would be a valid item.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      // Copied into a buffer of exactly `cut` bytes, so a read past it would
      // be seen by the sanitizers.
      std::vector<std::byte> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_EQ(messageOf<InternalException>([&] { o_tuple_item::sizeOf(part.data(), endOf(part)); }),
                "Packed image runs past its end\n")
          << hex(bytes) << " cut at " << cut;
    }
  }
  // Five bytes in a row announce another one, while the largest 32-bit value needs only five bytes
  // in total. Nothing is cut off here, so the message differs from the one for truncated items.
  const std::vector<std::byte> longVarint = {std::byte{0xF7}, std::byte{0x80}, std::byte{0x80}, std::byte{0x80},
                                             std::byte{0x80}, std::byte{0x80}, std::byte{0x01}};
  EXPECT_EQ(messageOf<InternalException>([&] { o_tuple_item::sizeOf(longVarint.data(), endOf(longVarint)); }),
            "bad data\n");
  // A tuple whose byte size claims more than its items fill, or more than
  // its buffer holds.
  std::vector<std::byte> t0 = {std::byte{1}, std::byte{3}, std::byte{0x01}, std::byte{0x01}, std::byte{0x01}};
  EXPECT_EQ(messageOf<InternalException>([&] { o_tuple<0>::validate(t0.data(), endOf(t0)); }),
            "Packed tuple byte size does not match its items\n");
  t0[1] = std::byte{9};
  EXPECT_EQ(messageOf<InternalException>([&] { o_tuple<0>::itemsEnd(t0.data(), endOf(t0)); }),
            "Packed image runs past its end\n");
  // A count of 3 with only two None items behind it. o_tuple<1> has no byte size to check, so the
  // error appears while walking the items.
  const std::vector<std::byte> t1 = {std::byte{3}, std::byte{0x01}, std::byte{0x01}};
  EXPECT_EQ(messageOf<InternalException>([&] { o_tuple<1>::sizeOf(t1.data(), endOf(t1)); }),
            "Packed image runs past its end\n");
  // t0 still claims nine bytes at this point, yet the index error is the one expected: the index
  // is held against the count of 1 before the byte size matters.
  EXPECT_EQ(messageOf<InternalException>([&] { o_tuple<0>::itemAt(t0.data(), endOf(t0), 1); }),
            "Packed tuple index out of range\n");
}

// Random elements of every kind; the strings live in `pool` (kept stable).
Element randomElement(std::mt19937_64& rng, std::vector<std::string>& pool) {
  switch (rng() % 8) {
    case 0: return o_tuple_item::makeNone();
    // The random shift spreads the magnitudes, so small packed values and full eight-byte ones
    // both turn up. Negative results use the eight-byte form.
    case 1: return o_tuple_item::makeInt(static_cast<std::int64_t>(rng() >> (rng() % 64)) * (rng() % 2 ? 1 : -1));
    // Any bit pattern may come out, NaNs included, which is why the round trip compares bytes
    // instead of using elementsEqual.
    case 2: return o_tuple_item::makeDouble(std::bit_cast<double>(rng()));
    case 3: return o_tuple_item::makeBool(rng() % 2);
    case 4: return o_tuple_item::makeDecimal(rng());
    case 5:
      // About one string in three has 200 to 499 characters and needs a two-byte length. The
      // others have 0 to 19, so empty ones occur too.
      pool.emplace_back(rng() % 3 == 0 ? 200 + rng() % 300 : rng() % 20, static_cast<char>('a' + rng() % 26));
      return o_tuple_item::makeEmbeddedString(pool.back());
    case 6:
      pool.emplace_back(rng() % 40, static_cast<char>(rng()));
      return o_tuple_item::makeEmbeddedBytes(pool.back().data(), pool.back().size());
    default:
      pool.emplace_back(rng() % 10, static_cast<char>(rng()));
      // The payload is random bytes and no valid tuple, so this only suits calls that treat an
      // embedded tuple as opaque bytes.
      return o_tuple_item::makeEmbeddedTuple(pool.back().data(), pool.back().size());
  }
}

TEST(PackedTupleTest, RandomSelfSizedTuplesReadBackItemByItem) {
  std::mt19937_64 rng(33);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> pool;
    // Elements point into the pool's strings, and a reallocation would move short strings along
    // with their characters. At most 299 elements add at most one string each, so 400 is never
    // exceeded.
    pool.reserve(400);
    // Every tenth round allows up to 299 elements, enough to push counts and byte sizes past 127.
    // The others have 0 to 11, which includes the empty tuple.
    std::vector<Element> elements(rng() % (round % 10 == 0 ? 300 : 12));
    std::uint64_t bytes = 0;
    for (Element& e : elements) {
      e = randomElement(rng, pool);
      // The image is sized from the count and the total of item bytes before anything is written,
      // so every element is measured first.
      bytes += o_tuple_item::measure(e);
    }
    std::vector<std::byte> image(o_tuple<0>::measure(elements.size(), bytes));
    ASSERT_EQ(o_tuple<0>::write(image.data(), elements), endOf(image));
    ASSERT_EQ(o_tuple<0>::validate(image.data(), endOf(image)), image.size());
    ASSERT_EQ(o_tuple<0>::count(image.data(), endOf(image)), elements.size());
    const std::byte* itemsEnd = o_tuple<0>::itemsEnd(image.data(), endOf(image));
    const std::byte* at = o_tuple<0>::itemsBegin(image.data(), endOf(image));
    for (const Element& e : elements) {
      const Element back = o_tuple_item::elementFromItem(at, itemsEnd, kDictKind);
      EXPECT_EQ(itemBytes(back), itemBytes(e));  // NaN-safe: compare the bytes
      at += o_tuple_item::sizeOf(at, itemsEnd);
    }
    // The steps taken by sizeOf must end exactly on the end given by the stored byte size; one
    // wrong item size would show here.
    EXPECT_EQ(at, itemsEnd);
  }
}

}  // namespace
}  // namespace kvl::object_model

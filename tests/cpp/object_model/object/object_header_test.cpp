// The 12-byte head of referenceable records: counter layout, growth and
// shrinking of the tag counter, refusals that change nothing, the typed
// reference test and the instance word; a randomized model of both counts.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "core/utils/Exception.hpp"
#include "core/serialization/packed_int.hpp"
#include "object_model/object/ObjectHeader.hpp"
#include "support/throws.hpp"

namespace kvl::object_model {
namespace {

using test::messageOf;

// A record head between guard bytes that no operation may touch.
struct Record {
  static constexpr std::byte kGuard{0xA5};
  // Four guard bytes, the head at offsets 4 to 15, then four more guard bytes. The guard indices
  // 16 to 19 used below hold only while the head's size is 12.
  std::array<std::byte, 4 + o_object_base::kSize + 4> bytes;

  // The guard fill comes before init, because the head lies inside the same array and would
  // otherwise be overwritten.
  explicit Record(std::uint64_t counts = 0) {
    bytes.fill(kGuard);
    base().init(counts);
  }
  o_object_base& base() { return o_object_base::at(bytes.data() + 4); }
  o_object_header& header() { return base().header(); }
  // The six bytes the two packed counters share: offsets 4 to 9 of the head, so 8 to 13 of the
  // array. The tag counter comes first and the object counter follows directly, so its position
  // depends on the tag counter's length.
  std::vector<int> area() const {
    std::vector<int> out;
    for (std::size_t i = 8; i < 14; ++i) out.push_back(std::to_integer<int>(bytes[i]));
    return out;
  }
  void expectGuards() const {
    for (std::size_t i : {0, 1, 2, 3, 16, 17, 18, 19}) EXPECT_EQ(bytes[i], kGuard) << "guard byte " << i;
  }
};

// Packs both counts the way init takes them: objects in the high 32 bits, tags in the low 32. The
// cast before the shift keeps the object count from being shifted out of a 32-bit value.
std::uint64_t counts(std::uint32_t tags, std::uint32_t objects) { return std::uint64_t{objects} << 32 | tags; }

TEST(ObjectHeader, AZeroHeadIsTwelveBytesWithBothCountersOneByteEach) {
  Record record(0);
  const std::byte* head = record.bytes.data() + 4;
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(head[i], std::byte{0}) << i;
  EXPECT_EQ(record.base().getInstanceWord(), 0);
  EXPECT_FALSE(record.header().hasRefs());
  record.base().setInstanceId(0x1234);
  EXPECT_EQ(record.base().getInstanceId(), 0x1234);
  // The address moves up 14 bits to make room for the id: 0x1000 and 0x1234 give 0x4001234.
  EXPECT_EQ(record.base().getUniqueAddress(0x1000), (0x1000u << 14) | 0x1234u);
  record.expectGuards();

  // Counts that do not fit the area are refused before anything is written.
  Record refused(0);
  const auto before = refused.bytes;
  // At seven bits a byte, 0xFFFFFFFF takes five bytes and 0x200000 takes four, nine in all against
  // the six available.
  EXPECT_EQ(messageOf<InternalException>([&] { refused.base().init(counts(0xFFFFFFFF, 0x200000)); }),
            "packed_int overflow\n");
  EXPECT_EQ(refused.bytes, before);
}

TEST(ObjectHeader, SettingTheInstanceIdKeepsBits14And15) {
  for (std::uint16_t high : {0x0000, 0x4000, 0x8000, 0xC000}) {
    Record record;
    // The word is written directly at head offset 10, since setInstanceId cannot set the two high
    // bits. 0x2AAA and 0x1555 are complements within 14 bits, so every id bit has to change.
    storeLE<std::uint16_t>(record.bytes.data() + 4 + 10, static_cast<std::uint16_t>(high | 0x2AAA));
    record.base().setInstanceId(0x3FFF & 0x1555);
    EXPECT_EQ(record.base().getInstanceWord(), high | 0x1555);
    EXPECT_EQ(record.base().isImmutableImage(), (high & 0x8000) != 0);
    record.base().setInstanceId(0xFFFF);  // only the low 14 bits are an id
    EXPECT_EQ(record.base().getInstanceWord(), high | 0x3FFF);
  }
  Record record;
  record.base().setInstanceId(7);
  record.base().setImmutableImage(true);
  EXPECT_EQ(record.base().getInstanceWord(), 0x8007);
  record.base().setImmutableImage(false);
  EXPECT_EQ(record.base().getInstanceWord(), 7);
}

TEST(ObjectHeader, TheTagCounterGrowsAndShrinksMovingTheObjectCounter) {
  Record record(counts(127, 5));
  EXPECT_EQ(record.area()[0], 0x7F);
  EXPECT_EQ(record.area()[1], 0x05);
  record.header().incRef(true);
  EXPECT_EQ(record.header().getTagRefs(), 128u);
  EXPECT_EQ(record.header().getObjectRefs(), 5u);
  // 128 is stored as 0x81 0x00: the high seven-bit group comes first, and a set top bit says
  // another byte follows. The object count moves from the second byte to the third.
  EXPECT_EQ((std::vector<int>{record.area()[0], record.area()[1], record.area()[2]}),
            (std::vector<int>{0x81, 0x00, 0x05}));
  EXPECT_FALSE(record.header().decRef(true));
  EXPECT_EQ(record.header().getTagRefs(), 127u);
  EXPECT_EQ((std::vector<int>{record.area()[0], record.area()[1]}), (std::vector<int>{0x7F, 0x05}));
  record.expectGuards();
}

TEST(ObjectHeader, GrowthPastTheAreaIsRefusedWithBothCountsUnchanged) {
  // The largest count that four seven-bit groups hold; one more needs a fifth byte.
  const std::uint32_t max4 = (1u << 28) - 1;
  {
    Record record(counts(max4, 200));  // 4 + 2 bytes
    const auto before = record.bytes;
    // The raised tag count would take five bytes, and with two for the object count that makes
    // seven.
    EXPECT_EQ(messageOf<InternalException>([&] { record.header().incRef(true); }), "ref_counter overflow\n");
    EXPECT_EQ(record.bytes, before);
  }
  {
    Record record(counts(max4, 5));  // 4 + 1 bytes: the fifth tag byte fits
    record.header().incRef(true);
    EXPECT_EQ(record.area(), (std::vector<int>{0x81, 0x80, 0x80, 0x80, 0x00, 0x05}));
    EXPECT_EQ(record.header().getTagRefs(), 1u << 28);
    EXPECT_EQ(record.header().getObjectRefs(), 5u);
    record.expectGuards();
  }
  {
    Record record(counts(1u << 21, 16383));  // 4 + 2 bytes; the object count would need 3
    const auto before = record.bytes;
    // 16384 needs three bytes beside the tag counter's four. Here the object counter, written
    // last, does not fit, and the message differs from that of a growing tag counter.
    EXPECT_EQ(messageOf<InternalException>([&] { record.header().incRef(false); }), "packed_int overflow\n");
    EXPECT_EQ(record.bytes, before);
  }
  {
    // Five bytes and one byte just fill the area, so the record can be built and it is the 32-bit
    // limit that refuses the raise, not the space.
    Record record(counts(0xFFFFFFFF, 0));
    const auto before = record.bytes;
    EXPECT_EQ(messageOf<InternalException>([&] { record.header().incRef(true); }), "Too many tag references\n");
    EXPECT_EQ(record.bytes, before);
  }
  {
    Record record(counts(0, 0xFFFFFFFF));
    const auto before = record.bytes;
    EXPECT_EQ(messageOf<InternalException>([&] { record.header().incRef(false); }), "Too many object references\n");
    EXPECT_EQ(record.bytes, before);
  }
}

TEST(ObjectHeader, DecRefIsTrueOnlyWhenBothCountsReachZeroAndTheTypedTestSkipsTypeTags) {
  Record record(counts(1, 1));
  EXPECT_FALSE(record.header().decRef(true));
  EXPECT_TRUE(record.header().hasRefs());
  EXPECT_FALSE(record.header().hasTagRefs());
  EXPECT_TRUE(record.header().decRef(false));
  EXPECT_FALSE(record.header().hasRefs());

  const struct {
    std::uint32_t tags, objects;
    // With three type tags, only tag references beyond three or an object reference count. The row
    // with two tags shows that a count below the type tags does not wrap round to referenced.
    bool referenced;
  } rows[] = {{3, 0, false}, {4, 0, true}, {3, 1, true}, {0, 0, false}, {2, 0, false}};
  for (const auto& row : rows) {
    Record typed(counts(row.tags, row.objects));
    EXPECT_EQ(typed.header().isReferenced(3), row.referenced) << row.tags << "/" << row.objects;
  }

  // A counter that never ends inside the area is damage, refused as such
  // whichever counter carries it.
  const std::uint8_t damaged[][6] = {{0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  for (const auto& area : damaged) {
    // In the first row the tag count is a valid 2, not above 3, so the answer depends on the
    // object counter, which runs off the end.
    Record record(0);
    std::memcpy(record.bytes.data() + 8, area, 6);
    EXPECT_EQ(messageOf<InternalException>([&] { record.header().isReferenced(3); }), "bad data\n");
  }
}

// Random raises and lowers of both counts around the lengths' boundaries
// against a model: the counts read back, the bytes outside the head stay.
TEST(ObjectHeader, RandomChangesOfBothCountsMatchAModel) {
  std::mt19937_64 random(28);
  // Each start lies just below a length boundary, or at zero. Objects use only the first three, at
  // most two bytes, so with up to four tag bytes every starting pair fits.
  const std::uint32_t starts[] = {0, 120, 16370, (1u << 21) - 5, (1u << 28) - 3};
  for (int round = 0; round < 200; ++round) {
    std::uint32_t tags = starts[random() % 5];
    std::uint32_t objects = starts[random() % 3];
    Record record(counts(tags, objects));
    for (int step = 0; step < 60; ++step) {
      const bool isTag = random() & 1;
      // Raises are twice as likely as lowers, so counts tend to climb across the boundaries.
      const bool raise = (random() % 3) != 0;
      // A reference into the model, so changing count also updates the tags or objects compared
      // below.
      std::uint32_t& count = isTag ? tags : objects;
      const auto before = record.bytes;
      if (!raise) {
        if (count == 0) continue;
        const bool none = record.header().decRef(isTag);
        --count;
        EXPECT_EQ(none, tags == 0 && objects == 0);
      } else {
        // Lengths as they would be after the raise. For example, tags going from 268435455 to
        // 268435456 beside 16370 objects need 5 + 2 bytes, so the raise must throw and the model
        // stays as it was.
        const std::size_t tagBytes = o_packed_int<std::uint32_t, 0>::sizeOf(isTag ? count + 1 : tags);
        const std::size_t objectBytes = o_packed_int<std::uint32_t, 0>::sizeOf(isTag ? objects : count + 1);
        if (tagBytes + objectBytes > 6) {
          EXPECT_THROW(record.header().incRef(isTag), InternalException);
          EXPECT_EQ(record.bytes, before);
        } else {
          record.header().incRef(isTag);
          ++count;
        }
      }
      ASSERT_EQ(record.header().getTagRefs(), tags);
      ASSERT_EQ(record.header().getObjectRefs(), objects);
      // Type tag counts on both sides of one counter byte's range.
      for (const unsigned typeTags : {0u, 1u, 127u, 128u, 200u, 20000u}) {
        ASSERT_EQ(record.header().isReferenced(typeTags), tags > typeTags || objects != 0)
            << tags << "/" << objects << " with " << typeTags << " type tags";
      }
      record.expectGuards();
    }
  }
}

}  // namespace
}  // namespace kvl::object_model

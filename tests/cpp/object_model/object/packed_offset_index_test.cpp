// The packed offset index: golden images, totals across the varint boundary,
// the reserve for n children, refusals, damaged images; random ascending
// offset lists against a std::vector.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/utils/Exception.hpp"
#include "object_model/object/o_packed_offset_index.hpp"
#include "object_model/tuple/PackedBytes.hpp"
#include "support/throws.hpp"

namespace kvl::object_model {
namespace {

using kvl::test::messageOf;
using test::endOf;
using test::hex;

// Allocates exactly measure() bytes and expects write() to stop at their end, so each call also
// checks that the two agree on the size.
std::vector<std::byte> indexOf(const std::vector<std::uint64_t>& offsets) {
  std::vector<std::byte> image(o_packed_offset_index::measure(offsets));
  EXPECT_EQ(o_packed_offset_index::write(image.data(), offsets), endOf(image));
  return image;
}

// Decodes the whole image by walking from begin to end. An exception raised by damage passes
// through to the caller, which the truncation test relies on.
std::vector<std::uint64_t> readAll(const std::vector<std::byte>& image) {
  std::vector<std::uint64_t> out;
  const auto last = o_packed_offset_index::end(image.data(), endOf(image));
  for (auto it = o_packed_offset_index::begin(image.data(), endOf(image)); it != last; ++it) out.push_back(*it);
  return out;
}

TEST(PackedOffsetIndexTest, GoldenImages) {
  const auto empty = indexOf({});
  // The leading total counts its own byte, so an index without groups is the single byte 01.
  EXPECT_EQ(hex(empty), "01");
  EXPECT_EQ(o_packed_offset_index::size(empty.data(), endOf(empty)), 0u);
  EXPECT_FALSE(o_packed_offset_index::begin(empty.data(), endOf(empty)) !=
               o_packed_offset_index::end(empty.data(), endOf(empty)));
  for (std::uint64_t v : {0ULL, 1ULL, 200ULL, ~0ULL}) {
    EXPECT_FALSE(o_packed_offset_index::contains(empty.data(), endOf(empty), v));
  }
  // 0B is the total, 11 bytes with itself. The group 01 02 holds two one-byte offsets, 14 and 1E
  // (20 and 30). The group 02 02 holds two varints with the high seven bits first: 81 48 is 1 *
  // 128 + 72 = 200 and 82 2C is 2 * 128 + 44 = 300.
  EXPECT_EQ(hex(indexOf({20, 30, 200, 300})), "0B 01 02 14 1E 02 02 81 48 82 2C");
  EXPECT_EQ(hex(indexOf({100})), "04 01 01 64");
  // Bit 63 is the 64th bit and nine groups of seven bits hold 63, so the value takes ten bytes: 1
  // total + 2 header + 10 = 13, or 0D.
  EXPECT_EQ(hex(indexOf({1ULL << 63})), "0D 0A 01 81 80 80 80 80 80 80 80 80 00");
}

TEST(PackedOffsetIndexTest, TotalAcrossTheVarintBoundary) {
  // Groups of width 1: 2 header bytes + n elements. G = 126 and G = 127.
  std::vector<std::uint64_t> offsets(124);
  for (std::size_t i = 0; i < offsets.size(); ++i) offsets[i] = i;
  // 2 + 124 = 126 bytes of group, and the total with its own byte is 127, the largest value that
  // fits in a one-byte varint.
  EXPECT_EQ(o_packed_offset_index::measure(offsets), 127u);
  offsets.push_back(124);
  // One more element gives 127 bytes of group. With a one-byte total that would be 128, which
  // needs two bytes itself, so the size jumps to 129 and never equals 128.
  EXPECT_EQ(o_packed_offset_index::measure(offsets), 129u);
  const auto image = indexOf(offsets);
  EXPECT_EQ(hex(image.data(), 2), "81 01");
  EXPECT_EQ(readAll(image), offsets);
}

TEST(PackedOffsetIndexTest, ReserveForChildrenBoundsAnyOffsets) {
  for (std::uint64_t n : {1u, 2u, 5u, 40u}) {
    std::vector<std::uint64_t> reserve;
    // The first value is the largest that fits in nine bytes; from i = 1 on the values reach bit
    // 63 and need ten.
    for (std::uint64_t i = 0; i < n; ++i) reserve.push_back((1ULL << 63) - 1 + i);
    const auto image = indexOf(reserve);
    // The first offset alone in a group of width 9, the rest in one of 10.
    const std::byte* first = image.data() + packed::vsize(o_packed_offset_index::total(image.data(), endOf(image)));
    EXPECT_EQ(o_packed_offset_group::width(first, endOf(image)), 9);
    EXPECT_EQ(o_packed_offset_group::count(first, endOf(image)), 1u);
    if (n > 1) {
      const std::byte* second = first + o_packed_offset_group::sizeOf(first, endOf(image));
      EXPECT_EQ(o_packed_offset_group::width(second, endOf(image)), 10);
      EXPECT_EQ(o_packed_offset_group::count(second, endOf(image)), n - 1);
    }
    std::vector<std::uint64_t> real;
    for (std::uint64_t i = 0; i < n; ++i) real.push_back(i * 997);
    EXPECT_LE(o_packed_offset_index::measure(real), image.size());
  }
  // One child below 128: reserve 12, write 4.
  EXPECT_EQ(o_packed_offset_index::measure(std::vector<std::uint64_t>{(1ULL << 63) - 1}), 12u);
}

TEST(PackedOffsetIndexTest, Refusals) {
  // Widths run from 1 to 10, the length of the longest 64-bit varint; 0 and 11 are the nearest
  // values outside.
  EXPECT_EQ(messageOf<InternalException>([] { checkedPackedSize(0); }), "Packed offset width is invalid\n");
  EXPECT_EQ(messageOf<InternalException>([] { checkedPackedSize(11); }), "Packed offset width is invalid\n");
  EXPECT_EQ(messageOf<InternalException>([] { checkedUint32(1ULL << 32, "Offset index group count"); }),
            "Offset index group count exceeds uint32 range\n");
  const std::uint64_t one = 1;
  EXPECT_EQ(messageOf<InternalException>([&] { packedSizeOfGroup(&one, &one); }),
            "Offset index group data range is invalid\n");
  const auto image = indexOf({20, 30});
  // The group starts after the one-byte total, hence the + 1. Elements count from zero, so 1 is
  // the last of two and 2 is refused.
  EXPECT_EQ(o_packed_offset_group::at(image.data() + 1, endOf(image), 1), 30u);
  EXPECT_EQ(messageOf<InternalException>([&] { o_packed_offset_group::at(image.data() + 1, endOf(image), 2); }),
            "Offset index group element is out of range\n");
  // A stored group of width 11 or 0.
  for (std::byte width : {std::byte{11}, std::byte{0}}) {
    std::vector<std::byte> bad = image;
    // Byte 0 is the total and byte 1 the width of the first group.
    bad[1] = width;
    EXPECT_EQ(messageOf<InternalException>([&] { o_packed_offset_index::contains(bad.data(), endOf(bad), 20); }),
              "Packed offset width is invalid\n");
  }
  // Empty groups are skipped by readers.
  const std::vector<std::byte> withEmpty = {std::byte{7}, std::byte{1}, std::byte{0}, std::byte{1},
                                            std::byte{2}, std::byte{5}, std::byte{9}};
  // Total 7, then a group of width 1 with count 0, then one of width 1 with the elements 5 and 9.
  EXPECT_EQ(readAll(withEmpty), (std::vector<std::uint64_t>{5, 9}));
  EXPECT_EQ(o_packed_offset_index::size(withEmpty.data(), endOf(withEmpty)), 2u);
}

TEST(PackedOffsetIndexTest, DamagedImagesFailInsideTheirBytes) {
  const auto image = indexOf({20, 30, 200, 300, 70000});
  for (std::size_t cut = 0; cut < image.size(); ++cut) {
    // The copy is exactly cut bytes long while its stored total still names the full length; at
    // cut 0 even the total is absent.
    std::vector<std::byte> part(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_THROW(readAll(part), InternalException) << cut;
    EXPECT_THROW(o_packed_offset_index::size(part.data(), endOf(part)), InternalException) << cut;
  }
  // A count that claims more elements than the total holds.
  std::vector<std::byte> bad = image;
  bad[2] = std::byte{40};
  EXPECT_THROW(readAll(bad), InternalException);
  // 30 really is in the damaged group, yet the lookup must throw and not answer from it.
  EXPECT_THROW(o_packed_offset_index::contains(bad.data(), endOf(bad), 30), InternalException);
}

TEST(PackedOffsetIndexTest, RandomAscendingListsAgainstAVector) {
  std::mt19937_64 rng(9110);
  for (int round = 0; round < 500; ++round) {
    // Every 25th round may have up to 1999 offsets, the others at most 29; a length of 0 covers
    // the empty index.
    std::vector<std::uint64_t> offsets(rng() % (round % 25 == 0 ? 2000 : 30));
    for (auto& v : offsets) {
      // Drawing the bit length first spreads the values over all widths; plain 64-bit draws would
      // nearly all need nine or ten bytes. 64 is handled apart because shifting by the full width
      // is undefined.
      const unsigned bits = 1 + static_cast<unsigned>(rng() % 64);
      v = bits == 64 ? rng() : rng() & ((1ULL << bits) - 1);
    }
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    const auto image = indexOf(offsets);
    ASSERT_EQ(o_packed_offset_index::size(image.data(), endOf(image)), offsets.size());
    ASSERT_EQ(readAll(image), offsets);
    for (std::uint64_t v : offsets) ASSERT_TRUE(o_packed_offset_index::contains(image.data(), endOf(image), v));
    for (int probe = 0; probe < 50; ++probe) {
      std::uint64_t v = rng() >> (rng() % 64);
      // Odd probes ask for the successor of a stored offset, a near miss unless that is stored
      // too. The largest value wraps to 0, which the vector judges in the same way.
      if (!offsets.empty() && probe % 2) v = offsets[rng() % offsets.size()] + 1;
      EXPECT_EQ(o_packed_offset_index::contains(image.data(), endOf(image), v),
                std::binary_search(offsets.begin(), offsets.end(), v))
          << v;
    }
  }
}

}  // namespace
}  // namespace kvl::object_model

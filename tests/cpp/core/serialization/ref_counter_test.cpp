/*
 * Exercises two packed counters stored back to back in the six bytes that follow a u16. The second
 * starts where the first ends, so a change to the first may have to move the second, and both
 * encodings together must fit the six bytes. The tests place raw units between guard bytes, change
 * them through Counter or o_object_header, and compare raw bytes as well as decoded values. A
 * refused change must leave both counters as they were, which a long random run also checks
 * against a model pair.
 */
#include "core/serialization/ref_counter.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <utility>

#include "core/serialization/packed_int.hpp"
#include "core/utils/Exception.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using Counter = o_ref_counter<unsigned int, 6>;
using Packed = o_packed_int<std::uint32_t, 0>;
constexpr std::byte kGuard{0xEE};

// A counter unit between guard bytes, to show that nothing outside it is
// written.
struct Unit {
  // Two guard bytes on either side of the unit.
  std::array<std::byte, 4 + Counter::kUnitSize> bytes;

  // Bytes not listed keep the guard value, so a unit made from an empty list must go through init
  // before its counters are read. A list longer than the unit would overwrite the guards behind
  // it.
  explicit Unit(std::initializer_list<int> content) {
    bytes.fill(kGuard);
    std::size_t i = 2;
    for (int v : content) bytes[i++] = static_cast<std::byte>(v);
  }
  std::byte* unit() { return bytes.data() + 2; }
  std::byte* area() { return Counter::area(unit()); }
  std::array<int, Counter::kUnitSize> content() const {
    std::array<int, Counter::kUnitSize> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::to_integer<int>(bytes[2 + i]);
    return out;
  }
  bool guardsIntact() const {
    return bytes[0] == kGuard && bytes[1] == kGuard && bytes[bytes.size() - 2] == kGuard &&
           bytes.back() == kGuard;
  }
  // Decodes both counters from the area, so damaged bytes make it throw instead of returning a
  // pair.
  std::pair<unsigned, unsigned> counts() { return {Counter::getFirst(area()), Counter::getSecond(area())}; }
};

using Content = std::array<int, Counter::kUnitSize>;

TEST(RefCounter, InitWritesTheFreshUnit) {
  // Nonzero bytes everywhere tell the zeros written by init from bytes it did not touch.
  Unit u({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  Counter::init(u.unit());
  // u16 0, both counters 0, the last four bytes left as they were.
  EXPECT_EQ((Content{0x00, 0x00, 0x00, 0x00, 0x55, 0x66, 0x77, 0x88}), u.content());
  EXPECT_EQ(std::make_pair(0u, 0u), u.counts());
  EXPECT_FALSE(o_object_header::hasRefs(u.unit()));
  EXPECT_TRUE(u.guardsIntact());
}

// setFirst moves the second counter when the first one's length changes.
TEST(RefCounter, SetFirstMovesTheSecondCounter) {
  Unit u({0, 0, 0x7F, 0x82, 0x2C, 0, 0, 0});  // (127, 300)
  // 128 needs two bytes where 127 took one, so 82 2C moves up from index 3 to index 4.
  Counter::setFirst(u.area(), 128);
  EXPECT_EQ((Content{0, 0, 0x81, 0x00, 0x82, 0x2C, 0, 0}), u.content());
  EXPECT_EQ(std::make_pair(128u, 300u), u.counts());

  // The first counter shrinks and the second must move back to index 3. Only the three bytes in
  // use are compared; what remains behind them belongs to neither counter.
  Counter::setFirst(u.area(), 127);
  EXPECT_EQ(std::make_pair(127u, 300u), u.counts());
  EXPECT_EQ(0x7F, u.content()[2]);
  EXPECT_EQ(0x82, u.content()[3]);
  EXPECT_EQ(0x2C, u.content()[4]);

  Counter::setFirst(u.area(), (1u << 28) - 1);  // 4 bytes + 2 bytes: exactly full
  EXPECT_EQ((Content{0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0x82, 0x2C}), u.content());
  EXPECT_EQ(std::make_pair((1u << 28) - 1, 300u), u.counts());
  EXPECT_TRUE(u.guardsIntact());
}

TEST(RefCounter, OverflowsChangeNothing) {
  // Second counter takes 5 bytes: the first cannot grow.
  Unit u({0, 0, 0x7F, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F});
  const Content before = u.content();
  // 128 would need two bytes beside the second counter's five, seven in all for an area of six.
  EXPECT_EQ("ref_counter overflow\n",
            test::messageOf<InternalException>([&] { Counter::setFirst(u.area(), 128); }));
  EXPECT_EQ(before, u.content());
  EXPECT_EQ(std::make_pair(127u, 0xFFFFFFFFu), u.counts());

  // A first counter of 4 bytes leaves two bytes for the second.
  Unit v({0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x7F});
  const Content vBefore = v.content();
  // 16384 takes three bytes and only two are left. 16383 below is the largest value that fits in
  // two.
  EXPECT_EQ("packed_int overflow\n",
            test::messageOf<InternalException>([&] { Counter::setSecond(v.area(), 16384); }));
  EXPECT_EQ(vBefore, v.content());
  Counter::setSecond(v.area(), 16383);
  EXPECT_EQ(std::make_pair((1u << 28) - 1, 16383u), v.counts());
  EXPECT_TRUE(u.guardsIntact());
  EXPECT_TRUE(v.guardsIntact());
}

// isTag picks the counter to lower: the first when true, the second when false. decRef returns
// true only when both are zero afterwards, so (1, 1) loses one count and is still referenced. The
// last two rows cross a length change: 128 to 127 shortens the first counter and moves the second,
// and 16384 to 16383 shortens the second.
TEST(RefCounter, DecRefAndHasRefs) {
  struct Row {
    unsigned first, second;
    bool isTag;
    bool unreferenced;
    unsigned firstAfter, secondAfter;
  };
  const Row rows[] = {
      {1, 0, true, true, 0, 0},
      {1, 1, false, false, 1, 0},
      {0, 1, false, true, 0, 0},
      {128, 5, true, false, 127, 5},
      {5, 16384, false, false, 5, 16383},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.first << "," << row.second << " tag " << row.isTag);
    Unit u({});
    Counter::init(u.unit());
    Counter::setFirst(u.area(), row.first);
    Counter::setSecond(u.area(), row.second);
    EXPECT_TRUE(o_object_header::hasRefs(u.unit()));
    EXPECT_EQ(row.unreferenced, o_object_header::decRef(u.unit(), row.isTag));
    EXPECT_EQ(std::make_pair(row.firstAfter, row.secondAfter), u.counts());
    // The return value of decRef and a later hasRefs must be exact opposites.
    EXPECT_EQ(!row.unreferenced, o_object_header::hasRefs(u.unit()));
  }
}

// Lowering a zero unsigned count would wrap to the largest value, so it has to throw for either
// counter and leave both at zero.
TEST(RefCounter, DecRefOfAZeroCountIsRefused) {
  for (bool isTag : {true, false}) {
    Unit u({0, 0, 0x00, 0x00, 0, 0, 0, 0});
    EXPECT_EQ("ref_counter underflow\n",
              test::messageOf<InternalException>([&] { o_object_header::decRef(u.unit(), isTag); }));
    EXPECT_EQ(std::make_pair(0u, 0u), u.counts());
  }
}

TEST(RefCounter, DamagedCountersAreBadData) {
  Unit u({0, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80});  // the first never ends
  EXPECT_EQ("bad data\n", test::messageOf<InternalException>([&] { Counter::getFirst(u.area()); }));
  Unit v({0, 0, 0x81, 0x80, 0x80, 0x80, 0x00, 0x80});  // the second runs out of the area
  EXPECT_EQ("bad data\n", test::messageOf<InternalException>([&] { Counter::getSecond(v.area()); }));
  std::size_t firstLength = 0;
  // The first counter is intact: 81 80 80 80 00 is 2^28 in five bytes. That leaves one byte for
  // the second, and its high bit asks for another beyond the area.
  EXPECT_EQ(Counter::getFirst(v.area(), firstLength), 1u << 28);
  EXPECT_EQ(firstLength, 5u);
  EXPECT_EQ("bad data\n", test::messageOf<InternalException>([&] { Counter::getSecondAfter(v.area(), firstLength); }));
  EXPECT_EQ("bad data\n", test::messageOf<InternalException>([&] { Counter::getFirst(u.area(), firstLength); }));
  // The value 1 would fit, but setFirst has to measure the second counter before moving it, and so
  // runs into the damage.
  EXPECT_EQ("bad data\n", test::messageOf<InternalException>([&] { Counter::setFirst(v.area(), 1); }));
}

// Random updates against a model pair: a change that fits takes effect, one
// that does not throws and leaves both counters as they were.
TEST(RefCounter, RandomUpdatesMatchModel) {
  std::mt19937 rng(42);
  Unit u({});
  Counter::init(u.unit());
  std::pair<unsigned, unsigned> model{0, 0};
  for (int i = 0; i < 20000; ++i) {
    // The random shift varies the encoded length, so that both fitting and overflowing updates
    // occur.
    const unsigned value = static_cast<unsigned>(rng()) >> (rng() % 32);
    const bool first = rng() % 2 == 0;
    const std::size_t otherLength = Packed::sizeOf(first ? model.second : model.first);
    // Worked out from the model alone, so the expected outcome does not depend on the counter
    // under test.
    const bool fits = Packed::sizeOf(value) + otherLength <= Counter::kAreaSize;
    if (fits) {
      first ? Counter::setFirst(u.area(), value) : Counter::setSecond(u.area(), value);
      (first ? model.first : model.second) = value;
    } else {
      EXPECT_THROW(first ? Counter::setFirst(u.area(), value) : Counter::setSecond(u.area(), value),
                   InternalException);
    }
    // Checked after refused updates too, where the model has not changed.
    ASSERT_EQ(model, u.counts()) << "step " << i;
    // The two-step read finds the second where the single one does.
    std::size_t firstLength = 0;
    ASSERT_EQ(model.first, Counter::getFirst(u.area(), firstLength));
    ASSERT_EQ(firstLength, Packed::sizeOf(model.first));
    ASSERT_EQ(model.second, Counter::getSecondAfter(u.area(), firstLength));
    ASSERT_TRUE(u.guardsIntact());
    // The u16 in front of the area must stay zero through all updates.
    ASSERT_EQ(0, u.content()[0]);
    ASSERT_EQ(0, u.content()[1]);
  }
}

}  // namespace
}  // namespace kvl

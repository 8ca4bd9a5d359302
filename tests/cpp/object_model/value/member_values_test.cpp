// A memo object's member value index through its owner's protocol, with a
// stub owner record (the 12-byte union and the kind byte) and a stub member
// layer counting the values it holds and the schema counts: the kinds as
// members come and go, deleted members kept and set again in place, packed
// rows, equality of two objects, the errors, and a randomized run against a
// map that reopens the object at random points.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

#include "object_model/value/failing_allocator.hpp"
#include "object_model/value/item_index_support.hpp"
#include "object_model/value/member_values.hpp"
#include "support/RecordWorkload.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

namespace om = kvl::object_model;

class StubObject : public om::MemberValueOwner {
public:
  explicit StubObject(Memspace& space) : m_space(space) {}

  Memspace& memspace() const override { return m_space; }
  om::KV_Address recordAddress() const override { return address; }
  std::uint8_t recordKind() const override { return kind; }
  void writeRecordAddress(const om::KV_Address& a, std::uint8_t k) override {
    address = a;
    kind = k;
    ++writes;
  }
  void releaseValue(std::uint8_t storageClass, std::uint64_t value) override {
    auto it = held.find({storageClass, value});
    if (it == held.end() || it->second == 0) {
      ADD_FAILURE() << "release of a value not held: " << int{storageClass} << "/" << value;
      return;
    }
    if (--it->second == 0) held.erase(it);
  }
  void schemaUpdate(std::uint32_t memberIndex, int oldCode, int newCode) override {
    if (oldCode != kNoCode && --schema[{memberIndex, oldCode}] == 0) schema.erase({memberIndex, oldCode});
    if (newCode != kNoCode) ++schema[{memberIndex, newCode}];
  }
  // What an ordinary member's value holds (the test takes it before set).
  void hold(std::uint8_t storageClass, std::uint64_t value) { ++held[{storageClass, value}]; }

  om::KV_Address address;
  std::uint8_t kind = 0;
  int writes = 0;
  std::map<std::pair<std::uint8_t, std::uint64_t>, int> held;
  std::map<std::pair<std::uint32_t, int>, int> schema;

private:
  Memspace& m_space;
};

constexpr std::uint8_t kInt = 3;

template <typename F>
std::string inputMessage(F&& f) {
  std::string message = test::messageOf<InputException>(std::forward<F>(f));
  if (!message.empty() && message.back() == '\n') message.pop_back();
  return message;
}

// Member index of the ordinary member with key k.
std::uint32_t member(std::uint32_t key) { return key * 64 + 1; }

TEST(MemberValues, KindsGrowAndShrinkWithTheRecordWrittenBack) {
  test::TestMemspace space(test::spaceOptions());
  StubObject object(space);
  om::MemberValues values(object);
  std::vector<om::XValue> expected;
  // Kind and record size after each of the first members (24/36/48 bytes).
  const std::vector<std::pair<int, std::uint64_t>> growth = {{1, 0}, {2, 24}, {3, 36}, {4, 48}, {5, 0}};
  for (std::uint32_t i = 0; i < 49; ++i) {
    const std::uint32_t key = i == 0 ? 0xFFFFFF : i;  // the largest key sorts last
    object.hold(kInt, key);
    values.set(member(key), kInt, key);
    const int kind = i < 4 ? static_cast<int>(i + 1) : i < 48 ? 5 : 6;
    ASSERT_EQ(kind, object.kind) << i;
    om::MemberValueIndex* index = values.tryGetIndex();
    ASSERT_TRUE(object.address == index->getAddress());
    if (i == 0) {
      EXPECT_EQ(test::bytesOf(om::XValue(key, kInt, key)), test::bytesOf(object.address));
    }
    if (i >= 1 && i <= 3) {
      EXPECT_EQ(growth[i].second, space.allocator().getAllocSize(object.address.address(), 0));
    }
  }
  EXPECT_EQ(0xFFFFFFu, values.tryGetIndex()->beginJoin(-1).operator*().key());
  // Kinds 5 and 6 never shrink.
  for (std::uint32_t i = 1; i < 48; ++i) values.unref(member(i), 0, false);
  EXPECT_EQ(6, object.kind);
  EXPECT_EQ(2u, values.tryGetIndex()->size());
  EXPECT_EQ(2u, object.schema.size());
  values.drop();
  EXPECT_EQ(0u, space.allocator().getLiveCount());
  EXPECT_TRUE(object.held.empty());
  EXPECT_EQ(0, object.kind);

  // From four members down: 4 -> 3 -> 2 -> 1 -> 0, each kind holding the
  // others in key order, and twelve zero bytes at the end.
  StubObject small(space);
  om::MemberValues four(small);
  for (std::uint32_t key : {7u, 3u, 9u, 5u}) {
    small.hold(kInt, key);
    four.set(member(key), kInt, key);
  }
  ASSERT_EQ(4, small.kind);
  std::vector<std::uint32_t> left = {3, 5, 7, 9};
  for (std::uint32_t key : {5u, 9u, 3u, 7u}) {
    four.unref(member(key), 0, false);
    left.erase(std::find(left.begin(), left.end(), key));
    ASSERT_EQ(static_cast<int>(left.size()), small.kind);
    std::vector<std::uint32_t> keys;
    four.forEachItem([&](const om::XValue& item) { keys.push_back(item.key()); });
    EXPECT_EQ(left, keys);
  }
  EXPECT_EQ(std::vector<std::byte>(12), test::bytesOf(small.address));
  EXPECT_EQ(0u, space.allocator().getLiveCount());
  EXPECT_TRUE(small.held.empty());
}

TEST(MemberValues, DeletedMembersStayAndAreSetAgainInPlace) {
  test::TestMemspace space(test::spaceOptions());
  StubObject object(space);
  om::MemberValues values(object);
  for (std::uint32_t key = 1; key <= 6; ++key) {
    object.hold(kInt, key);
    values.set(member(key), kInt, key);
  }
  const om::KV_Address before = object.address;
  values.unref(member(3), om::kStorageDeleted, false);
  EXPECT_EQ(5, object.kind);
  EXPECT_EQ(6u, values.tryGetIndex()->size());
  const auto read = values.get(member(3), false);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->deleted);
  EXPECT_EQ(0u, object.held.count({kInt, 3}));  // released
  EXPECT_EQ(0u, object.schema.count({member(3), kInt}));
  // The walk by member skips it; deleting it again is an error.
  std::vector<std::uint32_t> seen;
  values.forEachMember([&](std::uint32_t i, std::uint8_t, std::uint64_t) { seen.push_back(i); });
  EXPECT_EQ(std::vector<std::uint32_t>({member(1), member(2), member(4), member(5), member(6)}), seen);
  EXPECT_EQ("Attribute not found", inputMessage([&] { values.unref(member(3), 31, false); }));
  // Set again: updated in place, no kind or address change, nothing
  // released twice.
  object.hold(kInt, 33);
  values.set(member(3), kInt, 33);
  EXPECT_TRUE(object.address == before);
  EXPECT_EQ(33u, values.get(member(3), false)->value);
  EXPECT_EQ(1, (object.schema[{member(3), kInt}]));
  // Replacing a live value releases the old one.
  object.hold(kInt, 34);
  values.set(member(3), kInt, 34);
  EXPECT_EQ(0u, object.held.count({kInt, 33}));
  // Kind 1: a set in place changes the union, written back.
  StubObject one(space);
  om::MemberValues single(one);
  one.hold(kInt, 1);
  single.set(member(2), kInt, 1);
  one.hold(kInt, 2);
  single.set(member(2), kInt, 2);
  EXPECT_EQ(1, one.kind);
  EXPECT_EQ(test::bytesOf(om::XValue(2, kInt, 2)), test::bytesOf(one.address));
  values.drop();
  single.drop();
  EXPECT_TRUE(object.held.empty());
  EXPECT_TRUE(one.held.empty());
  EXPECT_EQ(0u, space.allocator().getLiveCount());
}

TEST(MemberValues, PackedRows) {
  test::TestMemspace space(test::spaceOptions());
  StubObject object(space);
  om::MemberValues values(object);
  // Row 2, columns 0, 5 and 20 (the last that fits).
  const std::uint32_t base = 2 * 64 + 1;
  values.set(base, om::kStoragePack2, 2);
  values.set(base + 5, om::kStoragePack2, 1);
  values.set(base + 20, om::kStoragePack2, 0);
  EXPECT_EQ(1, object.kind);  // one item for the row
  om::XValue row = om::XValue::ofMember(base);
  ASSERT_TRUE(values.tryGetIndex()->findOne(row));
  EXPECT_EQ((std::uint64_t{6} << 0) | (std::uint64_t{5} << 15) | (std::uint64_t{4} << 60), row.value());
  EXPECT_EQ(1u, values.get(base + 5, true)->value);
  EXPECT_FALSE(values.get(base + 6, true));
  // Delete marks code 3; give-up clears the bits; the item stays at 0.
  values.unref(base + 5, om::kStorageDeleted, true);
  EXPECT_TRUE(values.get(base + 5, true)->deleted);
  values.unref(base, 0, true);
  values.unref(base + 20, 0, true);
  values.unref(base + 5, 0, true);
  ASSERT_TRUE(values.tryGetIndex()->findOne(row));
  EXPECT_EQ(om::kStoragePack2, row.storageClass());
  EXPECT_EQ(0u, row.value());
  EXPECT_TRUE(object.schema.empty());
  // A column whose bits would leave the word is refused, nothing changed.
  const om::KV_Address before = object.address;
  EXPECT_EQ("Packed member column out of range: 21",
            inputMessage([&] { values.set(base + 21, om::kStoragePack2, 1); }));
  EXPECT_TRUE(object.address == before);
}

TEST(MemberValues, ErrorsAndEquality) {
  test::TestMemspace space(test::spaceOptions());
  StubObject object(space);
  om::MemberValues values(object);
  EXPECT_EQ("Attribute not found", inputMessage([&] { values.unref(member(1), 0, false); }));
  object.hold(kInt, 1);
  values.set(member(1), kInt, 1);
  EXPECT_EQ("Attribute not found", inputMessage([&] { values.unref(member(2), 0, false); }));
  EXPECT_EQ("Attribute not found", inputMessage([&] { values.unref(2 * 64 + 1, 31, true); }));

  // A stored kind above 6 is refused on open.
  StubObject damaged(space);
  damaged.kind = 7;
  damaged.address.bytes[0] = std::byte{1};
  om::MemberValues broken(damaged);
  EXPECT_NE(std::string::npos, test::internalMessage([&] { broken.get(member(1), false); }).find("unknown morphing bindex type"));

  // equals: the same items (deleted ones included) in the same order; one
  // differing value, or one more item, is not equal; no index reads empty.
  struct Case {
    std::vector<std::tuple<std::uint32_t, std::uint8_t, std::uint64_t>> a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {{}, {}, true},
      {{{1, kInt, 5}}, {{1, kInt, 5}}, true},
      {{{1, kInt, 5}}, {{1, kInt, 6}}, false},
      {{{1, kInt, 5}}, {}, false},
      {{{1, kInt, 5}, {2, 31, 0}}, {{1, kInt, 5}, {2, 31, 0}}, true},
      {{{1, 4, 5}, {2, kInt, 1}, {3, kInt, 1}, {4, kInt, 1}, {5, kInt, 1}},
       {{1, 4, 5}, {2, kInt, 1}, {3, kInt, 1}, {4, kInt, 1}, {5, kInt, 1}},
       true},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    StubObject oa(space), ob(space);
    om::MemberValues a(oa), b(ob);
    for (const auto& [key, cls, value] : cases[c].a) {
      oa.hold(cls, value);
      a.set(member(key), cls, value);
    }
    for (const auto& [key, cls, value] : cases[c].b) {
      ob.hold(cls, value);
      b.set(member(key), cls, value);
    }
    EXPECT_EQ(cases[c].equal, a.equals(b)) << c;
    EXPECT_EQ(cases[c].equal, b.equals(a)) << c;
    a.drop();
    b.drop();
  }
  values.drop();
}

// An allocation failing at each point of the growth from four members to
// five, then of a give-up: the record names a live index holding the
// members that went in.
TEST(MemberValues, FailedAllocationsLeaveTheRecordOnALiveIndex) {
  for (std::uint64_t failAt = 0; failAt < 4; ++failAt) {
    SCOPED_TRACE(failAt);
    test::TestMemspace base(test::spaceOptions());
    test::FailingAllocator failing(base.allocator());
    Memspace space(base.prefixPtr(), &failing);
    StubObject object(space);
    om::MemberValues values(object);
    for (std::uint32_t key = 1; key <= 4; ++key) {
      object.hold(kInt, key);
      values.set(member(key), kInt, key);
    }
    const auto reopenedKeys = [&] {
      om::MemberValues reopened(object);
      std::vector<std::uint32_t> keys;
      reopened.forEachItem([&](const om::XValue& item) { keys.push_back(item.key()); });
      return keys;
    };
    object.hold(kInt, 5);
    failing.failAfter(failAt);
    bool added = true;
    try {
      values.set(member(5), kInt, 5);
    } catch (const InternalException&) {
      added = false;
      object.held.erase({kInt, 5});
    }
    failing.failAfter(std::nullopt);
    EXPECT_EQ(added ? std::vector<std::uint32_t>({1, 2, 3, 4, 5}) : std::vector<std::uint32_t>({1, 2, 3, 4}),
              reopenedKeys());
    failing.failAfter(failAt);
    try {
      values.unref(member(1), 0, false);
    } catch (const InternalException&) {
    }
    failing.failAfter(std::nullopt);
    // Opening from the record checks the records it names against their
    // allocations.
    const std::vector<std::uint32_t> keys = reopenedKeys();
    EXPECT_TRUE(keys.front() == 1 || keys.front() == 2);
    values.drop();
    EXPECT_EQ(0u, base.allocator().getLiveCount());
  }
}

// Random sets, deletes, give-ups and reads against a map, with the object's
// index object dropped (unload) or detached (commit) at random points and
// the record checked against the index after each step.
TEST(MemberValues, RandomChangesMatchAMap) {
  const unsigned rounds = test::roundCount(4);
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    test::TestMemspace space(test::spaceOptions(256));
    std::mt19937_64 rng(round + 11);
    StubObject object(space);
    auto values = std::make_unique<om::MemberValues>(object);
    struct Model {
      std::uint8_t cls;
      std::uint64_t value;
    };
    std::map<std::uint32_t, Model> model;  // ordinary members; cls 31 deleted
    std::uint64_t serial = 0;
    for (int step = 0; step < 1500; ++step) {
      const std::uint32_t key = static_cast<std::uint32_t>(rng() % 80) | (rng() % 8 == 0 ? 0xFFFF00 : 0);
      const std::uint32_t i = member(key);
      switch (rng() % 6) {
        case 0:
        case 1: {
          const std::uint64_t value = ++serial;
          object.hold(kInt, value);
          values->set(i, kInt, value);
          model[i] = {kInt, value};
          break;
        }
        case 2: {
          const auto it = model.find(i);
          if (it == model.end() || it->second.cls == 31) {
            EXPECT_THROW(values->unref(i, 31, false), InputException);
          } else {
            values->unref(i, 31, false);
            it->second.cls = 31;
          }
          break;
        }
        case 3:
          if (model.count(i)) {
            values->unref(i, 0, false);
            model.erase(i);
          } else {
            EXPECT_THROW(values->unref(i, 0, false), InputException);
          }
          break;
        case 4: {
          const auto read = values->get(i, false);
          const auto it = model.find(i);
          ASSERT_EQ(it != model.end(), read.has_value());
          if (read) {
            EXPECT_EQ(it->second.cls == 31, read->deleted);
            if (!read->deleted) {
              EXPECT_EQ(it->second.value, read->value);
            }
          }
          break;
        }
        default:
          if (rng() % 2) {
            values = std::make_unique<om::MemberValues>(object);
          } else {
            values->commit();
          }
      }
      // The record names the index exactly; the items are the model's.
      om::MemberValueIndex* index = values->tryGetIndex();
      if (index != nullptr) {
        ASSERT_TRUE(object.address == index->getAddress());
        ASSERT_EQ(static_cast<int>(index->getIndexType()), object.kind);
      } else {
        ASSERT_EQ(0, object.kind);
      }
      std::size_t n = 0;
      values->forEachItem([&](const om::XValue& item) {
        const auto it = model.find(member(item.key()));
        ASSERT_NE(model.end(), it);
        EXPECT_EQ(it->second.cls, item.storageClass());
        EXPECT_EQ(it->second.value, item.value());
        ++n;
      });
      ASSERT_EQ(model.size(), n);
      std::size_t live = 0;
      for (const auto& [index, m] : model) live += m.cls != 31;
      std::size_t held = 0;
      for (const auto& [v, c] : object.held) held += c;
      ASSERT_EQ(live, held);
    }
    std::size_t counted = 0;
    for (const auto& [member, count] : object.schema) counted += count;
    std::size_t live = 0;
    for (const auto& [index, m] : model) live += m.cls != 31;
    EXPECT_EQ(live, counted);
    values->drop();
    EXPECT_TRUE(object.held.empty());
    EXPECT_EQ(0u, space.allocator().getLiveCount());
  }
}

}  // namespace
}  // namespace kvl

// The mutable object image byte for byte (empty object, the split of staged
// members, the member value index written into the image, packed groups,
// deleted and removed members), its refusals (versions, walks past the
// allocation), a randomized run of key sets and later writes against a map
// that reopens the object at random points and checks that every key lives
// in one place, damaged images opened and read within their allocation, and
// the walk of every load against the checked walk.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/object/ObjectRecord.hpp"
#include "object_model/object/o_immutable_object.hpp"
#include "object_model/value/item_index_support.hpp"
#include "support/RecordWorkload.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

namespace om = kvl::object_model;
using om::XValue;

constexpr std::uint8_t kInt = 4;
constexpr std::uint8_t kPack = om::kStoragePack2;
constexpr std::uint8_t kDeleted = om::kStorageDeleted;

// Full values are unique words that the hooks count as held until released.
class Hooks : public om::ObjectMemberHooks {
public:
  void releaseValue(std::uint8_t storageClass, std::uint64_t value) override {
    auto it = held.find({storageClass, value});
    if (it == held.end()) {
      ADD_FAILURE() << "release of a value not held: " << int{storageClass} << "/" << value;
      return;
    }
    held.erase(it);
  }
  void schemaUpdate(std::uint32_t, int, int) override {}
  std::multiset<std::pair<std::uint8_t, std::uint64_t>> held;
};

std::uint32_t fullMember(std::uint32_t key) { return key * 64 + 1; }
std::uint32_t packedMember(std::uint32_t key, std::uint32_t column) { return key * 64 + 1 + column; }

std::vector<std::uint8_t> bytesOf(std::span<const std::byte> bytes) {
  std::vector<std::uint8_t> out;
  for (std::byte b : bytes) out.push_back(std::to_integer<std::uint8_t>(b));
  return out;
}

// Full members with values key + 1000, held by the hooks.
std::vector<XValue> itemsWithKeys(Hooks& hooks, std::initializer_list<std::uint32_t> keys) {
  std::vector<XValue> items;
  for (std::uint32_t key : keys) {
    items.emplace_back(key, kInt, key + 1000);
    hooks.held.insert({kInt, key + 1000});
  }
  return items;
}

// The message of E without its line feed.
template <typename E, typename F>
std::string messageOf(F&& f) {
  std::string message = test::messageOf<E>(std::forward<F>(f));
  if (!message.empty() && message.back() == '\n') message.pop_back();
  return message;
}

std::vector<std::uint32_t> keysOf(std::span<const XValue> items) {
  std::vector<std::uint32_t> keys;
  for (const XValue& item : items) keys.push_back(item.key());
  return keys;
}

class ObjectRecordTest : public ::testing::Test {
protected:
  // The image at the address opened each way a load may open it: by
  // address, or through a loader's mapping handed over walked (the layout
  // taken over) or not (validated by the record).
  std::unique_ptr<om::ObjectRecord> reopen(Hooks& with, std::uint64_t address, unsigned way) {
    if (way % 3 == 0) return std::make_unique<om::ObjectRecord>(space, with, address);
    std::uint64_t size = 0;
    EXPECT_TRUE(space.getAllocator().isAllocated(address, &size));
    om::ObjectRecord::Mapped mapped(space, address, static_cast<std::uint32_t>(size), AccessFlags{});
    if (way % 3 == 1) mapped.walk();
    return std::make_unique<om::ObjectRecord>(space, with, std::move(mapped));
  }

  test::TestMemspace space{test::spaceOptions()};
  Hooks hooks;
};

TEST_F(ObjectRecordTest, EmptyObjectIsTheFixedPartAndTwoEmptyTables) {
  // Class refs of one, two and five packed bytes.
  for (const auto& [classRef, refBytes] : std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>{
           {5, {0x05}}, {300, {0x82, 0x2C}}, {0xFFFFFFFF, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}}}) {
    om::ObjectRecord record(space, hooks, classRef, 0, 3, {});
    EXPECT_EQ(record.getSize(), 26u + 4 + refBytes.size() + 3);
    const std::vector<std::uint8_t> bytes = bytesOf(record.bytes());
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 12, bytes.begin() + 24), std::vector<std::uint8_t>(12, 0));
    EXPECT_EQ(bytes[25], 3);
    std::vector<std::uint8_t> tail = {0, 0, 0, 0};
    tail.insert(tail.end(), refBytes.begin(), refBytes.end());
    tail.insert(tail.end(), {0, 0, 0});
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 26, bytes.end()), tail);
    EXPECT_EQ(record.getClassRef(), classRef);
    EXPECT_EQ(record.getInstanceId(), std::to_integer<std::uint16_t>(record.bytes()[10]) |
                                          std::to_integer<std::uint16_t>(record.bytes()[11]) << 8);
  }
}

TEST_F(ObjectRecordTest, CountsAreWrittenIntoTheHeader) {
  om::ObjectRecord record(space, hooks, 1, std::uint64_t{7} << 32 | 2, 2, {});
  EXPECT_EQ(record.header().getTagRefs(), 2u);
  EXPECT_EQ(record.header().getObjectRefs(), 7u);
}

TEST(ObjectTablesSplit, Cases) {
  struct Case {
    std::vector<std::uint32_t> keys;
    std::uint32_t first;
    std::uint32_t entries;
    std::vector<std::uint32_t> index;
  };
  const std::vector<Case> cases = {
      {{}, 0, 0, {}},
      {{0, 1, 2, 10}, 0, 3, {10}},
      {{1, 2, 3}, 0, 4, {}},
      {{3, 4, 100}, 3, 2, {100}},
      {{4, 5, 100}, 4, 97, {}},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 10, {}},
      {{1}, 1, 1, {}},  // 1 < 1 + 0 fails: first stays 1
      {{1, 2}, 0, 3, {}},
      {{0, 1000, 2000}, 0, 1, {1000, 2000}},
      {{7}, 7, 1, {}},
  };
  for (const Case& c : cases) {
    std::vector<XValue> items;
    for (std::uint32_t key : c.keys) items.emplace_back(key, kInt, key);
    const om::ObjectTables tables = om::ObjectTables::split(items);
    SCOPED_TRACE(::testing::PrintToString(c.keys));
    EXPECT_EQ(tables.first, c.first);
    EXPECT_EQ(tables.posEntries, c.entries);
    EXPECT_EQ(keysOf(tables.indexItems), c.index);
    EXPECT_EQ(tables.posItems.size() + tables.indexItems.size(), items.size());
  }
}

TEST_F(ObjectRecordTest, TablesHoldTheSplitMembersByteForByte) {
  // Keys 1, 2, 3: pos_vt from key 0 with four entries, entry 0 UNDEFINED.
  const std::vector<XValue> items = itemsWithKeys(hooks, {1, 2, 3});
  om::ObjectRecord record(space, hooks, 9, 0, 1, items);
  std::vector<std::uint8_t> expected = {0, 0, 4, 0, 0, kInt, kInt, kInt};
  for (std::uint64_t value : {0, 1001, 1002, 1003}) {
    for (int i = 0; i < 8; ++i) expected.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  expected.insert(expected.end(), {9, 0, 0, 0});
  const std::vector<std::uint8_t> bytes = bytesOf(record.bytes());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 26, bytes.end()), expected);
  EXPECT_EQ(record.getSize(), 26u + 2 + 1 + 1 + 36 + 1 + 3);

  // Keys 0, 1, 2, 10: key 10 is the one index_vt item.
  om::ObjectRecord second(space, hooks, 9, 0, 1, itemsWithKeys(hooks, {0, 1, 2, 10}));
  const std::vector<std::uint8_t> tail = bytesOf(second.bytes().subspan(second.getSize() - 15));
  const XValue ten(10, kInt, 1010);
  std::vector<std::uint8_t> index = {0, 0, 1};
  for (std::byte b : std::span<const std::byte>(ten.bytes(), 12)) index.push_back(std::to_integer<std::uint8_t>(b));
  EXPECT_EQ(tail, index);
  EXPECT_EQ(second.placeOf(10), 2);
  EXPECT_EQ(second.placeOf(2), 1);
  EXPECT_EQ(second.placeOf(3), 0);

  // Keys 4, 5, 100: one pos_vt of 97 entries, 94 of them UNDEFINED.
  om::ObjectRecord third(space, hooks, 9, 0, 1, itemsWithKeys(hooks, {4, 5, 100}));
  EXPECT_EQ(third.layout().posCount, 97u);
  EXPECT_EQ(third.layout().first, 4u);
  EXPECT_EQ(third.layout().indexCount, 0u);
  EXPECT_EQ(third.get(fullMember(100), false)->value, 1100u);
  EXPECT_FALSE(third.get(fullMember(50), false));
}

TEST_F(ObjectRecordTest, LaterMembersGoToTheirTableOrToTheIndexWrittenIntoTheImage) {
  om::ObjectRecord record(space, hooks, 9, 0, 1, itemsWithKeys(hooks, {0, 1, 3}));
  // Key 2 lies inside pos_vt's range: written there, no index.
  hooks.held.insert({kInt, 77});
  record.set(fullMember(2), kInt, 77);
  EXPECT_EQ(record.placeOf(2), 1);
  const auto kvBytes = [&] { return bytesOf(record.bytes().subspan(12, 13)); };
  EXPECT_EQ(kvBytes(), std::vector<std::uint8_t>(13, 0));

  // The first key beyond both tables: a one-item index inline, kind 1.
  hooks.held.insert({kInt, 88});
  record.set(fullMember(20), kInt, 88);
  std::vector<std::uint8_t> inline1 = bytesOf({XValue(20, kInt, 88).bytes(), 12});
  inline1.push_back(1);
  EXPECT_EQ(kvBytes(), inline1);
  EXPECT_EQ(record.placeOf(20), 3);

  // The second: a sorted sequence of two, its container's address in bytes
  // 12-19, bytes 20-23 zero, kind 2.
  hooks.held.insert({kInt, 99});
  record.set(fullMember(30), kInt, 99);
  const std::vector<std::uint8_t> kind2 = kvBytes();
  EXPECT_EQ(kind2[12], 2);
  const std::uint64_t container = loadLE<std::uint64_t>(record.bytes().data() + 12);
  EXPECT_NE(container, 0u);
  EXPECT_EQ(loadLE<std::uint32_t>(record.bytes().data() + 20), 0u);
  std::uint64_t size = 0;
  ASSERT_TRUE(space.getAllocator().isAllocated(container, &size));
  EXPECT_EQ(size, 24u);

  // Reopened by address: the same members from the same places.
  const std::uint64_t address = record.getAddress();
  record.detach();
  om::ObjectRecord reopened(space, hooks, address);
  EXPECT_EQ(reopened.get(fullMember(2), false)->value, 77u);
  EXPECT_EQ(reopened.get(fullMember(20), false)->value, 88u);
  EXPECT_EQ(reopened.get(fullMember(30), false)->value, 99u);
  EXPECT_EQ(reopened.placeOf(30), 3);

  // Dropping releases every value and frees the index and the image.
  reopened.drop();
  EXPECT_TRUE(hooks.held.empty());
  EXPECT_FALSE(space.getAllocator().isAllocated(container, &size));
  EXPECT_FALSE(space.getAllocator().isAllocated(address, &size));
}

TEST_F(ObjectRecordTest, PackedGroupsDeletedAndRemovedMembers) {
  std::vector<XValue> items = {XValue(0, kInt, 5), XValue(1, kPack, 0)};
  om::ObjectRecord record(space, hooks, 9, 0, 1, items);
  hooks.held.insert({kInt, 5});
  const auto word = [&] { return record.get(packedMember(1, 0), false)->value; };
  // Slot 20: bits 60-62, never 63.
  record.set(packedMember(1, 20), kPack, 2);
  EXPECT_EQ(word(), std::uint64_t{6} << 60);
  record.set(packedMember(1, 0), kPack, 1);
  EXPECT_EQ(word(), (std::uint64_t{6} << 60) | 5);
  EXPECT_EQ(record.get(packedMember(1, 20), true)->value, 2u);
  // Delete: group 7; removal: group 0.
  record.unref(packedMember(1, 20), kDeleted, true);
  EXPECT_EQ(word(), (std::uint64_t{7} << 60) | 5);
  EXPECT_TRUE(record.get(packedMember(1, 20), true)->deleted);
  EXPECT_EQ(messageOf<InputException>([&] { record.unref(packedMember(1, 20), kDeleted, true); }),
            "Attribute not found");
  record.unref(packedMember(1, 20), 0, true);
  EXPECT_EQ(word(), 5u);
  EXPECT_FALSE(record.get(packedMember(1, 20), true));
  EXPECT_EQ(messageOf<InputException>([&] { record.set(packedMember(1, 21), kPack, 1); }),
            "Packed member column out of range: 21");

  // A full member deleted keeps its value word with class DELETED, removed
  // it is UNDEFINED; the value is released once.
  record.unref(fullMember(0), kDeleted, false);
  EXPECT_TRUE(hooks.held.empty());
  EXPECT_EQ(std::to_integer<int>(record.bytes()[record.layout().posClasses]), kDeleted);
  EXPECT_TRUE(record.get(fullMember(0), false)->deleted);
  EXPECT_EQ(messageOf<InputException>([&] { record.unref(fullMember(0), kDeleted, false); }),
            "Attribute not found");
  record.unref(fullMember(0), 0, false);
  EXPECT_EQ(std::to_integer<int>(record.bytes()[record.layout().posClasses]), 0);
  EXPECT_FALSE(record.get(fullMember(0), false));
  EXPECT_EQ(messageOf<InputException>([&] { record.unref(fullMember(0), 0, false); }), "Attribute not found");
  EXPECT_EQ(record.placeOf(0), 1);
}

TEST(ObjectFixedValueTables, TheFieldMapsTablesBackToBack) {
  const om::FixedValueTables& tables = om::objectFixedValueTables();
  std::vector<XValue> items = {XValue(1, kInt, 11), XValue(2, kPack, 6), XValue(50, kDeleted, 0)};
  const std::uint64_t size = tables.measure(items);
  // pos_vt keys 0-2 (2 + 1 + 1 + 27), index_vt one item (2 + 1 + 12).
  EXPECT_EQ(size, 31u + 15u);
  std::vector<std::byte> bytes(size + 8, std::byte{0xEE});
  tables.write(bytes.data(), items);
  EXPECT_EQ(bytes[size], std::byte{0xEE});
  const std::byte* limit = bytes.data() + size;
  EXPECT_EQ(tables.posSize(bytes.data(), limit), 31u);
  EXPECT_EQ(tables.indexSize(bytes.data() + 31, limit), 15u);
  for (const XValue& item : items) {
    const auto found = tables.find(bytes.data(), limit, item.key());
    ASSERT_TRUE(found.has_value()) << item.key();
    EXPECT_EQ(static_cast<std::uint8_t>(found->storageClass), item.storageClass());
    EXPECT_EQ(found->value, item.value());
  }
  // The empty entry is found as stored; keys held nowhere are absent.
  EXPECT_EQ(static_cast<int>(tables.find(bytes.data(), limit, 0)->storageClass), 0);
  EXPECT_FALSE(tables.find(bytes.data(), limit, 3));
  EXPECT_FALSE(tables.find(bytes.data(), limit, 51));
  // Bounded by the limit.
  EXPECT_THROW(tables.find(bytes.data(), limit - 1, 50), BadAddressException);
  EXPECT_THROW(tables.posSize(bytes.data(), bytes.data() + 20), BadAddressException);
}

// An image whose bytes the test writes by hand, allocated in realm 1.
std::uint64_t rawImage(Memspace& space, const std::vector<std::uint8_t>& bytes) {
  om::ObjectRecord::Record record;
  record.createNewUnique(space, bytes.size(), {});
  std::memcpy(record.modify(), bytes.data(), bytes.size());
  return record.getAddress();
}

std::vector<std::uint8_t> emptyImage() {
  std::vector<std::uint8_t> bytes(26, 0);
  bytes.insert(bytes.end(), {0, 0, 0, 0, 1, 0, 0, 0});
  return bytes;
}

TEST_F(ObjectRecordTest, RefusedImages) {
  const std::string version1 =
      "critical internal error - object version invalid!!! Precondition mode, impl version: 0; obj version: 1";
  struct Case {
    const char* what;
    std::size_t at;
    std::uint8_t byte;
  };
  // The version of the image, of pos_vt and of index_vt.
  for (const Case& c : std::vector<Case>{{"image", 0, 1}, {"pos_vt", 26, 1}, {"index_vt", 31, 1}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes = emptyImage();
    bytes[c.at] = c.byte;
    const std::uint64_t address = rawImage(space, bytes);
    EXPECT_EQ(messageOf<InternalException>([&] { om::ObjectRecord(space, hooks, address); }), version1);
  }
  // Counts and lengths running past the allocation (the last: a count whose
  // encoding is cut by the end of the image).
  for (const Case& c : std::vector<Case>{{"pos_vt entries", 28, 5},
                                         {"index_vt count", 33, 1},
                                         {"class ref", 30, 0x81},
                                         {"index_vt count cut", 33, 0x80}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes = emptyImage();
    bytes[c.at] = c.byte;
    const std::uint64_t address = rawImage(space, bytes);
    EXPECT_EQ(messageOf<BadAddressException>([&] { om::ObjectRecord(space, hooks, address); }),
              "Invalid address access");
  }
  // A pos_vt range past the 24-bit keys.
  {
    std::vector<std::uint8_t> bytes = emptyImage();
    bytes.resize(28);
    bytes.insert(bytes.end(), {0x01, 0x88, 0x80, 0x80, 0x00});  // n = 1, first = 2^24
    bytes.insert(bytes.end(), 9, 0);
    bytes.insert(bytes.end(), {1, 0, 0, 0});
    const std::uint64_t address = rawImage(space, bytes);
    EXPECT_EQ(messageOf<InternalException>([&] { om::ObjectRecord(space, hooks, address); }), "bad data");
  }
  // A varint of six continuation bytes.
  std::vector<std::uint8_t> bytes = emptyImage();
  bytes.resize(28);
  bytes.insert(bytes.end(), {0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0, 0, 0, 0, 0});
  const std::uint64_t address = rawImage(space, bytes);
  EXPECT_EQ(messageOf<InternalException>([&] { om::ObjectRecord(space, hooks, address); }), "bad data");
  // Too short for the fixed part.
  const std::uint64_t shortImage = rawImage(space, std::vector<std::uint8_t>(20, 0));
  EXPECT_EQ(messageOf<BadAddressException>([&] { om::ObjectRecord(space, hooks, shortImage); }),
            "Invalid address access");
}

// --- the model ---

// A key holds a row of full members (one member, column 0) or of packed
// ones; the model keeps what each member reads.
struct Row {
  bool packed = false;
  bool exists = false;
  std::optional<om::MemberRead> full;
  std::map<std::uint32_t, std::uint64_t> columns;  // code, 3 = deleted
};

class ObjectModel {
public:
  ObjectModel(Hooks& hooks, std::mt19937_64& random) : m_hooks(hooks), m_random(random) {}

  std::vector<XValue> stage(const std::vector<std::uint32_t>& keys) {
    std::vector<XValue> items;
    for (std::uint32_t key : keys) {
      Row& row = m_rows[key];
      row.packed = isPacked(key);
      row.exists = true;
      if (row.packed) {
        std::uint64_t word = 0;
        for (std::uint32_t column = 0; column <= om::kMaxPackedColumn; ++column) {
          if (m_random() % 3 == 0) {
            const std::uint64_t code = m_random() % 4;
            row.columns[column] = code;
            word |= ((code & 3) | 4) << (3 * column);
          }
        }
        items.emplace_back(key, kPack, word);
      } else {
        const std::uint64_t value = ++m_next;
        const std::uint8_t storageClass = m_random() % 5 == 0 ? kDeleted : kInt;
        row.full = om::MemberRead{storageClass == kDeleted, storageClass, value};
        if (storageClass == kInt) m_hooks.held.insert({kInt, value});
        items.emplace_back(key, storageClass, value);
      }
    }
    return items;
  }

  void step(om::ObjectRecord& record, std::uint32_t key) {
    Row& row = m_rows[key];
    row.packed = isPacked(key);
    const int op = static_cast<int>(m_random() % 10);
    if (row.packed) {
      const auto column = static_cast<std::uint32_t>(m_random() % (om::kMaxPackedColumn + 1));
      const std::uint32_t member = packedMember(key, column);
      const auto it = row.columns.find(column);
      if (op < 5) {
        const std::uint64_t code = m_random() % 3;
        record.set(member, kPack, code);
        row.exists = true;
        row.columns[column] = code;
      } else if (op < 8) {
        if (it != row.columns.end() && it->second != 3) {
          record.unref(member, kDeleted, true);
          it->second = 3;
        } else {
          EXPECT_THROW(record.unref(member, kDeleted, true), InputException);
        }
      } else if (!row.exists) {
        EXPECT_THROW(record.unref(member, 0, true), InputException);
      } else {
        record.unref(member, 0, true);
        if (it != row.columns.end()) row.columns.erase(it);
      }
      return;
    }
    const std::uint32_t member = fullMember(key);
    if (op < 5) {
      const std::uint64_t value = ++m_next;
      m_hooks.held.insert({kInt, value});
      record.set(member, kInt, value);
      row.exists = true;
      row.full = om::MemberRead{false, kInt, value};
    } else if (op < 8) {
      if (row.full && !row.full->deleted) {
        record.unref(member, kDeleted, false);
        row.full->deleted = true;
        row.full->storageClass = kDeleted;
      } else {
        EXPECT_THROW(record.unref(member, kDeleted, false), InputException);
      }
    } else if (row.full) {
      record.unref(member, 0, false);
      row.full.reset();
      row.exists = false;
    } else {
      EXPECT_THROW(record.unref(member, 0, false), InputException);
    }
  }

  void check(om::ObjectRecord& record) {
    // Every member as the model has it, also asked for in pairs below.
    std::vector<std::pair<om::ObjectRecord::Wanted, std::optional<om::MemberRead>>> expected;
    for (const auto& [key, row] : m_rows) {
      SCOPED_TRACE(key);
      if (row.packed) {
        for (std::uint32_t column = 0; column <= om::kMaxPackedColumn; ++column) {
          const auto read = record.get(packedMember(key, column), true);
          const auto it = row.columns.find(column);
          ASSERT_EQ(read.has_value(), it != row.columns.end()) << column;
          if (read) {
            EXPECT_EQ(read->deleted, it->second == 3);
            EXPECT_EQ(read->value, it->second);
          }
          expected.emplace_back(om::ObjectRecord::Wanted{packedMember(key, column), true}, read);
        }
        // A full read of a packed row, as a field's other member may ask.
        expected.emplace_back(om::ObjectRecord::Wanted{fullMember(key), false}, record.get(fullMember(key), false));
      } else {
        const auto read = record.get(fullMember(key), false);
        ASSERT_EQ(read.has_value(), row.full.has_value());
        if (read) {
          EXPECT_EQ(read->deleted, row.full->deleted);
          EXPECT_EQ(read->value, row.full->value);
        }
        expected.emplace_back(om::ObjectRecord::Wanted{fullMember(key), false}, read);
      }
    }
    // Members no row holds, in gaps and past the last key.
    for (int i = 0; i < 4; ++i) {
      const auto key = static_cast<std::uint32_t>(m_random() % 2100);
      if (m_rows.count(key)) continue;
      expected.emplace_back(om::ObjectRecord::Wanted{fullMember(key), false}, std::nullopt);
      expected.emplace_back(om::ObjectRecord::Wanted{packedMember(key, 3), true}, std::nullopt);
    }
    // Two members read at once (a field's two, wherever each is kept) give
    // what each read alone gives, each in its own place.
    for (std::size_t i = 0; i < 2 * expected.size() && !expected.empty(); ++i) {
      const auto& a = expected[m_random() % expected.size()];
      const auto& b = expected[m_random() % expected.size()];
      const om::ObjectRecord::Wanted wanted[2] = {a.first, b.first};
      std::optional<om::MemberRead> reads[2];
      record.getEach(wanted, reads);
      for (int j = 0; j < 2; ++j) {
        const auto& want = j == 0 ? a : b;
        SCOPED_TRACE(::testing::Message() << "pair " << a.first.memberIndex << "/" << b.first.memberIndex << " #" << j);
        ASSERT_EQ(reads[j].has_value(), want.second.has_value());
        if (!reads[j]) continue;
        EXPECT_EQ(reads[j]->deleted, want.second->deleted);
        EXPECT_EQ(reads[j]->storageClass, want.second->storageClass);
        EXPECT_EQ(reads[j]->value, want.second->value);
      }
    }
    // One place per key: the index holds no key a table holds or covers.
    std::set<std::uint32_t> tableKeys;
    for (std::uint32_t p = 0; p < record.layout().posCount; ++p) tableKeys.insert(record.layout().first + p);
    const std::byte* image = record.bytes().data();
    for (std::uint32_t p = 0; p < record.layout().indexCount; ++p) {
      XValue item;
      std::memcpy(static_cast<void*>(&item), image + record.layout().indexItems + 12 * p, 12);
      EXPECT_TRUE(tableKeys.insert(item.key()).second);
    }
    std::set<std::uint32_t> indexKeys;
    record.memberValues().forEachItem([&](const XValue& item) {
      EXPECT_EQ(tableKeys.count(item.key()), 0u) << item.key();
      EXPECT_TRUE(indexKeys.insert(item.key()).second);
    });
    for (const auto& [key, row] : m_rows) {
      const int place = record.placeOf(key);
      EXPECT_EQ(place == 3, indexKeys.count(key) == 1);
      EXPECT_EQ(place == 1 || place == 2, tableKeys.count(key) == 1);
    }
  }

private:
  static bool isPacked(std::uint32_t key) { return key % 3 == 1; }

  Hooks& m_hooks;
  std::mt19937_64& m_random;
  std::map<std::uint32_t, Row> m_rows;
  std::uint64_t m_next = 0;
};

std::vector<std::uint32_t> randomKeys(std::mt19937_64& random) {
  std::set<std::uint32_t> keys;
  const int shape = static_cast<int>(random() % 4);
  const std::size_t count = random() % 40;
  for (std::size_t i = 0; i < count; ++i) {
    switch (shape) {
      case 0: keys.insert(static_cast<std::uint32_t>(i)); break;                                // dense from 0
      case 1: keys.insert(static_cast<std::uint32_t>(1 + random() % (count + 2))); break;        // near 1
      case 2: keys.insert(static_cast<std::uint32_t>(random() % 300)); break;                    // scattered
      default: keys.insert(static_cast<std::uint32_t>(i < count / 2 ? 5 + i : random() % 2000)); break;
    }
  }
  return {keys.begin(), keys.end()};
}

TEST_F(ObjectRecordTest, RandomKeySetsAndLaterWritesAgainstAModel) {
  std::mt19937_64 random(30106);
  const unsigned rounds = test::roundCount(60);
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    ObjectModel model(hooks, random);
    const std::vector<std::uint32_t> keys = randomKeys(random);
    const std::vector<XValue> staged = model.stage(keys);
    SCOPED_TRACE(::testing::PrintToString(keys));
    auto record = std::make_unique<om::ObjectRecord>(space, hooks, static_cast<std::uint32_t>(random() % 100000), 0,
                                                     1, staged);
    model.check(*record);
    std::vector<std::uint32_t> pool = keys;
    for (int i = 0; i < 60; ++i) pool.push_back(static_cast<std::uint32_t>(random() % 400));
    const int steps = 200;
    for (int i = 0; i < steps; ++i) {
      model.step(*record, pool[random() % pool.size()]);
      if (random() % 40 == 0) {
        const std::uint64_t address = record->getAddress();
        record->detach();
        if (random() % 2) space.commit();
        record = reopen(hooks, address, static_cast<unsigned>(random() % 3));
      }
      if (i % 25 == 0 || i == steps - 1) model.check(*record);
    }
    record->drop();
    EXPECT_TRUE(hooks.held.empty());
    hooks.held.clear();
  }
}

TEST_F(ObjectRecordTest, DamagedImagesFailOrReadWithinTheirAllocation) {
  std::mt19937_64 random(30107);
  const unsigned rounds = test::roundCount(300);
  for (unsigned round = 0; round < rounds; ++round) {
    ObjectModel model(hooks, random);
    const std::vector<XValue> staged = model.stage(randomKeys(random));
    om::ObjectRecord record(space, hooks, 77, 0, 1, staged);
    for (int i = 0; i < 6; ++i) model.step(record, static_cast<std::uint32_t>(random() % 60));
    const std::uint64_t address = record.getAddress();
    const std::uint64_t size = record.getSize();
    {
      om::ObjectRecord::Record raw(space, address);
      std::byte* bytes = reinterpret_cast<std::byte*>(raw.modify());
      const int flips = 1 + static_cast<int>(random() % 3);
      for (int f = 0; f < flips; ++f) bytes[random() % size] ^= std::byte{static_cast<std::uint8_t>(1 + random() % 255)};
    }
    record.detach();
    try {
      Hooks quiet;
      const std::unique_ptr<om::ObjectRecord> opened = reopen(quiet, address, round);
      om::ObjectRecord& damaged = *opened;
      std::uint64_t allocated = 0;
      ASSERT_TRUE(space.getAllocator().isAllocated(address, &allocated));
      ASSERT_LE(damaged.getSize(), allocated);
      // What is listed reads back the same, but for index_vt items: a
      // damaged index_vt may have lost its order (they are read, not
      // compared).
      std::set<std::uint32_t> indexKeys;
      for (std::uint32_t p = 0; p < damaged.layout().indexCount; ++p) {
        XValue item;
        std::memcpy(static_cast<void*>(&item), damaged.bytes().data() + damaged.layout().indexItems + 12 * p, 12);
        indexKeys.insert(item.key());
      }
      damaged.forEachMember([&](std::uint32_t member, std::uint8_t storageClass, std::uint64_t value) {
        const auto read = damaged.get(member, storageClass == kPack);
        if (indexKeys.count((member - 1) >> 6) != 0) return;
        ASSERT_TRUE(read.has_value()) << member;
        EXPECT_EQ(read->value, value);
      });
    } catch (const AbstractException&) {
      // refused: the image, or the index it names
    }
    // The image is dropped without its members (their values were damaged).
    om::ObjectRecord::Record(space, address).destroy();
    hooks.held.clear();
  }
}

// --- the walk ---

// What a walk of the bytes gave: the layout, or the error's type and text.
struct WalkOutcome {
  std::optional<om::ObjectLayout> layout;
  std::string error;
};

template <typename Walk>
WalkOutcome walkOutcome(Walk&& walk) {
  try {
    return {walk(), {}};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string(typeid(e).name()) + ": " + e.what()};
  }
}

void expectSameWalk(const std::vector<std::byte>& bytes, std::size_t limit) {
  const std::byte* image = bytes.data();
  const WalkOutcome straight = walkOutcome([&] { return om::ObjectLayout::walk(image, image + limit); });
  const WalkOutcome checked = walkOutcome([&] { return om::ObjectLayout::walkChecked(image, image + limit); });
  ASSERT_EQ(straight.error, checked.error) << "limit " << limit;
  ASSERT_EQ(straight.layout.has_value(), checked.layout.has_value()) << "limit " << limit;
  if (!checked.layout) return;
  const om::ObjectLayout& a = *straight.layout;
  const om::ObjectLayout& b = *checked.layout;
  const auto fields = [](const om::ObjectLayout& l) {
    return std::vector<std::uint64_t>{l.posCount, l.first,   l.posClasses, l.posValues,  l.posEnd,
                                      l.classRef, l.indexAt, l.indexCount, l.indexItems, l.end};
  };
  ASSERT_EQ(fields(a), fields(b)) << "limit " << limit;
  ASSERT_LE(a.end, limit);
}

// The walk every load makes reads a well-formed image straight and leaves
// anything else to the checked walk: both must agree on every image, cut at
// every length, with spare bytes after it, and damaged where the walk reads
// (versions, counts and varints, among them encodings longer than needed,
// counts past the end and keys past 24 bits).
TEST(ObjectLayoutWalk, AgreesWithTheCheckedWalkOnWholeCutAndDamagedImages) {
  std::mt19937_64 random(41017);
  const unsigned rounds = test::roundCount(120);
  for (unsigned round = 0; round < rounds; ++round) {
    std::vector<XValue> staged;
    for (std::uint32_t key : randomKeys(random)) {
      staged.emplace_back(key, static_cast<std::uint8_t>(1 + random() % 30), random());
    }
    // Class refs of one to five bytes.
    const auto classRef = static_cast<std::uint32_t>(random() >> (64 - 1 - random() % 32));
    const om::ObjectTables tables = om::ObjectTables::split(staged);
    const std::uint64_t size = om::o_object::measure(classRef, tables);
    std::vector<std::byte> bytes(size + random() % 24);
    om::o_object::write(bytes.data(), classRef, random() % 1000, static_cast<std::uint8_t>(random()), tables);
    SCOPED_TRACE(::testing::Message() << "round " << round << ", size " << size << ", class ref " << classRef);
    for (std::size_t limit = 0; limit <= bytes.size(); ++limit) expectSameWalk(bytes, limit);
    // Where the walk reads: the version words, the counts and the class ref
    // (pos_vt's varints start at 28; the rest follow its entries).
    const om::ObjectLayout layout = om::ObjectLayout::walk(bytes.data(), bytes.data() + size);
    const std::vector<std::size_t> read = {0,
                                           1,
                                           om::o_object::kPosOffset,
                                           om::o_object::kPosOffset + 1,
                                           28,
                                           29,
                                           30,
                                           31,
                                           32,
                                           layout.posEnd,
                                           layout.posEnd + 1,
                                           layout.indexAt,
                                           layout.indexAt + 1,
                                           layout.indexAt + 2,
                                           layout.indexAt + 3};
    for (int damage = 0; damage < 24; ++damage) {
      std::vector<std::byte> damaged = bytes;
      const int flips = 1 + static_cast<int>(random() % 3);
      for (int f = 0; f < flips; ++f) {
        const std::size_t at = random() % 2 ? read[random() % read.size()] : random() % damaged.size();
        if (at >= damaged.size()) continue;
        // A set continuation bit, a high byte or any other value.
        const std::uint8_t kinds[] = {static_cast<std::uint8_t>(std::to_integer<std::uint8_t>(damaged[at]) | 0x80),
                                      0xFF, 0x80, static_cast<std::uint8_t>(random())};
        damaged[at] = std::byte{kinds[random() % 4]};
      }
      expectSameWalk(damaged, damaged.size());
      expectSameWalk(damaged, size);
      expectSameWalk(damaged, random() % (damaged.size() + 1));
    }
  }
}

// pos_vt ranges at the edge of the 24-bit keys, and counts and class refs
// written longer than needed (a leading 0x80 adds nothing).
TEST(ObjectLayoutWalk, AgreesAtTheEdgesOfKeysAndEncodings) {
  struct Case {
    std::vector<std::uint8_t> posHeader;  // varint n, varint first
    std::uint32_t entries;                // entries that follow
    std::vector<std::uint8_t> classRef;
  };
  const std::vector<Case> cases = {
      {{0x01, 0x87, 0xFF, 0xFF, 0x7F}, 1, {1}},        // n 1, first 2^24 - 1: the last key
      {{0x01, 0x88, 0x80, 0x80, 0x00}, 1, {1}},        // n 1, first 2^24: past the keys
      {{0x02, 0x87, 0xFF, 0xFF, 0x7F}, 2, {1}},        // n 2 from the last key
      {{0x00, 0x88, 0x80, 0x80, 0x00}, 0, {1}},        // empty from 2^24
      {{0x00, 0x88, 0x80, 0x80, 0x01}, 0, {1}},        // empty from 2^24 + 1
      {{0x80, 0x80, 0x80, 0x80, 0x02, 0x00}, 2, {1}},  // n 2 in five bytes
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, 2, {1}},  // n in six bytes
      {{0x01, 0x00}, 1, {0x80, 0x80, 0x80, 0x80, 0x05}},
      {{0x01, 0x00}, 1, {0x80, 0x80, 0x80, 0x80, 0x80, 0x05}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    std::vector<std::byte> bytes(om::o_object::kPosOffset + 2);
    const auto append = [&](const std::vector<std::uint8_t>& more) {
      for (std::uint8_t b : more) bytes.push_back(std::byte{b});
    };
    append(cases[c].posHeader);
    bytes.resize(bytes.size() + 9ULL * cases[c].entries);
    append(cases[c].classRef);
    append({0, 0, 0});
    for (std::size_t limit = 0; limit <= bytes.size(); ++limit) expectSameWalk(bytes, limit);
  }
}

}  // namespace
}  // namespace kvl

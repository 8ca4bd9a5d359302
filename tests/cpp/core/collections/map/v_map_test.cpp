/*
 * Tests a string-keyed tree map whose records live in a memory space: the exact bytes of head and
 * nodes, key order, duplicates, erasure, reopening by address, damaged records, and a random run
 * against std::multimap. Nodes link to each other by address, and the head record serves both as
 * end() and as the root's parent. Map handles opened at the same address work on the same stored
 * tree, so a test can drop one handle and go on with another.
 */
#include "core/collections/map/v_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/vspace/kvl_ptr.hpp"
#include "support/TestMemspace.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using Map = v_map<o_base_string, std::uint64_t>;
using SmallMap = v_map<o_base_string, std::uint32_t>;

std::vector<std::byte> bytes(std::initializer_list<unsigned> values) {
  std::vector<std::byte> out;
  for (unsigned v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}
// Appends the low width bytes, least significant first: 0x0102 with width 4 gives 02 01 00 00.
void appendLe(std::vector<std::byte>& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::byte>(value >> (8 * i)));
}

class VMap : public ::testing::Test {
protected:
  // (key, value) pairs in the map's order.
  template <typename M>
  std::vector<std::pair<std::string, std::uint64_t>> contents(const M& map) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (sg_node_ptr n = map.begin(); !(n == map.end()); n = M::increment(n)) {
      out.emplace_back(std::string(map.key(n)), map.value(n));
    }
    return out;
  }

  test::TestMemspace space;
};

// Head and node records are a stored format.
TEST_F(VMap, GoldenBytes) {
  Map map(space);
  // With a single node, the root, leftmost and rightmost links in the head all hold this node's
  // address.
  const sg_node_ptr node = map.insert("ab", 0x0102030405060708ull);
  space.commit();

  std::vector<std::byte> head;
  appendLe(head, node.getAddress(), 8);  // root
  appendLe(head, node.getAddress(), 8);  // leftmost
  appendLe(head, node.getAddress(), 8);  // rightmost
  appendLe(head, 1, 4);                  // node count
  appendLe(head, 1, 4);                  // max node count
  // Three 8-byte links, two 4-byte counts and this byte make a head of 33 bytes, with no padding.
  head.push_back(std::byte{0});
  EXPECT_EQ(head, space.prefix().readCommitted(map.getAddress(), Map::kHeadSize));
  EXPECT_EQ(Map::kHeadSize, space.allocator().getAllocSize(map.getAddress()));

  std::vector<std::byte> expected;
  appendLe(expected, map.getAddress(), 8);  // parent: the head
  appendLe(expected, 0, 8);                 // no left child
  appendLe(expected, 0, 8);                 // no right child
  // The key is its length followed by its bytes, without a terminator; the value follows at once,
  // at the unaligned offset 24 + 3 = 27.
  for (std::byte b : bytes({0x02, 'a', 'b'})) expected.push_back(b);
  appendLe(expected, 0x0102030405060708ull, 8);
  EXPECT_EQ(expected.size(), space.allocator().getAllocSize(node.getAddress()));
  EXPECT_EQ(expected, space.prefix().readCommitted(node.getAddress(), expected.size()));
}

TEST_F(VMap, KeyLengthPrefix) {
  // Lengths are stored in groups of 7 bits, highest group first, with the top bit set on every
  // byte but the last. So 300 = 2 * 128 + 44 becomes 0x82 0x2c. The rows sit on both sides of the
  // steps from one byte to two (127, 128) and from two to three (16383, 16384).
  const struct {
    std::size_t length;
    std::vector<std::byte> prefix;
  } rows[] = {
      {0, bytes({0x00})},          {1, bytes({0x01})},          {127, bytes({0x7f})},
      {128, bytes({0x81, 0x00})}, {300, bytes({0x82, 0x2c})}, {16383, bytes({0xff, 0x7f})},
      {16384, bytes({0x81, 0x80, 0x00})},
  };
  SmallMap map(space);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.length);
    const std::string key(row.length, static_cast<char>('a' + row.length % 26));
    const sg_node_ptr node = map.insert(key, static_cast<std::uint32_t>(row.length));
    // 24 bytes of links, then prefix, key and a 4-byte value: length 300 takes 24 + 2 + 300 + 4 =
    // 330 bytes.
    const std::size_t size = 24 + row.prefix.size() + row.length + sizeof(std::uint32_t);
    EXPECT_EQ(size, space.allocator().getAllocSize(node.getAddress()));
    const std::vector<std::byte> stored = space.prefix().readCurrent(node.getAddress() + 24, row.prefix.size());
    EXPECT_EQ(row.prefix, stored);
    const sg_node_ptr found = map.find(key);
    ASSERT_FALSE(found == map.end());
    EXPECT_EQ(key, map.key(found));
    EXPECT_EQ(row.length, map.value(found));
  }
  EXPECT_EQ(std::size(rows), map.size());
}

// Unsigned bytes, a proper prefix first: 0xC3 after 0x7A, "ab" before "abc",
// "" before everything.
TEST_F(VMap, KeyOrder) {
  std::vector<std::string> keys = {"abc", "ab", "", "\xc3\xa9", "z", "\x7a\x01", "a", "\x01", "\xff", "b", "aa"};
  Map map(space);
  for (std::size_t i = 0; i < keys.size(); ++i) map.insert(keys[i], i);
  std::vector<std::string> walked;
  for (const auto& [key, value] : contents(map)) walked.push_back(key);
  const std::vector<std::string> expected = {"",  "\x01", "a", "aa", "ab", "abc", "b", "z", "\x7a\x01", "\xc3\xa9", "\xff"};
  EXPECT_EQ(expected, walked);

  const o_base_string::comp_t less;
  EXPECT_TRUE(less("\x7a", "\xc3"));
  EXPECT_FALSE(less("\xc3", "\x7a"));
  EXPECT_TRUE(less("ab", "abc"));
  EXPECT_FALSE(less("abc", "abc"));

  EXPECT_EQ("ab", map.key(map.lower_bound("aaa")));
  // 0x80 lies between the stored first bytes 0x7a and 0xc3 only when bytes compare as unsigned.
  EXPECT_EQ("\xc3\xa9", map.key(map.lower_bound("\x80")));
  // The explicit length keeps the zero byte in the key. "\xff" is a proper prefix of it and so
  // sorts before it, which leaves no key at or after it.
  EXPECT_TRUE(map.lower_bound(std::string_view("\xff\x00", 2)) == map.end());
  EXPECT_TRUE(map.find("abcd") == map.end());
  // A stored key starts with this byte, but find needs the whole key to match, not just the lower
  // bound.
  EXPECT_TRUE(map.find("\xc3") == map.end());
}

TEST_F(VMap, EmptyMap) {
  Map map(space);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(0u, map.size());
  EXPECT_TRUE(map.find("x") == map.end());
  EXPECT_TRUE(map.find("") == map.end());
  EXPECT_TRUE(map.lower_bound("") == map.end());
  EXPECT_TRUE(map.begin() == map.end());
}

TEST_F(VMap, DuplicateKeysAreKeptAndFindReturnsTheFirst) {
  Map map(space);
  map.insert("b", 0);
  map.insert("k", 1);
  map.insert("a", 0);
  map.insert("k", 2);
  map.insert("k", 3);
  EXPECT_EQ(5u, map.size());
  EXPECT_EQ(1u, map.value(map.find("k")));
  // erase takes a node, not a key, so one of the equal entries goes and the next oldest becomes
  // the first.
  map.erase(map.find("k"));
  EXPECT_EQ(2u, map.value(map.find("k")));
  map.erase(map.find("k"));
  EXPECT_EQ(3u, map.value(map.find("k")));
}

TEST_F(VMap, EraseToEmpty) {
  Map map(space);
  const std::vector<std::string> keys = {"m", "c", "x", "a", "e", "z"};
  for (const std::string& k : keys) map.insert(k, 7);
  const std::uint64_t liveBefore = space.allocator().getLiveCount();
  for (const std::string& k : keys) map.erase(map.find(k));
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(0u, map.size());
  // The head of an emptied map has no root, and its leftmost and rightmost links name the head
  // itself, which is what makes begin() equal end().
  const sg_node_ptr& head = map.end();
  EXPECT_EQ(0u, head.parentAddress());
  EXPECT_EQ(map.getAddress(), head.leftAddress());
  EXPECT_EQ(map.getAddress(), head.rightAddress());
  // Each erase frees exactly one allocation, the node's; the head stays allocated, so the map can
  // take new keys.
  EXPECT_EQ(liveBefore - keys.size(), space.allocator().getLiveCount());
  map.insert("again", 1);
  EXPECT_EQ(1u, map.value(map.find("again")));
}

TEST_F(VMap, OpenByAddressAndThroughKvlPtr) {
  // The pointer keeps the map's address after the handle made in the block below is gone, so the
  // map can be opened from it again.
  kvl_ptr<Map> ptr;
  {
    Map map = ptr.create(space);
    map.insert("one", 1);
    map.insert("two", 2);
  }
  space.commit();
  Map reopened = ptr(space);
  EXPECT_EQ(2u, reopened.size());
  EXPECT_EQ(2u, reopened.value(reopened.find("two")));
  reopened.setValue(reopened.find("one"), 11);
  space.commit();
  reopened.detach();
  // The node comes from one handle and is read through a second one opened at the same address.
  EXPECT_EQ(11u, Map(mptr(space, ptr.getAddress())).value(reopened.find("one")));

  EXPECT_EQ("Use of the uninitialized v_object\n",
            test::messageOf<InternalException>([&] { kvl_ptr<Map>()(space); }));
  EXPECT_EQ("Use of the uninitialized v_object\n",
            test::messageOf<InternalException>([&] { Map(mptr(space, 0)); }));
}

// A key length that runs past the node is a damaged record: reported, not
// read beyond the mapping.
TEST_F(VMap, DamagedKeyLengthIsReported) {
  Map map(space);
  map.insert("m", 1);
  const sg_node_ptr node = map.insert("abc", 2);
  // Offset 24 is the key's length byte, just after the three links. 0x7f claims 127 key bytes in a
  // record of 24 + 1 + 3 + 8 = 36. find fails as well, since it has to read this key to compare
  // it.
  node.modify()[24] = std::byte{0x7f};
  EXPECT_THROW(map.find("abc"), BadAddressException);
  EXPECT_THROW(map.key(node), BadAddressException);
  // The set top bit makes the next byte, 'a' (0x61), part of the length: 3 * 128 + 97 = 481, again
  // past the record's end.
  node.modify()[24] = std::byte{0x83};  // a length that never ends
  EXPECT_THROW(map.key(node), BadAddressException);
}

// A link that leads back up the tree (a damaged child address naming the
// root) makes a cycle: searches and inserts that reach it fail instead of
// walking round it for ever.
TEST_F(VMap, CycleOfDamagedLinksIsReported) {
  Map map(space);
  for (int i = 0; i < 20; ++i) map.insert(std::string(1, static_cast<char>('a' + i)), i);
  // "t" is the largest of the 20 keys, so it is the rightmost node and its right link is free to
  // carry the false address.
  const sg_node_ptr last = map.find("t");
  ASSERT_EQ(0u, last.rightAddress());
  sg_node_ptr root = last;
  while (root.parentAddress() != map.getAddress()) root = root.parent();
  // "z" sorts after every key, so a search for it goes right at each node, reaches "t" and from
  // there would start again at the root.
  last.setRight(root.getAddress());
  map.detach();
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { map.find("z"); }, [&] { map.lower_bound("z"); }, [&] { map.insert("z", 1); }}) {
    const std::string message = test::messageOf<InternalException>(call);
    // The message carries a varying part in the middle, so only its beginning and end are
    // compared.
    EXPECT_TRUE(message.starts_with("Corrupted tree node found at ")) << message;
    EXPECT_TRUE(message.ends_with(": a path deeper than any tree\n")) << message;
  }
  // Clearing the link restores the tree; the lookup below shows that the failed calls, the insert
  // among them, left it usable.
  last.setRight(0);
  map.detach();
  EXPECT_EQ(19u, map.value(map.find("t")));
}

// The model test: random inserts and erases against std::multimap, which
// keeps equal keys in insertion order as the map does.
TEST_F(VMap, RandomOperationsMatchModel) {
  // The fixed seed gives the same operations on every run, so a failing op number can be
  // reproduced.
  std::mt19937_64 rng(5);
  auto randomKey = [&] {
    // Zero bytes and bytes above 0x7f check that keys are neither cut at a zero nor compared as
    // signed. Up to three letters out of seven allow only 400 short keys, so duplicates are
    // frequent.
    static const char alphabet[] = {'\0', 'a', 'b', '\x7f', '\x80', '\xc3', '\xff'};
    std::string key(rng() % 4, '\0');
    for (char& c : key) c = alphabet[rng() % sizeof(alphabet)];
    // About one key in 50 grows to at least 130 bytes, which needs a two-byte length prefix.
    if (rng() % 50 == 0) key.append(130 + rng() % 100, 'q');
    return key;
  };
  Map map(space);
  std::multimap<std::string, std::uint64_t> model;
  for (int op = 0; op < 3000; ++op) {
    // Halfway through, the map is committed and reopened from its address, so the second half runs
    // on a tree built through another handle.
    if (op == 1500) {
      space.commit();
      map = Map(mptr(space, map.getAddress()));
    }
    const std::string key = randomKey();
    if (rng() % 3 != 0) {
      map.insert(key, static_cast<std::uint64_t>(op));
      model.emplace(key, op);
    } else {
      const sg_node_ptr found = map.find(key);
      // lower_bound gives the oldest of equal keys, while multimap::find may return any of them.
      const auto first = model.lower_bound(key);
      if (first == model.end() || first->first != key) {
        ASSERT_TRUE(found == map.end()) << op;
        continue;
      }
      ASSERT_FALSE(found == map.end()) << op;
      ASSERT_EQ(first->second, map.value(found)) << op;
      map.erase(found);
      model.erase(first);
    }
    if (op % 100 == 0) {
      ASSERT_EQ(decltype(contents(map))(model.begin(), model.end()), contents(map)) << op;
    }
  }
  // The periodic comparison last falls at op 2900 at the latest, so this one covers the operations
  // after it.
  const std::vector<std::pair<std::string, std::uint64_t>> expected(model.begin(), model.end());
  EXPECT_EQ(expected, contents(map));
  EXPECT_EQ(model.size(), map.size());
}

}  // namespace
}  // namespace kvl

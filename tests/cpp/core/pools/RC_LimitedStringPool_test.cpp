// The reference-counted string pool over two in-memory spaces (the pool's
// own for string blocks, the owner's for the root record and the index).
#include "core/pools/RC_LimitedStringPool.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/memory/cache/CacheRecycler.hpp"
#include "core/memory/cache/PrefixImpl.hpp"
#include "core/utils/Exception.hpp"
#include "support/TestAllocator.hpp"
#include "support/TestMemspace.hpp"
#include "support/VersionedStorage.hpp"
#include "support/throws.hpp"

namespace kvl::pools {
namespace {

using Pool = RC_LimitedStringPool;

std::uint64_t readU64(const std::vector<std::byte>& bytes, std::size_t offset) {
  std::uint64_t value;
  std::memcpy(&value, bytes.data() + offset, 8);
  return value;
}

class StringPoolTest : public ::testing::Test {
protected:
  test::TestMemspace m_pool_space;
  test::TestMemspace m_owner;

  std::uint64_t headOf(const Pool& pool) {
    return readU64(m_owner.prefix().readCurrent(pool.getAddress(), 10), 2);
  }
  // The reference count the index holds for the text; none when absent.
  std::optional<std::uint32_t> countOf(const Pool& pool, std::string_view text) {
    Pool::IndexT index(mptr(m_owner, headOf(pool)));
    const auto node = index.find(text);
    if (node == index.end()) return std::nullopt;
    return index.value(node).m_count;
  }
  bool isBlock(Pool::PtrT key) { return m_pool_space.allocator().getInfo(key).has_value(); }
};

TEST_F(StringPoolTest, SameTextSharesOneKeyUntilTheLastUnRef) {
  Pool pool(m_pool_space, m_owner);
  const Pool::PtrT key = pool.add("alpha");
  EXPECT_NE(0u, key);
  EXPECT_EQ(key, pool.add(std::string("alpha")));
  EXPECT_EQ(2u, countOf(pool, "alpha"));
  EXPECT_EQ(key, pool.find("alpha"));
  EXPECT_EQ(1u, pool.size());

  pool.unRef(key);
  EXPECT_EQ(1u, countOf(pool, "alpha"));
  EXPECT_EQ("alpha", pool.fetch(key));
  pool.addRef(key);
  EXPECT_EQ(2u, countOf(pool, "alpha"));
  pool.unRef(key);
  pool.unRef(key);
  EXPECT_EQ(0u, pool.find("alpha"));
  EXPECT_FALSE(isBlock(key));
  EXPECT_EQ(0u, pool.size());
  // The index keeps its maximum count (offset 28 of its head).
  const auto maxCount = m_owner.prefix().readCurrent(headOf(pool) + 28, 4);
  EXPECT_EQ((std::vector<std::byte>{std::byte{1}, std::byte{0}, std::byte{0}, std::byte{0}}), maxCount);
}

// Blocks: node address, packed length, the bytes; allocated to that size.
TEST_F(StringPoolTest, BlockLayout) {
  Pool pool(m_pool_space, m_owner);
  struct Case {
    std::string text;
    std::uint64_t size;
    std::vector<std::byte> length;
  };
  const std::vector<Case> cases = {
      {"", 9, {std::byte{0}}},
      {"abc", 12, {std::byte{3}}},
      {std::string(128, 'x'), 138, {std::byte{0x81}, std::byte{0x00}}},
  };
  for (const Case& c : cases) {
    const Pool::PtrT key = pool.add(c.text);
    EXPECT_EQ(c.size, m_pool_space.allocator().getInfo(key)->size) << c.text.size();
    Pool::IndexT index(mptr(m_owner, headOf(pool)));
    std::vector<std::byte> expected(8);
    const std::uint64_t node = index.find(c.text).getAddress();
    std::memcpy(expected.data(), &node, 8);
    expected.insert(expected.end(), c.length.begin(), c.length.end());
    for (char ch : c.text) expected.push_back(static_cast<std::byte>(ch));
    EXPECT_EQ(expected, m_pool_space.prefix().readCurrent(key, c.size));
    EXPECT_EQ(c.text, pool.fetch(key));
  }
  // Root record: u16 0, then the index head's address.
  std::vector<std::byte> root(2, std::byte{0});
  const std::uint64_t head = headOf(pool);
  root.resize(10);
  std::memcpy(root.data() + 2, &head, 8);
  EXPECT_EQ(root, m_owner.prefix().readCurrent(pool.getAddress(), 10));
  EXPECT_EQ(10u, m_owner.allocator().getInfo(pool.getAddress())->size);
}

// holds(key, text) is true exactly when fetch(key) would give the text:
// texts that differ only in length or in one byte, texts sharing a prefix,
// the empty text, a length whose packed form takes two bytes, and keys that
// are no block (0, an address inside a block, a freed block) read as false,
// never as an error.
TEST_F(StringPoolTest, HoldsTellsAKeysTextWithoutSearching) {
  Pool pool(m_pool_space, m_owner);
  const std::string longText(200, 'x');
  const std::vector<std::string> texts = {"", "a", "ab", "abc", "abd", "b", longText, longText + "y"};
  std::vector<Pool::PtrT> keys;
  for (const std::string& text : texts) keys.push_back(pool.add(text));
  for (std::size_t k = 0; k < keys.size(); ++k) {
    for (std::size_t t = 0; t < texts.size(); ++t) {
      EXPECT_EQ(k == t, pool.holds(keys[k], texts[t])) << "key of '" << texts[k] << "', text '" << texts[t] << "'";
    }
  }
  const std::string other(200, 'z');
  EXPECT_FALSE(pool.holds(keys[6], other));
  EXPECT_FALSE(pool.holds(0, ""));
  EXPECT_FALSE(pool.holds(keys[3] + 1, "bc"));
  const Pool::PtrT gone = pool.add("gone");
  pool.unRef(gone);
  EXPECT_FALSE(pool.holds(gone, "gone"));
}

TEST_F(StringPoolTest, TagFormAddsAReferenceOnlyWhenAsked) {
  Pool pool(m_pool_space, m_owner);
  const Pool::PtrT key = pool.add("tag");

  bool flag = false;
  EXPECT_EQ(key, pool.add("tag", flag));
  EXPECT_FALSE(flag);
  EXPECT_EQ(1u, countOf(pool, "tag"));

  flag = true;
  EXPECT_EQ(key, pool.add("tag", flag));
  EXPECT_EQ(2u, countOf(pool, "tag"));

  flag = false;
  const Pool::PtrT other = pool.add("new tag", flag);
  EXPECT_TRUE(flag);
  EXPECT_EQ(1u, countOf(pool, "new tag"));
  EXPECT_NE(key, other);
}

TEST_F(StringPoolTest, BytesRoundTripExactly) {
  Pool pool(m_pool_space, m_owner);
  std::string high;
  for (int c = 0x80; c <= 0xff; ++c) high.push_back(static_cast<char>(c));
  const std::string withZero("a\0b", 3);
  const std::string utf8 = "\xc5\xbe\xc3\xa1\xe2\x82\xac";
  for (const std::string& text : {high, withZero, utf8}) {
    const Pool::PtrT key = pool.add(text);
    EXPECT_EQ(text, pool.fetch(key));
    EXPECT_EQ(key, pool.find(text));
  }
  EXPECT_EQ(0u, pool.find("a"));
  EXPECT_EQ(3u, pool.size());
}

TEST_F(StringPoolTest, ReopenedFromItsRoot) {
  std::uint64_t root;
  Pool::PtrT key;
  {
    Pool pool(m_pool_space, m_owner);
    key = pool.add("kept");
    pool.add("kept");
    pool.add("other");
    root = pool.getAddress();
  }
  m_owner.commit();
  m_pool_space.commit();

  Pool pool(m_pool_space, root, m_owner);
  EXPECT_EQ(key, pool.find("kept"));
  EXPECT_EQ("kept", pool.fetch(key));
  pool.unRef(key);
  pool.unRef(key);
  EXPECT_EQ(0u, pool.find("kept"));
  EXPECT_EQ(1u, pool.size());
  m_owner.commit();
  m_pool_space.commit();
  pool.detach();
  EXPECT_NE(0u, pool.add("third"));
}

// A pool space whose allocator hands out one scripted answer.
class ScriptedAllocator final : public Allocator {
public:
  std::optional<std::uint64_t> m_next;
  std::vector<std::uint64_t> m_freed;

  std::optional<std::uint64_t> tryAlloc(std::uint64_t, std::uint32_t, bool, std::uint8_t, std::uint8_t) override {
    return m_next;
  }
  void free(std::uint64_t address) override { m_freed.push_back(address); }
  std::uint64_t getAllocSize(std::uint64_t) override { return 0; }
  bool isAllocated(std::uint64_t, std::uint64_t*) override { return false; }
  Allocation findAllocation(std::uint64_t address) override { return {address, 0}; }
  void commit() override {}
  void detach() override {}
  void flush() override {}
  bool inRange(std::uint64_t) override { return true; }
  void close() override {}
};

// Keys keep 32 bits of the address: a block above them would alias another
// string. And the node goes in only after the block exists.
TEST_F(StringPoolTest, BlockFailuresLeaveTheIndexUnchanged) {
  ScriptedAllocator allocator;
  const Memspace space(m_pool_space.prefixPtr(), &allocator);
  Pool pool(space, m_owner);

  allocator.m_next = (std::uint64_t{1} << 32) + 64;
  const std::string message = test::messageOf<InternalException>([&] { pool.add("far"); });
  EXPECT_NE(std::string::npos, message.find("32-bit key")) << message;
  EXPECT_EQ(std::vector<std::uint64_t>{(std::uint64_t{1} << 32) + 64}, allocator.m_freed);
  EXPECT_EQ(0u, pool.size());

  allocator.m_next.reset();
  EXPECT_EQ("Allocator: out of memory\n", test::messageOf<InternalException>([&] { pool.add("none"); }));
  EXPECT_EQ(0u, pool.size());
  EXPECT_EQ(0u, pool.find("none"));
}

// Random adds and releases against a std::map of counts; every string's
// block lives exactly as long as its entry.
TEST_F(StringPoolTest, ModelTest) {
  Pool pool(m_pool_space, m_owner);
  std::map<std::string, std::pair<Pool::PtrT, std::uint32_t>> model;
  std::mt19937_64 random(77);
  auto randomText = [&] {
    std::string text(random() % 6, 'a');
    for (char& c : text) c = static_cast<char>("ab\x80\xff"[random() % 4]);
    return text;
  };
  for (int step = 0; step < 4000; ++step) {
    const std::string text = randomText();
    auto it = model.find(text);
    switch (random() % 4) {
      case 0:
      case 1: {
        // One reference, or several at once (a new text stored with them
        // all).
        const std::uint32_t count = random() % 3 == 0 ? 2 + static_cast<std::uint32_t>(random() % 2) : 1;
        const Pool::PtrT key = count == 1 ? pool.add(text) : pool.add(text, count);
        if (it == model.end()) {
          model[text] = {key, count};
        } else {
          ASSERT_EQ(it->second.first, key);
          it->second.second += count;
        }
        break;
      }
      case 2:
        if (it != model.end()) {
          pool.unRef(it->second.first);
          if (--it->second.second == 0) model.erase(it);
        }
        break;
      default:
        ASSERT_EQ(it == model.end() ? 0u : it->second.first, pool.find(text));
        if (it != model.end()) {
          ASSERT_EQ(text, pool.fetch(it->second.first));
        }
    }
    if (step % 500 == 0) {
      m_owner.commit();
      m_pool_space.commit();
      pool.detach();
    }
  }
  ASSERT_EQ(model.size(), pool.size());
  EXPECT_EQ(model.size(), m_pool_space.allocator().getLiveCount());
  for (const auto& [text, entry] : model) {
    EXPECT_EQ(entry.second, countOf(pool, text));
    EXPECT_EQ(text, pool.fetch(entry.first));
  }
}

TEST_F(StringPoolTest, ACountAtItsLimitIsRefusedNotWrapped) {
  Pool pool(m_pool_space, m_owner);
  const Pool::PtrT key = pool.add("alpha");
  {
    Pool::IndexT index(mptr(m_owner, headOf(pool)));
    index.setValue(index.find("alpha"), Pool::Entry{key, 0xffffffffu});
  }
  const std::string message = "RC_LimitedStringPool: reference count limit reached for string " +
                              std::to_string(key) + "\n";
  bool add_ref = true;
  EXPECT_EQ(message, test::messageOf<InputException>([&] { pool.add("alpha"); }));
  EXPECT_EQ(message, test::messageOf<InputException>([&] { pool.add("alpha", add_ref); }));
  EXPECT_EQ(message, test::messageOf<InputException>([&] { pool.addRef(key); }));
  EXPECT_EQ(0xffffffffu, countOf(pool, "alpha"));
  pool.unRef(key);
  EXPECT_EQ(0xfffffffeu, countOf(pool, "alpha"));
  EXPECT_EQ("alpha", pool.fetch(key));
  // Several references at once: refused whole when they would pass the
  // limit, taken when they reach it.
  EXPECT_EQ(message, test::messageOf<InputException>([&] { pool.add("alpha", 2); }));
  EXPECT_EQ(0xfffffffeu, countOf(pool, "alpha"));
  EXPECT_EQ(key, pool.add("alpha", 1));
  EXPECT_EQ(0xffffffffu, countOf(pool, "alpha"));
}

// Over a prefix file's page cache, where a string block spans pages and the
// node address at its start is read through a mapping of eight bytes.
TEST(StringPoolOverAPrefix, LongStringsAreCountedInTheTransactionThatAddsThem) {
  auto storage = std::make_shared<test::VersionedStorage>(4096);
  std::atomic<std::uint64_t> meter{0};
  CacheRecycler recycler(1 << 20, &meter);
  auto prefix = std::make_shared<PrefixImpl>("pool", &meter, &recycler, storage);
  Memspace space(prefix, std::make_shared<test::TestAllocator>());
  std::mt19937 rng(7);
  std::map<std::string, std::uint32_t> model;
  std::map<std::string, Pool::PtrT> keys;
  std::uint64_t root = 0;
  {
    Pool pool(space, space);
    root = pool.getAddress();
    for (int round = 0; round < 200; ++round) {
      const std::size_t length = 1 + rng() % 9000;
      std::string text(length, static_cast<char>('a' + rng() % 8));
      if (model.count(text) == 0 || rng() % 3 != 0) {
        keys[text] = pool.add(text);
        pool.addRef(keys[text]);
        model[text] += 2;
      } else {
        pool.unRef(keys[text]);
        if (--model[text] == 0) model.erase(text);
      }
      if (rng() % 10 == 0) {
        pool.detach();
        space.commit();
      }
    }
    for (const auto& [text, count] : model) ASSERT_EQ(text, pool.fetch(keys[text]));
    pool.detach();
    space.commit();
  }
  recycler.clear();
  prefix->cleanup(true);
  Pool reopened(space, root, space);
  EXPECT_EQ(model.size(), reopened.size());
  for (const auto& [text, count] : model) {
    EXPECT_EQ(keys[text], reopened.find(text));
    EXPECT_EQ(text, reopened.fetch(keys[text]));
  }
}

}  // namespace
}  // namespace kvl::pools

// ByteArray: counting bytes and byte strings (the scan's fallbacks, matches
// across data blocks and search windows), inserting before a position with
// the tail moving across blocks, the refusals of values and positions,
// moving with its content, a short model test against Python's bytearray
// with reopens, and atomic sections that change a byte array and end or
// cancel through its detach entry.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bindings/python/PyScope.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/collection/CollectionTestSupport.hpp"
#include "support/RecordWorkload.hpp"
#include "support/throws.hpp"
#include "workspace/AtomicContext.hpp"

namespace kvl::object_model {
namespace {

using python::shared_py_object;
using test::CollectionStore;
using test::messageOf;
using test::PyByteArray;
using test::PyList;
using test::PyScope;

// The span points into the caller's string and copies nothing, so the string must outlive it. A
// temporary, as in bytesOf("ab"), lasts only to the end of the full expression that uses it.
std::span<const std::byte> bytesOf(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// Non-overlapping occurrences, as Python counts them.
std::uint64_t countIn(const std::string& text, const std::string& pattern) {
  // An empty pattern matches before every byte and at the end, so "abcde" gives 6 and "" gives 1.
  // Without this return the loop below would find the same position forever.
  if (pattern.empty()) return text.size() + 1;
  std::uint64_t result = 0;
  // The search resumes after the whole match, so matches never overlap: "ababa" with "aba" matches
  // at 0, resumes at 3 and ends with 1.
  for (std::size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + pattern.size())) {
    ++result;
  }
  return result;
}

// Reads through at(), one byte at a time, so it checks stored content independently of copyTo and
// equals.
std::string contents(const ByteArray& array) {
  std::string result;
  for (std::uint64_t i = 0; i < array.size(); ++i) result.push_back(static_cast<char>(array.at(i)));
  return result;
}

TEST(ByteArray, CountsBytesAndByteStrings) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> fixture = store.fixture();
  FixtureLock lock(fixture);
  // Several rows punish a scan that skips too much or too little. In "aaab" the match for "aab"
  // starts at 1, inside the failed attempt at 0; in "abcabcab" the second "abcab" at 3 overlaps
  // the first and must not count.
  const struct {
    std::string text;
    std::string pattern;
    std::uint64_t count;
  } cases[] = {
      {"abcde", "", 6}, {"aaaa", "aa", 2},  {"ababa", "aba", 1}, {"aab", "ab", 1},
      {"", "", 1},      {"", "a", 0},       {"xaxbx", "x", 3},   {"abcabcab", "abcab", 1},
      {"aaab", "aab", 1}, {"abababab", "abab", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.pattern);
    ByteArray array(fixture, bytesOf(c.text));
    EXPECT_EQ(array.count(bytesOf(c.pattern)), c.count);
    // The overload that takes another ByteArray must agree with the one that takes a span, the
    // empty pattern included.
    ByteArray pattern(fixture, bytesOf(c.pattern));
    EXPECT_EQ(array.count(pattern), c.count);
  }
}

TEST(ByteArray, RefusesNonBytesAndPositionsOutOfRange) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> fixture = store.fixture();
  FixtureLock lock(fixture);
  ByteArray array(fixture, bytesOf("ab"));
  // 256 and -1 lie just outside a byte, while the powers of two do not even fit 64 bits; both
  // kinds must end in the same message.
  const char* values[] = {"256", "-1", "2**70", "-2**70"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    shared_py_object v = py.eval(value);
    EXPECT_EQ(messageOf<InputException>([&] { array.setItem(0, v.get()); }), "byte must be in range(0, 256)\n");
    EXPECT_EQ(messageOf<InputException>([&] { array.append(v.get()); }), "byte must be in range(0, 256)\n");
  }
  EXPECT_EQ(messageOf<InputException>([&] { array.setItem(0, py.eval("'a'").get()); }),
            "Expected an integer object, got str\n");
  // Position 2 equals the size, the first one that is out of range for reading and setting.
  EXPECT_EQ(messageOf<InputException>([&] { array.getItem(2); }), "Index out of range: 2\n");
  EXPECT_EQ(messageOf<InputException>([&] { array.setItem(2, py.eval("1").get()); }), "Index out of range: 2\n");
  // None of the refused calls above may have changed or lengthened the array.
  EXPECT_EQ(contents(array), "ab");
  array.setItem(1, py.eval("255").get());
  // Python's bool is a subclass of int, so True is accepted and stored as byte 1.
  array.append(py.eval("True").get());
  EXPECT_EQ(PyLong_AsLong(array.getItem(1).get()), 255);
  EXPECT_EQ(contents(array), std::string("a\xff\x01"));
  ByteArray other(fixture, bytesOf("a\xff"));
  // The other array is a strict prefix here, two bytes against three, so equality has to compare
  // lengths too.
  EXPECT_FALSE(array.equals(other));
  other.append(py.eval("1").get());
  EXPECT_TRUE(array.equals(other));
}

// The append to a list in prefix b is what moves the array: its Python object stays the same while
// the engine collection behind it ends up in b.
TEST(ByteArray, MovesToAnotherPrefixWithItsContent) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> a = store.fixture("a");
  const swine_ptr<Fixture> b = store.fixture("b");
  const std::string text(10000, 'q');
  shared_py_object moving;
  std::uint64_t old_address = 0;
  {
    FixtureLock lock(a);
    moving = PyByteArray::wrap(std::make_unique<ByteArray>(a, bytesOf(text)));
    old_address = PyByteArray::of(moving.get())->getAddress();
    a->getLangCacheView().add(old_address, moving.get());
  }
  {
    FixtureLock lock(b);
    List holder(b);
    // The list takes a reference of its own for the test, given back by decRef once it has been
    // cleared.
    holder.incRef();
    holder.append(moving.get());
    const ByteArray& moved = *PyByteArray::of(moving.get());
    EXPECT_EQ(moved.getFixture()->getUUID(), b->getUUID());
    EXPECT_EQ(contents(moved), text);
    // Compares pointers, not values: the list must hand back the very object appended, not a
    // second wrapper of the same array.
    EXPECT_EQ(holder.getItem(0).get(), moving.get());
    // `moved` refers to the collection owned by this object, so it must not be read after this
    // line.
    moving = {};
    holder.clear();
    holder.decRef();
  }
  // The old address is looked at only after a's commit, and must then be free: the move leaves no
  // copy behind.
  store.commit("a");
  EXPECT_FALSE(a->isAllocated(old_address));
}

// Arrays of several data blocks (4096 bytes each) and more than one search
// window (256 KiB): matches that straddle a block or a window boundary count
// once, and copies read every block.
TEST(ByteArray, CountsAndCopiesAcrossBlocksAndWindows) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> fixture = store.fixture();
  FixtureLock lock(fixture);
  std::mt19937_64 rng(11);
  // The sizes fall one byte short of a block, one past it, one past three blocks (3 * 4096 + 1),
  // then beyond one window and beyond two.
  for (const std::size_t size : {4095u, 4097u, 12289u, 300000u, 600001u}) {
    std::string text(size, 'a');
    // With only two letters, partial matches and repeats are frequent, which exercises the scan's
    // restarts.
    for (char& c : text) c = static_cast<char>('a' + rng() % 2);
    // A marker across each block boundary and around the window's end.
    for (const std::size_t at : {std::size_t{4094}, std::size_t{8190}, std::size_t{262142}, std::size_t{262143}}) {
      // At 4094 the marker covers 4094 to 4096, so its "z" opens the second block. The last two
      // positions overlap: the later write leaves "xxyz" from 262142, a false start right before a
      // match across the window's end at 262144.
      if (at + 3 <= size) text.replace(at, 3, "xyz");
    }
    ByteArray array(fixture, bytesOf(text));
    ASSERT_EQ(contents(array), text);
    // The last pattern is longer than a data block, and longer than the two shortest texts, where
    // it must count 0.
    const std::string patterns[] = {"xyz", "ab", "aa", "abab", "xyza", "b", "a", std::string(5000, 'a')};
    for (const std::string& pattern : patterns) {
      SCOPED_TRACE(std::to_string(size) + " / " + pattern.substr(0, 8));
      EXPECT_EQ(array.count(bytesOf(pattern)), countIn(text, pattern));
    }
    EXPECT_EQ(array.count(std::uint8_t{'x'}), countIn(text, "x"));
    const std::uint64_t from = rng() % size;
    // The length runs from 0 to size - from, so both an empty copy and one reaching the last byte
    // can occur.
    const std::uint64_t length = rng() % (size - from + 1);
    std::string copy(length, '\0');
    array.copyTo(reinterpret_cast<std::byte*>(copy.data()), from, length);
    EXPECT_EQ(copy, text.substr(from, length));
  }
}

// insert puts the byte before the position and moves the tail up by one,
// across block boundaries; the end appends; past it, and values that are no
// byte, are refused with nothing changed.
TEST(ByteArray, InsertMovesTheTailAcrossBlocks) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> fixture = store.fixture();
  FixtureLock lock(fixture);
  std::string model;
  // Neighbouring letters differ, so a tail shifted by the wrong amount, or a byte lost at a block
  // boundary, shows in the comparison.
  for (int i = 0; i < 9000; ++i) model.push_back(static_cast<char>('a' + i % 26));
  ByteArray array(fixture, bytesOf(model));
  const shared_py_object x = py.eval("120");
  // The positions build on each other: after four inserts the array holds 9004 bytes, so 9004 is
  // the end and appends. 4095 and 4096 are the last byte of the first block and the first of the
  // second.
  for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{4095}, std::uint64_t{4096}, std::uint64_t{8193},
                                 std::uint64_t{9004}, std::uint64_t{1}}) {
    SCOPED_TRACE(at);
    array.insert(at, x.get());
    model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), 'x');
    ASSERT_EQ(contents(array), model);
  }
  ByteArray small(fixture, bytesOf("abc"));
  small.insert(0, x.get());
  // The array has grown to four bytes, so 4 is its end; afterwards it has five, and 6 is refused.
  small.insert(4, x.get());
  EXPECT_EQ(contents(small), "xabcx");
  EXPECT_EQ(messageOf<InputException>([&] { small.insert(6, x.get()); }), "Index out of range: 6\n");
  EXPECT_EQ(messageOf<InputException>([&] { small.insert(0, py.eval("256").get()); }),
            "byte must be in range(0, 256)\n");
  EXPECT_EQ(messageOf<InputException>([&] { small.insert(0, py.eval("'a'").get()); }),
            "Expected an integer object, got str\n");
  EXPECT_EQ(contents(small), "xabcx");
}

// Random appends (now and then long ones), sets, inserts and counts against
// a Python bytearray, reopening now and then.
TEST(ByteArray, RandomOperationsMatchAPythonByteArray) {
  PyScope py;
  CollectionStore store;
  std::mt19937_64 rng(7);
  std::string model;
  std::uint64_t address = 0;
  {
    const swine_ptr<Fixture> fixture = store.fixture();
    FixtureLock lock(fixture);
    ByteArray array(fixture, bytesOf(""));
    // This reference keeps the array alive in the prefix when the local object goes and when a
    // later reopen runs the collector.
    array.incRef();
    address = array.getAddress();
  }
  auto array = std::make_unique<ByteArray>(store.fixture(), address);
  const unsigned rounds = test::roundCount(300);
  for (unsigned step = 0; step < rounds; ++step) {
    SCOPED_TRACE(step);
    // Out of ten: five append, one sets, one inserts, two count, and 9 reopens. A set drawn while
    // the model is empty falls through to a count.
    const unsigned op = rng() % 10;
    {
      const swine_ptr<Fixture> fixture = store.fixture();
      FixtureLock lock(fixture);
      if (op < 5) {
        // Now and then a long run, so that the array spans several blocks.
        const int count = 1 + static_cast<int>(rng() % (op == 4 ? 3000 : 40));
        for (int k = 0; k < count; ++k) {
          const auto byte = static_cast<char>('a' + rng() % 3);
          shared_py_object v(PyLong_FromLong(static_cast<unsigned char>(byte)));
          array->append(v.get());
          model.push_back(byte);
        }
      } else if (op == 5 && !model.empty()) {
        const std::uint64_t at = rng() % model.size();
        const auto byte = static_cast<char>('a' + rng() % 3);
        shared_py_object v(PyLong_FromLong(static_cast<unsigned char>(byte)));
        array->setItem(at, v.get());
        model[at] = byte;
      } else if (op == 6) {
        // The + 1 admits the end position, and makes an insert into an empty array possible.
        const std::uint64_t at = rng() % (model.size() + 1);
        const auto byte = static_cast<char>('a' + rng() % 3);
        shared_py_object v(PyLong_FromLong(static_cast<unsigned char>(byte)));
        array->insert(at, v.get());
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), byte);
      } else if (op < 9) {
        std::string pattern;
        // Patterns have 0 to 4 letters, so the empty one is drawn too and Python's answer of size
        // + 1 is checked.
        for (std::uint64_t k = rng() % 5; k > 0; --k) pattern.push_back(static_cast<char>('a' + rng() % 3));
        shared_py_object haystack(PyBytes_FromStringAndSize(model.data(), static_cast<Py_ssize_t>(model.size())));
        shared_py_object needle(PyBytes_FromStringAndSize(pattern.data(), static_cast<Py_ssize_t>(pattern.size())));
        shared_py_object expected(PyObject_CallMethod(haystack.get(), "count", "O", needle.get()));
        EXPECT_EQ(array->count(bytesOf(pattern)), PyLong_AsUnsignedLongLong(expected.get())) << pattern;
      }
    }
    if (op == 9) {
      // The array must go before the prefix is closed, since the reopening collects; the lock and
      // the fixture handle have already ended with the block above. Only the address carries over.
      array.reset();
      store.reopen();
      array = std::make_unique<ByteArray>(store.fixture(), address);
    }
    ASSERT_EQ(contents(*array), model);
  }
}

// A section that changes a byte array: approved, the change stays; cancelled,
// the array reads what it held before (its detach entry dropped the mapping
// of the cancelled change).
TEST(ByteArray, AtomicSectionsEndAndCancelThroughTheDetachEntry) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> fixture = store.fixture();
  shared_py_object object;
  {
    FixtureLock lock(fixture);
    object = PyByteArray::wrap(std::make_unique<ByteArray>(fixture, bytesOf("abc")));
    PyByteArray::of(object.get())->incRef();
  }
  // Committed before any section begins, so the sections start from a stored "abc".
  store.commit();
  // Borrowed from the Python object, hence valid only until `object` is reset at the end.
  ByteArray& array = *PyByteArray::of(object.get());
  const auto change = [&](const char* value) {
    FixtureLock lock(fixture);
    // The array joins the running section, with its Python object, before the first write; that
    // entry is how the section reaches it when it ends or cancels.
    fixture->getAtomicContext()->add(array.getAddress(), object.get());
    shared_py_object v = py.eval(value);
    // One byte is replaced and one added, so a cancel has to restore both value and length. With
    // 120, "abc" becomes "xbcx".
    array.setItem(0, v.get());
    array.append(v.get());
  };
  {
    auto section = AtomicContext::begin(store.workspace());
    change("120");
    section->approve();
  }
  EXPECT_EQ(contents(array), "xbcx");
  {
    auto section = AtomicContext::begin(store.workspace());
    change("121");
    // Inside the section its own change is readable; the cancel must then return to "xbcx", the
    // approved state, not to the first "abc".
    EXPECT_EQ(contents(array), "ybcxy");
    section->cancel();
  }
  EXPECT_EQ(contents(array), "xbcx");
  {
    FixtureLock lock(fixture);
    // Gives back the reference taken at the start while `array` is still valid, that is, before
    // its owner is dropped.
    array.decRef();
  }
  object = {};
  store.commit();
}

}  // namespace
}  // namespace kvl::object_model

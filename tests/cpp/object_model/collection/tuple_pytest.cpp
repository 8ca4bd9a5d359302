// Tuple: the record's bytes for 0 and 128 items, positions and their
// errors, searches and equality by value, moving with its items to another
// prefix, and a stored count that runs past its record.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "bindings/python/PyScope.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/collection/CollectionTestSupport.hpp"
#include "support/throws.hpp"

namespace kvl::object_model {
namespace {

using python::shared_py_object;
using test::CollectionStore;
using test::messageOf;
using test::PyList;
using test::PyScope;
using test::PyTuple;

// Copies the bytes out while the range is still mapped, so callers can check them after the
// mapping has gone.
std::vector<std::uint8_t> recordBytes(Fixture& fixture, std::uint64_t address, std::size_t count) {
  MemLock lock = fixture.getPrefix().mapRange(address, count, AccessOptions::read);
  std::vector<std::uint8_t> bytes(count);
  std::memcpy(bytes.data(), lock.data(), count);
  return bytes;
}

// A comparison that fails gives -1 and so counts as unequal here, as a plain 0 does.
bool equal(PyObject* a, PyObject* b) { return PyObject_RichCompareBool(a, b, Py_EQ) == 1; }

// Fixes the item count when the tuple is made, then fills each position in order. The callers hold
// the fixture's lock around it.
std::unique_ptr<Tuple> makeTuple(const swine_ptr<Fixture>& fixture, PyObject* values) {
  const auto n = static_cast<std::uint32_t>(PySequence_Size(values));
  auto tuple = std::make_unique<Tuple>(fixture, n);
  for (std::uint32_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference, which the holder releases after each round.
    shared_py_object item(PySequence_GetItem(values, i));
    tuple->setItem(i, item.get());
  }
  return tuple;
}

TEST(Tuple, RecordsOfZeroAnd128ItemsHaveTheirSizesAndCounts) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> fixture = store.fixture();
  FixtureLock lock(fixture);
  Tuple empty(fixture, 0u);
  // 12 bytes of header and one count byte, with no items after them.
  EXPECT_EQ(empty.recordSize(), 13u);
  EXPECT_EQ(empty.size(), 0u);
  const std::vector<std::uint8_t> head = recordBytes(*fixture, empty.getAddress(), 13);
  EXPECT_EQ(head[0], 0);
  EXPECT_EQ(head[12], 0);  // the count
  // Bytes 10 and 11, low byte first, hold the low 14 bits of the unique address.
  EXPECT_EQ(head[10] | (head[11] << 8), empty.getUniqueAddress() & 0x3FFF);
  EXPECT_TRUE(empty.getIterator(nullptr)->isEnd());

  auto big = makeTuple(fixture, py.eval("tuple(range(128))").get());
  // 12 header bytes, 2 count bytes and 128 items of 9 bytes each: 12 + 2 + 1152 = 1166.
  EXPECT_EQ(big->recordSize(), 1166u);
  const std::vector<std::uint8_t> bytes = recordBytes(*fixture, big->getAddress(), 1166);
  // From 128 on the count takes a second byte. It is stored in groups of 7 bits, high group first,
  // with the top bit marking that more follow: 0x81, 0x00 reads as 1 * 128 + 0.
  EXPECT_EQ(bytes[12], 0x81);
  EXPECT_EQ(bytes[13], 0x00);
  // Item 127: INT64 127, at 14 + 9 * 127.
  EXPECT_EQ(bytes[14 + 9 * 127], toInt(StorageClass::INT64));
  // The value follows its one-byte storage class, low byte first.
  EXPECT_EQ(bytes[15 + 9 * 127], 127);
  // Valid positions are 0 to 127, so 128 is the first one refused, for reading and writing alike.
  EXPECT_EQ(messageOf<InputException>([&] { big->getItem(128); }), "Index out of range: 128\n");
  EXPECT_EQ(messageOf<InputException>([&] { big->setItem(128, Py_None); }), "Index out of range: 128\n");
  auto iterator = big->getIterator(nullptr);
  for (long i = 0; i < 128; ++i) {
    ASSERT_FALSE(iterator->isEnd());
    EXPECT_EQ(PyLong_AsLong(iterator->next().get()), i);
  }
  EXPECT_TRUE(iterator->isEnd());
}

TEST(Tuple, SearchesAndEqualityCompareValues) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> fixture = store.fixture();
  FixtureLock lock(fixture);
  auto a = makeTuple(fixture, py.eval("('abc', 2, None, 'abc', 2.0)").get());
  auto b = makeTuple(fixture, py.eval("('abc', 2, None, 'abc', 2.0)").get());
  auto shorter = makeTuple(fixture, py.eval("('abc', 2)").get());
  EXPECT_EQ(a->index(py.eval("'abc'").get()), 0u);
  EXPECT_EQ(a->count(py.eval("'abc'").get()), 2u);
  // 2 and 2.0 are equal in Python, so both positions count.
  EXPECT_EQ(a->count(py.eval("2").get()), 2u);
  EXPECT_EQ(messageOf<InputException>([&] { a->index(py.eval("'x'").get()); }), "Item is not in a list \n");
  EXPECT_TRUE(a->equals(*b));
  // Asked from both sides, since a shared beginning must not pass for equality whichever tuple is
  // the longer.
  EXPECT_FALSE(a->equals(*shorter));
  EXPECT_FALSE(shorter->equals(*a));
}

TEST(Tuple, MovesToAnotherPrefixWithItsItemsMadeThere) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> a = store.fixture("a");
  const swine_ptr<Fixture> b = store.fixture("b");
  // Taken before either tuple is made, so the comparison at the end covers the refused tuple as
  // well as the moved one.
  const std::uint64_t a_before = store.bytesInUse("a");
  shared_py_object moving;
  std::uint64_t old_address = 0;
  {
    FixtureLock lock(a);
    moving = PyTuple::wrap(makeTuple(a, py.eval("('text in a', b'bytes', 5, (1, 'inner'))").get()));
    old_address = PyTuple::of(moving.get())->getAddress();
  }
  {
    FixtureLock lock(b);
    List holder(b);
    holder.incRef();
    // The inner tuple is referenced in a: the move refuses and changes nothing.
    EXPECT_EQ(messageOf<InputException>([&] { holder.append(moving.get()); }),
              "Tuple referenced in another prefix cannot be stored here\n");
    EXPECT_EQ(PyTuple::of(moving.get())->getAddress(), old_address);
    EXPECT_EQ(holder.size(), 0u);
    holder.decRef();
  }
  {
    FixtureLock lock(a);
    // Replaces the refused tuple, dropping this test's reference to it. None stands where the
    // inner tuple was, so nothing in the new one blocks the move.
    moving = PyTuple::wrap(makeTuple(a, py.eval("('text in a', b'bytes', 5, None)").get()));
    old_address = PyTuple::of(moving.get())->getAddress();
  }
  std::uint64_t holder_address = 0;
  {
    FixtureLock lock(b);
    List holder(b);
    holder.incRef();
    holder_address = holder.getAddress();
    holder.append(moving.get());
    // Looked up through the same Python object after the append: the object stays, while its tuple
    // now belongs to b.
    Tuple& moved = *PyTuple::of(moving.get());
    EXPECT_EQ(moved.getFixture()->getUUID(), b->getUUID());
    EXPECT_TRUE(equal(moving.get(), py.eval("('text in a', b'bytes', 5, None)").get()));
  }
  // Lets go of the Python side, leaving the list in b as the holder of the moved tuple.
  moving = {};
  store.commit("a");
  EXPECT_FALSE(a->isAllocated(old_address));
  EXPECT_EQ(store.bytesInUse("a"), a_before);
  // The moved tuple's items live in b: they read back after b reopens.
  store.reopen("b");
  const swine_ptr<Fixture> b2 = store.fixture("b");
  FixtureLock lock(b2);
  List holder(b2, holder_address);
  EXPECT_TRUE(equal(holder.getItem(0).get(), py.eval("('text in a', b'bytes', 5, None)").get()));
  holder.clear();
  holder.decRef();
}

TEST(Tuple, AStoredCountBeyondItsRecordIsRefused) {
  PyScope py;
  CollectionStore store;
  std::uint64_t address = 0;
  {
    const swine_ptr<Fixture> fixture = store.fixture();
    FixtureLock lock(fixture);
    Tuple tuple(fixture, 1u);
    // Keeps the record when the tuple object goes out of scope, so that the address can be opened
    // after the reopen.
    tuple.incRef();
    address = tuple.getAddress();
    // Damage: a count of 5 in a record of one item.
    v_object<o_kvl_tuple> raw(*fixture, address);
    // A count below 128 fills just byte 12. One item makes a record of 12 + 1 + 9 = 22 bytes,
    // while five would need 58.
    raw.modify()->m_bytes[12] = std::byte{5};
  }
  store.reopen();
  const swine_ptr<Fixture> fixture = store.fixture();
  FixtureLock lock(fixture);
  // Opening by address is enough to raise the error; no item is read first.
  EXPECT_EQ(messageOf<InternalException>([&] { Tuple(fixture, address); }), "Tuple count beyond its record: 5\n");
}

}  // namespace
}  // namespace kvl::object_model

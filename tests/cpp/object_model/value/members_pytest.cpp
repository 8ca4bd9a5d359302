// Members: Python values stored through the converter table into a prefix
// file and read back through the unload table, before and after reopening;
// the words and records each kind writes; refusals; damaged records; the
// query service; long weak references; release of the records members own;
// the depth guard of containers; scalars that allocate nothing.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "bindings/python/PyScope.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/utils/Exception.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/value/Member.hpp"
#include "object_model/value/MemberRecords.hpp"
#include "object_model/value/UnloadMember.hpp"
#include "support/AllocationCounter.hpp"
#include "support/PrefixFileFixture.hpp"
#include "support/throws.hpp"

// Python values go through createMember, unloadMember and unrefMember against a real prefix file,
// and the tests check the words, the bytes and the errors that come out. The type id found for a
// value picks its storage class, and createMember turns both into an item whose word is either the
// value itself or the address of a record. The stored class and that word are all that loading and
// releasing need. Each test starts with a PyScope, so the interpreter outlives the Python
// references declared after it. The member services are global state, which the tests set through
// a scope object and thereby clear again.
KVL_DEFINE_ALLOCATION_COUNTER

namespace kvl::object_model {
namespace {

using python::PyTypeManager;
using python::shared_py_object;
using test::messageOf;
using test::PrefixFileFixture;
using test::PyScope;
using SC = StorageClass;

// Run by the tests whose expressions name these modules or `tz`, a fixed offset of minus five
// hours.
const char* kModules = R"(
import datetime, decimal, json
tz = datetime.timezone(datetime.timedelta(hours=-5))
)";

// Derives the id and the storage class from the value, as a real caller would. If the class owns a
// record, that record stays in the file until the item is passed to unrefMember.
o_typed_item store(const swine_ptr<Fixture>& fixture, PyObject* value, bool packed = false) {
  const TypeId id = PyTypeManager::get().getTypeId(value);
  return createMember<o_typed_item>(fixture, id, value, getMemberStorageClass(id, packed), {});
}

// unloadMember returns a new reference, which the wrapper takes over. The slot picks a cell of a
// PACK_2 word.
shared_py_object load(const swine_ptr<Fixture>& fixture, const o_typed_item& item, unsigned slot = 0) {
  return shared_py_object(unloadMember(fixture, static_cast<SC>(item.storageClass()), item.value(), slot));
}

// Same type and equal, NaN equal to NaN.
bool sameValue(PyObject* a, PyObject* b) {
  // Python's == holds across types (True == 1, 1 == 1.0), so without this check a value that came
  // back as another type would pass.
  if (Py_TYPE(a) != Py_TYPE(b)) return false;
  // NaN is unequal to itself, so two separate NaN objects would fail the comparison below.
  if (PyFloat_Check(a) && std::isnan(PyFloat_AsDouble(a))) return std::isnan(PyFloat_AsDouble(b));
  // A comparison that raises returns -1, and testing for 1 counts that as different.
  return PyObject_RichCompareBool(a, b, Py_EQ) == 1;
}

// The first bytes of a record; the whole allocation is mapped, as readers
// map it (a record written across several pages is mapped as one range).
std::vector<std::uint8_t> recordBytes(Fixture& fixture, std::uint64_t address, std::size_t count) {
  const std::uint64_t size = fixture.getAllocator().getAllocSize(address);
  EXPECT_GE(size, count);
  // The bytes are copied out while the lock is held, so the returned vector does not depend on the
  // mapping.
  MemLock lock = fixture.getPrefix().mapRange(address, size, AccessOptions::read);
  std::vector<std::uint8_t> bytes(count);
  std::memcpy(bytes.data(), lock.data(), count);
  return bytes;
}

// A record of exactly these bytes (and whatever the allocator adds).
struct o_raw {
  // The real size is given to createNew; `m_first` only marks where the bytes begin.
  static constexpr bool is_variable_size = true;
  std::byte m_first;
};
// Writes the bytes unchecked, which lets a test plant a length prefix that claims more than the
// record holds.
std::uint64_t rawRecord(Fixture& fixture, const std::vector<std::uint8_t>& bytes) {
  v_object<o_raw> record;
  record.createNew(fixture, bytes.size(), {});
  std::memcpy(&record.modify()->m_first, bytes.data(), bytes.size());
  return record.getAddress();
}

// Compares floats by representation: -0.0 == 0.0 holds as a number, but the two differ in the sign
// bit.
std::uint64_t bitsOf(double value) { return std::bit_cast<std::uint64_t>(value); }

TEST(Members, EveryKindRoundTripsWithItsWordOrRecordAlsoAfterReopening) {
  PyScope py;
  py.exec(kModules);
  PrefixFileFixture file;
  const struct {
    const char* expression;
    // The class chosen without and with packing. The two differ just for None, True and False,
    // which share PACK_2.
    SC plain;
    SC packed;
    // The word of a scalar; ignored for records.
    std::uint64_t word;
    // The record's first bytes, for kinds that make one.
    std::vector<std::uint8_t> record;
  } rows[] = {
      {"None", SC::NONE, SC::PACK_2, 0, {}},
      {"True", SC::BOOLEAN, SC::PACK_2, 2, {}},
      {"False", SC::BOOLEAN, SC::PACK_2, 1, {}},
      {"0", SC::INT64, SC::INT64, 0, {}},
      {"-1", SC::INT64, SC::INT64, ~0ull, {}},
      {"2**63 - 1", SC::INT64, SC::INT64, 0x7FFFFFFFFFFFFFFF, {}},
      {"-2**63", SC::INT64, SC::INT64, 0x8000000000000000, {}},
      {"1.5", SC::FP_NUMERIC64, SC::FP_NUMERIC64, bitsOf(1.5), {}},
      {"-0.0", SC::FP_NUMERIC64, SC::FP_NUMERIC64, 0x8000000000000000, {}},
      {"float('inf')", SC::FP_NUMERIC64, SC::FP_NUMERIC64, 0x7FF0000000000000, {}},
      {"float('nan')", SC::FP_NUMERIC64, SC::FP_NUMERIC64, 0, {}},
      {"''", SC::STRING_REF, SC::STRING_REF, 0, {0x00}},
      {"'abc'", SC::STRING_REF, SC::STRING_REF, 0, {0x03, 'a', 'b', 'c'}},
      {"'x' * 127", SC::STRING_REF, SC::STRING_REF, 0, {0x7F, 'x'}},
      {"'x' * 128", SC::STRING_REF, SC::STRING_REF, 0, {0x81, 0x00, 'x'}},
      {"'y' * 16384", SC::STRING_REF, SC::STRING_REF, 0, {0x81, 0x80, 0x00, 'y'}},
      {"'\\u017c\\xf3\\u0142w\\U0001F422'", SC::STRING_REF, SC::STRING_REF, 0, {0x0B, 0xC5, 0xBC}},
      {"b''", SC::BYTES, SC::BYTES, 0, {0, 0, 0, 0}},
      {"b'a\\x00b'", SC::BYTES, SC::BYTES, 0, {3, 0, 0, 0, 'a', 0, 'b'}},
      {"bytes(range(256)) * 2", SC::BYTES, SC::BYTES, 0, {0x00, 0x02, 0, 0, 0, 1, 2}},
      {"datetime.date(2024, 2, 29)", SC::DATE, SC::DATE, 0, {}},
      {"datetime.datetime(1999, 12, 31, 23, 59, 58, 999999)", SC::DATETIME, SC::DATETIME, 0, {}},
      {"datetime.datetime(2024, 2, 29, 1, 2, 3, 4000, tzinfo=tz)", SC::DATETIME_TZ, SC::DATETIME_TZ, 0, {}},
      {"datetime.time(1, 2, 3, 4)", SC::TIME, SC::TIME, 0, {}},
      {"datetime.time(23, 0, tzinfo=tz)", SC::TIME_TZ, SC::TIME_TZ, 0, {}},
      {"decimal.Decimal('-12.345')", SC::DECIMAL, SC::DECIMAL, 0, {}},
      {"json.dumps", SC::CALLABLE, SC::CALLABLE, 0, {0x0A, 'j', 's', 'o', 'n', '.', 'd', 'u', 'm', 'p', 's'}},
      {"json.JSONEncoder", SC::CALLABLE, SC::CALLABLE, 0, {0x18, 'j', 's', 'o', 'n', '.', 'e'}},
      {"json", SC::CALLABLE, SC::CALLABLE, 0, {0x04, 'j', 's', 'o', 'n'}},
  };
  // Values and items are kept in row order, so the second loop can load the same words after
  // reopening and compare them with the original objects.
  std::vector<shared_py_object> values;
  std::vector<o_typed_item> items;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expression);
    shared_py_object value = py.eval(row.expression);
    ASSERT_TRUE(value);
    const o_typed_item item = store(file.fixture(), value.get());
    EXPECT_EQ(item.storageClass(), toInt(row.plain));
    // The packed store is checked for its class alone; the contents of packed words have a test of
    // their own.
    EXPECT_EQ(store(file.fixture(), value.get(), true).storageClass(), toInt(row.packed));
    // An empty byte list marks a scalar. The empty string is no scalar: its record still has the
    // length byte 0x00.
    const bool scalar = row.record.empty();
    // The range test leans on the numeric order of the enum from DATE to DECIMAL. Floats are
    // excluded by name, so they are compared with the word of their row.
    if (scalar && row.plain != SC::FP_NUMERIC64 && row.plain >= SC::DATE && row.plain <= SC::DECIMAL) {
      // Dates, times and decimals carry their value word.
      const TypeId id = PyTypeManager::get().getTypeId(value.get());
      // The expected word is computed here, so the 0 in these rows is not what gets checked.
      EXPECT_EQ(item.value(), PyTypeManager::get().extractUInt64(id, value.get()));
    } else if (scalar && std::string(row.expression) != "float('nan')") {
      // The word of a NaN is not fixed by its row; the bit comparison further down covers it.
      EXPECT_EQ(item.value(), row.word);
    } else if (!scalar) {
      // Text lengths are stored in groups of seven bits, high group first, with the top bit set
      // while more follow: 128 is 0x81 0x00 (1 * 128 + 0) and 16384 is 0x81 0x80 0x00. Bytes carry
      // a four-byte length, low byte first, so 512 is 00 02 00 00. A callable is stored under the
      // module that defines it: json.JSONEncoder becomes json.encoder.JSONEncoder, 24 characters
      // or 0x18.
      EXPECT_EQ(recordBytes(*file, item.value(), row.record.size()), row.record);
    }
    shared_py_object back = load(file.fixture(), item);
    ASSERT_TRUE(back);
    EXPECT_TRUE(sameValue(value.get(), back.get()));
    if (row.plain == SC::CALLABLE) {
      // A callable is looked up again by its name, so the very same object must come back, not an
      // equal one.
      EXPECT_EQ(value.get(), back.get());
    }
    if (row.plain == SC::FP_NUMERIC64) {
      // Catches a lost sign of -0.0 or a changed NaN pattern, neither of which sameValue would
      // notice.
      EXPECT_EQ(bitsOf(PyFloat_AsDouble(back.get())), item.value());
    }
    values.push_back(std::move(value));
    items.push_back(item);
  }
  file.reopen();
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(rows[i].expression);
    // The fixture is asked for again after reopening, while the words are the old ones: record
    // addresses must stay valid across a reopen.
    shared_py_object back = load(file.fixture(), items[i]);
    ASSERT_TRUE(back);
    EXPECT_TRUE(sameValue(values[i].get(), back.get()));
  }
}

TEST(Members, RefusedValuesAndTypeIds) {
  PyScope py;
  PrefixFileFixture file;
  // The first two lie one step outside the int64 range at either end; the third is far too large
  // for any machine word.
  for (const char* expression : {"2**63", "-2**63 - 1", "10**100"}) {
    shared_py_object value = py.eval(expression);
    EXPECT_EQ(messageOf<InputException>([&] { store(file.fixture(), value.get()); }),
              "Python integer is out of int64 range\n")
        << expression;
    // The overflow has to leave as a C++ exception alone. A Python error left pending would
    // surface in some later, unrelated call.
    EXPECT_FALSE(PyErr_Occurred());
  }
  // Ids with a storage class of their own but no converter, and ids outside
  // the tables.
  for (std::uint16_t id : {14, 16, 107, 110, 112, 113, 115, 117, 121, 0xFFFF}) {
    EXPECT_EQ(messageOf<InternalException>([&] {
                // None and INVALID are fillers, since the expected message depends on the id
                // alone.
                createMember<std::uint64_t>(file.fixture(), static_cast<TypeId>(id), Py_None, SC::INVALID, {});
              }),
              "Value of TypeID: " + std::to_string(id) + " cannot be converted to a member\n");
  }
  // An id can lack a storage class in two ways: 107 yields INVALID without an error, while 121
  // throws.
  EXPECT_EQ(getMemberStorageClass(static_cast<TypeId>(107), false), SC::INVALID);
  EXPECT_EQ(messageOf<InputException>([&] { getMemberStorageClass(static_cast<TypeId>(121), false); }),
            "Storage class unknown for common language type ID: 121\n");
}

TEST(Members, BooleanAndPackedWordsAndCodesWithoutAnUnloadRow) {
  PyScope py;
  PrefixFileFixture file;
  const auto& fixture = file.fixture();
  // Only the word 2 means True. Any other word tried here, even 0 or 0xFF, reads as False and is
  // not refused.
  for (std::uint64_t word : {0ull, 1ull, 3ull, 0xFFull}) {
    EXPECT_EQ(shared_py_object(unloadMember(fixture, SC::BOOLEAN, word)).get(), Py_False) << word;
  }
  EXPECT_EQ(shared_py_object(unloadMember(fixture, SC::BOOLEAN, 2)).get(), Py_True);

  // Slots 0 to 3 hold True, False, None and the invalid code 3; slot 20 the
  // last cell.
  const std::uint64_t packed = 2 | 1ull << 3 | 0ull << 6 | 3ull << 9 | 2ull << 60;
  // Each slot takes three bits, starting at bit 3 * slot, with 0 for None, 1 for False and 2 for
  // True. Slot 1 is bits 3 to 5, which hold 1, hence False. Slot 20 is bits 60 to 62, the last
  // whole cell, because slot 21 would start at bit 63.
  EXPECT_EQ(shared_py_object(unloadMember(fixture, SC::PACK_2, packed, 0)).get(), Py_True);
  EXPECT_EQ(shared_py_object(unloadMember(fixture, SC::PACK_2, packed, 1)).get(), Py_False);
  EXPECT_EQ(shared_py_object(unloadMember(fixture, SC::PACK_2, packed, 2)).get(), Py_None);
  EXPECT_EQ(shared_py_object(unloadMember(fixture, SC::PACK_2, packed, 20)).get(), Py_True);
  // A bad code comes from the stored word and gives an InputException; a bad slot comes from the
  // caller and gives an InternalException.
  EXPECT_EQ(messageOf<InputException>([&] { unloadMember(fixture, SC::PACK_2, packed, 3); }),
            "Invalid value code: 3\n");
  EXPECT_EQ(messageOf<InternalException>([&] { unloadMember(fixture, SC::PACK_2, packed, 21); }),
            "Invalid packed slot: 21\n");

  // Unloading and releasing differ for these codes: unloadMember throws, while unrefMember returns
  // quietly, so releasing such a member does not fail.
  for (int code : {0, 3, 5, 18, 19, 20, 26, 31, 34, 40, 245, 247, 252, 253, 255}) {
    const auto storageClass = static_cast<SC>(code);
    EXPECT_EQ(messageOf<InternalException>([&] { unloadMember(fixture, storageClass, 1); }),
              "Unable to unload a member of storage class " + getStorageClassName(storageClass) + " (" +
                  std::to_string(code) + ")\n");
    // Nothing to release, and nothing touched.
    unrefMember(fixture, storageClass, 1);
  }
}

// Words and records come from the file: lengths that run past the
// allocation and undecodable text are refused without reading past it.
TEST(Members, DamagedRecordsAreRefused) {
  PyScope py;
  PrefixFileFixture file;
  Fixture& fixture = *file;
  // The bytes are the whole record, length included: 0x81 0x48 claims 1 * 128 + 72 = 200 bytes,
  // and E8 03 00 00 claims 1000. Eight bytes of 0xFF all say that more length follows, so that
  // length never ends within the bytes written.
  const struct {
    SC storageClass;
    std::vector<std::uint8_t> bytes;
    const char* message;
  } rows[] = {
      {SC::STRING_REF, {0x81, 0x48, 'a'}, "Failed to convert to string\n"},  // 200 bytes claimed
      {SC::STRING_REF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "Failed to convert to string\n"},
      {SC::STRING_REF, {0x02, 0xC3, 0x28}, "Failed to convert to string\n"},  // invalid UTF-8
      {SC::STRING_REF, {0x03, 0xED, 0xA0, 0x80}, "Failed to convert to string\n"},  // a lone surrogate
      {SC::CALLABLE, {0x81, 0x48, 'j'}, "Failed to convert to string\n"},
      {SC::BYTES, {0xE8, 0x03, 0, 0, 'a'}, "Failed to convert to bytes\n"},  // 1000 bytes claimed
      {SC::BYTES, {0xFF, 0xFF, 0xFF, 0xFF}, "Failed to convert to bytes\n"},
      {SC::KVL_SERIALIZED, {0xE8, 0x03, 0, 0, 13, 0}, "Failed to convert to bytes\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(getStorageClassName(row.storageClass) + " " + std::to_string(row.bytes.size()));
    // The allocator may add bytes to a record, so the false lengths lie far beyond what was
    // written and not just one past it.
    const std::uint64_t address = rawRecord(fixture, row.bytes);
    EXPECT_EQ(messageOf<InputException>([&] { unloadMember(file.fixture(), row.storageClass, address); }),
              row.message);
    // A failed decode raises inside Python, and that error must be cleared before the C++
    // exception goes out.
    EXPECT_FALSE(PyErr_Occurred());
  }
  // Words that name no allocation are refused by the allocator's look-up.
  const std::uint64_t record = createStringRecord(fixture, "some text", {});
  // Zero, an address inside a live record, one far behind it, and a huge one. The second shows
  // that a word must name the exact start of an allocation.
  for (std::uint64_t word : {std::uint64_t{0}, record + 1, record + 4096 * 50, ~std::uint64_t{0} >> 8}) {
    for (SC storageClass : {SC::STRING_REF, SC::CALLABLE, SC::BYTES, SC::KVL_SERIALIZED, SC::OBJECT_LONG_WEAK_REF}) {
      SCOPED_TRACE(getStorageClassName(storageClass) + " " + std::to_string(word));
      // Only the common base type is required, because these words may fail with different
      // exceptions.
      EXPECT_THROW(unloadMember(file.fixture(), storageClass, word), AbstractException);
      EXPECT_FALSE(PyErr_Occurred());
    }
  }
}

// A stand-in of the query layer: a "query" is a bytes object, serialized as
// its bytes and rebuilt as ("query", bytes).
void serializeStandIn(PyObject* query, std::vector<std::byte>& out) {
  // Appends to `out` and leaves what it already holds. The type id that precedes the query in the
  // stored record is not written here.
  const auto* data = reinterpret_cast<const std::byte*>(PyBytes_AsString(query));
  out.insert(out.end(), data, data + PyBytes_Size(query));
}
PyObject* deserializeStandIn(const swine_ptr<Fixture>&, const std::byte* at, const std::byte* end) {
  // `y#` copies the range into a new bytes object, zeros included, so the result does not point
  // into the mapped record.
  return Py_BuildValue("(sy#)", "query", reinterpret_cast<const char*>(at), static_cast<Py_ssize_t>(end - at));
}

struct ServicesScope {
  explicit ServicesScope(const MemberServices& services) { setMemberServices(services); }
  ~ServicesScope() { setMemberServices({}); }
};

TEST(Members, SerializedQueriesGoThroughTheQueryService) {
  PyScope py;
  PrefixFileFixture file;
  shared_py_object query = py.eval("b'abc'");
  auto storeQuery = [&] {
    return createMember<o_typed_item>(file.fixture(), TypeId::OBJECT_ITERABLE, query.get(), SC::KVL_SERIALIZED, {});
  };
  // Must run before the services are set: without a serializer the same call is refused.
  EXPECT_EQ(messageOf<InternalException>(storeQuery), "Value of TypeID: 13 cannot be converted to a member\n");

  MemberServices services;
  services.serializeQuery = serializeStandIn;
  services.deserializeQuery = deserializeStandIn;
  ServicesScope scope(services);
  const o_typed_item item = storeQuery();
  EXPECT_EQ(item.storageClass(), toInt(SC::KVL_SERIALIZED));
  // The length 5 covers the two-byte type id (13, low byte first) and the three bytes of the
  // query.
  EXPECT_EQ(recordBytes(*file, item.value(), 9), (std::vector<std::uint8_t>{5, 0, 0, 0, 13, 0, 'a', 'b', 'c'}));
  shared_py_object back = load(file.fixture(), item);
  shared_py_object expected = py.eval("('query', b'abc')");
  EXPECT_TRUE(sameValue(back.get(), expected.get()));

  // 0x6F 0x00 reads as id 111. The explicit count of 3 keeps the embedded zero and leaves out the
  // literal's terminator.
  const std::uint64_t other = createBytesRecord(*file, std::as_bytes(std::span("\x6F\x00q", 3)), {});
  EXPECT_EQ(messageOf<InputException>([&] { unloadMember(file.fixture(), SC::KVL_SERIALIZED, other); }),
            "Unsupported serialized type id: 111\n");
  // The length is true here, but one byte cannot hold the two-byte id, so the failure comes from
  // reading the id and not from the length check.
  const std::uint64_t shortOne = createBytesRecord(*file, std::as_bytes(std::span("\x0D", 1)), {});
  EXPECT_EQ(messageOf<InternalException>([&] { unloadMember(file.fixture(), SC::KVL_SERIALIZED, shortOne); }),
            "Not enough bytes to read\n");
}

TEST(Members, ALongWeakReferenceToAPrefixThatIsNotOpenIsRefused) {
  PyScope py;
  PrefixFileFixture file;
  // 77 * 16384 + 3 is 0x134003, stored low byte first as 03 40 13 after the eight bytes of the
  // prefix id (12345 is 0x3039).
  const std::uint64_t address = createLongWeakRef(*file, {12345, 77ull << 14 | 3});
  EXPECT_EQ(recordBytes(*file, address, 16),
            (std::vector<std::uint8_t>{0x39, 0x30, 0, 0, 0, 0, 0, 0, 3, 0x40, 0x13, 0, 0, 0, 0, 0}));
  const LongWeakRef ref = readLongWeakRef(*file, address);
  EXPECT_EQ(ref.m_prefix_uuid, 12345u);
  EXPECT_EQ(ref.m_unique_address, 77ull << 14 | 3);
  // The record itself has just been read without trouble; what fails is finding an open prefix
  // with that id.
  EXPECT_EQ(messageOf<InputException>([&] { unloadMember(file.fixture(), SC::OBJECT_LONG_WEAK_REF, address); }),
            "Prefix: 12345 not found\n");
}

// The records a member owns are freed with it: every kind, and a long run
// of string overwrites that leaves the prefix's bytes in use flat.
TEST(Members, ReleasingAMemberFreesTheRecordItOwns) {
  PyScope py;
  py.exec(kModules);
  PrefixFileFixture file;
  MemberServices services;
  services.serializeQuery = serializeStandIn;
  ServicesScope scope(services);
  // The id is listed because a bytes object stands in for the query too, so its Python type could
  // not tell the second row from the last.
  const struct {
    const char* expression;
    TypeId id;
  } owners[] = {{"'text'", TypeId::STRING},
                {"b'bytes'", TypeId::BYTES},
                {"json.dumps", TypeId::FUNCTION},
                {"b'query'", TypeId::OBJECT_ITERABLE}};
  for (const auto& row : owners) {
    shared_py_object value = py.eval(row.expression);
    const SC storageClass = getMemberStorageClass(row.id, false);
    // Asking for a plain integer yields the word without its class; for these kinds it is the
    // address of the record.
    const std::uint64_t word = createMember<std::uint64_t>(file.fixture(), row.id, value.get(), storageClass, {});
    EXPECT_TRUE(file.fixture()->isAllocated(word)) << row.expression;
    unrefMember(file.fixture(), storageClass, word);
    EXPECT_FALSE(file.fixture()->isAllocated(word)) << row.expression;
  }
  const std::uint64_t weak = createLongWeakRef(*file, {1, 1 << 14});
  unrefMember(file.fixture(), SC::OBJECT_LONG_WEAK_REF, weak);
  EXPECT_FALSE(file.fixture()->isAllocated(weak));

  // Lengths run from 0 to 299, so the freed gaps and the new records keep differing in size. The
  // fixed seed repeats the sequence from run to run.
  std::mt19937 random(10000);
  // The new record is made before the old one is released, so an overwrite has at most two records
  // alive.
  auto overwrite = [&](o_typed_item& member) {
    shared_py_object text(PyUnicode_FromString(std::string(random() % 300, 'a' + random() % 26).c_str()));
    const o_typed_item next = store(file.fixture(), text.get());
    unrefMember(file.fixture(), static_cast<SC>(member.storageClass()), member.value());
    member = next;
  };
  o_typed_item member = store(file.fixture(), shared_py_object(PyUnicode_FromString("first")).get());
  // The allocator takes frees in at commits, which the workspace runs
  // every few hundred milliseconds.
  for (int i = 0; i < 500; ++i) overwrite(member);
  // The first 500 overwrites bring the allocator to a steady state, so the figure taken next
  // already includes the usual slack of freed space.
  file.commit();
  const std::uint64_t before = file.bytesInUse();
  for (int round = 0; round < 10; ++round) {
    // The text averages about 150 bytes, so 10,000 leaked records would come to some 1.5 MB, far
    // above the 16 KiB of growth allowed below.
    for (int i = 0; i < 1000; ++i) overwrite(member);
    file.commit();
  }
  // Without the release the 10,000 records would take over a megabyte.
  EXPECT_LE(file.bytesInUse(), before + 16384) << "before " << before;
  file.reopen();
  // Shows that the releases hit the replaced records and not the one still in use.
  shared_py_object last = load(file.fixture(), member);
  EXPECT_TRUE(PyUnicode_Check(last.get()));
}

// The stand-in collection builder stores every item of a list as a member,
// as the persistent collections do, and keeps nothing.
std::uint64_t makeCollectionStandIn(const swine_ptr<Fixture>& fixture, TypeId, PyObject* value, AccessFlags) {
  // Nested lists recurse through here: store calls createMember, which calls this builder again
  // for an inner list. The items are borrowed references, so none is given back.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
    const o_typed_item item = store(fixture, PyList_GET_ITEM(value, i));
    unrefMember(fixture, static_cast<SC>(item.storageClass()), item.value());
  }
  // A made-up word that names no record, so a list stored this way must not be loaded; the test
  // looks at its class alone.
  return 1;
}

TEST(Members, AContainerThatHoldsItselfEndsInAnError) {
  PyScope py;
  // `selfish` contains itself, so storing it would never end without a guard. `deep` wraps an
  // empty list 200 times, which has to stay within the limit.
  py.exec("nested = [1, ['a', [2.5, []]]]\nselfish = [1]\nselfish.append(selfish)\n"
          "deep = []\nfor _ in range(200): deep = [deep]\n");
  PrefixFileFixture file;
  MemberServices services;
  services.makeCollection = makeCollectionStandIn;
  ServicesScope scope(services);
  EXPECT_EQ(store(file.fixture(), py.get("nested")).storageClass(), toInt(SC::KVL_LIST));
  const std::string message = messageOf<InputException>([&] { store(file.fixture(), py.get("selfish")); });
  // Just this part of the message is matched; the rest of its wording is left open.
  EXPECT_NE(message.find("maximum recursion depth exceeded"), std::string::npos) << message;
  EXPECT_FALSE(PyErr_Occurred());
  // The depth counts were given back: a deep but finite nesting still goes.
  for (int round = 0; round < 3; ++round) store(file.fixture(), py.get("deep"));
  // Without the builder the dict and set rows refuse like empty ones (lists
  // and tuples are the collection layer's own).
  setMemberServices({});
  // This refusal, too, must come before anything is stored: with no builder set, a dict has no way
  // to become a member.
  EXPECT_EQ(messageOf<InternalException>([&] { store(file.fixture(), py.eval("{'a': 1}").get()); }),
            "Value of TypeID: 5 cannot be converted to a member\n");
}

TEST(Members, ScalarsAllocateNothing) {
  PyScope py;
  py.exec(kModules);
  PrefixFileFixture file;
  const char* scalars[] = {"None", "True", "-7", "2**62", "3.25", "datetime.date(2020, 1, 2)",
                           "datetime.datetime(2020, 1, 2, 3, 4, 5)", "datetime.time(3, 4, 5)",
                           "datetime.datetime(2020, 1, 2, 3, 4, 5, tzinfo=tz)", "decimal.Decimal('-1.25')"};
  // All values are evaluated before anything is measured, so the work of the interpreter on the
  // expressions does not count.
  std::vector<shared_py_object> values;
  for (const char* expression : scalars) values.push_back(py.eval(expression));
  const std::uint64_t before = file.bytesInUse();
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Packing changes the class of None and True only; the others take the same path twice.
    for (bool packed : {false, true}) {
      const TypeId id = PyTypeManager::get().getTypeId(values[i].get());
      const SC storageClass = getMemberStorageClass(id, packed);
      // Starts after the look-up of id and class, so it covers just the create, unload and release
      // calls.
      test::AllocationCounter counter;
      const o_typed_item item = createMember<o_typed_item>(file.fixture(), id, values[i].get(), storageClass, {});
      // Held as a bare pointer so that no wrapper is built while the counter runs; the reference
      // is therefore dropped by hand below.
      PyObject* back = unloadMember(file.fixture(), storageClass, item.value());
      unrefMember(file.fixture(), storageClass, item.value());
      EXPECT_EQ(counter.count(), 0u) << scalars[i];
      ASSERT_TRUE(back);
      Py_DECREF(back);
    }
  }
  // The counter watches memory, this the file: no scalar may leave a record in the prefix.
  EXPECT_EQ(file.bytesInUse(), before);
}

}  // namespace
}  // namespace kvl::object_model

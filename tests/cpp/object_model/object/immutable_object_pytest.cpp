// Immutable records: the record head, field map and offset index byte for
// byte, fixed values read back (packed None and bools per slot), embedded
// children at every depth listed by their offsets, refusals, the allocation
// check; random nested values staged as members, written and read back.
//
// The values are staged in real initializers; the classes and memo objects
// above them stand in (StandInMemoObjects.hpp).
#include <gtest/gtest.h>

#include <Python.h>

#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "bindings/python/MemoStandIns.hpp"
#include "bindings/python/PyScope.hpp"
#include "core/serialization/packed_int.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/dict/o_dict.hpp"
#include "object_model/dict/packed_hash.hpp"
#include "object_model/object/ObjectHeader.hpp"
#include "object_model/object/StandInMemoObjects.hpp"
#include "object_model/object/o_immutable_object.hpp"
#include "object_model/object/o_packed_offset_index.hpp"
#include "object_model/tuple/PackedBytes.hpp"
#include "object_model/tuple/PackedMatch.hpp"
#include "support/RecordWorkload.hpp"

namespace kvl::object_model {
namespace {

using kvl::test::bareMessageOf;
using kvl::test::PyScope;
using python::shared_py_object;
using test::endOf;
using test::hex;
using SC = StorageClass;

// What a test stages in an instance: the class ref of its class, fixed
// values (a PACK_2 word is staged slot by slot) and Python values.
struct Staged {
  std::uint32_t classRef = 7;
  std::vector<XValue> fixed;
  std::vector<StagedValue> staged;
  bool materialized = false;
};

std::uint64_t stageKey(std::uint32_t key, std::uint32_t slot) { return std::uint64_t{slot} << 32 | key; }

class ImmutableObjectTest : public ::testing::Test {
protected:
  // A new instance whose initializer holds the staged content.
  shared_py_object instance(const Staged& staged, ImmutableObjectInitializer** out = nullptr) {
    ImmutableObjectInitializer* init = nullptr;
    shared_py_object object = layer.staged(staged.classRef, init);
    for (const XValue& v : staged.fixed) {
      if (v.storageClass() != toInt(SC::PACK_2)) {
        init->set(stageKey(v.key(), 0), v.storageClass(), v.value(), 0);
        continue;
      }
      for (std::uint32_t slot = 0; slot <= 20; ++slot) {
        const std::uint64_t mask = std::uint64_t{7} << (3 * slot);
        if (v.value() & mask) init->set(stageKey(v.key(), slot), v.storageClass(), v.value() & mask, mask);
      }
    }
    for (const StagedValue& value : staged.staged) {
      init->setPyValue(stageKey(value.positionKey, value.slot), toInt(value.storageClass), 0, value.object, 0);
    }
    if (staged.materialized) kvl::test::StandInMemoLayer::markMaterialized(object.get());
    if (out) *out = init;
    return object;
  }

  // Stages the host in an initializer, measures and writes its record into
  // exactly its measure (plus guard bytes that no write may touch), and
  // checks the whole record; returns the bytes written up to the end of the
  // offset index.
  std::vector<std::byte> record(const Staged& host, std::uint64_t* measured = nullptr) {
    ImmutableObjectInitializer* init = nullptr;
    const shared_py_object object = instance(host, &init);
    const EmbeddedSource source = init->embeddedSource();
    EXPECT_EQ(source.classRef, host.classRef);
    const std::uint64_t size = o_immutable_object::measure(source.classRef, 0x0000000200000003ULL, 2, source.content);
    if (measured) *measured = size;
    std::vector<std::byte> bytes(size + 8, std::byte{0xA5});
    o_immutable_object::write(bytes.data(), size, source.classRef, 0x0000000200000003ULL, 2, source.content);
    for (std::size_t i = size; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], std::byte{0xA5}) << "guard byte " << i;
    const std::byte* limit = bytes.data() + size;
    const std::byte* index = o_immutable_object::getOffsetIndex(bytes.data(), limit);
    bytes.resize(static_cast<std::size_t>(index - bytes.data()) + o_packed_offset_index::total(index, limit));
    EXPECT_EQ(o_immutable_object::check(bytes.data(), endOf(bytes)), bytes.size());
    return bytes;
  }

  PyScope py;
  kvl::test::StandInMemoLayer layer;
};

TEST_F(ImmutableObjectTest, OnlyFixedValues) {
  Staged host;
  host.fixed = {XValue(0, toInt(SC::INT64), 42), XValue(2, toInt(SC::PACK_2), 0)};
  // PACK_2 word of key 2: slot s holds code s % 3 (None, False, True),
  // every slot but 20 present.
  std::uint64_t word = 0;
  for (unsigned s = 0; s < 20; ++s) word |= (std::uint64_t{s % 3} | 4) << (3 * s);
  host.fixed[1].setValue(word);
  std::uint64_t measured = 0;
  const auto bytes = record(host, &measured);
  EXPECT_EQ(bytes.size(), measured);  // no children: the measure is exact
  const o_object_base& base = o_object_base::at(bytes.data());
  EXPECT_TRUE(base.isImmutableImage());
  EXPECT_EQ(base.header().getTagRefs(), 3u);
  EXPECT_EQ(base.header().getObjectRefs(), 2u);
  EXPECT_EQ(std::to_integer<int>(bytes[12]), 2);
  const std::byte* limit = endOf(bytes);
  EXPECT_EQ(o_immutable_object::getClassRef(bytes.data(), limit), 7u);
  // class ref | pos_vt (3 entries from key 0) | index_vt | empty dict | empty index
  EXPECT_EQ(hex(bytes.data() + 13, bytes.size() - 13),
            "07 00 00 03 00 04 00 1D 2A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 " + hex(bytes.data() + 37, 8) +
                " 00 00 00 00 00 00 01");
  EXPECT_EQ(hex(o_embedded_object::getExtraDict(o_immutable_object::getFieldMap(bytes.data()), limit), 3), "00 00 00");

  const auto value = o_immutable_object::tryGetFixedValue(bytes.data(), limit, 0, 0);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->storageClass, SC::INT64);
  EXPECT_EQ(value->value, 42u);
  EXPECT_FALSE(o_immutable_object::tryGetFixedValue(bytes.data(), limit, 1, 0));  // empty pos_vt entry
  EXPECT_FALSE(o_immutable_object::tryGetFixedValue(bytes.data(), limit, 3, 0));  // outside the table
  for (unsigned s = 0; s <= 20; ++s) {
    const auto packed = o_immutable_object::tryGetFixedValue(bytes.data(), limit, 2, s);
    if (s == 20) {
      EXPECT_FALSE(packed);
      continue;
    }
    ASSERT_TRUE(packed) << s;
    EXPECT_EQ(packed->storageClass, s % 3 == 0 ? SC::NONE : SC::BOOLEAN) << s;
    EXPECT_EQ(packed->value, s % 3 == 2 ? 1u : 0u) << s;
  }
  EXPECT_EQ(o_immutable_object::findExtra(bytes.data(), limit, 0), nullptr);
  // 3 tag references against 2 type tags of its own, and 2 object references.
  EXPECT_TRUE(o_immutable_object::hasRefs(bytes.data()));
  EXPECT_TRUE(o_immutable_object::hasAnyRefs(bytes.data()));
}

// Fixed values are split between pos_vt and index_vt as in the mutable
// record: keys 0 and 1 in pos_vt, the far key 100 as one index_vt item.
TEST_F(ImmutableObjectTest, FixedValuesSplitBetweenTheTables) {
  Staged host;
  host.fixed = {XValue(0, toInt(SC::INT64), 1), XValue(1, toInt(SC::INT64), 2), XValue(100, toInt(SC::INT64), 3)};
  std::uint64_t measured = 0;
  const auto bytes = record(host, &measured);
  EXPECT_EQ(bytes.size(), measured);
  const XValue far(100, toInt(SC::INT64), 3);
  std::byte farBytes[sizeof(XValue)];
  std::memcpy(farBytes, static_cast<const void*>(&far), sizeof(XValue));
  // class ref | pos_vt: version, 2 entries from key 0, classes, values |
  // index_vt: version, 1 item | no extra pairs | no children
  EXPECT_EQ(hex(bytes.data() + 13, bytes.size() - 13),
            "07 00 00 02 00 04 04 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00 01 " +
                hex(farBytes, sizeof(XValue)) + " 00 00 00 01");
  const std::byte* limit = endOf(bytes);
  for (const auto& [key, value] : {std::pair{0u, 1u}, std::pair{1u, 2u}, std::pair{100u, 3u}}) {
    const auto found = o_immutable_object::tryGetFixedValue(bytes.data(), limit, key, 0);
    ASSERT_TRUE(found) << key;
    EXPECT_EQ(found->storageClass, SC::INT64);
    EXPECT_EQ(found->value, value);
  }
  for (std::uint32_t absent : {2u, 50u, 99u, 101u}) {
    EXPECT_FALSE(o_immutable_object::tryGetFixedValue(bytes.data(), limit, absent, 0)) << absent;
  }
}

TEST_F(ImmutableObjectTest, OneChildReservesTwelveAndWritesFour) {
  Staged child;
  child.fixed = {XValue(0, toInt(SC::INT64), 5)};
  const shared_py_object kid = instance(child);
  Staged host;
  host.staged = {{1, 0, SC::OBJECT_REF, kid.get()}};
  std::uint64_t measured = 0;
  const auto bytes = record(host, &measured);
  const std::byte* limit = endOf(bytes);
  const std::byte* index = o_immutable_object::getOffsetIndex(bytes.data(), limit);
  EXPECT_EQ(measured - static_cast<std::uint64_t>(index - bytes.data()), 12u);
  ASSERT_EQ(o_packed_offset_index::total(index, limit), 4u);
  const std::uint64_t offset = *o_packed_offset_index::begin(index, limit);
  EXPECT_LT(offset, 128u);
  const std::byte* item = o_immutable_object::findExtra(bytes.data(), limit, 1);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(o_tuple_item::kind(item), packed::kEmbeddedObject);
  EXPECT_EQ(item + 5, bytes.data() + offset);
  // The child's field map reads like a host's.
  const auto fixed = o_embedded_object::tryGetFixedValue(bytes.data() + offset, limit, 0, 0);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->value, 5u);
  EXPECT_EQ(o_embedded_object::getClassRef(bytes.data() + offset, limit), 7u);
}

// The fault: keys 1 and 3 share slot 3 of the extra pairs' index, so both
// are found through a collision bucket, whose copies the offset index does
// not list. findExtra hands out the pairs' own children.
TEST_F(ImmutableObjectTest, ChildrenFoundThroughABucketAreTheListedOnes) {
  Staged child;
  const shared_py_object a = instance(child);
  const shared_py_object b = instance(child);
  Staged host;
  host.staged = {{1, 0, SC::OBJECT_REF, a.get()}, {3, 0, SC::OBJECT_REF, b.get()}};
  const auto bytes = record(host);
  const std::byte* limit = endOf(bytes);
  const std::byte* index = o_immutable_object::getOffsetIndex(bytes.data(), limit);
  ASSERT_EQ(o_packed_offset_index::size(index, limit), 2u);
  for (std::uint32_t key : {1u, 3u}) {
    const std::byte* item = o_immutable_object::findExtra(bytes.data(), limit, key);
    ASSERT_NE(item, nullptr) << key;
    EXPECT_TRUE(o_packed_offset_index::contains(index, limit, static_cast<std::uint64_t>(item + 5 - bytes.data())))
        << key;
  }
}

TEST_F(ImmutableObjectTest, GrandchildrenAreListedAfterTheirParent) {
  Staged grandchild;
  grandchild.classRef = 9;
  const shared_py_object g1 = instance(grandchild);
  const shared_py_object g2 = instance(grandchild);
  const shared_py_object tuple(PyTuple_Pack(2, g1.get(), g2.get()));
  Staged child;
  child.staged = {{0, 0, SC::KVL_TUPLE, tuple.get()}};
  const shared_py_object kid = instance(child);
  Staged host;
  const shared_py_object text(PyUnicode_FromString("host"));
  host.staged = {{0, 0, SC::STRING_REF, text.get()}, {3, 0, SC::EMBEDDED_OBJECT, kid.get()}};
  const auto bytes = record(host);
  const std::byte* limit = endOf(bytes);
  const std::byte* index = o_immutable_object::getOffsetIndex(bytes.data(), limit);
  std::vector<std::uint64_t> offsets;
  for (auto it = o_packed_offset_index::begin(index, limit); it != o_packed_offset_index::end(index, limit); ++it) {
    offsets.push_back(*it);
  }
  ASSERT_EQ(offsets.size(), 3u);
  const std::byte* childItem = o_immutable_object::findExtra(bytes.data(), limit, 3);
  ASSERT_NE(childItem, nullptr);
  EXPECT_EQ(bytes.data() + offsets[0], childItem + 5);
  // The grandchildren lie inside the child's tuple, each after its item head.
  const std::byte* childMap = bytes.data() + offsets[0];
  const std::byte* tupleItem = o_embedded_object::findExtra(childMap, limit, 0);
  ASSERT_NE(tupleItem, nullptr);
  const std::byte* tupleEnd = tupleItem + o_tuple_item::sizeOf(tupleItem, limit);
  const std::byte* first = o_tuple<0>::itemsBegin(tupleItem + 5, tupleEnd);
  EXPECT_EQ(bytes.data() + offsets[1], first + 5);
  EXPECT_EQ(o_embedded_object::getClassRef(bytes.data() + offsets[2], limit), 9u);
  EXPECT_TRUE(o_packed_offset_index::contains(index, limit, offsets[2]));
  EXPECT_EQ(hex(o_immutable_object::findExtra(bytes.data(), limit, 0), 6), "F7 04 68 6F 73 74");
}

TEST_F(ImmutableObjectTest, Refusals) {
  const shared_py_object mutableType =
      kvl::test::makeStandInType("t.Mutable", &kvl::test::standin::mutableMemoDealloc);
  const shared_py_object mutableInstance(PyObject_CallNoArgs(mutableType.get()));
  Staged done;
  done.materialized = true;
  const shared_py_object materialized = instance(done);
  const shared_py_object orphan = layer.instance();
  const shared_py_object inTuple(PyTuple_Pack(1, materialized.get()));
  const shared_py_object mutableInTuple(PyTuple_Pack(1, mutableInstance.get()));
  // A view of a child embedded in a written record is materialized too.
  const shared_py_object viewType = kvl::test::makeStandInType("t.View", &kvl::test::standin::embeddedViewDealloc);
  const shared_py_object view(PyObject_CallNoArgs(viewType.get()));
  const shared_py_object viewInTuple(PyTuple_Pack(1, view.get()));
  const shared_py_object number(PyLong_FromLong(3));
  struct Case {
    StagedValue staged;
    const char* message;
  };
  const Case cases[] = {
      {{0, 0, SC::OBJECT_REF, materialized.get()}, "Only non-materialized immutable memo objects can be embedded"},
      {{0, 0, SC::KVL_TUPLE, inTuple.get()}, "Only non-materialized immutable memo objects can be embedded"},
      {{0, 0, SC::OBJECT_REF, view.get()}, "Only non-materialized immutable memo objects can be embedded"},
      {{0, 0, SC::KVL_TUPLE, viewInTuple.get()}, "Only non-materialized immutable memo objects can be embedded"},
      {{0, 0, SC::OBJECT_REF, orphan.get()}, "Non-materialized immutable memo object has no active initializer"},
      {{0, 0, SC::KVL_TUPLE, mutableInTuple.get()}, "Unsupported embedded Python object type: t.Mutable"},
      {{0, 0, SC::INT64, number.get()}, "Storage class cannot be stored in embedded field map: INT64"},
  };
  for (const Case& c : cases) {
    Staged host;
    host.staged = {c.staged};
    const ImmutableContent content{host.fixed, host.staged};
    EXPECT_EQ(bareMessageOf<InputException>([&] { o_immutable_object::measure(1, 0, 1, content); }), c.message);
  }
  // A self-containing value ends in an error, not a stack overflow.
  py.exec("loop = [1]\nloop.append(loop)\n");
  const shared_py_object loop = py.eval("loop");
  Staged host;
  host.staged = {{0, 0, SC::KVL_LIST, loop.get()}};
  const ImmutableContent content{host.fixed, host.staged};
  EXPECT_EQ(bareMessageOf<InputException>([&] { o_immutable_object::measure(1, 0, 1, content); }),
            "maximum recursion depth exceeded while packing a container");
  py.exec("loop.clear()\n");
}

// The fault: the record was sized by one measure and written by another, so
// a write could pass the allocation. Now a record too small for its content
// is refused before a byte past it is written.
TEST_F(ImmutableObjectTest, TooSmallAllocationIsRefused) {
  py.exec("tuples = {(i, i * 7) for i in range(40)}\n");
  const shared_py_object tuples = py.eval("tuples");
  {
    // The real hashes of the tuples collide (the set has a bucket area), and
    // the record is still written into exactly its measure.
    Staged staged;
    staged.staged = {{0, 0, SC::KVL_SET, tuples.get()}};
    std::uint64_t measured = 0;
    const auto bytes = record(staged, &measured);
    EXPECT_EQ(bytes.size(), measured);
    const std::byte* item = o_immutable_object::findExtra(bytes.data(), endOf(bytes), 0);
    ASSERT_NE(item, nullptr);
    EXPECT_GT(packed::readLayout(item + 5, endOf(bytes)).bucketBytes, 0u);
  }
  Staged host;
  host.staged = {{0, 0, SC::KVL_SET, tuples.get()}};
  const ImmutableContent content{host.fixed, host.staged};
  const std::uint64_t size = o_immutable_object::measure(1, 0, 1, content);
  for (std::uint64_t cut : {1ULL, 2ULL, 50ULL}) {
    std::vector<std::byte> bytes(size + 8, std::byte{0xA5});
    const std::uint64_t capacity = size - cut;
    EXPECT_EQ(bareMessageOf<InternalException>(
                  [&] { o_immutable_object::write(bytes.data(), capacity, 1, 0, 1, content); }),
              "Immutable record exceeds its allocation");
    for (std::uint64_t i = capacity; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], std::byte{0xA5}) << i;
  }
}

// Children that cannot be written: one whose class cannot be made (no
// prefix set), and one that contains itself through its own tuple.
TEST_F(ImmutableObjectTest, ChildrenThatCannotBeWritten) {
  ObjectInitializerManager& manager = ObjectInitializerManager::get();
  const shared_py_object classless = layer.instance();
  manager.addImmutableInitializer(reinterpret_cast<ObjectAnyBase*>(classless.get()),
                                  ClassMaker([](const swine_ptr<Fixture>&) { return std::shared_ptr<Class>(); }));
  const shared_py_object inTuple(PyTuple_Pack(1, classless.get()));
  const StagedValue rows[] = {{0, 0, SC::OBJECT_REF, classless.get()}, {0, 0, SC::KVL_TUPLE, inTuple.get()}};
  for (const StagedValue& row : rows) {
    const ImmutableContent content{{}, {&row, 1}};
    EXPECT_EQ(bareMessageOf<InternalException>([&] { o_immutable_object::measure(1, 0, 1, content); }),
              "ObjectInitializer: Unable to initialize type because Fixture not set");
  }

  ImmutableObjectInitializer* init = nullptr;
  const shared_py_object looped = layer.staged(3, init);
  const shared_py_object self(PyTuple_Pack(1, looped.get()));
  init->setPyValue(0, toInt(SC::KVL_TUPLE), 0, self.get(), 0);
  const StagedValue host = {0, 0, SC::OBJECT_REF, looped.get()};
  const ImmutableContent content{{}, {&host, 1}};
  EXPECT_EQ(bareMessageOf<InputException>([&] { o_immutable_object::measure(1, 0, 1, content); }),
            "maximum recursion depth exceeded while packing a container");
  init->close();  // the initializer holds the tuple that holds the instance
}

// A record with fixed values, nested containers and children at two depths,
// checked whole and then damaged: every cut short of its end and every
// changed structure byte the check finds fails with an error, and nothing
// past the (exactly sized) buffer is read. A damaged record the check
// accepts still reads within it.
TEST_F(ImmutableObjectTest, CheckWalksTheWholeRecord) {
  const shared_py_object grandchild = instance(Staged{9, {XValue(1, toInt(SC::INT64), 77)}, {}, false});
  py.exec("def nest(g):\n    return {'k': (1, g, set_of(g)), 2: [b'xy', 3.5]}\n"
          "def set_of(g):\n    return {('a', 1), ('b', 2)}\n");
  const shared_py_object nest = py.eval("nest");
  const shared_py_object dict(PyObject_CallFunctionObjArgs(nest.get(), grandchild.get(), nullptr));
  const shared_py_object child = instance(Staged{8, {}, {{0, 0, SC::KVL_DICT, dict.get()}}, false});
  const shared_py_object text(PyUnicode_FromString("host text"));
  Staged host;
  host.fixed = {XValue(0, toInt(SC::INT64), 5), XValue(40, toInt(SC::FP_NUMERIC64), 1)};
  host.staged = {{1, 0, SC::STRING_REF, text.get()}, {3, 0, SC::OBJECT_REF, child.get()},
                 {5, 0, SC::OBJECT_REF, grandchild.get()}};
  const std::vector<std::byte> good = record(host);
  const std::byte* goodIndex = o_immutable_object::getOffsetIndex(good.data(), endOf(good));
  ASSERT_EQ(o_packed_offset_index::size(goodIndex, endOf(good)), 3u);

  auto checkCopy = [](std::vector<std::byte> bytes) -> std::optional<std::uint64_t> {
    bytes.shrink_to_fit();
    try {
      return o_immutable_object::check(bytes.data(), bytes.data() + bytes.size());
    } catch (const AbstractException&) {
      return std::nullopt;
    }
  };
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_FALSE(checkCopy({good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)})) << "cut " << cut;
  }
  // Targeted damage: the immutable bit, an index entry, a child's length.
  struct Damage {
    const char* what;
    std::size_t at;
    std::byte bits;
  };
  const std::size_t indexAt = static_cast<std::size_t>(goodIndex - good.data());
  const std::byte* childItem = o_immutable_object::findExtra(good.data(), endOf(good), 3);
  const Damage damages[] = {
      {"immutable bit", 11, std::byte{0x80}},
      {"last offset", good.size() - 1, std::byte{0x01}},
      {"index total", indexAt, std::byte{0x02}},
      {"child length", static_cast<std::size_t>(childItem + 1 - good.data()), std::byte{0x01}},
  };
  for (const Damage& d : damages) {
    std::vector<std::byte> bytes = good;
    bytes[d.at] ^= d.bits;
    EXPECT_FALSE(checkCopy(bytes)) << d.what;
  }
  // Random single-byte damage: refused, or read within the record.
  std::mt19937 random(33);
  const unsigned rounds = kvl::test::roundCount(400);
  for (unsigned round = 0; round < rounds; ++round) {
    std::vector<std::byte> bytes = good;
    const std::size_t at = random() % bytes.size();
    bytes[at] ^= std::byte{static_cast<std::uint8_t>(1 + random() % 255)};
    if (!checkCopy(bytes)) continue;
    const std::byte* limit = endOf(bytes);
    for (std::uint32_t key = 0; key < 8; ++key) {
      if (const std::byte* item = o_immutable_object::findExtra(bytes.data(), limit, key)) {
        EXPECT_LE(item + o_tuple_item::sizeOf(item, limit), limit);
      }
    }
    const std::byte* index = o_immutable_object::getOffsetIndex(bytes.data(), limit);
    for (auto it = o_packed_offset_index::begin(index, limit); it != o_packed_offset_index::end(index, limit); ++it) {
      EXPECT_LT(*it, bytes.size());
      o_embedded_object::sizeOf(bytes.data() + *it, limit);
    }
  }
}

TEST_F(ImmutableObjectTest, RandomNestedValuesAsMembers) {
  py.exec(test::kRandomValues);
  const shared_py_object generate = py.eval("generate");
  for (int round = 0; round < 100; ++round) {
    std::vector<shared_py_object> values;
    Staged host;
    for (std::uint32_t key = 0; key < 4; ++key) {
      values.emplace_back(PyObject_CallFunction(generate.get(), "i", round * 4 + static_cast<int>(key)));
      PyObject* v = values.back().get();
      const SC sc = PyList_Check(v)    ? SC::KVL_LIST
                    : PyTuple_Check(v) ? SC::KVL_TUPLE
                    : PyDict_Check(v)  ? SC::KVL_DICT
                    : PySet_Check(v)   ? SC::KVL_SET
                    : PyUnicode_Check(v) ? SC::STRING_REF
                    : PyBytes_Check(v) ? SC::BYTES
                                       : SC::UNDEFINED;
      if (sc != SC::UNDEFINED) host.staged.push_back({key, 0, sc, v});
    }
    std::uint64_t measured = 0;
    const auto bytes = record(host, &measured);
    EXPECT_EQ(bytes.size(), measured);  // no children: the measure is exact
    const std::byte* limit = endOf(bytes);
    for (const StagedValue& staged : host.staged) {
      const std::byte* item = o_immutable_object::findExtra(bytes.data(), limit, staged.positionKey);
      ASSERT_NE(item, nullptr);
      EXPECT_TRUE(test::matches(staged.object, item, limit)) << "round " << round << " key " << staged.positionKey;
    }
  }
}

}  // namespace
}  // namespace kvl::object_model

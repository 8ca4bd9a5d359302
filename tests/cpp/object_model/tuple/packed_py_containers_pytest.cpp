// Packed images written from Python values: golden images, the conversion
// of each kind and its refusals, embedded objects recorded through a
// stand-in writer, containers that contain themselves or change between
// measuring and writing; random nested values measured, written into a
// buffer of exactly their measure and read back through the image.
#include <gtest/gtest.h>

#include <Python.h>

#include <random>
#include <string>
#include <vector>

#include "bindings/python/MemoStandIns.hpp"
#include "bindings/python/PyScope.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/dict/o_dict.hpp"
#include "object_model/object/StandInMemoObjects.hpp"
#include "object_model/set/o_set.hpp"
#include "object_model/tuple/PackedBytes.hpp"
#include "object_model/tuple/PackedMatch.hpp"
#include "object_model/tuple/o_py_containers.hpp"
#include "object_model/tuple/o_tuple.hpp"

namespace kvl::object_model {
namespace {

using python::shared_py_object;
using kvl::test::bareMessageOf;
using kvl::test::PyScope;
using test::endOf;
using test::hex;

// The image of a Python container, written into a buffer of exactly its
// measure (a write past it is a sanitizer report).
std::vector<std::byte> imageOf(PyObject* value, ChildOffsetRecorder* recorder = nullptr) {
  PackedWriteSession session;
  std::vector<std::byte> image;
  if (PyDict_Check(value)) {
    image.resize(o_py_dict::measure(value));
    if (recorder) recorder->start = image.data();
    o_py_dict::write(image.data(), value, recorder);
  } else if (PyAnySet_Check(value)) {
    image.resize(o_py_set::measure(value));
    if (recorder) recorder->start = image.data();
    o_py_set::write(image.data(), value, recorder);
  } else {
    image.resize(o_py_tuple::measure(value));
    if (recorder) recorder->start = image.data();
    o_py_tuple::write(image.data(), value, recorder);
  }
  return image;
}

class PackedPyContainersTest : public ::testing::Test {
protected:
  PyScope py;
};

TEST_F(PackedPyContainersTest, GoldenImages) {
  EXPECT_EQ(hex(imageOf(py.eval("[1, 'a']").get())), "02 05 FD 01 F7 01 61");
  EXPECT_EQ(hex(imageOf(py.eval("(1, 'a')").get())), "02 05 FD 01 F7 01 61");
  EXPECT_EQ(hex(imageOf(py.eval("()").get())), "00 00");
  EXPECT_EQ(hex(imageOf(py.eval("[]").get())), "00 00");
  EXPECT_EQ(hex(imageOf(py.eval("{}").get())), "00 00 00");
  EXPECT_EQ(hex(imageOf(py.eval("set()").get())), "00 00 00");
  EXPECT_EQ(hex(imageOf(py.eval("{1: None, 3: None}").get())),
            "02 06 08 FD 01 01 FD 03 01 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 80 02 FD 01 FD 03 02 01 01");

  const auto dict = imageOf(py.eval("{'a': (1, 2)}").get());
  const std::byte* value = o_dict::find(dict.data(), endOf(dict), o_tuple_item::makeEmbeddedString("a"));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(hex(value, 11), "F9 06 00 00 00 02 04 FD 01 FD 02");
}

TEST_F(PackedPyContainersTest, ConversionOfEachKind) {
  py.exec("import datetime, decimal");
  struct Case {
    const char* value;
    std::string item;
  };
  const Case cases[] = {
      {"None", "01"},
      {"True", "1C 01"},
      {"False", "1C 00"},
      {"-1", "04 FF FF FF FF FF FF FF FF"},
      {"2**32", "04 00 00 00 00 01 00 00 00"},
      {"2**32 - 1", "FD 8F FF FF FF 7F"},
      {"-2**63", "04 00 00 00 00 00 00 00 80"},
      {"1.5", "06 00 00 00 00 00 00 F8 3F"},
      {"'é'", "F7 02 C3 A9"},
      {"b'xy'", "F8 02 00 00 00 78 79"},
  };
  for (const Case& c : cases) {
    const shared_py_object list = py.eval(std::string("[") + c.value + "]");
    const auto image = imageOf(list.get());
    const std::byte* items = o_tuple<0>::itemsBegin(image.data(), endOf(image));
    EXPECT_EQ(hex(items, static_cast<std::size_t>(endOf(image) - items)), c.item) << c.value;
  }
  // Date, time and decimal words: only their kinds are fixed here.
  struct KindCase {
    const char* value;
    int kind;
  };
  for (const KindCase& c : {KindCase{"datetime.date(2020, 1, 2)", 7}, {"datetime.datetime(2020, 1, 2, 3)", 8},
                            {"datetime.datetime(2020, 1, 2, tzinfo=datetime.timezone.utc)", 9},
                            {"datetime.time(3, 4)", 10}, {"decimal.Decimal('1.25')", 12}}) {
    const auto image = imageOf(py.eval(std::string("(") + c.value + ",)").get());
    EXPECT_EQ(std::to_integer<int>(*o_tuple<0>::itemsBegin(image.data(), endOf(image))), c.kind) << c.value;
  }
}

TEST_F(PackedPyContainersTest, Refusals) {
  struct Case {
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {"[2**63]", "Python integer is out of int64 range"},
      {"[-2**63 - 1]", "Python integer is out of int64 range"},
      {"[frozenset()]", "Unsupported o_py_tuple element type: frozenset"},
      {"[object()]", "Unsupported o_py_tuple element type: object"},
      {"{1: object()}", "Unsupported o_py_dict item type: object"},
      {"{range(2)}", "Unsupported o_py_set element type: range"},
  };
  for (const Case& c : cases) {
    const shared_py_object value = py.eval(c.value);
    EXPECT_EQ(bareMessageOf<InputException>([&] { imageOf(value.get()); }), c.message) << c.value;
    EXPECT_FALSE(PyErr_Occurred());
  }
  const shared_py_object frozen = py.eval("frozenset({1})");
  EXPECT_EQ(bareMessageOf<InputException>([&] { o_py_set::measure(frozen.get()); }), "o_py_set expects a Python set");
  EXPECT_EQ(bareMessageOf<InputException>([&] { o_py_dict::measure(frozen.get()); }),
            "o_py_dict expects a Python dict");
  EXPECT_EQ(bareMessageOf<InputException>([&] { o_py_tuple::measure(frozen.get()); }),
            "o_py_tuple expects a Python tuple or list");
}

TEST_F(PackedPyContainersTest, ContainersThatContainThemselvesFail) {
  py.exec("l = [1]\nl.append(l)\nd = {}\nd['x'] = [d]\n");
  for (const char* name : {"l", "d"}) {
    const shared_py_object value = py.eval(name);
    EXPECT_EQ(bareMessageOf<InputException>([&] { imageOf(value.get()); }),
              "maximum recursion depth exceeded while packing a container")
        << name;
  }
  py.exec("l.clear()\nd.clear()\n");  // break the cycles
}

// The fault: the record was sized by one measure and written by
// another. Within one session the size announced for a nested container is
// checked before its write, never overrun.
TEST_F(PackedPyContainersTest, ContainerChangedBetweenMeasureAndWriteFails) {
  py.exec("inner = [1, 2]\nouter = [inner]\nsinner = {1}\nsouter = [sinner]\n");
  for (const auto& [outerName, grow] :
       {std::pair{"outer", "inner.append(300)"}, std::pair{"souter", "sinner.update(range(2, 40))"}}) {
    PackedWriteSession session;
    const shared_py_object outer = py.eval(outerName);
    std::vector<std::byte> image(o_py_tuple::measure(outer.get()));
    py.exec(grow);
    EXPECT_EQ(bareMessageOf<InternalException>([&] { o_py_tuple::write(image.data(), outer.get()); }),
              "Packed container changed size between measuring and writing")
        << outerName;
  }
}

// Unmaterialized immutable instances are written as their field maps, here
// of an empty instance of class ref 1: 01 | pos_vt 00 00 00 00 | index_vt
// 00 00 00 | extra pairs 00 00 00. Their initializers are real; the class
// and the memo objects stand in.
TEST_F(PackedPyContainersTest, EmbeddedObjectsAreRecordedAtTheirImage) {
  kvl::test::StandInMemoLayer layer;
  const shared_py_object orphan = layer.instance();
  const shared_py_object lone(PyTuple_Pack(1, orphan.get()));
  EXPECT_EQ(bareMessageOf<InputException>([&] { imageOf(lone.get()); }),
            "Non-materialized immutable memo object has no active initializer");
  object_model::ImmutableObjectInitializer* init = nullptr;
  const shared_py_object a = layer.staged(1, init);
  const shared_py_object b = layer.staged(1, init);
  const shared_py_object pair(PyTuple_Pack(3, a.get(), Py_None, b.get()));
  ChildOffsetRecorder recorder;
  const auto image = imageOf(pair.get(), &recorder);
  const std::string child = "FC 0B 00 00 00 01 00 00 00 00 00 00 00 00 00 00";
  EXPECT_EQ(hex(image), "03 21 " + child + " 01 " + child);
  // Two offsets, each 5 bytes after its item's start.
  EXPECT_EQ(recorder.offsets, (std::vector<std::uint64_t>{2 + 5, 19 + 5}));
  // Inside a dict key and value and a set, at any depth.
  const shared_py_object nested = py.eval("lambda a, b: {(a,): [b], 'k': {a}}");
  const shared_py_object value(PyObject_CallFunctionObjArgs(nested.get(), a.get(), b.get(), nullptr));
  ChildOffsetRecorder deep;
  const auto dict = imageOf(value.get(), &deep);
  ASSERT_EQ(deep.offsets.size(), 3u);
  for (std::uint64_t offset : deep.offsets) EXPECT_EQ(hex(dict.data() + offset - 5, 16), child);
  EXPECT_LT(deep.offsets[0], deep.offsets[1]);
  EXPECT_LT(deep.offsets[1], deep.offsets[2]);
  // A materialized instance inside a container is refused.
  kvl::test::StandInMemoLayer::markMaterialized(a.get());
  EXPECT_EQ(bareMessageOf<InputException>([&] { imageOf(pair.get()); }),
            "Only non-materialized immutable memo objects can be embedded");
}

// --- random nested values ---

using test::kRandomValues;
using test::matches;

TEST_F(PackedPyContainersTest, RandomNestedValuesReadBackThroughTheImage) {
  py.exec(kRandomValues);
  const shared_py_object generate = py.eval("generate");
  for (int seed = 0; seed < 300; ++seed) {
    const shared_py_object value(PyObject_CallFunction(generate.get(), "i", seed));
    ASSERT_TRUE(value);
    // Wrapped in a one-element list so that the top level is an item too.
    const shared_py_object list(PyList_New(1));
    PyList_SET_ITEM(list.get(), 0, Py_NewRef(value.get()));
    const auto image = imageOf(list.get());
    ASSERT_EQ(o_tuple<0>::validate(image.data(), endOf(image)), image.size()) << seed;
    const std::byte* item = o_tuple<0>::itemsBegin(image.data(), endOf(image));
    EXPECT_TRUE(matches(value.get(), item, endOf(image))) << "seed " << seed;
  }
}

}  // namespace
}  // namespace kvl::object_model

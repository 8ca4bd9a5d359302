// Intern content keys and comparison: pinned streams, the values that must
// and must not be equal, the budget edge, refusals; and a randomized model:
// random contents staged in initializers, written as field maps and given
// as Python values, whose keys agree exactly when a canonical model says
// the contents are equal, and whose comparison is 0 exactly then, with the
// sign reversed when the sides swap.
#include <gtest/gtest.h>

#include <Python.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bindings/python/MemoStandIns.hpp"
#include "bindings/python/PyScope.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/dict/o_dict.hpp"
#include "object_model/object/InternContent.hpp"
#include "object_model/object/StandInMemoObjects.hpp"
#include "object_model/object/o_immutable_object.hpp"
#include "object_model/object/o_object.hpp"
#include "support/RecordWorkload.hpp"

namespace kvl::object_model {
namespace {

using kvl::test::bareMessageOf;
using kvl::test::PyScope;
using python::shared_py_object;
using SC = StorageClass;

// The slot goes in the high 32 bits and the key in the low 32, so key 2 in slot 1 gives
// 0x100000002. The fixture passes slot 0, which leaves the key itself.
std::uint64_t stageKey(std::uint32_t key, std::uint32_t slot) { return std::uint64_t{slot} << 32 | key; }

// The length is passed explicitly, so the text does not end at a zero byte. The returned holder
// takes over the new reference.
shared_py_object str(const std::string& text) {
  return shared_py_object(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// FNV-1a of the test's own streams.
struct Fnv {
  // Expected keys match only while this start value and the multiplier below equal those used by
  // the key function under test.
  std::uint64_t state = 0x14650fb0739d0383ULL;
  Fnv& byte(std::uint8_t b) {
    // The xor comes before the multiply; swapping them gives another hash. The product wraps
    // modulo 2^64, which is well defined for unsigned values.
    state = (state ^ b) * 0x100000001b3ULL;
    return *this;
  }
  // Bytes go in from the least significant up, whatever the byte order of the host: 0x80000083 is
  // fed as 83, 00, 00, 80.
  Fnv& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Fnv& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
};

// A content: fixed values and Python values by position key.
struct Content {
  // Contents that leave this default share a class ref, so they can differ only in their fields.
  std::uint32_t classRef = 9;
  std::vector<XValue> fixed;
  // Each entry is the position key, then the storage class to stage under, then the value. The
  // holder keeps the Python object alive as long as the Content.
  std::vector<std::pair<std::uint32_t, std::pair<SC, shared_py_object>>> staged;
};

class InternContentTest : public ::testing::Test {
protected:
  // Turns a Content into a live initializer. Fixed values go through set and Python values through
  // setPyValue. The owning object is stored in holders, so the returned reference stays usable
  // while further contents are staged.
  ImmutableObjectInitializer& stage(const Content& content) {
    ImmutableObjectInitializer* init = nullptr;
    holders.push_back(layer.staged(content.classRef, init));
    for (const XValue& v : content.fixed) init->set(stageKey(v.key(), 0), v.storageClass(), v.value(), 0);
    for (const auto& [key, value] : content.staged) {
      init->setPyValue(stageKey(key, 0), toInt(value.first), 0, value.second.get(), 0);
    }
    return *init;
  }
  // The field map written from the initializer (its record in `bytes`).
  std::pair<const std::byte*, const std::byte*> write(ImmutableObjectInitializer& init,
                                                      std::vector<std::byte>& bytes) {
    // The record is measured first, the buffer is sized to exactly that, and write gets the same
    // arguments, so size and layout agree. Both returned pointers point into bytes: the caller
    // must keep that vector alive and must not resize it while using them.
    const EmbeddedSource source = init.embeddedSource();
    const std::uint64_t size = o_immutable_object::measure(source.classRef, 0, 1, source.content);
    bytes.assign(size, std::byte{0});
    o_immutable_object::write(bytes.data(), size, source.classRef, 0, 1, source.content);
    return {o_immutable_object::getFieldMap(bytes.data()), bytes.data() + size};
  }
  // Evaluates in the fixture's own scope, so names defined earlier through scope.exec are visible
  // here.
  shared_py_object py(const std::string& expression) { return scope.eval(expression); }

  // Members are destroyed in reverse order: holders drops its references first, then the layer
  // goes, and the Python scope goes last. Moving scope below the others would release Python
  // objects after it has ended.
  PyScope scope;
  kvl::test::StandInMemoLayer layer;
  std::vector<shared_py_object> holders;
};

TEST_F(InternContentTest, PinnedStreams) {
  // An object with no fields: 1, class ref, 2, eight zero bytes twice.
  Content empty;
  Fnv expected;
  // The streams here are spelled out byte by byte instead of being taken from the library, so a
  // change of token, width or order shows up as a failure even if all the library's own paths
  // still agree with each other.
  expected.byte(1).u32(9).byte(2).u64(0).u64(0);
  EXPECT_EQ(getInternContentKey(nullptr, stage(empty)), expected.state);

  // A packed None in slot 3 of key 2.
  Content packed;
  // Each slot takes three bits, so slot 3 starts at bit 9. The value 4 is the presence bit with
  // code 0, which means None; codes 1 and 2 would be False and True.
  packed.fixed = {XValue(2, toInt(SC::PACK_2), std::uint64_t{4} << 9)};
  Fnv field;
  // A packed slot gets a field key of its own: the top bit, the position key shifted by 6, and the
  // slot. Key 2 and slot 3 give 0x80000083. The byte 7 then stands for None.
  field.byte(2).u32(0x80000000u | (2u << 6) | 3u).byte(7);
  Fnv object;
  // The field is hashed on its own, and the object stream holds the number of fields and then that
  // hash, not the field's bytes.
  object.byte(1).u32(9).byte(2).u64(1).u64(field.state);
  ImmutableObjectInitializer& init = stage(packed);
  EXPECT_EQ(getInternContentKey(nullptr, init), object.state);
  std::vector<std::byte> bytes;
  const auto [map, limit] = write(init, bytes);
  // The written field map must give the same key as the initializer, since a lookup may start from
  // either form.
  EXPECT_EQ(getInternContentKey(nullptr, map, limit), object.state);
}

// Values stored in one field of two contents (as a one-item list, so that
// Python values and stored items meet): equal or not.
TEST_F(InternContentTest, ValuesThatAreAndAreNotEqual) {
  // Both sides are Python expressions, evaluated anew for each use.
  struct Case {
    const char* left;
    const char* right;
    bool equal;
  };
  // Several rows are stricter than Python's own equality, which treats True and 1, 1.0 and 1, and
  // 0.0 and -0.0 as equal. The rows with 4294967296 and with -1 against 4294967295 would catch
  // integers cut to 32 bits.
  const Case cases[] = {
      {"[1, 2]", "(1, 2)", true},          {"5", "5", true},
      {"True", "1", false},                {"1.0", "1", false},
      {"0.0", "-0.0", false},              {"'ab'", "b'ab'", false},
      {"{1, 2}", "{2, 1}", true},          {"{'a': 1, 'b': 2}", "{'b': 2, 'a': 1}", true},
      {"{'a': 1}", "{'a': 2}", false},     {"{1, 2}", "{1, 3}", false},
      {"[[1], {'x': (2,)}]", "([1], {'x': [2]})", true},
      {"4294967296", "4294967296", true},  {"-1", "4294967295", false},
      {"None", "None", true},              {"[]", "()", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
    Content a;
    // The left value is wrapped in a list and the right one in a tuple, so each equal row also
    // proves that the two sequence kinds are interchangeable. The comma matters: "5" becomes
    // "(5,)", while "(5)" would be a plain integer.
    a.staged.push_back({0, {SC::KVL_LIST, py(std::string("[") + c.left + "]")}});
    Content b;
    b.staged.push_back({0, {SC::KVL_TUPLE, py(std::string("(") + c.right + ",)")}});
    ImmutableObjectInitializer& left = stage(a);
    ImmutableObjectInitializer& right = stage(b);
    std::vector<std::byte> bl;
    std::vector<std::byte> br;
    const auto [lm, ll] = write(left, bl);
    const auto [rm, rl] = write(right, br);
    // The order is left initializer, left map, right initializer, right map. Entries 0 and 1 must
    // agree, as must 2 and 3, whatever the row says about equality.
    const std::uint64_t keys[] = {getInternContentKey(nullptr, left), getInternContentKey(nullptr, lm, ll),
                                  getInternContentKey(nullptr, right), getInternContentKey(nullptr, rm, rl)};
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_EQ(keys[2], keys[3]);
    EXPECT_EQ(keys[0] == keys[2], c.equal);
    // This result is the reference for the map-to-map comparison, which must return the same
    // number and not just the same sign.
    const int byInit = compareInternContent(nullptr, left, rm, rl);
    EXPECT_EQ(byInit == 0, c.equal);
    EXPECT_EQ(compareInternContent(nullptr, lm, ll, rm, rl), byInit);
    EXPECT_EQ(compareInternContent(nullptr, rm, rl, lm, ll), -compareInternContent(nullptr, lm, ll, rm, rl));
    EXPECT_EQ(compareInternContent(nullptr, left, right), -compareInternContent(nullptr, right, left));
    EXPECT_EQ(compareInternContent(nullptr, left, right) == 0, c.equal);
    // The bare values are keyed too, without the wrapping list or tuple, so the rule also holds at
    // the top level.
    EXPECT_EQ(getInternValueKey(nullptr, py(c.left).get()) == getInternValueKey(nullptr, py(c.right).get()), c.equal);
  }
}

TEST_F(InternContentTest, Refusals) {
  // 2**63 is one above the largest int64, while -2**63 in the next check is exactly the smallest
  // and must still be accepted.
  EXPECT_EQ(bareMessageOf<InputException>([&] { getInternValueKey(nullptr, py("2**63").get()); }),
            "Python integer is out of int64 range");
  EXPECT_NO_THROW(getInternValueKey(nullptr, py("-2**63").get()));
  EXPECT_EQ(bareMessageOf<InputException>([&] { getInternValueKey(nullptr, py("object()").get()); }),
            "Unsupported intern content Python type: object");
  // A stored field map whose extra pair has a string key.
  std::vector<std::byte> bytes(1);
  bytes[0] = std::byte{9};
  // The map is assembled by hand: one leading byte, the fixed value tables, here empty, then the
  // dictionary of extra pairs.
  const FixedValueTables& tables = objectFixedValueTables();
  const std::uint64_t tableBytes = tables.measure({});
  o_dict::Builder pairs;
  pairs.insertOrAssign(o_tuple_item::makeEmbeddedString("x"), o_tuple_item::makeInt(1));
  // The resize must come before any write through bytes.data(), because it may move the buffer.
  bytes.resize(1 + tableBytes + o_dict::measure(pairs));
  tables.write(bytes.data() + 1, {});
  o_dict::finishDictConstruction(bytes.data() + 1 + tableBytes, pairs);
  // Malformed stored data raises InternalException, whereas the unsupported Python values above
  // raise InputException.
  EXPECT_EQ(bareMessageOf<InternalException>(
                [&] { getInternContentKey(nullptr, bytes.data(), bytes.data() + bytes.size()); }),
            "Embedded object field map key is not an integer");
  // A table entry of a kind no content holds.
  std::vector<std::byte> listMap(1 + tables.measure(std::vector<XValue>{XValue(0, toInt(SC::KVL_LIST), 0)}) +
                                 o_dict::measure(o_dict::Builder()));
  // Same layout as above, but the tables now hold one entry and the dictionary is empty. The
  // buffer size and the dictionary's offset both come from measuring that same single entry.
  listMap[0] = std::byte{9};
  const std::vector<XValue> list{XValue(0, toInt(SC::KVL_LIST), 0)};
  tables.write(listMap.data() + 1, list);
  o_dict::finishDictConstruction(listMap.data() + 1 + tables.measure(list), o_dict::Builder());
  EXPECT_EQ(bareMessageOf<InternalException>(
                [&] { getInternContentKey(nullptr, listMap.data(), listMap.data() + listMap.size()); }),
            "Unsupported fixed intern content kind: KVL_LIST");
  // References need a memspace.
  Content ref;
  // The other contents in these tests hold no object references, which is why they can pass
  // nullptr as the first argument. This one cannot.
  ref.fixed = {XValue(0, toInt(SC::OBJECT_REF), 4096)};
  EXPECT_EQ(bareMessageOf<InputException>([&] { getInternContentKey(nullptr, stage(ref)); }),
            "Fixture is required for intern object references");
}

// A field stream is 5 bytes of token and key, 9 of string token and
// length, then the text: 1,048,576 bytes pass, one more fails.
TEST_F(InternContentTest, BudgetEdge) {
  for (const std::uint64_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    Content c;
    // The 14 bytes are the 5 and 9 named above. With extra 0 the text has 1,048,562 characters and
    // the stream exactly 1,048,576 bytes; with extra 1 it is one byte over.
    const std::string text(StreamBudget::kLimit - 14 + extra, 'x');
    c.staged.push_back({0, {SC::STRING_REF, str(text)}});
    ImmutableObjectInitializer& init = stage(c);
    if (extra == 0) {
      EXPECT_NO_THROW(getInternContentKey(nullptr, init));
    } else {
      EXPECT_EQ(bareMessageOf<InputException>([&] { getInternContentKey(nullptr, init); }),
                "Intern content stream size threshold exceeded; possible reference cycle");
    }
  }
  // Two fields each below the limit, together above it: keyed, and equal
  // contents compare equal (each field charges its own budget).
  Content big;
  // Each field streams 1,048,476 + 14 = 1,048,490 bytes, under the limit, while the two together
  // reach 2,096,980. A budget shared by the whole object would refuse this content.
  const std::string text(StreamBudget::kLimit - 100, 'y');
  for (std::uint32_t key : {0u, 1u}) {
    big.staged.push_back({key, {SC::STRING_REF, str(text)}});
  }
  ImmutableObjectInitializer& a = stage(big);
  ImmutableObjectInitializer& b = stage(big);
  std::vector<std::byte> bytes;
  const auto [map, limit] = write(b, bytes);
  EXPECT_EQ(getInternContentKey(nullptr, a), getInternContentKey(nullptr, map, limit));
  EXPECT_EQ(compareInternContent(nullptr, a, map, limit), 0);
}

TEST_F(InternContentTest, SelfContainingValueFailsInsteadOfOverflowing) {
  // The dictionary holds a list that holds the dictionary again, so walking it never reaches an
  // end. Each pass adds bytes to the stream, and the budget is what stops the walk.
  scope.exec("d = {}\nd['x'] = [d]");
  EXPECT_EQ(bareMessageOf<InputException>([&] { getInternValueKey(nullptr, py("d").get()); }),
            "Intern content stream size threshold exceeded; possible reference cycle");
}

// --- the randomized model ---

// A random value and its canonical text (sets and dicts sorted).
struct Gen {
  std::mt19937_64& rng;
  PyScope& scope;

  // With hashableOnly just ints and strings are drawn. Set members and dict keys need this: Python
  // would merge True with 1, while the model writes them as b1 and i1. The leading letter keeps
  // kinds apart, so the integer 5 and the string '5' differ.
  std::pair<shared_py_object, std::string> scalar(bool hashableOnly) {
    switch (rng() % (hashableOnly ? 2 : 6)) {
      case 0: {
        // Gives -2 to 4, and about one time in four adds 2^40, so negative values and values wider
        // than 32 bits both occur. The small range makes equal values frequent.
        const long long v = static_cast<long long>(rng() % 7) - 2 + (rng() % 4 == 0 ? (1LL << 40) : 0);
        return {shared_py_object(PyLong_FromLongLong(v)), "i" + std::to_string(v)};
      }
      case 1: {
        const std::string s(rng() % 4, static_cast<char>('a' + rng() % 3));
        return {shared_py_object(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))), "s" + s};
      }
      case 2: {
        const std::string s(rng() % 3, 'a');
        return {shared_py_object(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))), "y" + s};
      }
      case 3: {
        const bool b = rng() % 2;
        return {shared_py_object(PyBool_FromLong(b)), b ? "b1" : "b0"};
      }
      case 4: {
        const double d = (rng() % 3 == 0) ? -0.0 : static_cast<double>(rng() % 3) / 2;
        std::uint64_t bits;
        // The canonical text uses the bit pattern, because 0.0 and -0.0 compare equal as doubles
        // but must count as different contents.
        std::memcpy(&bits, &d, 8);
        return {shared_py_object(PyFloat_FromDouble(d)), "f" + std::to_string(bits)};
      }
      default:
        // The holder takes over a reference, so None needs a new one here.
        return {shared_py_object(Py_NewRef(Py_None)), "n"};
    }
  }

  std::pair<shared_py_object, std::string> value(int depth) {
    // From depth 2 on only scalars are drawn, which bounds the nesting. Above that, two picks in
    // five are scalars and one each is a sequence, a set or a dict.
    const unsigned pick = depth >= 2 ? 0 : rng() % 5;
    if (pick <= 1) return scalar(false);
    if (pick == 2) {  // list or tuple
      const std::size_t n = rng() % 4;
      std::vector<shared_py_object> items;
      std::string canon = "T[";
      for (std::size_t i = 0; i < n; ++i) {
        auto [v, c] = value(depth + 1);
        items.push_back(v);
        canon += c + ",";
      }
      // The choice of list or tuple is left out of the canonical text on purpose, as both must be
      // equal: [1, 'a'] and (1, 'a') are both T[i1,sa,].
      const bool list = rng() % 2;
      shared_py_object seq(list ? PyList_New(static_cast<Py_ssize_t>(n)) : PyTuple_New(static_cast<Py_ssize_t>(n)));
      for (std::size_t i = 0; i < n; ++i) {
        // The SET_ITEM macros steal a reference, and items keeps its own until the end of this
        // block, so each element needs an extra one.
        PyObject* item = Py_NewRef(items[i].get());
        if (list) PyList_SET_ITEM(seq.get(), static_cast<Py_ssize_t>(i), item);
        else PyTuple_SET_ITEM(seq.get(), static_cast<Py_ssize_t>(i), item);
      }
      return {seq, canon + "]"};
    }
    if (pick == 3) {  // set of ints and strs
      std::vector<std::string> canon;
      shared_py_object set(PySet_New(nullptr));
      for (std::size_t i = rng() % 4; i > 0; --i) {
        auto [v, c] = scalar(true);
        // Python would ignore the repeated member, so it must not enter the canonical text a
        // second time either.
        if (std::find(canon.begin(), canon.end(), c) != canon.end()) continue;
        PySet_Add(set.get(), v.get());
        canon.push_back(c);
      }
      // Sorting removes the insertion order: {2, 1} and {1, 2} both become S{i1,i2,}.
      std::sort(canon.begin(), canon.end());
      std::string text = "S{";
      for (const auto& c : canon) text += c + ",";
      return {set, text + "}"};
    }
    std::vector<std::pair<std::string, std::string>> canon;
    shared_py_object dict(PyDict_New());
    for (std::size_t i = rng() % 4; i > 0; --i) {
      auto [k, kc] = scalar(true);
      // A repeated key is skipped before its value is drawn. Otherwise PyDict_SetItem would
      // overwrite the earlier value while the canonical text listed both pairs.
      if (std::any_of(canon.begin(), canon.end(), [&](const auto& p) { return p.first == kc; })) continue;
      auto [v, vc] = value(depth + 1);
      PyDict_SetItem(dict.get(), k.get(), v.get());
      canon.emplace_back(kc, vc);
    }
    std::sort(canon.begin(), canon.end());
    std::string text = "D{";
    for (const auto& [k, v] : canon) text += k + ":" + v + ",";
    return {dict, text + "}"};
  }
};

// A random content: fixed integers and packed bools / None, Python values;
// keys from a small range (pos_vt) and a few far ones (index_vt).
struct RandomContent {
  Content content;
  // Two contents count as equal exactly when these texts match; the tests treat this as the truth
  // that keys and comparisons are checked against.
  std::string canon;
};

// All choices come from rng, so an engine in the same state yields the same content with newly
// built containers. The twin pairs in the test below depend on this.
RandomContent randomContent(std::mt19937_64& rng, PyScope& scope) {
  Gen gen{rng, scope};
  RandomContent result;
  result.content.classRef = 9 + static_cast<std::uint32_t>(rng() % 8 == 0);
  std::vector<std::string> fields;
  std::vector<std::uint32_t> used;
  // Draws again until the key is unused, since a repeated position would make the model ambiguous.
  // Nine keys are possible, 0 to 5 and 200 to 202, and at most three fields are drawn, so a free
  // one always remains.
  const auto freshKey = [&] {
    for (;;) {
      const std::uint32_t key =
          rng() % 5 == 0 ? 200 + static_cast<std::uint32_t>(rng() % 3) : static_cast<std::uint32_t>(rng() % 6);
      if (std::find(used.begin(), used.end(), key) == used.end()) {
        used.push_back(key);
        return key;
      }
    }
  };
  for (std::size_t n = rng() % 4; n > 0; --n) {
    const std::uint32_t key = freshKey();
    const unsigned kind = rng() % 4;
    if (kind == 0) {
      const std::uint64_t v = rng() % 3;
      result.content.fixed.emplace_back(key, toInt(SC::INT64), v);
      fields.push_back(std::to_string(key) + "=i" + std::to_string(v));
    } else if (kind == 1) {
      const unsigned slot = static_cast<unsigned>(rng() % 3);
      const unsigned code = static_cast<unsigned>(rng() % 3);
      // Slot 2 with code 1 gives 5 << 6 = 320, a present False in the third slot.
      result.content.fixed.emplace_back(key, toInt(SC::PACK_2), std::uint64_t{4u | code} << (3 * slot));
      // This is the same field key as in the pinned stream: key 2 and slot 1 give 0x80000081. The
      // same value in another slot is therefore a different field.
      const std::uint32_t fieldKey = 0x80000000u | (key << 6) | slot;
      fields.push_back(std::to_string(fieldKey) + "=" + (code == 0 ? "n" : code == 1 ? "b0" : "b1"));
    } else {
      auto [value, canon] = gen.value(1);
      SC sc = SC::KVL_TUPLE;
      if (PyUnicode_Check(value.get())) sc = SC::STRING_REF;
      else if (PyBytes_Check(value.get())) sc = SC::BYTES;
      else if (PyList_Check(value.get())) sc = SC::KVL_LIST;
      else if (PyAnySet_Check(value.get())) sc = SC::KVL_SET;
      else if (PyDict_Check(value.get())) sc = SC::KVL_DICT;
      else if (!PyTuple_Check(value.get())) {
        // A scalar goes in as a one-item tuple.
        shared_py_object tuple(PyTuple_Pack(1, value.get()));
        // An integer 3 becomes (3,) with the text T[i3,], which also matches a generated [3] or
        // (3,). It stays distinct from a fixed integer field, whose text is just i3.
        value = tuple;
        canon = "T[" + canon + ",]";
      }
      result.content.staged.push_back({key, {sc, value}});
      fields.push_back(std::to_string(key) + "=" + canon);
    }
  }
  // The order in which fields were drawn must not matter. A finished text looks like
  // O9{0=i1;2147483777=b0;}.
  std::sort(fields.begin(), fields.end());
  result.canon = "O" + std::to_string(result.content.classRef) + "{";
  for (const auto& f : fields) result.canon += f + ";";
  result.canon += "}";
  return result;
}

TEST_F(InternContentTest, RandomContentsAgreeWithACanonicalModel) {
  const unsigned rounds = test::roundCount(1);
  for (unsigned round = 0; round < rounds; ++round) {
    // The seed depends only on the round number, so a failing round can be repeated exactly.
    std::mt19937_64 rng(round * 31337 + 5);
    std::vector<RandomContent> contents;
    for (int i = 0; i < 120; ++i) contents.push_back(randomContent(rng, scope));
    // Equal-but-not-identical pairs: each content regenerated from its own
    // seed gives the same canonical text with new Python objects.
    for (int i = 0; i < 40; ++i) {
      std::mt19937_64 again(static_cast<std::uint64_t>(i) * 977 + round);
      // The engine is copied before either copy is used, so both start from the same state.
      // Independent draws rarely give large equal contents; these pairs guarantee equal ones.
      std::mt19937_64 twin = again;
      RandomContent a = randomContent(again, scope);
      RandomContent b = randomContent(twin, scope);
      ASSERT_EQ(a.canon, b.canon);
      contents.push_back(std::move(a));
      contents.push_back(std::move(b));
    }
    struct Shapes {
      ImmutableObjectInitializer* init;
      std::vector<std::byte> bytes;
      const std::byte* map;
      const std::byte* limit;
    };
    // Sized up front, so each map and limit points into a byte vector that stays in place for the
    // rest of the round.
    std::vector<Shapes> shapes(contents.size());
    for (std::size_t i = 0; i < contents.size(); ++i) {
      shapes[i].init = &stage(contents[i].content);
      const auto [map, limit] = write(*shapes[i].init, shapes[i].bytes);
      shapes[i].map = map;
      shapes[i].limit = limit;
      EXPECT_EQ(getInternContentKey(nullptr, *shapes[i].init), getInternContentKey(nullptr, map, limit))
          << contents[i].canon;
    }
    for (std::size_t i = 0; i < contents.size(); ++i) {
      for (std::size_t j = i; j < contents.size(); ++j) {
        // Neighbours are always compared, which covers every twin pair since twins were pushed
        // side by side. Of the other pairs, including a content with itself, about one in eight is
        // kept: 200 contents would otherwise give 20,100 pairs.
        if (j != i + 1 && rng() % 8 != 0) continue;
        SCOPED_TRACE(contents[i].canon + " vs " + contents[j].canon);
        const bool equal = contents[i].canon == contents[j].canon;
        const Shapes& a = shapes[i];
        const Shapes& b = shapes[j];
        EXPECT_EQ(getInternContentKey(nullptr, a.map, a.limit) == getInternContentKey(nullptr, b.map, b.limit), equal);
        // The forms are mixed here, an initializer against a written map. The checks below swap
        // the sides and then use two maps and two initializers, all of which must agree with this
        // result.
        const int ab = compareInternContent(nullptr, *a.init, b.map, b.limit);
        EXPECT_EQ(ab == 0, equal);
        EXPECT_EQ(compareInternContent(nullptr, *b.init, a.map, a.limit), -ab);
        const int maps = compareInternContent(nullptr, a.map, a.limit, b.map, b.limit);
        EXPECT_EQ(maps, ab);
        EXPECT_EQ(compareInternContent(nullptr, *a.init, *b.init), ab);
      }
    }
  }
}

}  // namespace
}  // namespace kvl::object_model

// getPyHash: the persisted hashes of sets and dicts. The golden values are
// part of the file format: never change them.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "bindings/python/MemoStandIns.hpp"
#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyScope.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/hash.hpp"
#include "object_model/enum/Enum.hpp"

namespace kvl::python {
namespace {

using test::bareMessageOf;
using test::PyScope;

// Stand-in for a fixture: a prefix name and its class records, read-only or
// not (the refusal is the fixture lock's).
class ScopeStandIn : public HashScope {
public:
  ScopeStandIn(std::string name, bool readOnly) : m_name(std::move(name)), m_readOnly(readOnly) {}
  PrefixName getPrefixName() const override { return m_name; }
  std::uint64_t tryGetExistingClassAddress(PyTypeObject* type) override {
    auto it = m_classes.find(type);
    return it == m_classes.end() ? 0 : it->second;
  }
  std::uint64_t getOrCreateClassAddress(PyTypeObject* type) override {
    if (m_readOnly) THROWF(InputException) << "Cannot modify read-only prefix: " << m_name;
    auto [it, added] = m_classes.try_emplace(type, 0x1000 + 0x40 * m_classes.size());
    return it->second;
  }
  // Stand-in for the enum factory: representation -> value of this prefix.
  PyObject* tryGetEnumValue(PyObject* repr) override {
    auto it = m_enumValues.find(repr);
    return it == m_enumValues.end() ? nullptr : Py_NewRef(it->second);
  }
  std::map<PyTypeObject*, std::uint64_t> m_classes;
  std::map<PyObject*, PyObject*> m_enumValues;

private:
  std::string m_name;
  bool m_readOnly;
};

const char* kSetup = R"(
import collections, datetime as dt, decimal, json
D = decimal.Decimal
def tz(hours, minutes=0): return dt.timezone(dt.timedelta(hours=hours, minutes=minutes))
)";

TEST(PyHash, GoldenValues) {
  PyScope py;
  py.exec(kSetup);
  ScopeStandIn scope("main", false);
  const struct {
    const char* expression;
    std::int64_t hash;
  } golden[] = {
      {"''", 0},
      {"'ab'", 7115271465109541368},
      {"b'ab'", 7115271465109541368},
      // Up to the first zero byte only.
      {"b'ab\\x00x'", 7115271465109541368},
      {"'ab\\x00y'", 7115271465109541368},
      {"'kovrel'", -5601767588160032000},
      {"'caf\\u00e9'", 6879836364603940138},
      {"(1, 2)", 3},
      {"(2, 1)", 3},
      {"(5, 5)", 0},
      {"()", 0},
      {"(('ab',), 'ab')", 0},
      {"0", 0},
      {"5", 5},
      {"2**61 - 2", (std::int64_t{1} << 61) - 2},
      {"True", 1},
      {"False", 0},
      // Numbers by Python's numeric hash: the modulus 2^61 - 1, and never -1.
      {"2**61 - 1", 0},
      {"2**64 - 1", 7},
      {"-1", -2},
      {"-5", -5},
      {"2**100", 1LL << 39},
      {"1.5", 1152921504606846977},
      {"D('1.5')", 1152921504606846977},
      {"-0.0", 0},
      // Dates and times by their words; aware ones by their UTC instant.
      {"dt.date(2024, 5, 17)", 0xfd0b1},
      {"dt.datetime(2024, 5, 17, 13, 45, 30, 123456)", 0x1fa162db5e1e240},
      {"dt.datetime(2024, 5, 17, 15, 45, 30, 123456, tz(2))", 0x7e858b6d787b00},
      {"dt.time(13, 45, 30, 123456)", 0xdb5e1e240},
      {"dt.time(13, 45, 30, 123456, tz(2))", 0xbb5e1e240},
      // Functions, classes and modules by their fully qualified names.
      {"json.dumps", -2220097129385376918},
      {"collections.OrderedDict", 220540076392645606},
      {"json", -1335648284649501440},
      {"None", 4238894112},
  };
  for (const auto& g : golden) {
    SCOPED_TRACE(g.expression);
    shared_py_object value = py.eval(g.expression);
    EXPECT_EQ(getPyHash(scope, value.get()), g.hash);
    shared_py_object asLong(getPyHashAsLong(scope, value.get()));
    EXPECT_EQ(PyLong_AsLongLong(asLong.get()), g.hash);
  }
}

// Values that Python holds equal must find one another in a persisted set or
// dict, whatever their kinds.
TEST(PyHash, EqualValuesHashAlike) {
  PyScope py;
  py.exec(kSetup);
  ScopeStandIn scope("main", false);
  const char* groups[] = {
      "[1, 1.0, True, D(1), D('1.000')]",
      "[0, 0.0, -0.0, False, D(0), D('-0')]",
      "[1.5, D('1.5')]",
      "[-3, -3.0, D(-3)]",
      "[2**70, float(2**70), D(2**70)]",
      "[2**64 - 1, D(2**64 - 1)]",
      "[-2**63, float(-2**63), D(-2**63)]",
      "[0.1, D(0.1)]",
      "[(1, 'a'), (True, 'a'), (1.0, 'a')]",
      "[dt.datetime(2024, 5, 17, 12, tzinfo=dt.timezone.utc), dt.datetime(2024, 5, 17, 17, 30, tzinfo=tz(5, 30))]",
      "[dt.time(12, tzinfo=dt.timezone.utc), dt.time(10, tzinfo=tz(-2))]",
  };
  for (const char* group : groups) {
    SCOPED_TRACE(group);
    shared_py_object values = py.eval(group);
    const Py_ssize_t n = PyList_GET_SIZE(values.get());
    const std::int64_t first = getPyHash(scope, PyList_GET_ITEM(values.get(), 0));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* value = PyList_GET_ITEM(values.get(), i);
      ASSERT_EQ(PyObject_RichCompareBool(value, PyList_GET_ITEM(values.get(), 0), Py_EQ), 1);
      EXPECT_EQ(getPyHash(scope, value), first) << i;
    }
  }
  // Bytes and str of one text, which Python does not hold equal, hash alike
  // by design (the Part's string hash).
  EXPECT_EQ(getPyHash(scope, py.eval("'text'").get()), getPyHash(scope, py.eval("b'text'").get()));
}

TEST(PyHash, Refusals) {
  PyScope py;
  py.exec(kSetup);
  ScopeStandIn scope("main", false);
  const struct {
    const char* expression;
    const char* message;
  } refused[] = {
      {"float('nan')", "Unable to hash NaN"},
      {"D('NaN')", "Unable to hash NaN"},
      {"D('sNaN')", "Unable to hash NaN"},
      {"(1, float('nan'))", "Unable to hash NaN"},
      {"frozenset()", "Type unsupported by kovrel: frozenset"},
      {"(1, frozenset())", "Type unsupported by kovrel: frozenset"},
      {"lambda: 0", "Lambda functions are not allowed as CALLABLE members"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.expression);
    shared_py_object value = py.eval(r.expression);
    EXPECT_EQ(bareMessageOf<InputException>([&] { getPyHash(scope, value.get()); }), r.message);
    EXPECT_FALSE(PyErr_Occurred());
  }
  // Unhashable values: -1 with the interpreter's TypeError pending, also
  // inside a tuple.
  for (const char* expression : {"[1]", "(1, [2])", "{}"}) {
    SCOPED_TRACE(expression);
    shared_py_object value = py.eval(expression);
    EXPECT_EQ(getPyHash(scope, value.get()), -1);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
    PyErr_Clear();
    EXPECT_EQ(getPyHashAsLong(scope, value.get()), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
    PyErr_Clear();
  }
}

TEST(PyHash, MemoClassesByTheirClassRecord) {
  PyScope py;
  test::installMemoStandIns();
  PyTypeManager& manager = PyTypeManager::get();
  shared_py_object open = test::makeStandInType("shop.Open", &test::standin::mutableMemoDealloc);
  shared_py_object scoped = test::makeStandInType("shop.Scoped", &test::standin::mutableMemoDealloc);
  auto* openType = reinterpret_cast<PyTypeObject*>(open.get());
  auto* scopedType = reinterpret_cast<PyTypeObject*>(scoped.get());
  manager.addMemoType(openType, nullptr, {});
  MemoTypeDecoration decoration;
  decoration.m_prefixName = "other";
  manager.addMemoType(scopedType, nullptr, std::move(decoration));

  ScopeStandIn readOnly("main", true);
  EXPECT_EQ(bareMessageOf<InputException>([&] { getPyHash(readOnly, open.get()); }),
            "Cannot modify read-only prefix: main");
  readOnly.m_classes[openType] = 0x2040;
  EXPECT_EQ(getPyHash(readOnly, open.get()), 0x2040);

  ScopeStandIn writable("main", false);
  EXPECT_EQ(getPyHash(writable, open.get()), 0x1000);
  EXPECT_EQ(getPyHash(writable, open.get()), 0x1000);
  EXPECT_EQ(bareMessageOf<InputException>([&] { getPyHash(writable, scoped.get()); }),
            "Unable to access scoped type from a different prefix: shop.Scoped");
  // In its own prefix the scoped class is created there (names compare as
  // prefix names: leading separators do not count).
  ScopeStandIn own("/other", false);
  EXPECT_EQ(getPyHash(own, scoped.get()), 0x1000);
}

TEST(PyHash, LookupKeysResolveEnumRepresentationsInThePrefix) {
  PyScope py;
  PyTypeManager& manager = PyTypeManager::get();
  // Stand-in for kovrel.EnumValueRepr (built with the enums).
  shared_py_object reprType = test::makeStandInType("kovrel.EnumValueRepr", &test::standin::freeInstance);
  manager.registerType(TypeId::KVL_ENUM_VALUE_REPR, reinterpret_cast<PyTypeObject*>(reprType.get()));
  shared_py_object known(PyObject_CallNoArgs(reprType.get()));
  shared_py_object unknown(PyObject_CallNoArgs(reprType.get()));
  // The prefix's value of the representation (a str stands in for it).
  shared_py_object value = py.eval("'red'");
  ScopeStandIn scope("main", false);
  scope.m_enumValues[known.get()] = value.get();

  auto found = getPyHashAndKey(scope, known.get());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second.get(), value.get());
  EXPECT_EQ(found->first, getPyHash(scope, value.get()));
  EXPECT_FALSE(getPyHashAndKey(scope, unknown.get()));

  shared_py_object pair = py.eval("(1, 2)");
  auto plain = getPyHashAndKey(scope, pair.get());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->first, 3);
  EXPECT_EQ(plain->second.get(), pair.get());
}

// Enum values and their reprs hash by their whole text (a zero byte
// included, unlike str), alike for the two kinds.
TEST(PyHash, EnumValuesAndReprsHashByTheirText) {
  PyScope py;
  PyTypeManager& manager = PyTypeManager::get();
  shared_py_object valueType = test::makeStandInType("kovrel.EnumValue", &test::standin::freeInstance);
  shared_py_object reprType = test::makeStandInType("kovrel.EnumValueRepr", &test::standin::freeInstance);
  manager.registerType(TypeId::KVL_ENUM_VALUE, reinterpret_cast<PyTypeObject*>(valueType.get()));
  manager.registerType(TypeId::KVL_ENUM_VALUE_REPR, reinterpret_cast<PyTypeObject*>(reprType.get()));
  static std::map<PyObject*, std::string> texts;
  const object_model::EnumLangServices saved = object_model::getEnumLangServices();
  object_model::EnumLangServices services = saved;
  services.getEnumValue = [](PyObject* object) { return object_model::EnumValue{{}, 1, 2, texts.at(object)}; };
  services.getEnumValueRepr = [](PyObject* object) { return object_model::EnumValueRepr{nullptr, texts.at(object)}; };
  object_model::setEnumLangServices(services);
  ScopeStandIn scope("main", true);
  for (const std::string& text : {std::string("RED"), std::string(""), std::string("a\0b", 3), std::string(300, 'x')}) {
    shared_py_object value(PyObject_CallNoArgs(valueType.get()));
    shared_py_object repr(PyObject_CallNoArgs(reprType.get()));
    texts[value.get()] = text;
    texts[repr.get()] = text;
    const auto expected = static_cast<std::int64_t>(murmurHash64A(text.data(), text.size(), 0));
    EXPECT_EQ(getPyHash(scope, value.get()), expected) << text;
    EXPECT_EQ(getPyHash(scope, repr.get()), expected) << text;
    texts.clear();
  }
  // Without a zero byte, the hash of the str of the same text.
  shared_py_object red(PyObject_CallNoArgs(valueType.get()));
  texts[red.get()] = "RED";
  EXPECT_EQ(getPyHash(scope, red.get()), getPyHash(scope, py.eval("'RED'").get()));
  texts.clear();
  object_model::setEnumLangServices(saved);
}

}  // namespace
}  // namespace kvl::python

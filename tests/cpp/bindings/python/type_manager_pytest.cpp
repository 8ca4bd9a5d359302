// PyTypeManager: type ids of values, memo types known by their deallocators,
// the memo base type, enum names, plain-value extraction and close.
#include <gtest/gtest.h>

#include <string>

#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/MemoStandIns.hpp"
#include "bindings/python/PyScope.hpp"
#include "core/utils/Exception.hpp"

namespace kvl::python {
namespace {

using test::bareMessageOf;
using test::PyScope;

// Run in the namespace of the OfValues test, whose tables name these definitions. MyInt,
// MyDateTime and Color.RED are there because an isinstance check would accept them, while the
// manager goes by the exact type. WithMeta is a class whose own type is Meta instead of type.
const char* kValues = R"(
import datetime, decimal, enum, sys
class Plain: pass
def function(): pass
class MyDateTime(datetime.datetime): pass
class MyInt(int): pass
class Color(enum.IntEnum):
    RED = 1
class Meta(type): pass
class WithMeta(metaclass=Meta): pass
tz = datetime.timezone.utc
)";

TEST(TypeIds, OfValues) {
  PyScope py;
  py.exec(kValues);
  PyTypeManager& manager = PyTypeManager::get();
  // An id can depend on more than the type: a datetime or time with a tzinfo gets the _TZ id, one
  // without gets the plain id. An int is INTEGER whatever its size, and True is BOOLEAN although
  // bool derives from int. Classes, functions and modules share FUNCTION.
  const struct {
    const char* expression;
    TypeId id;
  } supported[] = {
      {"None", TypeId::NONE},
      {"True", TypeId::BOOLEAN},
      {"1", TypeId::INTEGER},
      {"2**100", TypeId::INTEGER},
      {"1.0", TypeId::FLOAT},
      {"'text'", TypeId::STRING},
      {"[]", TypeId::LIST},
      {"{}", TypeId::DICT},
      {"set()", TypeId::SET},
      {"datetime.datetime(2024, 1, 2, 3, 4)", TypeId::DATETIME},
      {"datetime.datetime(2024, 1, 2, tzinfo=tz)", TypeId::DATETIME_TZ},
      {"datetime.date(2024, 1, 2)", TypeId::DATE},
      {"datetime.time(3, 4)", TypeId::TIME},
      {"datetime.time(3, 4, tzinfo=tz)", TypeId::TIME_TZ},
      {"(1, 2)", TypeId::TUPLE},
      {"b'x'", TypeId::BYTES},
      {"decimal.Decimal('1.5')", TypeId::DECIMAL},
      {"Plain", TypeId::FUNCTION},
      {"function", TypeId::FUNCTION},
      {"lambda: 0", TypeId::FUNCTION},
      {"sys", TypeId::FUNCTION},
  };
  for (const auto& c : supported) {
    SCOPED_TRACE(c.expression);
    shared_py_object value = py.eval(c.expression);
    EXPECT_EQ(manager.getTypeId(value.get()), c.id);
    // The try variant must agree with the throwing one on supported values. They part only in how
    // they refuse: an empty result here, an InputException there.
    EXPECT_EQ(manager.tryGetTypeId(value.get()), c.id);
  }
  // The cast chooses the overload that classifies a value. getTypeId also takes a PyTypeObject*,
  // so a bare nullptr would be ambiguous.
  EXPECT_EQ(manager.getTypeId(static_cast<PyObject*>(nullptr)), TypeId::NULL_OBJECT);
  EXPECT_EQ(bindings::toInt(TypeId::NULL_OBJECT), 0xFFFF);

  // Subclasses of built-in types, other metaclasses and callables that are
  // not plain functions are unsupported.
  const struct {
    const char* expression;
    const char* typeName;
  } unsupported[] = {
      {"MyDateTime(2024, 1, 2)", "MyDateTime"},
      {"MyInt(3)", "MyInt"},
      {"Color.RED", "Color"},
      {"WithMeta", "Meta"},
      {"Plain().__init__", "method-wrapper"},
      {"sys.stdout.write", "builtin_function_or_method"},
      {"len", "builtin_function_or_method"},
      {"frozenset()", "frozenset"},
      {"bytearray()", "bytearray"},
  };
  for (const auto& c : unsupported) {
    SCOPED_TRACE(c.expression);
    shared_py_object value = py.eval(c.expression);
    // Asked before the throwing variant, this shows that an unsupported value can be probed
    // without exception handling.
    EXPECT_FALSE(manager.tryGetTypeId(value.get()));
    EXPECT_EQ(bareMessageOf<InputException>([&] { manager.getTypeId(value.get()); }),
              std::string("Type unsupported by kovrel: ") + c.typeName);
  }
  // Builds a class with one method, makes an instance and returns the bound method, whose type is
  // "method". A plain function is accepted as FUNCTION, but one bound to an instance is not.
  shared_py_object method = py.eval("(lambda o: o.m)(type('K', (), {'m': lambda self: 0})())");
  EXPECT_EQ(bareMessageOf<InputException>([&] { manager.getTypeId(method.get()); }),
            "Type unsupported by kovrel: method");
}

TEST(TypeIds, RegisteredTypesAndSimpleIds) {
  PyScope py;
  PyTypeManager& manager = PyTypeManager::get();
  shared_py_object functionType(manager.getPyType(TypeId::FUNCTION));
  // The mapping is not one to one. Several kinds of value classify as FUNCTION, but the way back
  // from the id gives a single type, the module type.
  EXPECT_EQ(functionType.get(), reinterpret_cast<PyObject*>(&PyModule_Type));
  // An id with no registered type yields None, not a null pointer, so the result can be handed to
  // Python as it is.
  shared_py_object unused(manager.getPyType(static_cast<TypeId>(16)));
  EXPECT_EQ(unused.get(), Py_None);
  shared_py_object integer(manager.getPyType(TypeId::INTEGER));
  EXPECT_EQ(integer.get(), reinterpret_cast<PyObject*>(&PyLong_Type));
  // Types classify as the kind of their instances.
  EXPECT_EQ(manager.getTypeId(&PyBool_Type), TypeId::BOOLEAN);
  // The overload for types says what an instance would be. PyModule_Type gives FUNCTION because
  // modules do; PyFrozenSet_Type is refused just as a frozenset value is.
  EXPECT_EQ(manager.getTypeId(&PyModule_Type), TypeId::FUNCTION);
  EXPECT_EQ(bareMessageOf<InputException>([&] { manager.getTypeId(&PyFrozenSet_Type); }),
            "Type unsupported by kovrel: frozenset");

  // Walks ids 0 to 121 and expects exactly twelve simple ones: 0 to 3, 7 to 11 and 17 to 19. A new
  // id in this range that counts as simple has to be added to the condition. The streamed id names
  // the culprit when a check fails.
  for (int id = 0; id < 122; ++id) {
    const bool simple = (id <= 3) || (id >= 7 && id <= 11) || (id >= 17 && id <= 19);
    EXPECT_EQ(manager.isSimplePyType(static_cast<TypeId>(id)), simple) << id;
  }
  EXPECT_FALSE(manager.isSimplePyType(TypeId::NULL_OBJECT));

  // Codes 0, 1 and 2 stand for None, False and True, and each call returns a new reference for the
  // wrapper to release. Code 3 is the first one outside the range and is refused.
  shared_py_object none(manager.getLangConstant(0));
  shared_py_object no(manager.getLangConstant(1));
  shared_py_object yes(manager.getLangConstant(2));
  EXPECT_EQ(none.get(), Py_None);
  EXPECT_EQ(no.get(), Py_False);
  EXPECT_EQ(yes.get(), Py_True);
  EXPECT_EQ(bareMessageOf<InputException>([&] { manager.getLangConstant(3); }), "Invalid value code: 3");
}

TEST(TypeIds, MemoTypesByDeallocatorAndTheMemoBase) {
  PyScope py;
  PyTypeManager& manager = PyTypeManager::get();
  test::installMemoStandIns();
  shared_py_object mutableType = test::makeStandInType("app.Note", &test::standin::mutableMemoDealloc);
  shared_py_object immutableType = test::makeStandInType("app.Point", &test::standin::immutableMemoDealloc);
  shared_py_object viewType = test::makeStandInType("app.PointView", &test::standin::embeddedViewDealloc);
  shared_py_object note(PyObject_CallNoArgs(mutableType.get()));
  shared_py_object point(PyObject_CallNoArgs(immutableType.get()));
  shared_py_object view(PyObject_CallNoArgs(viewType.get()));
  // Stops the test here if an instance could not be made, since the checks below pass these
  // pointers on to the manager.
  ASSERT_TRUE(note && point && view);
  // Passed as an object, a memo class is itself the value being classified, hence MEMO_TYPE.
  // Mutable and immutable classes are not told apart at this level, only their instances are.
  EXPECT_EQ(manager.getTypeId(mutableType.get()), TypeId::MEMO_TYPE);
  EXPECT_EQ(manager.getTypeId(immutableType.get()), TypeId::MEMO_TYPE);
  EXPECT_EQ(manager.getTypeId(note.get()), TypeId::MEMO_OBJECT);
  EXPECT_EQ(manager.getTypeId(point.get()), TypeId::MEMO_IMMUTABLE_OBJECT);
  // A view and a standalone immutable object share one id. Code that must treat them differently
  // needs another test, such as PyToolkit::isEmbeddedObject.
  EXPECT_EQ(manager.getTypeId(view.get()), TypeId::MEMO_IMMUTABLE_OBJECT);
  // A view type is no memo class: as a value it is a plain class.
  EXPECT_EQ(manager.getTypeId(viewType.get()), TypeId::FUNCTION);
  // The same pointer as in the MEMO_TYPE check, but cast to PyTypeObject*. That selects the other
  // overload, which answers for the instances, so the static type of the argument decides the
  // result.
  EXPECT_EQ(manager.getTypeId(reinterpret_cast<PyTypeObject*>(mutableType.get())), TypeId::MEMO_OBJECT);
  EXPECT_EQ(manager.getTypeId(reinterpret_cast<PyTypeObject*>(viewType.get())), TypeId::MEMO_IMMUTABLE_OBJECT);

  // The memo base: unknown until a type registers with its type id.
  EXPECT_EQ(bareMessageOf<InternalException>([&] { manager.getMemoBaseType(); }), "MemoBase type not found");
  shared_py_object base = test::makeStandInType("kovrel.MemoBase", &test::standin::mutableMemoDealloc);
  auto* baseType = reinterpret_cast<PyTypeObject*>(base.get());
  // Taken before registration, so that the final check counts exactly the references that the
  // manager and the two lookups below add.
  const Py_ssize_t count = Py_REFCNT(base.get());
  manager.addMemoType(baseType, PyTypeManager::retainString("larvik-ateliers/kovrel/MemoBase"), {});
  // getMemoBaseType hands out a new reference, and the wrapper releases it. A caller that keeps
  // the raw pointer has to release it too.
  shared_py_object found(reinterpret_cast<PyObject*>(manager.getMemoBaseType()));
  EXPECT_EQ(found.get(), base.get());
  EXPECT_TRUE(manager.isMemoBaseType(baseType));
  // MEMO_OBJECT has no fixed built-in type, so the lookup by id answers with the registered memo
  // base.
  shared_py_object memoObjectType(manager.getPyType(TypeId::MEMO_OBJECT));
  EXPECT_EQ(memoObjectType.get(), base.get());
  // Held by the name map (two variants) and the type-id map, plus the two
  // new references taken above.
  EXPECT_EQ(Py_REFCNT(base.get()), count + 5);
}

TEST(MemoTypes, NameVariantsDecorationsAndClose) {
  PyScope py;
  PyTypeManager& manager = PyTypeManager::get();
  test::installMemoStandIns();
  shared_py_object lib = test::makeStandInType("lib.Order", &test::standin::mutableMemoDealloc);
  shared_py_object script = test::makeStandInType("__main__.Task", &test::standin::mutableMemoDealloc);
  auto* libType = reinterpret_cast<PyTypeObject*>(lib.get());
  auto* scriptType = reinterpret_cast<PyTypeObject*>(script.get());

  MemoTypeDecoration decoration;
  decoration.m_flags = MemoTypeDecoration::kNoDefaultTags | MemoTypeDecoration::kIntern;
  decoration.m_cachedPrefixUUID = 77;
  // The type registers under its explicit id and under a variant built from its name. Moving the
  // decoration leaves the local unfit for reading, so the later checks ask the manager.
  manager.addMemoType(libType, PyTypeManager::retainString("shop/Order"), std::move(decoration));
  MemoTypeDecoration fromScript;
  fromScript.m_pyFile = PyTypeManager::retainString("/home/u/jobs/run_tasks.py");
  // With a null type id only the name variant is registered. The source file in the decoration
  // supplies the module part: "/home/u/jobs/run_tasks.py" gives "run_tasks".
  manager.addMemoType(scriptType, nullptr, std::move(fromScript));

  EXPECT_EQ(manager.findMemoType("shop/Order"), libType);
  // Variant 1 is made of tp_name (of a heap type built from slots, its
  // full dotted name) and the module.
  EXPECT_EQ(manager.findMemoType("cls:lib.Order.pkg:lib"), libType);
  // A class of the main program is named by its source file.
  EXPECT_EQ(manager.findMemoType("cls:__main__.Task.pkg:run_tasks"), scriptType);
  // "__main__" names whichever script is running, so it would not identify the class across
  // programs. That spelling is not registered at all.
  EXPECT_EQ(manager.findMemoType("cls:__main__.Task.pkg:__main__"), nullptr);
  int visits = 0;
  manager.forAllMemoTypes([&](PyTypeObject* type) { visits += type == libType; });
  // The walk goes over registered names, not distinct types. libType is visited once for
  // "shop/Order" and once for "cls:lib.Order.pkg:lib", so a visitor has to tolerate repeats.
  EXPECT_EQ(visits, 2);

  EXPECT_EQ(manager.getMemoTypeDecoration(libType).m_flags, 0x11u);
  shared_py_object plain = py.eval("type('Plain', (), {})");
  // The direct accessor throws for a type that was not registered, where
  // PyToolkit::getMemoTypeFlags answers 0 for one.
  EXPECT_EQ(bareMessageOf<InputException>([&] { manager.getMemoTypeDecoration(plain.get()); }),
            "Not a registered memo type: Plain");

  // close: cached prefix UUIDs and view types are rebuilt for the next
  // workspace; the types stay registered.
  int made = 0;
  // Counts its calls, which shows whether a view type came from the cache. steal gives up the
  // wrapper's reference, so the caller of the factory receives one it owns.
  auto factory = [&](std::uint64_t) {
    ++made;
    return reinterpret_cast<PyTypeObject*>(
        test::makeStandInType("app.Shadow", &test::standin::embeddedViewDealloc).steal());
  };
  PyTypeObject* shadow = manager.getEmbeddedViewType(1, factory);
  // The second request for key 1 returns the same type without running the factory, so made stays
  // at 1.
  EXPECT_EQ(manager.getEmbeddedViewType(1, factory), shadow);
  EXPECT_EQ(made, 1);
  // A factory may decline by returning null. The null is passed on to the caller and does not
  // raise.
  EXPECT_EQ(manager.getEmbeddedViewType(2, [](std::uint64_t) -> PyTypeObject* { return nullptr; }), nullptr);
  manager.close();
  // Only the cached value is reset; the decoration itself is still there, or this accessor would
  // throw.
  EXPECT_FALSE(manager.getMemoTypeDecoration(libType).m_cachedPrefixUUID);
  EXPECT_EQ(manager.findMemoType("shop/Order"), libType);
  // close emptied the view cache, so key 1 runs the factory again and made reaches 2. The shadow
  // pointer belongs to the time before close and is not compared any more.
  manager.getEmbeddedViewType(1, factory);
  EXPECT_EQ(made, 2);
}

TEST(Enums, AVariantIsRegisteredOnce) {
  PyScope py;
  PyTypeManager& manager = PyTypeManager::get();
  shared_py_object first = py.eval("object()");
  shared_py_object second = py.eval("object()");
  const Py_ssize_t firstCount = Py_REFCNT(first.get());
  const Py_ssize_t secondCount = Py_REFCNT(second.get());
  // Up to four optional name variants are given, and empty ones are skipped. Each name stored
  // holds its own reference to the enum, so two names raise the count by two.
  manager.addEnum(first.get(), {std::string("shop/Color"), std::string("Color.shop"), std::nullopt, std::nullopt});
  EXPECT_EQ(Py_REFCNT(first.get()), firstCount + 2);
  // Shares one variant with the first: refused there, the variants before it
  // stay registered.
  EXPECT_EQ(bareMessageOf<InputException>([&] {
              manager.addEnum(second.get(), {std::nullopt, std::string("Shade.shop"), std::string("Color.shop"),
                                             std::string("never")});
            }),
            "Enum with name 'Color.shop' already exists");
  // Variants are stored one after another without rollback. "Shade.shop" went in and holds the one
  // extra reference, "Color.shop" clashed, and "never" was not reached, as the last lookup
  // confirms.
  EXPECT_EQ(Py_REFCNT(second.get()), secondCount + 1);
  shared_py_object found(manager.tryFindEnum({std::nullopt, std::string("Shade.shop"), std::nullopt, std::nullopt}));
  EXPECT_EQ(found.get(), second.get());
  // Variants are tried in order and the first hit wins. "x" is unknown and "Color.shop" finds the
  // first enum, so "Shade.shop", which would lead to the second, does not matter.
  shared_py_object firstFound(manager.tryFindEnum({std::string("x"), std::string("Color.shop"), std::nullopt,
                                                   std::string("Shade.shop")}));
  EXPECT_EQ(firstFound.get(), first.get());
  // An unknown enum gives a null pointer and no exception, so callers must check before using the
  // result.
  EXPECT_EQ(manager.tryFindEnum({std::string("never"), std::nullopt, std::nullopt, std::nullopt}), nullptr);
}

TEST(Extraction, PlainValues) {
  PyScope py;
  PyTypeManager& manager = PyTypeManager::get();
  shared_py_object bytes = py.eval("b'ab\\x00c'");
  auto [data, size] = manager.extractBytes(bytes.get());
  // The length is given explicitly on both sides because the data holds a zero byte. Read as a C
  // string it would end after "ab", and the loss of the last two bytes would go unseen.
  EXPECT_EQ(std::string(data, size), std::string("ab\0c", 4));
  shared_py_object text = py.eval("'na\\u00efve'");
  // The result is UTF-8, so the single character U+00EF becomes the two bytes c3 af.
  EXPECT_EQ(manager.extractString(text.get()), "na\xc3\xafve");
  shared_py_object big = py.eval("-2**40");
  // A magnitude of 2 to the 40th does not fit in 32 bits, so narrowing anywhere on the way would
  // show up here.
  EXPECT_EQ(manager.extractInt64(big.get()), -(std::int64_t{1} << 40));
  shared_py_object yes = py.eval("True");
  // Extraction is more lenient than classification: True has the id BOOLEAN, yet it is accepted as
  // an integer because bool derives from int.
  EXPECT_EQ(manager.extractInt64(yes.get()), 1);
  shared_py_object top = py.eval("2**64 - 1");
  // The largest value that fits. It has the same bits as the error result checked at the end of
  // this test, which is why the error indicator is examined next.
  EXPECT_EQ(manager.extractUInt64(top.get()), ~std::uint64_t{0});
  EXPECT_FALSE(PyErr_Occurred());

  shared_py_object number = py.eval("1.5");
  // A lone surrogate is a valid Python string but has no UTF-8 form, so extraction fails in the
  // encoder and not at the type check.
  shared_py_object surrogate = py.eval("'\\ud800'");
  EXPECT_EQ(bareMessageOf<InputException>([&] { manager.extractBytes(number.get()); }),
            "Expected a bytes object, got float");
  EXPECT_EQ(bareMessageOf<InputException>([&] { manager.extractString(bytes.get()); }),
            "Expected a string object, got bytes");
  EXPECT_EQ(bareMessageOf<InputException>([&] { manager.extractString(surrogate.get()); }),
            "Unable to encode Python string as UTF-8");
  // The encoder raised a Python error of its own for the surrogate; it must have been cleared when
  // the InputException was made.
  EXPECT_FALSE(PyErr_Occurred());
  EXPECT_EQ(bareMessageOf<InputException>([&] { manager.extractInt64(text.get()); }),
            "Expected an integer object, got str");
  EXPECT_EQ(bareMessageOf<InputException>([&] { manager.extractUInt64(number.get()); }),
            "Unable to convert object of type float to UInt64");
  // Dates, times and Decimals: their words, or their refusals.
  shared_py_object day = py.eval("__import__('datetime').date(2024, 5, 17)");
  EXPECT_EQ(manager.extractUInt64(day.get()), 0xfd0b1u);
  shared_py_object price = py.eval("__import__('decimal').Decimal('1.23')");
  // The word combines the digits 123 with the number of decimals, 2, shifted left by 57 bits. The
  // shift binds tighter than the bitwise or, so no parentheses are needed.
  EXPECT_EQ(manager.extractUInt64(price.get()), 123 | std::uint64_t{2} << 57);
  shared_py_object nan = py.eval("__import__('decimal').Decimal('NaN')");
  EXPECT_EQ(bareMessageOf<InputException>([&] { manager.extractUInt64(nan.get()); }),
            "Unable to store a Decimal that is not a finite number");

  // Out of range: the interpreter's OverflowError, left for the entry point.
  shared_py_object negative = py.eval("-1");
  // No C++ exception here: the result is all ones, just as for the valid 2**64 - 1 above. Only the
  // pending OverflowError tells the two apart, so a caller must check the indicator before
  // trusting this value.
  EXPECT_EQ(manager.extractUInt64(negative.get()), ~std::uint64_t{0});
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_OverflowError));
  // The error was left pending on purpose by the call above, so the test removes it before the
  // scope ends.
  PyErr_Clear();
}

// Runs without a PyScope, since copying a C string involves no Python objects. The source is
// changed after the call, so a retained pointer into text would read "Xhadow".
TEST(Strings, RetainedStringsAreCopies) {
  std::string text = "Shadow";
  const char* retained = PyTypeManager::retainString(text.c_str());
  text[0] = 'X';
  EXPECT_STREQ(retained, "Shadow");
  // Null in gives null out, so an optional name can be passed through without a check.
  EXPECT_EQ(PyTypeManager::retainString(static_cast<const char*>(nullptr)), nullptr);
}

}  // namespace
}  // namespace kvl::python

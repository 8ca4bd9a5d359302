// Decimals as 64-bit words: the layout, exact round trips, truncation past
// 17 digits, positive exponents, refusals, and the numeric hash, checked
// against Python's decimal module over random values.
#include <gtest/gtest.h>

#include <string>

#include "bindings/python/types/DecimalWord.hpp"
#include "bindings/python/types/WordTestFixture.hpp"

namespace kvl::python {
namespace {

using test::PyRef;

class DecimalWordTest : public test::WordTest {
protected:
  // The word of a value and the repr of the value read back from it.
  std::pair<std::uint64_t, std::string> roundTrip(PyObject* value) {
    const std::uint64_t word = pyDecimalToUint64(value);
    PyRef back(uint64ToPyDecimal(word));
    EXPECT_TRUE(back);
    return {word, back ? repr(back.get()) : ""};
  }
};

TEST_F(DecimalWordTest, LayoutAndExactForms) {
  struct Case {
    const char* value;
    std::uint64_t word;     // digits 0-56, magnitude 57-62, sign 63
    const char* read_back;  // repr of the value read back
  };
  const Case cases[] = {
      {"Decimal('1.23')", 123 | 2ull << 57, "Decimal('1.23')"},
      {"Decimal('-0.5')", 5 | 1ull << 57 | 1ull << 63, "Decimal('-0.5')"},
      {"Decimal(0)", 0, "Decimal('0')"},
      {"Decimal('1.00')", 100 | 2ull << 57, "Decimal('1.00')"},  // the exact form is kept
      {"Decimal('0.000')", 3ull << 57, "Decimal('0.000')"},
      {"Decimal('-0')", 1ull << 63, "Decimal('-0')"},
      {"Decimal('99999999999999999E-63')", 99'999'999'999'999'999ull | 63ull << 57,
       "Decimal('9.9999999999999999E-47')"},
      // Digits beyond the 17th dropped without rounding; the exponent moves.
      {"Decimal('12345678901234567899E-18')", 12'345'678'901'234'567ull | 15ull << 57, "Decimal('12.345678901234567')"},
      {"Decimal('-1.99999999999999999999')", 19'999'999'999'999'999ull | 16ull << 57 | 1ull << 63,
       "Decimal('-1.9999999999999999')"},
      // Positive exponents folded into the digits while they fit 17.
      {"Decimal('1E+3')", 1000, "Decimal('1000')"},
      {"Decimal(1000).normalize()", 1000, "Decimal('1000')"},
      {"Decimal('12E+15')", 12'000'000'000'000'000ull, "Decimal('12000000000000000')"},
      {"Decimal('-7E+16')", 70'000'000'000'000'000ull | 1ull << 63, "Decimal('-70000000000000000')"},
      {"Decimal('0E+30')", 0, "Decimal('0')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    PyRef value = eval(c.value);
    ASSERT_TRUE(value);
    const auto [word, back] = roundTrip(value.get());
    EXPECT_EQ(c.word, word) << std::hex << word;
    EXPECT_EQ(c.read_back, back);
  }
}

TEST_F(DecimalWordTest, RefusalsAndTheirTexts) {
  struct Case {
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {"Decimal('12345678901234567890')", "Decimal out of range."},  // 20 digits, exponent 0
      {"Decimal('1E-64')", "Decimal out of range."},
      {"Decimal('12345678901234567890E-64')", "Decimal out of range."},
      {"Decimal('1E+17')", "Decimal out of range."},
      {"Decimal('123456789012345678E+1')", "Decimal out of range."},
      {"Decimal('1234567890123456789.5')", "Decimal out of range."},
      {"Decimal('1E+999999999999999999')", "Decimal out of range."},
      {"Decimal('NaN')", "Unable to store a Decimal that is not a finite number"},
      {"Decimal('sNaN')", "Unable to store a Decimal that is not a finite number"},
      {"Decimal('-Infinity')", "Unable to store a Decimal that is not a finite number"},
      {"AsTuple(ValueError('no tuple'))", "as_tuple failed"},
      {"object()", "as_tuple failed"},
      {"AsTuple(5)", "Invalid type of object. Tuple expected"},
      {"AsTuple((0, (1,), -1, 0))", "Invalid type of object. Tuple expected"},
      {"AsTuple((0, [1, 2], -1))", "Invalid type of object. Tuple expected"},
      {"AsTuple((0, (1, 12), -1))", "Invalid decimal digit"},
      {"AsTuple((0, (1, -1), -1))", "Invalid decimal digit"},
      {"AsTuple((0, (1, '2'), -1))", "Invalid decimal digit"},
      {"AsTuple((0, (1, 2), 1.5))", "Unable to store a Decimal that is not a finite number"},
      {"AsTuple(Decimal('-Infinity').as_tuple())", "Unable to store a Decimal that is not a finite number"},
      {"AsTuple(Decimal('NaN').as_tuple())", "Unable to store a Decimal that is not a finite number"},
      {"AsTuple((0, (1,), 10**30))", "Decimal out of range."},
      {"Decimal('1E-999999999999999999')", "Decimal out of range."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    PyRef value = eval(c.value);
    ASSERT_TRUE(value);
    EXPECT_EQ(c.message, refusal([&] { pyDecimalToUint64(value.get()); }));
  }
}

// Neither packing nor reading depends on the caller's decimal context (its
// precision, its traps, the case of the exponent letter in a Decimal's text).
TEST_F(DecimalWordTest, TheDecimalContextChangesNothing) {
  const char* values[] = {"Decimal('1234567.8901234567')", "Decimal('1.5E-40')", "Decimal('-7E+16')"};
  for (const char* expression : values) {
    SCOPED_TRACE(expression);
    PyRef value = eval(expression);
    const auto [word, back] = roundTrip(value.get());
    run("decimal.getcontext().prec = 3\ndecimal.getcontext().capitals = 0\n"
        "decimal.getcontext().traps[decimal.Inexact] = True");
    const std::uint64_t word_in_context = pyDecimalToUint64(value.get());
    PyRef back_in_context(uint64ToPyDecimal(word));
    run("decimal.setcontext(decimal.Context())");
    EXPECT_EQ(word, word_in_context);
    ASSERT_TRUE(back_in_context);
    EXPECT_EQ(back, repr(back_in_context.get()));
  }
}

// Every word reads back: the layout has no invalid words.
TEST_F(DecimalWordTest, AnyWordReadsBack) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {~std::uint64_t{0}, "Decimal('-1.44115188075855871E-46')"},
      {std::uint64_t{1} << 63, "Decimal('-0')"},
      {(std::uint64_t{1} << 57) - 1, "Decimal('144115188075855871')"},
  };
  for (const auto& [word, expected] : cases) {
    PyRef back(uint64ToPyDecimal(word));
    ASSERT_TRUE(back) << std::hex << word;
    EXPECT_EQ(expected, repr(back.get()));
  }
}

// Numbers Python holds equal hash alike, by Python's numeric hash, also
// where the Decimal cannot be stored as a word; NaN is refused.
TEST_F(DecimalWordTest, EqualNumbersHashAlike) {
  const char* groups[][4] = {
      {"Decimal(1)", "Decimal('1.0')", "Decimal('1.00000000000000000000')", "1"},
      {"Decimal('1.5')", "Decimal('1.50')", "Decimal('15E-1')", "1.5"},
      {"Decimal('-0.5')", "Decimal('-0.500')", "Decimal('-5E-1')", "-0.5"},
      {"Decimal('1E+3')", "Decimal('1000.0')", "Decimal(1000).normalize()", "1000"},
      {"Decimal(0)", "Decimal('-0')", "Decimal('0E-20')", "0"},
      {"Decimal(-1)", "Decimal('-1.0')", "Decimal('-1E+0')", "-1"},  // Python's -2
      {"Decimal(0.1)", "Decimal(str(Decimal(0.1)) + '00')", "Decimal(0.1).copy_abs()", "0.1"},
      {"Decimal(2**70)", "Decimal(2**70).normalize()", "Decimal('1180591620717411303424.0')", "2**70"},
  };
  for (const auto& group : groups) {
    SCOPED_TRACE(group[0]);
    PyRef number = eval(group[3]);
    const auto python_hash = static_cast<std::uint64_t>(PyObject_Hash(number.get()));
    for (int i = 0; i < 3; ++i) {
      PyRef value = eval(group[i]);
      ASSERT_EQ(1, PyObject_RichCompareBool(value.get(), number.get(), Py_EQ)) << group[i];
      EXPECT_EQ(python_hash, valueWordHash(ValueWordKind::DECIMAL, value.get())) << group[i];
    }
  }
  for (const char* nan : {"Decimal('NaN')", "Decimal('-sNaN')"}) {
    PyRef value = eval(nan);
    EXPECT_EQ("Unable to hash NaN", refusal([&] { valueWordHash(ValueWordKind::DECIMAL, value.get()); })) << nan;
  }
}

// Random Decimals of 1 to 25 digits with exponents from -70 to +20 against
// a model of the rules in Python: the value read back and its exact form,
// through the Decimal's text and through as_tuple() alike.
TEST_F(DecimalWordTest, RandomValuesAgainstPython) {
  run(R"(
rng = random.Random(24)
def random_decimal():
    digits = tuple([rng.randint(1, 9)] + [rng.randint(0, 9) for _ in range(rng.randint(0, 24))])
    if rng.random() < 0.1: digits = (0,)
    return Decimal((rng.randint(0, 1), digits, rng.randint(-70, 20)))
def expected(value):
    sign, digits, exponent = value.as_tuple()
    if exponent > 0:
        if digits == (0,): return Decimal((sign, (0,), 0))
        return Decimal((sign, digits + (0,) * exponent, 0)) if len(digits) + exponent <= 17 else None
    magnitude = -exponent
    if magnitude > 63: return None
    if len(digits) > 17:
        magnitude -= len(digits) - 17
        digits = digits[:17]
    return Decimal((sign, digits, -magnitude)) if magnitude >= 0 else None
values = [random_decimal() for _ in range(20000)]
)");
  PyRef values = eval("values");
  int stored = 0, truncated = 0, refused = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
    PyObject* value = PyList_GET_ITEM(values.get(), i);
    bind("value", value);
    PyRef expected = eval("expected(value)");
    ASSERT_TRUE(expected);
    if (expected.get() == Py_None) {
      ASSERT_EQ("Decimal out of range.", refusal([&] { pyDecimalToUint64(value); })) << repr(value);
      PyRef as_tuple = eval("AsTuple(value.as_tuple())");
      ASSERT_EQ("Decimal out of range.", refusal([&] { pyDecimalToUint64(as_tuple.get()); })) << repr(value);
      ++refused;
      continue;
    }
    const auto [word, back] = roundTrip(value);
    // Any object with as_tuple() packs to the same word as the Decimal.
    PyRef as_tuple = eval("AsTuple(value.as_tuple())");
    ASSERT_EQ(word, pyDecimalToUint64(as_tuple.get())) << repr(value);
    ASSERT_EQ(repr(expected.get()), back) << repr(value);
    truncated += PyObject_RichCompareBool(value, expected.get(), Py_EQ) == 0;
    ++stored;
  }
  EXPECT_GT(stored, 5000);
  EXPECT_GT(truncated, 1000);
  EXPECT_GT(refused, 1000);
}

}  // namespace
}  // namespace kvl::python

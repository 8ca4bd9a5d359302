// Decimals as 64-bit words: the persisted layout, its writer, reader and
// hash (contracts in DecimalWord.hpp).
//
// DECIMAL word layout (bit 0 the least significant bit):
//   digits     0-56   the significant digits as an unsigned integer, at most
//                     17 of them (10^17 - 1 fits 57 bits)
//   magnitude  57-62  m: the value is digits * 10^-m (the exponent's sign is
//                     not stored: it is always negative or 0)
//   sign       63     1 for a negative value (also -0)
// Zero is the word 0 (or the sign bit alone for -0, or with a magnitude for
// 0.00 and the like).
#include "bindings/python/types/DecimalWord.hpp"

#include <algorithm>
#include <cassert>

#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "bindings/python/types/BitField.hpp"
#include "core/utils/Exception.hpp"

namespace kvl::python {
namespace {

constexpr unsigned kDigitsShift = 0, kDigitsWidth = 57;
constexpr unsigned kMagnitudeShift = 57, kMagnitudeWidth = 6;
constexpr unsigned kSignShift = 63, kSignWidth = 1;
constexpr int kMaxDigits = 17;
constexpr std::int64_t kMaxMagnitude = 63;

static_assert(std::uint64_t{99'999'999'999'999'999} <= bitFieldMask(kDigitsWidth));

[[noreturn]] void throwOutOfRange() {
  THROWF(InputException) << "Decimal out of range.";
  __builtin_unreachable();
}

constexpr std::uint64_t pow10(int n) {
  std::uint64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

}  // namespace

PyObject* getDecimalType() {
  // The type manager keeps the type (it imports decimal when it starts) and
  // lets go of it before the interpreter ends; a cache of its own here would
  // keep the decimal module alive past the interpreter's end.
  PyObject* type = nullptr;
  try {
    const shared_py_object held(PyTypeManager::get().getPyType(TypeId::DECIMAL));
    type = held.get();  // the manager holds another reference
  } catch (const AbstractException& e) {
    // The message alone: the full text names the source file of the throw.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, e.getMessage().c_str());
    return nullptr;
  } catch (const std::exception& e) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
  if (type == Py_None) {
    PyErr_SetString(PyExc_ImportError, "decimal.Decimal is not registered");
    return nullptr;
  }
  return type;
}

std::uint64_t decimal_tuple_to_uint64(PyObject* digits, int max_digits) {
  assert(max_digits >= 0 && max_digits <= 19);
  if (!PyTuple_Check(digits)) THROWF(InputException) << "Invalid type of object. Tuple expected";
  const Py_ssize_t count = std::min<Py_ssize_t>(PyTuple_GET_SIZE(digits), max_digits);
  std::uint64_t result = 0;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyTuple_GET_ITEM(digits, i);
    const long digit = PyLong_Check(item) ? PyLong_AsLong(item) : -1;
    if (digit < 0 || digit > 9) {
      PyErr_Clear();
      THROWF(InputException) << "Invalid decimal digit";
    }
    result = result * 10 + static_cast<std::uint64_t>(digit);
  }
  return result;
}

namespace {

// A finite Decimal as as_tuple() gives it: sign, number of coefficient
// digits (no leading zeros, one 0 for zero), the first up to 17 of them as
// an integer, and the exponent (overflow: beyond 64 bits).
struct DecimalParts {
  bool negative = false;
  std::int64_t count = 0;
  std::uint64_t leading = 0;
  long long exponent = 0;
  bool exponent_overflow = false;
};

std::uint64_t packParts(const DecimalParts& parts) {
  if (parts.exponent_overflow) throwOutOfRange();
  std::uint64_t mantissa = parts.leading;
  std::int64_t magnitude = 0;
  if (parts.exponent > 0) {
    // Folded into the digits while they stay within 17 (the word has no
    // room for a positive exponent); a zero stays zero at any exponent.
    if (mantissa != 0) {
      if (parts.count > kMaxDigits || parts.exponent > kMaxDigits - parts.count) throwOutOfRange();
      mantissa *= pow10(static_cast<int>(parts.exponent));
    }
  } else {
    if (parts.exponent < -kMaxMagnitude) throwOutOfRange();
    magnitude = -parts.exponent;
    if (parts.count > kMaxDigits) {
      // Digits beyond the 17th are dropped, and the exponent moves with them.
      magnitude -= parts.count - kMaxDigits;
      if (magnitude < 0) throwOutOfRange();
    }
  }
  assert(mantissa < pow10(kMaxDigits) && magnitude >= 0 && magnitude <= kMaxMagnitude);
  std::uint64_t word = setBitField(0, kDigitsShift, kDigitsWidth, mantissa);
  word = setBitField(word, kMagnitudeShift, kMagnitudeWidth, static_cast<std::uint64_t>(magnitude));
  return setBitField(word, kSignShift, kSignWidth, parts.negative ? 1 : 0);
}

[[noreturn]] void throwNotFinite() {
  THROWF(InputException) << "Unable to store a Decimal that is not a finite number";
  __builtin_unreachable();
}

// Any object with as_tuple() returning (sign, digit tuple, exponent).
DecimalParts partsFromTuple(PyObject* value) {
  static PyObject* as_tuple_name = nullptr;
  if (!as_tuple_name && !(as_tuple_name = PyUnicode_InternFromString("as_tuple"))) {
    PyErr_Clear();
    THROWF(InternalException) << "Unable to create a Python string";
  }
  shared_py_object tuple(PyObject_CallMethodNoArgs(value, as_tuple_name));
  if (!tuple.get()) {
    PyErr_Clear();
    THROWF(InputException) << "as_tuple failed";
  }
  if (!PyTuple_Check(tuple.get()) || PyTuple_GET_SIZE(tuple.get()) != 3) {
    THROWF(InputException) << "Invalid type of object. Tuple expected";
  }
  DecimalParts parts;
  PyObject* exponent = PyTuple_GET_ITEM(tuple.get(), 2);
  if (!PyLong_Check(exponent)) throwNotFinite();  // NaN, sNaN, infinities: a letter
  int overflow = 0;
  parts.exponent = PyLong_AsLongLongAndOverflow(exponent, &overflow);
  parts.exponent_overflow = overflow != 0;
  const int sign = PyObject_IsTrue(PyTuple_GET_ITEM(tuple.get(), 0));
  if (sign < 0) {
    PyErr_Clear();
    THROWF(InputException) << "as_tuple failed";
  }
  parts.negative = sign != 0;
  PyObject* digits = PyTuple_GET_ITEM(tuple.get(), 1);
  parts.leading = decimal_tuple_to_uint64(digits, kMaxDigits);
  parts.count = PyTuple_GET_SIZE(digits);
  return parts;
}

// A decimal.Decimal from its text, [-]digits[.digits][E[+|-]digits] or a
// special value: the same parts as as_tuple() gives, at a fraction of its
// cost (it builds a named tuple in Python). The text does not depend on the
// decimal context except for the case of the exponent letter.
DecimalParts partsFromText(PyObject* value) {
  shared_py_object text_object(PyObject_Str(value));
  Py_ssize_t length = 0;
  const char* text = text_object.get() ? PyUnicode_AsUTF8AndSize(text_object.get(), &length) : nullptr;
  if (!text) {
    PyErr_Clear();
    THROWF(InputException) << "as_tuple failed";
  }
  const char* p = text;
  const char* end = text + length;
  DecimalParts parts;
  if (p < end && *p == '-') {
    parts.negative = true;
    ++p;
  }
  if (p == end || *p < '0' || *p > '9') throwNotFinite();  // "NaN", "sNaN", "Infinity"
  std::int64_t fraction_digits = 0;
  bool in_fraction = false;
  for (; p < end && ((*p >= '0' && *p <= '9') || (*p == '.' && !in_fraction)); ++p) {
    if (*p == '.') {
      in_fraction = true;
      continue;
    }
    fraction_digits += in_fraction;
    if (parts.count == 0 && *p == '0') continue;  // leading zeros of 0.00123
    if (parts.count++ < kMaxDigits) parts.leading = parts.leading * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  if (parts.count == 0) parts.count = 1;  // zero: the one digit 0
  long long exponent = 0;
  if (p < end && (*p == 'E' || *p == 'e')) {
    ++p;
    const bool negative = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    if (p == end) THROWF(InternalException) << "Unexpected Decimal text: " << text;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
      if (__builtin_mul_overflow(exponent, 10, &exponent) ||
          __builtin_add_overflow(exponent, negative ? -(*p - '0') : *p - '0', &exponent)) {
        parts.exponent_overflow = true;
      }
    }
  }
  if (p != end) THROWF(InternalException) << "Unexpected Decimal text: " << text;
  if (!parts.exponent_overflow && __builtin_sub_overflow(exponent, fraction_digits, &parts.exponent)) {
    parts.exponent_overflow = true;
  }
  return parts;
}

}  // namespace

std::uint64_t pyDecimalToUint64(PyObject* value) {
  PyObject* decimal_type = getDecimalType();
  if (!decimal_type) PyErr_Clear();  // then as_tuple, which any Decimal has
  const bool exact_decimal = decimal_type && Py_IS_TYPE(value, reinterpret_cast<PyTypeObject*>(decimal_type));
  return packParts(exact_decimal ? partsFromText(value) : partsFromTuple(value));
}

PyObject* uint64ToPyDecimal(std::uint64_t word) {
  PyObject* type = getDecimalType();
  if (!type) return nullptr;
  // Built from its text, [-]digitsE-m: exact, whatever the caller's decimal
  // context (its precision would round a computed value such as
  // Decimal(d).scaleb(-m)).
  char text[32];
  char* end = text + sizeof text;
  char* p = end;
  unsigned magnitude = static_cast<unsigned>(getBitField(word, kMagnitudeShift, kMagnitudeWidth));
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
  } while (magnitude /= 10);
  *--p = '-';
  *--p = 'E';
  std::uint64_t digits = getBitField(word, kDigitsShift, kDigitsWidth);
  do {
    *--p = static_cast<char>('0' + digits % 10);
  } while (digits /= 10);
  if (getBitField(word, kSignShift, kSignWidth)) *--p = '-';
  assert(p >= text);
  const Py_ssize_t length = end - p;
  shared_py_object string(PyUnicode_FromStringAndSize(p, length));
  if (!string.get()) return nullptr;
  return PyObject_CallOneArg(type, string.get());
}

std::uint64_t pyDecimalHash(PyObject* value) {
  // A NaN has no hash that lasts: Python hashes a quiet one by identity and
  // refuses a signalling one.
  static PyObject* is_nan_name = nullptr;
  if (!is_nan_name && !(is_nan_name = PyUnicode_InternFromString("is_nan"))) {
    PyErr_Clear();
    THROWF(InternalException) << "Unable to create a Python string";
  }
  shared_py_object is_nan(PyObject_CallMethodNoArgs(value, is_nan_name));
  const Py_hash_t hash = is_nan.get() && is_nan.get() != Py_True ? PyObject_Hash(value) : -1;
  if (hash == -1) {
    PyErr_Clear();
    if (is_nan.get() == Py_True) THROWF(InputException) << "Unable to hash NaN";
    THROWF(InputException) << "Expected a Decimal object, got " << Py_TYPE(value)->tp_name;
  }
  return static_cast<std::uint64_t>(hash);
}

}  // namespace kvl::python

// Python Decimals as one unsigned 64-bit word (DECIMAL).
//
// The word is persisted (member values, range-index keys): its layout,
// documented in DecimalWord.cpp, never changes. It holds up to 17
// significant digits and a negative power of ten down to 10^-63:
//   value = (-1)^sign * digits * 10^-magnitude
// A Decimal keeps its exact form (Decimal("1.00") reads back as 1.00), with
// two exceptions: digits beyond the 17th are dropped, without rounding, when
// the exponent leaves room for it (the value is then truncated towards 0 at
// its 17th significant digit), and a positive exponent is folded into the
// digits (1E+3 reads back as 1000). A value that cannot be held otherwise is
// refused ("Decimal out of range."): more than 17 digits before the point,
// an exponent of -64 or below, NaN, sNaN and the infinities. The unsigned
// order of the words is not numeric order.
//
// pyDecimalToUint64 takes any object whose as_tuple() returns (sign, digit
// tuple, exponent) and returns the word or throws InputException, leaving no
// Python error pending. uint64ToPyDecimal returns a new Decimal, or null with
// a Python error; it does not depend on the caller's decimal context.
//
// Hash (pyDecimalHash): Python's numeric hash of the value itself, as every
// number hashes (so Decimal("1.0"), Decimal(1), 1 and 1.0 hash alike); NaN
// and sNaN are refused ("Unable to hash NaN"). A Decimal whose digits beyond
// the 17th are dropped reads back as another value, with another hash.
//
// Every function requires the GIL. The decimal module is imported on first
// use and its Decimal type kept for the life of the process.
#pragma once

#include <Python.h>

#include <cstdint>

namespace kvl::python {

std::uint64_t pyDecimalToUint64(PyObject* value);
PyObject* uint64ToPyDecimal(std::uint64_t word);

std::uint64_t pyDecimalHash(PyObject* value);

// The integer of the first max_digits digits (ints 0 to 9) of a digit tuple,
// max_digits <= 19. Throws "Invalid type of object. Tuple expected" for a
// non-tuple and "Invalid decimal digit" for an item that is not 0 to 9.
std::uint64_t decimal_tuple_to_uint64(PyObject* digits, int max_digits);

// The decimal.Decimal type (borrowed from the type manager, which holds it),
// or null with a Python error when the manager could not import it.
PyObject* getDecimalType();

}  // namespace kvl::python

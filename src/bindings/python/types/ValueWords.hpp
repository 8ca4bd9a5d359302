// The six word formats of dates, times and decimals, chosen by kind: the one
// place where callers (member values, index keys, stable hashes) turn such a
// Python value into its word, a word back into a value, and a value into its
// hash. The formats and their rules are in DateTimeWords.hpp and
// DecimalWord.hpp.
//
// packValueWord and valueWordHash throw InputException (no Python error
// pending); unpackValueWord returns a new reference, or null with a Python
// error. All require the GIL.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "bindings/python/TypeId.hpp"

namespace kvl::python {

enum class ValueWordKind : std::uint8_t {
  DATETIME,     // datetime without tzinfo
  DATETIME_TZ,  // datetime with tzinfo
  DATE,
  TIME,     // time without tzinfo
  TIME_TZ,  // time with tzinfo
  DECIMAL,
};
constexpr int kValueWordKinds = 6;

const char* valueWordKindName(ValueWordKind kind);

// The word format of a TypeId (7 to 11 and 18); none for other ids.
std::optional<ValueWordKind> valueWordKindOf(bindings::TypeId id);

std::uint64_t packValueWord(ValueWordKind kind, PyObject* value);
PyObject* unpackValueWord(ValueWordKind kind, std::uint64_t word);

// The stable hash of a value: equal for values Python holds equal (see the
// format headers), identical in every run. Naive values and dates hash as
// their word, aware ones as the word of their UTC instant, Decimals by
// Python's numeric hash.
std::uint64_t valueWordHash(ValueWordKind kind, PyObject* value);

}  // namespace kvl::python

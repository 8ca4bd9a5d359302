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

// The key of a value in a range index of words: within one kind, the
// unsigned order of keys is the order of the values (the member words of
// DATETIME_TZ, TIME_TZ and DECIMAL are not ordered so). Naive values and
// dates key as their word; aware ones as the word of their UTC instant, as
// they hash (datetimes to the millisecond); a Decimal as its stored value
// (the word's digits and power of ten, see DecimalWord.hpp) mapped onto an
// order-preserving scale. Refuses what the kind's packer refuses. Keys of
// different kinds do not compare: an index holds keys of one kind.
// Persisted (range-index trees): the mapping never changes.
std::uint64_t packIndexKey(ValueWordKind kind, PyObject* value);

}  // namespace kvl::python

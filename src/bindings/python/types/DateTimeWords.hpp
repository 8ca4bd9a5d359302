// Python datetimes, dates and times as one unsigned 64-bit word each.
//
// The words are persisted (member values, range-index keys, stable hashes):
// their bit layouts, documented in DateTimeWords.cpp, never change.
//
//   DATETIME     naive datetime, every field exact
//   DATETIME_TZ  aware datetime: local fields to the millisecond and the UTC
//                offset in whole hours (see below)
//   DATE         date
//   TIME         naive time, every field exact
//   TIME_TZ      aware time: every field exact and the UTC offset in whole
//                hours
//
// The unsigned order of DATE, TIME and DATETIME words is chronological order.
//
// UTC offsets. The words hold an offset as whole hours. An aware datetime
// whose offset is a whole number of hours keeps its local fields and its
// offset; one whose offset is not (+05:30, or a zone's local mean time with
// seconds) is stored at its UTC instant with offset 0: it reads back at UTC,
// equal in Python to the value written. An aware time whose offset is not a
// whole number of hours is refused: a time has no date to carry its instant
// across midnight. The fold is not stored.
//
// Writers take a Python value and return its word or throw: InputException
// for a refused value (InternalException when the datetime C API cannot be
// imported); they leave no Python error pending and change nothing when they
// fail. Each
// checks the kind of its value (a datetime is not taken for a date, an aware
// value not for a naive one). Readers return a new reference, or null with a
// Python error (ValueError for a word whose fields no value has: a word read
// from a damaged file never crashes and never reads as another value).
//
// Hashes follow Python's equality: a naive value and a date hash as their
// word; an aware datetime or time hashes as the word of its UTC instant
// (datetime: DATETIME_TZ layout at offset 0, to the millisecond; time: the
// TIME layout of its UTC time of day), so values equal across offsets hash
// alike.
//
// Every function requires the GIL. The datetime C API is imported on first
// use; when that import fails, writers throw and readers return null.
#pragma once

#include <Python.h>

#include <cstdint>

namespace kvl::python {

std::uint64_t pyDateTimeToUint64(PyObject* value);
std::uint64_t pyDateTimeWithTzToUint64(PyObject* value);
std::uint64_t pyDateToUint64(PyObject* value);
std::uint64_t pyTimeToUint64(PyObject* value);
std::uint64_t pyTimeWithTzToUint64(PyObject* value);

PyObject* uint64ToPyDateTime(std::uint64_t word);
PyObject* uint64ToPyDateTimeWithTz(std::uint64_t word);
PyObject* uint64ToPyDate(std::uint64_t word);
PyObject* uint64ToPyTime(std::uint64_t word);
PyObject* uint64ToPyTimeWithTz(std::uint64_t word);

std::uint64_t pyDateTimeWithTzHash(PyObject* value);
std::uint64_t pyTimeWithTzHash(PyObject* value);

// The UTC offset that tzinfo.utcoffset(argument) returns (argument: the
// datetime itself, or None for a time), as a timedelta's normalised parts.
// Throws "tzinfo must have a utcoffset method.", "Failed to call utcoffset
// method." or "utcoffset must return a timedelta object.".
struct UtcOffset {
  int days = 0;          // normalised: seconds in [0, 86400), microseconds in [0, 10^6)
  int seconds = 0;
  int microseconds = 0;

  std::int64_t totalMicroseconds() const {
    return (std::int64_t{days} * 86400 + seconds) * 1'000'000 + microseconds;
  }
  bool wholeHours() const { return seconds % 3600 == 0 && microseconds == 0; }
};
UtcOffset get_utc_offset(PyObject* tzinfo, PyObject* argument);

// The has-tzinfo flag of a datetime or time object (false for other objects).
bool PyDateTime_hasTzinfo(PyObject* value);

}  // namespace kvl::python

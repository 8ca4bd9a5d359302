// Datetimes, dates and times as 64-bit words: the persisted layouts, their
// writers, readers and hashes (contracts in DateTimeWords.hpp).
//
// Word layouts (bit 0 the least significant bit; bits not listed are 0 and a
// reader refuses a word where they are not):
//
//   DATETIME     year 46-61, month 42-45, day 37-41, hour 32-36, minute 26-31,
//                second 20-25, microsecond 0-19
//   DATETIME_TZ  year 44-59, month 40-43, day 35-39, hour 30-34, minute 24-29,
//                second 18-23, millisecond 8-17 (microsecond / 1000,
//                truncated), offset-negative flag 7, offset hours 0-6
//   DATE         year 9-24, month 5-8, day 0-4
//   TIME         hour 32-36, minute 26-31, second 20-25, microsecond 0-19
//   TIME_TZ      the TIME fields, offset-negative flag 42, offset hours 43-49
//
// The offset is a timedelta's day part and whole hours within the day: the
// offset in hours is flag * -24 + hours, hours in 0..23 (-05:00 is flag 1,
// hours 19). The date and time fields of DATETIME_TZ are the value's own
// local fields, unless its offset is not a whole number of hours: it is then
// written at its UTC instant with offset 0 (DateTimeWords.hpp).
#include "bindings/python/types/DateTimeWords.hpp"

#include <datetime.h>

#include <array>
#include <cassert>

#include "bindings/python/types/BitField.hpp"
#include "core/utils/Exception.hpp"

namespace kvl::python {
namespace {

struct Field {
  unsigned shift = 0;
  unsigned width = 0;  // 0: the layout has no such field
};

// Where each field of a value lies in a word.
struct WordLayout {
  const char* name;
  Field year, month, day, hour, minute, second, subsecond;
  Field offset_negative, offset_hours;
  int subsecond_unit;      // microseconds per unit of the subsecond field
  std::uint64_t used = 0;  // the bits of all fields (withUsedBits)
};

constexpr WordLayout withUsedBits(WordLayout layout) {
  for (const Field& f : {layout.year, layout.month, layout.day, layout.hour, layout.minute, layout.second,
                         layout.subsecond, layout.offset_negative, layout.offset_hours}) {
    if (f.width) layout.used |= bitFieldMask(f.width) << f.shift;
  }
  return layout;
}

constexpr WordLayout kDateTime =
    withUsedBits({"DATETIME", {46, 16}, {42, 4}, {37, 5}, {32, 5}, {26, 6}, {20, 6}, {0, 20}, {}, {}, 1});
constexpr WordLayout kDateTimeTz =
    withUsedBits({"DATETIME_TZ", {44, 16}, {40, 4}, {35, 5}, {30, 5}, {24, 6}, {18, 6}, {8, 10}, {7, 1}, {0, 7}, 1000});
constexpr WordLayout kDate = withUsedBits({"DATE", {9, 16}, {5, 4}, {0, 5}, {}, {}, {}, {}, {}, {}, 1});
constexpr WordLayout kTime = withUsedBits({"TIME", {}, {}, {}, {32, 5}, {26, 6}, {20, 6}, {0, 20}, {}, {}, 1});
constexpr WordLayout kTimeTz =
    withUsedBits({"TIME_TZ", {}, {}, {}, {32, 5}, {26, 6}, {20, 6}, {0, 20}, {42, 1}, {43, 7}, 1});

static_assert(kDateTime.used == (std::uint64_t{1} << 62) - 1);
static_assert(kDateTimeTz.used == (std::uint64_t{1} << 60) - 1);
static_assert(kDate.used == (std::uint64_t{1} << 25) - 1);
static_assert(kTime.used == (std::uint64_t{1} << 37) - 1);
static_assert(kTimeTz.used == ((std::uint64_t{1} << 50) - 1) - (std::uint64_t{0x1F} << 37));

// A value's fields; the offset as the words hold it.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, microsecond = 0;
  bool offset_negative = false;
  int offset_hours = 0;
};

std::uint64_t pack(const WordLayout& layout, const Fields& f) {
  std::uint64_t word = 0;
  auto put = [&word](Field field, std::int64_t value) {
    if (!field.width) return;
    assert(value >= 0 && static_cast<std::uint64_t>(value) <= bitFieldMask(field.width));
    word = setBitField(word, field.shift, field.width, static_cast<std::uint64_t>(value));
  };
  put(layout.year, f.year);
  put(layout.month, f.month);
  put(layout.day, f.day);
  put(layout.hour, f.hour);
  put(layout.minute, f.minute);
  put(layout.second, f.second);
  put(layout.subsecond, f.microsecond / layout.subsecond_unit);
  put(layout.offset_negative, f.offset_negative);
  put(layout.offset_hours, f.offset_hours);
  return word;
}

// The fields of a word, or false with ValueError when bits outside the
// layout are set.
bool unpack(const WordLayout& layout, std::uint64_t word, Fields& f) {
  if (word & ~layout.used) {
    PyErr_Format(PyExc_ValueError, "Invalid %s word 0x%016llx: bits outside its fields are set", layout.name,
                 static_cast<unsigned long long>(word));
    return false;
  }
  auto get = [word](Field field) {
    return field.width ? static_cast<int>(getBitField(word, field.shift, field.width)) : 0;
  };
  f.year = get(layout.year);
  f.month = get(layout.month);
  f.day = get(layout.day);
  f.hour = get(layout.hour);
  f.minute = get(layout.minute);
  f.second = get(layout.second);
  f.microsecond = get(layout.subsecond) * layout.subsecond_unit;
  f.offset_negative = get(layout.offset_negative) != 0;
  f.offset_hours = get(layout.offset_hours);
  return true;
}

// The datetime C API of this translation unit (datetime.h keeps one pointer
// per unit), imported on first use under the GIL. Null with a Python error
// when the import fails.
PyDateTime_CAPI* dateTimeApi() {
  if (!PyDateTimeAPI) PyDateTimeAPI = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
  return PyDateTimeAPI;
}

void requireDateTimeApi() {
  if (dateTimeApi()) return;
  PyErr_Clear();
  THROWF(InternalException) << "Unable to import the datetime C API";
}

// Writers check the kind of their value: a wrong kind would be read through
// another object layout, or lose its time or offset silently.
enum class Kind { datetime, date, time };

void requireKind(PyObject* value, Kind kind, bool aware) {
  requireDateTimeApi();
  bool ok = false;
  const char* expected = "";
  switch (kind) {
    case Kind::datetime:
      ok = PyDateTime_Check(value);
      expected = "a datetime";
      break;
    case Kind::date:
      ok = PyDate_Check(value) && !PyDateTime_Check(value);
      expected = "a date";
      break;
    case Kind::time:
      ok = PyTime_Check(value);
      expected = "a time";
      break;
  }
  if (!ok) THROWF(InputException) << "Expected " << expected << " object, got " << Py_TYPE(value)->tp_name;
  // An aware writer given a naive value raises its own error (validOffset).
  if (!aware && kind != Kind::date && _PyDateTime_HAS_TZINFO(value)) {
    THROWF(InputException) << "Expected " << expected << " without tzinfo";
  }
}

Fields dateTimeFields(PyObject* value) {
  Fields f;
  f.year = PyDateTime_GET_YEAR(value);
  f.month = PyDateTime_GET_MONTH(value);
  f.day = PyDateTime_GET_DAY(value);
  f.hour = PyDateTime_DATE_GET_HOUR(value);
  f.minute = PyDateTime_DATE_GET_MINUTE(value);
  f.second = PyDateTime_DATE_GET_SECOND(value);
  f.microsecond = PyDateTime_DATE_GET_MICROSECOND(value);
  return f;
}

Fields timeFields(PyObject* value) {
  Fields f;
  f.hour = PyDateTime_TIME_GET_HOUR(value);
  f.minute = PyDateTime_TIME_GET_MINUTE(value);
  f.second = PyDateTime_TIME_GET_SECOND(value);
  f.microsecond = PyDateTime_TIME_GET_MICROSECOND(value);
  return f;
}

// get_utc_offset without a Python call for the tzinfo seen last when it is a
// datetime.timezone, the usual tzinfo: its offset is fixed and it cannot
// change. The cache holds a reference, so the object cannot be freed and its
// address reused by another.
UtcOffset fixedOffsetOf(PyObject* tzinfo, PyObject* argument) {
  static PyObject* last_zone = nullptr;
  static UtcOffset last_offset;
  if (tzinfo == last_zone) return last_offset;
  const UtcOffset offset = get_utc_offset(tzinfo, argument);
  if (Py_IS_TYPE(tzinfo, Py_TYPE(PyDateTimeAPI->TimeZone_UTC))) {
    Py_INCREF(tzinfo);
    Py_XSETREF(last_zone, tzinfo);  // a timezone's deallocation runs no Python code
    last_offset = offset;
  }
  return offset;
}

// The offset of an aware datetime (argument: the value) or time (None),
// refused unless the words can hold and read it back: day part -1 or 0, and
// strictly between -24 and +24 hours, as Python's own timezones are.
UtcOffset validOffset(PyObject* value, PyObject* argument) {
  PyObject* tzinfo =
      PyDateTime_Check(value) ? PyDateTime_DATE_GET_TZINFO(value) : PyDateTime_TIME_GET_TZINFO(value);
  if (tzinfo == Py_None) THROWF(InputException) << "Datetime with timezone must have tzinfo";
  const UtcOffset offset = fixedOffsetOf(tzinfo, argument);
  if (offset.days != -1 && offset.days != 0) THROWF(InputException) << "Invalid timezone days: should be -1 or 0";
  if (offset.totalMicroseconds() == -std::int64_t{86400} * 1'000'000) {
    THROWF(InputException) << "UTC offset must be strictly between -24 and 24 hours";
  }
  return offset;
}

void setOffsetHours(Fields& f, const UtcOffset& offset) {
  assert(offset.wholeHours());
  f.offset_negative = offset.days == -1;
  f.offset_hours = offset.seconds / 3600;
}

// Proleptic Gregorian calendar over any year (a UTC instant may fall in year
// 0 or 10000): days since 1970-01-01 and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, Fields& f) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  f.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  f.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  f.year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (f.month <= 2));
}

constexpr std::int64_t kMicrosPerDay = std::int64_t{86400} * 1'000'000;

std::int64_t microsOfDay(const Fields& f) {
  return ((std::int64_t{f.hour} * 60 + f.minute) * 60 + f.second) * 1'000'000 + f.microsecond;
}

void setMicrosOfDay(Fields& f, std::int64_t micros) {
  assert(micros >= 0 && micros < kMicrosPerDay);
  f.microsecond = static_cast<int>(micros % 1'000'000);
  micros /= 1'000'000;
  f.second = static_cast<int>(micros % 60);
  micros /= 60;
  f.minute = static_cast<int>(micros % 60);
  f.hour = static_cast<int>(micros / 60);
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// The local fields of a datetime moved to UTC (offset cleared).
Fields toUtc(const Fields& local, const UtcOffset& offset) {
  const std::int64_t micros =
      daysFromCivil(local.year, local.month, local.day) * kMicrosPerDay + microsOfDay(local) - offset.totalMicroseconds();
  const std::int64_t days = floorDiv(micros, kMicrosPerDay);
  Fields utc;
  civilFromDays(days, utc);
  setMicrosOfDay(utc, micros - days * kMicrosPerDay);
  return utc;
}

// The fixed-offset timezone of a word's offset, borrowed from a cache of the
// 48 that a word can name (created on first use, kept for the process).
// Null with ValueError for an offset no writer writes.
PyObject* offsetTimeZone(const WordLayout& layout, const Fields& f) {
  static std::array<PyObject*, 48> zones{};
  if (f.offset_hours > 23) {
    PyErr_Format(PyExc_ValueError, "Invalid %s word: UTC offset hours %d out of range 0..23", layout.name,
                 f.offset_hours);
    return nullptr;
  }
  PyObject*& zone = zones[(f.offset_negative ? 24 : 0) + f.offset_hours];
  if (!zone) {
    PyObject* delta =
        PyDateTimeAPI->Delta_FromDelta(f.offset_negative ? -1 : 0, f.offset_hours * 3600, 0, 1, PyDateTimeAPI->DeltaType);
    if (!delta) return nullptr;
    PyObject* made = PyDateTimeAPI->TimeZone_FromTimeZone(delta, nullptr);  // ValueError at -24 h
    Py_DECREF(delta);
    if (!made) return nullptr;
    if (zone) {
      Py_DECREF(made);  // filled meanwhile (the constructor may run Python code)
    } else {
      zone = made;
    }
  }
  return zone;
}

// The word's value as a Python object of the layout's kind.
PyObject* makeValue(const WordLayout& layout, std::uint64_t word, Kind kind, bool aware) {
  if (!dateTimeApi()) return nullptr;
  Fields f;
  if (!unpack(layout, word, f)) return nullptr;
  PyObject* tzinfo = Py_None;
  if (aware && !(tzinfo = offsetTimeZone(layout, f))) return nullptr;
  switch (kind) {
    case Kind::datetime:
      return PyDateTimeAPI->DateTime_FromDateAndTime(f.year, f.month, f.day, f.hour, f.minute, f.second,
                                                      f.microsecond, tzinfo, PyDateTimeAPI->DateTimeType);
    case Kind::date:
      return PyDateTimeAPI->Date_FromDate(f.year, f.month, f.day, PyDateTimeAPI->DateType);
    case Kind::time:
      return PyDateTimeAPI->Time_FromTime(f.hour, f.minute, f.second, f.microsecond, tzinfo, PyDateTimeAPI->TimeType);
  }
  return nullptr;
}

}  // namespace

bool PyDateTime_hasTzinfo(PyObject* value) {
  if (!dateTimeApi()) {
    PyErr_Clear();
    return false;
  }
  return (PyDateTime_Check(value) || PyTime_Check(value)) && _PyDateTime_HAS_TZINFO(value);
}

UtcOffset get_utc_offset(PyObject* tzinfo, PyObject* argument) {
  requireDateTimeApi();
  static PyObject* name = nullptr;
  if (!name && !(name = PyUnicode_InternFromString("utcoffset"))) {
    PyErr_Clear();
    THROWF(InternalException) << "Unable to create a Python string";
  }
  PyObject* method = tzinfo && tzinfo != Py_None ? PyObject_GetAttr(tzinfo, name) : nullptr;
  if (!method) {
    PyErr_Clear();
    THROWF(InputException) << "tzinfo must have a utcoffset method.";
  }
  PyObject* delta = PyObject_CallOneArg(method, argument);
  Py_DECREF(method);
  if (!delta) {
    PyErr_Clear();
    THROWF(InputException) << "Failed to call utcoffset method.";
  }
  if (!PyDelta_Check(delta)) {
    Py_DECREF(delta);
    THROWF(InputException) << "utcoffset must return a timedelta object.";
  }
  UtcOffset offset;
  offset.days = PyDateTime_DELTA_GET_DAYS(delta);
  offset.seconds = PyDateTime_DELTA_GET_SECONDS(delta);
  offset.microseconds = PyDateTime_DELTA_GET_MICROSECONDS(delta);
  Py_DECREF(delta);
  return offset;
}

std::uint64_t pyDateTimeToUint64(PyObject* value) {
  requireKind(value, Kind::datetime, false);
  return pack(kDateTime, dateTimeFields(value));
}

std::uint64_t pyDateTimeWithTzToUint64(PyObject* value) {
  requireKind(value, Kind::datetime, true);
  const UtcOffset offset = validOffset(value, value);
  Fields f = dateTimeFields(value);
  if (offset.wholeHours()) {
    setOffsetHours(f, offset);
  } else {
    f = toUtc(f, offset);
    if (f.year < 1 || f.year > 9999) {
      THROWF(InputException) << "Datetime out of range: its UTC offset is not a whole number of hours, "
                                "and its UTC instant is not a valid datetime";
    }
  }
  return pack(kDateTimeTz, f);
}

std::uint64_t pyDateToUint64(PyObject* value) {
  requireKind(value, Kind::date, false);
  Fields f;
  f.year = PyDateTime_GET_YEAR(value);
  f.month = PyDateTime_GET_MONTH(value);
  f.day = PyDateTime_GET_DAY(value);
  return pack(kDate, f);
}

std::uint64_t pyTimeToUint64(PyObject* value) {
  requireKind(value, Kind::time, false);
  return pack(kTime, timeFields(value));
}

std::uint64_t pyTimeWithTzToUint64(PyObject* value) {
  requireKind(value, Kind::time, true);
  const UtcOffset offset = validOffset(value, Py_None);
  if (!offset.wholeHours()) {
    THROWF(InputException) << "Unable to store a time whose UTC offset is not a whole number of hours";
  }
  Fields f = timeFields(value);
  setOffsetHours(f, offset);
  return pack(kTimeTz, f);
}

PyObject* uint64ToPyDateTime(std::uint64_t word) { return makeValue(kDateTime, word, Kind::datetime, false); }
PyObject* uint64ToPyDateTimeWithTz(std::uint64_t word) { return makeValue(kDateTimeTz, word, Kind::datetime, true); }
PyObject* uint64ToPyDate(std::uint64_t word) { return makeValue(kDate, word, Kind::date, false); }
PyObject* uint64ToPyTime(std::uint64_t word) { return makeValue(kTime, word, Kind::time, false); }
PyObject* uint64ToPyTimeWithTz(std::uint64_t word) { return makeValue(kTimeTz, word, Kind::time, true); }

std::uint64_t pyDateTimeWithTzHash(PyObject* value) {
  requireKind(value, Kind::datetime, true);
  // Years 0 and 10000 fit the year field: every storable value hashes.
  return pack(kDateTimeTz, toUtc(dateTimeFields(value), validOffset(value, value)));
}

std::uint64_t pyTimeWithTzHash(PyObject* value) {
  requireKind(value, Kind::time, true);
  const UtcOffset offset = validOffset(value, Py_None);
  Fields f = timeFields(value);
  std::int64_t micros = (microsOfDay(f) - offset.totalMicroseconds()) % kMicrosPerDay;
  if (micros < 0) micros += kMicrosPerDay;
  setMicrosOfDay(f, micros);
  return pack(kTime, f);
}

}  // namespace kvl::python

// Datetimes, dates and times as 64-bit words: the bit layouts (a golden
// table that must never change), round trips over the whole valid range
// against Python's datetime, chronological word order, UTC offsets that are
// not whole hours, refusals and damaged words.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bindings/python/types/BitField.hpp"
#include "bindings/python/types/DateTimeWords.hpp"
#include "bindings/python/types/WordTestFixture.hpp"

namespace kvl::python {
namespace {

using test::PyRef;
using K = ValueWordKind;

// An empty subclass, because TEST_F uses the fixture's class name as the suite name. The helpers
// used below without a definition here (eval, run, bind, isTrue, repr, refusal) come from the base
// or its header. Names such as tz, FixedTz and RaisingTz are Python names inside the evaluated
// expressions, not C++ ones.
class DateTimeWordsTest : public test::WordTest {};

// Plain TEST, since these checks work on integers alone and need no Python. The cases cover the
// edges of a 64-bit word: a field in the top bit, a field of width 64 that replaces the whole word
// (a mask built by shifting 1 by 64 would be undefined in C++), and a field at 57 of width 6 that
// must leave bit 63 clear.
TEST(BitFieldTest, ReadsAndWritesOneFieldKeepingTheOthers) {
  struct Case {
    std::uint64_t word;
    unsigned shift, width;
    std::uint64_t value, expected;
  };
  const Case cases[] = {
      {0, 0, 1, 1, 0x1},
      {~std::uint64_t{0}, 4, 8, 0, 0xFFFFFFFFFFFFF00Full},
      {0x1234, 4, 4, 0xAB, 0x12B4},  // only the low width bits of the value
      {0, 63, 1, 1, 0x8000000000000000ull},
      {0x5555555555555555ull, 0, 64, 7, 7},
      {0xF0F0, 57, 6, 63, 0x7E0000000000F0F0ull},
  };
  for (const Case& c : cases) {
    const std::uint64_t written = setBitField(c.word, c.shift, c.width, c.value);
    EXPECT_EQ(c.expected, written) << std::hex << c.word << " " << c.shift << "/" << c.width;
    // The value is masked before comparing because a field keeps only its low bits: 0xAB written
    // with width 4 reads back as 0xB.
    EXPECT_EQ(c.value & bitFieldMask(c.width), getBitField(written, c.shift, c.width));
  }
}

// Value -> word in hex -> value read back (its repr, offset included).
TEST_F(DateTimeWordsTest, GoldenLayouts) {
  struct Case {
    K kind;
    const char* value;
    std::uint64_t word;
    const char* read_back;  // nullptr: the value itself
  };
  // Worked example for a date: 2024 << 9 is 0xFD000, 5 << 5 is 0xA0 and 17 is 0x11, which add up
  // to 0xFD0B1. A negative offset sets the flag and stores its hours plus 24, so -5 becomes 19:
  // the low byte of the DATETIME_TZ word is 0x80 | 0x13 = 0x93, and in TIME_TZ the same 19 sits at
  // bit 43 with the flag at bit 42.
  const Case cases[] = {
      // year 46, month 42, day 37, hour 32, minute 26, second 20, microsecond 0
      {K::DATETIME, "datetime(2024, 5, 17, 13, 45, 30, 123456)", 0x1fa162db5e1e240, nullptr},
      {K::DATETIME, "datetime(1, 1, 1)", 0x0000400000000000 | 1ull << 42 | 1ull << 37, nullptr},
      // year 44, month 40, day 35, hour 30, minute 24, second 18, ms 8, flag 7, hours 0
      {K::DATETIME_TZ, "datetime(2024, 5, 17, 13, 45, 30, 123456, tz(2))", 0x7e858b6d787b02,
       "datetime(2024, 5, 17, 13, 45, 30, 123000, tz(2))"},
      {K::DATETIME_TZ, "datetime(2024, 5, 17, 13, 45, 30, 123456, tz(-5))", 0x7e858b6d787b93,
       "datetime(2024, 5, 17, 13, 45, 30, 123000, tz(-5))"},
      {K::DATETIME_TZ, "datetime(2024, 5, 17, 13, 45, 30, 123456, timezone.utc)", 0x7e858b6d787b00,
       "datetime(2024, 5, 17, 13, 45, 30, 123000, timezone.utc)"},
      // year 9, month 5, day 0
      {K::DATE, "date(2024, 5, 17)", 0xfd0b1, nullptr},
      {K::DATE, "date(1, 1, 1)", 0x221, nullptr},
      {K::DATE, "date(9999, 12, 31)", 0x4e1f9f, nullptr},
      // hour 32, minute 26, second 20, microsecond 0; flag 42, hours 43
      {K::TIME, "time(13, 45, 30, 123456)", 0xdb5e1e240, nullptr},
      {K::TIME, "time(0, 0)", 0, nullptr},
      {K::TIME, "time(23, 59, 59, 999999)", 0x17efbf423f, nullptr},
      {K::TIME_TZ, "time(23, 59, 59, 999999, tz(-5))", 0x9c17efbf423f, nullptr},
      {K::TIME_TZ, "time(0, 0, tzinfo=tz(14))", 14ull << 43, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    PyRef value = eval(c.value);
    ASSERT_TRUE(value);
    EXPECT_EQ(c.word, packValueWord(c.kind, value.get())) << std::hex << packValueWord(c.kind, value.get());
    // Reads the constant from the table and not the word just packed. A layout change made in the
    // writer and the reader alike would still round trip, but it fails here.
    PyRef back(unpackValueWord(c.kind, c.word));
    ASSERT_TRUE(back) << c.word;
    PyRef expected = eval(c.read_back ? c.read_back : c.value);
    EXPECT_EQ(repr(expected.get()), repr(back.get()));
  }
}

// Random values over the whole valid range: naive values and dates read back
// exactly, aware datetimes to the millisecond, and the unsigned order of
// DATE, TIME and DATETIME words is Python's order of the values.
TEST_F(DateTimeWordsTest, RandomValuesRoundTripInChronologicalOrder) {
  // The seed is fixed, so each run sees the same values. Two draws in ten take a day from the
  // first two or last two of the calendar, where moving to UTC can leave the valid range. Half of
  // the offsets are whole hours and half are any minute up to 23:59 either way. TIME_TZ gets whole
  // hours only, since other offsets are refused for a time.
  run(R"(
rng = random.Random(24)
def random_datetime():
    last = date.max.toordinal()
    day = date.fromordinal(rng.choice([rng.randint(1, last)] * 8 + [rng.randint(1, 2), rng.randint(last - 1, last)]))
    return datetime(day.year, day.month, day.day, rng.randrange(24), rng.randrange(60),
                    rng.randrange(60), rng.choice([0, 999999, rng.randrange(1000000)]))
def random_offset():
    return timedelta(minutes=rng.choice([rng.randint(-23, 23) * 60, rng.randint(-1439, 1439)]))
def expected_aware(value):
    # Whole hours keep the local fields and the offset; other offsets move
    # the value to its UTC instant (None: that instant is out of range).
    value = value.replace(microsecond=value.microsecond // 1000 * 1000)
    if value.utcoffset() % timedelta(hours=1) == timedelta(0):
        return value
    try:
        return value.astimezone(timezone.utc)
    except OverflowError:
        return None
values = {
  'DATETIME': [random_datetime() for _ in range(3000)] + [datetime.min, datetime.max],
  'DATE': [date.fromordinal(rng.randint(1, 3652059)) for _ in range(3000)] + [date.min, date.max],
  'TIME': [random_datetime().time() for _ in range(3000)] + [time.min, time.max],
  'DATETIME_TZ': [random_datetime().replace(tzinfo=timezone(random_offset())) for _ in range(3000)] +
                 [datetime.min.replace(tzinfo=tz(0, 30)), datetime.max.replace(tzinfo=tz(0, -30)),
                  datetime.min.replace(tzinfo=tz(5)), datetime.max.replace(tzinfo=tz(-5))],
  'TIME_TZ': [random_datetime().time().replace(tzinfo=timezone(timedelta(hours=rng.randint(-23, 23))))
              for _ in range(3000)],
}
)");
  const K kinds[] = {K::DATETIME, K::DATE, K::TIME, K::DATETIME_TZ, K::TIME_TZ};
  int moved_to_utc = 0, refused = 0;
  for (K kind : kinds) {
    SCOPED_TRACE(valueWordKindName(kind));
    PyRef values = eval(std::string("values['") + valueWordKindName(kind) + "']");
    ASSERT_TRUE(values);
    // Words with an offset are left out because they do not sort by instant. 01:00 at +05:00 on 1
    // January 2024 is 20:00 UTC the day before, yet its word is larger than that of 21:00 UTC on
    // 31 December, since the local date fills the high bits. In TIME_TZ the offset itself lies
    // above the time fields.
    const bool ordered = kind == K::DATETIME || kind == K::DATE || kind == K::TIME;
    // The object pointers are borrowed from the values list, which must outlive this vector.
    std::vector<std::pair<std::uint64_t, PyObject*>> words;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
      PyObject* value = PyList_GET_ITEM(values.get(), i);
      bind("value", value);
      PyRef expected = eval(kind == K::DATETIME_TZ ? "expected_aware(value)" : "value");
      // None comes from expected_aware when the offset is not whole hours and the UTC instant
      // falls outside years 1 to 9999. Such a value has no word, so packing must refuse it and the
      // remaining checks are skipped.
      if (expected.get() == Py_None) {
        EXPECT_NE("", refusal([&] { packValueWord(kind, value); })) << repr(value);
        ++refused;
        continue;
      }
      // Adds 1 when the expected value carries another tzinfo object, which means it was moved to
      // UTC. The kind is tested first because expected_aware cannot take a naive value, whose
      // utcoffset() is None.
      moved_to_utc += kind == K::DATETIME_TZ && !isTrue("expected_aware(value).tzinfo is value.tzinfo");
      const std::uint64_t word = packValueWord(kind, value);
      PyRef back(unpackValueWord(kind, word));
      ASSERT_TRUE(back) << repr(value);
      // The repr holds every field and the offset.
      ASSERT_EQ(repr(expected.get()), repr(back.get())) << repr(value) << " word " << std::hex << word;
      // An aware datetime with microseconds below the millisecond reads back as a different value,
      // so equal hashes are required only where Python holds the two equal.
      if (PyObject_RichCompareBool(value, back.get(), Py_EQ) == 1) {
        ASSERT_EQ(valueWordHash(kind, value), valueWordHash(kind, back.get())) << repr(value);
      }
      words.emplace_back(word, value);
    }
    if (!ordered) continue;
    std::sort(words.begin(), words.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < words.size(); ++i) {
      // Comparing neighbours is enough because the order is transitive. The test is "less or
      // equal" since random draws may repeat a value, and repeated values have equal words.
      ASSERT_EQ(1, PyObject_RichCompareBool(words[i - 1].second, words[i].second, Py_LE))
          << repr(words[i - 1].second) << " before " << repr(words[i].second);
    }
  }
  EXPECT_GT(moved_to_utc, 100);  // both offset paths ran
  // Certain to hold: datetime.min at +00:30 and datetime.max at -00:30 are in the list, and both
  // have UTC instants out of range.
  EXPECT_GT(refused, 0);
}

// Every offset from -23:45 to +23:45 in 15-minute steps: a datetime reads
// back equal to the value written (whole hours with their offset, others at
// UTC); a time reads back equal with its offset, or is refused; never a
// shifted value.
TEST_F(DateTimeWordsTest, OffsetsThatAreNotWholeHoursNeverShiftTheValue) {
  for (int minutes = -23 * 60 - 45; minutes <= 23 * 60 + 45; minutes += 15) {
    SCOPED_TRACE(minutes);
    // The C++ remainder of a negative number is zero or negative, so comparing with zero is right
    // on both sides: -300 % 60 is 0 and -330 % 60 is -30.
    const bool whole = minutes % 60 == 0;
    const std::string zone = "tz(minutes=" + std::to_string(minutes) + ")";
    PyRef datetime = eval("datetime(2024, 5, 17, 13, 45, 30, 123000, " + zone + ")");
    PyRef back(uint64ToPyDateTimeWithTz(pyDateTimeWithTzToUint64(datetime.get())));
    ASSERT_TRUE(back);
    // Python compares aware datetimes by instant, so this holds for both forms: 13:45:30 at +05:30
    // reads back as 08:15:30 UTC and is still equal. The form itself is checked separately below.
    EXPECT_EQ(1, PyObject_RichCompareBool(datetime.get(), back.get(), Py_EQ)) << repr(back.get());
    bind("back", back.get());
    EXPECT_TRUE(isTrue(whole ? "back.utcoffset() == " + zone + ".utcoffset(None)" : "back.tzinfo is timezone.utc"));

    PyRef time = eval("time(13, 45, 30, 999999, " + zone + ")");
    // A datetime can move to UTC because its date takes up a change of day; a time has no date to
    // carry it. The time here has 999999 microseconds because TIME_TZ keeps them all, while the
    // datetime above stays at whole milliseconds to compare exactly.
    if (whole) {
      PyRef time_back(uint64ToPyTimeWithTz(pyTimeWithTzToUint64(time.get())));
      ASSERT_TRUE(time_back);
      EXPECT_EQ(repr(time.get()), repr(time_back.get()));
    } else {
      EXPECT_EQ("Unable to store a time whose UTC offset is not a whole number of hours",
                refusal([&] { pyTimeWithTzToUint64(time.get()); }));
    }
  }
}

// What must survive is the offset and the local fields, not the kind of zone: Paris in July has to
// come back at +02:00. The two cases at the ends of the calendar show that whole-hour values are
// packed from their local fields, since a detour through UTC would leave the valid range.
TEST_F(DateTimeWordsTest, WholeHourZonesKeepTheirOffset) {
  const char* cases[] = {
      "datetime(2024, 1, 1, 12, tzinfo=tz(-23))",
      "datetime(2024, 1, 1, 12, tzinfo=tz(14))",
      "datetime(2024, 1, 1, 12, tzinfo=timezone.utc)",
      "datetime(2024, 7, 1, 12, 30, 15, 250000, zoneinfo.ZoneInfo('Europe/Paris'))",  // +02:00
      "datetime(2024, 1, 1, 12, tzinfo=FixedTz(timedelta(hours=-1)))",
      "datetime(1, 1, 1, tzinfo=tz(5))",  // its UTC instant lies before year 1
      "datetime(9999, 12, 31, 23, tzinfo=tz(-5))",
  };
  for (const char* expression : cases) {
    SCOPED_TRACE(expression);
    PyRef value = eval(expression);
    PyRef back(uint64ToPyDateTimeWithTz(pyDateTimeWithTzToUint64(value.get())));
    ASSERT_TRUE(back);
    bind("value", value.get());
    bind("back", back.get());
    EXPECT_TRUE(isTrue("back == value and back.utcoffset() == value.utcoffset()"));
    // Equality and offset are already checked; dropping the tzinfo compares the wall-clock fields
    // on their own.
    EXPECT_TRUE(isTrue("back.replace(tzinfo=None) == value.replace(tzinfo=None)"));
  }
}

// Values Python holds equal hash alike; the hash is the word for naive
// values and of the UTC instant for aware ones.
TEST_F(DateTimeWordsTest, EqualValuesHashAlike) {
  // In the first group each value is 12:00 UTC on 17 May: 14:00 - 2, 06:30 + 5:30, 11:00 the next
  // day - 23, 13:00 the day before + 23. Hashing accepts more than packing does: time(6, 30) at
  // -05:30 has no word but must still hash like 12:00 UTC.
  const std::vector<std::pair<K, std::vector<const char*>>> groups = {
      {K::DATETIME_TZ,
       {"datetime(2024, 5, 17, 12, tzinfo=timezone.utc)", "datetime(2024, 5, 17, 14, tzinfo=tz(2))",
        "datetime(2024, 5, 17, 6, 30, tzinfo=tz(-5, -30))", "datetime(2024, 5, 17, 14, tzinfo=zoneinfo.ZoneInfo('Europe/Paris'))",
        "datetime(2024, 5, 18, 11, tzinfo=tz(23))", "datetime(2024, 5, 16, 13, tzinfo=tz(-23))"}},
      {K::DATETIME_TZ, {"datetime(2024, 1, 1, 1, tzinfo=tz(5))", "datetime(2023, 12, 31, 20, tzinfo=timezone.utc)"}},
      {K::DATETIME_TZ,  // UTC instants outside the datetime range still hash
       {"datetime(1, 1, 1, tzinfo=tz(5))", "datetime(1, 1, 1, 1, tzinfo=tz(6))"}},
      {K::TIME_TZ,
       {"time(12, tzinfo=timezone.utc)", "time(14, tzinfo=tz(2))", "time(6, 30, tzinfo=tz(-5, -30))",
        "time(13, 0, 0, 0, FixedTz(timedelta(hours=1)))"}},
  };
  for (const auto& [kind, group] : groups) {
    SCOPED_TRACE(group.front());
    PyRef first = eval(group.front());
    const std::uint64_t hash = valueWordHash(kind, first.get());
    for (const char* expression : group) {
      PyRef value = eval(expression);
      // Tests the group itself first: if Python did not hold the members equal, matching hashes
      // would prove nothing.
      EXPECT_EQ(1, PyObject_RichCompareBool(first.get(), value.get(), Py_EQ)) << expression;
      EXPECT_EQ(hash, valueWordHash(kind, value.get())) << expression;
    }
  }
  // Naive values and dates hash as their word; a millisecond apart is
  // another hash.
  PyRef naive = eval("datetime(2024, 5, 17, 13, 45, 30, 123456)");
  EXPECT_EQ(0x1fa162db5e1e240u, valueWordHash(K::DATETIME, naive.get()));
  // One and two milliseconds past the second, the smallest step a DATETIME_TZ word can tell apart.
  PyRef a = eval("datetime(2024, 5, 17, 12, 0, 0, 1000, timezone.utc)");
  PyRef b = eval("datetime(2024, 5, 17, 12, 0, 0, 2000, timezone.utc)");
  EXPECT_NE(valueWordHash(K::DATETIME_TZ, a.get()), valueWordHash(K::DATETIME_TZ, b.get()));
}

// Refusals with their exact texts; no Python error is left pending.
TEST_F(DateTimeWordsTest, RefusalsAndTheirTexts) {
  struct Case {
    K kind;
    const char* value;
    const char* message;
    bool hash_too;  // the hash refuses the value as well
  };
  // Python normalizes a timedelta so that only its days are negative: -1 hour is days -1 plus 23
  // hours. Days of -1 or 0 are therefore the valid ones, but -24 hours is days -1 plus nothing,
  // passes that test and needs the separate range check. The DATE row with a datetime matters
  // because datetime is a subclass of date, so a plain instance check would accept it and lose the
  // time.
  const Case cases[] = {
      {K::DATETIME_TZ, "datetime(2024, 1, 1)", "Datetime with timezone must have tzinfo", true},
      {K::TIME_TZ, "time(1)", "Datetime with timezone must have tzinfo", true},
      {K::DATETIME_TZ, "datetime(2024, 1, 1, tzinfo=RaisingTz())", "Failed to call utcoffset method.", true},
      {K::TIME_TZ, "time(1, tzinfo=RaisingTz())", "Failed to call utcoffset method.", true},
      {K::DATETIME_TZ, "datetime(2024, 1, 1, tzinfo=FixedTz(None))", "utcoffset must return a timedelta object.", true},
      {K::DATETIME_TZ, "datetime(2024, 1, 1, tzinfo=FixedTz(3600))", "utcoffset must return a timedelta object.", true},
      // A zone gives no offset to a time without a date.
      {K::TIME_TZ, "time(1, tzinfo=zoneinfo.ZoneInfo('Europe/Paris'))", "utcoffset must return a timedelta object.",
       true},
      {K::DATETIME_TZ, "datetime(2024, 1, 1, tzinfo=FixedTz(timedelta(days=2)))",
       "Invalid timezone days: should be -1 or 0", true},
      {K::TIME_TZ, "time(1, tzinfo=FixedTz(timedelta(days=-2, hours=1)))", "Invalid timezone days: should be -1 or 0",
       true},
      {K::DATETIME_TZ, "datetime(2024, 1, 1, tzinfo=FixedTz(timedelta(hours=-24)))",
       "UTC offset must be strictly between -24 and 24 hours", true},
      {K::TIME_TZ, "time(1, tzinfo=tz(5, 30))",
       "Unable to store a time whose UTC offset is not a whole number of hours", false},
      {K::DATETIME_TZ, "datetime(1, 1, 1, tzinfo=tz(0, 30))",
       "Datetime out of range: its UTC offset is not a whole number of hours, and its UTC instant is not a valid "
       "datetime",
       false},
      {K::DATETIME_TZ, "datetime(9999, 12, 31, 23, 59, tzinfo=tz(-1, -30))",
       "Datetime out of range: its UTC offset is not a whole number of hours, and its UTC instant is not a valid "
       "datetime",
       false},
      // Writers take only their own kind.
      {K::DATETIME, "datetime(2024, 1, 1, tzinfo=timezone.utc)", "Expected a datetime without tzinfo", true},
      {K::TIME, "time(1, tzinfo=timezone.utc)", "Expected a time without tzinfo", true},
      {K::DATE, "datetime(2024, 1, 1)", "Expected a date object, got datetime.datetime", true},
      {K::DATETIME, "date(2024, 1, 1)", "Expected a datetime object, got datetime.date", true},
      {K::TIME_TZ, "'13:00'", "Expected a time object, got str", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    PyRef value = eval(c.value);
    ASSERT_TRUE(value);
    EXPECT_EQ(c.message, refusal([&] { packValueWord(c.kind, value.get()); }));
    // A false flag marks a value whose offset is valid but which has no word. Nothing about its
    // hash is checked here.
    if (c.hash_too) {
      EXPECT_EQ(c.message, refusal([&] { valueWordHash(c.kind, value.get()); }));
    }
  }
  // Calls get_utc_offset directly, because Python's datetime constructor rejects a tzinfo that is
  // neither None nor a tzinfo instance, so no datetime could bring such an object this far.
  PyRef no_method = eval("object()");
  EXPECT_EQ("tzinfo must have a utcoffset method.", refusal([&] { get_utc_offset(no_method.get(), Py_None); }));
  EXPECT_EQ("tzinfo must have a utcoffset method.", refusal([&] { get_utc_offset(Py_None, Py_None); }));
}

// Words from a damaged file: fields that no value has read as ValueError,
// never as another value and never as a crash.
TEST_F(DateTimeWordsTest, DamagedWordsAreRefused) {
  const std::uint64_t datetime = 0x1fa162db5e1e240;  // datetime(2024, 5, 17, 13, 45, 30, 123456)
  const std::uint64_t datetime_tz = 0x7e858b6d787b02;  // the same at +02:00, to the millisecond
  const std::uint64_t time_tz = 0x9c17efbf423f;        // time(23, 59, 59, 999999, -05:00)
  struct Case {
    K kind;
    std::uint64_t word;
    const char* what;
  };
  // Each case damages one thing in a valid word, mostly with a number that fits the field's bits
  // but not its meaning: four bits of month hold 0 to 15. The offset 0x80 | 25 would come to -24 +
  // 25 = +1, a believable result, so the stored hours must be checked before the sum. The
  // single-bit cases set bits that belong to no field, such as bit 41 between the hour and the
  // flag of a TIME_TZ word.
  const Case cases[] = {
      {K::DATETIME, setBitField(datetime, 42, 4, 0), "month 0"},
      {K::DATETIME, setBitField(datetime, 42, 4, 15), "month 15"},
      {K::DATETIME, setBitField(datetime, 37, 5, 0), "day 0"},
      {K::DATETIME, setBitField(setBitField(datetime, 37, 5, 31), 42, 4, 2), "February 31"},
      {K::DATETIME, setBitField(datetime, 32, 5, 31), "hour 31"},
      {K::DATETIME, setBitField(datetime, 26, 6, 60), "minute 60"},
      {K::DATETIME, setBitField(datetime, 0, 20, 1000000), "microsecond 1000000"},
      {K::DATETIME, setBitField(datetime, 46, 16, 0), "year 0"},
      {K::DATETIME, setBitField(datetime, 46, 16, 10000), "year 10000"},
      {K::DATETIME, datetime | 1ull << 62, "bit 62"},
      {K::DATETIME_TZ, setBitField(datetime_tz, 0, 7, 100), "offset 100 hours"},
      {K::DATETIME_TZ, setBitField(datetime_tz, 0, 7, 24), "offset 24 hours"},
      {K::DATETIME_TZ, setBitField(datetime_tz, 0, 8, 0x80), "offset -24 hours"},
      {K::DATETIME_TZ, setBitField(datetime_tz, 0, 8, 0x80 | 25), "offset -24 + 25 hours"},
      {K::DATETIME_TZ, setBitField(datetime_tz, 8, 10, 1000), "millisecond 1000"},
      {K::DATETIME_TZ, setBitField(datetime_tz, 40, 4, 13), "month 13"},
      {K::DATETIME_TZ, datetime_tz | 1ull << 60, "bit 60"},
      {K::DATE, 0, "the zero word"},
      {K::DATE, 0x4e1f9f | 1ull << 25, "bit 25"},
      {K::DATE, setBitField(0x4e1f9f, 5, 4, 2), "February 31"},
      {K::TIME, setBitField(0, 32, 5, 24), "hour 24"},
      {K::TIME, setBitField(0, 20, 6, 60), "second 60"},
      {K::TIME, 1ull << 37, "bit 37"},
      {K::TIME_TZ, setBitField(time_tz, 43, 7, 100), "offset 100 hours"},
      {K::TIME_TZ, setBitField(time_tz, 43, 7, 0), "offset -24 hours"},
      {K::TIME_TZ, time_tz | 1ull << 41, "bit 41"},
      {K::TIME_TZ, time_tz | 1ull << 50, "bit 50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(valueWordKindName(c.kind)) + ": " + c.what);
    PyRef back(unpackValueWord(c.kind, c.word));
    // The streamed repr is evaluated only when the expectation fails, so it is not called on the
    // null result expected here.
    EXPECT_FALSE(back) << repr(back.get());
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
    // The error must be cleared on each pass; one left pending would satisfy the ValueError check
    // of the next case even if that case set none.
    PyErr_Clear();
  }
}

}  // namespace
}  // namespace kvl::python

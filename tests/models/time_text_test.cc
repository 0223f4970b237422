/*
 * Pins the text form of instants in both directions. Writers are compared with literal texts in a
 * Z form and a +00:00 form, while readers run over tables whose outcome is either the instant
 * written back or an exact error message. Both readers share one table runner that prints through
 * time_z, so the reader tables rely on the writer tests holding. A final round trip joins the two
 * sides over fixed edge instants and 2000 generated ones.
 */
#include "models/time_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qx::models {
namespace {

// The tables compare whole messages, so these four texts must match the readers' errors character
// for character.
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kTrailing = "trailing input";

// Nanos may run past one second to express a leap second: second 59 with 1'500'000'000 nanos is
// written as 23:59:60.500.
Instant civil(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0,
              int64_t nanos = 0) {
  auto t = Instant::from_civil(CivilTime{year, month, day, hour, minute, second, nanos});
  EXPECT_TRUE(t.has_value()) << year << "-" << month << "-" << day;
  return t.value_or(Instant());
}

// ---- writers --------------------------------------------------------------------------------

struct WriteCase {
  Instant t;
  const char* z;  // the form ending in Z; the offset form ends in +00:00 instead
};

// A fraction is written with 3, 6 or 9 digits, the fewest that lose nothing: 120'000'000 nanos
// give .120, 120'000 give .000120 and 1 gives .000000001. A zero fraction is left out together
// with its dot.
TEST(TimeTextWrite, FormsByYearFractionAndLeapSecond) {
  // Years 0 to 9999 take four digits and no sign. Outside that range a sign is added, and short
  // negative years are still padded, so year -1 becomes -0001. The two storable limits are the
  // ends of a signed 64-bit count of nanoseconds since 1970.
  const std::vector<WriteCase> cases = {
      {civil(2024, 5, 1), "2024-05-01T00:00:00Z"},
      {civil(2024, 5, 1, 0, 0, 0, 123'000'000), "2024-05-01T00:00:00.123Z"},
      {civil(2024, 5, 1, 0, 0, 0, 120'000'000), "2024-05-01T00:00:00.120Z"},
      {civil(2024, 5, 1, 0, 0, 0, 120'000), "2024-05-01T00:00:00.000120Z"},
      {civil(2024, 5, 1, 0, 0, 0, 1), "2024-05-01T00:00:00.000000001Z"},
      {civil(2024, 5, 1, 0, 0, 0, 1'001'000), "2024-05-01T00:00:00.001001Z"},
      {civil(2024, 5, 1, 0, 0, 0, 999'999'999), "2024-05-01T00:00:00.999999999Z"},
      {civil(2001, 2, 3, 4, 5, 6), "2001-02-03T04:05:06Z"},
      {civil(2016, 12, 31, 23, 59, 59, 1'000'000'000), "2016-12-31T23:59:60Z"},
      {civil(2016, 12, 31, 23, 59, 59, 1'500'000'000), "2016-12-31T23:59:60.500Z"},
      {Instant::from_unix_nanos(-1), "1969-12-31T23:59:59.999999999Z"},
      {civil(0, 1, 1), "0000-01-01T00:00:00Z"},
      {civil(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z"},
      {civil(10000, 1, 1), "+10000-01-01T00:00:00Z"},
      {civil(-1, 12, 31), "-0001-12-31T00:00:00Z"},
      {civil(-12345, 6, 7), "-12345-06-07T00:00:00Z"},
      {Instant::min(), "-262144-01-01T00:00:00Z"},
      {Instant::max(), "+262143-12-31T23:59:59.999999999Z"},
      {Instant::min_storable(), "1677-09-21T00:12:43.145224192Z"},
      {Instant::max_storable(), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) {
    std::string z = c.z;
    // Dropping the final Z and adding +00:00 derives the second expected text, so one literal
    // covers both writers.
    std::string offset = z.substr(0, z.size() - 1) + "+00:00";
    EXPECT_EQ(time_z(c.t), z);
    EXPECT_EQ(time_offset(c.t), offset);
  }
}

TEST(TimeTextWrite, AppendsToTheBuffer) {
  // The text already in the buffer must survive both calls, because the writers append and do not
  // clear.
  std::string out = "[";
  write_time_z(civil(2024, 5, 1), out);
  out += "|";
  write_time_offset(civil(2024, 5, 1), out);
  EXPECT_EQ(out, "[2024-05-01T00:00:00Z|2024-05-01T00:00:00+00:00");
}

// ---- readers --------------------------------------------------------------------------------

struct ReadCase {
  const char* text;
  const char* want;  // the instant in the Z form, or the error message
};

// Runs one table through the lenient reader or the strict one. Success and failure are folded into
// a single string, so a row needs only one expected text whichever way it ends.
void expect_reads(const std::vector<ReadCase>& cases, bool lenient) {
  for (const auto& c : cases) {
    // Adds the input to any failure message below, which otherwise would not tell which row
    // failed.
    SCOPED_TRACE(c.text);
    auto got = lenient ? parse_time_lenient(c.text) : parse_time_rfc3339(c.text);
    std::string text = got ? time_z(*got) : got.error().message;
    EXPECT_EQ(text, c.want);
    if (!lenient) {
      // parse_time_strict must accept exactly the texts parse_time_rfc3339 accepts. Only
      // acceptance is compared here, not the instant it returns.
      EXPECT_EQ(parse_time_strict(c.text).has_value(), got.has_value());
    }
  }
}

// Fields may lack leading zeros and have blanks around them, and UTC is read in any case. The year
// is taken as written, so 24 means year 24 and not 2024. Fraction digits after the ninth are cut
// without rounding.
TEST(TimeTextLenient, Accepts) {
  // The offset is subtracted to reach UTC: midnight at -02:30 is 02:30Z, and midnight on
  // 1970-01-01 at +23:59 is 00:01 on the day before.
  expect_reads(
      {
          {"2024-05-01T00:00:00Z", "2024-05-01T00:00:00Z"},
          {"2024-05-01t00:00:00z", "2024-05-01T00:00:00Z"},
          {"2024-05-01 10:00:00 UTC", "2024-05-01T10:00:00Z"},
          {"2024-05-01 10:00:00utc", "2024-05-01T10:00:00Z"},
          {"2024-05-01 10:00:00 uTc  \t\n", "2024-05-01T10:00:00Z"},
          {"2024-05-01T02:00:00+02:00", "2024-05-01T00:00:00Z"},
          {"2024-05-01T02:00:00+0200", "2024-05-01T00:00:00Z"},
          {"2024-05-01T02:00:00 +02  00", "2024-05-01T00:00:00Z"},
          {"2024-05-01T00:00:00-02:30", "2024-05-01T02:30:00Z"},
          {"2024-05-01T00:00:00\u221202:30", "2024-05-01T02:30:00Z"},
          {"1970-01-01T00:00:00+23:59", "1969-12-31T00:01:00Z"},
          {"  2024 - 5 -\t1T 1 : 2 :  3Z", "2024-05-01T01:02:03Z"},
          {"2024-05-01  1:2:3Z", "2024-05-01T01:02:03Z"},
          {"24-5-1T1:2:3Z", "0024-05-01T01:02:03Z"},
          {"+12345-01-01T00:00:00Z", "+12345-01-01T00:00:00Z"},
          {"-1-12-31T23:59:59Z", "-0001-12-31T23:59:59Z"},
          {"-262144-01-01T00:00:00Z", "-262144-01-01T00:00:00Z"},
          {"+262143-12-31T23:59:59.999999999Z", "+262143-12-31T23:59:59.999999999Z"},
          {"2024-05-01T00:00:00.5Z", "2024-05-01T00:00:00.500Z"},
          {"2024-05-01T00:00:00.000120 Z", "2024-05-01T00:00:00.000120Z"},
          {"2024-05-01T00:00:00.1234567891234Z", "2024-05-01T00:00:00.123456789Z"},
          {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
          {"2016-12-31T23:59:60.5Z", "2016-12-31T23:59:60.500Z"},
          {"2017-01-01T00:59:60+01:00", "2016-12-31T23:59:60Z"},
      },
      true);
}

// The message depends on where reading stops. Text that is right so far but ends early is too
// short (UT), a wrong character is invalid (UTX), a well-formed field with an impossible value is
// out of range, and anything left after a complete time is trailing.
TEST(TimeTextLenient, Refuses) {
  // An offset minute of 60 is invalid here, while an offset hour of 24 is out of range. The range
  // also applies after the offset is taken off: the last second of year 262143 at -00:01 lies one
  // minute past the maximum. Second 60 is allowed for leap seconds, 61 is not.
  expect_reads(
      {
          {"", kTooShort},
          {"   ", kTooShort},
          {"2024-05-01", kTooShort},
          {"2024-05-01T00:00:00", kTooShort},
          {"2024-05-01T00:00:00  ", kTooShort},
          {"2024-05-01T00:00:00.", kTooShort},
          {"2024-05-01T00:00:00+01", kTooShort},
          {"2024-05-01T00:00:00+01:", kTooShort},
          {"2024-05-01T00:00:00+01:0", kTooShort},
          {"2024-05-01T00:00:00 UT", kTooShort},
          {"+", kTooShort},
          {"yesterday", kInvalid},
          {"2024/05/01T00:00:00Z", kInvalid},
          {"12345-01-01T00:00:00Z", kInvalid},
          {"2024-012-01T00:00:00Z", kInvalid},
          {"2024-05-01X00:00:00Z", kInvalid},
          {"2024-05-01 T00:00:00Z", kInvalid},
          {"2024-05-01T000:00:00Z", kInvalid},
          {"2024-05-01T00:00:00.Z", kInvalid},
          {"2024-05-01T00:00:00 .5Z", kInvalid},
          {"2024-05-01T00:00:00 UTX", kInvalid},
          {"2024-05-01T00:00:00 GMT", kInvalid},
          {"2024-05-01T00:00:00+1:00", kInvalid},
          {"2024-05-01T00:00:00+01:60", kInvalid},
          {"2024-05-01T00:00:00+01::00", kInvalid},
          {"2024-05-01T00:00:00\xE2\x88", kInvalid},
          {"2024-00-01T00:00:00Z", kOutOfRange},
          {"2024-13-01T00:00:00Z", kOutOfRange},
          {"2024-05-00T00:00:00Z", kOutOfRange},
          {"2024-02-30T00:00:00Z", kOutOfRange},
          {"2023-02-29T00:00:00Z", kOutOfRange},
          {"2024-04-31T00:00:00Z", kOutOfRange},
          {"2024-05-01T24:00:00Z", kOutOfRange},
          {"2024-05-01T00:60:00Z", kOutOfRange},
          {"2024-05-01T00:00:61Z", kOutOfRange},
          {"2024-05-01T00:00:00+24:00", kOutOfRange},
          {"+262144-01-01T00:00:00Z", kOutOfRange},
          {"-262145-12-31T00:00:00Z", kOutOfRange},
          {"+99999999999999999999999999-01-01T00:00:00Z", kOutOfRange},
          {"+262143-12-31T23:59:59-00:01", kOutOfRange},
          {"-262144-01-01T00:00:00+00:01", kOutOfRange},
          {"2024-05-01T00:00:00Z x", kTrailing},
          {"2024-05-01T00:00:00Zz", kTrailing},
          {"2024-05-01T00:00:00+01:00:00", kTrailing},
          {"2024-05-01T00:00:00 UTC+1", kTrailing},
      },
      true);
}

// Strict still allows a lower-case t or z, a space in place of T, the Unicode minus and more than
// nine fraction digits.
TEST(TimeTextStrict, Accepts) {
  // Only the written year is held to four digits. The offset may carry the instant outside them:
  // 9999-12-31T23:59:59 at -01:00 is already in year 10000, and the first minute of year 0 at
  // +00:01 falls in year -1.
  expect_reads(
      {
          {"2000-01-01T00:00:00+01:00", "1999-12-31T23:00:00Z"},
          {"2001-02-02T01:01:01+01:00", "2001-02-02T00:01:01Z"},
          {"2024-05-01t00:00:00z", "2024-05-01T00:00:00Z"},
          {"2024-05-01 00:00:00Z", "2024-05-01T00:00:00Z"},
          {"2024-05-01T00:00:00-23:59", "2024-05-01T23:59:00Z"},
          {"2024-05-01T00:00:00\u221201:00", "2024-05-01T01:00:00Z"},
          {"2024-05-01 12:00:00.123456+00:00", "2024-05-01T12:00:00.123456Z"},
          {"2024-05-01T00:00:00.1234567891Z", "2024-05-01T00:00:00.123456789Z"},
          {"2024-05-01T00:00:00.000000001Z", "2024-05-01T00:00:00.000000001Z"},
          {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
          {"2017-01-01T05:29:60.25+05:30", "2016-12-31T23:59:60.250Z"},
          {"0000-01-01T00:00:00+00:01", "-0001-12-31T23:59:00Z"},
          {"9999-12-31T23:59:59-01:00", "+10000-01-01T00:59:59Z"},
      },
      false);
}

// Length is judged before content: "yesterday" and the 16-character text with month 13 are both
// too short, though the lenient reader calls the former invalid.
TEST(TimeTextStrict, Refuses) {
  // The extra digits after 24-01-01T00:00:00Z make that row long enough to reach the check of the
  // year's width. Unlike in the lenient table, an offset minute of 60 counts as out of range.
  expect_reads(
      {
          {"", kTooShort},
          {"yesterday", kTooShort},
          {"2024-13-01T00:00", kTooShort},
          {"2024-01-01T00:00:00", kTooShort},
          {"2024-01-01T00:00:00.", kTooShort},
          {"2024-01-01T00:00:00.5", kTooShort},
          {"2024-01-01T00:00:00+01", kTooShort},
          {"2024-01-01T00:00:00+01:0", kTooShort},
          {"yesterday and today", kInvalid},
          {"+2024-01-01T00:00:00Z", kInvalid},
          {"24-01-01T00:00:00Z12345", kInvalid},
          {"2024-1-01T00:00:00Z", kInvalid},
          {"2024-01-01X00:00:00Z", kInvalid},
          {"2024-01-01T0:00:00Z", kInvalid},
          {"2024-01-01T00:00:00 +01:00", kInvalid},
          {"2024-01-01T00:00:00 02:00", kInvalid},
          {"2024-01-01T00:00:00+0100", kInvalid},
          {"2024-01-01T00:00:00.Z", kInvalid},
          {"2024-01-01T00:00:00 UTC", kInvalid},
          {"2024-01-01T00:00:00\xE2\x88+01:00", kInvalid},
          {"2024-00-01T00:00:00Z", kOutOfRange},
          {"2024-13-01T00:00:00Z", kOutOfRange},
          {"2024-02-30T00:00:00Z", kOutOfRange},
          {"2024-01-00T00:00:00Z", kOutOfRange},
          {"2024-01-01T24:00:00Z", kOutOfRange},
          {"2024-01-01T00:60:00Z", kOutOfRange},
          {"2024-01-01T00:00:61Z", kOutOfRange},
          {"2024-01-01T00:00:00+24:00", kOutOfRange},
          {"2024-01-01T00:00:00+23:60", kOutOfRange},
          {"2024-01-01T00:00:00Z ", kTrailing},
          {"2024-01-01T00:00:00+01:00x", kTrailing},
          {"2024-01-01T00:00:00+01:00:00", kTrailing},
      },
      false);
}

// Every instant written by the writers reads back as itself: the Z form through the lenient
// reader over the whole range, the offset form through the strict reader for years 0..9999.
TEST(TimeTextRoundTrip, WrittenInstantsReadBack) {
  std::vector<Instant> instants = {
      Instant::min(),
      Instant::max(),
      Instant::min_storable(),
      Instant::max_storable(),
      Instant(),
      civil(0, 1, 1),
      civil(9999, 12, 31, 23, 59, 59, 999'999'999),
      civil(2016, 12, 31, 23, 59, 59, 1'999'999'999),
  };
  // A fixed seed gives the same 2000 instants on each run, so a failure can be repeated.
  uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&state] {
    // Unsigned arithmetic wraps modulo 2^64, which this linear congruential step relies on.
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The low bits of such a generator repeat with short periods, so 11 of them are dropped. The
    // 53 left still exceed the number of seconds in the range.
    return state >> 11;
  };
  const int64_t lo = Instant::min().unix_seconds();
  // The added 1 makes the last second reachable, because the remainder taken below is at most span
  // - 1.
  const int64_t span = Instant::max().unix_seconds() - lo + 1;
  for (int i = 0; i < 2000; ++i) {
    int64_t secs = lo + static_cast<int64_t>(next() % static_cast<uint64_t>(span));
    // Mix whole seconds, milliseconds, microseconds and nanoseconds.
    static constexpr int64_t kUnits[] = {1'000'000'000, 1'000'000, 1'000, 1};
    int64_t unit = kUnits[i % 4];
    // Dividing and multiplying by the unit clears the finer digits: 123'456'789 with unit
    // 1'000'000 becomes 123'000'000. With the unit of a whole second the result is 0.
    int64_t nanos = static_cast<int64_t>(next() % 1'000'000'000u) / unit * unit % 1'000'000'000;
    auto t = Instant::from_unix(secs, nanos);
    ASSERT_TRUE(t.has_value());
    instants.push_back(*t);
  }
  for (Instant t : instants) {
    std::string z = time_z(t);
    auto lenient = parse_time_lenient(z);
    ASSERT_TRUE(lenient.has_value()) << z << ": " << lenient.error().message;
    EXPECT_EQ(*lenient, t) << z;
    int64_t year = t.civil().year;
    // Other years are written with a sign, which the strict reader refuses.
    if (year >= 0 && year <= 9999) {
      std::string offset = time_offset(t);
      EXPECT_EQ(parse_time_strict(offset), t) << offset;
    }
  }
}

}  // namespace
}  // namespace qx::models

/*
 * Checks the text form of a time interval: two times joined by a slash, each carrying its own
 * offset. Texts go in through TimeInterval::parse and come back from to_string, which writes both
 * ends in UTC with +00:00. Expected ends are built with the strict time reader, so a fault in that
 * reader would show up here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/time_interval.h"
#include "models/time_text.h"

namespace qx::models {
namespace {

Instant utc(const char* text) {
  // EXPECT_TRUE records a failure without stopping, so a default Instant is returned to let the
  // caller's comparison still run.
  auto t = parse_time_strict(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Instant());
}

TEST(TimeIntervalText, ParsesWithOffsetsAndWritesUtc) {
  auto interval = TimeInterval::parse("2000-01-01T00:00:00+01:00/2001-02-02T01:01:01+01:00");
  ASSERT_TRUE(interval.has_value());
  EXPECT_EQ(interval->start, utc("1999-12-31T23:00:00Z"));
  EXPECT_EQ(interval->end, utc("2001-02-02T00:01:01Z"));
  EXPECT_EQ(interval->to_string(), "1999-12-31T23:00:00+00:00/2001-02-02T00:01:01+00:00");
}

TEST(TimeIntervalText, RefusesMalformedTexts) {
  // A space before the offset, +0100 and UTC are spellings parse_time_lenient accepts, so those
  // rows show that an interval holds its ends to the strict form.
  const std::vector<const char*> bad = {
      "",
      "/",
      "2000-01-01T00:00:00Z",
      "2000-01-01T00:00:00Z/",
      "/2000-01-01T00:00:00Z",
      "2000-01-01T00:00:00Z/2000-01-02T00:00:00Z/2000-01-03T00:00:00Z",
      "2000-01-01T00:00:00Z//2000-01-02T00:00:00Z",
      "2000-01-01T00:00:00/2000-01-02T00:00:00Z",
      "2000-01-01T00:00:00Z/2000-01-02T00:00:00",
      "2000-01-01T00:00:00 +01:00/2000-01-02T00:00:00Z",
      "2000-01-01T00:00:00+0100/2000-01-02T00:00:00Z",
      "2000-01-01T00:00:00Z/2000-01-02T00:00:00+0100",
      " 2000-01-01T00:00:00Z/2000-01-02T00:00:00Z",
      "2000-01-01T00:00:00Z /2000-01-02T00:00:00Z",
      "2000-01-01T00:00:00Z/2000-02-30T00:00:00Z",
      "2000-01-01 00:00:00 UTC/2000-01-02T00:00:00Z",
  };
  for (const char* text : bad) EXPECT_FALSE(TimeInterval::parse(text).has_value()) << text;
}

TEST(TimeIntervalText, RoundTrips) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"2024-05-01t00:00:00z/2024-05-01T01:00:00Z",
       "2024-05-01T00:00:00+00:00/2024-05-01T01:00:00+00:00"},
      {"2024-05-01 00:00:00.120+00:00/2024-05-01T00:00:00.000120\u221200:00",
       "2024-05-01T00:00:00.120+00:00/2024-05-01T00:00:00.000120+00:00"},
      {"2024-05-01T00:00:00.000000001Z/2016-12-31T23:59:60Z",
       "2024-05-01T00:00:00.000000001+00:00/2016-12-31T23:59:60+00:00"},
  };
  for (const auto& [text, written] : cases) {
    auto interval = TimeInterval::parse(text);
    ASSERT_TRUE(interval.has_value()) << text;
    EXPECT_EQ(interval->to_string(), written);
    // The input may differ from the written form, so the second parse compares values, not texts.
    EXPECT_EQ(TimeInterval::parse(interval->to_string()), interval) << text;
  }
}

TEST(TimeIntervalText, ReversedIntervalKeepsItsOrder) {
  const char* text = "2024-05-02T00:00:00+00:00/2024-05-01T00:00:00+00:00";
  auto interval = TimeInterval::parse(text);
  ASSERT_TRUE(interval.has_value());
  // The end is one day before the start; parsing neither refuses nor swaps the two.
  EXPECT_TRUE(interval->duration().is_negative());
  EXPECT_EQ(interval->to_string(), text);
}

// Years beyond four digits are written with their sign, which the strict reader refuses.
TEST(TimeIntervalText, SignedYearsAreWrittenButNotReadBack) {
  TimeInterval interval{Instant::min(), Instant::max()};
  EXPECT_EQ(interval.to_string(),
            "-262144-01-01T00:00:00+00:00/+262143-12-31T23:59:59.999999999+00:00");
  EXPECT_FALSE(TimeInterval::parse(interval.to_string()).has_value());
}

}  // namespace
}  // namespace qx::models

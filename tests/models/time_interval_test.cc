/*
 * Tests reading time intervals, lists of them and queries from JSON, along with the union of two
 * intervals. Intervals arrive as one string holding two times split by a slash. A value of the
 * wrong JSON type and a string that does not parse give different messages, and the second also
 * logs a warning, which a log capture checks. Error texts are compared whole, including the
 * column.
 */
#include "models/time_interval.h"

#include <gtest/gtest.h>

#include <string>

#include "models/time_text.h"
#include "platform/log.h"

namespace qx::models {
namespace {

Instant at(std::string_view text) { return parse_time_strict(text).value(); }

// Shared by the interval errors below, which are compared byte for byte.
constexpr char kExpected[] =
    "an string in ISO timeinterval format (such as "
    "2000-01-01T00:00:00+01:00/2001-02-02T01:01:01+01:00)";

TEST(TimeIntervalJson, Reading) {
  auto interval =
      TimeInterval::deserialize(R"("2000-01-01T00:00:00+01:00/2001-02-02T01:01:01+01:00")");
  ASSERT_TRUE(interval.has_value()) << interval.error().message;
  // The +01:00 offset is removed, which moves the start back an hour into the previous year.
  EXPECT_EQ(interval->start, at("1999-12-31T23:00:00Z"));
  EXPECT_EQ(interval->end, at("2001-02-02T00:01:01Z"));

  EXPECT_EQ(
      TimeInterval::deserialize("5").error().message,
      std::string("invalid type: integer `5`, expected ") + kExpected + " at line 1 column 1");

  // The capture has to exist before the call whose warning it should record. The column in that
  // error is 22: 20 characters and two quotes.
  log::Capture capture;
  EXPECT_EQ(TimeInterval::deserialize(R"("2000-01-01T00:00:00Z")").error().message,
            std::string("invalid value: string \"2000-01-01T00:00:00Z\", expected ") + kExpected +
                " at line 1 column 22");
  EXPECT_EQ(capture.messages("qx_models::timeinterval", log::Level::kWarn),
            std::vector<std::string>{"ParseError"});
}

TEST(TimeIntervalJson, List) {
  auto list = deserialize_time_intervals(
      R"(["2000-01-01T00:00:00Z/2000-01-02T00:00:00Z", "2000-01-02T00:00:00Z/2000-01-03T00:00:00Z"])");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].end, at("2000-01-03T00:00:00Z"));
  EXPECT_EQ(deserialize_time_intervals(R"("x")").error().message,
            "invalid type: string \"x\", expected a sequence at line 1 column 3");
  log::Capture capture;
  // The error names the end of the bad element: the first interval with its quotes ends at column
  // 44, the comma and space take 45 and 46, and "a/b/c" with quotes runs from 47 to 53.
  EXPECT_EQ(deserialize_time_intervals(R"(["2000-01-01T00:00:00Z/2000-01-02T00:00:00Z", "a/b/c"])")
                .error()
                .message,
            std::string("invalid value: string \"a/b/c\", expected ") + kExpected +
                " at line 1 column 53");
}

TEST(TimeInterval, UnionOf) {
  TimeInterval a{at("2024-05-01T00:00:00Z"), at("2024-05-01T01:00:00Z")};
  TimeInterval touching{at("2024-05-01T01:00:00Z"), at("2024-05-01T02:00:00Z")};
  // Starts one nanosecond after a ends. Sharing an endpoint is enough for a union, but the
  // smallest gap yields nullopt.
  TimeInterval gap{at("2024-05-01T01:00:00.000000001Z"), at("2024-05-01T02:00:00Z")};
  TimeInterval inside{at("2024-05-01T00:10:00Z"), at("2024-05-01T00:20:00Z")};
  TimeInterval whole{a.start, touching.end};
  EXPECT_EQ(TimeInterval::union_of(a, touching), whole);
  EXPECT_EQ(TimeInterval::union_of(touching, a), whole);
  EXPECT_EQ(TimeInterval::union_of(a, gap), std::nullopt);
  EXPECT_EQ(TimeInterval::union_of(gap, a), std::nullopt);
  EXPECT_EQ(TimeInterval::union_of(a, inside), a);
  EXPECT_EQ(TimeInterval::union_of(inside, a), a);
}

TEST(QueryJson, Reading) {
  // The unknown member x is skipped together with its nested object.
  auto q = Query::deserialize(
      R"({"query":["a;","RETURN = a;"],"x":{"y":1},"timeperiods":["2000-01-01T00:00:00Z/2000-01-02T00:00:00Z"]})");
  ASSERT_TRUE(q.has_value()) << q.error().message;
  EXPECT_EQ(q->query, (std::vector<std::string>{"a;", "RETURN = a;"}));
  ASSERT_EQ(q->timeperiods.size(), 1u);
  EXPECT_EQ(q->timeperiods[0].start, at("2000-01-01T00:00:00Z"));

  // A query may also be a plain list, read by position: time periods first, then the query lines.
  auto seq = Query::deserialize(R"([[], ["x"]])");
  ASSERT_TRUE(seq.has_value()) << seq.error().message;
  EXPECT_EQ(seq->query, std::vector<std::string>{"x"});

  struct Case {
    std::string input;
    std::string expected;
  };
  // When both fields are absent, timeperiods is the one reported. A duplicate is refused as soon
  // as its key has been read, at column 19, before its value. In list form the message gives the
  // number of elements found.
  const Case errors[] = {
      {R"({"timeperiods":[]})", "missing field `query` at line 1 column 18"},
      {R"({"x":1})", "missing field `timeperiods` at line 1 column 7"},
      {R"({"query":[],"query":[]})", "duplicate field `query` at line 1 column 19"},
      {R"({"timeperiods":[5],"query":[]})",
       std::string("invalid type: integer `5`, expected ") + kExpected + " at line 1 column 17"},
      {R"({"timeperiods":["bad"],"query":[]})",
       std::string("invalid value: string \"bad\", expected ") + kExpected +
           " at line 1 column 21"},
      {R"({"timeperiods":[],"query":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 29"},
      {R"({"timeperiods":[],"query":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 28"},
      {R"([[]])", "invalid length 1, expected struct Query with 2 elements at line 1 column 4"},
      {R"([])", "invalid length 0, expected struct Query with 2 elements at line 1 column 2"},
      {R"(null)", "invalid type: null, expected struct Query at line 1 column 4"},
  };
  // One capture spans the whole table, so the check after the loop counts warnings over all rows.
  // Only "bad" reaches the interval parser as a string; the 5 is refused by type and logs nothing.
  log::Capture capture;
  for (const auto& c : errors) {
    SCOPED_TRACE(c.input);
    auto query = Query::deserialize(c.input);
    ASSERT_FALSE(query.has_value());
    EXPECT_EQ(query.error().message, c.expected);
  }
  EXPECT_EQ(capture.messages("qx_models::timeinterval", log::Level::kWarn),
            std::vector<std::string>{"ParseError"});
}

}  // namespace
}  // namespace qx::models

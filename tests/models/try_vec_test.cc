/*
 * Checks how a JSON list of events is read element by element. A well-formed element that is not
 * an event is kept as an outcome of its own and left out of the written list, whereas malformed
 * JSON is reported on standard output and, except for a comma before the closing bracket, fails
 * the whole list. A helper captures that output along with the result, so the tables can compare
 * both.
 */
#include <gtest/gtest.h>

#include <string>

#include "models/event.h"

namespace qx::models {
namespace {

// At 51 characters this fills columns 2 to 52 after an opening bracket, which is where the column
// numbers in the malformed cases come from. Changing its length shifts them.
constexpr char kGood[] = R"({"timestamp":"2024-05-01T00:00:00Z","data":{"k":1}})";

struct Read {
  std::string result;  // the list written back, or the error
  std::string printed;
  size_t outcomes = 0;
};

// The capture is closed right after the read and before the result is looked at, so it holds only
// what deserialize printed.
Read read_list(const std::string& text) {
  testing::internal::CaptureStdout();
  auto list = TryVec::deserialize(text);
  Read r;
  r.printed = testing::internal::GetCapturedStdout();
  if (list) {
    list->serialize(r.result);
    r.outcomes = list->inner.size();
  } else {
    r.result = "error: " + list.error().message;
  }
  return r;
}

// Fields absent from the input are written with defaults: a null id and a duration of 0.0.
const std::string kGoodOut =
    R"({"id":null,"timestamp":"2024-05-01T00:00:00Z","duration":0.0,"data":{"k":1}})";

// Of the seven elements only the first is an event. The others must be accepted silently, and a
// missing data field or an unreadable timestamp is enough to make an object one of them.
TEST(TryVec, KeepsWellFormedElementsThatAreNotEvents) {
  std::string text = std::string("[") + kGood + R"(, 5, null, {"timestamp":"nope","data":{}},)" +
                     R"( "s", [1], {"timestamp":"2024-05-01T00:00:00Z"}])";
  testing::internal::CaptureStdout();
  auto list = TryVec::deserialize(text);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->inner.size(), 7u);
  EXPECT_TRUE(std::holds_alternative<ParseOutcome::Parsed>(list->inner[0].value));
  EXPECT_TRUE(std::holds_alternative<ParseOutcome::Unparsed>(list->inner[1].value));
  EXPECT_TRUE(std::holds_alternative<ParseOutcome::NotPresent>(list->inner[2].value));
  EXPECT_TRUE(std::holds_alternative<ParseOutcome::Unparsed>(list->inner[3].value));
  // An element that is not an event keeps its original JSON value.
  EXPECT_EQ(std::get<ParseOutcome::Unparsed>(list->inner[3].value).value,
            Json::parse(R"({"timestamp":"nope","data":{}})"));
  std::string out;
  list->serialize(out);
  EXPECT_EQ(out, "[" + kGoodOut + "]");
  EXPECT_EQ(list->events().size(), 1u);
  // This moves out of the list, so it has to come after the checks that still read it.
  auto events = std::move(*list).into_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, Json::parse(R"({"k":1})"));
}

// The two timestamps differ by a day, so the written one shows which of them won.
TEST(TryVec, RepeatedKeyKeepsTheLastValue) {
  Read r = read_list(
      R"([{"timestamp":"2024-05-01T00:00:00Z","data":{},"timestamp":"2024-05-02T00:00:00Z"}])");
  EXPECT_EQ(r.result,
            R"([{"id":null,"timestamp":"2024-05-02T00:00:00Z","duration":0.0,"data":{}}])");
}

TEST(TryVec, MalformedText) {
  struct Case {
    std::string input;
    std::string result;
    std::string printed;
  };
  auto line = [](std::string_view error) {
    return "Failed to parse event because '" + std::string(error) +
           "', the event will be discarded\n";
  };
  // Columns count from 1. In the first case the extra comma is column 53 and the bracket 54, the
  // place reported. The last three cases print nothing: a wrong outer type and text after the list
  // fail without a discard message, and an empty list is simply valid.
  const Case cases[] = {
      // A comma before the bracket is reported once and the list ends normally.
      {std::string("[") + kGood + ",]", "[" + kGoodOut + "]",
       line("trailing comma at line 1 column 54")},
      {"[,]", "error: expected value at line 1 column 2",
       line("expected value at line 1 column 2")},
      // Any other malformed text cannot be resynchronised: the list fails with that error.
      {std::string("[") + kGood + " " + kGood + "]",
       "error: expected `,` or `]` at line 1 column 54",
       line("expected `,` or `]` at line 1 column 54")},
      {std::string("[") + kGood + ",{\"a\":[1,]}]", "error: trailing comma at line 1 column 62",
       line("trailing comma at line 1 column 62")},
      {"[1e999]", "error: number out of range at line 1 column 6",
       line("number out of range at line 1 column 6")},
      {"[\"abc", "error: EOF while parsing a string at line 1 column 5",
       line("EOF while parsing a string at line 1 column 5")},
      {"[1", "error: EOF while parsing a list at line 1 column 2",
       line("EOF while parsing a list at line 1 column 2")},
      {"{}", "error: invalid type: map, expected a sequence at line 1 column 0", ""},
      {"[] x", "error: trailing characters at line 1 column 4", ""},
      {"[]", "[]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Read r = read_list(c.input);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.printed, c.printed);
  }
}

TEST(TryVec, DebugText) {
  // The list has one element for each of the three outcomes, so each debug form appears once.
  auto list = TryVec::deserialize(std::string("[") + kGood + ",5,null]");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(
      list->debug(),
      R"(TryVec { inner: [Parsed(Event { id: None, timestamp: 2024-05-01T00:00:00Z, duration: 0s, data: {"k":1} }), Unparsed(5), NotPresent] })");
}

}  // namespace
}  // namespace qx::models

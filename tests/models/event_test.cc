/*
 * Pins how an event is read from JSON text, from an already parsed value and as part of a strict
 * list, and how it is written, compared and printed. Small builders put the same timestamp in
 * front of the members under test, so expected columns can be counted from a known start. Text
 * cases compare the full message with its position; parsed values have no position to report.
 * Further tests cover the conversion between seconds and nanoseconds and the clamping of an
 * event's end time.
 */
#include "models/event.h"

#include <gtest/gtest.h>

#include <string>

#include "models/time_text.h"

namespace qx::models {
namespace {

Instant at(std::string_view text) { return parse_time_strict(text).value(); }

// The event read back as text, or the error message.
std::string read_event(std::string_view text) {
  auto event = Event::deserialize(text);
  return event ? event->serialize() : "error: " + event.error().message;
}

// expected is compared whole, so an error case pins wording, line and column together.
struct EventCase {
  std::string input;
  std::string expected;
};

// These 34 characters enter the expected columns of the error cases; another length would shift
// them.
constexpr char kTs[] = R"("timestamp":"2024-05-01T00:00:00Z")";

// The brace, the timestamp and the comma take 36 characters, so the given members start at column
// 37. With "data":[] the key and colon fill columns 37 to 43, and the error for the sequence is
// reported at 43, just before the bracket.
std::string obj(std::string_view members) {
  std::string out = "{";
  out.append(kTs).append(",").append(members).append("}");
  return out;
}
// The expected text for an event without an id at the shared timestamp. duration is inserted as
// given, so a case states the exact number format, such as 2.0 for an input of 2.
std::string out(std::string_view duration, std::string_view data = "{}") {
  return R"({"id":null,"timestamp":"2024-05-01T00:00:00Z","duration":)" + std::string(duration) +
         R"(,"data":)" + std::string(data) + "}";
}

// Reading normalises: times become UTC, fractions are written with 3, 6 or 9 digits, data members
// are ordered by key, and a missing duration becomes 0.0.
TEST(EventJson, ReadsAndWritesTheMapForm) {
  // The case ending in .854775 comes back as .854774 because doubles of that size are 2^-19 s
  // apart, about 1.9 µs. The nearest one is 9223372036.854774475, and its shortest closest form
  // ends in 774.
  const EventCase cases[] = {
      {obj(R"("duration":2,"data":{})"), out("2.0")},
      {obj(R"("duration":1.5e-7,"data":{})"), out("1.5e-7")},
      {obj(R"("duration":0.0001,"data":{})"), out("0.0001")},
      {obj(R"("duration":1e9,"data":{})"), out("1000000000.0")},
      {obj(R"("duration":9223372036.854775,"data":{})"), out("9223372036.854774")},
      {obj(R"("duration":-0.5,"data":{})"), out("-0.5")},
      {obj(R"("duration":5,"data":{})"), out("5.0")},
      {obj(R"("data":{})"), out("0.0")},
      {obj(R"("data":{"b":1,"a":{"d":-2,"c":2.5}})"),
       out("0.0", R"({"a":{"c":2.5,"d":-2},"b":1})")},
      {obj(R"("data":{"t":"tab\tquote\"slash/"}, "x": {"y":[1,{"z":null}]}, "id": null)"),
       out("0.0", R"({"t":"tab\tquote\"slash/"})")},
      // An integer written without fraction or exponent stays an integer, -0 included.
      {R"({"id":-0,"timestamp":"2024-05-01T00:00:00Z","data":{"z":-0,"f":-0.0}})",
       R"({"id":0,"timestamp":"2024-05-01T00:00:00Z","duration":0.0,"data":{"f":-0.0,"z":0}})"},
      {R"({"id":-5,"data":{},"timestamp":"2024-05-01T02:00:00+02:00"})",
       R"({"id":-5,"timestamp":"2024-05-01T00:00:00Z","duration":0.0,"data":{}})"},
      {R"({"timestamp":" 2024-05-01 00:00:00 utc ","data":{}})", out("0.0")},
      {R"({"timestamp":"2024-05-01T00:00:00.120Z","data":{}})",
       R"({"id":null,"timestamp":"2024-05-01T00:00:00.120Z","duration":0.0,"data":{}})"},
      {R"({"timestamp":"2024-05-01T00:00:00.00012Z","data":{}})",
       R"({"id":null,"timestamp":"2024-05-01T00:00:00.000120Z","duration":0.0,"data":{}})"},
      {R"({"timestamp":"2024-05-01T00:00:00.000000001Z","data":{}})",
       R"({"id":null,"timestamp":"2024-05-01T00:00:00.000000001Z","duration":0.0,"data":{}})"},
      {" \n{\"id\":7,\"timestamp\":\"2024-05-01T00:00:00Z\",\"data\":{}}\n ",
       R"({"id":7,"timestamp":"2024-05-01T00:00:00Z","duration":0.0,"data":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_event(c.input), c.expected);
  }
}

// Unknown members are skipped but still have to be valid JSON. A missing field is reported at the
// closing brace, and when several are missing, timestamp is named before data.
TEST(EventJson, MapFormErrors) {
  // A duration is held in 64-bit nanoseconds, which end at 9223372036.854775807 s; the message
  // rounds that bound, so 9223372037 is already refused. A comma before a closing bracket gives
  // "trailing comma" inside data but "expected value" inside a skipped member.
  const EventCase cases[] = {
      {obj(R"("duration":9223372037,"data":{})"),
       "error: duration 9223372037 s is not finite or out of range (at most ±9223372037 s) at "
       "line 1 column 57"},
      // The record's own errors are placed after the white space that follows.
      {obj(R"("duration":1e16 , "data":{})"),
       "error: duration 10000000000000000 s is not finite or out of range (at most "
       "±9223372037 s) at line 1 column 52"},
      {obj(R"("duration":"5","data":{})"),
       "error: invalid type: string \"5\", expected f64 at line 1 column 50"},
      {obj(R"("duration":null,"data":{})"),
       "error: invalid type: null, expected f64 at line 1 column 51"},
      {R"({"timestamp":"2024-05-01T00:00:00Z x","data":{}})",
       "error: trailing input at line 1 column 37"},
      {R"({"timestamp":5,"data":{}})",
       "error: invalid type: integer `5`, expected an RFC 3339 formatted date and time string at "
       "line 1 column 14"},
      {R"({"timestamp":"2024-05-01T00:00:00Z"})",
       "error: missing field `data` at line 1 column 36"},
      {"{\"duration\":1}\n", "error: missing field `timestamp` at line 1 column 14"},
      {R"({"id":1,"id" :2,"timestamp":"2024-05-01T00:00:00Z","data":{}})",
       "error: duplicate field `id` at line 1 column 13"},
      {obj(R"("data":{},"data":{})"), "error: duplicate field `data` at line 1 column 52"},
      {R"({"id":1.0,"timestamp":"2024-05-01T00:00:00Z","data":{}})",
       "error: invalid type: floating point `1.0`, expected i64 at line 1 column 9"},
      {R"({"id":"1","timestamp":"2024-05-01T00:00:00Z","data":{}})",
       "error: invalid type: string \"1\", expected i64 at line 1 column 9"},
      {R"({"id":9223372036854775808,"timestamp":"2024-05-01T00:00:00Z","data":{}})",
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
      {obj(R"("data":[])"), "error: invalid type: sequence, expected a map at line 1 column 43"},
      {obj(R"("data":null)"), "error: invalid type: null, expected a map at line 1 column 47"},
      {obj(R"("data":{"a":[1,]})"), "error: trailing comma at line 1 column 52"},
      {obj(R"("x":[1,],"data":{})"), "error: expected value at line 1 column 44"},
      {obj(R"("data":{})") + "x", "error: trailing characters at line 1 column 47"},
      {obj(R"("data":{},)"), "error: trailing comma at line 1 column 47"},
      {obj(R"("data":{} "id":1)"), "error: expected `,` or `}` at line 1 column 47"},
      {"5", "error: invalid type: integer `5`, expected struct Event at line 1 column 1"},
      {"\"x\"", "error: invalid type: string \"x\", expected struct Event at line 1 column 3"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"{", "error: EOF while parsing an object at line 1 column 1"},
      {"{\n  \"timestamp\": \"2024-05-01T00:00:00Z\"\n}",
       "error: missing field `data` at line 3 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_event(c.input), c.expected);
  }
}

// The order is id, timestamp, duration, data. A missing duration is defaulted here too, so two
// values report length 3, the index of the missing data, just as three values do. An id may be
// null but not absent, hence length 0 for an empty array.
TEST(EventJson, SequenceForm) {
  const EventCase cases[] = {
      {R"([null,"2024-05-01T00:00:00Z",1,{}])", out("1.0")},
      {R"([3,"2024-05-01T00:00:00Z",1,{"a":1}])",
       R"({"id":3,"timestamp":"2024-05-01T00:00:00Z","duration":1.0,"data":{"a":1}})"},
      {R"([null,"2024-05-01T00:00:00Z",1])",
       "error: invalid length 3, expected struct Event with 4 elements at line 1 column 31"},
      {R"([null,"2024-05-01T00:00:00Z"])",
       "error: invalid length 3, expected struct Event with 4 elements at line 1 column 29"},
      {R"([null])",
       "error: invalid length 1, expected struct Event with 4 elements at line 1 column 6"},
      {R"([])",
       "error: invalid length 0, expected struct Event with 4 elements at line 1 column 2"},
      {R"([null,"2024-05-01T00:00:00Z",1,{},5])", "error: trailing characters at line 1 column 35"},
      {R"([null,"2024-05-01T00:00:00Z",1,{}, ])", "error: trailing comma at line 1 column 36"},
      // A record's error inside the sequence is placed after the comma that follows.
      {R"([null,"2024-05-01T00:00:00Z",1e10, {}])",
       "error: duration 10000000000 s is not finite or out of range (at most ±9223372037 s) at "
       "line 1 column 35"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_event(c.input), c.expected);
  }
}

// Malformed text gives kSyntax; well-formed JSON that does not make an event gives kData.
TEST(EventJson, ErrorKinds) {
  EXPECT_EQ(Event::deserialize("{").error().kind, DecodeError::Kind::kSyntax);
  // The event is complete after the second closing brace, so what fails is the text behind it, and
  // that counts as syntax as well.
  EXPECT_EQ(Event::deserialize(obj(R"("data":{}} x)")).error().kind, DecodeError::Kind::kSyntax);
  EXPECT_EQ(Event::deserialize("{}").error().kind, DecodeError::Kind::kData);
  EXPECT_EQ(Event::deserialize(obj(R"("data":5)")).error().kind, DecodeError::Kind::kData);
}

// An event read by itself spends one of the 128 levels, so its data gets 127, one less than data
// inside a bundle may use.
TEST(EventJson, NestingLimitCountsTheEvent) {
  // A depth of 127 is the data object plus 126 arrays, 128 levels with the event; 128 makes 129
  // and is refused. The depth must be at least 2, or the member a would have no value.
  auto with_depth = [](int data_depth) {
    // data is one level; the event another.
    std::string inner = std::string(data_depth - 1, '[') + std::string(data_depth - 1, ']');
    return obj(R"("data":{"a":)" + inner + "}");
  };
  EXPECT_TRUE(Event::deserialize(with_depth(127)).has_value());
  auto error = Event::deserialize(with_depth(128));
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().message.substr(0, 24), "recursion limit exceeded");
}

// Reads from a parsed value, so messages end without line and column. An array that is too long is
// reported by its length, where the text reader speaks of trailing characters.
TEST(EventJson, FromValue) {
  const EventCase cases[] = {
      {R"({"timestamp":"2024-05-01T00:00:00Z","data":{"b":1},"id":4,"duration":0.5,"x":1})",
       R"({"id":4,"timestamp":"2024-05-01T00:00:00Z","duration":0.5,"data":{"b":1}})"},
      {R"([null,"2024-05-01T00:00:00Z",2,{}])", out("2.0")},
      {R"([null,"2024-05-01T00:00:00Z",2,{},5])",
       "error: invalid length 5, expected fewer elements in array"},
      {R"([null,"2024-05-01T00:00:00Z",2])",
       "error: invalid length 3, expected struct Event with 4 elements"},
      {R"([])", "error: invalid length 0, expected struct Event with 4 elements"},
      {"5", "error: invalid type: integer `5`, expected struct Event"},
      {R"({"data":{}})", "error: missing field `timestamp`"},
      {R"({"timestamp":"2024-05-01T00:00:00Z"})", "error: missing field `data`"},
      // Members are met in key order: data before timestamp.
      {R"({"timestamp":5,"data":5})", "error: invalid type: integer `5`, expected a map"},
      {R"({"timestamp":"2024-05-01T00:00:00Z","data":{},"duration":"x"})",
       "error: invalid type: string \"x\", expected f64"},
      {R"({"timestamp":"2024-05-01T00:00:00Z","data":{},"duration":1e16})",
       "error: duration 10000000000000000 s is not finite or out of range (at most ±9223372037 "
       "s)"},
      {R"({"timestamp":"2024-05-01T00:00:00Z","data":{},"id":1.5})",
       "error: invalid type: floating point `1.5`, expected i64"},
      {R"({"timestamp":"2024-05-01T00:00:00Z","data":{},"id":18446744073709551615})",
       "error: invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"timestamp":"2024-13-01T00:00:00Z","data":{}})", "error: input is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Each input has to be well-formed JSON, because parsing it is only the way to get a value and
    // not what is tested.
    auto event = Event::from_value(Json::parse(c.input));
    EXPECT_EQ(event ? event->serialize() : "error: " + event.error().message, c.expected);
  }
}

// The kind of a number matters, since it decides how the value is written and compared: a duration
// of 2 s must stay a float to be written as 2.0.
TEST(EventJson, ToValueKeepsKinds) {
  Event e{4, at("2024-05-01T00:00:00Z"), Span::from_seconds(2), Json::object({{"a", 1}})};
  Json v = e.to_value();
  // A non-negative id is stored as unsigned although the field is signed, so from_value has to
  // accept that kind as well; the read back below relies on it.
  EXPECT_TRUE(v["id"].is_number_unsigned());
  EXPECT_TRUE(v["duration"].is_number_float());
  EXPECT_EQ(v["timestamp"], "2024-05-01T00:00:00Z");
  auto back = Event::from_value(v);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->serialize(), e.serialize());
  EXPECT_EQ(back->id, 4);
}

// Seconds are rounded to whole nanoseconds, and a value far outside the range is an error.
TEST(EventJson, DurationFromSeconds) {
  EXPECT_EQ(duration::from_seconds(1.5e-7).value(), Span::from_nanos(150));
  // Parts are whole seconds rounded down plus non-negative nanoseconds, so -0.5 s is -1 s and
  // 500,000,000 ns.
  EXPECT_EQ(duration::from_seconds(-0.5).value(), Span::from_parts(-1, 500'000'000));
  EXPECT_EQ(duration::from_seconds(2.5e-9).value(), Span::from_nanos(3));  // half away from 0
  EXPECT_EQ(duration::from_seconds(-2.5e-9).value(), Span::from_nanos(-3));
  // The double nearest to this limit is 9223372036.854776382, about 0.6 µs beyond it, and the
  // negative limit mirrors that. Both still have to give the exact end of the range and not an
  // error.
  EXPECT_EQ(duration::from_seconds(9223372036.854775807).value(), Span::from_nanos(INT64_MAX));
  EXPECT_EQ(duration::from_seconds(-9223372036.854775808).value(), Span::from_nanos(INT64_MIN));
  // Dividing by zero gives infinity here, which is refused instead of being clamped to the largest
  // span.
  EXPECT_EQ(duration::from_seconds(0.5 / 0.0).error().message,
            "duration inf s is not finite or out of range (at most ±9223372037 s)");
  EXPECT_EQ(duration::from_seconds(-1e10).error().message,
            "duration -10000000000 s is not finite or out of range (at most ±9223372037 s)");
  std::string out;
  duration::serialize(Span::from_millis(1500), out);
  EXPECT_EQ(out, "1.5");
  // Compared exactly: the smallest negative span must come out as the double -1e-9, with nothing
  // lost to its split into seconds and nanoseconds.
  EXPECT_EQ(duration::seconds(Span::from_nanos(-1)), -1e-9);
}

// After each check b is copied from a again, so every comparison differs in a single field.
TEST(Event, EqualityIgnoresIdAndIsKindStrict) {
  Event a{1, at("2024-05-01T00:00:00Z"), Span::from_seconds(1), Json::parse(R"({"n":1})")};
  Event b = a;
  b.id = 2;
  EXPECT_TRUE(a.eq(b));
  // 1 and 1.0 are equal as numbers but differ as JSON kinds, and that makes the events unequal.
  b.data = Json::parse(R"({"n":1.0})");
  EXPECT_FALSE(a == b);
  b = a;
  // One nanosecond is enough; equality allows no tolerance in the duration or, below, in the
  // timestamp.
  b.duration = Span::from_nanos(1'000'000'001);
  EXPECT_FALSE(a == b);
  b = a;
  b.timestamp = at("2024-05-01T00:00:00.000000001Z");
  EXPECT_FALSE(a == b);
}

TEST(Event, EndTimeSaturates) {
  Event e{std::nullopt, at("2024-05-01T00:00:00Z"), Span::from_millis(1500), Json::object()};
  EXPECT_EQ(e.endtime(), at("2024-05-01T00:00:01.5Z"));
  // A negative duration is allowed and puts the end before the start.
  e.duration = Span::from_seconds(-3600);
  EXPECT_EQ(e.endtime(), at("2024-04-30T23:00:00Z"));
  // The sum would pass the last instant, so it stops there instead of overflowing; the smallest
  // span does the same at the other end.
  e.duration = Span::max();
  EXPECT_EQ(e.endtime(), Instant::max());
  e.duration = Span::min();
  EXPECT_EQ(e.endtime(), Instant::min());
}

// The duration prints in seconds with a unit, and data prints in key order although b was given
// first.
TEST(Event, DebugText) {
  Event e{5, at("2024-05-01T00:00:00.123Z"), Span::from_millis(1500),
          Json::parse(R"({"b":"x","a":[1]})")};
  EXPECT_EQ(
      e.debug(),
      R"(Event { id: Some(5), timestamp: 2024-05-01T00:00:00.123Z, duration: 1.5s, data: {"a":[1],"b":"x"} })");
  e.id.reset();
  // Eighteen characters reach just past the id, the one part that differs from the text above.
  EXPECT_EQ(e.debug().substr(0, 18), "Event { id: None, ");
}

// Strict means that one element that is no event fails the whole list, whereas a bucket's events
// list keeps such an element as a plain value.
TEST(EventList, StrictList) {
  // This event is 46 characters long, so after the opening bracket and the comma a second element
  // starts at column 49. The three errors below count from there: the 5 and the stray bracket at
  // 49, and the closing brace of {} at 50.
  std::string good = obj(R"("data":{})");
  // The space after the comma is accepted on reading, but the writer puts none there.
  auto list =
      deserialize_event_list(std::string("[").append(good).append(", ").append(good).append("]"));
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  std::string text;
  serialize_event_list(*list, text);
  EXPECT_EQ(text, std::string("[").append(out("0.0")).append(",").append(out("0.0")).append("]"));

  EXPECT_EQ(deserialize_event_list(std::string("[").append(good).append(",5]")).error().message,
            "invalid type: integer `5`, expected struct Event at line 1 column 49");
  EXPECT_EQ(deserialize_event_list("[" + good + ",{}]").error().message,
            "missing field `timestamp` at line 1 column 50");
  EXPECT_EQ(deserialize_event_list("[" + good + ",]").error().message,
            "trailing comma at line 1 column 49");
  // Column 0, because the wrong kind is noticed before the first character is consumed.
  EXPECT_EQ(deserialize_event_list("{}").error().message,
            "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_TRUE(deserialize_event_list("[]").value().empty());
}

}  // namespace
}  // namespace qx::models

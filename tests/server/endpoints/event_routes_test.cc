// The event reading and writing routes of the real qx-server: time parameters, limits, the
// single-event and count routes, inserts with their validation and replacement by id, the
// heartbeat sequence of a watcher, events outside the storable range on every route that takes
// events, deletes one by one and in bulk, and ranged reads after a restart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/endpoints/route_table.h"

namespace qx::testing {
namespace {

// Drives the event routes of a live server with tables of requests and compares the answers mostly
// as exact JSON text. The fixture starts a server and creates bucket e before each test, so event
// ids count up from 1 in the order of storing, and the expected texts rely on that. Small helpers
// build the event as sent, the event as answered and the error messages. Rows of a table share the
// state of the server: a later row often proves that an earlier refusal stored nothing, so rows
// cannot be reordered freely.
const std::string kBucket = R"({"id":"e","type":"t","client":"c","hostname":"h"})";

// The duration and data are pasted in as raw JSON, which lets a test send "-1.5" or a nested
// object unchanged. An empty id leaves the field out, so the server assigns one; a given id asks
// for that event to be replaced.
std::string event(const std::string& ts, const std::string& duration, const std::string& data,
                  const std::string& id = "") {
  return "{" + (id.empty() ? "" : "\"id\":" + id + ",") + "\"timestamp\":\"" + ts +
         "\",\"duration\":" + duration + ",\"data\":" + data + "}";
}
// The text of an event in an answer. Field order and number format count, since bodies are
// compared as strings: a duration sent as 3600 comes back as 3600.0, so callers pass the answered
// form.
std::string stored(const std::string& id, const std::string& ts, const std::string& duration,
                   const std::string& data) {
  return "{\"id\":" + id + ",\"timestamp\":\"" + ts + "\",\"duration\":" + duration +
         ",\"data\":" + data + "}";
}
// The name is the one used in the message, starttime or endtime, not the query parameter, which is
// start or end.
std::string parse_failure(const std::string& name, const std::string& reason) {
  return message("Failed to parse " + name + ", datetime needs to be in rfc3339 format: " + reason);
}

// googletest builds a new fixture object for each test, so no events or ids carry over from one
// test to the next.
class EventRoutes : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so no test runs without its bucket.
  void SetUp() override { ASSERT_EQ(http_.post("/api/0/buckets/e", kBucket).status, 200); }
  // Checked after each test, so a request that brought the server down fails the test even if its
  // own answer was as expected.
  void TearDown() override { EXPECT_TRUE(server_.serving()); }
  // Stores the events (JSON texts) in bucket e.
  void post_events(const std::vector<std::string>& events) {
    std::string list;
    // The opening bracket comes with the first event and a comma with each later one, so the list
    // must hold at least one event to form valid JSON.
    for (const std::string& e : events) list += (list.empty() ? "[" : ",") + e;
    // ASSERT leaves only this helper, not the test that called it; callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(http_.post("/api/0/buckets/e/events", list + "]").status, 200);
  }

  // Must stay declared before http_, whose initializer asks it for the port. Destruction runs in
  // reverse, so the client goes before the server.
  LiveServer server_;
  HttpClient http_{server_.port()};
};

// The events are posted out of time order on purpose: ids follow the order of posting, while reads
// sort by start time, newest first. That gives the ids 2, 1, 3 in a full read.
TEST_F(EventRoutes, ReadingWithRangesLimitsAndIds) {
  ASSERT_NO_FATAL_FAILURE(post_events({event("2024-01-01T10:00:00Z", "3600", R"({"n":1})"),
                                       event("2024-01-01T12:00:00Z", "60", R"({"n":2})"),
                                       event("2024-01-01T09:00:00Z", "3600", R"({"n":3})")}));
  const std::string e1 = stored("1", "2024-01-01T10:00:00Z", "3600.0", R"({"n":1})");
  const std::string e2 = stored("2", "2024-01-01T12:00:00Z", "60.0", R"({"n":2})");
  const std::string e3 = stored("3", "2024-01-01T09:00:00Z", "3600.0", R"({"n":3})");
  const std::string all = "[" + e2 + "," + e1 + "," + e3 + "]";
  const std::string ev = "/api/0/buckets/e/events";
  // A limit that is negative, unreadable, repeated or above the 64-bit signed maximum counts as no
  // limit. Ranges include events that only touch them: 13:00+02:00 is 11:00Z, where event 1 ends,
  // so it appears with duration 0.0, while event 2 is cut to 30 s by the end at 12:00:30. The plus
  // sign must be sent as %2B, since a bare one is read as a space. Times are parsed before the
  // bucket is looked up, so a bad start on bucket zz gives 400, not 404.
  run_cases(
      http_,
      {
          {"GET", ev, "", 200, all},
          {"GET", ev + "?limit=0", "", 200, "[]"},
          {"GET", ev + "?limit=1", "", 200, "[" + e2 + "]"},
          {"GET", ev + "?limit=-1", "", 200, all},
          {"GET", ev + "?limit=abc", "", 200, all},
          {"GET", ev + "?limit=", "", 200, all},
          {"GET", ev + "?limit=1&limit=2", "", 200, all},
          {"GET", ev + "?limit=9223372036854775808", "", 200, all},
          // e3 ends exactly at the start: in, cut to the range.
          {"GET", ev + "?start=2024-01-01T10:00:00Z", "", 200,
           "[" + e2 + "," + e1 + "," + stored("3", "2024-01-01T10:00:00Z", "0.0", R"({"n":3})") +
               "]"},
          {"GET", ev + "?start=2024-01-01T13:00:00%2B02:00&end=2024-01-01T12:00:30Z", "", 200,
           "[" + stored("2", "2024-01-01T12:00:00Z", "30.0", R"({"n":2})") + "," +
               stored("1", "2024-01-01T11:00:00Z", "0.0", R"({"n":1})") + "]"},
          {"GET", ev + "?start=2024-01-01T13:00:00+02:00", "", 400,
           parse_failure("starttime", "input contains invalid characters")},
          {"GET", ev + "?start=2024-01-01T00:00:00", "", 400,
           parse_failure("starttime", "premature end of input")},
          {"GET", ev + "?start=2024-02-30T00:00:00Z", "", 400,
           parse_failure("starttime", "input is out of range")},
          {"GET", ev + "?start=yesterday", "", 400,
           parse_failure("starttime", "premature end of input")},
          {"GET", ev + "?start=", "", 400, parse_failure("starttime", "premature end of input")},
          {"GET", ev + "?end=2024-01-01T00:00:00Zx", "", 400,
           parse_failure("endtime", "trailing input")},
          {"GET", ev + "?start=1600-01-01T00:00:00Z", "", 400,
           message("starttime 1600-01-01T00:00:00Z is outside the supported range (1677-2262)")},
          {"GET", ev + "?start=1677-09-21T00:12:43.145224191Z", "", 400,
           message("starttime 1677-09-21T00:12:43.145224191Z is outside the supported range "
                   "(1677-2262)")},
          {"GET", ev + "?start=1677-09-21T00:12:43.145224192Z&end=2262-04-11T23:47:16.854775807Z",
           "", 200, all},
          {"GET", ev + "?end=2262-04-11T23:47:16.854775808Z", "", 400,
           message("endtime 2262-04-11T23:47:16.854775808Z is outside the supported range "
                   "(1677-2262)")},
          {"GET", ev + "?start=x&end=y", "", 400,
           parse_failure("starttime", "premature end of input")},
          {"GET", ev + "?start=2024-01-02T00:00:00Z&end=2024-01-01T00:00:00Z", "", 200, "[]"},
          {"GET", ev + "/count", "", 200, "3"},
          {"GET", ev + "/count?start=2024-01-01T10:00:00Z", "", 200, "3"},
          {"GET", ev + "/count?start=2024-01-01T11:00:01Z", "", 200, "1"},
          {"GET", ev + "/count?start=2024-01-02T00:00:00Z&end=2024-01-01T00:00:00Z", "", 200, "0"},
          {"GET", ev + "/count?end=nope", "", 400,
           parse_failure("endtime", "premature end of input")},
          {"GET", ev + "/2?x=1", "", 200, e2},
          {"GET", ev + "/3", "", 200, e3},  // whole, not cut
          {"GET", ev + "/abc", "", 422, message("Unprocessable Entity")},
          {"GET", ev + "/-1", "", 404,
           message("The requested event '-1' does not exist in bucket 'e'")},
          {"GET", "/api/0/buckets/zz/events", "", 404,
           message("The requested bucket 'zz' does not exist")},
          {"GET", "/api/0/buckets/zz/events/count", "", 404,
           message("The requested bucket 'zz' does not exist")},
          {"GET", "/api/0/buckets/zz/events/1", "", 404,
           message("The requested bucket 'zz' does not exist")},
          {"GET", "/api/0/buckets/zz/events?start=bad", "", 400,
           parse_failure("starttime", "premature end of input")},
      });
}

// After a restart, the first ranged reads (while the store still reads the length of its
// buckets' events in the background) and the later ones find events that start long before the
// window: one stored before the restart, and one that heartbeats lengthened after it past
// every other.
TEST_F(EventRoutes, RangedReadsAfterARestartFindEventsThatStartLongBefore) {
  // Event 1 covers all of January 1, so a window at noon lies 12 hours after its start. Event 2
  // begins later than that window, yet before event 1 ends; a search that looked back only a short
  // way from the window would miss event 1.
  ASSERT_NO_FATAL_FAILURE(post_events({event("2024-01-01T00:00:00Z", "86400", R"({"n":1})"),
                                       event("2024-01-01T20:00:00Z", "60", R"({"n":2})"),
                                       event("2024-01-03T00:00:00Z", "1", R"({"n":3})")}));
  // http_ keeps the port it was given at construction, so the restarted server has to answer on
  // the same one.
  ASSERT_TRUE(server_.restart());
  const std::string ev = "/api/0/buckets/e/events";
  const std::string noon = "start=2024-01-01T12:00:00Z&end=2024-01-01T12:00:10Z";
  // Event 1 cut to the window: it starts at noon and lasts the 10 s up to the end.
  const std::string first = "[" + stored("1", "2024-01-01T12:00:00Z", "10.0", R"({"n":1})") + "]";
  // The same reads are repeated so that early and later answers after the restart are held to one
  // result.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    run_cases(http_, {
                         {"GET", ev + "?" + noon, "", 200, first},
                         {"GET", ev + "/count?" + noon, "", 200, "1"},
                         {"GET", ev + "?" + noon + "&limit=5", "", 200, first},
                     });
  }
  const std::string day5 = "start=2024-01-05T00:00:00Z&end=2024-01-05T00:00:10Z";
  const std::string third = "[" + stored("3", "2024-01-05T00:00:00Z", "10.0", R"({"n":3})") + "]";
  // Event 3 ends at 00:00:01 on January 3, so the heartbeat on January 6 comes 259199 s later,
  // within the pulse time of 300000. With equal data it merges, and the event now lasts three
  // days, 259200 s, longer than the one-day event 1. The January 5 window starts two days after
  // its start and must find it, while the noon window must still give event 1 alone.
  run_cases(http_, {
                       {"POST", "/api/0/buckets/e/heartbeat?pulsetime=300000",
                        event("2024-01-06T00:00:00Z", "0", R"({"n":3})"), 200,
                        stored("3", "2024-01-03T00:00:00Z", "259200.0", R"({"n":3})")},
                       {"GET", ev + "?" + day5, "", 200, third},
                       {"GET", ev + "/count?" + day5, "", 200, "1"},
                       {"GET", ev + "?" + noon, "", 200, first},
                   });
}

TEST_F(EventRoutes, InsertValidatesThenStoresAndReplacesById) {
  const std::string ev = "/api/0/buckets/e/events";
  const std::string ok = event("2024-01-01T10:00:00Z", "1", "{}");
  // An empty list is answered before the bucket is looked up, so even nope gives 200. One negative
  // duration refuses the whole list, including the valid event before it. For -0.0004 the message
  // shows 0s, but the sign still counts. The first accepted event gets id 1, so the refused ones
  // used up no id. Posting with id 1 then replaces time, duration and data together instead of
  // adding a second event.
  run_cases(
      http_,
      {
          {"POST", ev, "[]", 200, "[]"},
          {"POST", "/api/0/buckets/nope/events", "[]", 200, "[]"},
          {"POST", "/api/0/buckets/nope/events", "[" + ok + "]", 404,
           message("The requested bucket 'nope' does not exist")},
          {"POST", ev, "[" + ok + "," + event("2024-01-01T11:00:00Z", "-1.5", "{}") + "]", 400,
           message("Invalid event: duration must be non-negative, got -1.5s")},
          {"POST", ev, "[" + event("2024-01-01T11:00:00Z", "-2", "{}") + "]", 400,
           message("Invalid event: duration must be non-negative, got -2s")},
          {"POST", ev, "[" + event("2024-01-01T11:00:00Z", "-0.0004", "{}") + "]", 400,
           message("Invalid event: duration must be non-negative, got 0s")},
          {"GET", ev, "", 200, "[]"},  // nothing of the refused lists was stored
          {"POST", ev, "[" + ok, 400, "{\"message\":\"Bad Request: parse error:", true},
          {"POST", ev, R"([{"timestamp":"2024-01-01T10:00:00Z"}])", 422,
           "{\"message\":\"Unprocessable Entity: parse error: missing field `data`", true},
          {"POST", ev, "[" + ok + "]", 404, message("Not Found"), false, "text/plain"},
          {"POST", ev, "[" + ok + "]", 200,
           "[" + stored("1", "2024-01-01T10:00:00Z", "1.0", "{}") + "]"},
          {"POST", ev, "[" + event("2024-01-01T12:00:00Z", "2", "{\"v\":2}", "1") + "]", 200,
           "[" + stored("1", "2024-01-01T12:00:00Z", "2.0", "{\"v\":2}") + "]"},
          {"GET", ev, "", 200, "[" + stored("1", "2024-01-01T12:00:00Z", "2.0", "{\"v\":2}") + "]"},
      });
  // An id of another bucket's event is the client's mistake: 400, and neither event moves.
  ASSERT_EQ(
      http_.post("/api/0/buckets/f", R"({"id":"f","type":"t","client":"c","hostname":"h"})").status,
      200);
  // Id 1 already belongs to an event of bucket e. Ids are unique across buckets, so replacing by
  // id through f must not move or overwrite that event.
  HttpReply foreign = http_.post("/api/0/buckets/f/events",
                                 "[" + event("2024-01-01T13:00:00Z", "1", "{}", "1") + "]");
  EXPECT_EQ(foreign.status, 400);
  EXPECT_NE(foreign.body.find("the event id 1 belongs to another bucket than f"), std::string::npos)
      << foreign.body;
  // Both buckets are read back: f gained nothing, and e still holds the version from the last
  // replacement.
  EXPECT_EQ(http_.get("/api/0/buckets/f/events").body, "[]");
  EXPECT_EQ(http_.get(ev).body,
            "[" + stored("1", "2024-01-01T12:00:00Z", "2.0", "{\"v\":2}") + "]");
}

TEST_F(EventRoutes, HeartbeatsOfAWatcherAndPulsetimeEdges) {
  const std::string hb = "/api/0/buckets/e/heartbeat?pulsetime=";
  const std::string a = R"({"app":"a"})";
  // The pulse time runs from the end of the merged event, not from its start. After the second
  // heartbeat the event ends at 10:00:05, so one at 10:00:15 is exactly 10 s away and merges; the
  // next, at 10:00:25.5, is 10.5 s after the new end and starts event 2. Different data starts
  // event 3 although only half a second has passed. A negative pulse time gives 400, a missing or
  // unreadable one 422.
  run_cases(
      http_,
      {
          {"POST", hb + "10", event("2024-01-01T10:00:00Z", "0", a), 200,
           stored("1", "2024-01-01T10:00:00Z", "0.0", a)},
          {"POST", hb + "10", event("2024-01-01T10:00:05Z", "0", a), 200,
           stored("1", "2024-01-01T10:00:00Z", "5.0", a)},
          // 10 s after the end of the merged event: still within the pulse time.
          {"POST", hb + "10", event("2024-01-01T10:00:15Z", "0", a), 200,
           stored("1", "2024-01-01T10:00:00Z", "15.0", a)},
          {"POST", hb + "10", event("2024-01-01T10:00:25.5Z", "0", a), 200,
           stored("2", "2024-01-01T10:00:25.500Z", "0.0", a)},
          {"POST", hb + "10", event("2024-01-01T10:00:26Z", "0", R"({"app":"b"})"), 200,
           stored("3", "2024-01-01T10:00:26Z", "0.0", R"({"app":"b"})")},
          {"POST", hb + "-1", event("2024-01-01T10:00:30Z", "0", a), 400,
           message("Invalid pulsetime: must be non-negative, got -1")},
          {"POST", hb + "-0.25", event("2024-01-01T10:00:30Z", "0", a), 400,
           message("Invalid pulsetime: must be non-negative, got -0.25")},
          {"POST", hb + "-inf", event("2024-01-01T10:00:30Z", "0", a), 400,
           message("Invalid pulsetime: must be non-negative, got -inf")},
          {"POST", hb + "abc", event("2024-01-01T10:00:30Z", "0", a), 422,
           message("Unprocessable Entity")},
          {"POST", "/api/0/buckets/e/heartbeat", event("2024-01-01T10:00:30Z", "0", a), 422,
           message("Unprocessable Entity")},
          {"POST", "/api/0/buckets/nope/heartbeat?pulsetime=1",
           event("2024-01-01T10:00:30Z", "0", a), 404,
           message("The requested bucket 'nope' does not exist")},
          {"POST", hb + "1", "{", 400, "{\"message\":\"Bad Request: parse error:", true},
          {"POST", hb + "1", "{}", 422, "{\"message\":\"Unprocessable Entity: parse error:", true},
      });
  // Edge values that are accepted: -0 equals zero and nan does not compare below it, so neither
  // counts as negative, and exponent notation is read as a number.
  for (const char* p : {"-0", "nan", "inf", "1e1"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(http_.post(hb + p, event("2024-01-01T11:00:00Z", "0", R"({"app":"c"})")).status, 200);
  }
  // The end at 10:30 keeps out the 11:00 heartbeats, however many events they became. The three
  // events left also show that the refused heartbeats at 10:00:30 stored nothing.
  EXPECT_EQ(http_.get("/api/0/buckets/e/events?end=2024-01-01T10:30:00Z").body,
            "[" + stored("3", "2024-01-01T10:00:26Z", "0.0", R"({"app":"b"})") + "," +
                stored("2", "2024-01-01T10:00:25.500Z", "0.0", a) + "," +
                stored("1", "2024-01-01T10:00:00Z", "15.0", a) + "]");
}

// A time stamp, or an end (time stamp plus duration), that the store cannot hold is the
// client's input: every route that takes events refuses it with 400 and stores nothing of the
// request; the first and last storable instants are taken.
TEST_F(EventRoutes, EventsOutsideTheStorableRangeAreRefusedByEveryRouteThatTakesEvents) {
  const std::string ev = "/api/0/buckets/e/events";
  const std::string hb = "/api/0/buckets/e/heartbeat?pulsetime=10";
  const std::string early = event("0001-01-01T00:00:00Z", "0", "{}");
  const std::string late = event("2263-01-01T00:00:00Z", "0", "{}");
  // Starts within the range, but one second more gives 23:47:17, past the last instant at
  // 23:47:16.854775807. Only the check of the end can refuse it.
  const std::string ends_late = event("2262-04-11T23:47:16Z", "1", "{}");
  // The mirror case: 00:12:44 less 2 s is 00:12:42, before the first instant at
  // 00:12:43.145224192.
  const std::string ends_early = event("1677-09-21T00:12:44Z", "-2", "{}");
  // The two limits are the smallest and largest signed 64-bit counts of nanoseconds since 1970.
  const std::string first = event("1677-09-21T00:12:43.145224192Z", "0", "{}");
  const std::string last = event("2262-04-11T23:47:16.854775807Z", "0", "{}");
  const std::string fine = event("2024-01-01T10:00:00Z", "1", "{}");
  const std::string timestamp_out =
      message("Event timestamp is outside the storable range of instants");
  const std::string end_out = message("Event end time is outside the storable range of instants");
  // The same object serves as the body of a bucket creation and as an entry of an import, so both
  // routes are tried with identical events.
  auto bucket_with = [](const std::string& id, const std::string& events) {
    return R"({"id":")" + id + R"(","type":"t","client":"c","hostname":"h",)" +
           R"("created":"2024-01-01T00:00:00Z","events":[)" + events + "]}";
  };
  auto bundle = [&](const std::string& id, const std::string& events) {
    return R"({"buckets":{")" + id + "\":" + bucket_with(id, events) + "}}";
  };
  // One multipart part holding the import JSON. The CRLF line ends and the blank line before the
  // content are required by the format, and the boundary XyZ must match the one in form_type.
  auto form = [](const std::string& content) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"buckets\"; filename=\"b.json\"\r\n"
           "Content-Type: application/json\r\n\r\n" +
           content + "\r\n--XyZ--\r\n";
  };
  const std::string form_type = "multipart/form-data; boundary=XyZ";
  // Valid events are paired with bad ones to show that a request is refused as a whole. In the
  // import of n and m only m is bad, yet neither bucket exists afterwards, and e stays empty
  // although one import was aimed at it. Giving an explicit id, as with 7, does not get round the
  // check. The last row stores both limits and receives the ids 1 and 2.
  run_cases(
      http_,
      {
          {"POST", ev, "[" + early + "]", 400, timestamp_out},
          {"POST", ev, "[" + fine + "," + late + "]", 400, timestamp_out},
          {"POST", ev, "[" + event("0001-01-01T00:00:00Z", "0", "{}", "7") + "]", 400,
           timestamp_out},
          {"POST", ev, "[" + ends_late + "]", 400, end_out},
          {"POST", hb, early, 400, timestamp_out},
          {"POST", hb, ends_late, 400, end_out},
          {"POST", hb, ends_early, 400, end_out},
          {"POST", "/api/0/buckets/n", bucket_with("n", fine + "," + early), 400, timestamp_out},
          {"POST", "/api/0/import", bundle("n", early), 400, timestamp_out},
          {"POST", "/api/0/import", bundle("e", fine + "," + ends_late), 400, end_out},
          {"POST", "/api/0/import",
           R"({"buckets":{"n":)" + bucket_with("n", fine) + R"(,"m":)" + bucket_with("m", late) +
               "}}",
           400, timestamp_out},
          {"POST", "/api/0/import", form(bundle("n", early)), 400, timestamp_out, false, form_type},
          {"GET", ev, "", 200, "[]"},
          {"GET", "/api/0/buckets/n", "", 404, message("The requested bucket 'n' does not exist")},
          {"GET", "/api/0/buckets/m", "", 404, message("The requested bucket 'm' does not exist")},
          {"POST", ev, "[" + first + "," + last + "]", 200,
           "[" + stored("1", "1677-09-21T00:12:43.145224192Z", "0.0", "{}") + "," +
               stored("2", "2262-04-11T23:47:16.854775807Z", "0.0", "{}") + "]"},
      });
}

TEST_F(EventRoutes, DeletesOneByOneAndInBulk) {
  std::string list;
  for (int i = 0; i < 4; ++i) {
    // Hours 10 to 13, one event each, stored as ids 1 to 4.
    list += (i ? "," : "") + event("2024-01-01T1" + std::to_string(i) + ":00:00Z", "1", "{}");
  }
  ASSERT_EQ(http_.post("/api/0/buckets/e/events", "[" + list + "]").status, 200);
  std::string many = "{\"ids\":[";
  // The ids 100 to 10099 match no event, so this list reaches the maximum of 10000 without
  // deleting anything. The longer list adds 7, one id too many.
  for (int i = 0; i < 10'000; ++i) many += (i ? "," : "") + std::to_string(100 + i);
  std::string too_many = many + ",7]}";
  many += "]}";
  const std::string del = "/api/0/buckets/e/events/delete";
  // The single delete answers 200 even for an absent id, while the bulk delete answers with the
  // number of events removed, so [1,1,1] gives 1. The size limit is checked before the bucket,
  // hence 413 for nope; an empty list still needs an existing bucket. The ids may also come as the
  // only element of an array: [[3]] works, [] gives 422 and [[3],[4]] gives 400. Event 3 must
  // survive the refused rows for that last delete to count 1.
  run_cases(http_,
            {
                {"DELETE", "/api/0/buckets/e/events/999", "", 200, ""},
                {"DELETE", "/api/0/buckets/nope/events/1", "", 404,
                 message("The requested bucket 'nope' does not exist")},
                {"DELETE", "/api/0/buckets/e/events/abc", "", 422, message("Unprocessable Entity")},
                {"DELETE", "/api/0/buckets/e/events/4", "", 200, ""},
                {"GET", "/api/0/buckets/e/events/count", "", 200, "3"},
                {"POST", del, too_many, 413,
                 message("Too many ids in bulk delete request: 10001 (max 10000)")},
                {"POST", "/api/0/buckets/nope/events/delete", too_many, 413,
                 message("Too many ids in bulk delete request: 10001 (max 10000)")},
                {"POST", del, many, 200, "0"},
                {"POST", del, R"({"ids":[]})", 200, "0"},
                {"POST", "/api/0/buckets/nope/events/delete", R"({"ids":[]})", 404,
                 message("The requested bucket 'nope' does not exist")},
                {"POST", del, R"({"ids":[1,1,1]})", 200, "1"},
                {"POST", del, R"({"ids":[2,99],"other":{"ids":"x"}})", 200, "1"},
                {"POST", del, R"({})", 422, message("Unprocessable Entity")},
                {"POST", del, R"({"ids":"3"})", 422, message("Unprocessable Entity")},
                {"POST", del, R"({"ids":[1],"ids":[2]})", 422, message("Unprocessable Entity")},
                {"POST", del, R"({"ids":[1.5]})", 422, message("Unprocessable Entity")},
                {"POST", del, R"([])", 422, message("Unprocessable Entity")},
                {"POST", del, R"([[3],[4]])", 400, message("Bad Request")},
                {"POST", del, "ids", 400, message("Bad Request")},
                {"POST", del, R"({"ids":[3]})", 404, message("Not Found"), false, "text/plain"},
                {"POST", del, R"([[3]])", 200, "1"},
                {"GET", "/api/0/buckets/e/events", "", 200, "[]"},
            });
}

}  // namespace
}  // namespace qx::testing

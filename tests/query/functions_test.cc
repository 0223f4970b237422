/*
 * Runs the built-in query functions from query text against a small store and compares the
 * resulting JSON or error text. The fixture's durations let a sum show how much came back. Tables
 * mix results with argument errors, and the order in which arguments are checked is part of the
 * expectation. Where plain query text on the fixture cannot set up a case, such as an extreme
 * duration or a database that will not open, the C++ entry points are called directly. Printing
 * and deprecation are observed through a log capture, since they do not show in the result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log.h"
#include "query/functions/qfunctions.h"
#include "query/functions/registry.h"
#include "tests/query/query_harness.h"

namespace qx::query {
namespace {

using testing::Case;
using testing::event;
using testing::QueryStore;

// Shared start of the wrong-argument-count errors. It is a char array, so uses wrap it in
// std::string before appending with +.
const char kCount[] = "error: InvalidFunctionParameters(\"Expected ";

// Bucket "b": three events of 2024-05-01, in the store's order (newest first) 12:00, 11:00,
// 10:00; bucket "afk" with the away-from-keyboard status.
class Functions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The durations add up to 6.0, and those of the two app "a" events to 3.75. n is the integer 1
    // at 10:00 but the double 1.0 at 12:00, which matters to the value filters. Ids run on across
    // buckets in insertion order: 1 to 3 here, then 4 and 5 in "afk".
    store_.add_bucket("b", "host",
                      {event("2024-05-01T10:00:00Z", 1.5, {{"app", "a"}, {"n", 1}}),
                       event("2024-05-01T11:00:00Z", 2.25, {{"app", "b"}, {"n", 2}}),
                       event("2024-05-01T12:00:00Z", 2.25, {{"app", "a"}, {"n", 1.0}})});
    // The two periods touch and cover 10:00 to 12:00, 7200 seconds together. The last "b" event
    // begins just as they end.
    store_.add_bucket("afk", "other",
                      {event("2024-05-01T10:00:00Z", 3600, {{"status", "not-afk"}}),
                       event("2024-05-01T11:00:00Z", 3600, {{"status", "afk"}})});
  }
  void expect(const std::vector<Case>& cases) { testing::expect_cases(store_, cases); }

  QueryStore store_;
};

TEST_F(Functions, RegistryFillsTwentyThreeBuiltins) {
  VarEnv env;
  env.emplace("TIMEINTERVAL", DataType::string("x"));
  env.emplace("print", DataType::number(1));
  fill_env(env);
  // Filling adds 23 functions and replaces the number stored under print. With the untouched
  // TIMEINTERVAL entry that makes 24, not 25.
  EXPECT_EQ(env.size(), 24u);
  EXPECT_EQ(env.at("print").debug_text(), "Function(print)");
  int borrowing = 0;
  for (const auto& [name, value] : env) {
    if (name == "TIMEINTERVAL") continue;
    ASSERT_TRUE(value.is_function()) << name;
    EXPECT_EQ(value.as_function().name, name);
    borrowing += std::holds_alternative<QueryRefFn>(value.as_function().fn);
  }
  EXPECT_EQ(borrowing, 3);  // print, sum_durations, contains
}

// query_bucket takes its window from the TIMEINTERVAL variable, so an assignment inside the query
// changes what it returns. Its own argument is checked first: query_bucket(1) reports the
// parameter even though TIMEINTERVAL is 5. The window from 10:30 to 11:30 holds just the 11:00
// event, hence 2.25.
TEST_F(Functions, TimeIntervalIsReadAtEachCall) {
  expect({
      {"TIMEINTERVAL = 5; return query_bucket(\"b\");",
       "error: TimeIntervalError(\"TIMEINTERVAL is not of type string!\")"},
      {"TIMEINTERVAL = \"yesterday\"; return query_bucket(\"b\");",
       "error: TimeIntervalError(\"Failed to parse TIMEINTERVAL: yesterday\")"},
      {"TIMEINTERVAL = 5; return query_bucket(1);",
       "error: InvalidFunctionParameters(\"Expected function parameter of type String, list "
       "contains Number(1)\")"},
      {"TIMEINTERVAL = \"2024-05-01T10:30:00+00:00/2024-05-01T11:30:00+00:00\"; "
       "return sum_durations(query_bucket(\"b\"));",
       "2.25"},
      // An end before the start reaches the store, which answers with no events.
      {"TIMEINTERVAL = \"2024-05-02T00:00:00+00:00/2024-05-01T00:00:00+00:00\"; "
       "return query_bucket(\"b\");",
       "[]"},
  });
  VarEnv env;
  EXPECT_EQ(get_timeinterval(env).error().to_string(),
            "TimeIntervalError(\"TIMEINTERVAL not defined!\")");
}

// find_bucket accepts part of an id and an optional hostname. "a" alone finds the bucket with that
// exact id, but with hostname "other" it finds "afk", since "a" and "ab" belong to "host". For the
// same reason "b" is not found on "other" although the bucket exists. Names come back sorted, not
// in the order they were added.
TEST_F(Functions, StoreReaders) {
  store_.add_bucket("empty");
  store_.add_bucket("ab", "host");
  store_.add_bucket("a", "host");
  expect({
      {"return query_bucket();", std::string(kCount) + "1 parameters in function, got 0\")"},
      {"return query_bucket_names(1);", std::string(kCount) + "0 parameters in function, got 1\")"},
      {"return query_bucket(\"nope\");", "error: BucketNotFound(\"Failed to find bucket 'nope'\")"},
      {"return query_bucket(\"empty\");", "[]"},
      {"return query_bucket_names();", "[\"a\",\"ab\",\"afk\",\"b\",\"empty\"]"},
      {"return find_bucket(\"a\");", "\"a\""},
      {"return find_bucket(\"af\");", "\"afk\""},
      {"return find_bucket(\"a\", \"other\");", "\"afk\""},
      {"return find_bucket(\"b\", \"other\");",
       "error: BucketNotFound(\"Failed to find bucket matching filter 'b' and hostname "
       "'other'\")"},
      {"return find_bucket(\"z\");",
       "error: BucketNotFound(\"Failed to find bucket matching filter 'z'\")"},
      {"return find_bucket(1);",
       "error: InvalidFunctionParameters(\"Expected function parameter of type String, list "
       "contains Number(1)\")"},
      {"return find_bucket(\"a\", 1);",
       "error: InvalidFunctionParameters(\"Expected function parameter of type String, list "
       "contains Number(1)\")"},
      {"return find_bucket();", std::string(kCount) + "2 parameters in function, got 0\")"},
      {"return find_bucket(\"a\", \"b\", \"c\");",
       std::string(kCount) + "2 parameters in function, got 3\")"},
  });
  auto events = store_.text("return query_bucket(\"b\");");
  EXPECT_EQ(events,
            "[{\"id\":3,\"timestamp\":\"2024-05-01T12:00:00Z\",\"duration\":2.25,"
            "\"data\":{\"app\":\"a\",\"n\":1.0}},"
            "{\"id\":2,\"timestamp\":\"2024-05-01T11:00:00Z\",\"duration\":2.25,"
            "\"data\":{\"app\":\"b\",\"n\":2}},"
            "{\"id\":1,\"timestamp\":\"2024-05-01T10:00:00Z\",\"duration\":1.5,"
            "\"data\":{\"app\":\"a\",\"n\":1}}]");
}

TEST_F(Functions, FindBucketPrefersAnExactId) {
  datastore::BucketMap buckets;
  buckets["ab"].id = "ab";
  buckets["a"].id = "a";
  buckets["abc"].id = "abc";
  EXPECT_EQ(qfunctions::match_bucket("ab", std::nullopt, buckets), "ab");
  // An empty filter matches any id, so the first in order is returned.
  EXPECT_EQ(qfunctions::match_bucket("", std::nullopt, buckets), "a");
  // Even an exact id does not get past the hostname filter: no hostname was set on these buckets,
  // so "h" matches none.
  EXPECT_EQ(qfunctions::match_bucket("abc", std::string("h"), buckets), std::nullopt);
}

TEST_F(Functions, StoreFailuresBecomeBucketQueryErrors) {
  // A store whose database cannot be opened answers every request with a channel error.
  qx::testing::TempDir dir;
  // open() still returns a store although the directory "missing" does not exist. The failure
  // comes with the requests, so each query below has to turn it into its own error.
  auto broken = datastore::Datastore::open((dir / "missing" / "no.db").string(), {});
  auto interval = models::TimeInterval::parse(QueryStore::kDay);
  auto names = run_query("return query_bucket_names();", *interval, broken, std::nullopt);
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(names.error().kind, QueryError::Kind::kBucketQueryError);
  EXPECT_TRUE(names.error().message.starts_with("Failed to query bucket names: InternalError("))
      << names.error().message;
  auto events = run_query("return query_bucket(\"b\");", *interval, broken, std::nullopt);
  ASSERT_FALSE(events.has_value());
  EXPECT_EQ(events.error().kind, QueryError::Kind::kBucketQueryError);
  EXPECT_TRUE(events.error().message.starts_with("Failed to query bucket: InternalError("))
      << events.error().message;
  // find_bucket reads the bucket list before it matches, so a store failure carries the bucket
  // names message and is not reported as BucketNotFound.
  auto found = run_query("return find_bucket(\"b\");", *interval, broken, std::nullopt);
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().message.starts_with("Failed to query bucket names: "));
}

TEST_F(Functions, PrintLogsEachArgument) {
  log::Capture capture;
  // Each argument makes one info entry in its debug text form, so the three calls log two, none
  // and one. print returns None, which serializes as [].
  EXPECT_EQ(store_.text("x = [1, \"a\"]; print(x, 2); print(); return print(x);"), "[]");
  EXPECT_EQ(capture.messages("qx_query::functions::qfunctions", log::Level::kInfo),
            (std::vector<std::string>{"List([Number(1), String(a)])", "Number(2)",
                                      "List([Number(1), String(a)])"}));
  // Info entries are now dropped, so the count stays at the three from before, while the query
  // result is the same.
  log::set_level(log::Level::kWarn);
  EXPECT_EQ(store_.text("return print(1);"), "[]");
  EXPECT_EQ(capture.messages("qx_query::functions::qfunctions", log::Level::kInfo).size(), 3u);
}

// limit_events checks the list before the count, so limit_events(1, "1") complains about the list.
// The count is cut to a whole number and kept in range: 2.9 gives two events (4.5), negative
// numbers and NaN give none, and a huge number gives all three. In queries 0 % 0 yields NaN, not
// an error. contains uses structural equality, so NaN is not found, and "1" does not match 1 but
// raises no type error.
TEST_F(Functions, ListFunctions) {
  const std::string kEvents =
      "error: InvalidFunctionParameters(\"Expected function parameter of type List of Events, "
      "list contains ";
  expect({
      {"return sum_durations([]);", "0.0"},
      {"return sum_durations(query_bucket(\"b\"));", "6.0"},
      {"e = query_bucket(\"b\"); return sum_durations(e + [3]);", kEvents + "Number(3)\")"},
      {"return sum_durations(\"e\");",
       "error: InvalidFunctionParameters(\"Expected function parameter of type List, got "
       "String(e)\")"},
      {"return sum_durations();", std::string(kCount) + "1 parameters in function, got 0\")"},
      {"e = query_bucket(\"b\"); return limit_events(e, 0);", "[]"},
      {"e = query_bucket(\"b\"); return limit_events(e, -3);", "[]"},
      {"e = query_bucket(\"b\"); return limit_events(e, 0 % 0);", "[]"},
      {"e = query_bucket(\"b\"); return sum_durations(limit_events(e, 2.9));", "4.5"},
      {"e = query_bucket(\"b\"); return sum_durations(limit_events(e, 10));", "6.0"},
      {"e = query_bucket(\"b\"); return sum_durations(limit_events(e, "
       "100000000000000000000000000000));",
       "6.0"},
      {"return limit_events([], \"1\");",
       "error: InvalidFunctionParameters(\"Expected function parameter of type Number, got "
       "String(1)\")"},
      {"return limit_events(1, \"1\");",
       "error: InvalidFunctionParameters(\"Expected function parameter of type List, got "
       "Number(1)\")"},
      {"return contains([1], 1);", "true"},
      {"return contains([0 % 0], 0 % 0);", "false"},
      {"return contains([\"1\"], 1);", "false"},
      {"return contains([], print);", "false"},
      {"return contains({\"k\": 1}, \"k\");", "true"},
      {"return contains({\"k\": 1}, \"j\");", "false"},
      {"return contains({\"k\": 1}, 1);",
       "error: InvalidFunctionParameters(\"function contains got second argument Number(1), "
       "expected type String\")"},
      {"return contains(\"abc\", \"a\");",
       "error: InvalidFunctionParameters(\"function contains got first argument String(abc), "
       "expected type List or Dict\")"},
      {"return contains([1]);", std::string(kCount) + "2 parameters in function, got 1\")"},
      {"return concat();", "[]"},
      {"e = query_bucket(\"b\"); return sum_durations(concat(e));", "6.0"},
      {"e = query_bucket(\"b\"); return sum_durations(concat(e, [], e));", "12.0"},
      {"e = query_bucket(\"b\"); return concat(e, [\"x\", 1]);", kEvents + "String(x)\")"},
      {"return sort_by_duration(1);",
       "error: InvalidFunctionParameters(\"Expected function parameter of type List, got "
       "Number(1)\")"},
      {"return sort_by_timestamp();", std::string(kCount) + "1 parameters in function, got 0\")"},
  });
  // Stable sorts: the two 2.25 s events keep their order (12:00 before 11:00).
  EXPECT_EQ(store_.text("e = sort_by_duration(query_bucket(\"b\")); "
                        "return [limit_events(e, 1), sum_durations(limit_events(e, 2))];"),
            "[[{\"id\":3,\"timestamp\":\"2024-05-01T12:00:00Z\",\"duration\":2.25,"
            "\"data\":{\"app\":\"a\",\"n\":1.0}}],4.5]");
  // Timestamps sort ascending, the reverse of the store's order, so the event with id 1 comes
  // first. Durations, above, sort longest first.
  EXPECT_EQ(store_.text("e = sort_by_timestamp(query_bucket(\"b\")); return limit_events(e, 1);"),
            "[{\"id\":1,\"timestamp\":\"2024-05-01T10:00:00Z\",\"duration\":1.5,"
            "\"data\":{\"app\":\"a\",\"n\":1}}]");
}

TEST_F(Functions, SumDurationsLimits) {
  // Sets the span on the event directly and calls the function without a query, so nanosecond and
  // extreme values reach the sum without passing through a double.
  auto sum = [this](std::vector<models::Span> spans) {
    DataType::List items;
    for (models::Span s : spans) {
      models::Event e = event("2024-05-01T00:00:00Z", 0);
      e.duration = s;
      items.push_back(DataType::event(std::move(e)));
    }
    DataType list = DataType::list(std::move(items));
    VarEnv env;
    // The function takes its argument by pointer, so the list must be a local that outlives the
    // call.
    auto r = qfunctions::sum_durations({&list}, env, store_.store());
    return testing::outcome(r);
  };
  using models::Span;
  // Beyond ~292 years the total is counted in milliseconds.
  EXPECT_EQ(sum({Span::from_seconds(10'000'000'000), Span::from_nanos(1)}), "10000000000.0");
  EXPECT_EQ(sum({Span::from_nanos(1'500'000'000), Span::from_nanos(-500'000'000)}), "1.0");
  // 9223372036854775.807 s is 2^63 - 1 milliseconds, the largest total allowed; one nanosecond
  // more fails. The result ends in 776.0 because doubles of this size are two apart.
  EXPECT_EQ(sum({Span::from_parts(9'223'372'036'854'775, 807'000'000)}), "9223372036854776.0");
  EXPECT_EQ(sum({Span::from_parts(9'223'372'036'854'775, 807'000'001)}),
            "error: InvalidFunctionParameters(\"sum_durations overflowed\")");
  // The first element that breaks the limit decides, even when later ones would bring it back.
  EXPECT_EQ(
      sum({Span::from_seconds(5'000'000'000'000'000), Span::from_seconds(5'000'000'000'000'000),
           Span::from_seconds(-5'000'000'000'000'000)}),
      "error: InvalidFunctionParameters(\"sum_durations overflowed\")");
  // A total one nanosecond below the negated maximum fails as well, so the limit also holds on the
  // negative side.
  EXPECT_EQ(sum({-Span::from_parts(9'223'372'036'854'775, 807'000'000), -Span::from_nanos(1)}),
            "error: InvalidFunctionParameters(\"sum_durations overflowed\")");
}

// Arguments are validated even when there are no events to work on: an empty list with the pattern
// "(" or with a dict among the values still fails. The second argument of flood and the fourth of
// merge_subwatcher_fields may be left out.
TEST_F(Functions, TransformFrontEnds) {
  // The bound is that of a signed 64-bit nanosecond count, about 9.22e9 seconds, so 10000000000 is
  // already too long. Negative values and NaN get the same message, but -0 is accepted.
  const std::string kPulse =
      "error: InvalidFunctionParameters(\"flood pulsetime must be a non-negative number of "
      "seconds (at most ~292 years), got ";
  // With an hour of pulsetime, flood fills from 10:00:00 to 12:00:02.25, which is 7202.25.
  // Filtering n by [1] keeps the 12:00 event, 2.25, and excluding it leaves 1.5 + 2.25 = 3.75. The
  // not-afk period ends at 11:00, so the intersection keeps the 10:00 event alone, 1.5. Both
  // unions give the 7200 seconds of "afk", which cover the first two "b" events, plus the 2.25 of
  // the third. In the exclude_keyvals error, 1 / 0.5 - 2 is 0, and adding 1 / NaN makes the value
  // NaN.
  expect({
      {"return flood();", std::string(kCount) + "2 parameters in function, got 0\")"},
      {"return flood([], 1, 2);", std::string(kCount) + "2 parameters in function, got 3\")"},
      {"return flood([], \"5\");",
       "error: InvalidFunctionParameters(\"Expected function parameter of type Number, got "
       "String(5)\")"},
      {"return flood([], -1);", kPulse + "-1\")"},
      {"return flood([], 10000000000);", kPulse + "10000000000\")"},
      {"return flood([], 0 % 0);", kPulse + "NaN\")"},
      {"return flood([], 10000000000 * 10000000000 * 10000000000 * 0 + 1 / (0 - 0.0));",
       "error: MathError(\"Tried to divide by zero!\")"},
      {"return flood([], 100000000000000000000000000000);",
       kPulse + "100000000000000000000000000000\")"},
      {"return flood([], -0);", "[]"},
      // The window events 10:00 (1.5 s), 11:00, 12:00 stay apart with 5 s, join with an hour.
      {"return sum_durations(flood(query_bucket(\"b\")));", "6.0"},
      {"return sum_durations(flood(query_bucket(\"b\"), 3600));", "7202.25"},
      {"return merge_events_by_keys(query_bucket(\"b\"), \"app\");",
       "error: InvalidFunctionParameters(\"Expected function parameter of type List, got "
       "String(app)\")"},
      {"e = merge_events_by_keys(query_bucket(\"b\"), [\"app\"]); "
       "return [sum_durations(limit_events(e, 1)), sum_durations(e)];",
       "[3.75,6.0]"},
      {"return merge_subwatcher_fields([], []);",
       "error: InvalidFunctionParameters(\"Expected 3 or 4 parameters in function, got 2\")"},
      {"return merge_subwatcher_fields([], [], [], \"base_wins\", 1);",
       "error: InvalidFunctionParameters(\"Expected 3 or 4 parameters in function, got 5\")"},
      {"return merge_subwatcher_fields([], [], [], 1);",
       "error: InvalidFunctionParameters(\"Expected function parameter of type String, list "
       "contains Number(1)\")"},
      {"return merge_subwatcher_fields([], [], [\"a\"]);", "[]"},
      {"return merge_subwatcher_fields([], [], [\"a\"], \"sub_wins\");", "[]"},
      {"return merge_subwatcher_fields([], [], [1]);",
       "error: InvalidFunctionParameters(\"Expected function parameter of type String, list "
       "contains Number(1)\")"},
      {"return filter_keyvals(query_bucket(\"b\"), \"app\", \"a\");",
       "error: InvalidFunctionParameters(\"Expected function parameter of type List, got "
       "String(a)\")"},
      {"return filter_keyvals(query_bucket(\"b\"), 1, [\"a\"]);",
       "error: InvalidFunctionParameters(\"Expected function parameter of type String, list "
       "contains Number(1)\")"},
      {"return sum_durations(filter_keyvals(query_bucket(\"b\"), \"app\", [\"b\", 1]));", "2.25"},
      // The number 1 becomes the JSON double 1.0: it matches n = 1.0 only, not the integer 1.
      {"return sum_durations(filter_keyvals(query_bucket(\"b\"), \"n\", [1]));", "2.25"},
      {"return sum_durations(exclude_keyvals(query_bucket(\"b\"), \"n\", [1]));", "3.75"},
      {"return filter_keyvals(query_bucket(\"b\"), \"app\", []);", "[]"},
      {"return filter_keyvals([], \"app\", [{}]);",
       "error: InvalidFunctionParameters(\"Query2 support for parsing values is limited, does "
       "not support parsing Dict({})\")"},
      {"return exclude_keyvals([], \"app\", [1 / 0.5 - 2 + 1 / (0 % 0)]);",
       "error: InvalidFunctionParameters(\"Query2 support for parsing values is limited, does "
       "not support parsing Number(NaN)\")"},
      {"return filter_keyvals_regex([], \"app\", \"(\");",
       "error: RegexCompileError(\"Failed to compile regex string '(': missing closing "
       "parenthesis at offset 1\")"},
      {"return sum_durations(filter_keyvals_regex(query_bucket(\"b\"), \"app\", \"^a\"));", "3.75"},
      {"return filter_keyvals_regex([], \"app\");",
       std::string(kCount) + "3 parameters in function, got 2\")"},
      {"return period_union(1, []);",
       "error: InvalidFunctionParameters(\"Expected function parameter of type List, got "
       "Number(1)\")"},
      {"return union_no_overlap([], 2);",
       "error: InvalidFunctionParameters(\"Expected function parameter of type List, got "
       "Number(2)\")"},
      {"return filter_period_intersect([]);",
       std::string(kCount) + "2 parameters in function, got 1\")"},
      {"a = filter_keyvals(query_bucket(\"afk\"), \"status\", [\"not-afk\"]); "
       "return sum_durations(filter_period_intersect(query_bucket(\"b\"), a));",
       "1.5"},
      {"return sum_durations(period_union(query_bucket(\"afk\"), query_bucket(\"b\")));",
       "7202.25"},
      {"return sum_durations(union_no_overlap(query_bucket(\"afk\"), query_bucket(\"b\")));",
       "7202.25"},
      {"return split_url_events([1]);",
       "error: InvalidFunctionParameters(\"Expected function parameter of type List of Events, "
       "list contains Number(1)\")"},
  });
  // 2.5 nanoseconds is not a whole number of nanoseconds, yet it is accepted, and the gaps of
  // nearly an hour stay open.
  EXPECT_EQ(store_.text("e = flood(query_bucket(\"b\"), 0.0000000025); return sum_durations(e);"),
            "6.0");
  store_.add_bucket("web", "host",
                    {event("2024-05-01T10:00:00Z", 1, {{"url", "https://example.com/a?q=1"}})});
  // The url field is kept and its parts are added beside it without separators: no ? in $params
  // and no :// in $protocol. The id is 6 because the fixture already stored five events.
  EXPECT_EQ(store_.text("return split_url_events(query_bucket(\"web\"));"),
            "[{\"id\":6,\"timestamp\":\"2024-05-01T10:00:00Z\",\"duration\":1.0,\"data\":{"
            "\"$domain\":\"example.com\",\"$params\":\"q=1\",\"$path\":\"/a\",\"$protocol\":"
            "\"https\",\"url\":\"https://example.com/a?q=1\"}}]");
}

TEST_F(Functions, ChunkEventsByKeyWarnsOncePerProcess) {
  // The only test that calls chunk_events_by_key: the warning comes with the first call, even
  // when its arguments are wrong, and never again.
  log::Capture capture;
  EXPECT_EQ(store_.text("return chunk_events_by_key();"),
            std::string(kCount) + "2 parameters in function, got 0\")");
  // By time the apps are a, b, a. Chunks join neighbours with the same value, so the first is the
  // 10:00 event alone, 1.5; merge_events_by_keys gives 3.75 for "a".
  EXPECT_EQ(store_.text("e = sort_by_timestamp(query_bucket(\"b\")); "
                        "return sum_durations(limit_events(chunk_events_by_key(e, \"app\"), 1));"),
            "1.5");
  // The key's type is checked even though there are no events to chunk.
  EXPECT_EQ(store_.text("return chunk_events_by_key([], 1);"),
            "error: InvalidFunctionParameters(\"Expected function parameter of type String, list "
            "contains Number(1)\")");
  // Three calls leave one warning. Another test calling this function earlier in the same process
  // would use up the warning and leave this list empty.
  EXPECT_EQ(capture.messages("qx_query::functions::qfunctions", log::Level::kWarn),
            std::vector<std::string>{
                "chunk_events_by_key is deprecated and will be removed. There is no drop-in "
                "replacement: merge_events_by_keys merges all events with the same value (also "
                "across gaps)."});
}

// Without a matching rule, categorize writes ["Uncategorized"] while tag writes an empty list, so
// the field is present either way. A rule of type none does not match, so tag "y" is not added.
// Malformed rules and invalid patterns fail even when the event list is empty.
TEST_F(Functions, Classification) {
  // A rule written as query text, to be spliced between the brackets of a rule list. In the
  // fixture, ^a$ matches app "a", which two of the three events have.
  const std::string kWork = "[[\"Work\", \"Code\"], {\"type\": \"regex\", \"regex\": \"^a$\"}]";
  // The comparison with 1 fails, and its error shows the merged events in debug form. The two
  // "Work" events join into one of 1.5 + 2.25 = 3.75 s, which carries the timestamp and data of
  // the 12:00 event, the first in store order, and has no id.
  expect({
      {"return categorize(query_bucket(\"b\"));",
       std::string(kCount) + "2 parameters in function, got 1\")"},
      {"e = categorize(query_bucket(\"b\"), [" + kWork +
           "]); return merge_events_by_keys(e, [\"$category\"]) == 1;",
       "error: InvalidType(\"Cannot compare values of different types List([Event(Event { id: "
       "None, timestamp: 2024-05-01T12:00:00Z, duration: 3.75s, data: "
       "{\\\"$category\\\":[\\\"Work\\\",\\\"Code\\\"],\\\"app\\\":\\\"a\\\",\\\"n\\\":1.0} }), "
       "Event(Event { id: None, timestamp: 2024-05-01T11:00:00Z, duration: 2.25s, data: "
       "{\\\"$category\\\":[\\\"Uncategorized\\\"],\\\"app\\\":\\\"b\\\",\\\"n\\\":2} })]) and "
       "Number(1)\")"},
      {"e = categorize(query_bucket(\"b\"), []); return limit_events(e, 1);",
       "[{\"id\":3,\"timestamp\":\"2024-05-01T12:00:00Z\",\"duration\":2.25,"
       "\"data\":{\"$category\":[\"Uncategorized\"],\"app\":\"a\",\"n\":1.0}}]"},
      {"e = tag(query_bucket(\"b\"), []); return limit_events(e, 1);",
       "[{\"id\":3,\"timestamp\":\"2024-05-01T12:00:00Z\",\"duration\":2.25,"
       "\"data\":{\"$tags\":[],\"app\":\"a\",\"n\":1.0}}]"},
      {"e = tag(query_bucket(\"b\"), [[\"x\", {\"type\": \"regex\", \"regex\": \"b\"}], "
       "[\"y\", {\"type\": \"none\"}]]); return limit_events(sort_by_timestamp(e), 2);",
       "[{\"id\":1,\"timestamp\":\"2024-05-01T10:00:00Z\",\"duration\":1.5,"
       "\"data\":{\"$tags\":[],\"app\":\"a\",\"n\":1}},"
       "{\"id\":2,\"timestamp\":\"2024-05-01T11:00:00Z\",\"duration\":2.25,"
       "\"data\":{\"$tags\":[\"x\"],\"app\":\"b\",\"n\":2}}]"},
      {"return categorize(1, 2);",
       "error: InvalidFunctionParameters(\"Expected function parameter of type List, got "
       "Number(1)\")"},
      {"return categorize([], [[[\"W\"], \"x\"]]);",
       "error: InvalidFunctionParameters(\"Expected rule dict, got String(x)\")"},
      {"return tag([], [[\"t\"]]);",
       "error: InvalidFunctionParameters(\"Expected function parameter of type list of (tag, "
       "rule) tuples, list contains [String(t)]\")"},
      {"return tag([], [[\"t\", {\"type\": \"regex\", \"regex\": \"(\"}]]);",
       "error: RegexCompileError(\"Failed to compile regex string '(': 'CompileError { offset: "
       "1, message: \\\"missing closing parenthesis\\\" }\")"},
  });
}

}  // namespace
}  // namespace qx::query

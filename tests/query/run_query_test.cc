/*
 * Runs whole queries against a real store in a temporary folder and compares each outcome as one
 * text, the result's JSON or the error. The tests follow a parse error to the client and to the
 * log, fix the text form of the error kinds, and take one long query through buckets, filters,
 * categories and sums. Expected texts are complete, so key order, number form and escaping are
 * checked along with the values.
 */
#include "query/run_query.h"

#include <string>
#include <vector>

using namespace std::string_literals;

#include <gtest/gtest.h>

#include "platform/log.h"
#include "tests/query/query_harness.h"

namespace qx::query {
namespace {

using testing::QueryStore;

// Quoting happens twice. The parser's text already has its message in quotes, and the outer error
// form quotes that text again, which gives the escaped quotes.
TEST(RunQuery, ParseErrorsReachTheClientQuoted) {
  QueryStore store;
  // Has to exist before the queries run, since their warnings are read from it afterwards.
  log::Capture capture;
  testing::expect_cases(
      store,
      {
          {"x = 1 }",
           "error: ParsingError(\"(Some((RBrace, Span { lo: 6, hi: 7, line: 1 })), \\\"expected "
           "`Equals`, `Minus`, `Percent`, `Plus`, `Semi`, `Slash`, or `Star`\\\")\")"},
          {"return",
           "error: ParsingError(\"(None, \\\"expected `Bool`, `Ident`, `LBrace`, `LBracket`, "
           "`LParen`, `Minus`, `Number`, or `String`\\\")\")"},
          {"x = \"a\\\"b\" y;",
           "error: ParsingError(\"(Some((Ident(\\\"y\\\"), Span { lo: 11, hi: 12, line: 1 })), "
           "\\\"expected `Comma`, `Equals`, `LBrace`, `Minus`, `Percent`, `Plus`, `RBrace`, "
           "`RBracket`, `RParen`, `Semi`, `Slash`, or `Star`\\\")\")"},
          // A character that begins no token ends the text; what came before still runs.
          {"return 1; ? anything", "1.0"},
      });
  auto warnings = capture.messages("qx_query", log::Level::kWarn);
  // Four queries but three warnings, as the last one parses. The log holds the parser's text with
  // one level of quoting only.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[1],
            "ParsingError: (None, \"expected `Bool`, `Ident`, `LBrace`, `LBracket`, `LParen`, "
            "`Minus`, `Number`, or `String`\")");
}

TEST(RunQuery, ErrorTextForms) {
  EXPECT_EQ(QueryError::empty_query().to_string(), "EmptyQuery");
  EXPECT_EQ(QueryError::math_error("Tried to divide by zero!").to_string(),
            "MathError(\"Tried to divide by zero!\")");
  EXPECT_EQ(QueryError::invalid_type("a\"b\\c\td\re\nf\0g\x01h'é"s).to_string(),
            "InvalidType(\"a\\\"b\\\\c\\td\\re\\nf\\0g\\u{1}h'é\")");
  const std::pair<QueryError::Kind, const char*> kinds[] = {
      {QueryError::Kind::kParsingError, "ParsingError"},
      {QueryError::Kind::kVariableNotDefined, "VariableNotDefined"},
      {QueryError::Kind::kInvalidFunctionParameters, "InvalidFunctionParameters"},
      {QueryError::Kind::kTimeIntervalError, "TimeIntervalError"},
      {QueryError::Kind::kBucketNotFound, "BucketNotFound"},
      {QueryError::Kind::kBucketQueryError, "BucketQueryError"},
      {QueryError::Kind::kRegexCompileError, "RegexCompileError"},
      {QueryError::Kind::kTimeBudgetExceeded, "TimeBudgetExceeded"},
  };
  for (const auto& [kind, name] : kinds) {
    EXPECT_EQ((QueryError{kind, "m"}.to_string()), std::string(name) + "(\"m\")");
  }
}

// A day of window events with an away-from-keyboard bucket: the shape of the notifier's query.
TEST(RunQuery, CanonicalCategoryQuery) {
  QueryStore store;
  using testing::event;
  store.add_bucket("qx-watcher-window_host", "host",
                   {event("2024-05-01T09:00:00Z", 600, {{"app", "editor"}, {"title", "a.cc"}}),
                    event("2024-05-01T09:10:00Z", 300, {{"app", "browser"}, {"title", "news"}}),
                    event("2024-05-01T09:15:00Z", 900, {{"app", "editor"}, {"title", "b.cc"}})});
  store.add_bucket("qx-watcher-afk_host", "host",
                   {event("2024-05-01T09:00:00Z", 1200, {{"status", "not-afk"}}),
                    event("2024-05-01T09:20:00Z", 600, {{"status", "afk"}})});
  // The not-afk time runs from 09:00 to 09:20. It covers the first two events whole, 600 and 300
  // seconds, and cuts the third from 900 to 300, for a total of 1200. NEWS matches the title news
  // only through ignore_case.
  std::string query =
      "events = flood(query_bucket(find_bucket(\"qx-watcher-window_\")));\n"
      "not_afk = flood(query_bucket(find_bucket(\"qx-watcher-afk_\")));\n"
      "not_afk = filter_keyvals(not_afk, \"status\", [\"not-afk\"]);\n"
      "events = filter_period_intersect(events, not_afk);\n"
      "events = categorize(events, [[[\"Work\"], {\"type\": \"regex\", \"regex\": \"editor\"}], "
      "[[\"Media\"], {\"type\": \"regex\", \"regex\": \"NEWS\", \"ignore_case\": true}]]);\n"
      "duration = sum_durations(events);\n"
      "cat_events = sort_by_duration(merge_events_by_keys(events, [\"$category\"]));\n"
      "RETURN = {\"duration\": duration, \"cat_events\": cat_events};";
  // Work joins the two editor events, 600 + 300 = 900 seconds, and keeps the start and title of
  // the first. Keys come out sorted, so cat_events precedes duration although the query names it
  // second.
  EXPECT_EQ(store.text(query),
            "{\"cat_events\":[{\"id\":null,\"timestamp\":\"2024-05-01T09:00:00Z\",\"duration\":"
            "900.0,\"data\":{\"$category\":[\"Work\"],\"app\":\"editor\",\"title\":\"a.cc\"}},"
            "{\"id\":null,\"timestamp\":\"2024-05-01T09:10:00Z\",\"duration\":300.0,\"data\":{"
            "\"$category\":[\"Media\"],\"app\":\"browser\",\"title\":\"news\"}}],"
            "\"duration\":1200.0}");
}

}  // namespace
}  // namespace qx::query

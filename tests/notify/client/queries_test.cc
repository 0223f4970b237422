/*
 * Pins the exact text that canonical_events_query builds, then runs such texts over a small store
 * to check what they compute. The exact-text tests catch a single changed character; the
 * CanonicalQueryRun fixture catches text that no longer parses or that counts the wrong time. Both
 * start from notifier_params and alter the copy it returns. In the fixture, SetUp fills the store
 * with window and afk events, by_category appends a RETURN statement to the text, and the tests
 * look for totals and categories in the result.
 */
#include "notify/client/queries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/query/query_harness.h"

namespace qx::notify::client {
namespace {

using query::testing::event;
using query::testing::QueryStore;

// Work is case-sensitive and Media is not, which is why the store's "MPV" app still matches mpv.
// kClasses is the JSON form of this list, so change the two together.
std::vector<ClassRule> work_and_media() {
  return {
      {{"Work"}, {"regex", "Google Docs|libreoffice|ReText", false}},
      {{"Media", "Video"}, {"regex", "YouTube\\.com|mpv", true}},
  };
}

// What the notifier passes for both of its queries.
CanonicalQueryParams notifier_params(std::optional<std::string> pattern = std::nullopt) {
  // Without a pattern the query has no not_treat_as_afk lines. include_audible has no effect on
  // the text until a test also adds a browser bucket.
  CanonicalQueryParams p;
  p.form = DesktopBuckets{"qx-watcher-window_host", "qx-watcher-afk_host", std::move(pattern)};
  p.classes = work_and_media();
  p.exclude_afk = true;
  p.include_audible = true;
  return p;
}

// Spacing is part of the expectation: the class rules have a space after commas and colons, while
// the value lists of filter_keyvals are written without one. In this raw string "\." is one
// backslash and a dot, the same characters as "\\." in work_and_media.
constexpr const char* kClasses =
    R"([[["Work"], {"type": "regex", "regex": "Google Docs|libreoffice|ReText", "ignore_case": false}], )"
    R"([["Media", "Video"], {"type": "regex", "regex": "YouTube\.com|mpv", "ignore_case": true}]])";

// Statement order decides the result. not_afk is first narrowed to the "not-afk" status, then
// widened by events whose app or title matches the pattern, and only then intersected with events;
// a union after the intersection could not bring cut events back. categorize comes last and so
// sees only the time that is left.
TEST(CanonicalQuery, NotifierTextsExactly) {
  EXPECT_EQ(canonical_events_query(notifier_params()),
            std::string("events = flood(query_bucket(find_bucket(\"qx-watcher-window_host\")));\n"
                        "not_afk = flood(query_bucket(find_bucket(\"qx-watcher-afk_host\")));\n"
                        "not_afk = filter_keyvals(not_afk, \"status\", [\"not-afk\"]);\n"
                        "events = filter_period_intersect(events, not_afk);\n"
                        "events = categorize(events, ") +
                kClasses + ");");
  // A quote in the pattern is escaped, a backslash stays one backslash.
  EXPECT_EQ(canonical_events_query(notifier_params("zoom|\"call\\d\"")),
            std::string("events = flood(query_bucket(find_bucket(\"qx-watcher-window_host\")));\n"
                        "not_afk = flood(query_bucket(find_bucket(\"qx-watcher-afk_host\")));\n"
                        "not_afk = filter_keyvals(not_afk, \"status\", [\"not-afk\"]);\n"
                        "not_treat_as_afk = filter_keyvals_regex(events, \"app\", "
                        "\"zoom|\\\"call\\d\\\"\");\n"
                        "not_afk = period_union(not_afk, not_treat_as_afk);\n"
                        "not_treat_as_afk = filter_keyvals_regex(events, \"title\", "
                        "\"zoom|\\\"call\\d\\\"\");\n"
                        "not_afk = period_union(not_afk, not_treat_as_afk);\n"
                        "events = filter_period_intersect(events, not_afk);\n"
                        "events = categorize(events, ") +
                kClasses + ");");
}

// Each case compares the whole text, so an element that is missing, extra or out of order fails
// it.
TEST(CanonicalQuery, ElementsFollowTheFlags) {
  struct Case {
    const char* name;
    CanonicalQueryParams params;
    std::string expected;
  };
  // Starts with a pattern and both flags on, so a case states only what it changes. The class has
  // type "none", and its regex "ignored" must not show up in the expected JSON.
  auto with = [](auto change) {
    CanonicalQueryParams p = notifier_params("x");
    p.classes = {{{"A", "B \"q\""}, {"none", "ignored", true}}};
    change(p);
    return p;
  };
  // Has no closing semicolon because the cases join elements with ";\n". Alone, it is the whole
  // expected text when nothing follows.
  const std::string window =
      "events = flood(query_bucket(find_bucket(\"qx-watcher-window_host\")))";
  const std::string afk =
      "not_afk = flood(query_bucket(find_bucket(\"qx-watcher-afk_host\")));\n"
      "not_afk = filter_keyvals(not_afk, \"status\", [\"not-afk\"])";
  // Unlike window, afk and chrome_block, this element carries its own semicolon. A filter joined
  // after it therefore gives ";;", which the language accepts, as TwoBrowserBucketsAndAFilterParse
  // shows.
  const std::string categorize =
      R"(events = categorize(events, [[["A", "B \"q\""], {"type": "none", "ignore_case": true}]]);)";
  // Browser events count only where they overlap a window event with one of these app names. The
  // result is appended to browser_events and sorted again, so blocks for several browsers can
  // follow one another.
  const std::string chrome_block =
      "events_chrome = flood(query_bucket(\"qx-watcher-web-chrome_host\"));\n"
      "window_chrome = filter_keyvals(events, \"app\", [\"Google Chrome\",\"Google-chrome\","
      "\"chrome.exe\",\"google-chrome-stable\",\"Chromium\",\"Chromium-browser\","
      "\"Chromium-browser-chromium\",\"chromium.exe\",\"Google-chrome-beta\","
      "\"Google-chrome-unstable\",\"Brave-browser\"]);\n"
      "events_chrome = filter_period_intersect(events_chrome, window_chrome);\n"
      "events_chrome = split_url_events(events_chrome);\n"
      "browser_events = concat(browser_events, events_chrome);\n"
      "browser_events = sort_by_timestamp(browser_events)";
  const Case cases[] = {
      {"away time kept: no not_afk and no pattern", with([](auto& p) { p.exclude_afk = false; }),
       window + ";\n" + categorize},
      {"no classes: ends without a semicolon", with([](auto& p) {
         // The pattern "x" is still set but leaves no trace: it only widens not_afk, which is not
         // built when away time is kept.
         p.exclude_afk = false;
         p.classes.clear();
       }),
       window},
      {"category filter last, quotes escaped as the language does", with([](auto& p) {
         p.exclude_afk = false;
         p.category_filter = {{"Work"}, {"Media", "Vid\"eo"}};
       }),
       window + ";\n" + categorize +
           ";\nevents = filter_keyvals(events, \"$category\", "
           "[[\"Work\"],[\"Media\",\"Vid\\\"eo\"]])"},
      {"a chrome bucket, audible time with away time cut", with([](auto& p) {
         // With the pattern gone, audible browser time is all that widens not_afk. Its union must
         // stand before the intersection to have an effect.
         std::get<DesktopBuckets>(p.form).always_active_pattern.reset();
         p.browser_bucket_ids = {"qx-watcher-web-chrome_host"};
       }),
       window + ";\n" + afk + ";\nbrowser_events = [];\n" + chrome_block +
           ";\naudible_events = filter_keyvals(browser_events, \"audible\", [true]);\n"
           "not_afk = period_union(not_afk, audible_events);\n"
           "events = filter_period_intersect(events, not_afk);\n" +
           categorize},
      {"audible without away cut: nothing defines not_afk, so no audible element",
       with([](auto& p) {
         p.exclude_afk = false;
         p.browser_bucket_ids = {"qx-watcher-web-chrome_host"};
       }),
       window + ";\nbrowser_events = [];\n" + chrome_block + ";\n" + categorize},
      {"chromium is not chrome, and an unknown browser adds no block", with([](auto& p) {
         p.exclude_afk = false;
         p.include_audible = false;
         // browser_events is still opened because the id list is not empty, but neither id adds a
         // block to it.
         p.browser_bucket_ids = {"qx-watcher-web-chromium_host", "qx-watcher-web-lynx"};
       }),
       window + ";\nbrowser_events = [];;\n" + categorize},
      {"single bucket", with([](auto& p) {
         // This form has no afk bucket, so exclude_afk, still true here, adds nothing, and the
         // browser bucket is left out as well. Events are merged by app before they are
         // categorized.
         p.form = SingleBucket{"my \"apps\""};
         p.browser_bucket_ids = {"qx-watcher-web-chrome_host"};
       }),
       "events = flood(query_bucket(find_bucket(\"my \\\"apps\\\"\")));\n"
       "events = merge_events_by_keys(events, [\"app\"]);\n" +
           categorize},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_events_query(c.params), c.expected) << c.name;
  }
}

TEST(CanonicalQuery, EscapeOnlyQuotes) {
  // A backslash already before a quote is not counted as an escape: the input's final \" becomes
  // \\", its backslash untouched and the quote given one of its own.
  EXPECT_EQ(escape_query_string(""), "");
  EXPECT_EQ(escape_query_string("a\"b\\c\nd\\\""), "a\\\"b\\c\nd\\\\\"");
}

// The texts run by the query language over a small store.
class CanonicalQueryRun : public ::testing::Test {
 protected:
  // Active time is 09:00-09:30 (Work) and 10:00-10:30 (Media), 1800 s each. The other half hour of
  // editing and the whole call fall into away time, so the tests start from a total of 3600 s.
  void SetUp() override {
    // 09:00-10:00 editing (Work), 10:00-10:30 a "Video" player, 10:30-11:00 a call app.
    store_.add_bucket(
        "qx-watcher-window_host", "host",
        {event("2024-05-01T09:00:00Z", 3600, {{"app", "libreoffice"}, {"title", "doc"}}),
         event("2024-05-01T10:00:00Z", 1800, {{"app", "MPV"}, {"title", "film"}}),
         event("2024-05-01T10:30:00Z", 1800,
               {{"app", "Google-chrome"}, {"title", "Say \"hi\" call"}})});
    // Away from 09:30 to 10:00 and from 10:30 on.
    store_.add_bucket("qx-watcher-afk_host", "host",
                      {event("2024-05-01T09:00:00Z", 1800, {{"status", "not-afk"}}),
                       event("2024-05-01T09:30:00Z", 1800, {{"status", "afk"}}),
                       event("2024-05-01T10:00:00Z", 1800, {{"status", "not-afk"}}),
                       event("2024-05-01T10:30:00Z", 1800, {{"status", "afk"}})});
  }

  // {"Work": seconds, …, "total": seconds} as the query reports it.
  std::string by_category(const CanonicalQueryParams& p) {
    // Needs a query text that ends in a semicolon, as it does when classes are set and no category
    // filter follows. Otherwise RETURN would run into the last statement.
    return store_.text(canonical_events_query(p) +
                       "\nRETURN = {\"total\": sum_durations(events), \"cats\": "
                       "merge_events_by_keys(events, [\"$category\"])};");
  }

  QueryStore store_;
};

// Runs the same store with and without the always-active pattern, so the difference between the
// totals is the call alone.
TEST_F(CanonicalQueryRun, AwayTimeCutPatternCountedCategoriesRight) {
  auto p = notifier_params();
  // The quotes in both the name and the regex have to survive the JSON text of the class and the
  // query parser. Only the named run below shows that they do, since here the call is cut as away.
  p.classes.push_back({{"Calls \"live\""}, {"regex", "\"hi\" call", false}});
  std::string plain = by_category(p);
  EXPECT_NE(plain.find("\"total\":3600.0"), std::string::npos) << plain;
  EXPECT_NE(plain.find("\"$category\":[\"Work\"]"), std::string::npos) << plain;
  EXPECT_NE(plain.find("\"$category\":[\"Media\",\"Video\"]"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("Calls"), std::string::npos) << plain;  // its time was away

  // The always-active pattern (with a quote) brings the call back while away.
  std::string with_pattern = by_category(notifier_params("Say \"hi\""));
  // The pattern matches the call's title, which adds its 1800 s to the 3600 s of active time.
  EXPECT_NE(with_pattern.find("\"total\":5400.0"), std::string::npos) << with_pattern;
  p.form = DesktopBuckets{"qx-watcher-window_host", "qx-watcher-afk_host", "Say \"hi\""};
  std::string named = by_category(p);
  // The quote in the category name comes back escaped because the result is compared as JSON text.
  EXPECT_NE(named.find("\"$category\":[\"Calls \\\"live\\\"\"]"), std::string::npos) << named;
}

TEST_F(CanonicalQueryRun, TwoBrowserBucketsAndAFilterParse) {
  // Lies within the Google-chrome window from 10:30 to 11:00, so all 600 s survive the overlap
  // with it and turn away time into active time: 3600 + 600 = 4200.
  store_.add_bucket(
      "qx-watcher-web-chrome_host", "host",
      {event("2024-05-01T10:30:00Z", 600, {{"url", "https://example.com/x"}, {"audible", true}})});
  // An empty bucket still puts a second browser block into the text, which has to parse after the
  // first.
  store_.add_bucket("qx-watcher-web-firefox_host", "host", {});
  auto p = notifier_params();
  p.browser_bucket_ids = {"qx-watcher-web-chrome_host", "qx-watcher-web-firefox_host"};
  std::string text = by_category(p);
  // Ten audible minutes of the call count as active.
  EXPECT_NE(text.find("\"total\":4200.0"), std::string::npos) << text;

  p.category_filter = {{"Work"}};
  // The filter is now the last statement and has no semicolon, so one is added here, unlike in
  // by_category. Only the active half hour of Work remains.
  std::string filtered =
      store_.text(canonical_events_query(p) + ";\nRETURN = sum_durations(events);");
  EXPECT_EQ(filtered, "1800.0");
}

}  // namespace
}  // namespace qx::notify::client

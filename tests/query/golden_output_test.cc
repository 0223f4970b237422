// The bytes the store and the query language give for one fixed data set (JSON and CSV
// exports, event reads, query results, error texts), compared with the recorded file
// tests/query/golden/store_outputs.txt. A change of any output byte fails here. To record the
// file again after a deliberate change: QX_UPDATE_GOLDEN=1 qx_query_tests
// --gtest_filter='GoldenOutput.*'
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "models/event.h"
#include "platform/atomic_file.h"
#include "tests/query/query_harness.h"

namespace qx::query::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kGolden = fs::path(QX_SOURCE_DIR) / "tests/query/golden/store_outputs.txt";

// Builds events from i and salt alone, with no clock or random source, so repeated runs give the
// same bytes. The values exercise quoting, non-ASCII text, null, nesting, and negative and
// fractional numbers. For i = 1 and salt = 3 the app is "term", the title "window 10" and n is 3.
std::vector<models::Event> sample_events(int n, int salt) {
  std::vector<models::Event> events;
  for (int i = 0; i < n; ++i) {
    models::Json data = {{"app", i % 3 == 0 ? "firefox" : (i % 3 == 1 ? "term" : "Émacs \"x\"")},
                         {"title", "window " + std::to_string((i * 7 + salt) % 11)},
                         {"n", i * salt},
                         {"f", 0.1 * i + salt},
                         {"neg", -i},
                         {"nested", {{"b", {1, 2.5, "c"}}, {"a", nullptr}, {"t", true}}}};
    if (i % 4 == 0) data["url"] = "https://www.example.com/p/" + std::to_string(i) + "?q=1";
    // The space after \x01 ends the hex escape; with the c directly behind it the compiler would
    // read \x01c as one escape.
    if (i % 5 == 0) data["tab\tline\nctl"] = "\x01 ctl, \"q\";";
    char stamp[64];
    // Start times depend on i but not on salt, so the buckets share instants. They are not in time
    // order: i = 6 gives 01:42:18.222 and i = 9 gives 01:03:57.333, since the minutes wrap at 60.
    std::snprintf(stamp, sizeof stamp, "2024-05-01T%02d:%02d:%02d.%03dZ", (i / 6) % 24,
                  (i * 7) % 60, (i * 13) % 60, (i * 37) % 1000);
    // Durations run from 30.5 s to 520.5 s and repeat after nine events.
    events.push_back(event(stamp, 30.5 + (i % 9) * 61.25, std::move(data)));
  }
  return events;
}

// Turns an export into text for the golden file. A failed call becomes its error text, so failures
// are recorded like results. The handle is reset before the path is read, because stdio may still
// hold the end of the export in its buffer.
std::string read_export(datastore::StoreResult<datastore::StagingFile> file, const fs::path& path) {
  if (!file) return "error: " + file.error().debug();
  file->reset();
  auto text = platform::read_file(path);
  return text ? *text : "unreadable";
}

// Binary mode keeps line ends as the exporter writes them on every platform. The handle travels
// into the request and comes back in the result, where read_export resets it.
datastore::StagingFile staging(const fs::path& path) {
  return datastore::StagingFile(std::fopen(path.c_str(), "wb"));
}

TEST(GoldenOutput, ExportsReadsAndQueriesKeepTheirBytes) {
  QueryStore s;
  s.add_bucket("aw-watcher-window_host", "host", sample_events(40, 3));
  s.add_bucket("aw-watcher-afk_host", "host", sample_events(25, 5));
  s.add_bucket("aw-watcher-web-firefox_host", "other", sample_events(12, 7));
  const datastore::Datastore& store = s.store();
  qx::testing::TempDir dir;

  std::ostringstream out;
  // Sections are appended in call order, so moving or inserting one changes the recorded file as
  // well.
  auto section = [&](std::string_view name, const std::string& body) {
    out << "== " << name << "\n" << body << "\n";
  };

  section("export_json all", read_export(store.call(datastore::request::ExportBucketsJson{
                                             std::nullopt, staging(dir / "a.json")}),
                                         dir / "a.json"));
  section("export_json one", read_export(store.call(datastore::request::ExportBucketsJson{
                                             "aw-watcher-afk_host", staging(dir / "b.json")}),
                                         dir / "b.json"));
  // No bucket has this name, so the section records the error text.
  section("export_json missing", read_export(store.call(datastore::request::ExportBucketsJson{
                                                 "nope", staging(dir / "c.json")}),
                                             dir / "c.json"));
  section("export_csv all", read_export(store.call(datastore::request::ExportEventsCsv{
                                            "aw-watcher-window_host", std::nullopt, std::nullopt,
                                            std::nullopt, staging(dir / "a.csv")}),
                                        dir / "a.csv"));
  // Sixteen events start in this range (i = 6 to 21), more than the 7 passed with it.
  section("export_csv range",
          read_export(store.call(datastore::request::ExportEventsCsv{
                          "aw-watcher-window_host", at("2024-05-01T01:00:00Z"),
                          at("2024-05-01T03:30:00Z"), 7, staging(dir / "b.csv")}),
                      dir / "b.csv"));

  // Event i = 8 starts at 01:56:44.296 and lasts 520.5 s, so it runs across the 02:00 start of
  // this range.
  auto events =
      store.call(datastore::request::GetEvents{"aw-watcher-window_host", at("2024-05-01T02:00:00Z"),
                                               at("2024-05-01T04:00:00Z"), std::nullopt});
  std::string text;
  if (events) models::serialize_event_list(*events, text);
  section("get_events clipped", events ? text : events.error().debug());
  auto raw = store.call(
      datastore::request::GetEvents{"aw-watcher-afk_host", std::nullopt, std::nullopt, 5, true});
  // The buffer still holds the clipped list; emptying it keeps that list out of the raw section.
  text.clear();
  if (raw) models::serialize_event_list(*raw, text);
  section("get_events raw", raw ? text : raw.error().debug());
  // 999999 is far above the 77 events added, so the error text is what gets recorded.
  auto missing = store.call(datastore::request::GetEvent{"aw-watcher-afk_host", 999999});
  section("get_event missing", missing ? missing->serialize() : missing.error().debug());

  const std::vector<std::string> queries = {
      R"(RETURN = query_bucket("aw-watcher-window_host");)",
      R"(e = query_bucket(find_bucket("aw-watcher-window"));
         e = merge_events_by_keys(e, ["app"]); RETURN = sort_by_duration(e);)",
      R"(e = flood(query_bucket("aw-watcher-afk_host"));
         RETURN = {"sum": sum_durations(e), "n": limit_events(sort_by_timestamp(e), 3)};)",
      R"(e = split_url_events(query_bucket("aw-watcher-web-firefox_host")); RETURN = e;)",
      R"(e = query_bucket("aw-watcher-window_host");
         e = categorize(e, [[["Work"], {"type": "regex", "regex": "term|Émacs"}],
                            [["Web"], {"type": "regex", "regex": "fire", "ignore_case": true}]]);
         RETURN = chunk_events_by_key(e, "app");)",
      R"(a = query_bucket("aw-watcher-afk_host"); w = query_bucket("aw-watcher-window_host");
         RETURN = [filter_period_intersect(w, a), period_union(w, a), union_no_overlap(w, a)];)",
      R"(RETURN = filter_keyvals_regex(query_bucket("aw-watcher-window_host"), "title", "[0-4]$");)",
      R"(RETURN = [query_bucket_names(), 1 + 2 * 3, "a" + "b", 7 % 4, 1 / 3, [1] + [2]];)",
      R"(RETURN = query_bucket("nope");)",
      R"(RETURN = 1 / 0;)",
      R"(RETURN = unknown_variable;)",
      R"(RETURN = [1, 2;)",
  };
  // The query text is part of the heading, so even a change of its spacing needs a new recording.
  for (const std::string& q : queries) section("query " + q, s.text(q));

  const std::string actual = out.str();
  // A variable that is set but empty counts as unset. A recording run ends as skipped, not passed,
  // because it has compared nothing.
  if (const char* update = std::getenv("QX_UPDATE_GOLDEN"); update != nullptr && *update) {
    fs::create_directories(kGolden.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // skip returns from the test.
    std::ofstream(kGolden, std::ios::binary) << actual;
    GTEST_SKIP() << "recorded " << kGolden;
  }
  auto expected = platform::read_file(kGolden);
  // An assertion, since the next line dereferences the optional.
  ASSERT_TRUE(expected.has_value()) << kGolden;
  EXPECT_EQ(actual, *expected);
}

}  // namespace
}  // namespace qx::query::testing

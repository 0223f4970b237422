// The report's texts and its reader.
#include "sync/report_text.h"

#include <gtest/gtest.h>

#include <fstream>

#include "models/time_text.h"
#include "sync/engine/report.h"
#include "sync/report_file.h"
#include "tests/support/scoped_env.h"

namespace qx::sync {
namespace {

using engine::PeerOutcome;
using engine::PeerReport;
using engine::SyncMode;
using engine::SyncReport;

// Checks what people read about a pass, the one-line summary and the "Last pass" block, and the
// parser that brings a saved report back. One sample with an imported, a skipped and a failed peer
// feeds most tests, so its numbers recur in the expected texts. The reading tests go through
// `report_file_text` and `save_last_report`, which ties the parser to the real writer. Times in
// the samples pass through this strict parser, whose result is dereferenced unchecked, so a
// literal must be valid.
models::Instant at(const char* text) { return *models::parse_time_strict(text); }

// Changing a count here changes several expected strings: 3 + 2 events pulled and 4 + 1 pushed
// give "5 pulled, 5 pushed (10 total)". The skipped peer has no names, to show how they are
// printed, and the two times have fractions of different length.
SyncReport last_pass_sample() {
  SyncReport r = SyncReport::begin(SyncMode::kBoth, at("2025-03-01T09:15:02.005Z"));
  r.finished = at("2025-03-01T09:15:03.000001500Z");
  PeerReport a{"dev-a",
               "laptop",
               "/s/laptop/dev-a/sync.db",
               {PeerOutcome::Imported{}},
               {{"w_laptop-synced-from-laptop", 3, std::nullopt}, {"x", 2, std::nullopt}}};
  PeerReport b{"", "", "/s/x.db", {PeerOutcome::Skipped{"incompatible database version: 1"}}, {}};
  PeerReport c{"dev-c", "desk", "/s/desk/dev-c/sync.db", {PeerOutcome::Failed{"corrupt"}}, {}};
  r.peers = {a, b, c};
  r.pushed = {{"w_me", 4, at("2025-03-01T08:00:00Z")}, {"afk_me", 1, std::nullopt}};
  r.warnings = {"w1"};
  return r;
}

TEST(ReportTextTest, SummaryLines) {
  SyncReport push = SyncReport::begin(SyncMode::kPush, models::Instant());
  engine::add_warnings(push, {"a", "b"});
  // A push summary leaves out the peers, and the warnings follow, joined by semicolons.
  EXPECT_EQ(summary_line(push), "Pushed 0 new events across 0 bucket(s); a; b");
  SyncReport r = last_pass_sample();
  EXPECT_EQ(summary_line(r),
            "Synced 5 events in from 1/3 peers (1 skipped, 1 failed); pushed 5 events; w1");
  // `pushed` stays filled, but a summary in pull mode no longer mentions it.
  r.mode = SyncMode::kPull;
  // Both failures are added as warnings, after w1 and in call order; the peer counts stay at 1
  // skipped and 1 failed.
  add_pull_failure(r, "desk", "boom");
  add_push_failure(r, "full");
  EXPECT_EQ(summary_line(r),
            "Pulled 5 new events from 1/3 peers (1 skipped, 1 failed); w1; pull from desk failed: "
            "boom; push failed: full");
}

TEST(ReportTextTest, LastPassBlock) {
  // Empty names print as "? / ?", and a resume time appears only on the bucket that has one. Times
  // end in +00:00 here, where the JSON file has Z.
  EXPECT_EQ(render_last_pass(last_pass_sample()),
            "Last pass\n"
            "---------\n"
            "started:  2025-03-01T09:15:02.005+00:00\n"
            "finished: 2025-03-01T09:15:03.000001500+00:00\n"
            "mode:     both\n"
            "peers:    1 imported, 1 skipped, 1 failed\n"
            "events:   5 pulled, 5 pushed (10 total)\n"
            "peers:\n"
            "  laptop / dev-a  imported  +5 events\n"
            "  ? / ?  skipped  incompatible database version: 1\n"
            "  desk / dev-c  failed  corrupt\n"
            "warnings:\n"
            "  ! w1\n"
            "pushed:\n"
            "  w_me  +4 events  resumed 2025-03-01T08:00:00+00:00\n"
            "  afk_me  +1 events\n");
  // With nothing to show, peers print as [] while the warnings and pushed sections are left out
  // altogether.
  EXPECT_EQ(render_last_pass(SyncReport::begin(SyncMode::kPush, at("2025-01-01T00:00:00Z"))),
            "Last pass\n---------\nstarted:  2025-01-01T00:00:00+00:00\nfinished: "
            "2025-01-01T00:00:00+00:00\nmode:     push\npeers:    0 imported, 0 skipped, 0 "
            "failed\nevents:   0 pulled, 0 pushed (0 total)\npeers:    []\n");
}

TEST(ReportTextTest, RoundTripAndReadingRules) {
  const SyncReport r = last_pass_sample();
  auto text = report_file_text(r);
  ASSERT_TRUE(text);
  auto back = parse_report_text(*text);
  ASSERT_TRUE(back) << back.error();
  // Compares the two texts, so any member the parser dropped or altered would show up when written
  // again.
  EXPECT_EQ(*report_file_text(*back), *text);

  // Has no braces, so each case can add its own members after these three and close the object, or
  // leave it open as the last one does.
  const std::string head =
      R"("started":"2025-01-01T00:00:00Z","finished":"2025-01-01T00:00:01Z","mode":"push")";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Unknown members are ignored at the top level and inside an outcome, while a repeated or
  // missing required member is an error. `resumed_at` may be absent or null, and a negative count
  // reads. A report may also be an array in member order: five elements pass because only the
  // warnings may be missing, four do not.
  const Case cases[] = {
      {"{" + head + R"(,"peers":[],"pushed":[]})", ""},
      {"{" + head + R"(,"peers":[],"pushed":[],"extra":{"a":[1]}})", ""},
      {"{" + head + R"(,"peers":[]})", "missing field `pushed`"},
      {"{" + head + R"(,"peers":[],"pushed":[],"mode":"push"})", "duplicate field `mode`"},
      {R"({"started":"2025-01-01T00:00:00Z","finished":"2025-01-01T00:00:01Z","mode":"sideways","peers":[],"pushed":[]})",
       "unknown variant `sideways`"},
      {"{" + head +
           R"(,"pushed":[],"peers":[{"device_id":"d","hostname":"h","path":"/p","outcome":{"kind":"skipped"},"buckets":[]}]})",
       "missing field `reason`"},
      {"{" + head +
           R"(,"pushed":[],"peers":[{"device_id":"d","hostname":"h","path":"/p","outcome":{"kind":"lost"},"buckets":[]}]})",
       "unknown variant `lost`"},
      {"{" + head +
           R"(,"pushed":[],"peers":[{"device_id":"d","hostname":"h","path":"/p","outcome":{"kind":"imported","x":1},"buckets":[]}]})",
       ""},
      {"{" + head + R"(,"peers":[],"pushed":[{"bucket_id":"b","events_new":-2}]})", ""},
      {"{" + head + R"(,"peers":[],"pushed":[{"bucket_id":"b","events_new":1,"resumed_at":null}]})",
       ""},
      {R"(["2025-01-01T00:00:00Z","2025-01-01T00:00:01Z","both",[],[]])", ""},
      {R"(["2025-01-01T00:00:00Z","2025-01-01T00:00:01Z","both",[]])",
       "invalid length 4, expected struct SyncReport with 6 elements"},
      {"{" + head, "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    auto got = parse_report_text(c.text);
    if (c.error.empty()) {
      // The message is built only when the check fails, so `error()` is not called on a successful
      // result.
      EXPECT_TRUE(got) << c.text << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.text;
      // Looks for the expected words anywhere in the error, leaving room for other text around
      // them.
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }
  }
  auto plain = parse_report_text("{" + head + R"(,"peers":[],"pushed":[]})");
  // Absent warnings read as an empty list.
  EXPECT_TRUE(plain->warnings.empty());
}

TEST(ReportTextTest, LoadFromTheReportPath) {
  qx::testing::TempRoots roots;
  const auto file = roots.home() / "r" / "last.json";
  qx::testing::ScopedEnv env("QX_SYNC_LAST_REPORT", file.c_str());
  // The result has two layers: the outer one says whether reading worked, the inner one whether
  // there was a report. A missing file is a success with nothing inside.
  auto none = load_last_report();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  save_last_report(last_pass_sample());
  auto got = load_last_report();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(summary_line(**got), summary_line(last_pass_sample()));
  // The temporary stream is destroyed at the end of this statement, so the text is on disk before
  // the next load, which must then fail in the outer layer.
  std::ofstream(file) << "not json";
  EXPECT_FALSE(load_last_report());
}

}  // namespace
}  // namespace qx::sync

// The pass record: its file form, the save through an atomic replacement, merging and warnings.
#include <gtest/gtest.h>

#include "models/time_text.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "sync/report_file.h"
#include "tests/support/temp_dir.h"
#include "tests/sync/sync_files.h"

namespace qx::sync {
namespace {

namespace fs = std::filesystem;
using models::Instant;
using testing::ScopedEnv;

Instant at_nanos(int64_t ns) { return Instant::from_unix_nanos(ns); }

SyncReport sample() {
  SyncReport r = SyncReport::begin(SyncMode::kBoth, at_nanos(1'740'820'502'123'456'789));
  r.finished = at_nanos(1'740'820'503'005'000'000);
  r.peers.push_back({"dev-1",
                     "laptop",
                     "/s/laptop/dev-1/sync.db",
                     {PeerOutcome::Imported{}},
                     {{"w-synced-from-laptop", 3, at_nanos(1'500)}}});
  r.peers.push_back(
      {"", "", "/s/x.db", {PeerOutcome::Skipped{"incompatible database version: v"}}, {}});
  r.peers.push_back({"d", "h", "/s/h/d/sync.db", {PeerOutcome::Failed{"bad \"file\""}}, {}});
  r.pushed.push_back({"a", -1, std::nullopt});
  r.warnings = {"w1", "tab\there"};
  return r;
}

TEST(ReportFileTextTest, PrettyFormWithEveryMemberInOrder) {
  auto text = report_file_text(sample());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({
  "started": "2025-03-01T09:15:02.123456789Z",
  "finished": "2025-03-01T09:15:03.005Z",
  "mode": "both",
  "peers": [
    {
      "device_id": "dev-1",
      "hostname": "laptop",
      "path": "/s/laptop/dev-1/sync.db",
      "outcome": {
        "kind": "imported"
      },
      "buckets": [
        {
          "bucket_id": "w-synced-from-laptop",
          "events_new": 3,
          "resumed_at": "1970-01-01T00:00:00.000001500Z"
        }
      ]
    },
    {
      "device_id": "",
      "hostname": "",
      "path": "/s/x.db",
      "outcome": {
        "kind": "skipped",
        "reason": "incompatible database version: v"
      },
      "buckets": []
    },
    {
      "device_id": "d",
      "hostname": "h",
      "path": "/s/h/d/sync.db",
      "outcome": {
        "kind": "failed",
        "error": "bad \"file\""
      },
      "buckets": []
    }
  ],
  "pushed": [
    {
      "bucket_id": "a",
      "events_new": -1,
      "resumed_at": null
    }
  ],
  "warnings": [
    "w1",
    "tab\there"
  ]
})");
  SyncReport empty = SyncReport::begin(SyncMode::kPush, at_nanos(0));
  EXPECT_EQ(*report_file_text(empty), R"({
  "started": "1970-01-01T00:00:00Z",
  "finished": "1970-01-01T00:00:00Z",
  "mode": "push",
  "peers": [],
  "pushed": [],
  "warnings": []
})");
  SyncReport bad = empty;
  bad.peers.push_back({"d", "h", "/s/\xff.db", {}, {}});
  EXPECT_FALSE(report_file_text(bad).has_value());
}

TEST(SaveLastReportTest, CreatesFoldersReplacesAndLeavesNoTemporaryFile) {
  qx::testing::TempDir dir;
  const fs::path path = dir / "deep" / "er" / "last-sync-report.json";
  ScopedEnv env("QX_SYNC_LAST_REPORT", path.c_str());
  log::Capture capture;
  save_last_report(SyncReport::begin(SyncMode::kPull, at_nanos(0)));
  save_last_report(sample());
  EXPECT_EQ(*platform::read_file(path), *report_file_text(sample()));
  EXPECT_EQ(capture.messages(kReportTarget, log::Level::kDebug),
            (std::vector<std::string>(2, "Wrote last sync report to " + path.string())));
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(path.parent_path())) files += e.exists();
  EXPECT_EQ(files, 1u);

  // A failed save keeps the old file and leaves no temporary file behind.
  SyncReport bad = sample();
  bad.peers[0].path = "/s/\xff";
  save_last_report(bad);
  EXPECT_EQ(*platform::read_file(path), *report_file_text(sample()));
  auto warnings = capture.messages(kReportTarget, log::Level::kWarn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Failed to persist last sync report: ", 0), 0u);
}

TEST(SaveLastReportTest, FailedRenameRemovesTheTemporaryFile) {
  qx::testing::TempDir dir;
  const fs::path path = dir / "reports" / "last-sync-report.json";
  fs::create_directories(path);  // a folder where the file should go: the rename fails
  ScopedEnv env("QX_SYNC_LAST_REPORT", path.c_str());
  log::Capture capture;
  save_last_report(sample());
  EXPECT_EQ(capture.messages(kReportTarget, log::Level::kWarn).size(), 1u);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(path.parent_path())) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{path});
}

TEST(LastReportPathTest, EnvironmentThenDataFolder) {
  {
    ScopedEnv env("QX_SYNC_LAST_REPORT", "/r/x.json");
    EXPECT_EQ(*last_report_path(), fs::path("/r/x.json"));
  }
  ScopedEnv env("QX_SYNC_LAST_REPORT", "");
  ScopedEnv data("XDG_DATA_HOME", "/data");
  EXPECT_EQ(*last_report_path(),
            fs::path("/data/quorvix/qx-server-core/qx-sync/last-sync-report.json"));
}

TEST(MergeReportsTest, TimesModesAndLists) {
  struct Case {
    SyncMode target, source, merged;
  };
  const Case cases[] = {
      {SyncMode::kBoth, SyncMode::kPull, SyncMode::kBoth},
      {SyncMode::kPull, SyncMode::kPush, SyncMode::kBoth},
      {SyncMode::kPush, SyncMode::kPush, SyncMode::kPush},
  };
  for (const Case& c : cases) {
    SyncReport a = SyncReport::begin(c.target, at_nanos(100));
    a.finished = at_nanos(200);
    a.warnings = {"a"};
    SyncReport b = sample();
    b.mode = c.source;
    b.started = at_nanos(50);
    b.finished = at_nanos(150);
    merge_reports(a, b);
    EXPECT_EQ(a.mode, c.merged);
    EXPECT_EQ(a.started, at_nanos(50));
    EXPECT_EQ(a.finished, at_nanos(200));
    EXPECT_EQ(a.peers.size(), 3u);
    EXPECT_EQ(a.pushed, b.pushed);
    EXPECT_EQ(a.warnings, (std::vector<std::string>{"a", "w1", "tab\there"}));
  }
  SyncReport a = SyncReport::begin(SyncMode::kPull, at_nanos(100));
  SyncReport later = SyncReport::begin(SyncMode::kPull, at_nanos(300));
  merge_reports(a, later);
  EXPECT_EQ(a.started, at_nanos(100));
  EXPECT_EQ(a.finished, at_nanos(300));
}

TEST(AddWarningsTest, LogsAndAppendsInOrder) {
  SyncReport r = SyncReport::begin(SyncMode::kPull, at_nanos(0));
  r.warnings = {"old"};
  log::Capture capture;
  add_warnings(r, {"x", "y"});
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"old", "x", "y"}));
  EXPECT_EQ(capture.messages(kReportTarget, log::Level::kWarn),
            (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace qx::sync

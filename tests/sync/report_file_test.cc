// The report's file form and its save through an atomic replacement.
#include "sync/report_file.h"

#include <gtest/gtest.h>

#include "models/time_text.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "tests/support/temp_dir.h"
#include "tests/sync/engine/report_sample.h"
#include "tests/sync/engine/sync_files.h"

namespace qx::sync {
namespace {

using engine::kReportTarget;
using engine::SyncReport;

namespace fs = std::filesystem;
using testing::at_nanos;
using testing::sample;
using testing::ScopedEnv;

// Pins the JSON text of a sync report and the way it is saved. `report_file_text` turns a report
// into text or fails, `save_last_report` puts that text at the path `last_report_path` gives, and
// the path comes from QX_SYNC_LAST_REPORT or else the data folder. The exact text is spelled out
// once, in the first test; the save tests compare the file with `report_file_text` instead. A
// failed save shows only as a warning in the log and in what is left in the folder.
TEST(ReportFileTextTest, PrettyFormWithEveryMemberInOrder) {
  auto text = report_file_text(sample());
  ASSERT_TRUE(text.has_value());
  // The comparison is exact, so indentation, member order and the lack of a final newline all
  // count. Fractions of a second take three or nine digits here: 5 ms prints as .005, 1500 ns as
  // .000001500. A missing `resumed_at` is written as null, not left out.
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
  // A report that has only begun has `finished` equal to `started`, and its empty lists are still
  // written, as [].
  SyncReport empty = SyncReport::begin(engine::SyncMode::kPush, at_nanos(0));
  EXPECT_EQ(*report_file_text(empty), R"({
  "started": "1970-01-01T00:00:00Z",
  "finished": "1970-01-01T00:00:00Z",
  "mode": "push",
  "peers": [],
  "pushed": [],
  "warnings": []
})");
  SyncReport bad = empty;
  // The byte 0xff cannot occur in UTF-8, so the path has no JSON form and the whole text fails.
  // The dot also ends the hex escape; a hex digit in its place would become part of it.
  bad.peers.push_back({"d", "h", "/s/\xff.db", {}, {}});
  EXPECT_FALSE(report_file_text(bad).has_value());
}

TEST(SaveLastReportTest, CreatesFoldersReplacesAndLeavesNoTemporaryFile) {
  qx::testing::TempDir dir;
  const fs::path path = dir / "deep" / "er" / "last-sync-report.json";
  ScopedEnv env("QX_SYNC_LAST_REPORT", path.c_str());
  log::Capture capture;
  save_last_report(SyncReport::begin(engine::SyncMode::kPull, at_nanos(0)));
  // A different report from the first, so the comparison below shows that the second save replaced
  // the file.
  save_last_report(sample());
  EXPECT_EQ(*platform::read_file(path), *report_file_text(sample()));
  EXPECT_EQ(capture.messages(kReportTarget, log::Level::kDebug),
            (std::vector<std::string>(2, "Wrote last sync report to " + path.string())));
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(path.parent_path())) files += e.exists();
  EXPECT_EQ(files, 1u);

  // A failed save keeps the old file and leaves no temporary file behind.
  SyncReport bad = sample();
  // The text cannot be made for this path, so the save fails and the earlier report must survive.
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
  // Only the blocking folder itself may remain beside the target.
  EXPECT_EQ(left, std::vector<fs::path>{path});
}

TEST(LastReportPathTest, EnvironmentThenDataFolder) {
  {
    ScopedEnv env("QX_SYNC_LAST_REPORT", "/r/x.json");
    EXPECT_EQ(*last_report_path(), fs::path("/r/x.json"));
  }
  // An empty variable counts as unset, so the path falls back to the data folder.
  ScopedEnv env("QX_SYNC_LAST_REPORT", "");
  ScopedEnv data("XDG_DATA_HOME", "/data");
  EXPECT_EQ(*last_report_path(),
            fs::path("/data/quorvix/qx-server-core/qx-sync/last-sync-report.json"));
}

}  // namespace
}  // namespace qx::sync

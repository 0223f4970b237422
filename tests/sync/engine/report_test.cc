// The pass record: merging and warnings.
#include "sync/engine/report.h"

#include <gtest/gtest.h>

#include "platform/log.h"
#include "tests/sync/engine/report_sample.h"

namespace qx::sync::engine {
namespace {

using testing::at_nanos;
using testing::sample;

TEST(MergeReportsTest, TimesModesAndLists) {
  struct Case {
    SyncMode target, source, merged;
  };
  // Two different modes merge into kBoth and equal ones stay as they are. kPull with kPush needs
  // its own row, since neither side names kBoth.
  const Case cases[] = {
      {SyncMode::kBoth, SyncMode::kPull, SyncMode::kBoth},
      {SyncMode::kPull, SyncMode::kPush, SyncMode::kBoth},
      {SyncMode::kPush, SyncMode::kPush, SyncMode::kPush},
  };
  for (const Case& c : cases) {
    SyncReport a = SyncReport::begin(c.target, at_nanos(100));
    a.finished = at_nanos(200);
    a.warnings = {"a"};
    // The sample brings three peers, one pushed bucket and two warnings. Its times are replaced by
    // 50 to 150, so the merged start must come from b and the merged finish, 200, from a.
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
  // The reverse order in time: the start stays 100 and the finish moves to 300, although only
  // begin() has set the later report's times.
  SyncReport a = SyncReport::begin(SyncMode::kPull, at_nanos(100));
  SyncReport later = SyncReport::begin(SyncMode::kPull, at_nanos(300));
  merge_reports(a, later);
  EXPECT_EQ(a.started, at_nanos(100));
  EXPECT_EQ(a.finished, at_nanos(300));
}

TEST(AddWarningsTest, LogsAndAppendsInOrder) {
  SyncReport r = SyncReport::begin(SyncMode::kPull, at_nanos(0));
  r.warnings = {"old"};
  // The capture has to exist before the call to see its messages. "old" was already in the list
  // and is not logged again.
  log::Capture capture;
  add_warnings(r, {"x", "y"});
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"old", "x", "y"}));
  EXPECT_EQ(capture.messages(kReportTarget, log::Level::kWarn),
            (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace qx::sync::engine

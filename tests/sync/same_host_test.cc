// qx-sync end to end with two device ids under one host name: two devices in use are kept
// apart, with a warning in the pass and in status and no failure; a host reinstalled under a
// new device id merges into its old history once its old folder is removed, with no warning,
// nothing lost and nothing twice. Skipped (with the reason) when no qx-server is built.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/sync/devices.h"
#include "tests/sync/staging_files.h"

namespace qx::sync {
namespace {

namespace fs = std::filesystem;
using testing::Device;
using testing::Devices;
using testing::event_rows;
using testing::EventRow;
using testing::output_has;
using testing::ProgramRun;

constexpr char kAlpha[] = "a1a1a1a1-0000-4000-8000-000000000001";
constexpr char kTwin[] = "a2a2a2a2-0000-4000-8000-000000000002";
constexpr char kBravo[] = "b3b3b3b3-0000-4000-8000-000000000003";
constexpr char kPulled[] = "window_alpha-synced-from-alpha";

class SameHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Devices::available()) {
      GTEST_SKIP() << "no qx-server program: build the qx-server target or set QX_SERVER_BINARY";
    }
    ASSERT_TRUE(devices_.started());
  }

  ProgramRun sync_ok(const Device& d) {
    ProgramRun r = devices_.sync(d, {"sync"});
    EXPECT_EQ(r.status, 0) << d.host << "\n" << r.output;
    return r;
  }

  const fs::path& shared() { return devices_.shared_sync_dir(); }

  qx::testing::TempDir dir_;
  Devices devices_{dir_.path(), {"alpha", "twin", "bravo"}, {kAlpha, kTwin, kBravo}};
};

TEST_F(SameHostTest, TwoDevicesInUseWithOneHostNameAreKeptApartWithAWarning) {
  Device& alpha = devices_[0];
  Device& twin = devices_[1];
  Device& bravo = devices_[2];
  // The twin is another computer that was given alpha's host name.
  twin.stop_server();
  twin.host = "alpha";
  ASSERT_TRUE(twin.start_server());
  const auto alpha_events = testing::tagged_events(1'700'000'000, 10, "alpha");
  ASSERT_TRUE(
      devices_.insert(alpha, testing::watcher_bucket("window_alpha", "alpha"), alpha_events));
  ASSERT_TRUE(devices_.insert(twin, testing::watcher_bucket("window_alpha", "alpha"),
                              testing::tagged_events(1'700'001'000, 7, "twin")));
  sync_ok(alpha);
  sync_ok(twin);
  const fs::path alpha_folder = shared() / "alpha" / kAlpha,
                 twin_folder = shared() / "alpha" / kTwin;
  ASSERT_TRUE(fs::exists(alpha_folder / "sync.db"));
  ASSERT_TRUE(fs::exists(twin_folder / "sync.db"));

  // Twice: the warning stays until the user acts, and nothing of the twin ever comes in.
  for (int pass = 0; pass < 2; ++pass) {
    ProgramRun r = sync_ok(bravo);
    EXPECT_TRUE(output_has(r, "refusing to mix the two histories")) << r.output;
    const std::string warning =
        "Bucket 'window_alpha-synced-from-alpha' holds the history of device " +
        std::string(kAlpha) + " (" + alpha_folder.string() + ") and device " + kTwin + " (" +
        twin_folder.string() + ") has the same host name 'alpha'";
    EXPECT_TRUE(output_has(r, warning)) << r.output;
    EXPECT_TRUE(output_has(r, "remove " + alpha_folder.string() + " from the sync folder"))
        << r.output;
    EXPECT_TRUE(output_has(r, "If both devices are in use, rename one host")) << r.output;
    EXPECT_FALSE(output_has(r, "Skipping peer")) << r.output;
    // The pass over bravo's own host folder expects no peer and says nothing of it.
    EXPECT_FALSE(output_has(r, "Found 0 remote db files")) << r.output;
    EXPECT_EQ(event_rows(devices_.events(bravo, kPulled)), event_rows(alpha_events)) << pass;
  }
  ProgramRun status = devices_.sync(bravo, {"status"});
  ASSERT_EQ(status.status, 0) << status.output;
  const size_t warnings = status.output.find("\nWarnings:\n");
  ASSERT_NE(warnings, std::string::npos) << status.output;
  EXPECT_NE(status.output.find("refusing to mix the two histories", warnings), std::string::npos)
      << status.output;
  EXPECT_TRUE(
      output_has(status, "alpha / " + std::string(kTwin) + "  skipped  every bucket kept apart"))
      << status.output;
}

// A host reinstalled under a new device id, with its server's data kept or started afresh:
// kept apart while its old folder is there, merged into its old history once that is removed.
TEST(ReinstalledHostTest, MergesIntoItsOldHistoryOnceItsOldFolderIsRemoved) {
  if (!Devices::available()) {
    GTEST_SKIP() << "no qx-server program: build the qx-server target or set QX_SERVER_BINARY";
  }
  const std::string reinstalled = "a9a9a9a9-0000-4000-8000-000000000009";
  for (bool keep_data : {true, false}) {
    SCOPED_TRACE(keep_data ? "data kept" : "data afresh");
    qx::testing::TempDir dir;
    Devices devices(dir.path(), {"alpha", "bravo"}, {kAlpha, kBravo});
    ASSERT_TRUE(devices.started());
    Device& alpha = devices[0];
    Device& bravo = devices[1];
    const auto before = testing::tagged_events(1'700'000'000, 10, "before");
    ASSERT_TRUE(devices.insert(alpha, testing::watcher_bucket("window_alpha", "alpha"), before));
    for (Device* d : {&alpha, &bravo}) {
      ProgramRun r = devices.sync(*d, {"sync"});
      ASSERT_EQ(r.status, 0) << r.output;
    }
    ASSERT_EQ(event_rows(devices.events(bravo, kPulled)), event_rows(before));

    alpha.stop_server();
    alpha.set_device_id(reinstalled);
    ASSERT_TRUE(keep_data ? alpha.restart_server() : alpha.start_server());
    ASSERT_EQ(devices.device_id(alpha), reinstalled);
    const auto after = testing::tagged_events(1'700'002'000, 5, "after");
    ASSERT_TRUE(devices.insert(alpha, testing::watcher_bucket("window_alpha", "alpha"), after));
    std::vector<models::Event> all = before;
    all.insert(all.end(), after.begin(), after.end());
    const auto expected = event_rows(keep_data ? all : after);
    ASSERT_EQ(event_rows(devices.events(alpha, "window_alpha")), expected);
    ProgramRun pushed = devices.sync(alpha, {"sync"});
    ASSERT_EQ(pushed.status, 0) << pushed.output;
    const fs::path old_folder = devices.shared_sync_dir() / "alpha" / kAlpha;
    if (keep_data) {
      // Its own buckets come back from its old folder: kept apart, not a failure.
      EXPECT_TRUE(output_has(pushed, "remove " + old_folder.string() + " from the sync folder"))
          << pushed.output;
    }

    ProgramRun apart = devices.sync(bravo, {"sync"});
    ASSERT_EQ(apart.status, 0) << apart.output;
    EXPECT_TRUE(output_has(apart, "If device " + std::string(kAlpha) + " is gone")) << apart.output;
    EXPECT_EQ(event_rows(devices.events(bravo, kPulled)), event_rows(before));

    // The way out the warning names.
    fs::remove_all(old_folder);
    for (int pass = 0; pass < 2; ++pass) {
      ProgramRun merged = devices.sync(bravo, {"sync"});
      ASSERT_EQ(merged.status, 0) << merged.output;
      EXPECT_FALSE(output_has(merged, "refusing to mix")) << merged.output;
      EXPECT_TRUE(output_has(merged, "continues its history in 'window_alpha-synced-from-alpha'"))
          << merged.output;
      // Every event of alpha's history once: the old ones and the new device's.
      EXPECT_EQ(event_rows(devices.events(bravo, kPulled)), event_rows(all)) << pass;
      EXPECT_EQ(devices.counts(bravo).count("window_alpha-synced-from-alpha-2"), 0u);
    }
    ProgramRun quiet = devices.sync(alpha, {"sync"});
    EXPECT_EQ(quiet.status, 0) << quiet.output;
    EXPECT_FALSE(output_has(quiet, "refusing to import")) << quiet.output;
  }
}

}  // namespace
}  // namespace qx::sync

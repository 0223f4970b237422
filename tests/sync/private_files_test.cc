// qx-sync under the usual umask 022, two devices with one sync folder the test made: the
// program's configuration, log, lock, report and each device's folder and staging database in
// the sync folder are for their owner alone, and the folders the test made, the sync folder
// among them, keep their permissions. Skipped without a qx-server program.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/file_modes.h"
#include "tests/support/temp_dir.h"
#include "tests/sync/devices.h"

namespace qx::sync {
namespace {

namespace fs = std::filesystem;
using qx::testing::ModeRecord;
using qx::testing::review_modes;
using testing::Devices;

class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Devices::available()) {
      GTEST_SKIP() << "no qx-server program: build the qx-server target or set QX_SERVER_BINARY";
    }
  }

  // The servers start (and make their files) under the same mask.
  qx::testing::ScopedUmask umask_{022};
  qx::testing::TempDir dir_;
};

TEST_F(PrivateFiles, WhatTheSyncProgramMakesIsItsOwnersAlone) {
  Devices devices(dir_.path(), {"alpha", "bravo"});
  ASSERT_TRUE(devices.started());
  // The folders the test made: each device's roots and the sync folder.
  ModeRecord made_by_test;
  std::vector<fs::path> roots = {devices.shared_sync_dir()};
  for (const auto& d : devices) {
    for (const fs::path& r : {d.home(), d.data_home(), d.config_home()}) {
      made_by_test.add(r, /*recursive=*/false);
      roots.push_back(r);
    }
  }
  made_by_test.add(devices.shared_sync_dir(), /*recursive=*/false);

  ASSERT_EQ(devices.watch_and_sync(), "");
  // The daemon writes its configuration first.
  const fs::path out = dir_ / "daemon.out";
  const pid_t daemon = devices.start_sync(devices[0], {"daemon"}, out);
  const std::string text =
      testing::wait_for_text(out, "sleeping for 5 minutes", std::chrono::seconds(60));
  ::kill(daemon, SIGTERM);
  EXPECT_EQ(testing::wait_program(daemon, out, std::chrono::seconds(30)).status, 0) << text;
  ASSERT_NE(text.find("sleeping for 5 minutes"), std::string::npos) << text;

  auto review = review_modes(roots, made_by_test);
  EXPECT_TRUE(review.faults.empty()) << qx::testing::lines(review.faults);
  for (const char* name : {"sync.db", "config.toml", "last-sync-report.json"}) {
    EXPECT_TRUE(review.made_named(name)) << name;
  }
  EXPECT_TRUE(review.made_one("qx-sync", ".log"));
}

}  // namespace
}  // namespace qx::sync

// qx-sync killed in the middle of a first sync of 200k events, then run again at once: the
// rerun is not kept out by the dead run's lock and completes the copy, with nothing missing and
// nothing doubled. Real qx-server processes, as in the end-to-end test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/sync/devices.h"
#include "tests/sync/staging_files.h"

namespace qx::sync {
namespace {

namespace fs = std::filesystem;
using testing::Device;
using testing::Devices;
using testing::event_rows;
using testing::ProgramRun;
using testing::staged_count;
using testing::write_staging_db;

constexpr int kEvents = 200'000;

class KilledSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Devices::available()) {
      GTEST_SKIP() << "no qx-server program: build the qx-server target or set QX_SERVER_BINARY";
    }
    ASSERT_TRUE(devices_.started());
  }

  // The bucket's event count on the device's server, -1 while it does not exist.
  int64_t count(const client::RestClient& c, const std::string& id) {
    return c.get_event_count(id, std::nullopt, std::nullopt).value_or(-1);
  }

  // Starts `qx-sync sync` on the device and kills it as soon as `progress` shows a fifth of
  // `total` (each write carries 2.5 %, so it lands well below four fifths); the progress then,
  // -1 when the run ended first.
  int64_t sync_killed_at_a_fifth(const Device& d, const std::function<int64_t()>& progress,
                                 int64_t total) {
    const fs::path out = dir_ / (d.host + "-killed.out");
    const pid_t pid = devices_.start_sync(d, {"sync"}, out);
    int64_t seen = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    int status = 0;
    while (seen < total / 5 && std::chrono::steady_clock::now() < deadline) {
      if (pid <= 0 || ::waitpid(pid, &status, WNOHANG) != 0) {
        ADD_FAILURE() << "ended before the kill\n" << testing::read_file(out);
        return -1;
      }
      seen = progress();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_GE(seen, total / 5) << testing::read_file(out);
    EXPECT_LE(seen, total * 4 / 5);
    return seen;
  }

  qx::testing::TempDir dir_;
  Devices devices_{dir_.path(), {"alpha", "bravo"}};
};

TEST_F(KilledSyncTest, KilledFirstPullIsCompletedByARerunThatStartsAtOnce) {
  const Device& a = devices_[0];
  const Device& b = devices_[1];
  const std::string a_id = devices_.device_id(a);
  ASSERT_FALSE(a_id.empty());
  const auto source =
      write_staging_db(devices_.shared_sync_dir() / a.host / a_id / "sync.db", a.host, kEvents);
  const std::string copy = "window_alpha-synced-from-alpha";

  auto reader = devices_.client_of(b, "test-poller");
  ASSERT_TRUE(reader);
  const int64_t seen = sync_killed_at_a_fifth(
      b, [&] { return count(*reader, copy); }, kEvents);
  ASSERT_GE(seen, 0);
  // A post under way may still land; after that the copy stands still, part-way.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t left = count(*reader, copy);
  ASSERT_LT(left, kEvents);

  // The rerun starts at once: the dead run's lock is free and it does not wait for it.
  ProgramRun rerun = devices_.sync(b, {"sync"}, std::chrono::seconds(240));
  ASSERT_EQ(rerun.status, 0) << rerun.output;
  EXPECT_EQ(rerun.output.find("Another instance"), std::string::npos);
  EXPECT_NE(rerun.output.find("Resuming at"), std::string::npos) << rerun.output;
  EXPECT_NE(rerun.output.find("Synced " + std::to_string(kEvents - left) + " new events"),
            std::string::npos)
      << rerun.output;

  auto arrived = devices_.events(b, copy);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->size(), static_cast<size_t>(kEvents));
  EXPECT_TRUE(event_rows(*arrived) == source) << "the copy differs from its source";

  ProgramRun dry = devices_.sync(b, {"dedupe", "--dry-run"}, std::chrono::seconds(240));
  EXPECT_EQ(dry.status, 0) << dry.output;
  EXPECT_NE(dry.output.find("No duplicates found in 1 bucket(s)"), std::string::npos) << dry.output;
}

TEST_F(KilledSyncTest, KilledFirstPushIsCompletedByARerun) {
  const Device& a = devices_[0];
  const Device& b = devices_[1];
  constexpr int kPushed = 50'000;  // loaded through the server, which takes most of the time
  std::vector<models::Event> history;
  for (int k = 0; k < kPushed; ++k) {
    history.push_back(
        testing::event_at(1'650'000'000LL + 10 * k, 7, models::Json{{"app", "editor"}, {"n", k}}));
  }
  ASSERT_TRUE(devices_.insert(a, testing::watcher_bucket("window_alpha", "alpha"), history));
  const auto source = event_rows(history);
  const fs::path staging = devices_.shared_sync_dir() / a.host / devices_.device_id(a) / "sync.db";

  // Killed with writes acknowledged by the staging store but not all committed.
  ASSERT_GE(sync_killed_at_a_fifth(
                a, [&] { return staged_count(staging); }, kPushed),
            0);
  ASSERT_LT(staged_count(staging), kPushed);
  ProgramRun rerun = devices_.sync(a, {"sync"}, std::chrono::seconds(240));
  ASSERT_EQ(rerun.status, 0) << rerun.output;
  EXPECT_NE(rerun.output.find("Resuming at"), std::string::npos) << rerun.output;
  EXPECT_EQ(staged_count(staging), kPushed);

  // The completed staging file is whole for its peers.
  ProgramRun pulled = devices_.sync(b, {"sync"}, std::chrono::seconds(240));
  ASSERT_EQ(pulled.status, 0) << pulled.output;
  auto arrived = devices_.events(b, "window_alpha-synced-from-alpha");
  ASSERT_TRUE(arrived);
  EXPECT_TRUE(event_rows(*arrived) == source) << "the copy differs from its source";
}

}  // namespace
}  // namespace qx::sync

// qx-sync killed in the middle of a first sync of 200k events, then run again at once: the
// rerun is not kept out by the dead run's lock and completes the copy, with nothing missing and
// nothing doubled. Real qx-server processes, as in the end-to-end test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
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
using testing::write_staging_db;

constexpr int kEvents = 200'000;

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Devices::available()) {
      GTEST_SKIP() << "no qx-server program: build the qx-server target or set QX_SERVER_BINARY";
    }
    ASSERT_TRUE(devices_.started());
  }

  // The bucket's event count on the device's server, -1 while it does not exist.
  int64_t count(const client::QxClient& c, const std::string& id) {
    return c.get_event_count(id, std::nullopt, std::nullopt).value_or(-1);
  }

  qx::testing::TempDir dir_;
  Devices devices_{dir_.path(), {"alpha", "bravo"}};
};

TEST_F(CrashTest, KilledFirstPullIsCompletedByARerunThatStartsAtOnce) {
  const Device& a = devices_[0];
  const Device& b = devices_[1];
  const std::string a_id = devices_.device_id(a);
  ASSERT_FALSE(a_id.empty());
  const auto source =
      write_staging_db(devices_.shared_sync_dir() / a.host / a_id / "sync.db", a.host, kEvents);
  const std::string copy = "window_alpha-synced-from-alpha";

  auto reader = devices_.client_of(b, "test-poller");
  ASSERT_TRUE(reader);
  const fs::path out = dir_ / "killed.out";
  const pid_t first = devices_.start_sync(b, {"sync"}, out);
  ASSERT_GT(first, 0);
  // Killed as soon as a fifth has arrived; each insert carries 2.5 %, so it lands well below
  // four fifths.
  int64_t seen = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  int status = 0;
  while (seen < kEvents / 5 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(::waitpid(first, &status, WNOHANG), 0) << "ended before the kill\n"
                                                     << testing::read_file(out);
    seen = count(*reader, copy);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(first, SIGKILL);
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(seen, kEvents / 5) << testing::read_file(out);
  ASSERT_LE(seen, kEvents * 4 / 5);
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

}  // namespace
}  // namespace qx::sync

// The daemon's loop and the checks of its scope.
#include "sync/daemon.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/scoped_env.h"
#include "tests/sync/engine/sync_support.h"

namespace qx::sync {
namespace {

using engine::SyncMode;

namespace fs = std::filesystem;
using namespace testing;

// Both paths are compared in normal form, so `/sync/./a/../x.db` passes as `/sync/x.db` while
// `/sync/../etc/x.db` falls outside. `/sync-other` and `/syncx.db` show that a shared string
// prefix is not enough: the folder must match as a whole path component.
TEST(DaemonTest, SyncDbMustStayInTheSyncFolder) {
  struct Case {
    const char* db;
    const char* error;  // nullptr: accepted, as the normal form
    const char* normal = nullptr;
  };
  const Case cases[] = {
      {"/sync/x.db", nullptr, "/sync/x.db"},
      {"/sync/host/dev/sync.db", nullptr, "/sync/host/dev/sync.db"},
      {"/sync/./a/../x.db", nullptr, "/sync/x.db"},
      {"x.db", "Sync db path must be absolute"},
      {"/sync/../etc/x.db", "Sync db path must be in sync directory"},
      {"/sync-other/x.db", "Sync db path must be in sync directory"},
      {"/syncx.db", "Sync db path must be in sync directory"},
      {"/etc/x.db", "Sync db path must be in sync directory"},
  };
  // Three spellings of one folder, which must give the same verdict and the same normal form for
  // each case.
  for (const auto& dir : {"/sync", "/sync/", "/other/../sync"}) {
    for (const auto& c : cases) {
      auto r = check_sync_db(dir, c.db);
      if (c.error) {
        ASSERT_FALSE(r) << dir << " " << c.db;
        EXPECT_EQ(r.error(), c.error) << dir << " " << c.db;
      } else {
        ASSERT_TRUE(r) << dir << " " << c.db;
        EXPECT_EQ(r->string(), c.normal) << dir << " " << c.db;
      }
    }
  }
}

class DaemonLoopTest : public ::testing::Test {
 protected:
  DaemonLoopTest()
      : report_env_("QX_SYNC_LAST_REPORT", (dir_ / "report.json").c_str()),
        server_(datastore::Datastore::open((dir_ / "server.db").string(), {}), "me-1") {
    scope_.path = dir_ / "sync";
  }
  ~DaemonLoopTest() override { server_.store().close(); }

  // Declared first because the initialisers of `report_env_` and `server_` build their paths from
  // it; members are destroyed in reverse, so the folder also outlives both.
  qx::testing::TempDir dir_;
  qx::testing::ScopedEnv report_env_;
  StoreServer server_;
  engine::SyncScope scope_;
  Channel<Shutdown> shutdown_;
};

// The channel keeps a message sent before anyone waits. The report shows that a pass still ran,
// and the 30-second bound shows that the one-hour wait was cut short.
TEST_F(DaemonLoopTest, ASignalDuringAPassEndsItAfterThePassAndItsReport) {
  shutdown_.send(Shutdown{});  // pressed before the wait: the wait returns at once
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_daemon_loop(server_, scope_, SyncMode::kPush, shutdown_, std::chrono::hours(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(fs::exists(dir_ / "report.json"));
}

// With 20 ms waits, about twenty timeouts fit before the stop at 400 ms, and the loop must come
// through them and return success.
TEST_F(DaemonLoopTest, TimeoutsRunFurtherPassesAndAFailedPassEndsTheLoop) {
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    shutdown_.send(Shutdown{});
  });
  ASSERT_TRUE(
      run_daemon_loop(server_, scope_, SyncMode::kPush, shutdown_, std::chrono::milliseconds(20)));
  stopper.join();
  server_.down = true;
  // No stop is sent this time, so the failed pass itself has to end the loop; if it went on to
  // wait, the test would hang for an hour.
  auto failed = run_daemon_loop(server_, scope_, SyncMode::kPush, shutdown_, std::chrono::hours(1));
  ASSERT_FALSE(failed);
}

}  // namespace
}  // namespace qx::sync

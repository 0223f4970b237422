// The entry points around a pass over a real sync folder: one pass that saves the report of its
// failure, the push into the host folder, the pulls of one host and of all peers, and the
// listing.
#include "sync/pass_entry_points.h"

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "platform/log.h"
#include "sync/engine/paths.h"
#include "tests/support/temp_dir.h"
#include "tests/sync/engine/sync_files.h"
#include "tests/sync/engine/sync_support.h"

namespace qx::sync {
namespace {

using engine::SyncMode;

namespace fs = std::filesystem;
using namespace testing;

// Exercises a single pass, the push into the host folder, the two kinds of pull and the bucket
// listing against a StoreServer inside the test process and real files in a temporary folder. The
// fixture sets QX_SYNC_DIR and QX_SYNC_LAST_REPORT, which is how the entry points learn where to
// work. A test lays out host and device folders under `sync_`, with real databases from
// `peer_file` or plain files from `make_file` that do not open as databases, then calls an entry
// point. It judges the result by the returned report, the files on disk and the captured log.
// Setting `server_.down` makes the server stop answering for the rest of that test.
constexpr int64_t kPassEntryPointsBase = 1'700'000'000 * kSecond;

// Event k starts k seconds after the base and lasts one second, so n = 3 gives three adjacent
// events with distinct data. The store is closed before returning, so the code under test opens a
// file that this helper no longer holds.
void peer_file(const fs::path& path, const std::string& bucket_id, const std::string& host, int n) {
  fs::create_directories(path.parent_path());
  std::vector<Event> events;
  for (int k = 0; k < n; ++k)
    events.push_back(ev(kPassEntryPointsBase + k * kSecond, kSecond, Json{{"i", k}}));
  auto s = store_with(path, bucket(bucket_id, host), events);
  s.close();
}

// Member order matters: `dir_` comes first because the sync folder, both environment values and
// the server's database take their paths from it, and it is destroyed last.
class PassEntryPointsTest : public ::testing::Test {
 protected:
  PassEntryPointsTest()
      : sync_env_("QX_SYNC_DIR", (dir_ / "sync").c_str()),
        report_env_("QX_SYNC_LAST_REPORT", (dir_ / "report.json").c_str()),
        server_(datastore::Datastore::open((dir_ / "server.db").string(), {}), "me-1") {}
  // The destructor body runs before any member is destroyed, so the store closes while its folder
  // still exists.
  ~PassEntryPointsTest() override { server_.store().close(); }

  qx::testing::TempDir dir_;
  // Only a path: the fixture does not create the folder, so a test can check whether an entry
  // point did.
  fs::path sync_ = dir_ / "sync";
  ScopedEnv sync_env_;
  ScopedEnv report_env_;
  StoreServer server_;
};

TEST_F(PassEntryPointsTest, RunPassSavesTheReportOfAFailedPass) {
  // Every discovered peer fails to open: the pass's report is saved before its error returns.
  make_file(sync_ / "a" / "dev-2" / "sync.db", 3000);
  make_file(sync_ / "b" / "dev-3" / "sync.db", 3000);
  engine::SyncScope scope;
  scope.path = sync_;
  auto failed = run_pass(server_, scope, SyncMode::kPull);
  ASSERT_FALSE(failed.has_value());
  // `rfind(prefix, 0) == 0` tests for a prefix; what follows is the text of the last peer's own
  // error, which is left open.
  EXPECT_EQ(failed.error().rfind("all 2 discovered peers failed to open; last error: ", 0), 0u)
      << failed.error();
  auto saved = platform::read_file(dir_ / "report.json");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(std::count(saved->begin(), saved->end(), '\n') > 0, true);
  EXPECT_NE(saved->find("\"kind\": \"failed\""), std::string::npos);

  // The server does not answer: nothing is saved, nothing is created.
  fs::remove(dir_ / "report.json");
  // With the report and the sync folder gone, the checks below can only find them if the next run
  // makes them.
  fs::remove_all(sync_);
  server_.down = true;
  EXPECT_FALSE(run_pass(server_, scope, SyncMode::kBoth).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "report.json"));
  EXPECT_FALSE(fs::exists(sync_));
}

TEST_F(PassEntryPointsTest, PushLocalWritesTheHostFolderDatabase) {
  ASSERT_TRUE(
      server_.store().call(datastore::request::CreateBucket{bucket("b", "this-host")}).has_value());
  ASSERT_TRUE(server_.store()
                  .call(datastore::request::InsertEvents{
                      "b", {ev(kPassEntryPointsBase, kSecond, Json::object())}})
                  .has_value());
  auto first = push_local(server_);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->pushed, (std::vector<engine::BucketReport>{{"b", 1, std::nullopt}}));
  EXPECT_TRUE(fs::exists(sync_ / "this-host" / "me-1" / "sync.db"));
  // The event is already staged, so the second push still lists the bucket but counts 0 new
  // events.
  auto second = push_local(server_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->pushed[0].events_new, 0);

  // The error keeps its text; the log says why.
  for (const char* value : {"relative", ""}) {
    // Overrides the fixture's folder for this iteration only. An empty value is refused just as a
    // relative one is; it does not fall back to some other folder.
    ScopedEnv relative("QX_SYNC_DIR", value);
    log::Capture capture;
    EXPECT_EQ(push_local(server_).error(), "Could not get sync dir") << value;
    EXPECT_EQ(capture.messages(kEntryPointsTarget, log::Level::kError),
              std::vector<std::string>{"Could not get sync dir: Sync dir must be absolute"})
        << value;
  }
}

TEST_F(PassEntryPointsTest, PullFromHostChoosesTheBestDatabase) {
  // Size alone must not decide: test.db, at 10,000,000 bytes, is far bigger than the sync.db
  // beside it, yet dev-b/sync.db with its 400 events has to win over it, over top.db and over
  // dev-a's single event.
  make_file(sync_ / "laptop" / "top.db", 100000);
  peer_file(sync_ / "laptop" / "dev-a" / "sync.db", "small", "laptop", 1);
  peer_file(sync_ / "laptop" / "dev-b" / "sync.db", "large", "laptop", 400);
  make_file(sync_ / "laptop" / "dev-b" / "test.db", 10'000'000);
  log::Capture capture;
  auto report = pull_from_host("laptop", server_);
  ASSERT_TRUE(report.has_value()) << report.error();
  ASSERT_EQ(report->peers.size(), 1u);
  EXPECT_EQ(report->peers[0].path, sync_ / "laptop" / "dev-b" / "sync.db");
  EXPECT_EQ(server_.waits, 1);
  auto warnings = capture.messages(kEntryPointsTarget, log::Level::kWarn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(
      warnings[0].rfind("More than one db found in sync folder for host, choosing best db [", 0),
      0u);

  // The host folder exists here, but its one file lies directly in it rather than in a device
  // folder, and the pull reports that no database was found.
  make_file(sync_ / "flat" / "x.db");
  EXPECT_EQ(pull_from_host("flat", server_).error(),
            "No db found in sync folder " + engine::quoted_path(sync_ / "flat"));
  EXPECT_FALSE(pull_from_host("absent", server_).has_value());
}

TEST_F(PassEntryPointsTest, PullAllMergesPeersAndFailsOnlyWhenAllFail) {
  {
    // No peers at all is a success with a warning; the error is kept for the case where there are
    // peers and each one fails.
    auto empty = pull_all(server_);
    ASSERT_TRUE(empty.has_value()) << empty.error();
    ASSERT_FALSE(empty->warnings.empty());
    EXPECT_EQ(empty->warnings[0].rfind("Found 0 remote db files to pull from ", 0), 0u);
  }
  peer_file(sync_ / "a" / "dev-a" / "sync.db", "w", "a", 3);
  make_file(sync_ / "b" / "dev-b" / "sync.db", 5000);
  // This device's own staging file lies among the peers. Importing it would create
  // own-synced-from-this-host, which is checked below.
  peer_file(sync_ / "this-host" / "me-1" / "sync.db", "own", "this-host", 3);
  log::Capture capture;
  auto report = pull_all(server_);
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->mode, SyncMode::kPull);
  int imported = 0, failed = 0;
  for (const auto& p : report->peers) {
    imported += std::holds_alternative<engine::PeerOutcome::Imported>(p.outcome.value);
    failed += std::holds_alternative<engine::PeerOutcome::Failed>(p.outcome.value);
  }
  EXPECT_EQ(imported, 1);
  EXPECT_GE(failed, 1);
  EXPECT_EQ(server_.get_buckets()->count("own-synced-from-this-host"), 0u);
  // The nested pass over this device's own database finds no peer by design: no warning.
  for (const auto& w : report->warnings) {
    EXPECT_EQ(w.find("Found 0 remote db files"), std::string::npos) << w;
  }

  server_.down = true;
  // Removed so that its presence at the end proves the failing call wrote it.
  fs::remove(dir_ / "report.json");
  auto none = pull_all(server_);
  ASSERT_FALSE(none.has_value());
  // The three are the host folders a, b and this-host: the device's own folder counts here too,
  // since with the server down it fails like the others.
  EXPECT_EQ(none.error().rfind("all 3 peers failed; last error: timed out", 0), 0u) << none.error();
  EXPECT_TRUE(fs::exists(dir_ / "report.json"));
}

TEST_F(PassEntryPointsTest, ListLogsEverySideAndCreatesTheStagingDatabase) {
  ASSERT_TRUE(server_.store()
                  .call(datastore::request::CreateBucket{bucket("local", "this-host")})
                  .has_value());
  peer_file(sync_ / "dev-2" / "sync.db", "peer-bucket", "p", 2);
  // This database lies one level deeper than dev-2's, and the expected listing below does not
  // contain its bucket.
  peer_file(sync_ / "host" / "dev-3" / "sync.db", "three-level", "host", 2);
  log::Capture capture;
  auto listed = list_buckets(server_);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // The listing stages directly under the sync folder, not under this-host as `push_local` does.
  EXPECT_TRUE(fs::exists(sync_ / "me-1" / "sync.db"));
  auto infos = capture.messages(engine::kSyncTarget, log::Level::kInfo);
  std::vector<std::string> listing;
  for (const auto& line : infos) {
    // Keeps just the three kinds of listing line, so other info messages do not disturb the exact
    // comparison.
    if (line.rfind("Buckets in", 0) == 0 || line.rfind(" - ", 0) == 0 ||
        line.rfind("   eventcount", 0) == 0) {
      listing.push_back(line);
    }
  }
  // The first Datastore has no buckets because it is the staging database just created; the second
  // is dev-2's file with its two events.
  EXPECT_EQ(listing, (std::vector<std::string>{
                         "Buckets in StoreServer():", " - local", "   eventcount: 0",
                         "Buckets in Datastore():", "Buckets in Datastore():", " - peer-bucket",
                         "   eventcount: 2"}));
}

}  // namespace
}  // namespace qx::sync

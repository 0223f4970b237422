// One pass over a real sync folder, store to store: pull of peers in both layouts, this
// device's databases left out, bad peers failing only themselves, the push into sync.db, and
// the failures that hand their report back.
#include "sync/engine/sync_pass.h"

#include <gtest/gtest.h>

#include "platform/log.h"
#include "tests/support/sqlite_db.h"
#include "tests/support/temp_dir.h"
#include "tests/sync/engine/sync_files.h"
#include "tests/sync/engine/sync_support.h"

namespace qx::sync::engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr int64_t kSyncPassBase = 1'700'000'000 * kSecond;

std::vector<Event> run_of(int n, int first = 0) {
  std::vector<Event> out;
  for (int k = 0; k < n; ++k)
    out.push_back(ev(kSyncPassBase + k * kSecond, kSecond, Json{{"i", first + k}}));
  return out;
}

void peer_file(const fs::path& path, const std::string& bucket_id, const std::string& host, int n) {
  fs::create_directories(path.parent_path());
  auto s = store_with(path, bucket(bucket_id, host), run_of(n));
  s.close();
}

std::string outcome_text(const PeerOutcome& o) {
  if (std::holds_alternative<PeerOutcome::Imported>(o.value)) return "imported";
  if (auto* s = std::get_if<PeerOutcome::Skipped>(&o.value)) return "skipped: " + s->reason;
  return "failed: " + std::get<PeerOutcome::Failed>(o.value).error;
}

class SyncPassTest : public ::testing::Test {
 protected:
  SyncPassTest()
      : report_env_("QX_SYNC_LAST_REPORT", (dir_ / "report.json").c_str()),
        server_(datastore::Datastore::open((dir_ / "server.db").string(), {}), "me-1") {
    scope_.path = sync_dir_;
  }
  ~SyncPassTest() override { server_.store().close(); }

  qx::testing::TempDir dir_;
  fs::path sync_dir_ = dir_ / "sync";
  ScopedEnv report_env_;
  StoreServer server_;
  SyncScope scope_;
};

TEST_F(SyncPassTest, PullsPeersOfBothLayoutsAndPushesIntoTheStagingFile) {
  peer_file(sync_dir_ / "laptop" / "dev-2" / "sync.db", "window", "laptop", 5);
  peer_file(sync_dir_ / "dev-3" / "sync.db", "afk", "desk", 4);
  // This device's own databases in both layouts are never pulled.
  peer_file(sync_dir_ / "this-host" / "me-1" / "sync.db", "own", "this-host", 2);
  peer_file(sync_dir_ / "me-1" / "old.db", "own2", "this-host", 2);
  ASSERT_TRUE(server_.store()
                  .call(datastore::request::CreateBucket{bucket("local", "this-host")})
                  .has_value());
  ASSERT_TRUE(
      server_.store().call(datastore::request::InsertEvents{"local", run_of(7)}).has_value());

  log::Capture capture;
  auto report = run_sync_pass(server_, scope_, SyncMode::kBoth);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  ASSERT_EQ(report->peers.size(), 2u);
  // In host name order: "laptop", then "sync" (the folder above a 2-level database).
  EXPECT_EQ(report->peers[0].device_id, "dev-2");
  EXPECT_EQ(outcome_text(report->peers[0].outcome), "imported");
  EXPECT_EQ(report->peers[0].buckets,
            (std::vector<BucketReport>{{"window-synced-from-laptop", 5, std::nullopt}}));
  EXPECT_EQ(report->peers[1].buckets,
            (std::vector<BucketReport>{{"afk-synced-from-desk", 4, std::nullopt}}));
  // The pulled copies are not pushed on.
  EXPECT_EQ(report->pushed, (std::vector<BucketReport>{{"local", 7, std::nullopt}}));
  auto buckets = server_.get_buckets();
  EXPECT_EQ(buckets->count("own-synced-from-this-host"), 0u);
  EXPECT_EQ(buckets->at("afk-synced-from-desk").data.at("$qx.sync.origin_device_id"), "dev-3");
  EXPECT_TRUE(fs::exists(sync_dir_ / "me-1" / "sync.db"));
  auto infos = capture.messages(kSyncTarget, log::Level::kInfo);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Pulling..."), infos.end());
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Pushing..."), infos.end());

  // A second pass writes nothing anywhere.
  auto again = run_sync_pass(server_, scope_, SyncMode::kBoth);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  for (const auto& p : again->peers) {
    for (const auto& b : p.buckets) EXPECT_EQ(b.events_new, 0) << b.bucket_id;
  }
  EXPECT_EQ(again->pushed[0].events_new, 0);
}

TEST_F(SyncPassTest, BadPeersFailOrSkipOnlyThemselves) {
  peer_file(sync_dir_ / "good" / "dev-2" / "sync.db", "w", "good", 3);
  peer_file(sync_dir_ / "old" / "dev-3" / "sync.db", "w", "old", 1);
  {
    qx::testing::SqliteDb c(sync_dir_ / "old" / "dev-3" / "sync.db");
    ASSERT_EQ(c.exec("PRAGMA user_version=3"), SQLITE_OK) << c.error();
  }
  make_file(sync_dir_ / "empty" / "dev-4" / "sync.db");
  make_file(sync_dir_ / "half" / "dev-5" / "sync.db", 3000);
  fs::create_directories(sync_dir_ / "dir" / "dev-6" / "x.db");
  peer_file(sync_dir_ / "odd" / "dev-7" / "a?b#c%d\\e:f\xc3\xa9.db", "odd", "odd", 2);
  auto report = run_sync_pass(server_, scope_, SyncMode::kPull);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  std::map<std::string, std::string> outcomes;
  for (const auto& p : report->peers) outcomes[p.device_id] = outcome_text(p.outcome);
  EXPECT_EQ(outcomes["dev-2"], "imported");
  EXPECT_EQ(outcomes["dev-7"], "imported");
  EXPECT_EQ(outcomes["dev-3"].rfind("skipped: incompatible database version: Tried to open a "
                                    "database with an incompatible database version! Database "
                                    "has version 3 while",
                                    0),
            0u)
      << outcomes["dev-3"];
  EXPECT_EQ(outcomes["dev-4"].rfind("skipped: incompatible database version: ", 0), 0u);
  EXPECT_EQ(outcomes["dev-5"].rfind("failed: Failed to open remote db ", 0), 0u)
      << outcomes["dev-5"];
  EXPECT_EQ(outcomes.count("dev-6"), 0u);  // a folder is no database file
  EXPECT_TRUE(report->pushed.empty());
  EXPECT_FALSE(fs::exists(sync_dir_ / "me-1"));
}

TEST_F(SyncPassTest, FailuresAfterThePeersCarryTheReport) {
  // Every discovered peer fails to open.
  make_file(sync_dir_ / "a" / "dev-2" / "sync.db", 3000);
  make_file(sync_dir_ / "b" / "dev-3" / "sync.db", 3000);
  auto report = run_sync_pass(server_, scope_, SyncMode::kPull);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message.rfind("all 2 discovered peers failed to open; last error: "
                                         "Failed to open remote db " +
                                             (sync_dir_ / "b" / "dev-3" / "sync.db").string(),
                                         0),
            0u)
      << report.error().message;
  ASSERT_TRUE(report.error().report.has_value());
  ASSERT_EQ(report.error().report->peers.size(), 2u);
  EXPECT_EQ(outcome_text(report.error().report->peers[1].outcome).rfind("failed: ", 0), 0u);

  // Every peer fails to copy (its only bucket lacks provenance).
  fs::remove_all(sync_dir_);
  peer_file(sync_dir_ / "c" / "dev-4" / "sync.db", "w", "unknown", 1);
  auto all_failed = run_sync_pass(server_, scope_, SyncMode::kPull);
  ASSERT_FALSE(all_failed.has_value());
  EXPECT_EQ(all_failed.error().message.rfind(
                "all 1 peers failed; last error: Bucket 'w' has an unknown", 0),
            0u)
      << all_failed.error().message;

  EXPECT_TRUE(all_failed.error().report.has_value());

  // The server does not answer: no report, nothing is created.
  fs::remove_all(sync_dir_);
  server_.down = true;
  auto down = run_sync_pass(server_, scope_, SyncMode::kBoth);
  ASSERT_FALSE(down.has_value());
  EXPECT_FALSE(down.error().report.has_value());
  EXPECT_FALSE(fs::exists(sync_dir_));
  // The pass itself saves no report.
  EXPECT_FALSE(fs::exists(dir_ / "report.json"));
}

// A pass limited to one database of a host folder that holds two: the other one is left aside
// by design and not reported; this device's own gives no peer and no warning; one that
// gives no peer is diagnosed.
TEST_F(SyncPassTest, APassOverOneDatabaseWarnsOnlyWhenItFindsNothing) {
  const fs::path host = sync_dir_ / "laptop";
  peer_file(host / "dev-2" / "sync.db", "window", "laptop", 5);
  peer_file(host / "dev-4" / "sync.db", "afk", "laptop", 3);
  peer_file(sync_dir_ / "this-host" / "me-1" / "sync.db", "own", "this-host", 2);
  struct Case {
    fs::path scope, db;
    size_t peers;
    bool warned;
  };
  const Case cases[] = {
      {host, host / "dev-2" / "sync.db", 1, false},
      {sync_dir_ / "this-host", sync_dir_ / "this-host" / "me-1" / "sync.db", 0, false},
      {host, host / "dev-9" / "sync.db", 0, true},
  };
  for (const auto& c : cases) {
    SyncScope scope;
    scope.path = c.scope;
    scope.sync_dir = sync_dir_;
    scope.sync_db = c.db;
    auto report = run_sync_pass(server_, scope, SyncMode::kPull);
    ASSERT_TRUE(report.has_value()) << c.db << ": " << report.error().message;
    EXPECT_EQ(report->peers.size(), c.peers) << c.db;
    ASSERT_EQ(!report->warnings.empty(), c.warned)
        << c.db << ": " << (report->warnings.empty() ? "" : report->warnings[0]);
    if (c.warned) {
      EXPECT_EQ(report->warnings[0].rfind("Found 0 remote db files to pull from ", 0), 0u);
    }
  }
}

// Two device ids under one host name, through whole passes: kept apart while the device
// whose history the pulled bucket holds has a folder (skipped, not failed); once that folder
// is gone, the other device continues the history.
TEST_F(SyncPassTest, ASecondDeviceOfOneHostNameIsKeptApartUntilTheFirstOnesFolderIsGone) {
  const fs::path host = sync_dir_ / "laptop";
  peer_file(host / "dev-2" / "sync.db", "window", "laptop", 5);
  // The same host reinstalled under dev-7, its history kept and grown by three events.
  peer_file(host / "dev-7" / "sync.db", "window", "laptop", 8);
  auto first = run_sync_pass(server_, scope_, SyncMode::kPull);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_EQ(first->peers.size(), 2u);
  EXPECT_EQ(outcome_text(first->peers[0].outcome), "imported");
  EXPECT_EQ(outcome_text(first->peers[1].outcome),
            "skipped: every bucket kept apart (window): see the warnings");
  const auto kept = std::count_if(first->warnings.begin(), first->warnings.end(), [](auto& w) {
    return w.find("refusing to mix the two histories") != std::string::npos;
  });
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(rows_in(server_.store(), "window-synced-from-laptop"), rows_of(run_of(5)));

  fs::remove_all(host / "dev-2");
  auto second = run_sync_pass(server_, scope_, SyncMode::kPull);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  ASSERT_EQ(second->peers.size(), 1u);
  EXPECT_EQ(outcome_text(second->peers[0].outcome), "imported");
  for (const auto& w : second->warnings) EXPECT_EQ(w.find("refusing"), std::string::npos) << w;
  // The history resumes after dev-2's last event: dev-7's three new events come in, once.
  EXPECT_EQ(rows_in(server_.store(), "window-synced-from-laptop"), rows_of(run_of(8)));
}

TEST_F(SyncPassTest, EmptyFolderAndBadDeviceIds) {
  auto report = run_sync_pass(server_, scope_, SyncMode::kBoth);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_TRUE(report->peers.empty());
  ASSERT_FALSE(report->warnings.empty());
  EXPECT_EQ(report->warnings[0].rfind("Found 0 remote db files to pull from ", 0), 0u);
  EXPECT_TRUE(fs::exists(sync_dir_ / "me-1" / "sync.db"));

  for (const char* bad : {"", "..", "x/y"}) {
    StoreServer odd(datastore::Datastore::open((dir_ / "odd.db").string(), {}), bad);
    SyncScope scope;
    scope.path = dir_ / "other";
    EXPECT_FALSE(run_sync_pass(odd, scope, SyncMode::kPush).has_value()) << bad;
    EXPECT_FALSE(fs::exists(dir_ / "other"));
    odd.store().close();
  }
}

}  // namespace
}  // namespace qx::sync::engine

// `status` against whole-text fixtures, and the legacy clean-up on real staging files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "program/profile.h"
#include "sync/cleanup.h"
#include "sync/db_summary.h"
#include "sync/status.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sqlite_db.h"
#include "tests/sync/engine/sync_support.h"

namespace qx::sync {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Builds real store files under a temporary home, then checks the text that status_text and
// clean_legacy produce and what is left on disk. db_file lays out folders as host, device id and
// sync.db, and the fixture's server answers as device me-1, so a folder counts as own or as a
// peer's by its device id. The clean-up tests depend on order: a dry run first, then a real one,
// then further runs over the state the earlier ones left in the same file.
constexpr int64_t kStatusCleanupBase = 1'700'000'000 * kSecond;

// A store file with the buckets (id → number of events).
void db_file(const fs::path& path, const std::vector<std::pair<std::string, int>>& buckets,
             const std::string& host = "laptop") {
  fs::create_directories(path.parent_path());
  auto s = datastore::Datastore::open(path.string(), {});
  for (const auto& [id, n] : buckets) {
    // A failed ASSERT here leaves only this helper, not the test that called it, so the test goes
    // on with a partly filled file.
    ASSERT_TRUE(s.call(datastore::request::CreateBucket{bucket(id, host)}));
    std::vector<Event> events;
    // Event k starts k seconds after the base and lasts one second, so events touch but do not
    // overlap. Three of them end at base + 3 s, which is the 22:13:23 that the status test expects
    // as the newest time.
    for (int k = 0; k < n; ++k)
      events.push_back(ev(kStatusCleanupBase + k * kSecond, kSecond, Json{{"k", k}}));
    ASSERT_TRUE(s.call(datastore::request::InsertEvents{id, std::move(events)}));
  }
  // Committed and closed before returning, because the tests then read the file through other
  // connections or compare its bytes.
  ASSERT_TRUE(s.call(datastore::request::ForceCommit{}));
  s.close();
}

// Gives each test its own home, sync folder and server store. The test body can place staging
// files before it calls status(), since the folder is read at that call.
class StatusTest : public ::testing::Test {
 protected:
  StatusTest()
      : sync_env_("QX_SYNC_DIR", (roots_.home() / "sync").c_str()),
        report_env_("QX_SYNC_LAST_REPORT", nullptr),
        server_(datastore::Datastore::open((roots_.home() / "server.db").string(), {}), "me-1") {
    program::detail::reset_profile_for_tests();
  }
  // The store is closed here, before the members are destroyed and the temporary folders holding
  // server.db go with them.
  ~StatusTest() override { server_.store().close(); }

  fs::path sync() const { return roots_.home() / "sync"; }
  std::string status() {
    // On an error the test is marked failed and gets an empty text, so the error is never
    // dereferenced and later searches simply find nothing.
    auto text = status_text(server_, "127.0.0.1", 5600, "default");
    EXPECT_TRUE(text) << text.error();
    return text ? *text : "";
  }

  // Must stay the first member: the initialisers of sync_env_ and server_ build their paths from
  // it, and members are initialised in the order of declaration and destroyed in reverse.
  qx::testing::TempRoots roots_;
  qx::testing::ScopedEnv sync_env_;
  qx::testing::ScopedEnv report_env_;
  StoreServer server_;
};

TEST_F(StatusTest, EmptyFolderWholeText) {
  const std::string config = (roots_.data() / "quorvix" / "qx-sync" / "config.toml").string();
  EXPECT_EQ(status(),
            "qx-sync status\n"
            "==============\n"
            "sync dir: " +
                sync().string() +
                "\n"
                "profile: default\n"
                "local hostname: this-host\n"
                "device_id: me-1\n"
                "server: 127.0.0.1:5600  reachable\n"
                "daemon mode: push (pull=false, config: " +
                config +
                " — not present, default) — "
                "config-derived; see 'Last pass' below for the mode actually used, which wins if "
                "--mode was passed explicitly\n"
                "\n"
                "Last pass: (none — no pass has been persisted yet)\n"
                "\n"
                "Entries: (none)\n"
                "\n"
                "Warnings: none\n");
  // Asking for the status must not create the config folder it reports as not present.
  EXPECT_FALSE(fs::exists(roots_.data() / "quorvix" / "qx-sync"));
}

TEST_F(StatusTest, PeersWarningsAndAnUnreachableServer) {
  // The second bucket is a copy from a third host, which brings up the re-export warning for this
  // peer; 3 + 1 events give the total of 4 in the listing.
  db_file(sync() / "laptop" / "dev-2" / "sync.db", {{"w_laptop", 3}, {"x-synced-from-desk", 1}});
  db_file(sync() / "this-host" / "me-1" / "sync.db", {{"w_me", 2}}, "this-host");
  fs::create_directories(roots_.data() / "quorvix" / "qx-server-core" / "qx-sync");
  // Broken JSON: after the brace a quoted key must follow. The stream is a temporary, so the file
  // is flushed and closed by the end of this statement, before status() reads it.
  std::ofstream(roots_.data() / "quorvix" / "qx-server-core" / "qx-sync" / "last-sync-report.json")
      << "{oops";
  const std::string text = status();
  for (const char* part : {
           "Last pass: (could not read last-sync-report.json: key must be a string",
           "  [peer         3-level] ",
           "    hostname (buckets): laptop\n    buckets: 2  events: 4  newest: "
           "2023-11-14T22:13:23+00:00\n    imported locally: no\n",
           "  [own-staging  3-level] ",
           "  ! pull is off in ",
           "dev-2/sync.db still contains re-exported …-synced-from-… buckets; only its owning "
           "device can prune it\n",
       }) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n---\n" << text;
  }
  // The device id comes from the server, so with the server down the text must lose both the id
  // and the own-staging label, yet still be produced.
  server_.down = true;
  const std::string down = status();
  EXPECT_NE(down.find("device_id: (unknown — could not reach local server)\n"), std::string::npos);
  EXPECT_NE(down.find("server: 127.0.0.1:5600  UNREACHABLE\n"), std::string::npos);
  // Unknown, this device's folder reads as a peer's.
  EXPECT_EQ(down.find("own-staging"), std::string::npos) << down;
}

TEST_F(StatusTest, AnInvalidDeviceIdCountsAsUnknown) {
  db_file(sync() / "laptop" / "dev-2" / "sync.db", {{"w-synced-from-x", 1}});
  int n = 0;
  // As folder names, "." and ".." would mean the folder itself or its parent, so no staging folder
  // may be matched by them.
  for (const char* id : {"", "..", "."}) {
    // The counter gives each round a store file of its own, b0.db to b2.db.
    StoreServer odd(datastore::Datastore::open(
                        (roots_.home() / ("b" + std::to_string(n++) + ".db")).string(), {}),
                    id);
    auto text = status_text(odd, "127.0.0.1", 5600, "default");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("own-staging"), std::string::npos) << *text;
    std::ostringstream out;
    // Refused even as a dry run, and before anything is written to the output.
    auto refused = clean_legacy(odd, true, out);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("valid device id"), std::string::npos);
    EXPECT_EQ(out.str(), "");
    odd.store().close();
  }
}

TEST_F(StatusTest, CleanLegacyDryRunThenRealAndTheMarker) {
  const fs::path own = sync() / "this-host" / "me-1" / "sync.db";
  const fs::path peer = sync() / "laptop" / "dev-2" / "sync.db";
  db_file(own, {{"w_me", 2}, {"a-synced-from-laptop", 300}, {"b-synced-from-desk", 5}},
          "this-host");
  db_file(peer, {{"w_laptop", 3}, {"c-synced-from-me", 1}});
  // Kept to show, byte for byte, that the real run leaves a peer's file alone although it holds a
  // re-exported bucket too.
  const std::string peer_bytes = qx::testing::read_file(peer);

  std::ostringstream dry;
  ASSERT_TRUE(clean_legacy(server_, true, dry));
  const std::string listing = dry.str();
  EXPECT_EQ(listing.rfind("\nLegacy cleanup\n  " + own.string() + " (own staging, ", 0), 0u)
      << listing;
  // The totals cover the own file only: 300 + 5 = 305 events in 2 buckets, without the peer's
  // single event.
  EXPECT_NE(listing.find("    a-synced-from-laptop  300 events\n    b-synced-from-desk  5 events\n"
                         "  2 re-exported buckets, 305 events in 1 db(s).\n  dry run: nothing "
                         "changed."),
            std::string::npos)
      << listing;
  EXPECT_EQ(summarize_db(own)->buckets.size(), 3u);

  std::ostringstream real;
  ASSERT_TRUE(clean_legacy(server_, false, real));
  EXPECT_NE(real.str().find("  pruned 2 buckets (305 events) from " + own.string() + ": "),
            std::string::npos)
      << real.str();
  auto left = summarize_db(own);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->buckets.size(), 1u);
  EXPECT_EQ(left->buckets[0].first, "w_me");
  // The marker must be gone once the run has finished its vacuum.
  EXPECT_FALSE(*vacuum_pending(own));
  EXPECT_EQ(qx::testing::read_file(peer), peer_bytes);

  // A run stopped after the commit leaves the marker: the next run lists and vacuums it.
  {
    qx::testing::SqliteDb c(own);
    ASSERT_TRUE(c) << c.error();
    // Sets the marker by hand on a file already pruned, so the next run has no bucket to remove
    // and only the vacuum to do.
    ASSERT_EQ(c.exec("INSERT INTO key_value(key, value, last_modified) VALUES "
                     "('qx-sync.clean-legacy.vacuum-pending', '1', 0)"),
              SQLITE_OK)
        << c.error();
  }
  EXPECT_TRUE(*vacuum_pending(own));
  std::ostringstream again;
  ASSERT_TRUE(clean_legacy(server_, false, again));
  EXPECT_NE(again.str().find("    no re-exported buckets left, but "), std::string::npos);
  EXPECT_NE(again.str().find("  0 re-exported buckets, 0 events in 1 db(s).\n"), std::string::npos);
  EXPECT_NE(again.str().find("  pruned 0 buckets (0 events) from "), std::string::npos);
  EXPECT_FALSE(*vacuum_pending(own));
  std::ostringstream nothing;
  ASSERT_TRUE(clean_legacy(server_, false, nothing));
  // With neither buckets nor a marker left, the file is no longer a candidate, so repeating the
  // clean-up is harmless.
  EXPECT_EQ(nothing.str(),
            "\nLegacy cleanup\n  no other own staging db holds re-exported …-synced-from-… "
            "buckets\n");
}

TEST_F(StatusTest, PruneGuards) {
  const fs::path outside = roots_.home() / "elsewhere" / "sync.db";
  db_file(outside, {{"a-synced-from-x", 2}});
  const fs::path link = sync() / "this-host" / "me-1" / "sync.db";
  fs::create_directories(link.parent_path());
  // The link sits where this device's staging file belongs, but its target lies outside the sync
  // folder.
  fs::create_symlink(outside, link);
  auto refused = prune_staging_db(sync(), link, {"a-synced-from-x"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("through a symlink; refusing to modify it"), std::string::npos);
  EXPECT_EQ(prune_staging_db(sync(), outside, {"a-synced-from-x"}).error(),
            outside.string() + " is outside the sync dir " + sync().string());
  // The path begins with the sync folder as text but leaves it through "..". The message repeats
  // it as given: 21 characters of "/../elsewhere/sync.db" and a space put the searched words 22
  // past the folder's length.
  EXPECT_EQ(prune_staging_db(sync(), sync() / ".." / "elsewhere" / "sync.db", {"a-synced-from-x"})
                .error()
                .find("is outside the sync dir"),
            sync().string().size() + 22);
  // The link alone would be refused as well, so getting this message shows that bucket names are
  // checked before the symlink.
  EXPECT_EQ(prune_staging_db(sync(), link, {"w_me"}).error(),
            "refusing to prune first-hand bucket 'w_me'");

  std::ostringstream out;
  // A skipped file makes the whole call fail, even in a dry run, while the output still tells
  // which one was skipped.
  auto r = clean_legacy(server_, true, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cleanup incomplete: 1 own staging db(s) skipped");
  EXPECT_NE(out.str().find("  ! skipped: "), std::string::npos) << out.str();
  EXPECT_EQ(summarize_db(outside)->total_events, 2);

  // Units step by 1024 and the change comes exactly at the boundary: 1023 stays in bytes, 1536 /
  // 1024 gives 1.5 KB. TB is the last unit, so the largest value, about 2^64 / 2^40 = 2^24, prints
  // as 16777216.0 TB.
  for (auto [n, text] :
       std::vector<std::pair<uint64_t, std::string>>{{0, "0 B"},
                                                     {1023, "1023 B"},
                                                     {1024, "1.0 KB"},
                                                     {1536, "1.5 KB"},
                                                     {1048576, "1.0 MB"},
                                                     {UINT64_MAX, "16777216.0 TB"}}) {
    EXPECT_EQ(format_size(n), text);
  }
}

}  // namespace
}  // namespace qx::sync

// The real qx-server under the usual umask 022, with a history an older release left under
// {Roaming} readable by everyone: what the server makes in its XDG and HOME roots (folders, the
// migrated copy and its recovery report, the database with its -wal and -shm, configuration,
// device id, log, lock) is for its owner alone, while the folders and files the test made keep
// their permissions, also where the migration renamed them.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/server/server_process.h"
#include "tests/support/file_modes.h"
#include "tests/support/loopback.h"
#include "tests/support/sqlite_db.h"
#include "tests/support/temp_dir.h"

namespace qx::server::testing {
namespace {

namespace fs = std::filesystem;
using qx::testing::loopback_url;
using qx::testing::ModeRecord;
using qx::testing::review_modes;
using qx::testing::ScopedUmask;
using qx::testing::TempDir;

constexpr const char* kModule = "quorvix-testing/qx-server-core";

int post_json(uint16_t port, const std::string& path, const std::string& body) {
  return curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body,
               loopback_url(port, path)})
      .status;
}

// Creates `bucket` with one event at `timestamp` as a watcher would; whether both succeeded.
bool record(uint16_t port, const std::string& bucket, const std::string& timestamp) {
  return post_json(port, "/api/0/buckets/" + bucket,
                   R"({"client":"test","type":"currentwindow","hostname":"h"})") == 200 &&
         post_json(port, "/api/0/buckets/" + bucket + "/events",
                   R"([{"timestamp":")" + timestamp + R"(","duration":5,"data":{"t":"x"}}])") ==
             200;
}

class PrivateFiles : public ::testing::Test {
 protected:
  std::vector<fs::path> roots() const {
    std::vector<fs::path> out;
    for (const char* d : {"data", "config", "cache", "state", "home"}) out.push_back(root_ / d);
    return out;
  }

  // A history with one event, recorded by a server in other roots, checkpointed and in the
  // rollback journal mode, so that reading it leaves no file beside it.
  fs::path older_history() {
    ServerProcess older(QX_SERVER_BIN, scratch_.path());
    const uint16_t port = free_port();
    older.start({"--testing", "--port", std::to_string(port)});
    EXPECT_TRUE(older.wait_ready(port)) << older.output();
    EXPECT_TRUE(record(port, "old", "2024-01-01T10:00:00Z"));
    older.signal(SIGTERM);
    EXPECT_EQ(older.wait_exit(), 0) << older.output();
    const fs::path db = scratch_ / "data" / kModule / "sqlite.db";
    qx::testing::SqliteDb c(db);
    EXPECT_TRUE(c && c.query_text("PRAGMA journal_mode=DELETE").value_or("") == "delete");
    return db;
  }

  ScopedUmask umask_{022};
  TempDir root_;
  TempDir scratch_;  // the older release's roots, the export
};

TEST_F(PrivateFiles, WhatTheServerMakesIsItsOwnersAlone) {
  const fs::path history = older_history();
  ASSERT_FALSE(HasFailure());
  (void)isolated_env(root_.path());  // the roots, made 0755 by the test
  const fs::path misplaced = root_ / "config" / kModule;
  fs::create_directories(misplaced);
  fs::copy_file(history, misplaced / "sqlite.db");
  fs::permissions(misplaced / "sqlite.db", fs::perms(0644));
  ModeRecord before;
  for (const auto& r : roots()) before.add(r);

  ServerProcess server(QX_SERVER_BIN, root_.path());
  const uint16_t port = free_port();
  server.start({"--testing", "--port", std::to_string(port)});
  ASSERT_TRUE(server.wait_ready(port)) << server.output();
  ASSERT_TRUE(record(port, "b", "2024-01-02T10:00:00Z"));
  ASSERT_EQ(post_json(port, "/api/0/buckets/b/heartbeat?pulsetime=60",
                      R"({"timestamp":"2024-01-02T10:00:30Z","duration":0,"data":{"t":"x"}})"),
            200);
  ASSERT_EQ(post_json(port, "/api/0/query",
                      R"({"timeperiods":["2024-01-01T00:00:00Z/2024-01-03T00:00:00Z"],)"
                      R"("query":["RETURN = query_bucket(\"b\");"]})"),
            200);
  HttpReply exported = curl({loopback_url(port, "/api/0/export")});
  ASSERT_EQ(exported.status, 200);
  ASSERT_NE(exported.body.find("\"old\""), std::string::npos) << "the history was migrated";
  std::ofstream(scratch_ / "export.json", std::ios::binary) << exported.body;
  ASSERT_EQ(curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                  "@" + (scratch_ / "export.json").string(), loopback_url(port, "/api/0/import")})
                .status,
            200);

  // While the store is open, with its write-ahead log and index beside it.
  auto running = review_modes(roots(), before);
  EXPECT_TRUE(running.faults.empty()) << qx::testing::lines(running.faults);
  const fs::path module = root_ / "data" / kModule;
  for (const char* name : {"sqlite.db", "sqlite.db-wal", "sqlite.db-shm", "config.toml",
                           "device_id", ".windows-recovery-selected"}) {
    EXPECT_TRUE(fs::exists(module / name)) << name;
  }
  EXPECT_TRUE(running.made_one("qx-server-core", ".log"));
  EXPECT_TRUE(running.made_one("qx-server-core.recovery-pending-"));
  EXPECT_TRUE(running.made_one("qx-server-core.migration-lock"));

  server.signal(SIGTERM);
  ASSERT_EQ(server.wait_exit(), 0) << server.output();
  auto stopped = review_modes(roots(), before);
  EXPECT_TRUE(stopped.faults.empty()) << qx::testing::lines(stopped.faults);
}

}  // namespace
}  // namespace qx::server::testing

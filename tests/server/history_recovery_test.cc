// The real qx-server's start-up over prepared Local ($XDG_DATA_HOME) and Roaming
// ($XDG_CONFIG_HOME) trees that an older release left behind: the choice between the two copies
// of the module folder, the migration, the merge of the other copies' history into the database
// in use (once per source, after a backup), the legacy import that a migration leaves owed under
// the default profile, and a merge cut short by SIGKILL. Checked through the served events, the
// files beside the database and the log lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "models/time_text.h"
#include "module_dirs/path_text.h"
#include "platform/atomic_file.h"
#include "tests/datastore/legacy_db.h"
#include "tests/module_dirs/history.h"
#include "tests/module_dirs/tree.h"
#include "tests/server/server_process.h"
#include "tests/support/loopback.h"
#include "tests/support/sqlite_db.h"
#include "tests/support/temp_dir.h"

namespace qx::server::testing {
namespace {

namespace fs = std::filesystem;
using module_dirs::quoted;
using module_dirs::testing::count_with;
using module_dirs::testing::events_of;
using module_dirs::testing::History;
using module_dirs::testing::key_value;
using module_dirs::testing::make_history;
using module_dirs::testing::merged;
using module_dirs::testing::read_history;

constexpr std::string_view kPendingLine =
    "Database was migrated from the v0.14.0 location; running the Python qx-server import that "
    "v0.14.0 skipped (if a Python database exists)";

// The messages of one log target in a program's output, in order.
std::vector<std::string> messages(const std::string& output, std::string_view target) {
  const std::string tag = "[" + std::string(target) + "]: ";
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + pos, end - pos);
    if (size_t at = line.find(tag); at != std::string_view::npos) {
      out.emplace_back(line.substr(at + tag.size()));
    }
    pos = end + 1;
  }
  return out;
}

std::vector<std::string> recovery_lines(const std::string& output) {
  std::vector<std::string> out;
  for (auto& m : messages(output, "qx_server::dirs")) {
    if (m.starts_with("History recovery")) out.push_back(m);
  }
  return out;
}

bool logged(const std::string& output, std::string_view target, std::string_view message) {
  for (const auto& m : messages(output, target)) {
    if (m == message) return true;
  }
  return false;
}

std::string recovered(const fs::path& candidate, int buckets, int events, int duplicates) {
  return "History recovery from " + quoted(candidate) + ": " + std::to_string(buckets) +
         " buckets created, " + std::to_string(events) + " events inserted, " +
         std::to_string(duplicates) + " duplicates skipped";
}

// The one entry of a folder whose name begins with `prefix`; empty when there is none or more.
fs::path only_entry(const fs::path& dir, const std::string& prefix) {
  fs::path found;
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(prefix)) {
      found = e.path();
      ++n;
    }
  }
  return n == 1 ? found : fs::path();
}

// The journal mode a running server leaves its database in.
void use_wal(const fs::path& db) {
  qx::testing::SqliteDb c(db);
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c.query_text("PRAGMA journal_mode=WAL").value_or(""), "wal");
}

// A store database holding `events`, as a server leaves it.
void make_store_db(const fs::path& db, const History& events) {
  make_history(db, events);
  use_wal(db);
}

// A large history of one bucket, written in one transaction: `n` events a minute apart.
History make_large_store_db(const fs::path& db, const std::string& bucket, int n) {
  History h = events_of(bucket, 100, n, "big");
  fs::create_directories(db.parent_path());
  {
    datastore::testing::DirectStore store(db);
    store.add_bucket(datastore::testing::make_bucket(bucket));
    std::vector<models::Event> batch;
    for (const auto& e : h) {
      batch.push_back(datastore::testing::make_event(e.start_s, e.duration_ms,
                                                     models::Json{{"title", e.title}}));
    }
    EXPECT_TRUE(store.connection().execute("BEGIN").has_value());
    store.add(bucket, std::move(batch));
    EXPECT_TRUE(store.connection().execute("COMMIT").has_value());
  }
  use_wal(db);
  return h;
}

// Waits until the process is stopped by a signal (its state in /proc reads "T").
bool wait_stopped(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');  // the state follows the parenthesised program name
    if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'T') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Whether another connection holds the database's write lock just now.
bool write_locked(const fs::path& db) {
  qx::testing::SqliteDb c(db);
  if (!c) return false;
  const int begun = c.exec("BEGIN IMMEDIATE");
  if (begun != SQLITE_OK) return begun == SQLITE_BUSY;
  (void)c.exec("ROLLBACK");  // nothing was written
  return false;
}

class HistoryRecovery : public ::testing::Test {
 protected:
  // The default profile's folders; `profile_root` names another profile's root.
  fs::path local_root(std::string_view profile_root = "quorvix") const {
    return dir_ / "data" / profile_root;
  }
  fs::path roaming_root(std::string_view profile_root = "quorvix") const {
    return dir_ / "config" / profile_root;
  }
  fs::path module(std::string_view profile_root = "quorvix") const {
    return local_root(profile_root) / "qx-server-core";
  }
  fs::path db(std::string_view profile_root = "quorvix") const {
    return module(profile_root) / "sqlite.db";
  }
  fs::path misplaced(std::string_view profile_root = "quorvix") const {
    return roaming_root(profile_root) / "qx-server-core";
  }

  // Starts the server on a free port (the default profile unless `args` name one); the output
  // file holds this start only.
  void launch(std::vector<std::string> args = {}) {
    fs::remove(dir_ / "server.out");
    port_ = free_port();
    args.insert(args.begin(), {"--port", std::to_string(port_)});
    server_ = std::make_unique<ServerProcess>(QX_SERVER_BIN, dir_.path());
    server_->start(args);
  }
  // Launches it and waits until it serves.
  bool start(std::vector<std::string> args = {}) {
    launch(std::move(args));
    return server_->wait_ready(port_);
  }

  // Ends the server with SIGTERM; its output.
  std::string stop() {
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait_exit(), 0) << server_->output();
    return server_->output();
  }

  // One start that must serve exactly `expected`; its output.
  std::string serve_once(const History& expected, std::vector<std::string> args = {}) {
    if (!start(std::move(args))) {
      ADD_FAILURE() << "no start: " << server_->output();
      return server_->output();
    }
    EXPECT_EQ(served(), expected);
    return stop();
  }

  std::string get(const std::string& path) {
    HttpReply r = curl({qx::testing::loopback_url(port_, path)});
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return r.body;
  }

  // Every event the server serves, through the REST API.
  History served() {
    History h;
    auto buckets = nlohmann::json::parse(get("/api/0/buckets/"), nullptr, false);
    if (!buckets.is_object()) return {{"<bad buckets>", 0, 0, ""}};
    for (const auto& [id, bucket] : buckets.items()) {
      auto events = nlohmann::json::parse(get("/api/0/buckets/" + id + "/events"), nullptr, false);
      if (!events.is_array()) return {{"<bad events>", 0, 0, id}};
      for (const auto& e : events) {
        auto at = models::parse_time_rfc3339(e.value("timestamp", ""));
        if (!at) return {{"<bad timestamp>", 0, 0, e.dump()}};
        h.insert({id, at->unix_seconds(), std::llround(e.value("duration", 0.0) * 1000),
                  e["data"].value("title", "")});
      }
    }
    return h;
  }

  int64_t served_count(const std::string& bucket) {
    return std::stoll(get("/api/0/buckets/" + bucket + "/events/count"));
  }

  qx::testing::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

// Both copies hold databases and the Local one is newer: it stays in use, and the Roaming
// history is merged into it at the first start that resolves the database path, once.
TEST_F(HistoryRecovery, LocalNewerMergesTheRoamingHistoryOnce) {
  const History local = events_of("window", 90000, 4, "local");
  const History roaming =
      merged(merged(events_of("window", 100, 3, "roaming"), events_of("afk", 200, 2, "away")),
             {*local.begin()});  // one event both copies hold
  make_store_db(db(), local);
  make_store_db(misplaced() / "sqlite.db", roaming);

  // With --dbpath the report is written (the configuration's folder is resolved), but the
  // database path, and so the merge, is not.
  ASSERT_TRUE(start({"--dbpath", (dir_ / "elsewhere.db").string()})) << server_->output();
  std::string out = stop();
  EXPECT_TRUE(fs::is_regular_file(local_root() / "qx-server-core.recovery-pending-local-wins"));
  EXPECT_EQ(recovery_lines(out), std::vector<std::string>{}) << out;
  EXPECT_EQ(read_history(db()), local);
  EXPECT_EQ(count_with(module(), ".recovery-backup-"), 0u);

  out = serve_once(merged(local, roaming));
  EXPECT_EQ(recovery_lines(out),
            std::vector<std::string>{recovered(misplaced() / "sqlite.db", 1, 5, 1)})
      << out;
  EXPECT_FALSE(logged(out, "qx_server", kPendingLine)) << out;
  const fs::path backup = only_entry(module(), "sqlite.db.recovery-backup-");
  ASSERT_FALSE(backup.empty());
  EXPECT_EQ(read_history(misplaced() / "sqlite.db"), roaming) << "the source is only read";
  EXPECT_EQ(key_value(db(), "windows_python_recovery"), "<none>");

  out = serve_once(merged(local, roaming));
  EXPECT_EQ(recovery_lines(out),
            std::vector<std::string>{recovered(misplaced() / "sqlite.db", 0, 0, 0)})
      << out;
  EXPECT_EQ(count_with(module(), ".recovery-backup-"), 1u);
  // Last: reading the backup leaves its own -wal and -shm files beside it.
  EXPECT_EQ(read_history(backup), local) << "the backup is the database before the merge";
}

// The Roaming copy is newer: it is moved into place, the Local folder is set aside and its
// history merged back in, and the legacy import that the migration leaves owed runs.
TEST_F(HistoryRecovery, RoamingNewerIsMovedInAndTheSetAsideHistoryMerged) {
  const History local =
      merged(events_of("window", 100, 3, "local"), events_of("editor", 300, 2, "code"));
  const History roaming =
      merged(events_of("window", 90000, 4, "roaming"), events_of("window", 100, 1, "local"));
  make_store_db(db(), local);
  make_store_db(misplaced() / "sqlite.db", roaming);
  const fs::path legacy_dir = local_root() / "quorvix" / "qx-server";
  fs::create_directories(legacy_dir);
  datastore::testing::make_legacy_db(
      legacy_dir / "peewee-sqlite.v2.db",
      {{"1", "qx-watcher-afk_old", "afkstatus", "qx-watcher-afk", "old", "2017-05-02 10:00:00"}},
      {{1, "2017-05-02 10:00:00+00:00", 5.0, R"({"title":"legacy0"})"},
       {1, "2017-05-02 10:01:00+00:00", 2.5, R"({"title":"legacy1"})"}});
  const History legacy = {{"qx-watcher-afk_old", 1493719200, 5000, "legacy0"},
                          {"qx-watcher-afk_old", 1493719260, 2500, "legacy1"}};

  std::string out = serve_once(merged(merged(local, roaming), legacy));
  const fs::path pre = only_entry(local_root(), "qx-server-core.pre-migration-");
  const fs::path moved = only_entry(roaming_root(), "qx-server-core.migrated-");
  ASSERT_FALSE(pre.empty()) << out;
  ASSERT_FALSE(moved.empty()) << out;
  EXPECT_TRUE(fs::is_regular_file(module() / ".windows-recovery-selected"));
  EXPECT_FALSE(fs::exists(misplaced()));
  EXPECT_EQ(recovery_lines(out), (std::vector<std::string>{
                                     recovered(pre / "sqlite.db", 1, 4, 1),
                                     recovered(moved / "sqlite.db", 0, 0, 5),
                                 }))
      << out;
  EXPECT_TRUE(logged(out, "qx_server", kPendingLine)) << out;
  EXPECT_TRUE(logged(out, "qx_datastore::legacy_import::import",
                     "Legacy database has 1 bucket(s) to import"))
      << out;
  EXPECT_EQ(key_value(db(), "windows_python_recovery"), "done");
  EXPECT_EQ(count_with(module(), ".recovery-backup-"), 2u);
  EXPECT_EQ(read_history(pre / "sqlite.db"), local) << "the set-aside copy is only read";
  EXPECT_EQ(read_history(moved / "sqlite.db"), roaming);

  // Nothing is merged or imported twice.
  out = serve_once(merged(merged(local, roaming), legacy));
  EXPECT_EQ(recovery_lines(out), (std::vector<std::string>{
                                     recovered(pre / "sqlite.db", 0, 0, 0),
                                     recovered(moved / "sqlite.db", 0, 0, 0),
                                 }))
      << out;
  EXPECT_FALSE(logged(out, "qx_server", kPendingLine)) << out;
  EXPECT_EQ(count_with(module(), ".recovery-backup-"), 2u);
}

// Only the Roaming copy holds a database: it is moved in and its moved-aside original checked
// against it. Only the default profile owes the legacy import afterwards.
TEST_F(HistoryRecovery, PlainMigrationUnderEachProfile) {
  struct Case {
    std::string profile;
    std::string root;
    bool owes_import;
  } cases[] = {{"default", "quorvix", true}, {"work", "quorvix-work", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    const History roaming = merged(events_of("window", 500, 3), events_of("afk", 700, 2));
    make_store_db(misplaced(c.root) / "sqlite.db", roaming);
    module_dirs::testing::write_tree(misplaced(c.root), {{"config.toml", "# mine\n"}});
    const std::vector<std::string> args = {"--profile", c.profile};

    std::string out = serve_once(roaming, args);
    const fs::path moved = only_entry(roaming_root(c.root), "qx-server-core.migrated-");
    ASSERT_FALSE(moved.empty()) << out;
    EXPECT_TRUE(logged(out, "qx_server::dirs",
                       "Migrated " + quoted(misplaced(c.root)) +
                           " (written by Quorvix v0.14.0) to " + quoted(module(c.root)) +
                           "; the original is kept at " + quoted(moved)))
        << out;
    EXPECT_EQ(recovery_lines(out),
              std::vector<std::string>{recovered(moved / "sqlite.db", 0, 0, 5)})
        << out;
    EXPECT_EQ(logged(out, "qx_server", kPendingLine), c.owes_import) << out;
    EXPECT_EQ(key_value(db(c.root), "windows_python_recovery"), c.owes_import ? "done" : "<none>");
    EXPECT_EQ(platform::read_file(module(c.root) / "config.toml").value_or(""), "# mine\n");

    out = serve_once(roaming, args);
    EXPECT_EQ(recovery_lines(out),
              std::vector<std::string>{recovered(moved / "sqlite.db", 0, 0, 0)})
        << out;
    EXPECT_FALSE(logged(out, "qx_server", kPendingLine)) << out;
    EXPECT_EQ(count_with(module(c.root), ".recovery-backup-"), 1u);
  }
}

// SIGKILL while the merge's transaction is open: the database keeps nothing of it, and the next
// start merges the whole source once.
TEST_F(HistoryRecovery, AMergeKilledMidwayIsRedoneWholeAtTheNextStart) {
  const History local = events_of("window", 90'000'000, 3, "local");
  make_store_db(db(), local);
  const fs::path source = misplaced() / "sqlite.db";
  const History roaming = make_large_store_db(source, "window", 60'000);

  launch();
  // Caught inside the merge: the backup that precedes it is there and the write lock of the
  // database is held (a connection that opens or closes the database holds it for a moment
  // too, before the backup), and, with the server stopped, still held while neither the
  // merge's result nor the store's opening is logged.
  auto merge_over = [&] {
    std::string out = server_->output();
    return !recovery_lines(out).empty() || out.find("Using DB at path") != std::string::npos;
  };
  auto in_merge = [&] {
    return count_with(module(), ".recovery-backup-") == 1 && write_locked(db());
  };
  bool caught = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!caught && !merge_over() && std::chrono::steady_clock::now() < deadline) {
    if (in_merge()) {
      server_->signal(SIGSTOP);
      caught = wait_stopped(server_->pid()) && in_merge() && !merge_over();
      if (!caught) server_->signal(SIGCONT);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  server_->signal(SIGKILL);
  EXPECT_EQ(server_->wait_exit(), 128 + SIGKILL);
  ASSERT_TRUE(caught) << server_->output();
  EXPECT_EQ(read_history(db()), local);
  EXPECT_EQ(key_value(db(), "windows_recovery:qx-server-core.recovery-pending-local-wins:roaming"),
            "<none>");
  EXPECT_EQ(count_with(module(), ".recovery-backup-"), 1u);

  ASSERT_TRUE(start()) << server_->output();
  EXPECT_EQ(served_count("window"), static_cast<int64_t>(local.size() + roaming.size()));
  std::string out = stop();
  EXPECT_EQ(recovery_lines(out),
            std::vector<std::string>{recovered(source, 0, static_cast<int>(roaming.size()), 0)})
      << out;
  EXPECT_EQ(read_history(db()), merged(local, roaming));
  EXPECT_EQ(read_history(source), roaming);
  EXPECT_EQ(count_with(module(), ".recovery-backup-"), 2u) << "a fresh backup before the redo";
}

// A report that cannot be read stops the start before the store opens; nothing is changed.
TEST_F(HistoryRecovery, AnUnreadableReportStopsTheStartBeforeTheStoreOpens) {
  const History local = events_of("window", 100, 3);
  make_store_db(db(), local);
  module_dirs::testing::write_tree(local_root(),
                                   {{"qx-server-core.recovery-pending-1",
                                     "{\"chosen_database\": \"" + module().string() + "\"}"}});
  CommandResult r = run_command({QX_SERVER_BIN, "--port", std::to_string(free_port())},
                                isolated_env(dir_.path()));
  const std::string out = r.out + r.err;
  EXPECT_EQ(r.status, 101) << out;
  EXPECT_NE(out.find("History recovery failed; originals are preserved: missing field "
                     "`local_backup`"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Using DB at path"), std::string::npos) << out;
  EXPECT_EQ(read_history(db()), local);
}

}  // namespace
}  // namespace qx::server::testing

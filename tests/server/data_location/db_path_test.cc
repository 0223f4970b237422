/*
 * Each test lays out SQLite histories, and sometimes a recovery report, under temporary local and
 * roaming folders, runs resolve_db_path, and judges the result by what is left on disk and in the
 * log. A normal start answers the database path alone; a start that finds a report, or databases
 * in both places, first merges the other histories in under the migration lock. The files carry
 * the state between two starts of one test, so reports and databases must be in place before
 * start() is called.
 */
#include "server/data_location/db_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "module_dirs/migration_lock.h"
#include "module_dirs/module_dirs.h"
#include "module_dirs/path_text.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "program/profile.h"
#include "program/recovery_sources.h"
#include "tests/datastore/db_files.h"
#include "tests/module_dirs/history.h"
#include "tests/module_dirs/module_dirs_fixture.h"
#include "tests/module_dirs/tree.h"
#include "tests/support/child_process.h"

namespace qx::server::data_location {
namespace {

namespace fs = std::filesystem;
using module_dirs::testing::count_with;
using module_dirs::testing::events_of;
using module_dirs::testing::History;
using module_dirs::testing::make_history;
using module_dirs::testing::merged;
using module_dirs::testing::read_history;

class DbPath : public module_dirs::ModuleDirsTest {
 protected:
  // With the default profile the reports, the lock and the set-aside folders lie here, beside the
  // module folder and not in it.
  fs::path root_dir() const { return local() / "quorvix"; }
  fs::path module() const { return root_dir() / "qx-server-core"; }
  fs::path db() const { return module() / "sqlite.db"; }
  fs::path misplaced() const { return roaming() / "quorvix" / "qx-server-core"; }

  // One start: the module folder (with its migration) and the database path.
  fs::path start(std::string_view profile = "default") {
    // Lets one test process stand for several program starts: the module folder is worked out
    // again from what is on disk now.
    module_dirs::detail::reset_module_dirs_for_tests();
    auto path = resolve_db_path(profile);
    EXPECT_TRUE(path.has_value());
    // A failed start gives an empty path, which also fails the caller's comparison with db().
    // ASSERT_TRUE would not compile here, since it needs a function returning void.
    return path.value_or(fs::path());
  }

  // Uses the program's own writer, so the tests follow the format the start reads. The order of
  // the entries matters: the first names the folder the report is for, the later ones the places
  // to recover from.
  void write_report(const std::string& name, const program::RecoverySources& report) {
    fs::create_directories(root_dir());
    auto replace = [](const fs::path& from, const fs::path& to) {
      return platform::rename_replacing(from, to);
    };
    // Ends this helper alone on failure; the calling test goes on.
    ASSERT_TRUE(program::write_recovery_sources(root_dir() / name, report, replace).has_value());
  }

  // The Info lines of the recovery.
  std::vector<std::string> infos(const log::Capture& c) {
    // The prefix filter keeps out other Info lines of the same target, such as the one about
    // waiting for the lock.
    std::vector<std::string> lines;
    for (auto& m : c.messages("qx_server::dirs", log::Level::kInfo)) {
      if (m.starts_with("History recovery")) lines.push_back(m);
    }
    return lines;
  }
  // Unfiltered on purpose of the size checks: an unexpected warning of this target makes the count
  // wrong.
  std::vector<std::string> warnings(const log::Capture& c) {
    return c.messages("qx_server::dirs", log::Level::kWarn);
  }
};

// Answering the path creates neither the database file nor the lock, and logs nothing. A profile
// other than the default changes the root folder's name, as in "quorvix-work".
TEST_F(DbPath, WithoutReportTheDatabaseIsAnsweredAtOnce) {
  log::Capture capture;
  EXPECT_EQ(start(), db());
  EXPECT_FALSE(fs::exists(db()));
  EXPECT_FALSE(fs::exists(root_dir() / "qx-server-core.migration-lock"));
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(start("work"), local() / "quorvix-work" / "qx-server-core" / "sqlite.db");

  // Reports that do not count: still written, never read, and no lock taken.
  put(root_dir() / "qx-server-core.recovery-pending-x.tmp-0000", "not json");
  // The name fits a report but it is a folder; the next file is a report of another module.
  fs::create_directories(root_dir() / "qx-server-core.recovery-pending-folder");
  put(root_dir() / "qx-sync.recovery-pending-local-wins", "not json");
  EXPECT_EQ(start(), db());
  EXPECT_FALSE(fs::exists(root_dir() / "qx-server-core.migration-lock"));
}

TEST_F(DbPath, LegacyTestingLayoutUsesTheTestingName) {
  // An empty file is enough. With it in place the testing profile stays in the shared "quorvix"
  // folder, where "work" gets a root of its own.
  put(module() / "sqlite-testing.db", "");
  EXPECT_EQ(program::database_file_name("testing"), "sqlite-testing.db");
  EXPECT_EQ(start("testing"), module() / "sqlite-testing.db");
  EXPECT_EQ(program::database_file_name("default"), "sqlite.db");
}

// Both copies hold databases and the local one stays in use: the Roaming history is merged once.
TEST_F(DbPath, LocalWinsMergesTheRoamingHistoryOnce) {
  // No report is written here: the start finds both copies by itself.
  History local_events = events_of("window", 9000, 4, "local");
  History roaming_events = merged(events_of("window", 100, 3, "roaming"),
                                  {*local_events.begin()});  // one event both copies hold
  make_history(db(), local_events);
  make_history(misplaced() / "sqlite.db", roaming_events);

  log::Capture capture;
  EXPECT_EQ(start(), db());
  EXPECT_EQ(read_history(db()), merged(local_events, roaming_events));
  const std::string line =
      "History recovery from " + module_dirs::quoted(misplaced() / "sqlite.db") + ": ";
  // The roaming copy holds 3 events of its own and the shared one, hence 3 inserted and 1
  // duplicate. Both histories use the bucket "window", so none is created.
  EXPECT_EQ(infos(capture),
            std::vector<std::string>{line +
                                     "0 buckets created, 3 events inserted, 1 duplicates skipped"});
  EXPECT_EQ(count_with(module(), "sqlite.db.recovery-backup-"), 1u);
  // The database existed before the start, so no legacy import is asked for; compare the seeded
  // database in the next test.
  EXPECT_EQ(module_dirs::testing::key_value(db(), "windows_python_recovery"), "<none>");
  // Progress is kept in the database itself, one row per report and source.
  EXPECT_EQ(module_dirs::testing::key_value(
                db(), "windows_recovery:qx-server-core.recovery-pending-local-wins:roaming"),
            "done");

  log::Capture again;
  EXPECT_EQ(start(), db());
  // Reading the source again would count its 4 events as duplicates. Zeros everywhere show that
  // the "done" row made the start pass it over, and no second backup is taken.
  EXPECT_EQ(infos(again), std::vector<std::string>{
                              line + "0 buckets created, 0 events inserted, 0 duplicates skipped"});
  EXPECT_EQ(count_with(module(), "sqlite.db.recovery-backup-"), 1u);
  EXPECT_EQ(read_history(db()), merged(local_events, roaming_events));
}

// A migrated folder without a database: the first healthy source becomes the database through a
// ".recovering-" copy, the next one is merged into it, and the legacy import is asked for.
TEST_F(DbPath, MigrationReportWithoutDatabaseSeedsFromTheFirstSource) {
  History set_aside = events_of("window", 100, 5, "set-aside");
  History roaming_events = events_of("afk", 500, 2, "roaming");
  fs::path pre = root_dir() / "qx-server-core.pre-migration-1";
  fs::path original = roaming() / "quorvix" / "qx-server-core.copy";
  make_history(pre / "sqlite.db", set_aside);
  make_history(original / "sqlite.db", roaming_events);
  put(module() / "config.toml");
  put(module() / ".windows-recovery-selected");
  // The third folder does not exist and is passed over without harm to the rest. The 5 events of
  // the second entry seed the database, then the 2 of the last are merged in.
  write_report("qx-server-core.recovery-pending-20250101-000000-x",
               {module(), pre, roaming() / "quorvix" / "qx-server-core.migrated-1", original});
  EXPECT_FALSE(windows_python_recovery_state());

  EXPECT_EQ(start(), db());
  EXPECT_EQ(read_history(db()), merged(set_aside, roaming_events));
  EXPECT_EQ(count_with(module(), ".recovering-"), 0u);
  EXPECT_EQ(module_dirs::testing::key_value(db(), "windows_python_recovery"), "pending");
  EXPECT_TRUE(windows_python_recovery_state());
  // Sources are only read.
  EXPECT_EQ(read_history(pre / "sqlite.db"), set_aside);
  EXPECT_EQ(read_history(original / "sqlite.db"), roaming_events);
}

TEST_F(DbPath, UnhealthyCopiesAreLeftAloneWithAWarning) {
  History own = events_of("window", 9000, 3);
  History set_aside = events_of("window", 100, 3, "set-aside");
  fs::path pre = root_dir() / "qx-server-core.pre-migration-1";
  fs::path bad = roaming() / "quorvix" / "qx-server-core.migrated-1";
  make_history(db(), own);
  make_history(pre / "sqlite.db", set_aside);
  fs::create_directories(bad);
  // Big enough for a database but without the SQLite header, so it cannot be opened as one.
  put(bad / "sqlite.db", std::string(8192, 'x'));
  write_report("qx-server-core.recovery-pending-1", {module(), pre, bad, std::nullopt});
  {
    log::Capture capture;
    EXPECT_EQ(start(), db());
    EXPECT_EQ(read_history(db()), merged(own, set_aside));
    // The corrupt source costs one warning and does not stop the healthy one from being merged.
    ASSERT_EQ(warnings(capture).size(), 1u);
    EXPECT_TRUE(warnings(capture)[0].starts_with("History recovery source " +
                                                 module_dirs::quoted(bad / "sqlite.db") +
                                                 " is corrupt, encrypted or unsupported ("));
    EXPECT_TRUE(warnings(capture)[0].ends_with("); leaving it untouched for manual recovery"));
  }

  // The database in use is damaged: every recovery of this start waits, nothing is changed.
  fs::remove_all(local());
  make_history(db(), events_of("window", 100, 3000));
  datastore::testing::damage_middle(db());
  make_history(pre / "sqlite.db", set_aside);
  write_report("qx-server-core.recovery-pending-1", {module(), pre, bad, std::nullopt});
  std::string before = slurp(db());
  log::Capture capture;
  EXPECT_EQ(start(), db());
  // Still one warning, though the report names the corrupt roaming copy too: the database in use
  // is checked first, and its damage ends the recovery before the sources are reported on.
  ASSERT_EQ(warnings(capture).size(), 1u);
  EXPECT_TRUE(warnings(capture)[0].starts_with("Selected history " + module_dirs::quoted(db()) +
                                               " is corrupt, encrypted or unsupported ("));
  EXPECT_TRUE(
      warnings(capture)[0].ends_with("); automatic recovery deferred, originals are untouched"));
  EXPECT_EQ(slurp(db()), before);
  EXPECT_EQ(count_with(module(), ".recovery-backup-"), 0u);
}

TEST_F(DbPath, ReportForAnotherFolderIsSkipped) {
  make_history(db(), events_of("window", 9000, 3));
  fs::path other = root_dir() / "elsewhere";
  make_history(other / "sqlite.db", events_of("window", 100, 3));
  // The first entry is not this module's folder, so the healthy history it points to is not
  // merged.
  write_report("qx-server-core.recovery-pending-1", {other, other, other, other});
  EXPECT_EQ(start(), db());
  EXPECT_EQ(read_history(db()), events_of("window", 9000, 3));
}

// Another process holds the migration lock (a migration or a recovery of its own): this start
// waits for it, then does the recovery itself.
TEST_F(DbPath, RecoveryWaitsForAnotherProcessHoldingTheLock) {
  History own = events_of("window", 9000, 3);
  History set_aside = events_of("afk", 100, 2);
  fs::path pre = root_dir() / "qx-server-core.pre-migration-1";
  make_history(db(), own);
  make_history(pre / "sqlite.db", set_aside);
  // The same source is named twice; its 2 events must still appear once in the result.
  write_report("qx-server-core.recovery-pending-1", {module(), pre, pre, std::nullopt});
  const fs::path folder = module();
  pid_t holder =
      qx::testing::hold_in_child([&] { return module_dirs::wait_for_migration_lock(folder); });
  ASSERT_GT(holder, 0);

  log::Capture capture;
  fs::path answered;
  // start() blocks on the lock, so it needs a thread of its own while the test watches the log.
  // The answer may be read after the join, not before.
  std::thread start_thread([&] { answered = start(); });
  const std::string waiting =
      "Waiting for another process to finish migrating " + module_dirs::quoted(module());
  // The limit turns a missing log line into a failed check instead of an endless loop.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto waited = [&] {
    auto lines = capture.messages("qx_server::dirs", log::Level::kInfo);
    return std::find(lines.begin(), lines.end(), waiting) != lines.end();
  };
  while (!waited() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // EXPECT, not ASSERT: returning here would destroy a thread not yet joined, which terminates the
  // whole test program.
  EXPECT_TRUE(waited());
  EXPECT_EQ(read_history(db()), own) << "nothing merged while the other process holds the lock";
  // Must come before the join. The holder's death frees the lock, without which the start would go
  // on waiting.
  qx::testing::kill_child(holder);
  start_thread.join();
  EXPECT_EQ(answered, db());
  EXPECT_EQ(read_history(db()), merged(own, set_aside));
}

using DbPathDeathTest = DbPath;

// The suite name ends in DeathTest so that GoogleTest runs it before the other suites, ahead of
// tests that start threads.
TEST_F(DbPathDeathTest, AnUnreadableReportStopsTheStart) {
  make_history(db(), events_of("window", 9000, 3));
  put(root_dir() / "qx-server-core.recovery-pending-1", "{\"chosen_database\": \"x\"}");
  // The start runs in a child process, so its exit with 101 leaves the test alive; the message is
  // matched against the child's stderr. The report is valid JSON but lacks a field.
  EXPECT_EXIT(start(), ::testing::ExitedWithCode(101),
              "History recovery failed; originals are preserved: missing field `local_backup`");
}

TEST_F(DbPath, PendingLegacyImportReadsTheMarkerRow) {
  EXPECT_FALSE(windows_python_recovery_state());  // no database yet
  make_history(db(), events_of("window", 100, 1));
  EXPECT_FALSE(windows_python_recovery_state());  // no row
  auto c = datastore::sqlite::Connection::open(db().string(), datastore::sqlite::kOpenReadWrite);
  ASSERT_TRUE(c.has_value());
  auto marked = mark_windows_python_recovery_pending(*c);
  ASSERT_TRUE(marked.has_value());
  // The number of rows added: 1 for a new marker, 0 below where a row is already there.
  EXPECT_EQ(*marked, 1);
  EXPECT_TRUE(windows_python_recovery_state());
  // The row alone does not count as pending, its value does; a finished import must not be asked
  // for again.
  ASSERT_TRUE(c->execute("UPDATE key_value SET value='done' WHERE key='windows_python_recovery'"));
  EXPECT_FALSE(windows_python_recovery_state());
  // An existing row is never changed.
  auto again = mark_windows_python_recovery_pending(*c);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(module_dirs::testing::key_value(db(), "windows_python_recovery"), "done");
}

}  // namespace
}  // namespace qx::server::data_location

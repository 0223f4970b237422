/*
 * Checks how a file is judged to be a usable SQLite database and how an open database is copied to
 * a new file. A probe has three outcomes: false for something that is no database, true for a
 * healthy one, and an error for a database that is damaged or cannot be read. Several tests
 * compare the file's bytes before and after, because probing must not change what it looks at. The
 * backup tests read their copy back through the same probe and then count its rows.
 */
#include "datastore/probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "datastore/internal/online_backup.h"
#include "platform/atomic_file.h"
#include "tests/datastore/db_files.h"
#include "tests/support/file_modes.h"
#include "tests/support/temp_dir.h"

namespace qx::datastore {
namespace {

namespace fs = std::filesystem;
using qx::testing::TempDir;

// Bare file names in a set, so the unspecified order of directory iteration does not matter when
// comparing.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

TEST(ProbeTest, FilesThatAreNoDatabaseProbeFalse) {
  TempDir dir;
  // Thirteen bytes, fewer than the 16 of the SQLite header string, so a short read must count as
  // no database.
  ASSERT_TRUE(platform::write_file_atomic(dir / "short", "SQLite format").has_value());
  ASSERT_TRUE(platform::write_file_atomic(dir / "text", std::string(100, 'x')).has_value());
  ASSERT_TRUE(platform::write_file_atomic(dir / "empty", "").has_value());
  // The header without its terminating zero byte.
  ASSERT_TRUE(platform::write_file_atomic(dir / "nozero", "SQLite format 3!and more").has_value());
  fs::create_directory(dir / "folder");
  // A folder and a missing path also give false and not an error.
  for (const char* name : {"short", "text", "empty", "nozero", "folder", "missing"}) {
    auto probed = probe_sqlite_file(dir / name);
    ASSERT_TRUE(probed.has_value()) << name << ": " << probed.error().text;
    EXPECT_FALSE(*probed) << name;
  }
}

TEST(ProbeTest, HealthyDatabaseProbesTrueAndStaysUnchanged) {
  TempDir dir;
  fs::path db = dir / "good.db";
  testing::make_sample_db(db);
  auto before = platform::read_file(db);
  ASSERT_TRUE(before.has_value());
  auto probed = probe_sqlite_file(db);
  ASSERT_TRUE(probed.has_value()) << probed.error().text;
  EXPECT_TRUE(*probed);
  EXPECT_EQ(platform::read_file(db).value(), *before);
  // No journal, WAL or shared-memory file may stay behind next to the database.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"good.db"});
}

// Damage gives an error and not false, so a caller can tell a broken database from a file of
// another kind. The message names the path and carries SQLite's own report.
TEST(ProbeTest, DatabaseWithDamagedPageIsRefused) {
  TempDir dir;
  fs::path db = dir / "bad.db";
  testing::make_sample_db(db);
  testing::damage_middle(db);
  auto probed = probe_sqlite_file(db);
  ASSERT_FALSE(probed.has_value());
  EXPECT_TRUE(probed.error().text.starts_with("quick_check on " + db.string() +
                                              " reported: *** in database main ***\nPage "))
      << probed.error().text;
}

TEST(ProbeTest, HotJournalIsNotRolledBack) {
  // A rollback journal left by a crashed writer belongs to the file's owner: the probe must not
  // replay it into the file, as a read-write open would.
  TempDir dir;
  fs::path db = dir / "live.db";
  testing::make_sample_db(db, 2000);
  fs::path hot = dir / "hot.db";
  {
    auto c = sqlite::Connection::open(db.string(), sqlite::kOpenReadWrite);
    ASSERT_TRUE(c.has_value());
    // With room for only two pages, SQLite has to write changed pages to the file before the
    // commit. With a large cache the file would still hold its old content and the copy would need
    // no rollback.
    ASSERT_TRUE(c->execute("PRAGMA cache_size=2").has_value());
    ASSERT_TRUE(c->execute("BEGIN").has_value());
    ASSERT_TRUE(c->execute("UPDATE t SET v = 'changed'").has_value());
    // Mid-transaction the file holds spilled pages and the journal the old ones: a copy of
    // both is what a crash leaves behind.
    fs::copy_file(db, hot);
    // SQLite finds a rollback journal by the database name plus "-journal", so the copy has to be
    // renamed to match hot.db.
    fs::copy_file(dir / "live.db-journal", dir / "hot.db-journal");
    // Only the copy is meant to look crashed; the live file is put back in order.
    ASSERT_TRUE(c->execute("ROLLBACK").has_value());
  }
  auto before = platform::read_file(hot);
  ASSERT_TRUE(before.has_value());
  auto probed = probe_sqlite_file(hot);
  ASSERT_FALSE(probed.has_value());
  // SQLite refuses to read past a journal it may not roll back.
  EXPECT_TRUE(probed.error().text.starts_with("quick_check failed on " + hot.string() + ": "))
      << probed.error().text;
  EXPECT_EQ(platform::read_file(hot).value(), *before);
  // A completed rollback would have removed the journal or made it invalid, so its presence backs
  // up the byte comparison.
  EXPECT_TRUE(fs::exists(dir / "hot.db-journal"));
}

TEST(BackupTest, CopiesTheOpenDatabaseIntoANewFile) {
  // Under this mask a file created with the usual 0666 would end up as 0644. The 0600 expected
  // below therefore has to come from the backup itself.
  qx::testing::ScopedUmask mask(022);
  TempDir dir;
  fs::path db = dir / "live.db";
  testing::make_sample_db(db, 3000, /*wal=*/true);
  auto live = sqlite::Connection::open(db.string(), sqlite::kOpenReadWriteCreate);
  ASSERT_TRUE(live.has_value());
  // A write still in the WAL is part of the copy.
  ASSERT_TRUE(live->execute("INSERT INTO t(v) VALUES ('last')").has_value());
  fs::path copy = dir / "backup.db";
  auto done = backup_database(*live, copy);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_TRUE(probe_sqlite_file(copy).value_or(false));
  // The 3000 sample rows plus the one inserted through the open connection.
  EXPECT_EQ(testing::count_rows(copy), 3001);
  EXPECT_EQ(fs::status(copy).permissions(), fs::perms(0600)) << "a copy of the history is private";
}

// The target is refused before anything is written to it, and the error is the system's text for
// an existing file.
TEST(BackupTest, RefusesToOverwriteAnExistingFile) {
  TempDir dir;
  fs::path db = dir / "live.db";
  testing::make_sample_db(db, 100);
  auto live = sqlite::Connection::open(db.string(), sqlite::kOpenReadWrite);
  ASSERT_TRUE(live.has_value());
  fs::path existing = dir / "backup.db";
  ASSERT_TRUE(platform::write_file_atomic(existing, "precious").has_value());
  auto done = backup_database(*live, existing);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "File exists");
  EXPECT_EQ(platform::read_file(existing).value(), "precious");
}

TEST(BackupTest, MissingFolderGivesTheFileSystemReason) {
  TempDir dir;
  fs::path db = dir / "live.db";
  testing::make_sample_db(db, 10);
  auto live = sqlite::Connection::open(db.string(), sqlite::kOpenReadWrite);
  ASSERT_TRUE(live.has_value());
  // Two levels of the path are missing, and the backup reports that without creating them.
  auto done = backup_database(*live, dir / "no" / "such" / "backup.db");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "No such file or directory");
}

}  // namespace
}  // namespace qx::datastore

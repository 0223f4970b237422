/*
 * Checks the permissions of files that opening a SQLite database brings into being, and what a
 * failed open leaves on disk. Each test opens connections in its own temporary directory under a
 * fixed umask, then reads the modes with stat. Side files exist only at certain moments, so their
 * modes are read while the connection or transaction is still open.
 */
#include "datastore/internal/sqlite/connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/file_modes.h"
#include "tests/support/temp_dir.h"

namespace qx::datastore::sqlite {
namespace {

namespace fs = std::filesystem;
using qx::testing::TempDir;

// Gives 0 when stat fails, so a missing file never compares equal to an expected mode. The mask
// drops the file type and keeps the permission and special bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Under the usual mask, where SQLite's own creation gives 0644.
class ConnectionFiles : public ::testing::Test {
 protected:
  // Declared before the directory, so the mask is in force when the directory is made and is
  // restored only after its removal.
  qx::testing::ScopedUmask mask_{022};
  TempDir dir_;
};

TEST_F(ConnectionFiles, ANewDatabaseAndItsSideFilesAreTheOwnersAlone) {
  const fs::path wal = dir_ / "wal.db";
  auto c = Connection::open(wal.string(), kOpenReadWriteCreate);
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_EQ(c->query_text("PRAGMA journal_mode=WAL").value_or(""), "wal");
  ASSERT_TRUE(c->execute_batch("CREATE TABLE t(v); INSERT INTO t VALUES ('a window title')"));
  for (const char* name : {"wal.db", "wal.db-wal", "wal.db-shm"}) {
    ASSERT_TRUE(fs::exists(dir_ / name)) << name;
    EXPECT_EQ(mode_of(dir_ / name), 0600u) << name;
  }

  const fs::path rollback = dir_ / "rollback.db";
  auto r = Connection::open(rollback.string(), kOpenReadWrite | kOpenCreate);
  ASSERT_TRUE(r) << r.error().message;
  // The transaction stays open because a rollback journal exists only while one is writing; the
  // COMMIT below removes it.
  ASSERT_TRUE(r->execute_batch("CREATE TABLE t(v); BEGIN; INSERT INTO t VALUES ('x')"));
  ASSERT_TRUE(fs::exists(dir_ / "rollback.db-journal"));
  EXPECT_EQ(mode_of(dir_ / "rollback.db-journal"), 0600u);
  EXPECT_EQ(mode_of(rollback), 0600u);
  ASSERT_TRUE(r->execute("COMMIT"));
}

TEST_F(ConnectionFiles, AnExistingDatabaseKeepsItsPermissions) {
  const fs::path db = dir_ / "users.db";
  {
    // The scope closes this connection before the chmod, so the second open meets a finished file.
    auto c = Connection::open(db.string(), kOpenReadWriteCreate);
    ASSERT_TRUE(c && c->execute("CREATE TABLE t(v)"));
  }
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  auto again = Connection::open(db.string(), kOpenReadWriteCreate);
  ASSERT_TRUE(again && again->execute("INSERT INTO t VALUES (1)"));
  EXPECT_EQ(mode_of(db), 0644u);
}

TEST_F(ConnectionFiles, AFailedOpenLeavesNoFileBehind) {
  // Within the system's path limit but beyond SQLite's: the file could be made, the open fails.
  fs::path deep = dir_.path();
  // Three names of 200 characters each stay below the usual limit of 255 for one name, while the
  // whole path exceeds 600.
  for (int i = 0; i < 3; ++i) deep /= std::string(200, 'a' + i);
  fs::create_directories(deep);
  auto c = Connection::open((deep / "sqlite.db").string(), kOpenReadWriteCreate);
  ASSERT_FALSE(c);
  EXPECT_FALSE(fs::exists(deep / "sqlite.db"));
  EXPECT_FALSE(Connection::open((dir_ / "none" / "x.db").string(), kOpenReadWriteCreate));
  EXPECT_FALSE(fs::exists(dir_ / "none"));
}

}  // namespace
}  // namespace qx::datastore::sqlite

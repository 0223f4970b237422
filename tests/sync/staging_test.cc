// The staging database and its legacy name: every state of test.db and sync.db, the checkpoint
// before the move, and the refusal when both have write-ahead logs; peer opens by outcome.
#include "sync/staging.h"

#include <gtest/gtest.h>

#include "datastore/sqlite/connection.h"
#include "platform/log.h"
#include "sync/sync.h"
#include "tests/support/temp_dir.h"
#include "tests/sync/sync_files.h"
#include "tests/sync/sync_support.h"

namespace qx::sync {
namespace {

namespace fs = std::filesystem;
using testing::make_file;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A WAL-mode store file whose last writes are still in its -wal file (the connection that
// wrote them is left open and its -wal copied aside, as a crashed process leaves it).
void legacy_with_wal(const fs::path& db) {
  auto c =
      datastore::sqlite::Connection::open(db.string(), datastore::sqlite::kOpenReadWriteCreate);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->execute_batch("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                               "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);")
                  .has_value());
  fs::copy_file(db.native() + "-wal", db.native() + "-wal.keep");
  fs::copy_file(db, db.native() + ".keep");
  // The copies are what a crash leaves: the main file without the rows, the rows in the log.
}

TEST(OpenStagingDbTest, LoneLegacyFileIsCheckpointedAndMoved) {
  qx::testing::TempDir dir;
  const fs::path dev = dir / "dev-1";
  fs::create_directories(dev);
  legacy_with_wal(dev / "x.db");
  fs::rename(dev / "x.db.keep", dev / "test.db");
  fs::rename(dev / "x.db-wal.keep", dev / "test.db-wal");
  fs::remove(dev / "x.db");
  fs::remove(dev / "x.db-wal");
  fs::remove(dev / "x.db-shm");
  log::Capture capture;
  auto store = open_staging_db(dir.path(), "dev-1");
  ASSERT_TRUE(store.has_value()) << store.error();
  {
    datastore::Datastore last = std::move(*store);
    last.close();
  }  // the last handle: its worker, and with it the file's connection, has ended
  EXPECT_FALSE(fs::exists(dev / "test.db"));
  EXPECT_FALSE(fs::exists(dev / "test.db-wal"));
  // The rows that were only in the log are in the moved file.
  auto c = datastore::sqlite::Connection::open((dev / "sync.db").string(),
                                               datastore::sqlite::kOpenReadOnly);
  ASSERT_TRUE(c.has_value());
  auto count = c->query_int64("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.has_value()) << count.error().message;
  EXPECT_EQ(*count, 3);
  auto infos = capture.messages(kSyncTarget, log::Level::kInfo);
  EXPECT_NE(std::find(infos.begin(), infos.end(),
                      "Renamed legacy staging database " + (dev / "test.db").string() + " to " +
                          (dev / "sync.db").string()),
            infos.end());
}

TEST(OpenStagingDbTest, BothLogsPresentMovesNothing) {
  qx::testing::TempDir dir;
  const fs::path dev = dir / "dev-1";
  make_file(dev / "test.db", 0);
  make_file(dev / "test.db-wal", 10);
  make_file(dev / "sync.db-wal", 10);
  auto store = open_staging_db(dir.path(), "dev-1");
  ASSERT_FALSE(store.has_value());
  EXPECT_NE(store.error().find("write-ahead log"), std::string::npos) << store.error();
  EXPECT_EQ(names_in(dev), (std::vector<std::string>{"sync.db-wal", "test.db", "test.db-wal"}));
}

TEST(OpenStagingDbTest, BothFilesOrphansAndNewFile) {
  qx::testing::TempDir dir;
  {
    const fs::path dev = dir / "a";
    make_file(dev / "test.db", 10);
    make_file(dev / "sync.db", 0);
    log::Capture capture;
    auto store = open_staging_db(dir.path(), "a");
    ASSERT_TRUE(store.has_value());
    store->close();
    auto warnings = capture.messages(kSyncTarget, log::Level::kWarn);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1],
              "test.db is larger than sync.db (10 vs 0 bytes); if sync.db is a placeholder, "
              "checkpoint and reconcile test.db manually before deleting it");
    EXPECT_TRUE(fs::exists(dev / "test.db"));
  }
  {
    const fs::path dev = dir / "b";
    fs::create_directories(dev);
    auto first = open_staging_db(dir.path(), "b");
    ASSERT_TRUE(first.has_value());
    first->close();
    make_file(dev / "test.db-shm", 1);
    log::Capture capture;
    auto store = open_staging_db(dir.path(), "b");
    ASSERT_TRUE(store.has_value());
    store->close();
    EXPECT_EQ(capture.messages(kSyncTarget, log::Level::kWarn),
              std::vector<std::string>{"Found orphaned " + (dev / "test.db-shm").string() +
                                       " while " + (dev / "sync.db").string() +
                                       " exists; leaving it untouched for manual inspection"});
    EXPECT_TRUE(fs::exists(dev / "test.db-shm"));
  }
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(open_staging_db(dir / "c", bad).has_value()) << bad;
  }
  EXPECT_FALSE(fs::exists(dir / "c"));
}

TEST(OpenPeerDbTest, OpenedIncompatibleAndFailed) {
  qx::testing::TempDir dir;
  {
    auto s = testing::store_with(dir / "good.db", testing::bucket("b"), {});
    s.close();
  }
  auto good = open_peer_db(dir / "good.db");
  ASSERT_TRUE(good.has_value()) << good.error();
  std::get<datastore::Datastore>(*good).close();
  make_file(dir / "empty.db");
  auto empty = open_peer_db(dir / "empty.db");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(std::holds_alternative<IncompatiblePeer>(*empty));
  auto missing = open_peer_db(dir / "missing.db");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().rfind("Failed to open remote db " + (dir / "missing.db").string() +
                                      ": InternalError(\"read-only open failed for ",
                                  0),
            0u)
      << missing.error();
  EXPECT_EQ(
      open_peer_db(dir / "\xff.db").error().rfind("Sync database path is not valid UTF-8: ", 0),
      0u);
}

}  // namespace
}  // namespace qx::sync

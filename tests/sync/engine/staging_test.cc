// The staging database and its legacy name: every state of test.db and sync.db, the checkpoint
// before the move, and the refusal when both have write-ahead logs; peer opens by outcome.
#include "sync/engine/staging.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/log.h"
#include "sync/engine/paths.h"
#include "sync/engine/staging_set_aside.h"
#include "sync/engine/sync.h"
#include "tests/support/sqlite_db.h"
#include "tests/support/temp_dir.h"
#include "tests/sync/engine/sync_files.h"
#include "tests/sync/engine/sync_support.h"
#include "tests/sync/staging_files.h"

namespace qx::sync::engine {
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
  qx::testing::SqliteDb c(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_EQ(c.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                   "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);"),
            SQLITE_OK)
      << c.error();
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
  qx::testing::SqliteDb c(dev / "sync.db", SQLITE_OPEN_READONLY);
  ASSERT_TRUE(c) << c.error();
  auto count = c.query_int64("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.has_value()) << c.error();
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

TEST(SetAsideNameTest, SortsByTimeAndIsNoDatabase) {
  const fs::path db = "/s/dev-1/sync.db";
  const auto at = [&](int64_t nanos) {
    return set_aside_name(db, models::Instant::from_unix_nanos(nanos));
  };
  EXPECT_EQ(at(1'700'000'000'000'000'005), "/s/dev-1/sync.db.damaged-20231114T221320.000000005Z");
  EXPECT_FALSE(has_db_extension(at(1'700'000'000'000'000'005)));
  // Later times give names that sort later, also across a change of the seconds' digit count.
  const int64_t times[] = {999'999'999, 1'000'000'000, 1'700'000'000'000'000'005,
                           1'700'000'001'000'000'000};
  for (size_t i = 1; i < std::size(times); ++i) {
    EXPECT_LT(at(times[i - 1]).native(), at(times[i]).native()) << i;
  }
}

// Opens the file read-only and counts the rows of `table`, or -1.
int64_t rows_of_table(const fs::path& db, const std::string& table) {
  qx::testing::SqliteDb c(db, SQLITE_OPEN_READONLY);
  if (!c) return -1;
  return c.query_int64("SELECT COUNT(*) FROM " + table).value_or(-1);
}

TEST(OpenStagingDbTest, ADamagedFileIsSetAsideWithItsLogsAndAFreshOneTakesItsPlace) {
  qx::testing::TempDir dir;
  const fs::path dev = dir / "dev-1", db = dev / "sync.db";
  testing::write_staging_db(dir / "good.db", "alpha", 20000);
  const std::string good = testing::read_file(dir / "good.db");
  const std::string overwritten = testing::with_pages_overwritten(good);
  struct Case {
    const char* name;
    std::string bytes;
    bool with_logs;
    const char* finding;  // empty: the file is sound and stays
  };
  const Case cases[] = {
      {"truncated to half", good.substr(0, good.size() / 2), false,
       "database disk image is malformed"},
      {"pages overwritten", overwritten, true, "quick_check reported: "},
      {"not a database", std::string(8192, 'x'), true, "file is not a database"},
      {"sound", good, false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(dev);
    fs::create_directories(dev);
    std::ofstream(db, std::ios::binary) << c.bytes;
    // Logs of another moment, as a folder-sync tool may leave them beside the file.
    if (c.with_logs) {
      std::ofstream(db.native() + "-wal", std::ios::binary) << std::string(100, 'w');
      std::ofstream(db.native() + "-shm", std::ios::binary) << std::string(100, 's');
    }
    log::Capture capture;
    auto store = open_staging_db(dir.path(), "dev-1");
    ASSERT_TRUE(store.has_value()) << c.name << ": " << store.error();
    auto buckets = store->call(datastore::request::GetBuckets{});
    ASSERT_TRUE(buckets.has_value()) << c.name;
    {
      datastore::Datastore last = std::move(*store);
      last.close();
    }
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dev)) {
      if (e.path().filename().native().rfind("sync.db.damaged-", 0) == 0) aside.push_back(e.path());
    }
    std::sort(aside.begin(), aside.end());
    const auto warnings = capture.messages(kSyncTarget, log::Level::kWarn);
    if (*c.finding == '\0') {
      EXPECT_TRUE(aside.empty()) << c.name;
      EXPECT_TRUE(warnings.empty()) << c.name;
      EXPECT_EQ(buckets->size(), c.bytes.empty() ? 0u : 1u) << c.name;
      continue;
    }
    // The damaged file is kept as it was, its logs beside it under the same name (SQLite's
    // reading of a file in WAL mode may have made empty ones).
    ASSERT_EQ(aside.size(), c.with_logs ? 3u : aside.size()) << c.name;
    ASSERT_FALSE(aside.empty()) << c.name;
    EXPECT_EQ(testing::read_file(aside[0]), c.bytes) << c.name;
    if (c.with_logs) {
      EXPECT_EQ(aside[1], aside[0].native() + "-shm") << c.name;
      EXPECT_EQ(aside[2], aside[0].native() + "-wal") << c.name;
      EXPECT_EQ(testing::read_file(aside[2]), std::string(100, 'w')) << c.name;
    }
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(
        warnings[0].rfind("This device's staging database " + db.string() + " is damaged (", 0), 0u)
        << warnings[0];
    EXPECT_NE(warnings[0].find(c.finding), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("set it aside as " + aside[0].string()), std::string::npos)
        << warnings[0];
    // The fresh file is a sound, empty store.
    EXPECT_TRUE(buckets->empty()) << c.name;
    EXPECT_EQ(rows_of_table(db, "events"), 0) << c.name;
  }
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
}  // namespace qx::sync::engine

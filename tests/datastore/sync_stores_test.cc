// The sync program's store openers: the version check of peer files (user_version, inferred
// versions, foreign files), odd file names, and nothing written beside a peer file.
#include "datastore/sync_stores.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/datastore/store_support.h"
#include "tests/support/temp_dir.h"

namespace qx::datastore {
namespace {

namespace fs = std::filesystem;
using testing::bucket_named;
using testing::event_at;

// Makes a store with one bucket "p" and two events. It is closed before returning, so the events
// are committed and the writer is gone when a peer opens the file.
void make_store(const fs::path& db) {
  Datastore writer = Datastore::open(db.string(), {});
  ASSERT_TRUE(writer.call(datastore::request::CreateBucket{bucket_named("p")}).has_value());
  ASSERT_TRUE(writer.call(datastore::request::InsertEvents{"p", {event_at(0, 1), event_at(2, 1)}})
                  .has_value());
  writer.close();
}

// Overwrites only the number and leaves the tables as they were, so a test can make the two
// disagree.
void set_user_version(const fs::path& db, int v) {
  auto c = sqlite::Connection::open(db.string(), sqlite::kOpenReadWriteCreate);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->execute_batch("PRAGMA user_version=" + std::to_string(v)).has_value());
}

// Counts the direct entries of the folder, so a -wal or -shm file left next to a database would
// raise the number.
size_t file_count(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(OpenPeerDatastoreTest, OddNamesOpenAndNothingIsWrittenBeside) {
  qx::testing::TempDir dir;
  // Several of these characters have a meaning in SQLite URI file names: unescaped, a%41.db would
  // be read as aA.db, and a?b.db would end at the question mark.
  for (const char* name : {"a?b.db", "a#b.db", "a%41.db", "a\\b.db", "C:x.db",
                           "\xc3\xa9t\xc3\xa9.db", "q&mode=rwc.db"}) {
    fs::path db = dir / name;
    make_store(db);
    // Taken after the writer has closed and before the peer opens, so a difference later can only
    // come from the peer.
    size_t files = file_count(dir.path());
    auto peer = open_peer_datastore(db.string());
    ASSERT_TRUE(peer.has_value()) << name << ": " << peer.error().debug();
    auto events =
        peer->call(datastore::request::GetEvents{"p", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(events.has_value()) << name;
    EXPECT_EQ(events->size(), 2u) << name;
    peer->close();
    EXPECT_EQ(file_count(dir.path()), files) << name;
  }
}

TEST(OpenPeerDatastoreTest, VersionsOutsideFourToSixAreRefused) {
  qx::testing::TempDir dir;
  // The tables are those of a current store in both cases, so the refusal rests on user_version
  // alone.
  for (int v : {3, 7}) {
    fs::path db = dir / ("v" + std::to_string(v) + ".db");
    make_store(db);
    set_user_version(db, v);
    auto peer = open_peer_datastore(db.string());
    ASSERT_FALSE(peer.has_value());
    EXPECT_EQ(peer.error(),
              DatastoreError::old_db_version(
                  "Tried to open a database with an incompatible database version! Database has "
                  "version " +
                  std::to_string(v) + " while the supported versions are 4..=6"));
  }
  // A lost user_version is inferred from the tables.
  fs::path lost = dir / "lost.db";
  make_store(lost);
  set_user_version(lost, 0);
  auto inferred = open_peer_datastore(lost.string());
  ASSERT_TRUE(inferred.has_value()) << inferred.error().debug();
  inferred->close();

  // Creates a file of zero bytes. It has no tables to infer from, so it is refused as version 0.
  std::ofstream(dir / "empty.db").flush();
  auto empty = open_peer_datastore((dir / "empty.db").string());
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().text.find("Database has version 0 "), std::string::npos);

  auto missing = open_peer_datastore((dir / "missing.db").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, DatastoreError::Kind::kInternalError);
  // rfind with position 0 tests for a prefix, which leaves the reason after the path open.
  EXPECT_EQ(
      missing.error().text.rfind("read-only open failed for " + (dir / "missing.db").string(), 0),
      0u);
  // A read-only open must not create the file it failed to find.
  EXPECT_FALSE(fs::exists(dir / "missing.db"));

  fs::create_directories(dir / "folder.db");
  EXPECT_FALSE(open_peer_datastore((dir / "folder.db").string()).has_value());

  // The file has content but no SQLite header, so the failure is an internal error and not a
  // version refusal.
  std::ofstream(dir / "half.db") << std::string(5000, 'Z');
  auto half = open_peer_datastore((dir / "half.db").string());
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().kind, DatastoreError::Kind::kInternalError);
}

TEST(OpenStagingDatastoreTest, CreatesAndWrites) {
  qx::testing::TempDir dir;
  // The parent folder does not exist. The opener still returns a handle, and the failure shows at
  // the first call.
  Datastore staging = open_staging_datastore((dir / "sub-missing" / "sync.db").string(), false);
  EXPECT_FALSE(staging.call(datastore::request::CreateBucket{bucket_named("x")}).has_value());
  Datastore ok = open_staging_datastore((dir / "sync.db").string(), false);
  ASSERT_TRUE(ok.call(datastore::request::CreateBucket{bucket_named("x")}).has_value());
  ok.close();
  EXPECT_TRUE(fs::exists(dir / "sync.db"));
}

}  // namespace
}  // namespace qx::datastore

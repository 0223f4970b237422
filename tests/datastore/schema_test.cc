// Schema creation, the upgrade chain from every older version, version inference and the
// checks of a store opened without migrations. Old schemas are built here by hand.
#include "datastore/internal/schema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "datastore/internal/events.h"
#include "platform/log.h"
#include "tests/datastore/store_support.h"
#include "tests/support/temp_dir.h"

namespace qx::datastore {
namespace {

using sqlite::Connection;

// The version constants add up: each later one holds only the statements that lead on from the
// version before it, so a version 4 schema is kV1, kV2, kV3 and kV4 run in that order. Times are
// stored as integer nanoseconds.
const char* kV1 = R"(
  CREATE TABLE buckets (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE NOT NULL,
                        type TEXT NOT NULL, client TEXT NOT NULL, hostname TEXT NOT NULL,
                        created TEXT NOT NULL);
  CREATE INDEX bucket_id_index ON buckets(id);
  CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, bucketrow INTEGER NOT NULL,
                       starttime INTEGER NOT NULL, endtime INTEGER NOT NULL, data TEXT NOT NULL,
                       FOREIGN KEY (bucketrow) REFERENCES buckets(id));
  CREATE INDEX events_bucketrow_index ON events(bucketrow);
  CREATE INDEX events_starttime_index ON events(starttime);
  CREATE INDEX events_endtime_index ON events(endtime);
)";
const char* kV2 = "ALTER TABLE buckets ADD COLUMN data TEXT DEFAULT '{}';";
// The rename frees the name data for a new column that starts as '{}' in every row, so version 3
// carries both columns and the old contents stay under data_deprecated.
const char* kV3 =
    "ALTER TABLE buckets RENAME COLUMN data TO data_deprecated;"
    "ALTER TABLE buckets ADD COLUMN data TEXT NOT NULL DEFAULT '{}';";
const char* kV4 =
    "CREATE TABLE key_value (key TEXT PRIMARY KEY, value TEXT, last_modified NUMBER NOT NULL);";
// Drops indexes that kV1 made, so it fails on a database where kV1 has not run. bucket_id_index
// stays, and the second composite index belongs to version 6.
const char* kV5 =
    "DROP INDEX events_bucketrow_index; DROP INDEX events_starttime_index;"
    "DROP INDEX events_endtime_index;"
    "CREATE INDEX events_bucketrow_starttime_endtime_index "
    "ON events(bucketrow, starttime DESC, endtime);";

// A database built by hand at `version`, with one bucket and two events; user_version is set to
// `user_version` (the version itself unless a lost one is wanted).
Connection old_database(const std::filesystem::path& path, int version, int user_version) {
  auto c = Connection::open(path.string(), sqlite::kOpenReadWriteCreate);
  // EXPECT is used because the ASSERT macros return without a value, which a function returning a
  // Connection cannot do.
  EXPECT_TRUE(c.has_value());
  std::string sql = kV1;
  if (version >= 2) sql += kV2;
  if (version == 2) sql += "UPDATE buckets SET data = '{\"old\":1}';";
  if (version >= 3) sql += kV3;
  if (version >= 4) sql += kV4;
  if (version >= 5) sql += kV5;
  // The column list leaves out data, so the same text fits every version. The first row of the new
  // buckets table gets id 1, which is the bucketrow both events name.
  sql +=
      "INSERT INTO buckets (name, type, client, hostname, created) "
      "VALUES ('b', 't', 'c', 'h', '2024-05-01 12:34:56.250+00:00');"
      "INSERT INTO events (bucketrow, starttime, endtime, data) VALUES "
      "(1, 1000000000, 2000000000, '{\"a\":1}'), (1, 3000000000, 3500000000, '{}');";
  // The bucket row exists by now, so version 2 holds a non-empty data object, and the upgrade test
  // can tell a reset value from one carried over.
  if (version == 2) sql += "UPDATE buckets SET data = '{\"old\":1}';";
  sql += "PRAGMA user_version = " + std::to_string(user_version) + ";";
  auto r = c->execute_batch(sql);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return std::move(*c);
}

// Looks the index up in sqlite_master, and a failed query also gives false. The name goes into the
// SQL unescaped, so it must not contain a quote.
bool has_index(Connection& c, const std::string& name) {
  auto n = c.query_int64("SELECT count(*) FROM sqlite_master WHERE type='index' AND name='" + name +
                         "'");
  return n && *n == 1;
}

class SchemaTest : public ::testing::Test {
 protected:
  // Must stay declared before db_: members are initialized in declaration order, and db_ is built
  // from dir_.
  qx::testing::TempDir dir_;
  std::filesystem::path db_ = dir_ / "s.db";
};

TEST_F(SchemaTest, EmptyFileBecomesVersionSixInOneOpening) {
  log::Capture capture;
  auto c = Connection::open(db_.string(), sqlite::kOpenReadWriteCreate);
  auto instance = migrate_schema(*c, true);
  ASSERT_TRUE(instance.has_value()) << instance.error().debug();
  EXPECT_EQ(instance->schema_version, 6);
  EXPECT_TRUE(instance->first_run);
  EXPECT_TRUE(instance->buckets.empty());
  // Read back from the file, so the version must have been stored and not just returned.
  EXPECT_EQ(*c->query_int64("PRAGMA user_version"), 6);
  // The whole list is compared, so the steps must run in this order and log once each. Creating
  // version 1 and moving to version 6 add no info message under this target.
  EXPECT_EQ(capture.messages("qx_datastore::datastore", log::Level::kInfo),
            (std::vector<std::string>{
                "Upgrading database to v2, adding data field to buckets",
                "Upgrading database to v3, replacing the broken data field for buckets",
                "Upgrading database to v4, adding table for key-value storage",
                "Upgrading database to v5, replacing single-column events indexes with a "
                "composite index"}));
  EXPECT_EQ(detect_schema_version(*c), 6);
}

TEST_F(SchemaTest, EveryOlderVersionUpgradesKeepingItsData) {
  for (int version = 1; version <= 5; ++version) {
    SCOPED_TRACE(version);
    // Each version gets a file of its own, so no pass starts from a schema that an earlier pass
    // upgraded.
    std::filesystem::path path =
        dir_ / std::string("v").append(std::to_string(version)).append(".db");
    Connection c = old_database(path, version, version);
    auto instance = migrate_schema(c, true);
    ASSERT_TRUE(instance.has_value()) << instance.error().debug();
    EXPECT_EQ(instance->schema_version, 6);
    EXPECT_FALSE(instance->first_run);
    EXPECT_EQ(detect_schema_version(c), 6);
    // Versions 1 to 4 start with these three indexes and must lose them; version 5 was built
    // without them.
    for (const char* gone :
         {"events_bucketrow_index", "events_starttime_index", "events_endtime_index"}) {
      EXPECT_FALSE(has_index(c, gone)) << gone;
    }
    EXPECT_TRUE(has_index(c, "events_bucketrow_starttime_endtime_index"));
    EXPECT_TRUE(has_index(c, "events_bucketrow_endtime_starttime_index"));
    EXPECT_TRUE(has_index(c, "bucket_id_index"));

    // Stops the test here if the bucket is missing, since at() throws for an absent key.
    ASSERT_EQ(instance->buckets.size(), 1u);
    const models::Bucket& b = instance->buckets.at("b");
    EXPECT_EQ(b.bid, 1);
    // Every bucket starts version 3 with an empty data object, whatever version 2 held.
    EXPECT_EQ(b.data, models::Json::object());
    // 1714566896 is 2024-05-01 12:34:56 UTC in Unix seconds, and the stored fraction .250 becomes
    // 250'000'000 ns.
    EXPECT_EQ(b.created, models::Instant::from_unix(1714566896, 250'000'000));
    // The bucket's range runs from its earliest start to its latest end: 1000000000 ns is 1 s, and
    // 3500000000 ns is 3.5 s.
    EXPECT_EQ(b.metadata.start, testing::at_seconds(1));
    EXPECT_EQ(b.metadata.end, testing::at_seconds(3.5));
    auto events = get_events(*instance, c, "b", std::nullopt, std::nullopt, std::nullopt,
                             EventReadMode::kStrict);
    ASSERT_TRUE(events.has_value()) << events.error().debug();
    EXPECT_EQ(events->size(), 2u);
  }
}

TEST_F(SchemaTest, LostUserVersionIsInferredFromTheSchema) {
  struct Case {
    int built;
    int inferred;
  };
  for (Case k : {Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{4, 4}, Case{5, 5}}) {
    SCOPED_TRACE(k.built);
    std::filesystem::path path = dir_ / ("lost" + std::to_string(k.built) + ".db");
    // Builds the full schema but leaves user_version at 0, so only the tables and indexes can tell
    // the version.
    Connection c = old_database(path, k.built, 0);
    EXPECT_EQ(detect_schema_version(c), k.inferred);
    {
      // Without migrations nothing is written: the inferred version is only used.
      auto ro = migrate_schema(c, false);
      // The supported range applies to the inferred version as well: 4 and 5 open, while 1 to 3
      // are refused as too old.
      if (k.inferred >= 4) {
        ASSERT_TRUE(ro.has_value()) << ro.error().debug();
        EXPECT_EQ(ro->schema_version, k.inferred);
      } else {
        EXPECT_EQ(ro.error().kind, DatastoreError::Kind::kOldDbVersion);
      }
      EXPECT_EQ(*c.query_int64("PRAGMA user_version"), 0);
    }
    // Starts after the attempt without migrations, so the single warning expected below comes from
    // the migrating call alone.
    log::Capture capture;
    auto instance = migrate_schema(c, true);
    ASSERT_TRUE(instance.has_value()) << instance.error().debug();
    EXPECT_EQ(instance->schema_version, 6);
    EXPECT_FALSE(instance->first_run);
    auto warns = capture.messages("qx_datastore::datastore", log::Level::kWarn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0],
              "Database has user_version 0 but a populated schema (restored from a dump?), "
              "treating it as v" +
                  std::to_string(k.inferred));
  }
  // With no tables there is nothing to infer, so 0 sets an empty file apart from a populated one
  // whose version was lost.
  auto empty = Connection::open((dir_ / "empty.db").string(), sqlite::kOpenReadWriteCreate);
  EXPECT_EQ(detect_schema_version(*empty), 0);
}

TEST_F(SchemaTest, WithoutMigrationsOnlyVersionsFourToSixOpenUnchanged) {
  for (int v : {4, 5, 6}) {
    SCOPED_TRACE(v);
    std::filesystem::path path = dir_ / ("ok" + std::to_string(v) + ".db");
    // No constant exists for version 6, so it is built as version 5 numbered 6, and the block
    // below adds the index that completes it.
    Connection c = old_database(path, v == 6 ? 5 : v, v);
    if (v == 6) {
      ASSERT_TRUE(
          c.execute("CREATE INDEX events_bucketrow_endtime_starttime_index ON "
                    "events(bucketrow, endtime, starttime DESC)"));
    }
    auto instance = migrate_schema(c, false);
    ASSERT_TRUE(instance.has_value()) << instance.error().debug();
    EXPECT_EQ(instance->schema_version, v);
    // Shows that the schema was left alone: kV5 drops this index, so it is there in version 4 only
    // and must still be there after opening.
    EXPECT_EQ(has_index(c, "events_starttime_index"), v == 4);
  }
  struct Refused {
    int version;
    DatastoreError error;
  };
  // 3 and 7 are the nearest versions outside 4..=6. Version 0 gets a different error, for a store
  // that was never set up.
  const Refused refused[] = {
      {0, DatastoreError::uninitialized(
              "Tried to open an uninitialized datastore with migration disabled")},
      {3, DatastoreError::old_db_version(
              "Tried to open an database with an incompatible database version!\n"
              "                Database has version 3 while the supported versions are 4..=6")},
      {7, DatastoreError::old_db_version(
              "Tried to open an database with an incompatible database version!\n"
              "                Database has version 7 while the supported versions are 4..=6")},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.version);
    std::filesystem::path path = dir_ / ("bad" + std::to_string(r.version) + ".db");
    auto c = Connection::open(path.string(), sqlite::kOpenReadWriteCreate);
    // Version 0 must stay without tables, or its version would be inferred from them. 3 and 7
    // share the version 3 schema, so for 7 the number alone decides.
    if (r.version != 0) {
      ASSERT_TRUE(c->execute_batch(std::string(kV1) + kV2 + kV3));
    }
    ASSERT_TRUE(c->execute("PRAGMA user_version = " + std::to_string(r.version)));
    auto instance = migrate_schema(*c, false);
    ASSERT_FALSE(instance.has_value());
    EXPECT_EQ(instance.error(), r.error);
  }
}

TEST_F(SchemaTest, CurrentAndNewerVersionsRunNoSchemaStatement) {
  {
    // Migrates the file once and closes it, so the loop below opens a schema that is already
    // complete.
    auto c = Connection::open(db_.string(), sqlite::kOpenReadWriteCreate);
    ASSERT_TRUE(migrate_schema(*c, true).has_value());
  }
  auto& hooks = testing::SqliteHooks::instance();
  // Both passes use the same tables and differ only in the number. With migrations enabled version
  // 7 is accepted as it is, though the same number is refused when they are disabled.
  for (int version : {6, 7}) {
    SCOPED_TRACE(version);
    {
      auto c = Connection::open(db_.string(), sqlite::kOpenReadWriteCreate);
      ASSERT_TRUE(c->execute("PRAGMA user_version = " + std::to_string(version)));
    }
    hooks.watch(db_);
    log::Capture capture;
    auto c = Connection::open(db_.string(), sqlite::kOpenReadWriteCreate);
    auto instance = migrate_schema(*c, true);
    ASSERT_TRUE(instance.has_value());
    EXPECT_EQ(instance->schema_version, version);
    // BEGIN is in the list so that an empty migration transaction would show up too.
    for (const char* word : {"CREATE", "ALTER", "DROP", "BEGIN"}) {
      EXPECT_EQ(hooks.count(word), 0) << word;
    }
    EXPECT_TRUE(capture.records().empty());
    // The hooks are shared by the whole process, so watching ends here to keep them off
    // connections opened later.
    hooks.watch({});
  }
}

TEST_F(SchemaTest, FileThatIsNotADatabaseFailsToMigrate) {
  {
    // The inner scope closes the stream, so the text is on disk before SQLite opens the file.
    std::ofstream f(db_);
    f << "this is not an SQLite database, just text that is long enough to be read";
  }
  auto c = Connection::open(db_.string(), sqlite::kOpenReadWriteCreate);
  // Opening succeeds because SQLite does not read the file header until the first statement needs
  // it; the error therefore comes from migrate_schema.
  ASSERT_TRUE(c.has_value());
  auto instance = migrate_schema(*c, true);
  ASSERT_FALSE(instance.has_value());
  EXPECT_EQ(instance.error().kind, DatastoreError::Kind::kInternalError);
  EXPECT_EQ(instance.error().text, "file is not a database");
}

}  // namespace
}  // namespace qx::datastore

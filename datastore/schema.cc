/*
 * Brings a SQLite database to the newest schema one version at a time and then loads its buckets
 * into the StoreInstance that the worker keeps. The version is read from user_version; a 0 is
 * checked against the tables themselves, since a restored dump can have the tables but not the
 * number. With migrations enabled, the steps run in ascending order and the version is read again
 * afterwards. With them disabled, this code writes nothing and only accepts a version in the
 * readable range.
 */
#include "datastore/internal/schema.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "datastore/internal/buckets.h"
#include "datastore/internal/log_targets.h"
#include "platform/log.h"

namespace qx::datastore {

namespace {

// The table as version 1 had it. The data column is absent because the v2 and v3 steps add it with
// ALTER TABLE, also in a new database.
constexpr const char* kCreateBuckets = R"(
        CREATE TABLE IF NOT EXISTS buckets (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            name TEXT UNIQUE NOT NULL,
            type TEXT NOT NULL,
            client TEXT NOT NULL,
            hostname TEXT NOT NULL,
            created TEXT NOT NULL
        ))";

constexpr const char* kCreateEvents = R"(
        CREATE TABLE IF NOT EXISTS events (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            bucketrow INTEGER NOT NULL,
            starttime INTEGER NOT NULL,
            endtime INTEGER NOT NULL,
            data TEXT NOT NULL,
            FOREIGN KEY (bucketrow) REFERENCES buckets(id)
        ))";

constexpr const char* kCreateKeyValue = R"(CREATE TABLE IF NOT EXISTS key_value (
        key TEXT PRIMARY KEY,
        value TEXT,
        last_modified NUMBER NOT NULL
    );)";

constexpr const char* kCreateBucketIdIndex =
    "CREATE INDEX IF NOT EXISTS bucket_id_index ON buckets(id)";
// This index and the two below last only until the v5 step, which drops them in favour of a
// composite one.
constexpr const char* kCreateBucketrowIndex =
    "CREATE INDEX IF NOT EXISTS events_bucketrow_index ON events(bucketrow)";
constexpr const char* kCreateStarttimeIndex =
    "CREATE INDEX IF NOT EXISTS events_starttime_index ON events(starttime)";
constexpr const char* kCreateEndtimeIndex =
    "CREATE INDEX IF NOT EXISTS events_endtime_index ON events(endtime)";

constexpr const char* kAddDataV2 = "ALTER TABLE buckets ADD COLUMN data TEXT DEFAULT '{}';";
// Frees the name data for the new column while the old values stay in the table. The leftover
// data_deprecated column is also what tells version 3 and later apart from version 2.
constexpr const char* kRenameDataV3 = "ALTER TABLE buckets RENAME COLUMN data TO data_deprecated;";
// SQLite refuses to add a NOT NULL column without a non-null default; existing rows read as '{}'.
constexpr const char* kAddDataV3 =
    "ALTER TABLE buckets ADD COLUMN data TEXT NOT NULL DEFAULT '{}';";

// The version number is set inside the transaction, so the index swap and the number take effect
// together or not at all. The index leads with bucketrow, so one bucket's events can be walked
// newest start first.
constexpr const char* kMigrateV5 = R"(
        BEGIN EXCLUSIVE TRANSACTION;
        DROP INDEX IF EXISTS events_bucketrow_index;
        DROP INDEX IF EXISTS events_starttime_index;
        DROP INDEX IF EXISTS events_endtime_index;
        CREATE INDEX IF NOT EXISTS events_bucketrow_starttime_endtime_index
            ON events(bucketrow, starttime DESC, endtime);
        PRAGMA user_version = 5;
        COMMIT;
    )";

// Complements the v5 index for searches by end time within a bucket; both indexes stay.
constexpr const char* kMigrateV6 = R"(BEGIN EXCLUSIVE TRANSACTION;
         CREATE INDEX IF NOT EXISTS events_bucketrow_endtime_starttime_index
             ON events(bucketrow, endtime, starttime DESC);
         PRAGMA user_version = 6;
         COMMIT;)";

constexpr const char* kColumnProbe = "SELECT 1 FROM pragma_table_info('buckets') WHERE name = ?1";

DatastoreError step_error(std::string_view reason, const sqlite::SqliteError& e) {
  return DatastoreError::internal(fmt::format("{}: {}", reason, e.message));
}

// SQLite reports 0 for a database whose user_version was never set, so 0 alone does not prove that
// the file is empty.
StoreResult<int32_t> read_user_version(sqlite::Connection& c) {
  auto v = c.query_int64("PRAGMA user_version");
  if (!v) return Err(DatastoreError::internal(v.error().message));
  return static_cast<int32_t>(*v);
}

StoreResult<void> set_user_version(sqlite::Connection& c, int32_t version) {
  auto r = c.execute(fmt::format("PRAGMA user_version = {}", version));
  if (!r) return Err(step_error("Failed to update database version!", r.error()));
  return {};
}

StoreResult<void> run_step(sqlite::Connection& c, const char* sql, std::string_view reason) {
  auto r = c.execute(sql);
  if (!r) return Err(step_error(reason, r.error()));
  return {};
}

// Binds `a` as the only parameter and tells whether a row comes back. An error at any stage reads
// as false, the same as no row.
bool probe(sqlite::Connection& c, const char* sql, std::string_view a) {
  auto s = c.prepare(sql);
  if (!s) return false;
  if (!s->bind(1, a)) return false;
  auto row = s->step();
  return row && *row;
}

// A failed probe counts as absent.
bool master_has(sqlite::Connection& c, std::string_view type, std::string_view name) {
  auto has = c.has_schema_entry(type, name);
  return has && *has;
}

// Each index follows the table it is on. The version is written last, so a failure part-way leaves
// the number unchanged, and IF NOT EXISTS lets a second run pass over what was already made.
StoreResult<void> create_v1(sqlite::Connection& c) {
  const std::pair<const char*, std::string_view> steps[] = {
      {kCreateBuckets, "Failed to create buckets table"},
      {kCreateBucketIdIndex, "Failed to create buckets index"},
      {kCreateEvents, "Failed to create events table"},
      {kCreateBucketrowIndex, "Failed to create events_bucketrow index"},
      {kCreateStarttimeIndex, "Failed to create events_starttime index"},
      {kCreateEndtimeIndex, "Failed to create events_endtime index"},
  };
  for (const auto& [sql, reason] : steps) {
    auto r = run_step(c, sql, reason);
    if (!r) return r;
  }
  return set_user_version(c, 1);
}

// Each step moves `version` on so that the next condition holds: a file at 3 gets the key_value
// table, then the v5 and v6 indexes, while a new file passes through every step. The steps up to
// v4 write the number through set_user_version; the last two do so in their own batch. A new step
// goes at the end, with kSchemaVersion and detect_schema_version kept in line.
StoreResult<void> upgrade(sqlite::Connection& c, int32_t version) {
  if (version <= 0) {
    auto r = create_v1(c);
    if (!r) return r;
    version = 1;
  }
  if (version == 1) {
    log::info(detail::kDatastoreTarget, "Upgrading database to v2, adding data field to buckets");
    auto r =
        run_step(c, kAddDataV2, "Failed to upgrade database when adding data field to buckets");
    if (!r) return r;
    if (auto v = set_user_version(c, 2); !v) return v;
    version = 2;
  }
  if (version == 2) {
    log::info(detail::kDatastoreTarget,
              "Upgrading database to v3, replacing the broken data field for buckets");
    // The statement runs to completion; a row it might report is not a failure.
    auto rename = c.execute(kRenameDataV3);
    if (!rename) {
      return Err(
          DatastoreError::internal(fmt::format("Unexpected error: {}", rename.error().message)));
    }
    auto r =
        run_step(c, kAddDataV3, "Failed to upgrade database when adding new data field to buckets");
    if (!r) return r;
    if (auto v = set_user_version(c, 3); !v) return v;
    version = 3;
  }
  if (version == 3) {
    log::info(detail::kDatastoreTarget,
              "Upgrading database to v4, adding table for key-value storage");
    auto r = run_step(c, kCreateKeyValue, "Failed to upgrade db and add key-value storage table");
    if (!r) return r;
    if (auto v = set_user_version(c, 4); !v) return v;
    version = 4;
  }
  if (version == 4) {
    log::info(detail::kDatastoreTarget,
              "Upgrading database to v5, replacing single-column events indexes with a "
              "composite index");
    auto r = c.execute_batch(kMigrateV5);
    if (!r) {
      // The batch may have failed at its BEGIN, with no transaction to roll back, or later, with
      // one still open that would block the next BEGIN. The error reported is that of the batch,
      // not of the rollback.
      if (c.in_transaction()) (void)c.execute("ROLLBACK");  // ignored: best effort
      return Err(step_error("Failed to run v5 migration transaction", r.error()));
    }
    version = 5;
  }
  if (version == 5) {
    auto r = c.execute_batch(kMigrateV6);
    if (!r) {
      if (c.in_transaction()) (void)c.execute("ROLLBACK");  // ignored: best effort
      return Err(step_error("Failed to run v6 migration transaction", r.error()));
    }
  }
  return {};
}

}  // namespace

// Infers the version from what each step leaves behind. Buckets with only a data column give 2;
// with data_deprecated and key_value but neither composite index, 4. The v6 index is looked for
// before the v5 one because a version 6 database has both.
int32_t detect_schema_version(sqlite::Connection& c) {
  if (!master_has(c, "table", "buckets") || !master_has(c, "table", "events")) return 0;
  bool has_data = probe(c, kColumnProbe, "data");
  bool has_deprecated = probe(c, kColumnProbe, "data_deprecated");
  if (!has_data && !has_deprecated) return 1;
  if (!has_deprecated) return 2;
  if (!master_has(c, "table", "key_value")) return 3;
  if (master_has(c, "index", "events_bucketrow_endtime_starttime_index")) return 6;
  if (master_has(c, "index", "events_bucketrow_starttime_endtime_index")) return 5;
  return 4;
}

// Also called with migrations disabled on a database already migrated, as the worker does after a
// legacy import to rebuild its instance.
StoreResult<StoreInstance> migrate_schema(sqlite::Connection& c, bool migrations_enabled) {
  auto found = read_user_version(c);
  if (!found) return Err(std::move(found.error()));
  int32_t version = *found;

  if (version == 0) {
    int32_t detected = detect_schema_version(c);
    if (detected > 0) {
      if (migrations_enabled) {
        log::warn(detail::kDatastoreTarget,
                  "Database has user_version 0 but a populated schema (restored from a dump?), "
                  "treating it as v{}",
                  detected);
        if (auto r = set_user_version(c, detected); !r) return Err(std::move(r.error()));
      }
      // Used even when migrations are disabled; in that case the number in the file stays 0.
      version = detected;
    }
  }

  StoreInstance instance;
  if (!migrations_enabled) {
    if (version <= 0) {
      return Err(DatastoreError::uninitialized(
          "Tried to open an uninitialized datastore with migration disabled"));
    }
    if (version < kOldestReadableVersion || version > kSchemaVersion) {
      return Err(DatastoreError::old_db_version(fmt::format(
          "Tried to open an database with an incompatible database version!\n"
          "                Database has version {} while the supported versions are {}..={}",
          version, kOldestReadableVersion, kSchemaVersion)));
    }
    instance.schema_version = version;
  } else {
    // Judged after detection, so a restored dump with tables does not count as a first run.
    instance.first_run = version <= 0;
    if (auto r = upgrade(c, version); !r) return Err(std::move(r.error()));
    // Read back from the file, so the instance carries the version actually recorded there.
    auto after = read_user_version(c);
    if (!after) return Err(std::move(after.error()));
    instance.schema_version = *after;
  }

  // Comes last because the bucket list is read from tables that must already have their final
  // columns.
  if (auto r = get_stored_buckets(instance, c); !r) return Err(std::move(r.error()));
  return instance;
}

}  // namespace qx::datastore

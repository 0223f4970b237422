// The one-time import of the older server's database ("peewee-sqlite.v2.db", tables
// `bucketmodel` and `eventmodel`) into a store: its buckets are created and their events
// inserted; buckets that already exist receive only the events they do not hold yet. Runs on
// the store worker's thread inside the worker's write transaction, which the worker rolls back
// when the import fails. The legacy file is opened read-only and never written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "datastore/internal/access.h"
#include "datastore/internal/sqlite/connection.h"
#include "datastore/internal/store_instance.h"
#include "platform/result.h"

namespace qx::datastore {

struct LegacyImportError {
  enum class Kind { kSQLPrepareError, kSQLMapError, kImport };
  Kind kind = Kind::kImport;
  std::string text;

  // `SQLMapError("Failed to query …")`
  std::string debug() const;
  friend bool operator==(const LegacyImportError&, const LegacyImportError&) = default;
};

enum class LegacyImportOutcome { kImported, kNothingImported, kFailed };

// <Local application data>/quorvix/quorvix/qx-server/peewee-sqlite.v2.db, or nothing when that
// folder cannot be determined.
std::optional<std::filesystem::path> default_legacy_db_path();

// Runs the import when forced or on the opening that created the store's schema (clearing the
// first-run flag), and reloads the bucket cache after a successful import. Failures are logged
// here (qx_datastore::datastore); the caller only rolls back.
LegacyImportOutcome import_legacy_if_needed(StoreInstance& instance, sqlite::Connection& connection,
                                            const std::optional<std::string>& legacy_path,
                                            bool force);

// True when the legacy file was found and imported, false when there is none. Log target
// qx_datastore::legacy_import::import.
Result<bool, LegacyImportError> import_legacy_database(
    StoreInstance& instance, sqlite::Connection& connection,
    const std::optional<std::string>& legacy_path);

}  // namespace qx::datastore

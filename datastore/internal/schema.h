// The store's schema (version 6) and its migrations: creation of an empty database, the upgrade
// chain from older versions, inference of a lost user_version, and the StoreInstance built over
// the result. Runs on the store worker's connection outside any transaction.
#pragma once

#include <cstdint>

#include "datastore/error.h"
#include "datastore/internal/access.h"
#include "datastore/internal/sqlite/connection.h"
#include "datastore/internal/store_instance.h"

namespace qx::datastore {

inline constexpr int32_t kSchemaVersion = 6;
inline constexpr int32_t kOldestReadableVersion = 4;

// Brings the database to the current version (migrations enabled) or checks that it can be
// read as it is (disabled), then loads the bucket cache. Errors: Uninitialized and OldDbVersion
// (migrations disabled), InternalError with the failing step's reason, or the error of
// get_stored_buckets.
StoreResult<StoreInstance> migrate_schema(sqlite::Connection& connection, bool migrations_enabled);

// The schema version 0..6 inferred from the tables, columns and indexes present. Never fails: a
// probe that cannot run counts as finding nothing.
int32_t detect_schema_version(sqlite::Connection& connection);

}  // namespace qx::datastore

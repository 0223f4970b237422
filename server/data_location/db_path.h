// The server's database file for a profile, and the history recovery that a migration of the
// data location left pending: the older copies of the module folder named by the recovery
// reports are merged into the database in use, once per source, each merge after a backup of
// the database; sources are only read. Runs on the start-up thread, under the migration lock
// whenever a report exists. Log target qx_server::dirs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "datastore/sqlite/connection.h"
#include "datastore/sqlite/error.h"
#include "platform/result.h"

namespace qx::server::data_location {

// The database path of the profile (its data folder joined with database_file_name), after any
// pending history recovery is complete; nothing when the data folder cannot be determined
// ({Local} unavailable). A failure of the recovery itself is a fatal stop, "History recovery
// failed; originals are preserved: {error}", after the lock is released.
std::optional<std::filesystem::path> resolve_db_path(std::string_view profile);

// Whether the import of the legacy database is pending for the default profile: a migration of
// this process moved a database into the default root, or the default database's key_value row
// "windows_python_recovery" reads "pending". Every failure reads as false.
bool windows_python_recovery_state();

// Inserts the key_value row "windows_python_recovery" = "pending" (last_modified 0) unless a row
// of that key exists; the number of rows changed.
Result<int64_t, datastore::sqlite::SqliteError> mark_windows_python_recovery_pending(
    datastore::sqlite::Connection& connection);

}  // namespace qx::server::data_location

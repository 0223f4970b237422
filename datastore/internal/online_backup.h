// Online copy of one connection's "main" database into another's, with SQLite's backup
// interface: 128 pages a step and a 10 ms pause between steps, so a live source stays usable
// meanwhile. Runs on the caller's thread; both connections are borrowed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "datastore/internal/access.h"
#include "datastore/internal/sqlite/connection.h"
#include "datastore/internal/sqlite/error.h"
#include "platform/result.h"

namespace qx::datastore {

inline constexpr int kBackupPagesPerStep = 128;
inline constexpr std::chrono::milliseconds kBackupStepPause{10};

// Copies source's "main" over destination's "main" until done. A step that finds the source
// busy or locked is tried again after the pause; any other failure is returned.
Result<void, sqlite::SqliteError> copy_main_database(sqlite::Connection& source,
                                                     sqlite::Connection& destination);

// Writes an online copy of the connection's main database to `backup_path`, which must not
// exist yet (an existing file is never overwritten; the copy is made 0600), checks the copy
// ("Backup quick_check failed: {first line}") and flushes it to stable storage. Other failures give
// the SQLite or file system reason. A file left by a failed backup stays where it is.
Result<void, std::string> backup_database(sqlite::Connection& connection,
                                          const std::filesystem::path& backup_path);

}  // namespace qx::datastore

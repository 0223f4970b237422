// Online copy of one connection's "main" database into another's, with SQLite's backup
// interface: 128 pages a step and a 10 ms pause between steps, so a live source stays usable
// meanwhile. Runs on the caller's thread; both connections are borrowed.
#pragma once

#include <chrono>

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

}  // namespace qx::datastore

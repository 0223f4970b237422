// The background integrity check of a file-backed store: SQLite's quick check on its own
// read-only connection, run once on a thread of its own each time the store opens, with the
// outcome logged under qx_datastore::worker. It never changes the database and never stops
// the store.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "datastore/sqlite/error.h"
#include "platform/result.h"

namespace qx::datastore {

inline constexpr char kQuickCheckThreadName[] = "qx-datastore-quick-check";

// The problem lines that "PRAGMA quick_check(20)" reports (at most 20); empty when the check
// passed. A file that SQLite finds corrupt or not a database at all is a failed check with
// SQLite's message as its one line; any other failure is the error.
Result<std::vector<std::string>, sqlite::SqliteError> run_quick_check(
    const std::filesystem::path& path);

// The thread's body: runs the check and logs "Database integrity check (quick_check) passed
// in …" (info), "Database integrity check FAILED for …" (error) or "Could not run database
// integrity check on …" (warn).
void integrity_check_thread(std::filesystem::path path);

// Starts integrity_check_thread on a detached thread named kQuickCheckThreadName (the first
// 15 bytes where the system limits names to that) and returns at once. Error: the system's
// reason why no thread could be started.
Result<void, std::string> start_integrity_check(std::filesystem::path path);

}  // namespace qx::datastore

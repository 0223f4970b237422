// Services over database files as files: the health probe of a (copied) database file and a
// verified online backup of an open database into a new file. Both run on the caller's thread,
// open their own connections and report failures as text.
#pragma once

#include <filesystem>
#include <string>

#include "datastore/internal/sqlite/connection.h"
#include "platform/result.h"

namespace qx::datastore {

// True: an SQLite database that passes the quick check. False: no SQLite database at the path
// (missing, unreadable, shorter than 16 bytes, a folder or another kind of file). Error: an
// SQLite file that cannot be opened ("could not open {path}: {reason}"), whose check cannot
// run ("quick_check failed on {path}: {reason}") or does not pass ("quick_check on {path}
// reported: {first line}"). The file is opened read-only, so probing never rolls back a
// journal or leaves files beside it.
Result<bool, std::string> probe_sqlite_file(const std::filesystem::path& path);

// Writes an online copy of the connection's main database to `backup_path`, which must not
// exist yet (an existing file is never overwritten), checks the copy ("Backup quick_check
// failed: {first line}") and flushes it to stable storage. Other failures give the SQLite or
// file system reason. A file left by a failed backup stays where it is.
Result<void, std::string> backup_database(sqlite::Connection& connection,
                                          const std::filesystem::path& backup_path);

}  // namespace qx::datastore

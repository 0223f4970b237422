// The health probe of a (copied) database file. Runs on the caller's thread with a connection
// of its own.
#pragma once

#include <filesystem>
#include <string>

#include "datastore/error.h"
#include "platform/result.h"

namespace qx::datastore {

// True: an SQLite database that passes the quick check. False: no SQLite database at the path
// (missing, unreadable, shorter than 16 bytes, a folder or another kind of file). Error: an
// SQLite file (InternalError) that cannot be opened ("could not open {path}: {reason}"), whose
// check cannot
// run ("quick_check failed on {path}: {reason}") or does not pass ("quick_check on {path}
// reported: {first line}"). The file is opened read-only, so probing never rolls back a
// journal or leaves files beside it.
StoreResult<bool> probe_sqlite_file(const std::filesystem::path& path);

}  // namespace qx::datastore

// The key_value row "windows_python_recovery" of the server's database: "pending" while the
// import of the legacy database is owed, over a DatabaseFile.
#pragma once

#include <cstdint>

#include "datastore/database_file.h"
#include "platform/result.h"

namespace qx::datastore {

// Whether the row reads "pending" (as text); every failure reads as false.
bool windows_python_recovery_pending(DatabaseFile& file);

// Inserts the row = "pending" (last_modified 0) unless a row of that key exists; the number of
// rows changed.
Result<int64_t, FileError> mark_windows_python_recovery_pending(DatabaseFile& file);

}  // namespace qx::datastore

// The store library's side of DatabaseFile: the errors of its connection (reached with
// connection_of), for the statements that other files of the library run on a DatabaseFile.
#pragma once

#include "datastore/database_file.h"
#include "datastore/internal/access.h"
#include "datastore/internal/sqlite/connection.h"

namespace qx::datastore {

FileError file_error(const sqlite::SqliteError& e);

}  // namespace qx::datastore

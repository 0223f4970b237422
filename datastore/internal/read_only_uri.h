// The read-only, immutable opening of a database file through an SQLite URI (the sync
// program's peer databases): SQLite takes no locks on such a file.
#pragma once

#include <string>
#include <string_view>

#include "datastore/internal/access.h"
#include "datastore/internal/sqlite/connection.h"

namespace qx::datastore {

// "file:///C:/data/a%23b.db?mode=ro&immutable=1" for a drive path, "file:////server/…" for a
// network share, "file:{path}?mode=ro&immutable=1" otherwise; "%", "?" and "#" are escaped.
std::string read_only_uri(std::string_view path);

// Opens read_only_uri(path) read-only with URI names (flags 0x41).
Result<sqlite::Connection, sqlite::SqliteError> open_read_only_uri(std::string_view path);

}  // namespace qx::datastore

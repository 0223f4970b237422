// The read-only, immutable opening of a database file through an SQLite URI (the sync
// program's peer databases and summaries): SQLite takes no locks on such a file and leaves no
// -wal or -shm file beside it; the schema of such a foreign file is not trusted.
#pragma once

#include <string>
#include <string_view>

#include "datastore/internal/access.h"
#include "datastore/internal/sqlite/connection.h"

namespace qx::datastore {

// "file:///data/a%23b.db?mode=ro&immutable=1": every byte outside the RFC 3986 unreserved
// characters and "/" is percent-encoded, so a file name can never add URI parameters. A
// relative path gives "file:{encoded path}?…".
std::string read_only_uri(std::string_view path);

// Opens read_only_uri(path) read-only with URI names (flags 0x41) and trusted_schema off.
Result<sqlite::Connection, sqlite::SqliteError> open_read_only_uri(std::string_view path);

}  // namespace qx::datastore

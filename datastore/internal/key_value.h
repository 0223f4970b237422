// Key/value rows of a store (settings and markers). Run on the store worker's thread inside its
// open transaction.
#pragma once

#include <string>
#include <string_view>

#include "datastore/error.h"
#include "datastore/internal/access.h"
#include "datastore/internal/sqlite/connection.h"
#include "datastore/request.h"

namespace qx::datastore {

// The value text. NoSuchKey, or InternalError (also for a NULL value).
StoreResult<std::string> get_value(sqlite::Connection& connection, std::string_view key);
// Rows whose key matches the LIKE pattern and begins with "settings.".
StoreResult<KeyValueMap> get_key_values(sqlite::Connection& connection, std::string_view pattern);
// Inserts or replaces the row, last_modified = now in whole seconds.
StoreResult<void> insert_value(sqlite::Connection& connection, std::string_view key,
                               std::string_view value);
// Deletes the row; a missing key is no error.
StoreResult<void> delete_value(sqlite::Connection& connection, std::string_view key);

}  // namespace qx::datastore

/*
 * Reads and creates the marker row that makes the store worker run the legacy import at start when
 * that import is enabled; the worker sets it to "done" afterwards.
 */
#include "datastore/windows_python_recovery.h"

#include "datastore/internal/database_file.h"

namespace qx::datastore {

bool windows_python_recovery_pending(DatabaseFile& file) {
  auto statement = connection_of(file).prepare(
      "SELECT value FROM key_value WHERE key='windows_python_recovery'");
  if (!statement) return false;
  auto row = statement->step();
  if (!row || !*row || statement->column_type(0) != sqlite::ColumnType::kText) return false;
  return statement->column_text(0) == "pending";
}

Result<int64_t, FileError> mark_windows_python_recovery_pending(DatabaseFile& file) {
  sqlite::Connection& connection = connection_of(file);
  // An existing row is kept whatever its value, so "done" does not return to "pending"; the result
  // is then 0 instead of 1.
  auto executed = connection.execute(
      "INSERT OR IGNORE INTO key_value(key, value, last_modified) VALUES "
      "('windows_python_recovery', 'pending', 0)");
  if (!executed) return Err(file_error(executed.error()));
  return connection.changes();
}

}  // namespace qx::datastore

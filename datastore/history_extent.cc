/*
 * One aggregate query over the events table gives both figures, so they describe the same state.
 */
#include "datastore/history_extent.h"

#include "datastore/internal/database_file.h"

namespace qx::datastore {

Result<HistoryExtent, std::string> history_extent(DatabaseFile& file) {
  auto statement = connection_of(file).prepare("SELECT MAX(starttime), COUNT(*) FROM events");
  if (!statement) return Err(statement.error().message);
  auto row = statement->step();
  if (!row) return Err(row.error().message);
  if (!*row) return Err(std::string("no row from the events table"));
  HistoryExtent extent;
  // MAX over an empty table is NULL, so latest_start stays unset while COUNT gives 0.
  if (!statement->column_is_null(0)) extent.latest_start = statement->column_int64(0);
  extent.event_count = statement->column_int64(1);
  return extent;
}

}  // namespace qx::datastore

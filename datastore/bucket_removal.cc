/*
 * Deletes named buckets with their events and keeps a marker row that says follow-up work is still
 * due. remove_buckets opens the transaction, and its helper does the deletions, writes the marker
 * and commits, so the rows vanish and the marker appears together or not at all. has_marker lets a
 * later run see that the follow-up is pending, and clear_marker is the step after it is done. All
 * three work on the connection inside the DatabaseFile.
 */
#include "datastore/bucket_removal.h"

#include "datastore/internal/database_file.h"

namespace qx::datastore {

namespace {

// Expects an open transaction and ends it only on success. Any error, a failed COMMIT included,
// returns with the rollback left to the caller.
Result<void, sqlite::SqliteError> remove_in_transaction(sqlite::Connection& c,
                                                        const std::vector<std::string>& names,
                                                        std::string_view marker_key,
                                                        int64_t marked_at, RemovedRows& out) {
  for (const auto& name : names) {
    auto find = c.prepare("SELECT id FROM buckets WHERE name = ?1");
    if (!find) return Err(find.error());
    if (auto b = find->bind(1, std::string_view(name)); !b) return Err(b.error());
    auto row = find->step();
    if (!row) return Err(row.error());
    // Deletions made earlier in this transaction are visible here, so repeating the name of a
    // bucket already removed adds nothing to the counts.
    if (!*row) continue;  // already gone
    const int64_t id = find->column_int64(0);
    auto del_events = c.prepare("DELETE FROM events WHERE bucketrow = ?1");
    if (!del_events) return Err(del_events.error());
    if (auto b = del_events->bind(1, id); !b) return Err(b.error());
    if (auto e = del_events->execute(); !e) return Err(e.error());
    // changes() reports only the latest statement, so it must be read before the bucket row is
    // deleted.
    out.events += static_cast<uint64_t>(c.changes());
    auto del_bucket = c.prepare("DELETE FROM buckets WHERE id = ?1");
    if (!del_bucket) return Err(del_bucket.error());
    if (auto b = del_bucket->bind(1, id); !b) return Err(b.error());
    if (auto e = del_bucket->execute(); !e) return Err(e.error());
    ++out.buckets;
  }
  // When nothing was deleted the marker is not touched, so one left by an earlier removal still
  // stands with its old time.
  if (out.buckets > 0) {
    auto mark = c.prepare(
        "INSERT OR REPLACE INTO key_value(key, value, last_modified) VALUES (?1, '1', ?2)");
    if (!mark) return Err(mark.error());
    if (auto b = mark->bind(1, marker_key); !b) return Err(b.error());
    if (auto b = mark->bind(2, marked_at); !b) return Err(b.error());
    if (auto e = mark->execute(); !e) return Err(e.error());
  }
  return c.execute("COMMIT");
}

}  // namespace

Result<RemovedRows, FileError> remove_buckets(DatabaseFile& file,
                                              const std::vector<std::string>& names,
                                              std::string_view marker_key, int64_t marked_at) {
  sqlite::Connection& c = connection_of(file);
  if (auto b = c.execute("BEGIN DEFERRED"); !b) return Err(file_error(b.error()));
  RemovedRows out;
  if (auto t = remove_in_transaction(c, names, marker_key, marked_at, out); !t) {
    // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail; hence
    // the test.
    if (c.in_transaction()) (void)c.execute("ROLLBACK");  // best effort; closing also rolls back
    return Err(file_error(t.error()));
  }
  return out;
}

Result<bool, FileError> has_marker(DatabaseFile& file, std::string_view marker_key) {
  sqlite::Connection& c = connection_of(file);
  auto has_table = c.has_table("key_value");
  if (!has_table) return Err(file_error(has_table.error()));
  // Checked first because preparing the query below against a missing table would be an error
  // rather than a plain no.
  if (!*has_table) return false;  // a database without settings holds no marker
  auto st = c.prepare("SELECT 1 FROM key_value WHERE key = ?1");
  if (!st) return Err(file_error(st.error()));
  if (auto b = st->bind(1, marker_key); !b) return Err(file_error(b.error()));
  auto row = st->step();
  if (!row) return Err(file_error(row.error()));
  return *row;
}

// Deleting a marker that is not there succeeds too, since no row count is checked.
Result<void, FileError> clear_marker(DatabaseFile& file, std::string_view marker_key) {
  auto unmark = connection_of(file).prepare("DELETE FROM key_value WHERE key = ?1");
  if (!unmark) return Err(file_error(unmark.error()));
  if (auto b = unmark->bind(1, marker_key); !b) return Err(file_error(b.error()));
  if (auto e = unmark->execute(); !e) return Err(file_error(e.error()));
  return {};
}

}  // namespace qx::datastore

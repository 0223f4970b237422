#include "datastore/internal/sqlite/connection.h"

#include <sqlite3.h>
#include <unistd.h>

#include <utility>

#include "platform/private_files.h"

namespace qx::datastore::sqlite {

namespace {

// A file that SQLite would create by this name: not an in-memory or temporary database, and
// not a URI (which none of the creating callers use).
bool names_a_file_to_create(const std::string& path, int flags) {
  if ((flags & kOpenCreate) == 0 || path.empty() || path == ":memory:") return false;
  return (flags & kOpenUri) == 0 || !path.starts_with("file:");
}

// SQLite counts every allocation of every connection under one process-wide mutex unless told
// not to; nothing here reads those counts, and at a dozen connections the mutex is a queue.
// The setting only takes before SQLite initialises: if something else in the process opened a
// database first, the counting stays on and nothing else changes.
void configure_sqlite_once() {
  static const bool configured = [] {
    return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  }();
  (void)configured;
}

}  // namespace

Result<Connection, SqliteError> Connection::open(const std::string& path, int flags) {
  // SQLite creates a database 0644 and gives its -wal, -shm and -journal files the database's
  // permissions: a new database is made 0600 first, so that all of them are private.
  configure_sqlite_once();
  bool made = false;
  if (names_a_file_to_create(path, flags)) {
    // A failure is left to SQLite's own open, which then fails the same way in its own words.
    made = platform::create_private_file_if_missing(path).value_or(false);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError e = make_error(db, rc);
    sqlite3_close_v2(db);
    if (made) ::unlink(path.c_str());
    return Err(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (cache_) cache_->clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

SqliteError Connection::error(int rc) const { return make_error(db_, rc); }

Result<Statement, SqliteError> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Err(error(rc));
  }
  if (stmt == nullptr) {
    // Only white space or a comment: SQLite prepares nothing.
    return Err(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, "empty statement"});
  }
  return Statement(db_, stmt);
}

Result<CachedStatement, SqliteError> Connection::prepare_cached(std::string_view sql) {
  if (StatementCache::Entry* cached = cache_->take(sql)) {
    return CachedStatement(cache_.get(), cached);
  }
  auto fresh = prepare(sql);
  if (!fresh) return Err(fresh.error());
  if (StatementCache::Entry* added = cache_->add(sql, *fresh)) {
    return CachedStatement(cache_.get(), added);
  }
  return CachedStatement(std::move(*fresh));
}

Result<void, SqliteError> Connection::execute(std::string_view sql) {
  auto s = prepare(sql);
  if (!s) return Err(s.error());
  return s->execute();
}

Result<void, SqliteError> Connection::execute_batch(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    SqliteError e = error(rc);
    if (msg != nullptr) e.message = msg;
    sqlite3_free(msg);
    return Err(std::move(e));
  }
  return {};
}

Result<int64_t, SqliteError> Connection::query_int64(std::string_view sql) {
  auto s = prepare(sql);
  if (!s) return Err(s.error());
  auto row = s->step();
  if (!row) return Err(row.error());
  if (!*row) return Err(SqliteError{SQLITE_DONE, SQLITE_DONE, "Query returned no rows"});
  return s->column_int64(0);
}

Result<bool, SqliteError> Connection::has_schema_entry(std::string_view type,
                                                       std::string_view name) {
  auto s = prepare("SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2");
  if (!s) return Err(s.error());
  if (auto b = s->bind(1, type); !b) return Err(b.error());
  if (auto b = s->bind(2, name); !b) return Err(b.error());
  auto row = s->step();
  if (!row) return Err(row.error());
  return *row;
}

Result<std::string, SqliteError> Connection::query_text(std::string_view sql) {
  auto s = prepare(sql);
  if (!s) return Err(s.error());
  auto row = s->step();
  if (!row) return Err(row.error());
  if (!*row) return Err(SqliteError{SQLITE_DONE, SQLITE_DONE, "Query returned no rows"});
  return std::string(s->column_text(0));
}

Result<void, SqliteError> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
  if (rc != SQLITE_OK) return Err(error(rc));
  return {};
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }
int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

bool Connection::in_read_transaction() const {
  return sqlite3_txn_state(db_, "main") >= SQLITE_TXN_READ;
}

}  // namespace qx::datastore::sqlite

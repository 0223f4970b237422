// Connection: one open SQLite database connection, closed when dropped (its cached statements
// first). Move-only; used by one thread at a time (connections are opened without SQLite's
// own mutex where the flags say so).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "datastore/internal/access.h"
#include "datastore/internal/sqlite/error.h"
#include "datastore/internal/sqlite/statement.h"
#include "datastore/internal/sqlite/statement_cache.h"
#include "platform/result.h"

struct sqlite3;

namespace qx::datastore::sqlite {

// Open flags as the store uses them (SQLite's values).
inline constexpr int kOpenReadOnly = 0x1;
inline constexpr int kOpenReadWrite = 0x2;
inline constexpr int kOpenCreate = 0x4;
inline constexpr int kOpenUri = 0x40;
inline constexpr int kOpenNoMutex = 0x8000;
inline constexpr int kOpenReadWriteCreate = 0x8046;  // read-write, create, URI, no mutex
inline constexpr int kOpenReadOnlyUri = 0x41;        // read-only, URI

class Connection {
 public:
  // Opens `path` (a file name or, with kOpenUri, a "file:" URI) with the flags as given. A
  // database file that kOpenCreate makes by its name is 0600, and so are its -wal, -shm and
  // -journal files.
  static Result<Connection, SqliteError> open(const std::string& path, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A fresh statement for one SQL statement.
  Result<Statement, SqliteError> prepare(std::string_view sql);
  // A statement from the prepared-statement cache (prepared on a miss).
  Result<CachedStatement, SqliteError> prepare_cached(std::string_view sql);
  // Prepares and runs one statement to its end, ignoring rows.
  Result<void, SqliteError> execute(std::string_view sql);
  // Runs every statement of the text in order (sqlite3_exec).
  Result<void, SqliteError> execute_batch(const std::string& sql);
  // Runs a statement expected to give one row with one integer (or text) column.
  Result<int64_t, SqliteError> query_int64(std::string_view sql);
  Result<std::string, SqliteError> query_text(std::string_view sql);
  // Whether the schema holds an entry of that type ("table", "index", …) and name. SQLite tells
  // a missing table in a statement only by its message, so callers ask first.
  Result<bool, SqliteError> has_schema_entry(std::string_view type, std::string_view name);
  Result<bool, SqliteError> has_table(std::string_view name) {
    return has_schema_entry("table", name);
  }

  Result<void, SqliteError> set_busy_timeout(std::chrono::milliseconds timeout);

  int64_t last_insert_rowid() const;
  int64_t changes() const;        // rows changed by the last statement
  int64_t total_changes() const;  // rows changed since the connection opened
  bool in_transaction() const;    // not in autocommit mode
  // A read (or write) transaction holds the main database: its snapshot has begun.
  bool in_read_transaction() const;

  // The connection's current error for a result code.
  SqliteError error(int rc) const;

  sqlite3* raw() const { return db_; }
  StatementCache& statement_cache() { return *cache_; }

 private:
  explicit Connection(sqlite3* db);
  void close();

  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;  // a stable address for CachedStatement
};

}  // namespace qx::datastore::sqlite

// Raw SQLite for tests that build, read or change a database file beside the programs, whose
// own SQLite wrapper is internal to the store: a connection and a statement, each released when
// dropped. Failures show as SQLite's result codes and its message; nothing is retried.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qx::testing {

class SqliteDb {
 public:
  // Opens the file with SQLite's flags (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE creates it).
  explicit SqliteDb(const std::filesystem::path& path, int flags = SQLITE_OPEN_READWRITE) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      open_error_ = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close_v2(db_);
      db_ = nullptr;
    }
  }
  SqliteDb(SqliteDb&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), open_error_(std::move(other.open_error_)) {}
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  ~SqliteDb() { sqlite3_close_v2(db_); }

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* get() const { return db_; }
  // SQLite's message of the last failure, or of the failed open.
  std::string error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : open_error_; }

  void set_busy_timeout(int milliseconds) {
    if (db_ != nullptr) sqlite3_busy_timeout(db_, milliseconds);
  }
  // Runs every statement of the text: SQLITE_OK or the first failure's code.
  int exec(const std::string& sql) {
    if (db_ == nullptr) return SQLITE_CANTOPEN;
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }
  int64_t last_insert_rowid() const { return db_ != nullptr ? sqlite3_last_insert_rowid(db_) : 0; }

  // The first column of the first row of one statement, as an integer or as text; none when
  // the statement fails or gives no row.
  std::optional<int64_t> query_int64(const std::string& sql);
  std::optional<std::string> query_text(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
  std::string open_error_;
};

// One statement of a connection; binds integers and text from ?1 on.
class SqliteStatement {
 public:
  SqliteStatement(const SqliteDb& db, const std::string& sql) {
    if (db.get() != nullptr) sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt_, nullptr);
  }
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement() { sqlite3_finalize(stmt_); }

  // False when the statement did not prepare.
  explicit operator bool() const { return stmt_ != nullptr; }
  bool bind(int index, int64_t value) {
    return stmt_ != nullptr && sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
  }
  bool bind(int index, std::string_view text) {
    return stmt_ != nullptr &&
           sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
  }
  // SQLITE_ROW while rows come, SQLITE_DONE at the end, or the failure's code.
  int step() { return stmt_ != nullptr ? sqlite3_step(stmt_) : SQLITE_MISUSE; }
  // Steps to the end: whether it got there.
  bool run() {
    int rc = step();
    while (rc == SQLITE_ROW) rc = step();
    return rc == SQLITE_DONE;
  }

  int64_t column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string column_text(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

inline std::optional<int64_t> SqliteDb::query_int64(const std::string& sql) {
  SqliteStatement st(*this, sql);
  if (st.step() != SQLITE_ROW) return std::nullopt;
  return st.column_int64(0);
}

inline std::optional<std::string> SqliteDb::query_text(const std::string& sql) {
  SqliteStatement st(*this, sql);
  if (st.step() != SQLITE_ROW) return std::nullopt;
  return st.column_text(0);
}

}  // namespace qx::testing

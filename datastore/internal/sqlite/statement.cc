/*
 * Wraps SQLite's C calls on one prepared statement and turns their result codes into SqliteError
 * values. The usual path is to bind, step until it returns false while reading columns, then reset
 * before binding again. Binding and stepping failures go through make_error, which reads the
 * connection's current error, so it must run before another call on that connection replaces it.
 */
#include "datastore/internal/sqlite/statement.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "datastore/error.h"

namespace qx::datastore::sqlite {

std::string SqliteError::debug() const {
  return fmt::format("SqliteError {{ code: {}, extended_code: {}, message: {} }}", code,
                     extended_code, debug_quote(message));
}

SqliteError make_error(sqlite3* db, int rc) {
  SqliteError e;
  // The low byte of a result code is its primary code: 2067 & 0xff is 19.
  e.code = rc & 0xff;
  e.extended_code = rc;
  if (db != nullptr) {
    int ext = sqlite3_extended_errcode(db);
    // The connection's extended code is taken only when its primary part agrees with rc; otherwise
    // rc itself is kept.
    if ((ext & 0xff) == e.code) e.extended_code = ext;
    const char* msg = sqlite3_errmsg(db);
    e.message = msg != nullptr ? msg : sqlite3_errstr(rc);
  } else {
    e.message = sqlite3_errstr(rc);
  }
  return e;
}

std::string column_type_error(int column, std::string_view name, ColumnType type) {
  const char* kind = "Null";
  switch (type) {
    case ColumnType::kInteger:
      kind = "Integer";
      break;
    case ColumnType::kFloat:
      kind = "Real";
      break;
    case ColumnType::kText:
      kind = "Text";
      break;
    case ColumnType::kBlob:
      kind = "Blob";
      break;
    case ColumnType::kNull:
      kind = "Null";
      break;
  }
  return fmt::format("InvalidColumnType({}, {}, {})", column, debug_quote(name), kind);
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  // Emptied so that only one of the two objects finalizes the statement.
  other.db_ = nullptr;
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.db_ = nullptr;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

SqliteError Statement::error(int rc) const { return make_error(db_, rc); }

Result<void, SqliteError> Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return Err(error(rc));
  return {};
}

Result<void, SqliteError> Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return Err(error(rc));
  return {};
}

Result<void, SqliteError> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
  // away before step().
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return Err(error(rc));
  return {};
}

Result<void, SqliteError> Statement::bind(int index, std::optional<int64_t> value) {
  if (!value) return bind_null(index);
  return bind(index, *value);
}

Result<void, SqliteError> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return Err(error(rc));
  return {};
}

Result<bool, SqliteError> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err(error(rc));
}

Result<void, SqliteError> Statement::execute() {
  for (;;) {
    auto r = step();
    if (!r) return Err(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() {
  if (stmt_ == nullptr) return;
  // sqlite3_reset keeps the bindings, hence the second call. Its return value repeats the error of
  // the last step, which step() has already reported.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int column) const {
  // The enumerators equal SQLite's type codes 1 to 5, which makes the cast valid.
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, column));
}

int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string_view Statement::column_text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  // Asked after the text call, which may convert the value to UTF-8 and so change its byte count.
  int n = sqlite3_column_bytes(stmt_, column);
  // SQL NULL also ends here as an empty view; column_is_null() tells it from an empty text.
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

}  // namespace qx::datastore::sqlite

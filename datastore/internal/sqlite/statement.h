// Statement: one prepared SQLite statement, finalized when dropped. Parameters are numbered
// from 1 and columns from 0, as in SQLite. Not thread-safe: used by the connection's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "datastore/internal/access.h"
#include "datastore/internal/sqlite/error.h"
#include "platform/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qx::datastore::sqlite {

enum class ColumnType { kInteger = 1, kFloat = 2, kText = 3, kBlob = 4, kNull = 5 };

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Result<void, SqliteError> bind(int index, int64_t value);
  Result<void, SqliteError> bind(int index, double value);
  Result<void, SqliteError> bind(int index, std::string_view text);
  Result<void, SqliteError> bind(int index, std::optional<int64_t> value);
  Result<void, SqliteError> bind_null(int index);

  // One step: true when a row is ready, false when the statement is done.
  Result<bool, SqliteError> step();
  // Steps until done, ignoring any rows.
  Result<void, SqliteError> execute();
  // Back to the start with the bindings cleared, ready for reuse.
  void reset();

  int column_count() const;
  ColumnType column_type(int column) const;
  int64_t column_int64(int column) const;
  double column_double(int column) const;
  // Valid until the next step, reset or column call on this statement.
  std::string_view column_text(int column) const;
  bool column_is_null(int column) const { return column_type(column) == ColumnType::kNull; }

  sqlite3_stmt* raw() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  SqliteError error(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// The diagnostic text of a column holding a value of the wrong type:
// InvalidColumnType(3, "data", Integer).
std::string column_type_error(int column, std::string_view name, ColumnType type);

// The error of a result code on a connection: its codes and message.
SqliteError make_error(sqlite3* db, int rc);

}  // namespace qx::datastore::sqlite

// SqliteError: a failed SQLite call as a value: the primary and extended result codes and the
// connection's message at the time of the failure.
#pragma once

#include <string>

#include "datastore/internal/access.h"

namespace qx::datastore::sqlite {

// Result codes the store tells apart (SQLite's values).
inline constexpr int kSqliteCorrupt = 11;
inline constexpr int kSqliteConstraint = 19;
inline constexpr int kSqliteNotADb = 26;
inline constexpr int kSqliteDone = 101;

struct SqliteError {
  int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, …)
  int extended_code = 0;  // extended result code
  std::string message;    // sqlite3_errmsg, or the code's text when there is none

  // The structured diagnostic form:
  // SqliteError { code: 19, extended_code: 2067, message: "UNIQUE constraint failed: …" }
  std::string debug() const;
  const std::string& text() const { return message; }
};

}  // namespace qx::datastore::sqlite

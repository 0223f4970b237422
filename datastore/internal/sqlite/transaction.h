// Transaction: a BEGIN … COMMIT on a connection that rolls back when dropped uncommitted.
// Borrows the connection, which must outlive it.
#pragma once

#include <string>

#include "datastore/internal/access.h"
#include "datastore/internal/sqlite/connection.h"

namespace qx::datastore::sqlite {

class Transaction {
 public:
  // Runs `begin` ("BEGIN", "BEGIN IMMEDIATE", …).
  static Result<Transaction, SqliteError> begin(Connection& connection,
                                                const std::string& begin = "BEGIN");
  Transaction(Transaction&& other) noexcept : connection_(other.connection_), open_(other.open_) {
    other.open_ = false;
  }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  // COMMIT; on failure the transaction is rolled back if SQLite left it open.
  Result<void, SqliteError> commit();
  // ROLLBACK when still open; idempotent.
  void rollback();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection), open_(true) {}

  Connection* connection_;
  bool open_;
};

}  // namespace qx::datastore::sqlite

/*
 * Runs the statements through the connection and uses open_ to end the transaction at most once,
 * whether by commit(), rollback() or the destructor.
 */
#include "datastore/internal/sqlite/transaction.h"

namespace qx::datastore::sqlite {

Result<Transaction, SqliteError> Transaction::begin(Connection& connection,
                                                    const std::string& begin) {
  auto r = connection.execute(begin);
  if (!r) return Err(r.error());
  return Transaction(connection);
}

Result<void, SqliteError> Transaction::commit() {
  if (!open_) return {};
  auto r = connection_->execute("COMMIT");
  if (!r) {
    rollback();
    return r;
  }
  open_ = false;
  return {};
}

void Transaction::rollback() {
  if (!open_) return;
  open_ = false;
  // Some errors, such as a full disk, can make SQLite roll back by itself; a ROLLBACK would then
  // fail.
  if (connection_->in_transaction()) {
    // Deliberately ignored: nothing better can be done with a failed ROLLBACK.
    (void)connection_->execute("ROLLBACK");
  }
}

}  // namespace qx::datastore::sqlite

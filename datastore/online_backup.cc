/*
 * Copies the main database of one open connection into another through SQLite's backup API, a
 * batch of pages per step with a pause after each unfinished one. Busy and locked results are
 * retried without limit; other errors end the copy. Success also depends on the code from
 * finishing the backup.
 */
#include "datastore/internal/online_backup.h"

#include <sqlite3.h>

#include <thread>

namespace qx::datastore {
namespace {

// One sqlite3_backup, finished when dropped.
class Backup {
 public:
  explicit Backup(sqlite3_backup* backup) : backup_(backup) {}
  ~Backup() {
    if (backup_ != nullptr) sqlite3_backup_finish(backup_);
  }
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;

  sqlite3_backup* get() const { return backup_; }
  // Finishes now; the result code of the whole backup.
  int finish() {
    // The handle is freed even on an error code, so it is cleared to keep the destructor from
    // finishing it twice.
    int rc = sqlite3_backup_finish(backup_);
    backup_ = nullptr;
    return rc;
  }

 private:
  sqlite3_backup* backup_;
};

// A failed step leaves its message on whichever connection met the failure.
sqlite::SqliteError step_error(sqlite::Connection& source, sqlite::Connection& destination,
                               int rc) {
  if (sqlite3_errcode(destination.raw()) == rc) return destination.error(rc);
  if (sqlite3_errcode(source.raw()) == rc) return source.error(rc);
  // The low byte is the primary code: SQLITE_IOERR_READ, 266, gives 10, SQLITE_IOERR.
  return sqlite::SqliteError{rc & 0xff, rc, sqlite3_errstr(rc)};
}

}  // namespace

Result<void, sqlite::SqliteError> copy_main_database(sqlite::Connection& source,
                                                     sqlite::Connection& destination) {
  Backup backup(sqlite3_backup_init(destination.raw(), "main", source.raw(), "main"));
  if (backup.get() == nullptr) {
    return Err(destination.error(sqlite3_errcode(destination.raw())));
  }
  while (true) {
    int rc = sqlite3_backup_step(backup.get(), kBackupPagesPerStep);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
      return Err(step_error(source, destination, rc));
    }
    std::this_thread::sleep_for(kBackupStepPause);
  }
  int rc = backup.finish();
  if (rc != SQLITE_OK) return Err(step_error(source, destination, rc));
  return {};
}

}  // namespace qx::datastore

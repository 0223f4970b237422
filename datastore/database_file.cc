/*
 * Puts a move-only object around one SQLite connection and turns the wrapper's errors into
 * FileError, so callers need no SQLite types. The open functions return either a connected object
 * or the error. Most operations are a single statement passed through on_file; the backup is
 * delegated and reports its errors as plain text.
 */
#include "datastore/database_file.h"

#include <utility>

#include "datastore/internal/database_file.h"
#include "datastore/internal/online_backup.h"
#include "datastore/internal/read_only_uri.h"

namespace qx::datastore {

namespace {

// SQLite's SQLITE_OPEN_NOFOLLOW.
constexpr int kOpenNoFollow = 0x01000000;

int open_flags(FileMode mode) {
  switch (mode) {
    case FileMode::kReadOnly:
      return sqlite::kOpenReadOnly;
    case FileMode::kReadWrite:
      return sqlite::kOpenReadWrite;
    case FileMode::kReadWriteNoFollow:
      // Falls to the return after the switch, which adds the no-follow flag.
      break;
  }
  return sqlite::kOpenReadWrite | kOpenNoFollow;
}

template <class T>
Result<T, FileError> on_file(Result<T, sqlite::SqliteError> r) {
  return std::move(r).map_error([](const sqlite::SqliteError& e) { return file_error(e); });
}

}  // namespace

FileError file_error(const sqlite::SqliteError& e) { return FileError{e.code, e.message}; }

bool FileError::damaged() const {
  // Compares primary result codes; an extended code such as SQLITE_CORRUPT_VTAB would not match.
  return code == sqlite::kSqliteCorrupt || code == sqlite::kSqliteNotADb;
}

// The reference is usable while the connection's owner lives. A moved-from DatabaseFile holds a
// null pointer and must not be passed here.
sqlite::Connection& connection_of(DatabaseFile& file) { return *file.connection_; }

Result<DatabaseFile, FileError> DatabaseFile::open(const std::filesystem::path& path,
                                                   FileMode mode) {
  auto c = sqlite::Connection::open(path.string(), open_flags(mode));
  if (!c) return Err(file_error(c.error()));
  // The connection lives on the heap, so its address stays the same when the DatabaseFile is
  // moved.
  return DatabaseFile(std::make_unique<sqlite::Connection>(std::move(*c)));
}

Result<DatabaseFile, FileError> DatabaseFile::open_immutable(std::string_view path) {
  auto c = open_read_only_uri(path);
  if (!c) return Err(file_error(c.error()));
  return DatabaseFile(std::make_unique<sqlite::Connection>(std::move(*c)));
}

DatabaseFile::DatabaseFile(std::unique_ptr<sqlite::Connection> connection)
    : connection_(std::move(connection)) {}
// The move operations and destructor are defaulted here because the public header only
// forward-declares Connection, and unique_ptr needs the complete type to delete it.
DatabaseFile::DatabaseFile(DatabaseFile&& other) noexcept = default;
DatabaseFile& DatabaseFile::operator=(DatabaseFile&& other) noexcept = default;
DatabaseFile::~DatabaseFile() = default;

Result<void, FileError> DatabaseFile::set_busy_timeout(std::chrono::milliseconds timeout) {
  return on_file(connection_->set_busy_timeout(timeout));
}

Result<std::string, FileError> DatabaseFile::quick_check() {
  // Damage that the check itself finds arrives as text in a successful Result, so callers must
  // compare with "ok" besides testing for an error.
  return on_file(connection_->query_text("PRAGMA quick_check"));
}

Result<void, FileError> DatabaseFile::checkpoint_truncate() {
  return on_file(connection_->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
}

Result<void, FileError> DatabaseFile::set_query_only() {
  return on_file(connection_->execute("PRAGMA query_only = ON"));
}

Result<int64_t, FileError> DatabaseFile::free_page_count() {
  // Multiplied by page_size() this gives the bytes held by free pages: 250 pages of 4096 bytes are
  // 1,024,000.
  return on_file(connection_->query_int64("PRAGMA freelist_count"));
}

Result<int64_t, FileError> DatabaseFile::page_size() {
  return on_file(connection_->query_int64("PRAGMA page_size"));
}

// SQLite refuses VACUUM while a transaction is open on the connection.
Result<void, FileError> DatabaseFile::vacuum() { return on_file(connection_->execute("VACUUM")); }

Result<void, std::string> DatabaseFile::backup_to(const std::filesystem::path& backup_path) {
  return backup_database(*connection_, backup_path);
}

}  // namespace qx::datastore

// DatabaseFile: a connection of its own to a database file that no store of this process has
// open, for what the programs do to such files directly: quick checks, a checkpoint, a copy,
// summaries and the sync clean-up's edits (the statements live in the store library; see
// bucket_summary.h, bucket_removal.h, history_probe.h, windows_python_recovery.h). Closed when
// dropped. Move-only; used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace qx::datastore {

namespace sqlite {
class Connection;
}

// A failed SQLite call on the file: SQLite's primary result code and its message.
struct FileError {
  int code = 0;
  std::string message;

  // SQLite found the file corrupt or not a database at all.
  bool damaged() const;
};

// How the file is opened; it is never created.
enum class FileMode {
  kReadOnly,
  kReadWrite,
  // Read-write, and the open fails when the path is a symbolic link, so that a link put in
  // place after a check of the path is not followed.
  kReadWriteNoFollow,
};

class DatabaseFile {
 public:
  static Result<DatabaseFile, FileError> open(const std::filesystem::path& path, FileMode mode);
  // Read-only and immutable through read_only_uri (no locks, no -wal or -shm beside the file),
  // with trusted_schema off: for another device's files, whose schema is not trusted.
  static Result<DatabaseFile, FileError> open_immutable(std::string_view path);

  DatabaseFile(DatabaseFile&& other) noexcept;
  DatabaseFile& operator=(DatabaseFile&& other) noexcept;
  DatabaseFile(const DatabaseFile&) = delete;
  DatabaseFile& operator=(const DatabaseFile&) = delete;
  ~DatabaseFile();

  Result<void, FileError> set_busy_timeout(std::chrono::milliseconds timeout);
  // The first row of "PRAGMA quick_check": "ok" for a sound file.
  Result<std::string, FileError> quick_check();
  // "PRAGMA wal_checkpoint(TRUNCATE)": the write-ahead log applied to the file and emptied.
  Result<void, FileError> checkpoint_truncate();
  // "PRAGMA query_only = ON": the connection writes nothing from here on.
  Result<void, FileError> set_query_only();
  // "PRAGMA freelist_count" and "PRAGMA page_size".
  Result<int64_t, FileError> free_page_count();
  Result<int64_t, FileError> page_size();
  // "VACUUM": the file rebuilt without its free pages.
  Result<void, FileError> vacuum();
  // An online copy of the file into `backup_path` (backup_database: a new file, 0600, checked
  // and flushed). Errors: SQLite's or the file system's reason.
  Result<void, std::string> backup_to(const std::filesystem::path& backup_path);

 private:
  explicit DatabaseFile(std::unique_ptr<sqlite::Connection> connection);
  // The store library's own statements on the file reach its connection through this.
  friend sqlite::Connection& connection_of(DatabaseFile& file);

  std::unique_ptr<sqlite::Connection> connection_;
};

}  // namespace qx::datastore

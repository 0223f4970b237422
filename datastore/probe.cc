/*
 * Tells whether a file is a healthy SQLite database and makes verified backups of an open one.
 * Both rely on SQLite's quick check: the probe runs it on the file itself through a read-only
 * connection, the backup runs it on the finished copy. backup_database keeps a fixed order: create
 * the file, copy, check, close, flush the file, flush its folder.
 */
#include "datastore/probe.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

#include "datastore/internal/online_backup.h"
#include "platform/atomic_file.h"
#include "platform/private_files.h"
#include "platform/unique_fd.h"

namespace qx::datastore {
namespace {

constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

// SQLite opens an empty file as a valid empty database, so the first bytes are compared here
// before any connection is opened.
bool has_sqlite_header(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char header[16];
  size_t got = 0;
  while (got < sizeof header) {
    // A read may return fewer bytes than asked for, so the loop goes on at header + got: after 10
    // bytes the next call asks for 6.
    ssize_t n = ::read(fd.get(), header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // a folder, an unreadable file or one shorter than 16 bytes
    got += static_cast<size_t>(n);
  }
  return std::string_view(header, sizeof header) == kSqliteHeader;
}

// The first row of "PRAGMA quick_check".
Result<std::string, sqlite::SqliteError> quick_check_first_line(sqlite::Connection& connection) {
  // A passing check yields the single row "ok"; any other first row describes a problem.
  return connection.query_text("PRAGMA quick_check");
}

}  // namespace

StoreResult<bool> probe_sqlite_file(const std::filesystem::path& path) {
  if (!has_sqlite_header(path)) return false;
  auto connection = sqlite::Connection::open(path.string(), sqlite::kOpenReadOnly);
  if (!connection) {
    return Err(DatastoreError::internal(
        fmt::format("could not open {}: {}", path.string(), connection.error().message)));
  }
  auto line = quick_check_first_line(*connection);
  if (!line) {
    return Err(DatastoreError::internal(
        fmt::format("quick_check failed on {}: {}", path.string(), line.error().message)));
  }
  if (*line != "ok")
    return Err(DatastoreError::internal(
        fmt::format("quick_check on {} reported: {}", path.string(), *line)));
  return true;
}

Result<void, std::string> backup_database(sqlite::Connection& connection,
                                          const std::filesystem::path& backup_path) {
  {
    // O_EXCL makes an existing file at the path an error, so an older backup is not overwritten;
    // SQLite then fills the file created here.
    auto created = platform::open_private_file(backup_path, O_WRONLY | O_CREAT | O_EXCL);
    if (!created) return Err(std::string(strerror(created.error())));
    if (auto closed = created->close(); !closed) return Err(std::string(strerror(closed.error())));
  }
  {
    auto copy = sqlite::Connection::open(backup_path.string(),
                                         sqlite::kOpenReadWrite | sqlite::kOpenCreate);
    if (!copy) return Err(copy.error().message);
    if (auto copied = copy_main_database(connection, *copy); !copied) {
      return Err(copied.error().message);
    }
    auto line = quick_check_first_line(*copy);
    if (!line) return Err(line.error().message);
    if (*line != "ok") return Err(fmt::format("Backup quick_check failed: {}", *line));
  }  // the copy's connection closes here, before the file is flushed
  platform::UniqueFd file(::open(backup_path.c_str(), O_WRONLY | O_CLOEXEC));
  if (file.get() < 0) return Err(std::string(strerror(errno)));
  if (::fsync(file.get()) != 0) return Err(std::string(strerror(errno)));
  if (auto closed = file.close(); !closed) return Err(std::string(strerror(closed.error())));
  // The folder is synced too, since it holds the new file's name, which a power cut could
  // otherwise lose. A bare name such as "copy.db" has an empty parent, so the current folder is
  // used.
  std::filesystem::path folder = backup_path.parent_path();
  if (auto synced = platform::sync_dir(folder.empty() ? "." : folder); !synced) {
    return Err(synced.error().message);
  }
  return {};
}

}  // namespace qx::datastore

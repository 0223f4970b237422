/*
 * Renames an entry and then flushes the folders whose entries changed, or flushes a single path.
 * Both renames differ only in the system call and share the flushing step. An error from that step
 * arrives after the rename has taken effect, so a failed result does not prove that the old name
 * is still there.
 */
#include "platform/durable_rename.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/unique_fd.h"

namespace qx::platform {
namespace {

// A relative name without a folder, such as "data.db", lies in the current one, which open() needs
// spelled as ".".
std::filesystem::path folder_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

FileError rename_error(const std::filesystem::path& from, const std::filesystem::path& to,
                       int err) {
  return FileError{
      fmt::format("cannot rename {} to {}: {}", from.string(), to.string(), strerror(err))};
}

// Flushes the folder of the new name and, when it is another one, the folder of the old name.
Result<void, FileError> sync_both_folders(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  auto to_folder = folder_of(to);
  // If this flush fails, the old name's folder is not flushed either.
  if (auto synced = sync_dir(to_folder); !synced) return synced;
  auto from_folder = folder_of(from);
  if (from_folder != to_folder) return sync_dir(from_folder);
  return {};
}

}  // namespace

Result<void, FileError> rename_durable(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Err(rename_error(from, to, errno));
  return sync_both_folders(from, to);
}

Result<void, FileError> rename_durable_noreplace(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return Err(rename_error(from, to, errno));
  }
  return sync_both_folders(from, to);
}

Result<void, FileError> sync_path(const std::filesystem::path& path) {
  // O_RDONLY lets folders be opened too. O_NOFOLLOW fails with ELOOP when the last component is a
  // link, and O_NONBLOCK keeps the open from waiting on a FIFO without a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    return Err(FileError{fmt::format("cannot open {}: {}", path.string(), strerror(errno))});
  }
  if (::fsync(fd.get()) != 0) {
    return Err(FileError{fmt::format("cannot flush {}: {}", path.string(), strerror(errno))});
  }
  return {};
}

}  // namespace qx::platform

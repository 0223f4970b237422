// Atomic replacement of a file's content: the new content goes to a temporary file in the same
// folder, is flushed to disk, renamed over the target, and the folder is flushed, so a reader
// sees the old file or the new one, never a part. The temporary file is removed on failure.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/private_files.h"
#include "platform/result.h"

namespace qx::platform {

struct FileError {
  enum class Kind {
    kNotFound,  // the file or a folder on its path does not exist
    kExists,    // a file of that name exists where none may
    kIo,        // any other failure of the system call
  };
  // What was being done when it failed, for callers whose answer depends on it.
  enum class Step { kOpen, kCreate, kRead, kWrite, kFlush, kClose, kRename, kOther };
  Kind kind = Kind::kIo;
  std::string message;  // the operation, the path and the system's reason
  Step step = Step::kOther;
};

// The error of a failed system call `what` on `path` with errno `err`, its kind from `err`.
FileError file_error(std::string_view what, const std::filesystem::path& path, int err);
// The same, failed at `step`.
FileError file_error(FileError::Step step, std::string_view what, const std::filesystem::path& path,
                     int err);

// Replaces (or creates) `path` with `content`. The file is a new one either way: its
// permissions are `mode` (0600 unless given) less the umask as it was when the process started,
// whatever the replaced file had.
Result<void, FileError> write_file_atomic(const std::filesystem::path& path,
                                          std::string_view content, int mode = kPrivateFileMode);

// Creates `path` with `content` only when no file of that name exists; the name appears with
// its whole content or not at all. Fails with an "exists" error otherwise. Permissions as above.
Result<void, FileError> create_file_atomic(const std::filesystem::path& path,
                                           std::string_view content, int mode = kPrivateFileMode);

// Creates `path` exclusively (failing when anything exists there), writes `content`, flushes it
// to disk and closes it. Nothing is renamed: a reader may see the file while it is written.
// Permissions: `mode` (0600 unless given) less the umask.
Result<void, FileError> write_new_file(const std::filesystem::path& path, std::string_view content,
                                       int mode = kPrivateFileMode);

// Opens an existing file for writing (never creating it) and flushes it to disk.
Result<void, FileError> sync_file(const std::filesystem::path& path);

// The whole content of a file.
Result<std::string, FileError> read_file(const std::filesystem::path& path);

// Flushes a folder's entries to disk (after a rename or creation inside it).
Result<void, FileError> sync_dir(const std::filesystem::path& dir);

// Renames `from` to `to`, replacing a file there, then flushes the folder of `to` (and that of
// `from` when it differs), so that the rename survives a crash.
Result<void, FileError> rename_replacing(const std::filesystem::path& from,
                                         const std::filesystem::path& to);
// The same without replacing: fails (EEXIST) when something exists at `to`.
Result<void, FileError> rename_noreplace(const std::filesystem::path& from,
                                         const std::filesystem::path& to);

}  // namespace qx::platform

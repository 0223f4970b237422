// Files and folders for their owner alone: what the programs keep holds a person's activity
// history, window titles and keys. Every folder the programs make is created 0700 and every file
// 0600, at creation (the umask can only narrow that); the process's umask is never changed, as
// all its threads share it. Entries that already exist, folders the user made among them, keep
// the permissions they have. Thread-safe.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace qx::platform {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

// Creates `dir` and every missing folder above it, each 0700; folders that exist are left as
// they are. Errors: the system's error of the folder that could not be made, not_a_directory
// when something other than a folder stands on the path, invalid_argument for an empty path.
Result<void, std::error_code> create_private_directories(const std::filesystem::path& dir);

// Creates the one folder `dir` 0700; its parent must exist. Errors: the system's error,
// file_exists when anything is there already.
Result<void, std::error_code> create_private_directory(const std::filesystem::path& dir);

// Opens `path` with `flags` (plus O_CLOEXEC), giving a file that O_CREAT makes 0600. Errors:
// the errno of open.
Result<UniqueFd, int> open_private_file(const std::filesystem::path& path, int flags);

// Makes an empty file 0600 at `path` when nothing is there (a symbolic link counts as
// something), for a library that opens the file by its name and would create it 0644 itself
// (SQLite, the log file). Whether this call made it. Errors: the errno of a creation that failed
// otherwise.
Result<bool, int> create_private_file_if_missing(const std::filesystem::path& path);

}  // namespace qx::platform

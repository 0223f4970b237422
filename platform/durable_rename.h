// Renames that survive a power cut: after the rename, the folders that hold the old and the new
// name are flushed to disk, so the file system shows the old layout or the new one afterwards.
// Also the flush of one file or folder by path.
#pragma once

#include <filesystem>

#include "platform/atomic_file.h"
#include "platform/result.h"

namespace qx::platform {

// Moves `from` to `to`, replacing a file (or an empty folder) at `to`, as rename(2) does.
Result<void, FileError> rename_durable(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// Moves `from` to `to` only when nothing exists at `to` (renameat2 with RENAME_NOREPLACE); an
// entry that appeared there meanwhile is never replaced and the error says "File exists".
Result<void, FileError> rename_durable_noreplace(const std::filesystem::path& from,
                                                 const std::filesystem::path& to);

// Flushes an existing file or folder to disk (opened read-only, without following a link).
Result<void, FileError> sync_path(const std::filesystem::path& path);

}  // namespace qx::platform

// The migration lock of a module folder: an exclusive flock on "{name}.migration-lock" beside
// the folder, which serialises between processes the migration of the data location, the
// writing of the local-wins report and the history recovery. The lock file is created when
// missing and is never truncated, written or deleted; the lock lives with the returned object
// (and ends with the process, however it ends). Log target qx_server::dirs.
#pragma once

#include <filesystem>
#include <string>

#include "platform/file_lock.h"
#include "platform/result.h"

namespace qx::module_dirs {

// "{name}.migration-lock" in the folder's parent ({name} empty without a last component).
std::filesystem::path migration_lock_path(const std::filesystem::path& folder);

// Takes the lock, creating the lock file's folder when missing. When another process holds it,
// logs "Waiting for another process to finish migrating {folder}" and waits without a time-out.
// Errors: the system's text of a failed folder creation, open or lock.
Result<platform::FileLock, std::string> wait_for_migration_lock(
    const std::filesystem::path& folder);

}  // namespace qx::module_dirs

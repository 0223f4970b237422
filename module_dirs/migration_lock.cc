/*
 * Takes the lock with a try first and a blocking wait second, so that a wait is logged only when
 * another holder causes it.
 */
#include "module_dirs/migration_lock.h"

#include <system_error>

#include "module_dirs/migration_choice.h"
#include "module_dirs/path_text.h"
#include "platform/log.h"
#include "platform/private_files.h"

namespace qx::module_dirs {

namespace fs = std::filesystem;

fs::path migration_lock_path(const fs::path& folder) {
  return folder.parent_path() / (folder.filename().string() + ".migration-lock");
}

Result<platform::FileLock, std::string> wait_for_migration_lock(const fs::path& folder) {
  fs::path lock_path = migration_lock_path(folder);
  // A bare relative name such as "history" has an empty parent, meaning the current folder, so
  // nothing needs creating.
  if (!lock_path.parent_path().empty()) {
    if (auto made = platform::create_private_directories(lock_path.parent_path()); !made) {
      return Err(made.error().message());
    }
  }
  auto held = platform::try_lock_file(lock_path);
  if (held) return std::move(*held);
  if (held.error().kind != platform::FileLockError::Kind::kHeld) return Err(held.error().message());
  log::info(kDirsTarget, "Waiting for another process to finish migrating {}", quoted(folder));
  // The holder may let go between the two calls; the lock is then simply taken without a wait.
  auto waited = platform::lock_file(lock_path);
  if (!waited) return Err(waited.error().message());
  return std::move(*waited);
}

}  // namespace qx::module_dirs

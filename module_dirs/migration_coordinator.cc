/*
 * Acts on the choice between the two copies and returns the folder to use. When the misplaced copy
 * wins, migrate_misplaced takes the lock, chooses again and moves it in; otherwise the target
 * stays, a report may be written, and entries left in the misplaced folder are logged. The lock is
 * held only around the move or the report, not for the first choice.
 */
#include "module_dirs/migration_coordinator.h"

#include <system_error>

#include "module_dirs/migration_choice.h"
#include "module_dirs/migration_lock.h"
#include "module_dirs/path_facts.h"
#include "module_dirs/path_text.h"
#include "platform/log.h"
#include "program/markers.h"
#include "program/recovery_sources.h"

namespace qx::module_dirs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDataFoldersPage = "https://docs.quorvix.org/data-folders";

// The misplaced copy ranks higher: migrate it under the lock; on failure use the copy chosen
// afresh.
MigrationAnswer migrate_misplaced(const fs::path& target, const fs::path& misplaced,
                                  const FileCopy& copy, const MoveHook& hook) {
  std::string error;
  {
    // The caller chose without the lock, and another process may have finished the migration while
    // this one waited, so the choice is repeated before anything is moved.
    auto lock = wait_for_migration_lock(target);
    if (!lock) {
      error = lock.error();
    } else if (choose_module_dir(target, misplaced) == ModuleDirChoice::Target) {
      error = "already migrated by another process";
    } else if (auto moved = migrate_module_dir(target, misplaced, copy, hook); !moved) {
      error = moved.error();
    } else {
      // Read after the move, so the flag is false when the migrated folder held only other files.
      return MigrationAnswer{target, program::holds_database_file(target)};
    }
  }  // the lock is released here
  // Chosen once more because the reason for failing matters: after a migration by another process
  // the target wins, while after a failed copy the misplaced folder does, as long as it still
  // ranks higher.
  bool misplaced_wins = choose_module_dir(target, misplaced) == ModuleDirChoice::Misplaced;
  const fs::path& chosen = misplaced_wins ? misplaced : target;
  log::warn(kDirsTarget,
            "Could not migrate {} to {} ({}). Nothing was changed; using {} and retrying on next "
            "start if needed.",
            quoted(misplaced), quoted(target), error, quoted(chosen));
  return MigrationAnswer{chosen, false};
}

// Both copies hold databases and the target stays in use: the local-wins report, written once.
void record_local_wins(const fs::path& target, const fs::path& misplaced) {
  auto lock = wait_for_migration_lock(target);
  if (!lock) {
    log::warn(kDirsTarget, "Could not record history recovery sources: {}", lock.error());
    return;
  }
  fs::path report_path = local_wins_report_path(target);
  // Tested under the lock, so two processes cannot both find it missing. An existing report stays
  // as first written.
  if (entry_exists(report_path)) return;
  // No folder moves on this path, so each one is named twice; migrate_module_dir fills the same
  // four places with target, pre, migrated and misplaced.
  program::RecoverySources report{target, target, misplaced, misplaced};
  auto replace = [](const fs::path& from, const fs::path& to) {
    return platform::rename_replacing(from, to);
  };
  if (auto written = program::write_recovery_sources(report_path, report, replace); !written) {
    log::warn(kDirsTarget, "Could not record history recovery sources: {}",
              written.error().message);
  }
}

}  // namespace

MigrationAnswer coordinate_migration(const fs::path& target, const fs::path& misplaced,
                                     const FileCopy& copy, const MoveHook& hook) {
  if (choose_module_dir(target, misplaced) == ModuleDirChoice::Misplaced) {
    return migrate_misplaced(target, misplaced, copy, hook);
  }
  bool misplaced_db = program::holds_database_file(misplaced);
  if (program::holds_database_file(target) && misplaced_db &&
      !is_existing_file(target / kRecoverySelectedNote)) {
    // Once this report exists, choose_module_dir keeps the target without probing for as long as
    // it holds a database.
    record_local_wins(target, misplaced);
  }
  if (program::dir_has_entries(misplaced)) {
    std::string_view what =
        misplaced_db ? "a database (data recorded while running v0.14.0)" : "files";
    log::warn(kDirsTarget,
              "{} holds {}, likely from Quorvix v0.14.0, which wrote to Roaming %APPDATA% by "
              "mistake. It is not used and was not migrated, because {} already has data of its "
              "own, which stays in use. Nothing was changed; see {}",
              quoted(misplaced), what, quoted(target), kDataFoldersPage);
  }
  return MigrationAnswer{target, false};
}

}  // namespace qx::module_dirs

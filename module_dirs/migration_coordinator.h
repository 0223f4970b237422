// The migration coordinator of the module folders: decides with choose_module_dir which copy of
// a module folder holds the history to use and, when the misplaced Roaming copy wins, moves it
// into place under the migration lock, deciding again once the lock is held. When both copies
// hold databases and the target stays in use, it records a local-wins recovery report. Never
// fails: every failure is a warning and the copy chosen afresh is used. Runs on the start-up
// thread. Log target qx_server::dirs.
#pragma once

#include <filesystem>

#include "module_dirs/migration_copy.h"
#include "module_dirs/migration_move.h"
#include "module_dirs/module_dirs.h"

namespace qx::module_dirs {

// The folder to use (the target, or the misplaced copy when a needed migration failed and it
// still ranks higher) and whether a migration left a database file in the target.
MigrationAnswer coordinate_migration(const std::filesystem::path& target,
                                     const std::filesystem::path& misplaced, const FileCopy& copy,
                                     const MoveHook& hook = {});

// coordinate_migration with a file copy (the system's plain copy by default): the coordinator
// that ensure_module_dir asks.
class MovingMigrationCoordinator final : public MigrationCoordinator {
 public:
  explicit MovingMigrationCoordinator(FileCopy copy = system_file_copy, MoveHook hook = {})
      : copy_(std::move(copy)), hook_(std::move(hook)) {}
  MigrationAnswer coordinate(const std::filesystem::path& target,
                             const std::filesystem::path& misplaced) override {
    return coordinate_migration(target, misplaced, copy_, hook_);
  }

 private:
  FileCopy copy_;
  MoveHook hook_;
};

}  // namespace qx::module_dirs

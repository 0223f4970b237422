// Module folders: a program's own folder inside its profile root ({Local}/{root}/{module}).
// Before a module folder is first created in a process, the migration coordinator may move data
// that an older release left under {Roaming}; its answer is remembered per folder for the whole
// process (a process-wide table, by design). Thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace qx::module_dirs {

// The coordinator's answer for one module folder.
struct MigrationAnswer {
  std::filesystem::path folder;    // the folder to use: normally the target
  bool migrated_database = false;  // a migration moved a database into the target
};

// Decides between a module folder's target under {Local} and its misplaced copy under
// {Roaming}, moving the copy into place when it holds the history to use. Never fails.
class MigrationCoordinator {
 public:
  virtual ~MigrationCoordinator() = default;
  virtual MigrationAnswer coordinate(const std::filesystem::path& target,
                                     const std::filesystem::path& misplaced) = 0;
};

// Replaces the process's coordinator (a MovingMigrationCoordinator with the system's file copy
// until then). Call it at start,
// before the first module folder is resolved.
void set_migration_coordinator(std::unique_ptr<MigrationCoordinator> coordinator);

// The folder to use for a module, created with its parents: base/{root name}/{module name},
// unless the coordinator (asked once per folder and process, and only when {Roaming} is
// available) chose the misplaced copy. Fails with "Unable to create dir: {error}" when the folder
// cannot be created.
Result<std::filesystem::path, std::string> ensure_module_dir(const std::filesystem::path& base,
                                                             std::string_view root_name,
                                                             std::string_view module_name);

// The server's configuration folder for get_profile(), created (a failure is a fatal stop);
// nothing without {Local}.
std::optional<std::filesystem::path> resolve_config_dir();
// The server's data folder for `profile` (the same module folder), created; nothing without
// {Local}.
std::optional<std::filesystem::path> resolve_data_dir(std::string_view profile);

// {Local}/{profile root of `profile`}/{module name} without creating or migrating anything
// (for programs that only read another program's folder); nothing without {Local}.
std::optional<std::filesystem::path> module_dir_path(std::string_view profile,
                                                     std::string_view module_name);

// Set once a migration moved a database into a module folder of the root "quorvix" in this
// process.
bool default_root_migrated();

namespace detail {
// Forgets the remembered answers and the migrated flag, and restores the default coordinator.
// Tests only.
void reset_module_dirs_for_tests();
}  // namespace detail

}  // namespace qx::module_dirs

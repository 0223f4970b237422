/*
 * Turns a profile and a module name into a folder under the local data root, creates it, and
 * settles once per target whether data under the roaming root is used or moved. The resolve
 * functions pass the path to ensure_module_dir, which takes the remembered answer or asks the
 * coordinator and then creates the folder. The coordinator and the answers share one mutex, while
 * the migrated flag is an atomic beside them. A coordinator has to be set before the first folder
 * is resolved, since a remembered target is not put to a new one.
 */
#include "module_dirs/module_dirs.h"

#include <fmt/format.h>

#include <atomic>
#include <system_error>
#include <utility>
#include <vector>

#include "module_dirs/migration_coordinator.h"
#include "platform/known_folders.h"
#include "platform/mutex.h"
#include "platform/private_files.h"
#include "program/fatal.h"
#include "program/profile.h"

namespace qx::module_dirs {
namespace {

namespace fs = std::filesystem;

struct ModuleTable {
  Mutex mu;
  // Guarded by mu
  std::unique_ptr<MigrationCoordinator> coordinator QX_GUARDED_BY(mu) =
      std::make_unique<MovingMigrationCoordinator>();
  std::vector<std::pair<fs::path, fs::path>> chosen QX_GUARDED_BY(mu);  // (target, chosen folder)
};
ModuleTable& table() {
  static auto* t = new ModuleTable();  // never destroyed: folders may be resolved during exit
  return *t;
}
// Outside the table, so default_root_migrated can read it without waiting for a migration that
// holds the mutex.
std::atomic<bool> g_default_root_migrated{false};

Result<fs::path, std::string> create(fs::path dir, std::string_view what) {
  if (auto made = platform::create_private_directories(dir); !made) {
    return Err(fmt::format("{}: {}", what, made.error().message()));
  }
  return dir;
}

fs::path created_or_stop(Result<fs::path, std::string> dir) {
  if (!dir) program::fatal_stop(dir.error());
  return std::move(*dir);
}

}  // namespace

void set_migration_coordinator(std::unique_ptr<MigrationCoordinator> coordinator) {
  MutexLock lock(table().mu);
  table().coordinator = std::move(coordinator);
}

Result<fs::path, std::string> ensure_module_dir(const fs::path& base, std::string_view root_name,
                                                std::string_view module_name) {
  fs::path target = base / root_name / module_name;
  fs::path chosen = target;
  // Without a roaming folder nothing is asked or remembered, and the target is used as it is.
  if (auto roaming = platform::roaming_data_dir()) {
    fs::path misplaced = *roaming / root_name / module_name;
    auto& t = table();
    MutexLock lock(t.mu);  // held across the coordinator: it runs once per folder
    bool known = false;
    for (const auto& [seen_target, seen_chosen] : t.chosen) {
      if (seen_target == target) {
        chosen = seen_chosen;
        known = true;
        break;
      }
    }
    if (!known) {
      MigrationAnswer answer = t.coordinator->coordinate(target, misplaced);
      if (answer.migrated_database && root_name == "quorvix") g_default_root_migrated = true;
      chosen = answer.folder;
      // Remembered before the folder is created: if create fails, the next call tries the same
      // folder again without a second migration.
      t.chosen.emplace_back(target, chosen);
    }
  }
  // Runs on each call, known folder or not, so a folder deleted meanwhile is made again.
  return create(std::move(chosen), "Unable to create dir");
}

std::optional<fs::path> resolve_config_dir() { return resolve_data_dir(program::get_profile()); }

std::optional<fs::path> resolve_data_dir(std::string_view profile) {
  auto local = platform::local_data_dir();
  if (!local) return std::nullopt;
  return created_or_stop(
      ensure_module_dir(*local, program::profile_root(profile), program::kServerModule));
}

std::optional<fs::path> module_dir_path(std::string_view profile, std::string_view module_name) {
  auto local = platform::local_data_dir();
  if (!local) return std::nullopt;
  return *local / program::profile_root(profile) / module_name;
}

bool default_root_migrated() { return g_default_root_migrated.load(); }

void detail::reset_module_dirs_for_tests() {
  MutexLock lock(table().mu);
  table().coordinator = std::make_unique<MovingMigrationCoordinator>();
  table().chosen.clear();
  g_default_root_migrated = false;
}

}  // namespace qx::module_dirs

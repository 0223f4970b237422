/*
 * Builds names for marker entries and lists folders with the migration markers left out. The two
 * folder tests at the end judge by that listing, so a folder holding nothing but migration markers
 * counts as empty. Errors are absorbed through error codes and shorten or empty the result.
 */
#include "program/markers.h"

#include <chrono>
#include <system_error>

#include "platform/local_zone.h"
#include "platform/uuid.h"

namespace qx::program {

namespace fs = std::filesystem;

fs::path unique_marker_path(const fs::path& path, std::string_view marker,
                            std::string_view suffix) {
  std::string name = path.filename().string();
  name.append(marker);
  name.append(suffix);
  fs::path parent = path.parent_path();
  // Links are not followed, so a dangling link still counts as taking the name.
  auto exists = [](const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
  };
  fs::path candidate = parent / name;
  // If "core.migrated-x" and "core.migrated-x-2" exist, the result is "core.migrated-x-3".
  for (int n = 2; exists(candidate); ++n) candidate = parent / (name + "-" + std::to_string(n));
  return candidate;
}

std::string timestamp_suffix() {
  return platform::format_local_time(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S") + "-" +
         platform::uuid_v4();
}

// The markers are searched for anywhere in the name, since the folder's name precedes them and a
// suffix follows. Recovery markers are not among them, so those entries stay in the listings.
bool is_migration_marker(std::string_view name) {
  return name.find(kMigratingMarker) != std::string_view::npos ||
         name.find(kMigratedMarker) != std::string_view::npos ||
         name.find(kPreMigrationMarker) != std::string_view::npos;
}

std::vector<fs::directory_entry> list_without_markers(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read ends the listing there
    if (!is_migration_marker(it->path().filename().string())) out.push_back(*it);
  }
  return out;
}

bool holds_database_file(const fs::path& dir) {
  for (const auto& entry : list_without_markers(dir)) {
    std::error_code ec;
    // An entry whose type cannot be read is passed over, and a link to a database file does not
    // count.
    if (entry.symlink_status(ec).type() != fs::file_type::regular || ec) continue;
    if (entry.path().filename().string().ends_with(".db")) return true;
  }
  return false;
}

bool dir_has_entries(const fs::path& dir) { return !list_without_markers(dir).empty(); }

}  // namespace qx::program

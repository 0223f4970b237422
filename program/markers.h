// The names of the markers that a migration of the data location and a history recovery leave
// beside a module folder, and the folder listing that skips them. Nothing here fails: an
// unreadable folder or entry only counts as absent. Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qx::program {

inline constexpr std::string_view kMigratingMarker = ".migrating-";
inline constexpr std::string_view kPreMigrationMarker = ".pre-migration-";
inline constexpr std::string_view kMigratedMarker = ".migrated-";
inline constexpr std::string_view kRecoveryPendingMarker = ".recovery-pending-";
inline constexpr std::string_view kRecoveringMarker = ".recovering-";
inline constexpr std::string_view kRecoveryBackupMarker = ".recovery-backup-";

// A free path beside `path`: its parent joined with "{name}{marker}{suffix}" ({name} the last
// component, empty when there is none), or, while something exists there, the same name
// followed by "-2", "-3", ... Creates nothing.
std::filesystem::path unique_marker_path(const std::filesystem::path& path, std::string_view marker,
                                         std::string_view suffix);

// The local date and time as "%Y%m%d-%H%M%S", a hyphen and a fresh version-4 UUID.
std::string timestamp_suffix();

// True when an entry name contains ".migrating-", ".migrated-" or ".pre-migration-".
bool is_migration_marker(std::string_view name);

// The readable entries of a folder that are no migration markers; empty when the folder cannot
// be listed (missing, not a folder, access denied).
std::vector<std::filesystem::directory_entry> list_without_markers(
    const std::filesystem::path& dir);

// True when that listing holds a regular file (links not followed) whose name ends in ".db"
// (exactly that case). Sub-folders are not looked into.
bool holds_database_file(const std::filesystem::path& dir);

// True when that listing is not empty.
bool dir_has_entries(const std::filesystem::path& dir);

}  // namespace qx::program

// The sync program's own configuration file, config.toml in its module folder "qx-sync" of the
// profile: one table [daemon] with the boolean `pull` (false: the daemon only pushes). A
// missing file is created, create-only and atomically, with its fixed default text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace qx::sync {

// Exactly 109 bytes.
inline constexpr std::string_view kDefaultSyncConfigText =
    "# qx-sync config\n"
    "[daemon]\n"
    "pull = false   # default; set true to import peers from the sync folder every pass\n";

struct SyncConfigRead {
  bool present = true;  // false: no file (the looking reader only); `pull` is then false
  bool pull = false;
  std::filesystem::path path;
};

// The folder, created (with the server's module-folder migration) for the process profile.
// Errors: "Unable to read user config dir", the module folder's error.
Result<std::filesystem::path, std::string> ensure_sync_config_dir();
// The same folder without creating or moving anything.
Result<std::filesystem::path, std::string> sync_config_dir_path();

// The `pull` value of a config text. Errors name the position and what was expected
// ("invalid type: string, expected a boolean for key `pull` at line 2 column 8").
Result<bool, std::string> parse_sync_config(std::string_view text);

// Creates the folder and the default file when no regular file is there, then reads it.
Result<SyncConfigRead, std::string> ensure_sync_config(const std::filesystem::path& folder);
// Reads the file when it is a regular file; writes nothing.
Result<SyncConfigRead, std::string> load_sync_config(const std::filesystem::path& folder);

}  // namespace qx::sync

// Questions about a path that never fail: an error on the way (access denied, a component that
// is no folder) only counts as "no".
#pragma once

#include <filesystem>
#include <system_error>

namespace qx::module_dirs {

// An existing regular file, links followed.
inline bool is_existing_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Something exists at the path: its own metadata (links not followed) can be read.
inline bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace qx::module_dirs

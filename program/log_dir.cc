/*
 * Derives a program's log folder from the local data root and the profile, and creates it on
 * request.
 */
#include "program/log_dir.h"

#include <fmt/format.h>

#include "platform/known_folders.h"
#include "platform/private_files.h"
#include "program/fatal.h"
#include "program/profile.h"

namespace qx::program {

namespace fs = std::filesystem;

std::optional<fs::path> log_dir_path(std::string_view profile, std::string_view program_name) {
  auto local = platform::local_data_dir();
  if (!local) return std::nullopt;
  // Profile "default" gives {Local}/quorvix/Logs/{program_name}.
  return *local / profile_root(profile) / "Logs" / program_name;
}

std::optional<fs::path> resolve_log_dir(std::string_view program_name) {
  auto dir = log_dir_path(get_profile(), program_name);
  if (!dir) return std::nullopt;
  // A failure ends the process here; setup_logging calls log_dir_path instead, so that it can
  // return the error.
  if (auto made = platform::create_private_directories(*dir); !made) {
    fatal_stop(fmt::format("Unable to create log dir: {}", made.error().message()));
  }
  return dir;
}

}  // namespace qx::program

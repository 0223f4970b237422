/*
 * Moves an oversized log aside under a time-stamped name, then deletes the oldest of the files so
 * named. The clean-up is reached only after a successful rename, so a start with a small log
 * deletes nothing. Because the rename precedes the listing, the file just rotated competes for one
 * of the kept places.
 */
#include "notify/log_rotation.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "platform/local_zone.h"

namespace qx::notify {
namespace fs = std::filesystem;

bool is_rotated_log_file(const fs::directory_entry& entry, std::string_view stem) {
  std::error_code ec;
  // is_regular_file follows links, so a link to a regular file has to be ruled out separately.
  if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) return false;
  std::string name = entry.path().filename().string();
  std::string prefix = std::string(stem) + ".";
  // The length check keeps prefix and suffix from sharing one dot: for stem "qx-notify" the prefix
  // has 10 characters, so a name needs 14, and "qx-notify.log" has 13.
  return name.size() >= prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".log") &&
         name != std::string(stem) + ".log";
}

Result<std::vector<std::string>, std::string> rotate_log_file(const fs::path& log_file) {
  struct stat st;
  if (::stat(log_file.c_str(), &st) != 0) return std::vector<std::string>{};
  // A file of exactly 33554432 bytes stays.
  if (static_cast<uint64_t>(st.st_size) <= kLogRotationBytes) return std::vector<std::string>{};

  fs::path dir = log_file.parent_path();
  if (dir.empty()) return Err(std::string("Failed to get log dir"));
  std::string stem = log_file.stem().string();
  if (stem.empty()) return Err(std::string("Failed to get log filename"));
  std::string stamp =
      platform::format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d_%H-%M-%S");
  fs::path rotated = dir / fmt::format("{}.{}.log", stem, stamp);
  std::error_code ec;
  fs::rename(log_file, rotated, ec);
  if (ec) {
    return Err(fmt::format("Failed to rotate log file {} to {}: {}", log_file.string(),
                           rotated.string(), ec.message()));
  }

  std::vector<std::pair<fs::file_time_type, fs::path>> candidates;
  fs::directory_iterator it(dir, ec);
  if (ec) return Err(fmt::format("Failed to list log dir {}: {}", dir.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // the rest of the listing cannot be read
    if (!is_rotated_log_file(*it, stem)) continue;
    auto mtime = it->last_write_time(ec);
    // A file whose time cannot be read is no candidate, so it is never deleted here.
    if (ec) continue;
    candidates.emplace_back(mtime, it->path());
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::reverse(candidates.begin(), candidates.end());

  std::vector<std::string> warnings;
  // The list is newest first: of seven candidates, indexes 5 and 6 are deleted.
  for (size_t i = kRotatedLogsKept; i < candidates.size(); ++i) {
    if (!fs::remove(candidates[i].second, ec) && ec) {
      warnings.push_back(fmt::format("Failed to delete old log file {}: {}",
                                     candidates[i].second.string(), ec.message()));
    }
  }
  return warnings;
}

}  // namespace qx::notify

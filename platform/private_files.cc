#include "platform/private_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

namespace qx::platform {
namespace {

std::error_code os_error(int err) { return std::error_code(err, std::generic_category()); }

// Whether `path` names a folder (following links, as the paths beneath it do); errno otherwise,
// ENOTDIR for something else.
Result<void, int> check_folder(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err(errno);
  if (!S_ISDIR(st.st_mode)) return Err(ENOTDIR);
  return {};
}

}  // namespace

Result<void, std::error_code> create_private_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), kPrivateFolderMode) != 0) return Err(os_error(errno));
  return {};
}

Result<void, std::error_code> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return Err(std::make_error_code(std::errc::invalid_argument));
  // The missing folders, deepest first, up to the first one that exists.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path at = dir.has_filename() ? dir : dir.parent_path();
  for (;;) {
    auto present = check_folder(at);
    if (present) break;
    if (present.error() != ENOENT) return Err(os_error(present.error()));
    missing.push_back(at);
    std::filesystem::path parent = at.parent_path();
    if (parent.empty() || parent == at) break;
    at = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto made = create_private_directory(*it);
    if (made) continue;
    // Another process may have made it meanwhile: a folder is as good as one made here.
    if (made.error() != std::errc::file_exists) return made;
    if (!check_folder(*it)) return Err(os_error(ENOTDIR));
  }
  return {};
}

Result<UniqueFd, int> open_private_file(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(errno);
  return UniqueFd(fd);
}

Result<bool, int> create_private_file_if_missing(const std::filesystem::path& path) {
  auto fd = open_private_file(path, O_WRONLY | O_CREAT | O_EXCL);
  if (fd) return true;
  if (fd.error() == EEXIST) return false;
  return Err(fd.error());
}

}  // namespace qx::platform

#include "platform/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace qx::platform {

namespace {

// The kernel gives EAGAIN when a rename elsewhere raced a ".." of the walk; the walk is redone.
constexpr int kRaceRetries = 8;

// The path the kernel holds for an open descriptor; the errno on failure.
Result<std::string, int> descriptor_path(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string out(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
    if (n < 0) return Err(errno);
    if (static_cast<size_t>(n) < out.size()) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

bool lies_beneath(std::string_view path, std::string_view folder) {
  if (folder == "/") return path.starts_with('/');
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// The fallback: the canonical path of the target must lie beneath the folder's, and the file
// opened must be the one that was checked (a link swapped in between is refused).
Result<UniqueFd, int> open_by_canonical_prefix(int dir_fd, const std::string& relative, int flags) {
  if (relative.starts_with('/')) return Err(EXDEV);
  auto folder = descriptor_path(dir_fd);
  if (!folder) return Err(folder.error());
  std::string joined = *folder + "/" + relative;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(joined.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return Err(errno);
  std::string target(resolved.get());
  if (!lies_beneath(target, *folder)) return Err(EXDEV);
  UniqueFd fd(::open(target.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Err(errno);
  auto opened = descriptor_path(fd.get());
  if (!opened) return Err(opened.error());
  if (*opened != target) return Err(EXDEV);
  return fd;
}

// openat2 confined beneath the folder; nothing when the kernel lacks it or refuses it.
std::optional<Result<UniqueFd, int>> open_by_kernel(int dir_fd, const std::string& relative,
                                                    int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return Result<UniqueFd, int>(UniqueFd(static_cast<int>(fd)));
    int err = errno;
    if (err == ENOSYS || err == EPERM) return std::nullopt;
    if ((err == EAGAIN || err == EINTR) && attempt < kRaceRetries) continue;
    return Result<UniqueFd, int>(Err(err));
  }
}

}  // namespace

Result<UniqueFd, int> open_beneath(int dir_fd, std::string_view relative, int flags,
                                   Confinement confinement) {
  if (relative.empty()) return Err(ENOENT);
  if (relative.find('\0') != std::string_view::npos) return Err(EINVAL);
  std::string path(relative);
  if (confinement == Confinement::kKernel) {
    if (auto opened = open_by_kernel(dir_fd, path, flags)) return std::move(*opened);
  }
  return open_by_canonical_prefix(dir_fd, path, flags);
}

Result<UniqueFd, int> open_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Err(errno);
  return fd;
}

}  // namespace qx::platform

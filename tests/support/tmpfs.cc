/*
 * Mounts a tmpfs in the constructor, keeps the outcome for the caller, and unmounts only what it
 * mounted.
 */
#include "tests/support/tmpfs.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace qx::testing {

Tmpfs::Tmpfs(const std::filesystem::path& where, const std::string& size) : where_(where) {
  std::filesystem::create_directories(where);
  mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  if (!mounted_) error_ = std::strerror(errno);
}

Tmpfs::~Tmpfs() {
  // MNT_DETACH lets the unmount succeed while files are still open there.
  if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
}

bool Tmpfs::resize(const std::string& size) {
  // A remount changes the limit and keeps the files.
  return ::mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
}

}  // namespace qx::testing

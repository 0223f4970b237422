/*
 * Renames in one system call, the kernel checking the target and moving the entry in a single
 * step; between two file systems it fails with EXDEV.
 */
#include "platform/rename.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

namespace qx::platform {

Result<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return Err(std::error_code(errno, std::generic_category()));
  }
  return {};
}

}  // namespace qx::platform

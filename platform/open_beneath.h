// Opening a file by a path relative to an open folder, confined to that folder whatever the path
// says: an absolute path, a ".." or a symbolic link that would lead outside it is refused, while
// links that stay beneath it are followed. The kernel's openat2 with RESOLVE_BENEATH does the
// confinement; where it is missing (ENOSYS) or a sandbox refuses it (EPERM), the file's canonical
// path is checked to lie beneath the folder's instead. Thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace qx::platform {

// How the confinement is done: kKernel falls back to kCanonicalPrefix by itself where the kernel
// cannot; kCanonicalPrefix goes there at once (so that tests reach it on any kernel).
enum class Confinement { kKernel, kCanonicalPrefix };

// Opens `relative` beneath the folder `dir_fd` (a descriptor of a folder, O_PATH ones included)
// with the open flags `flags` (O_CLOEXEC is always added; O_CREAT is not supported). Error: the
// errno, EXDEV when the path leads outside the folder, ENOENT when nothing is there or the path
// is empty, EINVAL when it holds a NUL byte, ELOOP for a /proc magic link; others as open(2)
// gives them.
Result<UniqueFd, int> open_beneath(int dir_fd, std::string_view relative, int flags,
                                   Confinement confinement = Confinement::kKernel);

// A descriptor of `folder` (following links) for open_beneath; the errno on failure (ENOTDIR
// when it is not a folder).
Result<UniqueFd, int> open_folder(const std::filesystem::path& folder);

}  // namespace qx::platform

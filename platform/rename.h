// A rename that never replaces: the target name must not exist (renameat2 with
// RENAME_NOREPLACE), so two processes moving the same file cannot overwrite each other's.
#pragma once

#include <filesystem>
#include <system_error>

#include "platform/result.h"

namespace qx::platform {

// Moves `from` to `to` when `to` does not exist; the error is the system's (EEXIST when it
// does, ENOENT when `from` is gone).
Result<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                const std::filesystem::path& to);

}  // namespace qx::platform

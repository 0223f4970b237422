// Rotation of the notifier's log file at start: a file past 32 MiB is renamed with a local
// time stamp, and of the rotated files beside it the five newest are kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace qx::notify {

inline constexpr uint64_t kLogRotationBytes = 32 * 1024 * 1024;  // rotated when larger
inline constexpr size_t kRotatedLogsKept = 5;

// True for a regular file named `stem` "." … ".log" other than `stem` ".log".
bool is_rotated_log_file(const std::filesystem::directory_entry& entry, std::string_view stem);

// Renames `log_file` to "{stem}.{local %Y-%m-%d_%H-%M-%S}.log" when it is larger than the
// threshold (a missing or unreadable file is left alone), then deletes the rotated files beyond
// the five newest by modification time. Returns the warnings of deletions that failed (the
// clean-up goes on past them) for the caller to log once logging is up; an error when the
// rename or the listing fails.
Result<std::vector<std::string>, std::string> rotate_log_file(
    const std::filesystem::path& log_file);

}  // namespace qx::notify

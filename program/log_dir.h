// The log folder of a program: {Local}/{profile root}/Logs/{program}. Log folders are never
// migrated. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace qx::program {

// {Local}/{profile root of get_profile()}/Logs/{program name}, created (a failure is a fatal
// stop, "Unable to create log dir: {error}"); nothing without {Local}.
std::optional<std::filesystem::path> resolve_log_dir(std::string_view program_name);
// {Local}/{profile root of `profile`}/Logs/{program name} without creating it; nothing without
// {Local}.
std::optional<std::filesystem::path> log_dir_path(std::string_view profile,
                                                  std::string_view program_name);

}  // namespace qx::program

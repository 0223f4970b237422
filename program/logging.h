// The logging of the server and the sync program: records of the facade (platform/log.h) go to
// the console (standard output, level names coloured when it is a terminal) and to a new file in
// the program's log folder, one line "[{time}][{level}][{target}]: {message}" each. The level
// comes from LOG_LEVEL, else --verbose or the testing profile; records of the web framework are
// held to warnings unless the level is debug or lower. Installed once per process (process-wide
// by nature); also installs the hook through which fatal stops become log records.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "platform/result.h"

namespace qx::program {

// The web framework's root target; it and every target below it ("qx_http::...") are the
// framework's own records.
inline constexpr std::string_view kWebFrameworkTarget = "qx_http";
bool is_framework_target(std::string_view target);

// Info, or Debug with `verbose` or the profile "testing"; a LOG_LEVEL of error, warn, info, debug
// or trace (any letter case) wins over both.
log::Level choose_level(std::string_view profile, bool verbose);

// The record line, its line feed included; with `colour` the level is wrapped in ANSI codes
// (31 ERROR, 33 WARN, 32 INFO, 37 DEBUG and TRACE).
std::string format_record_line(const log::Record& record,
                               std::chrono::system_clock::time_point when, bool colour);

// "{program}_%Y-%m-%dT%H-%M-%S%z.log" of the local time `start`, or
// "{program}-testing_..." in the legacy testing layout.
std::string log_file_name(std::string_view program, bool legacy_testing_names,
                          std::chrono::system_clock::time_point start);

struct LoggingError {
  std::string message;
};

// Starts logging for the program in log_dir_path(get_profile(), program_name), creating the
// folder. Fails, installing nothing, with "Unable to get log dir to store logs in" (no {Local}),
// "Unable to create folder for logs: {error}", the reason the log file cannot be opened, or "a
// logger is already installed". Returns the log file's path.
Result<std::filesystem::path, LoggingError> setup_logging(std::string_view program_name,
                                                          std::string_view profile, bool verbose);

namespace detail {
// Removes what setup_logging installed. Tests only.
void shutdown_logging_for_tests();
}  // namespace detail

}  // namespace qx::program

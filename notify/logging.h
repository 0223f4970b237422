// The notifier's logging: every record as one line "[{time} {level} {target}] {message}" (local
// time "%Y-%m-%d %H:%M:%S") on standard error and in
// $XDG_DATA_HOME/quorvix/Logs/qx-notify/qx-notify.log, one threshold for every target (info,
// debug when verbose). Installed once per process, before anything logs.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "platform/log_output.h"
#include "platform/result.h"

namespace qx::notify {

// The target of every record the notifier writes.
inline constexpr std::string_view kNotifyTarget = "qx_notify";

// Appends the record's line, line feed included, stamped with `time` in local time.
void format_log_line(const log::Record& record, std::chrono::system_clock::time_point time,
                     std::string& out);

// The log folder: <local data>/quorvix/Logs/qx-notify; "Failed to get local data dir" when
// there is no local data folder.
Result<std::filesystem::path, std::string> log_dir();

struct Logging {
  std::filesystem::path log_file;
  std::unique_ptr<log::Outputs> outputs;  // kept by main for the life of the process
};

// Creates the log folder, rotates the log file, opens it for appending and installs the
// standard error and file outputs; logs the rotation's warnings and "Logging initialized (log
// file: {})". Errors end the program before anything is logged.
Result<Logging, std::string> setup_logging(bool verbose);

}  // namespace qx::notify

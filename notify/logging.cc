/*
 * Formats log records and brings logging up in a fixed order: folder, rotation, outputs, level,
 * first records. Rotation has to precede the install, because a rename under an open file would
 * leave the output writing to the renamed one. Its warnings wait in a list until the outputs can
 * take them. Console and file share one format callback, which wraps format_log_line.
 */
#include "notify/logging.h"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "notify/log_rotation.h"
#include "platform/local_zone.h"
#include "platform/private_files.h"
#include "program/log_dir.h"
#include "program/profile.h"

namespace qx::notify {
namespace {

constexpr std::string_view kLoggingTarget = "qx_notify::logging";

// The local time text of one second, kept while records arrive within it.
struct SecondStamp {
  std::chrono::sys_seconds second{};
  std::string text;
};

}  // namespace

void format_log_line(const log::Record& record, std::chrono::system_clock::time_point time,
                     std::string& out) {
  // One stamp per thread, so formatting needs no lock and a burst of records within a second
  // converts the local time once.
  thread_local SecondStamp stamp;
  auto second = std::chrono::floor<std::chrono::seconds>(time);
  // The empty test covers a thread's first record: the default second is the epoch, and a record
  // from that second would otherwise print no time.
  if (stamp.text.empty() || second != stamp.second) {
    stamp.second = second;
    stamp.text = platform::format_local_time(time, "%Y-%m-%d %H:%M:%S");
  }
  // Appends without clearing, so `out` keeps what the caller already put there.
  out += '[';
  out += stamp.text;
  out += ' ';
  out += log::level_name(record.level);
  out += ' ';
  out += record.target;
  out += "] ";
  out += record.message;
  out += '\n';
}

Result<std::filesystem::path, std::string> log_dir() {
  // The notifier keeps no profile: its logs live under the default profile's root.
  auto dir = program::log_dir_path(program::kDefaultProfile, "qx-notify");
  if (!dir) return Err(std::string("Failed to get local data dir"));
  return std::move(*dir);
}

Result<Logging, std::string> setup_logging(bool verbose) {
  auto dir = log_dir();
  if (!dir) return Err(dir.error());
  if (auto made = platform::create_private_directories(*dir); !made) {
    return Err(
        fmt::format("Failed to create log dir {}: {}", dir->string(), made.error().message()));
  }
  auto log_file = *dir / "qx-notify.log";
  auto rotated = rotate_log_file(log_file);
  if (!rotated) return Err(rotated.error());
  log::OutputOptions options;
  options.console = log::ConsoleStream::kStderr;
  options.file = log_file;
  options.format = [](const log::Record& record, std::chrono::system_clock::time_point when,
                      bool /*colour: the notifier's lines have none*/) {
    std::string line;
    format_log_line(record, when, line);
    return line;
  };
  auto outputs = log::Outputs::install(std::move(options));
  if (!outputs) return Err(fmt::format("Failed to initialize logger: {}", outputs.error()));
  log::set_level(verbose ? log::Level::kDebug : log::Level::kInfo);
  for (const auto& warning : *rotated) log::warn(kLoggingTarget, "{}", warning);
  log::info(kLoggingTarget, "Logging initialized (log file: {})", log_file.string());
  // The path is moved only here, since the record above still prints it; the options received
  // their own copy.
  return Logging{std::move(log_file), std::move(*outputs)};
}

}  // namespace qx::notify

#include "notify/logging.h"

#include <fmt/format.h>
#include <stdio.h>

#include <mutex>
#include <system_error>

#include "notify/log_rotation.h"
#include "platform/known_folders.h"
#include "platform/local_zone.h"

namespace qx::notify {
namespace {

constexpr std::string_view kTarget = "qx_notify::logging";

// The local time text of one second, kept while records arrive within it.
struct SecondStamp {
  std::chrono::sys_seconds second{};
  std::string text;
};

}  // namespace

void format_log_line(const log::Record& record, std::chrono::system_clock::time_point time,
                     std::string& out) {
  thread_local SecondStamp stamp;
  auto second = std::chrono::floor<std::chrono::seconds>(time);
  if (stamp.text.empty() || second != stamp.second) {
    stamp.second = second;
    stamp.text = platform::format_local_time(time, "%Y-%m-%d %H:%M:%S");
  }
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
  auto base = platform::local_data_dir();
  if (!base) return Err(std::string("Failed to get local data dir"));
  return *base / "quorvix" / "Logs" / "qx-notify";
}

Result<std::filesystem::path, std::string> setup_logging(bool verbose) {
  auto dir = log_dir();
  if (!dir) return Err(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) {
    return Err(fmt::format("Failed to create log dir {}: {}", dir->string(), ec.message()));
  }
  auto log_file = *dir / "qx-notify.log";
  auto rotated = rotate_log_file(log_file);
  if (!rotated) return Err(rotated.error());
  FILE* file = ::fopen(log_file.c_str(), "ae");
  if (file == nullptr) {
    return Err(fmt::format("Failed to open log file {}: {}", log_file.string(),
                           std::generic_category().message(errno)));
  }
  log::set_level(verbose ? log::Level::kDebug : log::Level::kInfo);
  // The facade calls sinks one record at a time under its lock, so lines never interleave.
  log::add_sink([file](const log::Record& record) {
    thread_local std::string line;
    line.clear();
    format_log_line(record, std::chrono::system_clock::now(), line);
    ::fwrite(line.data(), 1, line.size(), stderr);
    ::fwrite(line.data(), 1, line.size(), file);
    ::fflush(file);
  });
  for (const auto& warning : *rotated) log::warn(kTarget, "{}", warning);
  log::info(kTarget, "Logging initialized (log file: {})", log_file.string());
  return log_file;
}

}  // namespace qx::notify

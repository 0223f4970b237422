/*
 * Starts, extends and combines the records of sync passes; warnings are logged when add_warnings
 * takes them in, and merging only moves them.
 */
#include "sync/engine/report.h"

#include <chrono>

#include "platform/log.h"

namespace qx::sync::engine {

std::string_view mode_text(SyncMode mode) {
  switch (mode) {
    case SyncMode::kPush:
      return "push";
    case SyncMode::kPull:
      return "pull";
    case SyncMode::kBoth:
      break;
  }
  return "both";
}

SyncReport SyncReport::begin(SyncMode mode, models::Instant now) {
  SyncReport r;
  r.started = now;
  r.finished = now;
  r.mode = mode;
  return r;
}

models::Instant now_utc() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return models::Instant::from_unix_nanos(static_cast<int64_t>(ns));
}

void add_warnings(SyncReport& report, std::vector<std::string> lines) {
  for (auto& line : lines) {
    // Logged before the move below empties the line; it is passed as an argument, so braces in it
    // are not read as format fields.
    log::warn(kReportTarget, "{}", line);
    report.warnings.push_back(std::move(line));
  }
}

void merge_reports(SyncReport& target, SyncReport source) {
  if (source.started < target.started) target.started = source.started;
  if (!(source.finished < target.finished)) target.finished = source.finished;
  // Push merged with pull gives both, and both stays both whatever is merged into it.
  if (source.mode != target.mode) target.mode = SyncMode::kBoth;
  for (auto& p : source.peers) target.peers.push_back(std::move(p));
  for (auto& b : source.pushed) target.pushed.push_back(std::move(b));
  // Not sent through add_warnings, which would log the lines again.
  for (auto& w : source.warnings) target.warnings.push_back(std::move(w));
}

}  // namespace qx::sync::engine

// The record of one sync pass (or of several merged into one), its file form, and the save of
// the last-sync report through an atomic replacement. Value types; the save logs with the
// target qx_sync::report and never fails to its caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "models/instant.h"
#include "platform/result.h"

namespace qx::sync {

inline constexpr std::string_view kReportTarget = "qx_sync::report";

// The direction of one pass.
enum class SyncMode { kPush, kPull, kBoth };
std::string_view mode_text(SyncMode mode);  // "push", "pull", "both"

struct BucketReport {
  std::string bucket_id;  // the destination bucket
  int64_t events_new = 0;
  std::optional<models::Instant> resumed_at;  // none: copied from the beginning
  friend bool operator==(const BucketReport&, const BucketReport&) = default;
};

struct PeerOutcome {
  struct Imported {
    friend bool operator==(const Imported&, const Imported&) = default;
  };
  struct Skipped {
    std::string reason;
    friend bool operator==(const Skipped&, const Skipped&) = default;
  };
  struct Failed {
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Imported, Skipped, Failed> value;
  friend bool operator==(const PeerOutcome&, const PeerOutcome&) = default;
};

struct PeerReport {
  std::string device_id;
  std::string hostname;
  std::filesystem::path path;
  PeerOutcome outcome;
  std::vector<BucketReport> buckets;  // empty unless imported
};

struct SyncReport {
  models::Instant started;
  models::Instant finished;
  SyncMode mode = SyncMode::kBoth;
  std::vector<PeerReport> peers;
  std::vector<BucketReport> pushed;
  std::vector<std::string> warnings;

  // Both times `now`, empty lists.
  static SyncReport begin(SyncMode mode, models::Instant now);
};

// The current time as an instant.
models::Instant now_utc();

// Logs each line at warning level and appends it to the warnings, in order.
void add_warnings(SyncReport& report, std::vector<std::string> lines);

// Keeps the earlier start and the later finish, becomes "both" when the modes differ, and
// appends the other report's peers, pushed buckets and warnings.
void merge_reports(SyncReport& target, SyncReport source);

// The file form: pretty JSON (two-space indent), members in their fixed order, no final
// newline. Fails when a peer path is not valid UTF-8.
Result<std::string, std::string> report_file_text(const SyncReport& report);

// $QX_SYNC_LAST_REPORT when set and not empty, else the report file in the process profile's
// server folder; "Could not get data dir" when there is no data folder.
Result<std::filesystem::path, std::string> last_report_path();

// Writes the report as the last-sync report (folders created, file replaced atomically; the
// temporary file is removed on any failure). Failures are logged as "Failed to persist last
// sync report: {}" and not returned.
void save_last_report(const SyncReport& report);

// Reads a report file's text: members in any order, unknown ones skipped, `warnings` optional;
// or the array form. Errors are the JSON reader's messages with their position.
Result<SyncReport, std::string> parse_report_text(std::string_view text);
// The stored report; nothing when no file is there. Errors: the path's, the read's, the parse's.
Result<std::optional<SyncReport>, std::string> load_last_report();

// Append "pull from {host} failed: {error}" and "push failed: {error}" (not logged).
void add_pull_failure(SyncReport& report, std::string_view host, std::string_view error);
void add_push_failure(SyncReport& report, std::string_view error);

// The one-line summary of the pass by its mode, then "; " and the warnings joined by "; ".
std::string summary_line(const SyncReport& report);
// The "Last pass" block of `status`, every line ended by a line feed.
std::string render_last_pass(const SyncReport& report);

}  // namespace qx::sync

// The record of one sync pass (or of several merged into one), which the pass fills: value
// types, the merge of two records and the warnings, which are logged with the target
// qx_sync::report as they are added.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "models/instant.h"

namespace qx::sync::engine {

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

}  // namespace qx::sync::engine

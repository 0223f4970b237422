// `dedupe`: removes exact duplicates (timestamp, duration, data) from the buckets pulled from
// peers (ids holding "-synced-from-"), keeping the lowest id of each group. Works through the
// local server only: the events are read in pages newest first, so that all events of one
// start time share a page, and duplicates are deleted one request each. Results go to `out`,
// progress to the log (target qx_sync::dedupe).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sync/engine/access_method.h"

namespace qx::sync {

inline constexpr std::string_view kDedupeTarget = "qx_sync::dedupe";

// The identity of an event here: start and duration in nanoseconds (0 when out of range),
// data as compact JSON with sorted keys.
struct DedupeKey {
  int64_t timestamp = 0;
  int64_t duration = 0;
  std::string data;
  friend bool operator==(const DedupeKey&, const DedupeKey&) = default;
};
DedupeKey dedupe_key(const models::Event& event);

struct BucketDedupe {
  std::string bucket_id;
  uint64_t events = 0;
  std::vector<int64_t> duplicates;  // page by page, ascending within a page
};

// Reads one bucket in pages and finds its duplicates. An event of a later page whose end
// equals the page's end bound may have been cut there by the server: its key is taken from
// the whole stored event.
engine::TextResult<BucketDedupe> find_duplicates(engine::AccessMethod& server,
                                                 const std::string& bucket_id);

// The command. Without --dry-run and --bucket it refuses before reading any event.
engine::TextResult<void> run_dedupe(engine::AccessMethod& server,
                                    const std::optional<std::vector<std::string>>& buckets,
                                    bool dry_run, std::ostream& out);

}  // namespace qx::sync

// Bucket synchronisation: copies the selected buckets of one side into the other, resuming
// where the destination stops, repairing edits in the seven days before, and writing the new
// events whole and oldest first so that a stopped copy leaves a prefix that the next pass
// continues; events that overlap where it resumes are matched by identity (boundary.h).
// Called from one thread; a bucket copy reads its next page, or stores its last chunk, on a
// helper thread meanwhile, never using a side from two threads at once. Logs with the target
// qx_sync::sync.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/request.h"
#include "models/bucket.h"
#include "models/instant.h"
#include "platform/result.h"
#include "sync/engine/access_method.h"
#include "sync/engine/report.h"

namespace qx::sync::engine {

class DeviceFolders;

inline constexpr std::string_view kSyncTarget = "qx_sync::sync";

// What one pass covers.
struct SyncScope {
  std::filesystem::path path;                       // the sync folder, or one host folder in it
  std::optional<std::filesystem::path> sync_db;     // a single database
  std::optional<std::vector<std::string>> buckets;  // bucket ids; "*" means all
  std::optional<models::Instant> start_date;        // where an empty destination starts
  // The whole sync folder when `path` is one host folder in it: where the folders of other
  // devices are looked up (`path` when none).
  std::optional<std::filesystem::path> sync_dir;
};

// The side the events come from, for provenance: the peer's device id on a pull.
struct SourceSide {
  bool push = false;
  // Stands in for a source bucket whose host name is "unknown" (this device's id on a push).
  std::optional<std::string> substitute_device_id;
  // The peer's device id (pull): recorded in created buckets, checked in found ones.
  std::optional<std::string> origin_device_id;
  // The folder of the peer's database, and the folders of the sync folder by device (none:
  // every device a found bucket records counts as still present), for that check.
  std::filesystem::path origin_folder;
  DeviceFolders* other_devices = nullptr;
};

struct SyncedBuckets {
  std::vector<BucketReport> buckets;  // one per bucket copied, in processing order
  std::vector<std::string> warnings;  // refusals that belong in the pass report
  // The ids of the source's buckets not imported by design (kept apart, see the warnings).
  std::vector<std::string> kept_apart;
};

// The buckets to copy: pulled copies skipped, the scope's list applied, "unknown" host names
// replaced by the substitute (an error without one). Sorted by metadata end, none first.
TextResult<std::vector<models::Bucket>> select_source_buckets(
    const datastore::BucketMap& buckets, const SyncScope& scope,
    const std::optional<std::string>& substitute_device_id);

// Copies every selected bucket of `source` into `dest`. Fails when the source cannot list its
// buckets, a bucket lacks provenance, or every attempted bucket failed ("all {} buckets
// failed; last error: {}"); a single bucket's failure is logged and the next one is tried. A
// pull keeps apart, with a warning and without failing, a bucket with the id and creation time
// of one of the destination's own (this device's history in a copy of its folder under another
// device id) and one whose destination holds the history of another device still present.
TextResult<SyncedBuckets> sync_buckets(AccessMethod& source, AccessMethod& dest,
                                       const SourceSide& side, const SyncScope& scope);

}  // namespace qx::sync::engine

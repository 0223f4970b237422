// `status --clean-legacy`: deletes re-exported buckets (ids holding "-synced-from-") from this
// device's own staging databases in the sync folder, then compacts each file with VACUUM. A
// marker row in the file's key_value table records deletions whose VACUUM has not finished yet,
// so that the next run finishes it. Only own staging files inside the sync folder are opened
// for writing, never through a symbolic link, and first-hand buckets are never deleted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sync/engine/sync_pass.h"

namespace qx::sync {

inline constexpr std::string_view kVacuumPendingKey = "qx-sync.clean-legacy.vacuum-pending";

struct PruneOutcome {
  uint64_t buckets_removed = 0;
  uint64_t events_removed = 0;
  uint64_t size_before = 0;
  uint64_t size_after = 0;
};

// "512 B", "1.5 KB", … (sizes of 1024 TB and more stay in TB).
std::string format_size(uint64_t bytes);

// The path lies in the sync folder (both normalised lexically) and reaches its file without a
// symbolic link. Errors: "{} is outside the sync dir {}", "{}: {}" (a path that does not
// resolve), "{} resolves to {} through a symlink; refusing to modify it".
engine::TextResult<void> check_staging_path(const std::filesystem::path& sync_dir,
                                            const std::filesystem::path& db);

// Whether the file holds the VACUUM-pending marker (a file without key_value holds none).
engine::TextResult<bool> vacuum_pending(const std::filesystem::path& db);

// Deletes the named buckets and their events in one transaction with the marker, then VACUUMs
// and removes the marker. The file is opened without following a link.
engine::TextResult<PruneOutcome> prune_staging_db(const std::filesystem::path& sync_dir,
                                                  const std::filesystem::path& db,
                                                  const std::vector<std::string>& buckets);

// The command's part after the status report; its lines go to `out`.
engine::TextResult<void> clean_legacy(engine::LocalServer& server, bool dry_run, std::ostream& out);

}  // namespace qx::sync

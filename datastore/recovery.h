// History recovery: merges the buckets and events of another database file (the source) into
// the database the server is about to open (the target), once per source label, skipping
// events the target already holds. Runs on the caller's thread during start-up, before the
// target's store opens; opens its own connections. The source file is only read. Log target
// qx_datastore::recovery.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "datastore/error.h"

namespace qx::datastore {

// The key_value row "windows_recovery:<label>" marks a source as merged.
inline constexpr std::string_view kRecoveryMarkerPrefix = "windows_recovery:";

struct RecoveryCounts {
  uint64_t buckets_created = 0;
  uint64_t events_inserted = 0;
  uint64_t duplicates_skipped = 0;
  friend bool operator==(const RecoveryCounts&, const RecoveryCounts&) = default;
};

// Backs the target up to `backup` (a new file), then merges the source into the target in one
// write transaction and writes the marker. Zero counts when the marker is already there (no
// backup then), or, after a warning, when the source cannot be inspected or holds unreadable
// events (no marker: the next call tries again). Errors (InternalError): "Database recovery
// failed: {}" when the target cannot be opened, the backup's error, or the failing step's text
// (SQLite's text or a store error's debug form); the target then keeps nothing of the attempt.
StoreResult<RecoveryCounts> recover_history(const std::filesystem::path& target,
                                            const std::filesystem::path& source,
                                            const std::filesystem::path& backup,
                                            std::string_view label);

}  // namespace qx::datastore

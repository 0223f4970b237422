// The stores of a pass on database files: this device's staging database (moved from its
// legacy name when needed) and a peer's database, read-only. Logs with the target
// qx_sync::sync.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "datastore/datastore.h"
#include "platform/result.h"

namespace qx::sync::engine {

// A store on {base}/{device_id}/sync.db, folders created. A lone legacy test.db is first
// checkpointed into itself and moved there (never over an existing file); with both a
// test.db-wal and a sync.db-wal nothing is moved and the open fails. A damaged sync.db is set
// aside beside itself (set_aside_if_damaged) and a fresh one created in its place.
Result<datastore::Datastore, std::string> open_staging_db(const std::filesystem::path& base,
                                                          const std::string& device_id);

// The text of the store's OldDbVersion error: a schema the store does not read.
struct IncompatiblePeer {
  std::string message;
};
using PeerDbOpen = std::variant<datastore::Datastore, IncompatiblePeer>;

// A peer's database opened read-only after SQLite's quick check of the whole file and the
// version check. Errors: "Sync database path is not valid UTF-8: {}", "Failed to open remote
// db {}: {}" (with "quick_check reported: {first line}" when the check finds damage).
Result<PeerDbOpen, std::string> open_peer_db(const std::filesystem::path& path);

}  // namespace qx::sync::engine

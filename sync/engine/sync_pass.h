// One sync pass: pulls every selected peer database of the scope folder into the local server
// and pushes the server's own buckets into this device's staging database, filling a report.
// Every store the pass opens is closed before it returns, on every path. Logs with the target
// qx_sync::sync; saves nothing (a failed pass hands its report to the caller).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "models/bucket.h"
#include "platform/result.h"
#include "sync/engine/access_method.h"
#include "sync/engine/peer_discovery.h"
#include "sync/engine/report.h"
#include "sync/engine/sync.h"

namespace qx::sync::engine {

// The local server's side of a pass: its buckets and events, its info (whose device_id names
// this device), a wait until it answers, and the host name the client keeps.
class LocalServer : public AccessMethod {
 public:
  virtual TextResult<models::Info> get_info() = 0;
  virtual TextResult<void> wait_for_server() = 0;
  virtual std::string hostname() const = 0;
};

// The peer databases of a pass over `scope_path`: without `sync_db`, the 3-level ones minus
// this device's folder and the 2-level ones, one per device; with it, the 2-level ones under it.
Result<PickedRemotes, std::error_code> discover_peers(
    const std::filesystem::path& scope_path, const std::string& own_device_id,
    const std::optional<std::filesystem::path>& sync_db);

// A pass that failed: its error, and the report of what it did when it got as far as the peers
// or the push.
struct PassFailure {
  std::string message;
  std::optional<SyncReport> report;
};

// Runs one pass. Errors: the server's info, an invalid device id, the staging database, the
// discovery, "all {} discovered peers failed to open; last error: {}", "all {} peers failed;
// last error: {}", or a failed push (the last three with the report, finished now).
Result<SyncReport, PassFailure> run_sync_pass(LocalServer& server, const SyncScope& scope,
                                              SyncMode mode);

}  // namespace qx::sync::engine

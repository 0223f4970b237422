// The entry points of the sync program's front around a pass: one pass that saves the report of
// its failure, the push into the host folder, the pulls of one database, one host and all
// peers, and the listing of every side's buckets. Log with the target qx_sync::sync_wrapper
// (listing: qx_sync::sync).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/result.h"
#include "sync/engine/access_method.h"
#include "sync/engine/report.h"
#include "sync/engine/sync_pass.h"

namespace qx::sync {

inline constexpr std::string_view kEntryPointsTarget = "qx_sync::sync_wrapper";

// One pass (run_sync_pass); a pass that fails with a report saves it as the last report first.
engine::TextResult<engine::SyncReport> run_pass(engine::LocalServer& server,
                                                const engine::SyncScope& scope,
                                                engine::SyncMode mode);

// A push pass into {sync folder}/{hostname}. Errors: "Could not get sync dir", the pass's.
engine::TextResult<engine::SyncReport> push_local(engine::LocalServer& server);
// A pull pass over {sync folder}/{hostname} limited to `db`, after waiting for the server.
engine::TextResult<engine::SyncReport> pull_db(engine::LocalServer& server,
                                               const std::string& hostname,
                                               const std::filesystem::path& db);
// A pull of the best database of one host folder. Errors: the folder's I/O error, "No db found
// in sync folder {}", the pass's.
engine::TextResult<engine::SyncReport> pull_from_host(const std::string& hostname,
                                                      engine::LocalServer& server);
// One pull per 3-level database of the sync folder, merged into one report; "all {} peers
// failed; last error: {}" (saved) when every one failed.
engine::TextResult<engine::SyncReport> pull_all(engine::LocalServer& server);

// Logs the buckets (and, at info level, their event counts) of one side.
engine::TextResult<void> print_buckets(engine::AccessMethod& side);
// The paths of the databases find_remotes selects.
Result<std::vector<std::filesystem::path>, std::error_code> find_remote_paths(
    const std::filesystem::path& base, const std::string& own_device_id,
    const std::optional<std::filesystem::path>& filter);
// The `list` command: the server's, the staging database's and each 2-level peer's buckets.
engine::TextResult<void> list_buckets(engine::LocalServer& server);

}  // namespace qx::sync

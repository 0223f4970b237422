// The daemon: one sync pass, its summary and saved report, then a wait of 300 s that Ctrl-C
// (SIGINT, SIGTERM) ends at once, again and again until Ctrl-C or the first failed pass. A
// pass under way is never interrupted. Also the check of a --sync-db path. Logs with the
// target qx_sync.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/channel.h"
#include "platform/result.h"
#include "sync/cli.h"
#include "sync/engine/sync.h"
#include "sync/engine/sync_pass.h"

namespace qx::sync {

inline constexpr std::chrono::seconds kDaemonWait{300};

// An empty signal on the daemon's channel.
struct Shutdown {};

// The daemon's mode: --mode when given (the config file is then not touched), else from the
// created-when-missing config file (pull = true: both, else push).
engine::TextResult<engine::SyncMode> choose_daemon_mode(
    const std::optional<engine::SyncMode>& explicit_mode);

// Logs "Using sync db: {}", then checks that the path is absolute ("Sync db path must be
// absolute") and, both paths normalised lexically first, inside the sync folder component by
// component ("Sync db path must be in sync directory"), so that ".." cannot leave it. The
// normal form is the result.
engine::TextResult<std::filesystem::path> check_sync_db(const std::filesystem::path& sync_dir,
                                                        const std::string& sync_db);

// The scope of every pass of the daemon and of an advanced sync: the sync folder, and the
// checked sync db. Errors: resolve_sync_dir's, check_sync_db's.
engine::TextResult<engine::SyncScope> build_scope(const PassOptions& pass);

// The loop: passes until a signal arrives on `shutdown` (or it closes) during a wait of `wait`.
engine::TextResult<void> run_daemon_loop(engine::LocalServer& server,
                                         const engine::SyncScope& scope, engine::SyncMode mode,
                                         Channel<Shutdown>& shutdown,
                                         std::chrono::nanoseconds wait);

// Installs the Ctrl-C watcher (the signals must already be blocked), builds the scope and runs
// the loop with the 300 s wait.
engine::TextResult<void> run_daemon(engine::LocalServer& server, const PassOptions& pass,
                                    engine::SyncMode mode);

}  // namespace qx::sync

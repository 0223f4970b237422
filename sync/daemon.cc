/*
 * Runs sync passes against the local server, pausing between them, until a shutdown signal or a
 * failed pass ends the run. run_daemon ties the signal watcher to a channel, builds one scope from
 * the options and gives both to the loop, which reuses that scope for each pass. The mode is
 * settled separately and handed in by the caller. Failures travel up as texts.
 */
#include "sync/daemon.h"

#include "platform/log.h"
#include "platform/termination_signals.h"
#include "sync/engine/paths.h"
#include "sync/engine/peer_discovery.h"
#include "sync/pass_entry_points.h"
#include "sync/report_file.h"
#include "sync/report_text.h"
#include "sync/sync_config.h"

namespace qx::sync {

using engine::SyncMode;
using engine::SyncScope;
using engine::TextResult;

namespace fs = std::filesystem;

TextResult<SyncMode> choose_daemon_mode(const std::optional<SyncMode>& explicit_mode) {
  if (explicit_mode) {
    log::info(kFrontTarget, "qx-sync: explicit --mode {} overrides config",
              engine::mode_text(*explicit_mode));
    return *explicit_mode;
  }
  // The folder has to exist before the config file can be created in it. A failure of either step
  // is returned; no mode is assumed in its place.
  auto folder = ensure_sync_config_dir();
  if (!folder) return Err(folder.error());
  auto config = ensure_sync_config(*folder);
  if (!config) return Err(config.error());
  SyncMode mode = config->pull ? SyncMode::kBoth : SyncMode::kPush;
  log::info(kFrontTarget, "qx-sync config: {} (pull={}) -> daemon mode: {}", config->path.string(),
            config->pull ? "true" : "false", engine::mode_text(mode));
  return mode;
}

TextResult<fs::path> check_sync_db(const fs::path& sync_dir, const std::string& sync_db) {
  log::info(kFrontTarget, "Using sync db: {}", sync_db);
  fs::path db(sync_db);
  if (!db.is_absolute()) return Err(std::string("Sync db path must be absolute"));
  fs::path checked = engine::normal_path(db);
  // With the sync folder /s, "/s/../x.db" becomes /x.db and is refused, while "/s/a/../b.db"
  // becomes /s/b.db and passes.
  if (!engine::path_starts_with(checked, engine::normal_path(sync_dir))) {
    return Err(std::string("Sync db path must be in sync directory"));
  }
  // The walk compares the found paths with this one component by component: it must be the
  // normal form that passed the test, or "a/../a/x.db" would pass and then match no file.
  return checked;
}

TextResult<SyncScope> build_scope(const PassOptions& pass) {
  // The folder is resolved first because the db path is checked against it.
  auto dir = engine::resolve_sync_dir();
  if (!dir) return Err(dir.error());
  SyncScope scope;
  scope.path = *dir;
  if (pass.sync_db) {
    auto db = check_sync_db(*dir, *pass.sync_db);
    if (!db) return Err(db.error());
    scope.sync_db = std::move(*db);
  }
  scope.buckets = pass.buckets;
  scope.start_date = pass.start_date;
  return scope;
}

TextResult<void> run_daemon_loop(engine::LocalServer& server, const SyncScope& scope, SyncMode mode,
                                 Channel<Shutdown>& shutdown, std::chrono::nanoseconds wait) {
  for (;;) {
    auto report = run_pass(server, scope, mode);
    if (!report) {
      log::error(kFrontTarget, "Error during sync cycle: {}", report.error());
      return Err(report.error());
    }
    log::info(kFrontTarget, "{}", summary_line(*report));
    save_last_report(*report);
    log::info(kFrontTarget, "Sync pass done, sleeping for 5 minutes");
    auto got = shutdown.receive_for(wait);
    // Only a timeout leads to another pass. The channel is looked at here and nowhere else in the
    // loop, so at least one pass runs even if the signal came before it.
    if (got.status != ReceiveStatus::kTimeout) {
      log::info(kFrontTarget, "Termination signal received, shutting down.");
      return {};
    }
  }
}

TextResult<void> run_daemon(engine::LocalServer& server, const PassOptions& pass, SyncMode mode) {
  // Declared before the watcher because the callback holds a reference to it: locals are destroyed
  // in reverse order, so the channel outlives the watcher.
  Channel<Shutdown> shutdown;
  auto watcher =
      platform::TerminationWatcher::start([&shutdown](int) { shutdown.try_send(Shutdown{}); });
  if (!watcher) return Err(watcher.error());
  auto scope = build_scope(pass);
  if (!scope) return Err(scope.error());
  return run_daemon_loop(server, *scope, mode, shutdown,
                         std::chrono::duration_cast<std::chrono::nanoseconds>(kDaemonWait));
}

}  // namespace qx::sync

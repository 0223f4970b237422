/*
 * Turns each command of the program into passes or a listing. The push and pull commands fill a
 * scope and go through run_pass, which saves the report of a failed pass and returns a successful
 * one unsaved. pull_from_host picks one file and hands it to pull_db, while pull_all calls pull_db
 * once per selected database and merges the reports. list_buckets runs no pass: it opens the
 * stores itself and sends each side through print_buckets.
 */
#include "sync/pass_entry_points.h"

#include <fmt/format.h>

#include "models/json/messages.h"
#include "platform/log.h"
#include "sync/engine/classify.h"
#include "sync/engine/paths.h"
#include "sync/engine/peer_discovery.h"
#include "sync/engine/staging.h"
#include "sync/report_file.h"

namespace qx::sync {

using engine::bracketed_list;
using engine::cannot_list;
using engine::kSyncTarget;
using engine::LocalServer;
using engine::now_utc;
using engine::quoted_path;
using engine::SyncMode;
using engine::SyncReport;
using engine::SyncScope;
using engine::TextResult;

namespace fs = std::filesystem;

namespace {

// The error keeps its old text, which callers may match; the reason goes to the log.
TextResult<fs::path> sync_dir() {
  auto dir = engine::resolve_sync_dir();
  if (!dir) {
    log::error(kEntryPointsTarget, "Could not get sync dir: {}", dir.error());
    return Err(std::string("Could not get sync dir"));
  }
  return std::move(*dir);
}

// Releases the listing's stores; nothing was written to them.
struct ListStores {
  std::vector<datastore::Datastore> stores;
  // The listing can return early after any opening, so closing sits in the destructor and covers
  // the stores gathered up to that point.
  ~ListStores() {
    for (auto& s : stores) s.close();
  }
};

}  // namespace

TextResult<SyncReport> run_pass(LocalServer& server, const SyncScope& scope, SyncMode mode) {
  auto report = engine::run_sync_pass(server, scope, mode);
  if (report) return std::move(*report);
  // A pass that stopped before the peers or the push carries no report; nothing is saved then, and
  // a report saved earlier is left as it was.
  if (report.error().report) save_last_report(*report.error().report);
  return Err(std::move(report.error().message));
}

TextResult<SyncReport> push_local(LocalServer& server) {
  auto dir = sync_dir();
  if (!dir) return Err(dir.error());
  SyncScope scope;
  scope.path = *dir / server.hostname();
  return run_pass(server, scope, SyncMode::kPush);
}

TextResult<SyncReport> pull_db(LocalServer& server, const std::string& hostname,
                               const fs::path& db) {
  // The wait comes first because the pass asks the server for its info straight away and fails if
  // that gets no answer.
  if (auto w = server.wait_for_server(); !w) return Err(w.error());
  auto dir = sync_dir();
  if (!dir) return Err(dir.error());
  SyncScope scope;
  scope.path = *dir / hostname;
  // The scope path covers one host only. The whole folder goes along so that a recorded device
  // kept under another host is still found; otherwise it would seem to have left, and the peer
  // would continue its history.
  scope.sync_dir = *dir;
  scope.sync_db = db;
  return run_pass(server, scope, SyncMode::kPull);
}

TextResult<SyncReport> pull_from_host(const std::string& hostname, LocalServer& server) {
  auto dir = sync_dir();
  if (!dir) return Err(dir.error());
  const fs::path host = *dir / hostname;
  // Listed for its error alone: the call below hands back a plain list, so a folder that cannot be
  // read is reported here with its reason and not as one without a database.
  if (auto listing = engine::list_folder(host); !listing)
    return Err(cannot_list(host, listing.error()));
  auto files = engine::list_host_db_files(host);
  if (files.size() > 1) {
    std::vector<std::string> shown;
    for (const auto& f : files) shown.push_back(quoted_path(f.path()));
    log::warn(kEntryPointsTarget,
              "More than one db found in sync folder for host, choosing best db {}",
              bracketed_list(shown));
  }
  std::vector<engine::DbCandidate> candidates;
  for (const auto& f : files) {
    std::error_code ec;
    uint64_t size = f.file_size(ec);
    // A size that cannot be read becomes 0 and the file stays a candidate, so one failed query
    // does not remove a database from the choice.
    candidates.push_back({f.path(), ec ? 0 : size});
  }
  auto best = engine::pick_best_db(candidates);
  if (!best) return Err(fmt::format("No db found in sync folder {}", quoted_path(host)));
  return pull_db(server, hostname, candidates[*best].path);
}

TextResult<SyncReport> pull_all(LocalServer& server) {
  auto dir = sync_dir();
  if (!dir) return Err(dir.error());
  auto found = engine::list_remote_dbs(*dir);
  if (!found) return Err(cannot_list(*dir, found.error()));
  // The server is not asked for its device id here, so this device's own database may be among the
  // selected; its pull finds no peer and still counts as a success below.
  engine::PickedRemotes picked = engine::pick_largest_per_device(std::move(*found));
  SyncReport report = SyncReport::begin(SyncMode::kPull, now_utc());
  // Recorded here because each pull below is limited to one database and does not report those
  // left out by this choice.
  for (const auto& s : picked.skipped) {
    report.peers.push_back(engine::PeerReport{
        s.db.device_id, s.db.hostname, s.db.path, {engine::PeerOutcome::Skipped{s.reason}}, {}});
  }
  std::vector<fs::path> chosen;
  for (const auto& db : picked.selected) chosen.push_back(db.path);
  // The whole folder is diagnosed once, here; a single pull adds no diagnosis of its own as long
  // as its database gives a peer.
  engine::add_warnings(report, engine::diagnose_pull(*dir, std::nullopt, chosen));
  // An empty choice is a success with a finished report. Returning now also keeps the test after
  // the loop, which looks only at successes, from failing with 0 attempts.
  if (picked.selected.empty()) {
    log::info(kEntryPointsTarget, "No remote databases found in {}", quoted_path(*dir));
    report.finished = now_utc();
    return report;
  }
  std::vector<std::string> shown;
  for (const auto& p : chosen) shown.push_back(models::json::debug_quote(engine::display_path(p)));
  log::info(kEntryPointsTarget, "Pulling {} remote database(s): {}", shown.size(),
            bracketed_list(shown));
  size_t attempts = 0, successes = 0;
  std::string last_error;
  for (const auto& db : picked.selected) {
    ++attempts;
    auto pulled = pull_db(server, db.hostname, db.path);
    if (pulled) {
      ++successes;
      engine::merge_reports(report, std::move(*pulled));
      continue;
    }
    log::warn(kEntryPointsTarget, "Skipping peer '{}' ({}): {}", db.hostname, quoted_path(db.path),
              pulled.error());
    last_error = pulled.error();
    // A failed pull returns only its message, so the entry is rebuilt from the discovery record.
    // Any fuller report of that pass went to run_pass's save and is not merged.
    report.peers.push_back(engine::PeerReport{
        db.device_id, db.hostname, db.path, {engine::PeerOutcome::Failed{pulled.error()}}, {}});
  }
  report.finished = now_utc();
  // One success among three databases is enough, and the two failures show in the report. When all
  // three fail, the merged report is saved after those of the single pulls, so it is the last one
  // saved.
  if (successes == 0) {
    save_last_report(report);
    return Err(fmt::format("all {} peers failed; last error: {}", attempts, last_error));
  }
  return report;
}

TextResult<void> print_buckets(engine::AccessMethod& side) {
  auto buckets = side.get_buckets();
  if (!buckets) return Err(buckets.error());
  log::info(kSyncTarget, "Buckets in {}:", side.debug());
  for (const auto& [id, bucket] : *buckets) {
    log::info(kSyncTarget, " - {}", id);
    // The count is a separate request for each bucket, so it is skipped when the log would drop
    // the line. At info level a failed count ends the listing.
    if (!log::enabled(log::Level::kInfo)) continue;
    auto count = side.get_event_count(id);
    if (!count) return Err(count.error());
    log::info(kSyncTarget, "   eventcount: {}", *count);
  }
  return {};
}

Result<std::vector<fs::path>, std::error_code> find_remote_paths(
    const fs::path& base, const std::string& own_device_id, const std::optional<fs::path>& filter) {
  auto found = engine::find_remotes(base, own_device_id, filter);
  if (!found) return Err(found.error());
  std::vector<fs::path> paths;
  // Databases the discovery set aside are left out, and their reasons are not passed on.
  for (const auto& db : found->selected) paths.push_back(db.path);
  return paths;
}

TextResult<void> list_buckets(LocalServer& server) {
  auto dir = sync_dir();
  if (!dir) return Err(dir.error());
  auto info = server.get_info();
  if (!info) return Err(info.error());
  ListStores stores;
  auto staging = engine::open_staging_db(*dir, info->device_id);
  if (!staging) return Err(staging.error());
  stores.stores.push_back(std::move(*staging));
  auto paths = find_remote_paths(*dir, info->device_id, std::nullopt);
  if (!paths) return Err(cannot_list(*dir, paths.error()));
  std::vector<std::string> shown;
  for (const auto& p : *paths) shown.push_back(quoted_path(p));
  log::info(kSyncTarget, "Found remotes: {}", bracketed_list(shown));
  for (const auto& p : *paths) {
    auto opened = engine::open_peer_db(p);
    // Every store is opened before the first bucket is logged, so an unreadable database ends the
    // command without a partial listing, where a pass would report that peer and go on. An
    // incompatible one is left out without a message.
    if (!opened) return Err(opened.error());
    if (auto* store = std::get_if<datastore::Datastore>(&*opened)) {
      stores.stores.push_back(std::move(*store));
    }
  }
  if (auto r = print_buckets(server); !r) return r;
  // The staging store was added first, so its buckets follow the server's and the peers come
  // after, in discovery order.
  for (auto& store : stores.stores) {
    engine::DatastoreAccess side(store);
    if (auto r = print_buckets(side); !r) return r;
  }
  return {};
}

}  // namespace qx::sync

/*
 * Carries one pass from start to end: checks the device id, prepares the folder or the staging
 * store, finds the peer databases, then pulls and pushes as the mode asks. Peers are opened in one
 * loop and copied in a second, so every failure to open is known before the first bucket moves. A
 * peer that fails gets an entry in the report and the next one is tried; the pass gives up on the
 * peers only when none got through. The report is filled along the way and handed over at the end,
 * as the result or inside the failure.
 */
#include "sync/engine/sync_pass.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "platform/log.h"
#include "platform/private_files.h"
#include "sync/engine/classify.h"
#include "sync/engine/origin_device.h"
#include "sync/engine/paths.h"
#include "sync/engine/staging.h"

namespace qx::sync::engine {

namespace fs = std::filesystem;

namespace {

// Keeps the discovery record beside the store, because the pull and the report still need the
// device id, the host name and the folder once the store is open.
struct OpenedPeer {
  RemoteDb db;
  datastore::Datastore store;
};

// Closes the pass's stores when it ends, whichever way: the peers in order, then the staging.
class PassStores {
 public:
  PassStores() = default;
  // The destructor closes the stores, so a copy would close them a second time. With the copy
  // operations deleted there is no implicit move either.
  PassStores(const PassStores&) = delete;
  PassStores& operator=(const PassStores&) = delete;
  ~PassStores() {
    for (auto& p : peers) p.store.close();
    if (staging) staging->close();
  }

  std::vector<OpenedPeer> peers;
  std::optional<datastore::Datastore> staging;
};

PeerReport peer_report(const RemoteDb& db, PeerOutcome outcome) {
  return PeerReport{db.device_id, db.hostname, db.path, std::move(outcome), {}};
}

// The error of a pass that ends before it has done anything to report.
tl::unexpected<PassFailure> failed(std::string error) {
  return Err(PassFailure{std::move(error), std::nullopt});
}

// The error of a pass that ends after reaching the peers or the push, with its report.
tl::unexpected<PassFailure> failed(SyncReport& report, std::string error) {
  // Moves the report out of the caller's variable, so the caller must return the result at once
  // and not use its report again.
  report.finished = now_utc();
  return Err(PassFailure{std::move(error), std::move(report)});
}

}  // namespace

Result<PickedRemotes, std::error_code> discover_peers(const fs::path& scope_path,
                                                      const std::string& own_device_id,
                                                      const std::optional<fs::path>& sync_db) {
  if (sync_db) return find_remotes(scope_path, own_device_id, sync_db);
  auto three = list_remote_dbs(scope_path);
  if (!three) return Err(three.error());
  std::vector<RemoteDb> all;
  for (auto& db : *three) {
    if (db.device_id != own_device_id) all.push_back(std::move(db));
  }
  auto two = find_remotes(scope_path, own_device_id, std::nullopt);
  if (!two) return Err(two.error());
  // Selected and skipped 2-level databases both join the pool, so the final call chooses afresh
  // among all databases of a device, whichever layout they lie in. The skip reasons of the first
  // choice are dropped here.
  for (auto& db : two->selected) all.push_back(std::move(db));
  for (auto& s : two->skipped) all.push_back(std::move(s.db));
  return pick_largest_per_device(std::move(all));
}

Result<SyncReport, PassFailure> run_sync_pass(LocalServer& server, const SyncScope& scope,
                                              SyncMode mode) {
  SyncReport report = SyncReport::begin(mode, now_utc());
  auto info = server.get_info();
  if (!info) return failed(info.error());
  const std::string device_id = info->device_id;
  // Checked before any folder is made: the id names this device's folder.
  if (auto r = check_device_id(device_id); !r) return failed(r.error());

  PassStores stores;
  // A pull opens no staging store, so it makes the scope folder itself. The other modes open the
  // store here, before any peer is touched, and its presence is what starts the push at the end.
  if (mode == SyncMode::kPull) {
    if (auto made = platform::create_private_directories(scope.path); !made) {
      return failed(
          fmt::format("cannot create {}: {}", scope.path.string(), made.error().message()));
    }
  } else {
    auto staging = open_staging_db(scope.path, device_id);
    if (!staging) return failed(staging.error());
    stores.staging.emplace(std::move(*staging));
  }

  auto picked = discover_peers(scope.path, device_id, scope.sync_db);
  if (!picked) return failed(cannot_list(scope.path, picked.error()));
  if (!picked->selected.empty()) {
    std::vector<std::string> paths;
    for (const auto& db : picked->selected) paths.push_back(quoted_path(db.path));
    log::info(kSyncTarget, "Found {} remote db files: {}", paths.size(), bracketed_list(paths));
  }

  if (mode != SyncMode::kPush) {
    std::vector<fs::path> chosen;
    for (const auto& db : picked->selected) chosen.push_back(db.path);
    // A pass limited to one database leaves the others of its folder aside by design (the
    // pull of every peer runs one such pass per database, and one over each of this device's
    // own, which finds nothing): it is diagnosed only when that database gave no peer.
    const bool own_db =
        scope.sync_db && display_path(*scope.sync_db).find(device_id) != std::string::npos;
    if (!scope.sync_db || (chosen.empty() && !own_db)) {
      add_warnings(report, diagnose_pull(scope.path, device_id, chosen));
    }
    for (const auto& s : picked->skipped) {
      report.peers.push_back(peer_report(s.db, {PeerOutcome::Skipped{s.reason}}));
    }
    size_t open_failures = 0;
    std::string last_error;
    for (const auto& db : picked->selected) {
      auto opened = open_peer_db(db.path);
      if (!opened) {
        log::warn(kSyncTarget, "Skipping unreadable peer db {}: {}", db.path.string(),
                  opened.error());
        ++open_failures;
        last_error = opened.error();
        report.peers.push_back(peer_report(db, {PeerOutcome::Failed{opened.error()}}));
      } else if (auto* incompatible = std::get_if<IncompatiblePeer>(&*opened)) {
        report.peers.push_back(peer_report(
            db, {PeerOutcome::Skipped{"incompatible database version: " + incompatible->message}}));
      } else {
        // The store moves out of the variant into the pass, whose destructor closes it from then
        // on, also when a later step returns early.
        stores.peers.push_back({db, std::move(std::get<datastore::Datastore>(*opened))});
      }
    }
    // Incompatible peers alone do not fail the pass. One unreadable and one incompatible peer end
    // here with "all 1 discovered peers failed to open", while one unreadable and one opened peer
    // go on to the pull.
    if (stores.peers.empty() && open_failures > 0) {
      return failed(report, fmt::format("all {} discovered peers failed to open; last error: {}",
                                        open_failures, last_error));
    }
    if (!stores.peers.empty()) {
      std::vector<std::string> shown(stores.peers.size(), "Datastore()");
      log::info(kSyncTarget, "Found {} remote datastores: {}", shown.size(), bracketed_list(shown));
    }
    log::info(kSyncTarget, "Pulling...");
    size_t attempts = 0, successes = 0;
    // One lookup is shared by the peers, so the sync folder is scanned at most once per pass, and
    // not at all when no bucket check asks for a device.
    DeviceFolders devices(scope.sync_dir.value_or(scope.path));
    for (auto& peer : stores.peers) {
      ++attempts;
      DatastoreAccess source(peer.store);
      SourceSide side;
      side.origin_device_id = peer.db.device_id;
      side.origin_folder = peer.db.path.parent_path();
      side.other_devices = &devices;
      auto synced = sync_buckets(source, server, side, scope);
      if (!synced) {
        log::warn(kSyncTarget, "Skipping peer {}: {}", peer.db.hostname, synced.error());
        // Replaces the text of an earlier failure to open. The final error counts opened peers
        // alone: one unreadable peer and two failed pulls give "all 2 peers failed" with the error
        // of the second pull.
        last_error = synced.error();
        report.peers.push_back(peer_report(peer.db, {PeerOutcome::Failed{synced.error()}}));
        continue;
      }
      // Counted before the look at the kept buckets: a peer whose buckets were all kept apart is
      // reported as skipped, yet it keeps the pass from failing.
      ++successes;
      add_warnings(report, std::move(synced->warnings));
      if (synced->buckets.empty() && !synced->kept_apart.empty()) {
        report.peers.push_back(peer_report(
            peer.db,
            {PeerOutcome::Skipped{fmt::format("every bucket kept apart ({}): see the warnings",
                                              fmt::join(synced->kept_apart, ", "))}}));
        continue;
      }
      PeerReport imported = peer_report(peer.db, {PeerOutcome::Imported{}});
      imported.buckets = std::move(synced->buckets);
      report.peers.push_back(std::move(imported));
    }
    if (attempts > 0 && successes == 0) {
      return failed(report,
                    fmt::format("all {} peers failed; last error: {}", attempts, last_error));
    }
  }

  // The roles turn round here: the server was the destination of the pulls and is now the source.
  // In a pass of both directions the pulls are finished by now, so the push reads the server after
  // their last write.
  if (stores.staging) {
    log::info(kSyncTarget, "Pushing...");
    DatastoreAccess staging(*stores.staging);
    SourceSide side;
    side.push = true;
    side.substitute_device_id = device_id;
    auto pushed = sync_buckets(server, staging, side, scope);
    if (!pushed) {
      // The reason goes into the warnings as well as the message, so the report explains the
      // missing push by itself. Peers imported earlier in the pass stay listed in it.
      report.warnings.push_back("push failed: " + pushed.error());
      return failed(report, pushed.error());
    }
    add_warnings(report, std::move(pushed->warnings));
    report.pushed = std::move(pushed->buckets);
  }
  report.finished = now_utc();
  return report;
}

}  // namespace qx::sync::engine

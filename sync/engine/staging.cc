#include "sync/engine/staging.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>

#include "datastore/database_file.h"
#include "datastore/request.h"
#include "datastore/sync_stores.h"
#include "models/json/utf8.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/private_files.h"
#include "sync/engine/paths.h"
#include "sync/engine/peer_discovery.h"
#include "sync/engine/staging_set_aside.h"
#include "sync/engine/sync.h"

namespace qx::sync::engine {

namespace fs = std::filesystem;

namespace {

uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  uint64_t size = fs::file_size(p, ec);
  return ec ? 0 : size;
}

// Applies test.db's write-ahead log to test.db itself, so that the main file holds every
// committed write before it moves; closing the last connection removes the log.
Result<void, std::string> checkpoint_into_itself(const fs::path& db) {
  auto c = datastore::DatabaseFile::open(db, datastore::FileMode::kReadWrite);
  if (!c)
    return Err(fmt::format("cannot open {} to checkpoint it: {}", db.string(), c.error().message));
  if (auto r = c->set_busy_timeout(std::chrono::milliseconds(5000)); !r)
    return Err(r.error().message);
  if (auto r = c->checkpoint_truncate(); !r) {
    return Err(fmt::format("cannot checkpoint {}: {}", db.string(), r.error().message));
  }
  return {};
}

Result<void, std::string> move_legacy(const fs::path& dir, const fs::path& legacy,
                                      const fs::path& staging) {
  if (metadata_readable(with_suffix(legacy, "-wal")) &&
      metadata_readable(with_suffix(staging, "-wal"))) {
    return Err(fmt::format(
        "Both {} and {} exist; moving {} would strand one write-ahead log or apply it to the "
        "wrong file: reconcile them manually",
        with_suffix(legacy, "-wal").string(), with_suffix(staging, "-wal").string(),
        legacy.string()));
  }
  if (auto r = checkpoint_into_itself(legacy); !r) return r;
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path from = with_suffix(legacy, suffix), to = with_suffix(staging, suffix);
    if (!metadata_readable(from) || metadata_readable(to)) continue;
    if (auto r = platform::rename_noreplace(from, to); !r) {
      if (metadata_readable(from)) return Err(std::move(r.error().message));
      log::info(kSyncTarget, "Legacy sidecar {} was already moved by a concurrent run",
                from.string());
    }
  }
  if (auto r = platform::rename_noreplace(legacy, staging); !r) {
    if (metadata_readable(legacy) && r.error().kind != platform::FileError::Kind::kExists) {
      return Err(std::move(r.error().message));
    }
    if (metadata_readable(legacy)) {
      log::warn(kSyncTarget, "{} appeared while moving {}; using it and leaving {} untouched",
                staging.string(), legacy.string(), legacy.string());
    } else {
      log::info(kSyncTarget, "Legacy staging database {} was already renamed by a concurrent run",
                legacy.string());
    }
  } else {
    log::info(kSyncTarget, "Renamed legacy staging database {} to {}", legacy.string(),
              staging.string());
  }
  if (auto r = platform::sync_dir(dir); !r) return Err(r.error().message);
  return {};
}

// SQLite keeps its log and index files beside the database and opens a file it may not write
// read-only: without these rights the store would only show later as one that is gone.
Result<void, std::string> check_writable(const fs::path& path, int mode) {
  if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0) return {};
  return Err(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
}

// A peer's file is checked whole before it is read: a damaged copy, or one an outside tool took
// while its owner wrote (pages of two moments), fails here with SQLite's own finding, rather
// than part-way through a pull, where a torn tree can also read as a shorter history.
Result<void, std::string> check_peer_pages(const fs::path& path) {
  auto c = datastore::DatabaseFile::open_immutable(path.string());
  if (!c) return {};  // the store's own open reports why, in its own form
  auto line = c->quick_check();
  if (!line) return Err(fmt::format("quick_check failed: {}", line.error().message));
  if (*line == "ok") return {};
  std::string finding = *line;
  // A finding comes after a line naming the schema ("*** in database main ***").
  if (finding.rfind("***", 0) == 0) finding.erase(0, finding.find('\n') + 1);
  return Err(fmt::format("quick_check reported: {}", finding.substr(0, finding.find('\n'))));
}

}  // namespace

Result<datastore::Datastore, std::string> open_staging_db(const fs::path& base,
                                                          const std::string& device_id) {
  if (auto r = check_device_id(device_id); !r) return Err(r.error());
  const fs::path dir = base / device_id;
  if (auto made = platform::create_private_directories(dir); !made) {
    return Err(fmt::format("cannot create {}: {}", dir.string(), made.error().message()));
  }
  const fs::path legacy = dir / "test.db", staging = dir / "sync.db";
  bool has_legacy = metadata_readable(legacy), has_staging = metadata_readable(staging);
  if (has_legacy && has_staging) {
    log::warn(kSyncTarget,
              "Both {} and {} exist; using sync.db and leaving test.db and its sidecars untouched "
              "for manual inspection",
              staging.string(), legacy.string());
    uint64_t legacy_size = size_or_zero(legacy), staging_size = size_or_zero(staging);
    if (legacy_size > staging_size) {
      log::warn(kSyncTarget,
                "test.db is larger than sync.db ({} vs {} bytes); if sync.db is a placeholder, "
                "checkpoint and reconcile test.db manually before deleting it",
                legacy_size, staging_size);
    }
  } else if (has_legacy) {
    if (auto r = move_legacy(dir, legacy, staging); !r) return Err(r.error());
  } else if (has_staging) {
    for (const char* suffix : {"-wal", "-shm"}) {
      fs::path orphan = with_suffix(legacy, suffix);
      if (metadata_readable(orphan)) {
        log::warn(kSyncTarget,
                  "Found orphaned {} while {} exists; leaving it untouched for manual inspection",
                  orphan.string(), staging.string());
      }
    }
  }
  if (auto w = check_writable(dir, W_OK | X_OK); !w) return Err(w.error());
  if (metadata_readable(staging)) {
    if (auto w = check_writable(staging, R_OK | W_OK); !w) return Err(w.error());
    // Checked only once it may be written: SQLite's reading may create its -wal and -shm.
    if (auto aside = set_aside_if_damaged(staging); !aside) return Err(aside.error());
  }
  if (!metadata_readable(staging)) {
    log::info(kSyncTarget, "Creating new database file: {}", staging.string());
  }
  if (!models::json::is_valid_utf8(staging.native())) {
    return Err(fmt::format("Sync database path is not valid UTF-8: {}", display_path(staging)));
  }
  auto store = datastore::open_staging_datastore(staging.string(), false);
  // The store opens its file on its own thread: one answered request means the file and its
  // tables exist before the pass walks the sync folder, and a failed open is reported here.
  if (auto opened = store.call(datastore::request::GetBuckets{}); !opened) {
    return Err(fmt::format("cannot open {}: {}", staging.string(), opened.error().debug()));
  }
  return store;
}

Result<PeerDbOpen, std::string> open_peer_db(const fs::path& path) {
  if (!models::json::is_valid_utf8(path.native())) {
    return Err(fmt::format("Sync database path is not valid UTF-8: {}", display_path(path)));
  }
  if (auto checked = check_peer_pages(path); !checked) {
    return Err(fmt::format("Failed to open remote db {}: {}", path.string(), checked.error()));
  }
  auto store = datastore::open_peer_datastore(path.string());
  if (store) return PeerDbOpen(std::move(*store));
  if (store.error().kind == datastore::DatastoreError::Kind::kOldDbVersion) {
    log::warn(kSyncTarget, "Skipping peer db {}: {}", path.string(), store.error().text);
    return PeerDbOpen(IncompatiblePeer{store.error().text});
  }
  return Err(fmt::format("Failed to open remote db {}: {}", path.string(), store.error().debug()));
}

}  // namespace qx::sync::engine

/*
 * Finds re-exported buckets left in this device's own staging databases, deletes them and compacts
 * the files. clean_legacy gets the device id from the server, classifies the sync folder with it,
 * inspects own staging files through query-only connections and prints what it found; unless it is
 * a dry run, it then hands the candidates one by one to prune_staging_db. A file that cannot be
 * inspected is noted as skipped and the scan goes on, but the command then ends in an error. The
 * marker row links one run to the next: it goes in with the deletion and comes out after the
 * VACUUM, so a file whose buckets are already gone is still picked up.
 */
#include "sync/cleanup.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "datastore/bucket_removal.h"
#include "datastore/database_file.h"
#include "sync/db_summary.h"
#include "sync/engine/classify.h"
#include "sync/engine/destination.h"
#include "sync/engine/paths.h"
#include "sync/engine/peer_discovery.h"

namespace qx::sync {

using engine::display_path;
using engine::TextResult;

namespace fs = std::filesystem;

namespace {

// The scan and the marker check only read. A connection opened read-only on a database in WAL
// mode leaves -wal and -shm files beside it when it closes (it may not checkpoint), and the sync
// folder would carry them to every device; a read-write connection without creation removes
// them when it closes as the last one. query_only keeps it from writing. A symbolic link put in
// place after the path check is not followed.
Result<datastore::DatabaseFile, datastore::FileError> open_for_reading(const fs::path& db) {
  auto c = datastore::DatabaseFile::open(db, datastore::FileMode::kReadWriteNoFollow);
  if (!c) return c;
  // If query_only cannot be set, the connection is closed and the error returned, so no caller
  // gets a connection that could write.
  if (auto q = c->set_query_only(); !q) return Err(q.error());
  return c;
}

// Equality follows the engine's path order: two paths are the same when neither sorts before the
// other.
bool same_path(const fs::path& a, const fs::path& b) {
  return !engine::path_less(a, b) && !engine::path_less(b, a);
}

// A length that cannot be read counts as 0. It feeds only the before and after figures of the
// report, so it must not stop a prune; file_size itself would give the largest integer on failure.
uint64_t file_length(const fs::path& p) {
  std::error_code ec;
  uint64_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

std::string located(const fs::path& db, std::string_view error) {
  return fmt::format("{}: {}", display_path(db), error);
}

int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TextResult<int64_t> pragma_int(const fs::path& db, Result<int64_t, datastore::FileError> v) {
  if (!v) return Err(located(db, v.error().message));
  return *v;
}

// A file that needs work: it holds re-exported buckets, a pending marker, or both. The sizes are
// those seen by the scan; size is 0 when the folder entry had none.
struct Candidate {
  fs::path path;
  std::vector<std::pair<std::string, int64_t>> re_exported;
  uint64_t size = 0;
  uint64_t reclaimable = 0;
  bool marker_pending = false;
};

}  // namespace

std::string format_size(uint64_t bytes) { return engine::size_text(bytes); }

// Checks the path as text first, then as the file system resolves it. With sync folder /s and file
// /s/h/a.db, the expected target is the resolved /s plus h/a.db. If /s itself links to /d, both
// sides give /d/h/a.db and the path passes; if /s/h links to /e, the file resolves to /e/a.db and
// is refused.
TextResult<void> check_staging_path(const fs::path& sync_dir, const fs::path& db) {
  const fs::path dir = engine::normal_path(sync_dir);
  const fs::path file = engine::normal_path(db);
  if (!engine::path_starts_with(file, dir)) {
    return Err(
        fmt::format("{} is outside the sync dir {}", display_path(db), display_path(sync_dir)));
  }
  std::error_code ec;
  // canonical needs an existing path, so a missing folder or file ends here with an error.
  fs::path canon_dir = fs::canonical(dir, ec);
  if (ec) return Err(located(sync_dir, ec.message()));
  fs::path canon_db = fs::canonical(file, ec);
  if (ec) return Err(located(db, ec.message()));
  fs::path expected = canon_dir / file.lexically_relative(dir);
  if (!same_path(engine::normal_path(expected), canon_db)) {
    return Err(fmt::format("{} resolves to {} through a symlink; refusing to modify it",
                           display_path(db), display_path(canon_db)));
  }
  return {};
}

TextResult<bool> vacuum_pending(const fs::path& db) {
  auto c = open_for_reading(db);
  if (!c) return Err(located(db, c.error().message));
  (void)c->set_busy_timeout(std::chrono::seconds(5));  // best effort: the default waits not
  auto marked = datastore::has_marker(*c, kVacuumPendingKey);
  if (!marked) return Err(located(db, marked.error().message));
  return *marked;
}

// Runs in a fixed order: names, path, deletion with marker, VACUUM, marker removal. All names are
// checked before the file is opened, so a single first-hand name refuses the whole call with
// nothing changed.
TextResult<PruneOutcome> prune_staging_db(const fs::path& sync_dir, const fs::path& db,
                                          const std::vector<std::string>& buckets) {
  for (const auto& name : buckets) {
    if (!engine::is_synced_from_bucket(name)) {
      return Err(fmt::format("refusing to prune first-hand bucket '{}'", name));
    }
  }
  // Time has passed since the scan and the folder may have changed, so the path is checked again
  // right before the file is opened for writing.
  if (auto ok = check_staging_path(sync_dir, db); !ok) return Err(ok.error());
  PruneOutcome out;
  out.size_before = file_length(db);
  {
    auto c = datastore::DatabaseFile::open(db, datastore::FileMode::kReadWriteNoFollow);
    if (!c) return Err(located(db, c.error().message));
    // Deleting and VACUUM must wait for locks held by other connections, so here a timeout that
    // cannot be set is an error, unlike in the scan.
    if (auto b = c->set_busy_timeout(std::chrono::seconds(30)); !b) {
      return Err(located(db, b.error().message));
    }
    auto removed = datastore::remove_buckets(*c, buckets, kVacuumPendingKey, unix_seconds_now());
    if (!removed) return Err(located(db, removed.error().message));
    out.buckets_removed = removed->buckets;
    out.events_removed = removed->events;
    // When nothing was deleted now, a marker from an earlier run still asks for a VACUUM. Example:
    // one run deletes two buckets but its VACUUM fails; the next passes no names, removes 0, finds
    // the marker and compacts the file. vacuum_pending closes its own connection before the VACUUM
    // starts.
    bool vacuum = out.buckets_removed > 0;
    if (!vacuum) {
      auto pending = vacuum_pending(db);
      if (!pending) return Err(pending.error());
      vacuum = *pending;
    }
    if (vacuum) {
      if (auto v = c->vacuum(); !v) {
        return Err(fmt::format(
            "{}: VACUUM failed ({}); deleted buckets stay deleted but the file will not shrink "
            "until it runs — re-run --clean-legacy (stop qx-sync first if it is busy)",
            display_path(db), v.error().message));
      }
      // The marker goes only after the VACUUM has succeeded. If removing it fails, the next run
      // merely compacts the file once more.
      if (auto e = datastore::clear_marker(*c, kVacuumPendingKey); !e) {
        return Err(located(db, e.error().message));
      }
    }
  }  // closed here
  // Measured after the connection has closed: in WAL mode the compacted content reaches the main
  // file at a checkpoint, so an earlier reading could still give the old length.
  out.size_after = file_length(db);
  return out;
}

// Scans and lists all files before it changes the first one. A failed prune or a skipped file
// makes the result an error even though the other files were handled.
TextResult<void> clean_legacy(engine::LocalServer& server, bool dry_run, std::ostream& out) {
  auto info = server.get_info();
  if (!info) {
    return Err(fmt::format("--clean-legacy needs the local server to identify own staging dbs: {}",
                           info.error()));
  }
  // Without a valid id no entry can be told to be this device's own.
  if (auto ok = engine::check_device_id(info->device_id); !ok) {
    return Err(fmt::format("--clean-legacy needs a valid device id from the local server: {}",
                           ok.error()));
  }
  auto sync_dir = engine::resolve_sync_dir();
  if (!sync_dir) return Err(sync_dir.error());
  // A failed write leaves the stream failed; it is checked before anything is pruned and at
  // the end.
  auto line = [&](const std::string& text) { out << text << '\n'; };
  const auto write_failed = [] { return Err(std::string("failed to write to standard output")); };
  line("");
  line("Legacy cleanup");
  auto entries = engine::classify_sync_folder(*sync_dir, info->device_id);
  if (!entries) return Err(entries.error().message());
  std::vector<Candidate> candidates;
  std::vector<std::string> skipped;
  for (const auto& e : *entries) {
    if (e.entry_class != engine::EntryClass::kOwnStaging || !e.db_path) continue;
    const fs::path& db = *e.db_path;
    if (auto ok = check_staging_path(*sync_dir, db); !ok) {
      skipped.push_back(ok.error());
      continue;
    }
    // One live connection for the buckets and the pragmas: after a crash, what the file holds
    // may still be in its -wal file, which an immutable reader would not see.
    auto c = open_for_reading(db);
    if (!c) {
      skipped.push_back(located(db, c.error().message));
      continue;
    }
    (void)c->set_busy_timeout(std::chrono::seconds(5));  // best effort
    auto summary = summarize_open_db(*c, db);
    if (!summary) {
      skipped.push_back(summary.error());
      continue;
    }
    auto pending = vacuum_pending(db);
    if (!pending) {
      skipped.push_back(pending.error());
      continue;
    }
    // The page size is read only if the free page count was; otherwise that error is carried over,
    // so the single test below covers both reads.
    auto free_pages = pragma_int(db, c->free_page_count());
    auto page_size = free_pages ? pragma_int(db, c->page_size()) : free_pages;
    if (!page_size) {
      skipped.push_back(page_size.error());
      continue;
    }
    // Negative values become 0 before the cast, which would turn -1 into a huge number. 250 free
    // pages of 4096 bytes give 1024000 reclaimable bytes; a product too large for 64 bits is held
    // at the maximum.
    uint64_t a = static_cast<uint64_t>(std::max<int64_t>(*free_pages, 0));
    uint64_t b = static_cast<uint64_t>(std::max<int64_t>(*page_size, 0));
    uint64_t reclaimable = 0;
    if (__builtin_mul_overflow(a, b, &reclaimable)) {
      reclaimable = std::numeric_limits<uint64_t>::max();
    }
    Candidate cand{db, {}, e.size.value_or(0), reclaimable, *pending};
    for (const auto& bucket : summary->buckets) {
      if (engine::is_synced_from_bucket(bucket.first)) cand.re_exported.push_back(bucket);
    }
    // A file with only the marker is kept with an empty bucket list, so that its VACUUM gets
    // finished.
    if (!cand.re_exported.empty() || cand.marker_pending) candidates.push_back(std::move(cand));
  }
  for (const auto& s : skipped) line(fmt::format("  ! skipped: {}", s));
  if (candidates.empty()) {
    line("  no other own staging db holds re-exported …-synced-from-… buckets");
  } else {
    int64_t bucket_total = 0, event_total = 0;
    for (const auto& c : candidates) {
      line(fmt::format("  {} (own staging, {})", display_path(c.path), format_size(c.size)));
      for (const auto& [name, count] : c.re_exported) {
        line(fmt::format("    {}  {} events", name, count));
        ++bucket_total;
        event_total += count;
      }
      if (c.re_exported.empty()) {
        line(fmt::format(
            "    no re-exported buckets left, but {} is reclaimable by VACUUM (an earlier run did "
            "not finish)",
            format_size(c.reclaimable)));
      }
    }
    line(fmt::format("  {} re-exported buckets, {} events in {} db(s).", bucket_total, event_total,
                     candidates.size()));
    // A dry run still reaches the checks at the end, so skipped files make it fail too.
    if (dry_run) {
      line(
          "  dry run: nothing changed. Re-run without --dry-run to delete them. The deletion "
          "replicates to every device sharing this folder; those devices already ignore these "
          "buckets on pull.");
    } else {
      // Text may still sit in the stream's buffer, where a write error does not show. Flushing
      // first means no deletion starts unless the list was written out.
      out.flush();
      if (!out) return write_failed();
      size_t failures = 0;
      for (const auto& c : candidates) {
        std::vector<std::string> names;
        for (const auto& b : c.re_exported) names.push_back(b.first);
        auto pruned = prune_staging_db(*sync_dir, c.path, names);
        if (!pruned) {
          // A failure in one file does not keep the remaining candidates from being pruned.
          ++failures;
          line(fmt::format("  ! {}", pruned.error()));
          continue;
        }
        line(fmt::format("  pruned {} buckets ({} events) from {}: {} → {}",
                         pruned->buckets_removed, pruned->events_removed, display_path(c.path),
                         format_size(pruned->size_before), format_size(pruned->size_after)));
      }
      out.flush();
      if (!out) return write_failed();
      // Returns before the skipped check below, so this message carries the skipped count as well.
      if (failures > 0) {
        return Err(fmt::format("{} staging db(s) could not be pruned, {} skipped", failures,
                               skipped.size()));
      }
    }
  }
  out.flush();
  if (!out) return write_failed();
  if (!skipped.empty()) {
    return Err(fmt::format("cleanup incomplete: {} own staging db(s) skipped", skipped.size()));
  }
  return {};
}

}  // namespace qx::sync

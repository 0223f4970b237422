/*
 * Finds the database file for a profile and, before returning its path, carries out any history
 * recovery announced by report files beside the module's folder. When there are reports, it takes
 * the migration lock, probes the database and merges each report's local and roaming sources into
 * it. A merge error stops the program, while an unhealthy source or database is logged and left
 * alone. For the default profile a recovery can also leave a "pending" row in key_value, which
 * windows_python_recovery_state reads back.
 */
#include "server/data_location/db_path.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "datastore/online_backup.h"
#include "datastore/probe.h"
#include "datastore/recovery.h"
#include "module_dirs/migration_choice.h"
#include "module_dirs/migration_lock.h"
#include "module_dirs/module_dirs.h"
#include "module_dirs/path_facts.h"
#include "module_dirs/path_text.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "program/fatal.h"
#include "program/markers.h"
#include "program/profile.h"
#include "program/recovery_sources.h"

namespace qx::server::data_location {
namespace {

namespace fs = std::filesystem;
namespace sqlite = datastore::sqlite;

// How long the seeding copy waits for a source that another connection holds locked.
constexpr std::chrono::milliseconds kSourceBusyTimeout{5000};

// The recovery reports about `module` in `root`, in listing order.
Result<std::vector<fs::path>, std::string> pending_reports(const fs::path& root,
                                                           const std::string& prefix) {
  std::vector<fs::path> reports;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // The error_code forms do not throw: a failed open or step sets `ec`, which ends the loop and
  // becomes the error below.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.find(".tmp-") == std::string::npos &&
        module_dirs::is_existing_file(it->path())) {
      reports.push_back(it->path());
    }
  }
  if (ec) return Err(fmt::format("cannot list {}: {}", root.string(), ec.message()));
  return reports;
}

// With no database yet, the first healthy source becomes it: an online copy to a
// ".recovering-" file, moved into the database's place (never over an entry that appeared).
Result<void, std::string> seed_database(const fs::path& db, const fs::path& candidate) {
  // Copying to a temporary name first means `db` appears only once the copy is complete; a failure
  // on the way leaves no partial database under that name.
  fs::path temp =
      program::unique_marker_path(db, program::kRecoveringMarker, program::timestamp_suffix());
  // Read-only, because the sources are originals that must be preserved.
  auto source = sqlite::Connection::open(candidate.string(), sqlite::kOpenReadOnly);
  if (!source) return Err(source.error().message);
  if (auto set = source->set_busy_timeout(kSourceBusyTimeout); !set)
    return Err(set.error().message);
  if (auto backed_up = datastore::backup_database(*source, temp); !backed_up) {
    return Err(backed_up.error());
  }
  if (auto moved = platform::rename_noreplace(temp, db); !moved) {
    return Err(moved.error().message);
  }
  return {};
}

// A folder that may hold a database of the same file name, and the label that tells a report's two
// sources apart. The label is a view, so its text must outlive the Source; the two in use are
// literals.
struct Source {
  std::string_view label;
  fs::path folder;
};

// Merges one source into the database, skipping it when it is the database itself, missing or
// unhealthy.
Result<void, std::string> recover_source(const fs::path& db, const fs::path& report,
                                         const Source& source) {
  const fs::path candidate = source.folder / db.filename();
  // A report can name the module's own folder as a source, and the database must not be merged
  // into itself.
  if (candidate == db || !module_dirs::is_existing_file(candidate)) return {};
  // An unhealthy source is logged but counts as success, so the remaining source and reports still
  // get their turn.
  if (auto probed = module_dirs::probe_database(source.folder, db.filename().string()); !probed) {
    log::warn(module_dirs::kDirsTarget,
              "History recovery source {} is corrupt, encrypted or unsupported ({}); leaving it "
              "untouched for manual recovery",
              module_dirs::quoted(candidate), probed.error());
    return {};
  }
  // Seeding does not end the step: the source just copied still goes through recover_history,
  // under its own key.
  if (!module_dirs::is_existing_file(db)) {
    if (auto seeded = seed_database(db, candidate); !seeded) return seeded;
  }
  fs::path backup =
      program::unique_marker_path(db, program::kRecoveryBackupMarker, program::timestamp_suffix());
  // Joins the report's file name and the label, as in "<report>:local", so the two sources of one
  // report have different keys.
  std::string key = report.filename().string() + ":" + std::string(source.label);
  auto counts = datastore::recover_history(db, candidate, backup, key);
  if (!counts) return Err(std::move(counts.error().text));
  log::info(module_dirs::kDirsTarget,
            "History recovery from {}: {} buckets created, {} events inserted, {} duplicates "
            "skipped",
            module_dirs::quoted(candidate), counts->buckets_created, counts->events_inserted,
            counts->duplicates_skipped);
  return {};
}

Result<void, std::string> mark_pending(const fs::path& db) {
  // Opened read-write without asking for creation, so the database must already exist;
  // recover_reports checks that before calling.
  auto connection = sqlite::Connection::open(db.string(), sqlite::kOpenReadWrite);
  if (!connection) return Err(connection.error().message);
  auto marked = mark_windows_python_recovery_pending(*connection);
  if (!marked) return Err(marked.error().message);
  return {};
}

// Acts on every report about `module`; the lock is held by the caller.
Result<void, std::string> recover_reports(const std::vector<fs::path>& reports, const fs::path& db,
                                          const std::string& prefix, bool default_profile) {
  const fs::path module = db.parent_path();
  for (const fs::path& report_path : reports) {
    // A report that cannot be read or parsed is not skipped: it ends the recovery with an error,
    // and later reports are not tried.
    auto text = platform::read_file(report_path);
    if (!text) return Err(text.error().message);
    auto report = program::read_recovery_sources(*text);
    if (!report) return Err(report.error());
    // A matching file name is not enough; the report itself must name this module folder as the
    // chosen one.
    if (report->chosen_database != module) continue;
    // Prefers the roaming backup, then the original folder if the report names one. Failing both,
    // the backup path is kept and recover_source skips it as missing.
    fs::path roaming = module_dirs::entry_exists(report->roaming_backup)
                           ? report->roaming_backup
                           : report->roaming_original.value_or(report->roaming_backup);
    // Local goes first: with no database yet, a healthy local source seeds it and the roaming
    // history is then merged into that.
    for (const Source& source :
         {Source{"local", report->local_backup}, Source{"roaming", roaming}}) {
      if (auto recovered = recover_source(db, report_path, source); !recovered) return recovered;
    }
    // Marks only the default profile, only when the selected-recovery note lies in the module
    // folder, and not for a report whose name is the prefix plus "local-wins". The database is
    // checked again because both sources may have been skipped, leaving none.
    if (default_profile && report_path.filename().string() != prefix + "local-wins" &&
        module_dirs::is_existing_file(module / module_dirs::kRecoverySelectedNote) &&
        module_dirs::is_existing_file(db)) {
      if (auto marked = mark_pending(db); !marked) return marked;
    }
  }
  return {};
}

// Steps 4 to 8 of the resolution; the error of a fatal failure, after the lock is released.
Result<void, std::string> complete_pending_recovery(const fs::path& db, bool default_profile) {
  const fs::path module = db.parent_path();
  // Reports lie in the parent of the module folder, and their names begin with that folder's name
  // and the marker.
  const fs::path root = module.parent_path();
  const std::string prefix =
      module.filename().string() + std::string(program::kRecoveryPendingMarker);
  auto reports = pending_reports(root, prefix);
  if (!reports) return Err(reports.error());
  if (reports->empty()) return {};
  // Taken only when there are reports, so a start without any does not wait. It is held until this
  // function returns, which covers the probe and the merges.
  auto lock = module_dirs::wait_for_migration_lock(module);
  if (!lock) return Err(lock.error());
  // A missing database is accepted, since the first healthy source seeds it. An unhealthy one
  // defers the recovery and still returns success, so the caller gets its path as usual.
  if (module_dirs::is_existing_file(db)) {
    if (auto probed = module_dirs::probe_database(module, db.filename().string()); !probed) {
      log::warn(module_dirs::kDirsTarget,
                "Selected history {} is corrupt, encrypted or unsupported ({}); automatic "
                "recovery deferred, originals are untouched",
                module_dirs::quoted(db), probed.error());
      return {};
    }
  }
  return recover_reports(*reports, db, prefix, default_profile);
}

}  // namespace

std::optional<fs::path> resolve_db_path(std::string_view profile) {
  auto data_dir = module_dirs::resolve_data_dir(profile);
  if (!data_dir) return std::nullopt;
  fs::path db = *data_dir / program::database_file_name(profile);
  // Recovery needs a module folder and a folder above it. A relative "a/x.db" has no second one,
  // so its path is returned without looking for reports.
  if (db.parent_path().empty() || db.parent_path().parent_path().empty()) return db;
  if (auto done = complete_pending_recovery(db, profile == program::kDefaultProfile); !done) {
    program::fatal_stop(
        fmt::format("History recovery failed; originals are preserved: {}", done.error()));
  }
  return db;
}

// True when the default root was migrated or the stored row says "pending". A failure on the way,
// such as no data folder, no database or no table, reads as false.
bool windows_python_recovery_state() {
  if (module_dirs::default_root_migrated()) return true;
  auto data_dir = module_dirs::resolve_data_dir(program::kDefaultProfile);
  if (!data_dir) return false;
  auto connection =
      sqlite::Connection::open((*data_dir / "sqlite.db").string(), sqlite::kOpenReadOnly);
  if (!connection) return false;
  auto statement =
      connection->prepare("SELECT value FROM key_value WHERE key='windows_python_recovery'");
  if (!statement) return false;
  auto row = statement->step();
  // An empty `row` is a failed step, and a false `*row` means the key is absent. The type is
  // checked before the text is read, so NULL or a number does not count.
  if (!row || !*row || statement->column_type(0) != sqlite::ColumnType::kText) return false;
  return statement->column_text(0) == "pending";
}

// Returns 1 when the row was added and 0 when OR IGNORE kept an existing one, so a state already
// stored is not set back to "pending" and a repeated call changes nothing.
Result<int64_t, sqlite::SqliteError> mark_windows_python_recovery_pending(
    sqlite::Connection& connection) {
  auto executed = connection.execute(
      "INSERT OR IGNORE INTO key_value(key, value, last_modified) VALUES "
      "('windows_python_recovery', 'pending', 0)");
  if (!executed) return Err(executed.error());
  return connection.changes();
}

}  // namespace qx::server::data_location

/*
 * Decides which of two folder copies has the history to use. choose_module_dir settles the cases
 * that need no query; only when both folders hold a database does choose_between_databases probe
 * the two and compare their ranks. A failed query, a failed probe and a tie all go to the target.
 * No lock is taken and nothing is remembered, so an answer describes the moment of the call and a
 * caller about to move folders has to ask again under the migration lock.
 */
#include "module_dirs/migration_choice.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "datastore/sqlite/connection.h"
#include "module_dirs/path_facts.h"
#include "module_dirs/path_text.h"
#include "platform/log.h"
#include "program/markers.h"
#include "program/profile.h"

namespace qx::module_dirs {
namespace {

namespace fs = std::filesystem;
namespace sqlite = datastore::sqlite;

// A database that stays locked for longer makes the probe fail, which keeps the target.
constexpr std::chrono::seconds kProbeBusyTimeout{5};

// An existence query that can fail (access denied on the way), written "Ok(true)" or "Err(..)".
struct Existence {
  Result<bool, std::string> answer;
  std::string text() const {
    return answer ? fmt::format("Ok({})", *answer) : fmt::format("Err({})", answer.error());
  }
};

Existence exists_query(const fs::path& path) {
  std::error_code ec;
  bool found = fs::exists(path, ec);
  // The error is tested before the result because a failed query also reports false; a file that
  // is merely missing leaves ec clear.
  if (ec) return {Err(ec.message())};
  return {found};
}

std::string probe_text(const Result<HistoryRank, std::string>& probed) {
  return probed ? fmt::format("Ok({})", rank_text(*probed))
                : fmt::format("Err({})", probed.error());
}

// Both copies hold a database file: compare their databases.
ModuleDirChoice choose_between_databases(const fs::path& target, const fs::path& misplaced,
                                         const std::string& db) {
  Existence t = exists_query(target / db);
  Existence m = exists_query(misplaced / db);
  if (!t.answer || !m.answer) {
    log::warn(kDirsTarget, "Cannot locate {} in {} and {}: target={}, misplaced={}; keeping Local",
              db, quoted(target), quoted(misplaced), t.text(), m.text());
    return ModuleDirChoice::Target;
  }
  // At least one copy lacks this file. Misplaced needs target=false and misplaced=true; with
  // neither present the target is kept.
  if (!*t.answer || !*m.answer) {
    return *m.answer ? ModuleDirChoice::Misplaced : ModuleDirChoice::Target;
  }
  auto rt = probe_database(target, db);
  auto rm = probe_database(misplaced, db);
  if (!rt || !rm) {
    log::warn(kDirsTarget,
              "Cannot compare {} in {} and {}: target={}, misplaced={}; keeping Local, not "
              "treating unreadable history as empty",
              db, quoted(target), quoted(misplaced), probe_text(rt), probe_text(rm));
    return ModuleDirChoice::Target;
  }
  // Strictly less, so equal ranks keep the target. Target (Some(100), 5) against misplaced
  // (Some(100), 7) gives Misplaced, but (Some(200), 1) against (Some(100), 900) gives Target,
  // because the latest start decides before the count.
  ModuleDirChoice choice = *rt < *rm ? ModuleDirChoice::Misplaced : ModuleDirChoice::Target;
  log::info(kDirsTarget, "choose_module_dir: {}: target rank={}, misplaced rank={}, choice={}", db,
            rank_text(*rt), rank_text(*rm), choice_text(choice));
  return choice;
}

}  // namespace

std::string_view choice_text(ModuleDirChoice choice) {
  return choice == ModuleDirChoice::Target ? "Target" : "Misplaced";
}

bool operator<(const HistoryRank& a, const HistoryRank& b) {
  if (a.latest != b.latest) return a.latest < b.latest;  // nullopt sorts first
  return a.count < b.count;
}

std::string rank_text(const HistoryRank& rank) {
  std::string latest = rank.latest ? fmt::format("Some({})", *rank.latest) : "None";
  return fmt::format("({}, {})", latest, rank.count);
}

Result<HistoryRank, std::string> probe_database(const fs::path& folder,
                                                std::string_view file_name) {
  auto connection = sqlite::Connection::open((folder / file_name).string(),
                                             sqlite::kOpenReadOnly | sqlite::kOpenNoMutex);
  if (!connection) return Err(connection.error().message);
  if (auto set = connection->set_busy_timeout(kProbeBusyTimeout); !set) {
    return Err(set.error().message);
  }
  // A damaged file could still answer the query below with a plausible rank, so its structure is
  // checked before a number is taken from it.
  auto check = connection->query_text("PRAGMA quick_check");
  if (!check) return Err(check.error().message);
  if (*check != "ok") return Err(fmt::format("quick_check reported: {}", *check));
  auto statement = connection->prepare("SELECT MAX(starttime), COUNT(*) FROM events");
  if (!statement) return Err(statement.error().message);
  auto row = statement->step();
  if (!row) return Err(row.error().message);
  if (!*row) return Err(std::string("no row from the events table"));
  HistoryRank rank;
  // MAX over an empty table is NULL although the row exists; the test keeps that case as (None, 0)
  // instead of reading it as a start time.
  if (!statement->column_is_null(0)) rank.latest = statement->column_int64(0);
  int64_t count = statement->column_int64(1);
  // Must come before the cast, which would turn -1 into the largest uint64_t and let a bad count
  // win.
  if (count < 0) return Err(fmt::format("invalid event count {}", count));
  rank.count = static_cast<uint64_t>(count);
  return rank;
}

fs::path local_wins_report_path(const fs::path& target) {
  // The name has no timestamp, so the check in choose_module_dir and the writer in
  // record_local_wins meet at the same path.
  return target.parent_path() /
         (target.filename().string() + std::string(program::kRecoveryPendingMarker) + "local-wins");
}

ModuleDirChoice choose_module_dir(const fs::path& target, const fs::path& misplaced) {
  const std::string db = program::database_file_name(program::get_profile());
  bool target_db = program::holds_database_file(target);
  // A choice already on record is not reopened, even if the misplaced copy has gained newer events
  // since. The markers count only while the target holds a database.
  if (target_db && (is_existing_file(local_wins_report_path(target)) ||
                    is_existing_file(target / kRecoverySelectedNote))) {
    return ModuleDirChoice::Target;
  }
  bool misplaced_db = program::holds_database_file(misplaced);
  if (target_db && misplaced_db) return choose_between_databases(target, misplaced, db);
  if (target_db) return ModuleDirChoice::Target;
  if (misplaced_db) return ModuleDirChoice::Misplaced;
  // Neither folder holds a database, so other entries decide; the target is asked first and wins
  // when both have some.
  if (program::dir_has_entries(target)) return ModuleDirChoice::Target;
  if (program::dir_has_entries(misplaced)) return ModuleDirChoice::Misplaced;
  return ModuleDirChoice::Target;
}

}  // namespace qx::module_dirs

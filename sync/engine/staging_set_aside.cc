/*
 * Checks a database file and, only when SQLite itself reports damage, renames it and its sidecars
 * out of the way so that the caller can create a new one. The check's connection is local to its
 * helper and is gone before the first rename. A returned path means the old name is free; an empty
 * optional means that nothing was moved.
 */
#include "sync/engine/staging_set_aside.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "datastore/database_file.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "sync/engine/paths.h"
#include "sync/engine/report.h"
#include "sync/engine/sync.h"

namespace qx::sync::engine {

namespace fs = std::filesystem;

namespace {

// SQLite's finding when the file is damaged, none when it is sound or cannot be judged.
std::optional<std::string> damage_of(const fs::path& db) {
  auto c = datastore::DatabaseFile::open(db, datastore::FileMode::kReadOnly);
  // An open that fails for another reason, such as missing rights, is no proof of damage, so the
  // file stays in place.
  if (!c) return c.error().damaged() ? std::optional(c.error().message) : std::nullopt;
  if (auto busy = c->set_busy_timeout(std::chrono::milliseconds(5000)); !busy) return std::nullopt;
  auto line = c->quick_check();
  if (!line) {
    // The check can itself stop on a corrupt page; that counts as damage, while a lock held past
    // the timeout does not.
    if (line.error().damaged()) return line.error().message;
    log::debug(kSyncTarget, "Could not check {}: {}", db.string(), line.error().message);
    return std::nullopt;
  }
  if (*line == "ok") return std::nullopt;
  return "quick_check reported: " + line->substr(0, line->find('\n'));
}

}  // namespace

fs::path set_aside_name(const fs::path& db, models::Instant at) {
  const int64_t nanos = at.unix_nanos().value_or(0);
  // Division truncates toward zero, so times before 1970 are rounded down by hand: -1 ns gives
  // second -1 and fraction 999999999, not second 0 and a negative fraction.
  const std::time_t secs =
      static_cast<std::time_t>(nanos / 1'000'000'000 - (nanos % 1'000'000'000 < 0 ? 1 : 0));
  const int64_t fraction = ((nanos % 1'000'000'000) + 1'000'000'000) % 1'000'000'000;
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  return fs::path(db.native() + fmt::format(".damaged-{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z",
                                            utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                            utc.tm_hour, utc.tm_min, utc.tm_sec, fraction));
}

Result<std::optional<fs::path>, std::string> set_aside_if_damaged(const fs::path& db) {
  if (!metadata_readable(db)) return std::optional<fs::path>();
  auto damage = damage_of(db);
  if (!damage) return std::optional<fs::path>();
  // Taken once, so that all three files share one time stamp and SQLite still finds the log beside
  // the renamed database.
  const fs::path aside = set_aside_name(db, now_utc());
  // The logs first: one left beside a new file of the old name would be applied to it.
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path from = with_suffix(db, suffix);
    if (!metadata_readable(from)) continue;
    if (auto r = platform::rename_noreplace(from, with_suffix(aside, suffix)); !r) {
      return Err(
          fmt::format("cannot set aside the damaged {}: {}", from.string(), r.error().message));
    }
  }
  if (auto r = platform::rename_noreplace(db, aside); !r) {
    return Err(fmt::format("cannot set aside the damaged {}: {}", db.string(), r.error().message));
  }
  log::warn(kSyncTarget,
            "This device's staging database {} is damaged ({}); set it aside as {} and creating "
            "a fresh one, which the push fills from the local server",
            db.string(), *damage, aside.string());
  return std::optional<fs::path>(aside);
}

}  // namespace qx::sync::engine

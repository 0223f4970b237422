/*
 * Copies buckets and events from an older program's SQLite file into the current store.
 * import_legacy_if_needed decides whether to run, import_legacy_database finds and opens the file,
 * and import_bucket then handles one bucket at a time. A bucket that is new to the store gets all
 * its readable events; one that already exists gets those whose identity is not found there. Some
 * unusable event rows are logged and skipped, while other errors travel up as LegacyImportError
 * and stop the remaining buckets. After a successful import the stored buckets are loaded again
 * through the instance.
 */
#include "datastore/internal/legacy_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "datastore/error.h"
#include "datastore/internal/buckets.h"
#include "datastore/internal/created_text.h"
#include "datastore/internal/event_identity.h"
#include "datastore/internal/events.h"
#include "datastore/internal/log_targets.h"
#include "models/json/number_text.h"
#include "models/json/reader.h"
#include "models/time_text.h"
#include "platform/known_folders.h"
#include "platform/log.h"

namespace qx::datastore {
namespace {

constexpr std::string_view kImportTarget = "qx_datastore::legacy_import::import";

constexpr const char* kLegacyBuckets =
    "SELECT key, id, type, client, hostname, created FROM bucketmodel";
constexpr const char* kLegacyEvents =
    "\n                SELECT timestamp, duration, datastr"
    "\n                FROM eventmodel"
    "\n                WHERE bucket_id = ?1"
    "\n                ORDER BY timestamp DESC"
    "\n            ;";

using ImportResult = Result<bool, LegacyImportError>;

LegacyImportError error(LegacyImportError::Kind kind, std::string text) {
  return LegacyImportError{kind, std::move(text)};
}
LegacyImportError import_error(std::string text) {
  return error(LegacyImportError::Kind::kImport, std::move(text));
}

// key is the old database's integer key, which its event rows refer to as bucket_id; bucket.id is
// the text id used in the new store.
struct LegacyBucket {
  int64_t key = 0;
  models::Bucket bucket;
};

// A text column, or the conversion error in its diagnostic form.
Result<std::string_view, LegacyImportError> text_column(const sqlite::Statement& row, int column,
                                                        std::string_view name) {
  sqlite::ColumnType type = row.column_type(column);
  if (type != sqlite::ColumnType::kText) {
    return Err(import_error(sqlite::column_type_error(column, name, type)));
  }
  return row.column_text(column);
}

Result<LegacyBucket, LegacyImportError> read_bucket_row(const sqlite::Statement& row) {
  LegacyBucket legacy;
  // SQLite converts other types when an integer is asked for, text such as "abc" to 0, and the
  // events would then be looked up under a wrong key.
  if (row.column_type(0) != sqlite::ColumnType::kInteger) {
    return Err(import_error(sqlite::column_type_error(0, "key", row.column_type(0))));
  }
  legacy.key = row.column_int64(0);
  std::string* fields[] = {&legacy.bucket.id, &legacy.bucket._type, &legacy.bucket.client,
                           &legacy.bucket.hostname};
  static constexpr const char* kNames[] = {"id", "type", "client", "hostname"};
  // The arrays follow the SELECT list, shifted by one because key is column 0: i = 2 reads column
  // 3 into client. A change to the query's column order has to be made here too.
  for (int i = 0; i < 4; ++i) {
    auto text = text_column(row, i + 1, kNames[i]);
    if (!text) return Err(text.error());
    fields[i]->assign(*text);
  }
  auto created = text_column(row, 5, "created");
  if (!created) return Err(created.error());
  legacy.bucket.created = parse_created_text(*created);
  if (!legacy.bucket.created) {
    return Err(import_error(fmt::format(
        "FromSqlConversionFailure(5, Text, {})",
        debug_quote(fmt::format("cannot read the date-time text {}", debug_quote(*created))))));
  }
  return legacy;
}

// The whole list is read before the first bucket is imported, so a malformed bucket row stops the
// import before create_bucket or insert_events has run.
Result<std::vector<LegacyBucket>, LegacyImportError> read_buckets(sqlite::Connection& legacy) {
  auto statement = legacy.prepare(kLegacyBuckets);
  if (!statement) {
    return Err(error(LegacyImportError::Kind::kSQLPrepareError, statement.error().message));
  }
  std::vector<LegacyBucket> buckets;
  while (true) {
    auto row = statement->step();
    if (!row) return Err(import_error(row.error().debug()));
    if (!*row) break;
    auto bucket = read_bucket_row(*statement);
    if (!bucket) return Err(bucket.error());
    buckets.push_back(std::move(*bucket));
  }
  return buckets;
}

// Seconds to whole nanoseconds, halves away from zero; nothing when not a number or beyond
// 2^63 in magnitude. Exactly 2^63 saturates to the largest count.
std::optional<int64_t> duration_nanos(double seconds) {
  constexpr double kTwo63 = 9223372036854775808.0;
  double n = std::round(seconds * 1e9);
  // The range test has to precede the cast, since converting an out-of-range double to int64_t is
  // undefined. For example, 0.25 seconds gives 250000000, while 1e10 seconds gives 1e19, beyond
  // 2^63, and returns nothing. Infinity fails the same test.
  if (std::isnan(n) || std::fabs(n) > kTwo63) return std::nullopt;
  // 2^63 is one more than int64_t can hold, so it cannot reach the cast; -2^63 fits exactly and
  // does.
  if (n >= kTwo63) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(n);
}

// Returns the usable events of one legacy bucket in descending order of their timestamp text. A
// missing offset, an unusable duration or unparsable data costs just that row; a wrong column
// type, a failed step or an otherwise unreadable timestamp fails the whole call.
Result<std::vector<models::Event>, LegacyImportError> read_events(sqlite::Connection& legacy,
                                                                  int64_t key) {
  auto statement = legacy.prepare(kLegacyEvents);
  if (!statement) {
    return Err(error(LegacyImportError::Kind::kSQLPrepareError, statement.error().message));
  }
  if (auto bound = statement->bind(1, key); !bound) {
    return Err(error(
        LegacyImportError::Kind::kSQLMapError,
        fmt::format("Failed to query get_legacy_events SQL statement: {}", bound.error().debug())));
  }
  std::vector<models::Event> events;
  while (true) {
    auto row = statement->step();
    if (!row) return Err(import_error(row.error().debug()));
    if (!*row) break;
    auto stamp = text_column(*statement, 0, "timestamp");
    if (!stamp) return Err(stamp.error());
    std::string stamp_text(*stamp);
    // Turns a space between date and time into the T of the RFC 3339 form before parsing.
    std::replace(stamp_text.begin(), stamp_text.end(), ' ', 'T');
    auto timestamp = models::parse_time_rfc3339(stamp_text);
    // The older server could store a date-time without its offset: that row cannot be placed
    // in time, so it is skipped like the other bad rows instead of stopping every import.
    if (!timestamp && models::parse_time_rfc3339(stamp_text + "Z")) {
      log::warn(kImportTarget, "Skipping event with timestamp {} without a UTC offset in bucket {}",
                stamp_text, key);
      continue;
    }
    // Text that gets here does not parse with "Z" appended either, so a missing offset alone does
    // not explain it, and the import ends.
    if (!timestamp) {
      return Err(
          import_error(fmt::format("Timestamp string {}: {}", stamp_text, timestamp.error())));
    }
    sqlite::ColumnType duration_type = statement->column_type(1);
    // SQLite can hold a whole number of seconds such as 5 as an integer, so both numeric types are
    // accepted and column_double converts.
    if (duration_type != sqlite::ColumnType::kFloat &&
        duration_type != sqlite::ColumnType::kInteger) {
      return Err(import_error(sqlite::column_type_error(1, "duration", duration_type)));
    }
    double seconds = statement->column_double(1);
    std::optional<int64_t> nanos = duration_nanos(seconds);
    if (!nanos) {
      log::warn(kImportTarget, "Skipping event with invalid duration {} in bucket {}",
                models::json::plain_number(seconds), key);
      continue;
    }
    auto datastr = text_column(*statement, 2, "datastr");
    if (!datastr) return Err(datastr.error());
    models::Event event;
    models::json::Reader reader(*datastr);
    // The event is dropped unless both calls succeed, so data read in part before an error never
    // reaches the result.
    if (!reader.read_object(event.data) || !reader.finish()) {
      log::warn(kImportTarget, "Unable to parse JSON data in event from bucket {}\n{}\n{}", key,
                reader.error().message, *datastr);
      continue;
    }
    event.timestamp = *timestamp;
    event.duration = models::Span::from_nanos(*nanos);
    events.push_back(std::move(event));
  }
  return events;
}

// Inserts the legacy events that the existing bucket does not hold yet.
Result<void, LegacyImportError> merge_into_existing(StoreInstance& instance,
                                                    sqlite::Connection& connection,
                                                    const std::string& bucket_id,
                                                    std::vector<models::Event> events) {
  size_t merged = 0;
  size_t skipped = 0;
  if (!events.empty()) {
    // The window must span every legacy event, and the first one is not enough. With starts 50 and
    // 10 and lengths 5 and 100, the first covers 50 to 55, but the second widens the window to 10
    // to 110.
    models::Instant start = events.front().timestamp;
    models::Instant end = events.front().endtime();
    for (const models::Event& event : events) {
      start = std::min(start, event.timestamp);
      end = std::max(end, event.endtime());
    }
    // Identities are compared next, so this asks for the stored events unclipped by the window.
    auto present = get_events(instance, connection, bucket_id, start, end, std::nullopt,
                              EventReadMode::kUnclipped);
    if (!present) {
      return Err(error(LegacyImportError::Kind::kSQLMapError,
                       fmt::format("Failed to fetch existing events for dedup in '{}': {}",
                                   bucket_id, present.error().debug())));
    }
    EventIdentitySet seen;
    // An event without an identity cannot be matched: here it adds nothing to seen, and in the
    // loop below it counts as fresh, so it is inserted again on each merge.
    for (const models::Event& event : *present) {
      if (auto identity = event_identity(event)) seen.insert(std::move(*identity));
    }
    std::vector<models::Event> fresh;
    for (models::Event& event : events) {
      // seen holds identities from the store alone and does not grow in this loop, so two equal
      // events within the legacy file are both inserted if the store has neither.
      auto identity = event_identity(event);
      if (identity && seen.count(*identity) != 0) {
        ++skipped;
        continue;
      }
      fresh.push_back(std::move(event));
    }
    // Counted now because fresh is moved into insert_events below.
    merged = fresh.size();
    if (!fresh.empty()) {
      if (auto inserted = insert_events(instance, connection, bucket_id, std::move(fresh));
          !inserted) {
        return Err(import_error(fmt::format("Failed to merge legacy events into bucket '{}': {}",
                                            bucket_id, inserted.error().debug())));
      }
    }
  }
  log::info(kImportTarget,
            "Bucket '{}' already existed; merged {} new event(s), skipped {} already-present "
            "event(s)",
            bucket_id, merged, skipped);
  return {};
}

Result<void, LegacyImportError> import_bucket(StoreInstance& instance,
                                              sqlite::Connection& connection,
                                              sqlite::Connection& legacy, LegacyBucket bucket) {
  // Events are read before the bucket is created, so a read error does not leave a new, empty
  // bucket behind.
  auto events = read_events(legacy, bucket.key);
  if (!events) return Err(events.error());
  // Copied first, because the bucket is moved into create_bucket and the id is still needed for
  // the inserts and messages.
  std::string bucket_id = bucket.bucket.id;
  auto created = create_bucket(instance, connection, std::move(bucket.bucket));
  if (created) {
    log::info(kImportTarget, "Imported legacy bucket '{}' ({} events)", bucket_id, events->size());
    if (auto inserted = insert_events(instance, connection, bucket_id, std::move(*events));
        !inserted) {
      return Err(import_error(fmt::format("Failed to insert events to bucket '{}': {}", bucket_id,
                                          inserted.error().debug())));
    }
    return {};
  }
  // An existing id is an expected outcome, such as when an import is run again, and leads to the
  // merge instead of an error.
  if (created.error().kind == DatastoreError::Kind::kBucketAlreadyExists) {
    return merge_into_existing(instance, connection, bucket_id, std::move(*events));
  }
  return Err(import_error(
      fmt::format("Failed to create bucket '{}': {}", bucket_id, created.error().debug())));
}

}  // namespace

std::string LegacyImportError::debug() const {
  // Any kind other than the two tested prints as Import, so a new kind needs its own branch.
  std::string_view name = kind == Kind::kSQLPrepareError ? "SQLPrepareError"
                          : kind == Kind::kSQLMapError   ? "SQLMapError"
                                                         : "Import";
  return fmt::format("{}({})", name, debug_quote(text));
}

// Only builds the path; import_legacy_database checks whether a file is there.
std::optional<std::filesystem::path> default_legacy_db_path() {
  std::optional<std::filesystem::path> local = platform::local_data_dir();
  if (!local) return std::nullopt;
  return *local / "quorvix" / "quorvix" / "qx-server" / "peewee-sqlite.v2.db";
}

// Returns false when no legacy file is found and true once every bucket is handled. It stops at
// the first bucket that fails and does not itself undo the buckets written before it.
Result<bool, LegacyImportError> import_legacy_database(
    StoreInstance& instance, sqlite::Connection& connection,
    const std::optional<std::string>& legacy_path) {
  std::filesystem::path path;
  if (legacy_path) {
    path = *legacy_path;
  } else if (auto found = default_legacy_db_path()) {
    path = *found;
  } else {
    return Err(import_error("Unable to read user data dir"));
  }
  log::info(kImportTarget, "Checking for legacy (Python qx-server) database at {}", path.string());
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(path, ec);
  // Testing first makes the absence of an old database an ordinary result instead of an open
  // error. A failed status call counts as absence too.
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    log::info(kImportTarget, "No legacy database found at {}, skipping import", path.string());
    return false;
  }
  log::info(kImportTarget, "Found legacy database at {}, importing", path.string());
  // Read-only: a read-write open could roll back a hot journal or leave -wal and -shm files
  // beside a file that belongs to the older program.
  auto legacy = sqlite::Connection::open(path.string(), sqlite::kOpenReadOnly);
  if (!legacy) {
    return Err(import_error(fmt::format("Unable to open legacy db file at {}: {}", path.string(),
                                        legacy.error().message)));
  }
  auto buckets = read_buckets(*legacy);
  if (!buckets) return Err(buckets.error());
  log::info(kImportTarget, "Legacy database has {} bucket(s) to import", buckets->size());
  for (LegacyBucket& bucket : *buckets) {
    if (auto imported = import_bucket(instance, connection, *legacy, std::move(bucket));
        !imported) {
      return Err(imported.error());
    }
  }
  return true;
}

LegacyImportOutcome import_legacy_if_needed(StoreInstance& instance, sqlite::Connection& connection,
                                            const std::optional<std::string>& legacy_path,
                                            bool force) {
  // force skips this check, so an explicit import also runs on a store that was set up earlier.
  if (!force && !instance.first_run) {
    log::info(detail::kDatastoreTarget,
              "Datastore was already initialized, skipping legacy import (use `qx-server "
              "--import-legacy` to run it explicitly)");
    return LegacyImportOutcome::kNothingImported;
  }
  // Cleared before the attempt, so after a failure a later call on this instance does not retry
  // unless forced.
  instance.first_run = false;
  auto imported = import_legacy_database(instance, connection, legacy_path);
  if (!imported) {
    log::warn(detail::kDatastoreTarget, "Failed to import legacy database: {}",
              imported.error().debug());
    return LegacyImportOutcome::kFailed;
  }
  if (!*imported) return LegacyImportOutcome::kNothingImported;
  log::info(detail::kDatastoreTarget, "Successfully imported legacy database");
  // A failed reload is reported as kFailed although the import itself has gone through by then.
  if (auto reloaded = get_stored_buckets(instance, connection); !reloaded) {
    log::warn(detail::kDatastoreTarget, "Failed to reload buckets after legacy import: {}",
              reloaded.error().debug());
    return LegacyImportOutcome::kFailed;
  }
  return LegacyImportOutcome::kImported;
}

}  // namespace qx::datastore

/*
 * Merges one database file into another, at most once per label, with a marker row in the target
 * as the record. recover looks for the marker, backs the target up and reads the source into a
 * private copy that can be upgraded freely. It then takes the target's write lock, looks for the
 * marker again, lets merge_buckets add missing buckets and events, and writes the marker in the
 * same transaction, so the merge and its record are kept or lost together.
 */
#include "datastore/recovery.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "datastore/internal/buckets.h"
#include "datastore/internal/event_identity.h"
#include "datastore/internal/events.h"
#include "datastore/internal/online_backup.h"
#include "datastore/internal/schema.h"
#include "datastore/internal/sqlite/connection.h"
#include "datastore/internal/sqlite/transaction.h"
#include "datastore/probe.h"
#include "platform/log.h"

namespace qx::datastore {
namespace {

constexpr std::string_view kRecoveryTarget = "qx_datastore::recovery";
constexpr std::chrono::seconds kRecoveryBusyTimeout{30};

// Whether the marker row exists. Any SQLite failure, a NULL value included, is an error.
Result<bool, std::string> marker_present(sqlite::Connection& connection, const std::string& key) {
  // Without the key_value table there can be no marker, and preparing a query on the missing table
  // would fail.
  auto has_table = connection.has_table("key_value");
  if (!has_table) return Err(has_table.error().message);
  if (!*has_table) return false;
  auto statement = connection.prepare("SELECT value FROM key_value WHERE key=?1");
  if (!statement) return Err(statement.error().message);
  if (auto bound = statement->bind(1, key); !bound) return Err(bound.error().message);
  auto row = statement->step();
  if (!row) return Err(row.error().message);
  if (!*row) return false;
  if (statement->column_type(0) != sqlite::ColumnType::kText) {
    return Err(sqlite::column_type_error(0, "value", statement->column_type(0)));
  }
  return true;
}

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The source's content in a private in-memory copy, so that nothing ever writes the source.
Result<sqlite::Connection, std::string> copy_of_source(const std::filesystem::path& source) {
  auto from = sqlite::Connection::open(source.string(), sqlite::kOpenReadOnly);
  if (!from) return Err(from.error().message);
  if (auto set = from->set_busy_timeout(kRecoveryBusyTimeout); !set)
    return Err(set.error().message);
  auto copy = sqlite::Connection::open("", sqlite::kOpenReadWrite | sqlite::kOpenCreate);
  if (!copy) return Err(copy.error().message);
  if (auto copied = copy_main_database(*from, *copy); !copied) return Err(copied.error().message);
  return std::move(*copy);
}

// A bucket as created in the target: the source's own fields, no bounds, no events.
models::Bucket fresh_bucket(const models::Bucket& source) {
  models::Bucket bucket;
  bucket.id = source.id;
  bucket._type = source._type;
  bucket.client = source.client;
  bucket.hostname = source.hostname;
  bucket.created = source.created;
  bucket.data = source.data;
  return bucket;
}

struct Merge {
  RecoveryCounts counts;
  bool gave_up = false;  // unreadable source events: nothing is to be kept
};

// Merges every source bucket into the target inside the target's open transaction.
Result<Merge, std::string> merge_buckets(const std::filesystem::path& source_path,
                                         StoreInstance& source, sqlite::Connection& copy,
                                         StoreInstance& target, sqlite::Connection& connection) {
  Merge merge;
  for (const auto& [id, source_bucket] : source.buckets) {
    if (find_bucket(target, id) == nullptr) {
      if (auto created = create_bucket(target, connection, fresh_bucket(source_bucket)); !created) {
        return Err(created.error().debug());
      }
      ++merge.counts.buckets_created;
    }
    auto present = get_events(target, connection, id, std::nullopt, std::nullopt, std::nullopt,
                              EventReadMode::kUnclipped);
    if (!present) return Err(present.error().debug());
    EventIdentitySet seen;
    for (const models::Event& event : *present) {
      auto identity = event_identity(event);
      if (!identity) return Err(identity.error());
      seen.insert(std::move(*identity));
    }
    // The target's events are needed only for their identities and are released before the
    // source's are loaded, so the two full sets are not in memory together.
    present->clear();

    auto incoming = get_events(source, copy, id, std::nullopt, std::nullopt, std::nullopt,
                               EventReadMode::kStrict);
    if (!incoming) {
      // Only this kind of error gives up the merge without failing the call. It ends the work for
      // all buckets, not just this one, because a marker over a partial merge would keep later
      // runs from fetching the rest.
      if (incoming.error().kind == DatastoreError::Kind::kCorruptEvent) {
        log::warn(kRecoveryTarget,
                  "History recovery source {} has unreadable event content ({}); leaving it "
                  "untouched for manual recovery",
                  source_path.string(), incoming.error().text);
        merge.gave_up = true;
        return merge;
      }
      return Err(incoming.error().debug());
    }
    std::vector<models::Event> kept;
    for (models::Event& event : *incoming) {
      auto identity = event_identity(event);
      if (!identity) return Err(identity.error());
      // insert also records each accepted event, so repeats inside the source are caught too: with
      // A in the target and A, B, B in the source, one B is kept and two duplicates are counted.
      if (!seen.insert(std::move(*identity)).second) {
        ++merge.counts.duplicates_skipped;
        continue;
      }
      // The id numbers a row of the source file and could belong to a different event in the
      // target.
      event.id.reset();
      kept.push_back(std::move(event));
    }
    // A bucket with nothing new ends here, but if it was missing it has still been created above.
    if (kept.empty()) continue;
    // Taken now because the insert below moves the list away.
    size_t count = kept.size();
    if (auto inserted = insert_events(target, connection, id, std::move(kept)); !inserted) {
      return Err(inserted.error().debug());
    }
    merge.counts.events_inserted += count;
  }
  return merge;
}

Result<RecoveryCounts, std::string> recover(const std::filesystem::path& target,
                                            const std::filesystem::path& source,
                                            const std::filesystem::path& backup,
                                            std::string_view label) {
  // There is no create flag, so a missing target is an error and not a new empty database.
  auto connection = sqlite::Connection::open(target.string(), sqlite::kOpenReadWrite);
  if (!connection) {
    return Err(fmt::format("Database recovery failed: {}", connection.error().message));
  }
  if (auto set = connection->set_busy_timeout(kRecoveryBusyTimeout); !set) {
    return Err(fmt::format("Database recovery failed: {}", set.error().message));
  }
  const std::string marker = fmt::format("{}{}", kRecoveryMarkerPrefix, label);
  auto merged_before = marker_present(*connection, marker);
  if (!merged_before) return Err(merged_before.error());
  // An early exit that needs neither write lock nor backup; the answer can still change until the
  // lock is held, hence the second look below.
  if (*merged_before) return RecoveryCounts{};

  // Taken before the schema upgrade below, so the backup holds the target as it was found.
  if (auto saved = backup_database(*connection, backup); !saved) return Err(saved.error());

  auto copy = copy_of_source(source);
  if (!copy) return Err(copy.error());
  // Upgrading the copy lets a source with an older schema be read while its file stays as it is. A
  // failure here is put down to the source and only warned about, whereas failing to open or copy
  // it is an error.
  auto source_instance = migrate_schema(*copy, /*migrations_enabled=*/true);
  if (!source_instance) {
    log::warn(kRecoveryTarget,
              "History recovery source {} is uninspectable ({}); leaving it untouched for manual "
              "recovery",
              source.string(), source_instance.error().debug());
    return RecoveryCounts{};
  }
  // Discarded with the copy; keeps the copy's reads in one snapshot.
  auto copy_transaction = sqlite::Transaction::begin(*copy);
  if (!copy_transaction) return Err(copy_transaction.error().message);

  if (auto upgraded = migrate_schema(*connection, /*migrations_enabled=*/true); !upgraded) {
    return Err(upgraded.error().debug());
  }
  // IMMEDIATE takes the write lock at once and not at the first write, so no other connection can
  // commit between the marker check and the merge.
  auto transaction = sqlite::Transaction::begin(*connection, "BEGIN IMMEDIATE");
  if (!transaction) return Err(transaction.error().message);
  // Another process may have merged this source while we waited for the lock.
  auto merged_meanwhile = marker_present(*connection, marker);
  if (!merged_meanwhile) return Err(merged_meanwhile.error());
  if (*merged_meanwhile) return RecoveryCounts{};

  // Loads the target's state again under the lock, with upgrades off; what the earlier call
  // returned could be out of date if another process wrote in between.
  auto target_instance = migrate_schema(*connection, /*migrations_enabled=*/false);
  if (!target_instance) return Err(target_instance.error().debug());

  auto merge = merge_buckets(source, *source_instance, *copy, *target_instance, *connection);
  if (!merge) return Err(merge.error());
  // Leaving without a commit discards the buckets and events added so far.
  if (merge->gave_up) return RecoveryCounts{};

  {
    // The block ends the statement before the commit. Each step runs only if the one before it
    // succeeded, so the first error is the one reported.
    auto insert = connection->prepare(
        "INSERT INTO key_value(key, value, last_modified) VALUES (?1, 'done', ?2)");
    if (!insert) return Err(insert.error().message);
    Result<void, sqlite::SqliteError> written = insert->bind(1, marker);
    if (written) written = insert->bind(2, now_seconds());
    if (written) written = insert->execute();
    if (!written) return Err(written.error().message);
  }
  if (auto committed = transaction->commit(); !committed) return Err(committed.error().message);
  return merge->counts;
}

}  // namespace

StoreResult<RecoveryCounts> recover_history(const std::filesystem::path& target,
                                            const std::filesystem::path& source,
                                            const std::filesystem::path& backup,
                                            std::string_view label) {
  auto counts = recover(target, source, backup, label);
  // Failures travel as plain text up to here and become an InternalError in this one place.
  if (!counts) return Err(DatastoreError::internal(std::move(counts.error())));
  return *counts;
}

}  // namespace qx::datastore

/*
 * Reads and writes text values in the key_value table, with each call working on the connection it
 * is given and keeping no state of its own. Failures in SQL come back as internal errors, while
 * get_value reports an absent key separately, so a caller can tell "not stored" from "could not
 * read". get_key_values takes a LIKE pattern but returns settings keys alone.
 */
#include "datastore/internal/key_value.h"

#include <fmt/format.h>

#include <chrono>

namespace qx::datastore {

namespace {

constexpr const char* kGetValue = "\n                SELECT * FROM key_value WHERE KEY = ?1";
constexpr const char* kGetKeyValues = "SELECT key, value FROM key_value WHERE key LIKE ?";
constexpr const char* kInsertValue =
    "\n                INSERT OR REPLACE INTO key_value(key, value, last_modified)"
    "\n                VALUES (?1, ?2, ?3)";
constexpr const char* kDeleteValue = "DELETE FROM key_value WHERE key = ?1";
constexpr std::string_view kSettingsPrefix = "settings.";

}  // namespace

StoreResult<std::string> get_value(sqlite::Connection& c, std::string_view key) {
  auto s = c.prepare_cached(kGetValue);
  if (!s) {
    return Err(DatastoreError::internal(
        fmt::format("Failed to prepare get_value SQL statement: {}", s.error().message)));
  }
  auto failed = [&] {
    return DatastoreError::internal(fmt::format("Get value query failed for key {}", key));
  };
  if (!(*s)->bind(1, key)) return Err(failed());
  auto row = (*s)->step();
  if (!row) return Err(failed());
  if (!*row) return Err(DatastoreError::no_such_key(std::string(key)));
  // SELECT * ties column 1 to the table's column order, so value has to stay second. NULL or
  // another non-text value is an internal error, not a missing key.
  if ((*s)->column_count() < 2 || (*s)->column_type(1) != sqlite::ColumnType::kText) {
    return Err(failed());
  }
  return std::string((*s)->column_text(1));
}

StoreResult<KeyValueMap> get_key_values(sqlite::Connection& c, std::string_view pattern) {
  auto s = c.prepare_cached(kGetKeyValues);
  if (!s) {
    return Err(DatastoreError::internal(
        fmt::format("Failed to prepare get_value SQL statement: {}", s.error().message)));
  }
  auto failed = [] { return DatastoreError::internal("Failed to get settings"); };
  if (!(*s)->bind(1, pattern)) return Err(failed());
  KeyValueMap out;
  for (;;) {
    auto row = (*s)->step();
    if (!row) return Err(failed());
    if (!*row) break;
    // Runs before the prefix test, so one matched row with a non-text key or value fails the whole
    // read, even if its key would have been dropped.
    if ((*s)->column_type(0) != sqlite::ColumnType::kText ||
        (*s)->column_type(1) != sqlite::ColumnType::kText) {
      return Err(failed());
    }
    std::string_view k = (*s)->column_text(0);
    // SQLite's LIKE ignores ASCII case by default, so the pattern "settings.%" also matches
    // "Settings.theme"; this exact comparison drops such keys.
    if (k.substr(0, kSettingsPrefix.size()) != kSettingsPrefix) continue;
    out.insert_or_assign(std::string(k), std::string((*s)->column_text(1)));
  }
  return out;
}

StoreResult<void> insert_value(sqlite::Connection& c, std::string_view key,
                               std::string_view value) {
  auto s = c.prepare_cached(kInsertValue);
  if (!s) {
    return Err(DatastoreError::internal(
        fmt::format("Failed to prepare insert_value SQL statement: {}", s.error().message)));
  }
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Each later step runs only while r holds success, so r ends with the first failure and its
  // message.
  Result<void, sqlite::SqliteError> r = (*s)->bind(1, key);
  if (r) r = (*s)->bind(2, value);
  if (r) r = (*s)->bind(3, now);
  if (r) r = (*s)->execute();
  if (!r) {
    return Err(DatastoreError::internal(
        fmt::format("Failed to insert key-value pair: {}: {}", key, r.error().message)));
  }
  return {};
}

StoreResult<void> delete_value(sqlite::Connection& c, std::string_view key) {
  auto failed = [] { return DatastoreError::internal("Error deleting value from database"); };
  auto s = c.prepare(kDeleteValue);
  if (!s) return Err(failed());
  Result<void, sqlite::SqliteError> r = s->bind(1, key);
  if (r) r = s->execute();
  if (!r) return Err(failed());
  return {};
}

}  // namespace qx::datastore

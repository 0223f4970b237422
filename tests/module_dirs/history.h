// Event histories for the migration and recovery tests: real store databases made with the
// landed store (schema, buckets, events), and the set of every event a database holds, so that
// "every event of both copies is still readable" is one comparison of sets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "datastore/sqlite/connection.h"
#include "tests/datastore/db_files.h"

namespace qx::module_dirs::testing {

// One event: bucket, start (s), duration (ms) and the data text.
struct EventRow {
  std::string bucket;
  int64_t start_s = 0;
  int64_t duration_ms = 0;
  std::string title;
  friend auto operator<=>(const EventRow&, const EventRow&) = default;
  friend std::ostream& operator<<(std::ostream& out, const EventRow& e) {
    return out << e.bucket << "@" << e.start_s << "+" << e.duration_ms << "ms:" << e.title;
  }
};

using History = std::set<EventRow>;

// A store database at `db` (created with its folder) holding `events`.
inline void make_history(const std::filesystem::path& db, const History& events) {
  std::filesystem::create_directories(db.parent_path());
  datastore::testing::DirectStore store(db);
  std::set<std::string> buckets;
  for (const auto& e : events) {
    if (buckets.insert(e.bucket).second)
      store.add_bucket(datastore::testing::make_bucket(e.bucket));
    store.add(e.bucket, {datastore::testing::make_event(e.start_s, e.duration_ms,
                                                        models::Json{{"title", e.title}})});
  }
}

// `n` events of one bucket, one a minute from `first_s`.
inline History events_of(const std::string& bucket, int64_t first_s, int n,
                         const std::string& title = "t") {
  History h;
  for (int i = 0; i < n; ++i) h.insert({bucket, first_s + 60 * i, 1000, title + std::to_string(i)});
  return h;
}

inline History merged(History a, const History& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// Every event of the database; a database that cannot be read gives one row named "<error>".
inline History read_history(const std::filesystem::path& db) {
  History h;
  auto c = datastore::sqlite::Connection::open(db.string(), datastore::sqlite::kOpenReadOnly);
  if (!c) return {{"<error>", 0, 0, c.error().message}};
  auto s = c->prepare(
      "SELECT b.name, e.starttime, e.endtime, json_extract(e.data, '$.title') FROM events e JOIN "
      "buckets b ON b.id = e.bucketrow");
  if (!s) return {{"<error>", 0, 0, s.error().message}};
  for (;;) {
    auto row = s->step();
    if (!row) return {{"<error>", 0, 0, row.error().message}};
    if (!*row) break;
    int64_t start = s->column_int64(1);
    h.insert({std::string(s->column_text(0)), start / 1'000'000'000,
              (s->column_int64(2) - start) / 1'000'000, std::string(s->column_text(3))});
  }
  return h;
}

// The value of a key_value row, or "<none>".
inline std::string key_value(const std::filesystem::path& db, const std::string& key) {
  auto c = datastore::sqlite::Connection::open(db.string(), datastore::sqlite::kOpenReadOnly);
  if (!c) return "<error>";
  auto s = c->prepare("SELECT value FROM key_value WHERE key = ?1");
  if (!s || !s->bind(1, key)) return "<error>";
  auto row = s->step();
  if (!row) return "<error>";
  return *row ? std::string(s->column_text(0)) : "<none>";
}

}  // namespace qx::module_dirs::testing

// Databases in the older server's layout (tables bucketmodel and eventmodel), for the tests of
// the legacy import: the store's own and the server's start-up that forces it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/internal/sqlite/connection.h"

namespace qx::datastore::testing {

// One eventmodel row without its id, which SQLite assigns. The texts are stored unchecked, so a
// test can put in unreadable timestamps or JSON.
struct LegacyEvent {
  int64_t bucket_key;
  std::string timestamp;
  double duration;
  std::string datastr;
};

// A database in the older server's layout at `path` (its folder must exist).
inline void make_legacy_db(const std::filesystem::path& path,
                           const std::vector<std::vector<std::string>>& buckets,  // key,id,type,…
                           const std::vector<LegacyEvent>& events) {
  // A failed ASSERT returns from this function only; the calling test runs on unless it checks for
  // the failure itself.
  auto c = sqlite::Connection::open(path.string(), sqlite::kOpenReadWriteCreate);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->execute_batch(
                   "CREATE TABLE bucketmodel (key INTEGER NOT NULL PRIMARY KEY, id VARCHAR(255) "
                   "NOT NULL, created DATETIME NOT NULL, name VARCHAR(255), type VARCHAR(255) NOT "
                   "NULL, client VARCHAR(255) NOT NULL, hostname VARCHAR(255) NOT NULL);"
                   "CREATE TABLE eventmodel (id INTEGER NOT NULL PRIMARY KEY, bucket_id INTEGER "
                   "NOT NULL, timestamp DATETIME NOT NULL, duration DECIMAL(10, 5) NOT NULL, "
                   "datastr VARCHAR(255) NOT NULL);")
                  .has_value());
  for (const auto& b : buckets) {
    auto s = c->prepare(
        "INSERT INTO bucketmodel(key, id, type, client, hostname, created) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6)");
    ASSERT_TRUE(s.has_value());
    // Each bucket needs six strings in the order key, id, type, client, hostname, created, and the
    // key must be a number, since std::stoll throws otherwise.
    ASSERT_TRUE(s->bind(1, int64_t{std::stoll(b[0])}).has_value());
    // Strings 1 to 5 go to parameters ?2 to ?6. The name column is not set and stays NULL.
    for (int i = 1; i < 6; ++i) ASSERT_TRUE(s->bind(i + 1, std::string_view(b[i])).has_value());
    ASSERT_TRUE(s->execute().has_value());
  }
  for (const LegacyEvent& e : events) {
    auto s = c->prepare(
        "INSERT INTO eventmodel(bucket_id, timestamp, duration, datastr) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->bind(1, e.bucket_key).has_value());
    ASSERT_TRUE(s->bind(2, std::string_view(e.timestamp)).has_value());
    // DECIMAL(10, 5) does not make SQLite round, so 2.5e-9 is kept. Its numeric affinity does turn
    // whole values such as 1.0 into integers, so a reader meets both kinds.
    ASSERT_TRUE(s->bind(3, e.duration).has_value());
    ASSERT_TRUE(s->bind(4, std::string_view(e.datastr)).has_value());
    ASSERT_TRUE(s->execute().has_value());
  }
}

}  // namespace qx::datastore::testing

// Database files for the store tests: a small SQLite file with enough pages to damage, the
// damage itself (bytes overwritten in the middle of the file), and a store's database opened
// directly (connection and StoreInstance, no worker) for the operations that run inside one:
// committing each statement (DirectStore) or inside one open transaction (TransactionTest).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datastore/internal/buckets.h"
#include "datastore/internal/events.h"
#include "datastore/internal/schema.h"
#include "datastore/internal/sqlite/connection.h"
#include "datastore/internal/store_instance.h"
#include "models/bucket.h"
#include "models/event.h"
#include "models/instant.h"
#include "tests/support/temp_dir.h"

namespace qx::datastore::testing {

// A database of one table with `rows` rows of 60-byte texts (2000 rows: about 60 pages).
inline void make_sample_db(const std::filesystem::path& path, int rows = 2000, bool wal = false) {
  auto c = sqlite::Connection::open(path.string(), sqlite::kOpenReadWriteCreate);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  if (wal) {
    ASSERT_TRUE(c->query_text("PRAGMA journal_mode=WAL").has_value());
  }
  ASSERT_TRUE(
      c->execute_batch("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                       "CREATE INDEX t_v ON t(v);"
                       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                       std::to_string(rows) +
                       ") INSERT INTO t SELECT x, printf('row-%06d-%s', x, hex(randomblob(24))) "
                       "FROM c;")
          .has_value());
}

// Overwrites 4 KiB in the middle of the file: a damaged page that SQLite's quick check reports,
// while the header and the schema page stay readable.
inline void damage_middle(const std::filesystem::path& path) {
  auto size = std::filesystem::file_size(path);
  ASSERT_GT(size, 16u * 4096u);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(size / 2));
  std::string junk;
  for (int i = 0; i < 1024; ++i) junk += "\xde\xad\xbe\xef";
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  ASSERT_TRUE(f.good());
}

inline int64_t count_rows(const std::filesystem::path& path, const std::string& table = "t") {
  auto c = sqlite::Connection::open(path.string(), sqlite::kOpenReadOnly);
  if (!c) return -1;
  // Another connection (a store's integrity check) may be closing the file just now.
  if (!c->set_busy_timeout(std::chrono::seconds(10))) return -1;
  auto n = c->query_int64("SELECT count(*) FROM " + table);
  return n ? *n : -1;
}

inline models::Instant at_nanos(int64_t ns) { return models::Instant::from_unix_nanos(ns); }
inline models::Instant at_secs(int64_t s) { return at_nanos(s * 1'000'000'000); }

inline models::Event make_event(int64_t start_s, int64_t duration_ms,
                                models::Json data = models::Json::object()) {
  models::Event e;
  e.timestamp = at_secs(start_s);
  e.duration = models::Span::from_millis(duration_ms);
  e.data = std::move(data);
  return e;
}

inline models::Bucket make_bucket(std::string id, std::string type = "test") {
  models::Bucket b;
  b.id = std::move(id);
  b._type = std::move(type);
  b.client = "client";
  b.hostname = "host";
  b.created = at_secs(1'700'000'000);
  return b;
}

// A store's database at the current schema, opened without a worker.
class DirectStore {
 public:
  explicit DirectStore(const std::filesystem::path& path) {
    auto c = sqlite::Connection::open(path.string(), sqlite::kOpenReadWriteCreate);
    EXPECT_TRUE(c.has_value());
    connection_ = std::make_unique<sqlite::Connection>(std::move(*c));
    // Every statement commits on its own here; without syncing, tests stay fast.
    EXPECT_TRUE(connection_->execute("PRAGMA synchronous=OFF").has_value());
    reload();
  }
  void reload() {
    auto i = migrate_schema(*connection_, true);
    EXPECT_TRUE(i.has_value()) << i.error().debug();
    if (i) instance_ = std::move(*i);
  }

  void add_bucket(const models::Bucket& bucket) {
    auto r = create_bucket(instance_, *connection_, bucket);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
  }
  std::vector<models::Event> add(const std::string& bucket_id, std::vector<models::Event> events) {
    auto r = insert_events(instance_, *connection_, bucket_id, std::move(events));
    EXPECT_TRUE(r.has_value()) << r.error().debug();
    return r ? *r : std::vector<models::Event>{};
  }
  std::vector<models::Event> all(const std::string& bucket_id) {
    auto r = get_events(instance_, *connection_, bucket_id, std::nullopt, std::nullopt,
                        std::nullopt, EventReadMode::kUnclipped);
    EXPECT_TRUE(r.has_value()) << r.error().debug();
    return r ? *r : std::vector<models::Event>{};
  }

  sqlite::Connection& connection() { return *connection_; }
  StoreInstance& instance() { return instance_; }

 private:
  std::unique_ptr<sqlite::Connection> connection_;
  StoreInstance instance_;
};

// A store's database at the current schema in a fresh folder, opened without a worker, with a
// transaction open: the operations run inside the worker's open transaction.
class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = sqlite::Connection::open((dir_ / "store.db").string(), sqlite::kOpenReadWriteCreate);
    ASSERT_TRUE(c.has_value());
    conn_.emplace(std::move(*c));
    auto i = migrate_schema(*conn_, true);
    ASSERT_TRUE(i.has_value());
    instance_ = std::move(*i);
    ASSERT_TRUE(conn_->execute("BEGIN").has_value());
  }

  qx::testing::TempDir dir_;
  std::optional<sqlite::Connection> conn_;
  StoreInstance instance_;
};

}  // namespace qx::datastore::testing

// Staging databases for the end-to-end tests, built directly rather than pushed (a push of
// 200k events through a server takes most of a test's time), and the sorted rows of events to
// compare a copy with its source.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "datastore/datastore.h"
#include "models/event.h"
#include "models/json/writer.h"
#include "tests/sync/devices.h"

namespace qx::sync::testing {

// (start, duration, data) of every event in nanoseconds and compact JSON, sorted: what must
// arrive, once each.
using EventRow = std::tuple<int64_t, int64_t, std::string>;
inline std::vector<EventRow> event_rows(const std::vector<models::Event>& events) {
  std::vector<EventRow> rows;
  rows.reserve(events.size());
  for (const auto& e : events) {
    rows.emplace_back(e.timestamp.unix_nanos().value_or(0), e.duration.total_nanos_saturated(),
                      models::json::to_text(e.data));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// A staging database as a device's push leaves it: the store creates the file and the bucket,
// the events go in as rows of one transaction (the store's own insert would take most of the
// test's time), and the write-ahead log is folded into the file, which is all a peer reads.
// The rows, sorted.
inline std::vector<EventRow> write_staging_db(const std::filesystem::path& db,
                                              const std::string& host, int count) {
  std::filesystem::create_directories(db.parent_path());
  const std::string bucket = "window_" + host;
  {
    auto store = datastore::Datastore::open(db.string(), {});
    auto created = store.call(datastore::request::CreateBucket{watcher_bucket(bucket, host)});
    EXPECT_TRUE(created.has_value());
    store.close();
  }
  std::vector<EventRow> rows;
  rows.reserve(static_cast<size_t>(count));
  sqlite3* c = nullptr;
  EXPECT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(c,
                               "INSERT INTO events (bucketrow, starttime, endtime, data) VALUES "
                               "((SELECT id FROM buckets WHERE name = ?1), ?2, ?3, ?4)",
                               -1, &insert, nullptr),
            SQLITE_OK);
  constexpr int64_t kSecond = 1'000'000'000;
  for (int k = 0; k < count; ++k) {
    const int64_t start = (1'600'000'000LL + 10 * k) * kSecond, duration = 7 * kSecond;
    std::string data = R"({"app":"editor","title":"notes-)" + std::to_string(k) + R"(.txt"})";
    sqlite3_bind_text(insert, 1, bucket.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, start);
    sqlite3_bind_int64(insert, 3, start + duration);
    sqlite3_bind_text(insert, 4, data.c_str(), static_cast<int>(data.size()), SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
    rows.emplace_back(start, duration, std::move(data));
  }
  sqlite3_finalize(insert);
  EXPECT_EQ(sqlite3_exec(c, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(c);
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The rows of a server's answer, none when it failed.
inline std::vector<EventRow> event_rows(const std::optional<std::vector<models::Event>>& events) {
  return events ? event_rows(*events) : std::vector<EventRow>{};
}

// `n` events from the Unix time `start`, 10 s apart and 5 s long, with the data
// {"tag": tag, "k": first + k}.
inline std::vector<models::Event> tagged_events(int64_t start, int n, const std::string& tag,
                                                int first = 0) {
  std::vector<models::Event> events;
  for (int k = 0; k < n; ++k) {
    events.push_back(event_at(start + 10 * k, 5, models::Json{{"tag", tag}, {"k", first + k}}));
  }
  return events;
}

// A database file's bytes with eight pages from the middle on overwritten: a copy that SQLite
// opens but whose quick check finds damage.
inline std::string with_pages_overwritten(std::string bytes) {
  const size_t at = bytes.size() / 2;
  std::fill(bytes.begin() + static_cast<long>(at),
            bytes.begin() + static_cast<long>(std::min(bytes.size(), at + 8 * 4096)), '\x7f');
  return bytes;
}

// The rows of a bucket in a staging database, read beside its writer; -1 as the count while
// the file or the bucket is not there yet.
inline int64_t staged_count(const std::filesystem::path& db) {
  sqlite3* c = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(c, 5000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(c, "SELECT count(*) FROM events", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      n = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(c);
  return n;
}

// The rows of one bucket of a database file, read beside its writer (the write-ahead log
// included); empty when the file or the bucket cannot be read.
inline std::vector<EventRow> db_rows(const std::filesystem::path& db, const std::string& bucket) {
  std::vector<EventRow> rows;
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(c, 5000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(c,
                           "SELECT starttime, endtime - starttime, data FROM events WHERE "
                           "bucketrow = (SELECT id FROM buckets WHERE name = ?1)",
                           -1, &s, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(s, 1, bucket.c_str(), -1, SQLITE_STATIC);
      while (sqlite3_step(s) == SQLITE_ROW) {
        rows.emplace_back(sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1),
                          reinterpret_cast<const char*>(sqlite3_column_text(s, 2)));
      }
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(c);
  std::sort(rows.begin(), rows.end());
  return rows;
}

}  // namespace qx::sync::testing

// The raw SQLite baseline of the sync figure of bench/sync_programs.sh: the copy that a sync
// from one store file to another must at least do, without HTTP, event objects or JSON.
//   sync_raw_copy <source db> <new db> [events per commit]
// Makes the new file with the store's own schema migration (its tables and both event
// indexes) and the store's pragmas (WAL, synchronous=FULL, a busy timeout), then copies every
// bucket row and, bucket by bucket, its events oldest first by one prepared INSERT, committing
// every N events (default 5000: qx-sync writes chunks of 5000 events and each is committed on
// its own; the store commits after any write that leaves more than 100 events uncommitted).
// Prints "<events> <seconds>", the time of the copy from opening the source to the last commit.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "datastore/internal/schema.h"
#include "datastore/sqlite/connection.h"
#include "platform/log.h"
#include "platform/result.h"

namespace {

namespace sqlite = qx::datastore::sqlite;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(std::string_view what, const sqlite::SqliteError& e) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), e.message.c_str());
  std::exit(1);
}

template <class T>
T must(qx::Result<T, sqlite::SqliteError> r, std::string_view what) {
  if (!r) fail(what, r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

sqlite::Connection open_store_file(const char* path, int flags) {
  auto c = must(sqlite::Connection::open(path, flags), "open");
  must(c.set_busy_timeout(std::chrono::seconds(5)), "busy timeout");
  if (flags != sqlite::kOpenReadOnly) {
    must(c.query_text("PRAGMA journal_mode=WAL"), "journal_mode");
    must(c.execute("PRAGMA synchronous=FULL"), "synchronous");
  }
  return c;
}

int copy(const char* source_path, const char* dest_path, int64_t per_commit) {
  sqlite::Connection dest = open_store_file(dest_path, sqlite::kOpenReadWriteCreate);
  if (auto made = qx::datastore::migrate_schema(dest, /*migrations_enabled=*/true); !made) {
    std::fprintf(stderr, "schema: %s\n", made.error().debug().c_str());
    return 1;
  }
  const auto start = Clock::now();
  sqlite::Connection source = open_store_file(source_path, sqlite::kOpenReadOnly);
  must(source.execute("BEGIN"), "begin read");
  auto buckets = must(source.prepare("SELECT id, name, type, client, hostname, created, data "
                                     "FROM buckets ORDER BY id"),
                      "select buckets");
  auto add_bucket = must(dest.prepare("INSERT INTO buckets (name, type, client, hostname, "
                                      "created, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
                         "insert bucket");
  auto events = must(source.prepare("SELECT starttime, endtime, data FROM events "
                                    "WHERE bucketrow = ?1 ORDER BY starttime, endtime, id"),
                     "select events");
  auto add_event = must(dest.prepare("INSERT INTO events (bucketrow, starttime, endtime, data) "
                                     "VALUES (?1, ?2, ?3, ?4)"),
                        "insert event");
  std::map<int64_t, int64_t> rows;  // source bucket row -> destination bucket row
  must(dest.execute("BEGIN IMMEDIATE"), "begin");
  while (must(buckets.step(), "read bucket")) {
    for (int i = 1; i <= 6; ++i) must(add_bucket.bind(i, buckets.column_text(i)), "bind bucket");
    must(add_bucket.execute(), "write bucket");
    add_bucket.reset();
    rows[buckets.column_int64(0)] = dest.last_insert_rowid();
  }
  must(dest.execute("COMMIT"), "commit buckets");
  int64_t copied = 0;
  int64_t uncommitted = 0;
  for (const auto& [from, to] : rows) {
    must(events.bind(1, from), "bind bucket row");
    while (must(events.step(), "read event")) {
      if (uncommitted == 0) must(dest.execute("BEGIN IMMEDIATE"), "begin");
      must(add_event.bind(1, to), "bind");
      must(add_event.bind(2, events.column_int64(0)), "bind");
      must(add_event.bind(3, events.column_int64(1)), "bind");
      must(add_event.bind(4, events.column_text(2)), "bind");
      must(add_event.execute(), "write event");
      add_event.reset();
      ++copied;
      if (++uncommitted == per_commit) {
        must(dest.execute("COMMIT"), "commit");
        uncommitted = 0;
      }
    }
    events.reset();
  }
  if (uncommitted > 0) must(dest.execute("COMMIT"), "commit");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%lld %.3f\n", static_cast<long long>(copied), seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qx::log::set_level(qx::log::Level::kWarn);
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: sync_raw_copy <source db> <new db> [events per commit]\n");
    return 2;
  }
  const int64_t per_commit = argc == 4 ? std::atoll(argv[3]) : 5000;
  if (per_commit <= 0) return 2;
  return copy(argv[1], argv[2], per_commit);
}

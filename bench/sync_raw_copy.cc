// The raw SQLite baselines of the sync figure of bench/sync_programs.sh: the copy of every
// bucket and event of one store file into a new one, without HTTP, event objects or JSON.
//   sync_raw_copy select|rows <source db> <new db> [events per commit]
// Makes the new file with the store's own schema migration (its tables and both event
// indexes) and the store's pragmas (WAL, synchronous=FULL, a busy timeout), copies the bucket
// rows, then the events in row order, committing every N events (default 5000: qx-sync writes
// chunks of 5000 events and each is committed on its own; the store commits after any write
// that leaves more than 100 events uncommitted):
//   select  the source attached, one INSERT ... SELECT per N rows: the least SQLite does
//   rows    each row read from the source's connection and written by one prepared INSERT, as
//           a program that receives rows and stores them one at a time (as the store does)
// Prints "<events> <seconds>", the time of the copy from opening the source to the last commit.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "datastore/internal/schema.h"
#include "datastore/internal/sqlite/connection.h"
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

sqlite::Connection open_store_file(const std::string& path, int flags) {
  auto c = must(sqlite::Connection::open(path, flags), "open");
  must(c.set_busy_timeout(std::chrono::seconds(5)), "busy timeout");
  if (flags != sqlite::kOpenReadOnly) {
    must(c.query_text("PRAGMA journal_mode=WAL"), "journal_mode");
    must(c.execute("PRAGMA synchronous=FULL"), "synchronous");
  }
  return c;
}

constexpr const char* kCopyBuckets =
    "INSERT INTO main.buckets (name, type, client, hostname, created, data) "
    "SELECT name, type, client, hostname, created, data FROM src.buckets ORDER BY id";

// The source attached as "src"; one INSERT ... SELECT per window of N row ids. The source's
// path must not need URI escapes (a benchmark's own file).
int64_t copy_by_select(sqlite::Connection& dest, const std::string& source, int64_t per_commit) {
  // Read-only, so that a write transaction here does not wait for the source's writer.
  auto attach = must(dest.prepare("ATTACH DATABASE ?1 AS src"), "attach");
  must(attach.bind(1, "file:" + source + "?mode=ro"), "attach");
  must(attach.execute(), "attach");
  must(dest.execute("CREATE TEMP TABLE bucket_map (src INTEGER PRIMARY KEY, dst INTEGER)"), "map");
  must(dest.execute("BEGIN IMMEDIATE"), "begin");
  must(dest.execute(kCopyBuckets), "copy buckets");
  must(dest.execute("INSERT INTO bucket_map SELECT s.id, b.id FROM src.buckets s "
                    "JOIN main.buckets b ON b.name = s.name"),
       "map buckets");
  must(dest.execute("COMMIT"), "commit buckets");
  const int64_t first =
      must(dest.query_int64("SELECT coalesce(min(id), 0) FROM src.events"), "min");
  const int64_t last =
      must(dest.query_int64("SELECT coalesce(max(id), -1) FROM src.events"), "max");
  auto window = must(dest.prepare("INSERT INTO main.events (bucketrow, starttime, endtime, data) "
                                  "SELECT m.dst, e.starttime, e.endtime, e.data FROM src.events e "
                                  "JOIN bucket_map m ON m.src = e.bucketrow "
                                  "WHERE e.id >= ?1 AND e.id < ?2 ORDER BY e.id"),
                     "insert window");
  int64_t copied = 0;
  for (int64_t lo = first; lo <= last; lo += per_commit) {
    must(dest.execute("BEGIN IMMEDIATE"), "begin");
    must(window.bind(1, lo), "bind");
    must(window.bind(2, lo + per_commit), "bind");
    must(window.execute(), "copy events");
    window.reset();
    copied += dest.changes();
    must(dest.execute("COMMIT"), "commit");
  }
  return copied;
}

// Each row read on the source's own connection and written by one prepared INSERT.
int64_t copy_by_rows(sqlite::Connection& dest, const std::string& source_path, int64_t per_commit) {
  sqlite::Connection source = open_store_file(source_path, sqlite::kOpenReadOnly);
  must(source.execute("BEGIN"), "begin read");
  auto buckets = must(source.prepare("SELECT id, name, type, client, hostname, created, data "
                                     "FROM buckets ORDER BY id"),
                      "select buckets");
  auto add_bucket = must(dest.prepare("INSERT INTO buckets (name, type, client, hostname, "
                                      "created, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
                         "insert bucket");
  auto events =
      must(source.prepare("SELECT bucketrow, starttime, endtime, data FROM events ORDER BY id"),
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
  while (must(events.step(), "read event")) {
    auto to = rows.find(events.column_int64(0));
    if (to == rows.end()) continue;  // an event of no bucket is not copied
    if (uncommitted == 0) must(dest.execute("BEGIN IMMEDIATE"), "begin");
    must(add_event.bind(1, to->second), "bind");
    must(add_event.bind(2, events.column_int64(1)), "bind");
    must(add_event.bind(3, events.column_int64(2)), "bind");
    must(add_event.bind(4, events.column_text(3)), "bind");
    must(add_event.execute(), "write event");
    add_event.reset();
    ++copied;
    if (++uncommitted == per_commit) {
      must(dest.execute("COMMIT"), "commit");
      uncommitted = 0;
    }
  }
  if (uncommitted > 0) must(dest.execute("COMMIT"), "commit");
  return copied;
}

}  // namespace

int main(int argc, char** argv) {
  qx::log::set_level(qx::log::Level::kWarn);
  const bool by_select = argc >= 4 && std::strcmp(argv[1], "select") == 0;
  const bool by_rows = argc >= 4 && std::strcmp(argv[1], "rows") == 0;
  const int64_t per_commit = argc == 5 ? std::atoll(argv[4]) : 5000;
  if ((!by_select && !by_rows) || argc > 5 || per_commit <= 0) {
    std::fprintf(stderr, "usage: sync_raw_copy select|rows <source db> <new db> [per commit]\n");
    return 2;
  }
  sqlite::Connection dest = open_store_file(argv[3], sqlite::kOpenReadWriteCreate);
  if (auto made = qx::datastore::migrate_schema(dest, /*migrations_enabled=*/true); !made) {
    std::fprintf(stderr, "schema: %s\n", made.error().debug().c_str());
    return 1;
  }
  const auto start = Clock::now();
  const int64_t copied = by_select ? copy_by_select(dest, argv[2], per_commit)
                                   : copy_by_rows(dest, argv[2], per_commit);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%lld %.3f\n", static_cast<long long>(copied), seconds);
  return 0;
}

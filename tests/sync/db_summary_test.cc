// Database summaries: the counts of a real store file, the three error forms, and no file left
// beside a WAL database.
#include "sync/db_summary.h"

#include <gtest/gtest.h>

#include "datastore/datastore.h"
#include "models/time_text.h"
#include "tests/support/sqlite_db.h"
#include "tests/support/temp_dir.h"
#include "tests/sync/engine/sync_files.h"

namespace qx::sync {
namespace {

namespace fs = std::filesystem;

// Directory order is unspecified, so the names are sorted; two listings can then be compared with
// ==.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Takes whole seconds and scales both values to nanoseconds: event(100, 3) starts at 100 s and
// ends at 103 s. The data keeps its default.
models::Event event(int64_t start_s, int64_t dur_s) {
  models::Event e;
  e.timestamp = models::Instant::from_unix_nanos(start_s * 1'000'000'000);
  e.duration = models::Span::from_nanos(dur_s * 1'000'000'000);
  return e;
}

models::Bucket bucket(std::string id, std::string host) {
  models::Bucket b;
  b.id = std::move(id);
  b._type = "t";
  b.client = "c";
  b.hostname = std::move(host);
  return b;
}

TEST(SummarizeDbTest, CountsBucketsEventsHostAndNewestEnd) {
  qx::testing::TempDir dir;
  // The space, '#', '?' and '%' matter if the path is put into an SQLite URI: unescaped, '?' would
  // start the query part and '#' the fragment, and another file would be opened.
  const fs::path db = dir / "peer #1 ?x%.db";
  {
    auto store = datastore::Datastore::open(db.string(), {});
    // The first bucket has the host "unknown" and the last an empty one, so the expected "laptop"
    // can only come from passing over both.
    ASSERT_TRUE(store.call(datastore::request::CreateBucket{bucket("a", "unknown")}).has_value());
    ASSERT_TRUE(store.call(datastore::request::CreateBucket{bucket("b", "laptop")}).has_value());
    ASSERT_TRUE(store.call(datastore::request::CreateBucket{bucket("c", "")}).has_value());
    ASSERT_TRUE(store.call(datastore::request::InsertEvents{"a", {event(10, 5), event(20, 1)}})
                    .has_value());
    ASSERT_TRUE(store.call(datastore::request::InsertEvents{"b", {event(100, 3)}}).has_value());
    // The store is closed before the directory is listed, so that its own shutdown cannot change
    // the files between the two listings.
    store.close();
  }
  auto before = listing(dir.path());
  auto s = summarize_db(db);
  ASSERT_TRUE(s.has_value()) << s.error();
  // Bucket c has no events and must still appear, with 0; the total below is 2 + 1 + 0 = 3.
  EXPECT_EQ(s->buckets,
            (std::vector<std::pair<std::string, int64_t>>{{"a", 2}, {"b", 1}, {"c", 0}}));
  EXPECT_EQ(s->hostname, "laptop");
  EXPECT_EQ(s->bucket_count, 3u);
  EXPECT_EQ(s->total_events, 3);
  ASSERT_TRUE(s->newest_end.has_value());
  // The newest end is 100 + 3 = 103 s after the epoch, which is 00:01:43.
  EXPECT_EQ(models::time_z(*s->newest_end), "1970-01-01T00:01:43Z");
  EXPECT_EQ(listing(dir.path()), before);
}

TEST(SummarizeDbTest, LeavesNoSidecarsBesideAWalFile) {
  qx::testing::TempDir dir;
  const fs::path db = dir / "wal.db";
  {
    qx::testing::SqliteDb c(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // WAL mode is stored in the database file itself, so it still applies to the next connection
    // after this one has closed at the end of the block.
    ASSERT_EQ(c.exec("PRAGMA journal_mode=WAL;"
                     "CREATE TABLE buckets(id INTEGER PRIMARY KEY, name, hostname);"
                     "CREATE TABLE events(id, bucketrow, endtime);"
                     "INSERT INTO buckets VALUES (1, 'a', 'unknown');"),
              SQLITE_OK)
        << c.error();
  }
  // A WAL file alone; a plain read-only open would create -wal and -shm beside it.
  ASSERT_EQ(listing(dir.path()), std::vector<std::string>{"wal.db"});
  auto s = summarize_db(db);
  ASSERT_TRUE(s.has_value()) << s.error();
  // The only host is "unknown" and there are no events, so both fields must be empty rather than
  // hold a placeholder or a zero time.
  EXPECT_FALSE(s->hostname.has_value());
  EXPECT_FALSE(s->newest_end.has_value());
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"wal.db"});
}

TEST(SummarizeDbTest, ErrorForms) {
  qx::testing::TempDir dir;
  auto missing = summarize_db(dir / "missing.db");
  ASSERT_FALSE(missing.has_value());
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // SQLite wording after it open.
  EXPECT_EQ(
      missing.error().rfind("failed to open " + (dir / "missing.db").string() + " read-only: ", 0),
      0u)
      << missing.error();
  EXPECT_FALSE(fs::exists(dir / "missing.db"));

  // SQLite reads the header only when a statement first needs it, so a file that is no database
  // passes the open and fails at the schema query.
  testing::make_file(dir / "text.db", 3000);
  auto text = summarize_db(dir / "text.db");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().rfind("schema query failed on " + (dir / "text.db").string() + ": ", 0),
            0u)
      << text.error();

  {
    qx::testing::SqliteDb c(dir / "other.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_EQ(c.exec("CREATE TABLE x(y)"), SQLITE_OK) << c.error();
  }
  auto other = summarize_db(dir / "other.db");
  ASSERT_FALSE(other.has_value());
  EXPECT_NE(other.error().find("no such table: buckets"), std::string::npos) << other.error();

  {
    // The name column has no NOT NULL constraint, so the row is accepted here and the failure
    // comes only when the summary reads it. This error form carries no file name.
    qx::testing::SqliteDb c(dir / "nulls.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_EQ(c.exec("CREATE TABLE buckets(id INTEGER PRIMARY KEY, name, hostname);"
                     "CREATE TABLE events(id, bucketrow, endtime);"
                     "INSERT INTO buckets VALUES (1, NULL, 'h');"),
              SQLITE_OK)
        << c.error();
  }
  auto nulls = summarize_db(dir / "nulls.db");
  ASSERT_FALSE(nulls.has_value());
  EXPECT_EQ(nulls.error().find("nulls.db"), std::string::npos) << nulls.error();

  // The byte 0xff never occurs in UTF-8, so the path is not valid text. Only the prefix is
  // checked, since the path's form in the message is left open.
  auto bad_name = summarize_db(dir / "\xff.db");
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(bad_name.error().rfind("failed to open ", 0), 0u);
}

}  // namespace
}  // namespace qx::sync

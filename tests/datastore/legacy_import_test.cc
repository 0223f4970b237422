/*
 * Checks the import of an older server's database into the store, first by calling the import on
 * an open store and then through a Datastore that runs it while starting. The tests build a legacy
 * file in a temporary folder, import it, and compare the stored events, the returned error or the
 * log. Many log texts are compared word for word, so a changed message needs a change here too.
 * The start-up tests close the store before they look at its log or its file.
 */
#include "datastore/internal/legacy_import.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "datastore/datastore.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "tests/datastore/db_files.h"
#include "tests/datastore/legacy_db.h"
#include "tests/support/temp_dir.h"

namespace qx::datastore {
namespace {

namespace fs = std::filesystem;
using models::Json;
using testing::DirectStore;
using testing::LegacyEvent;
using testing::make_bucket;
using testing::make_event;
using testing::make_legacy_db;

// Targets by which captured messages are picked out: the steps of the import itself, the outcome
// as the store reports it, and the worker's note of a rollback.
constexpr std::string_view kImport = "qx_datastore::legacy_import::import";
constexpr std::string_view kStore = "qx_datastore::datastore";
constexpr std::string_view kWorker = "qx_datastore::worker";

// Fields are in the order make_legacy_db expects. The creation time has no offset here and is read
// as UTC, unlike an event's timestamp, which is skipped without one.
const std::vector<std::string> kWindow = {
    "1",    "qx-watcher-window_host",    "currentwindow", "qx-watcher-window",
    "host", "2017-05-02 10:00:00.123456"};
const std::vector<std::string> kAfk = {
    "2", "qx-watcher-afk_host", "afkstatus", "qx-watcher-afk", "host", "2017-05-02T10:00:00+00:00"};

class LegacyImportTest : public ::testing::Test {
 protected:
  // The result is true after an import, false when there is no legacy file, and an error
  // otherwise. A path of nullopt means the default location.
  Result<bool, LegacyImportError> import(std::optional<std::string> path) {
    return import_legacy_database(store_.instance(), store_.connection(), path);
  }

  // Declared before the store so that the folder is made first and removed last; members are
  // destroyed in reverse order.
  qx::testing::TempDir dir_;
  fs::path legacy_ = dir_ / "peewee-sqlite.v2.db";
  DirectStore store_{dir_ / "store.db"};
};

TEST_F(LegacyImportTest, NoLegacyFileIsNothingToImport) {
  log::Capture capture;
  auto r = import(legacy_.string());
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_FALSE(*r);
  EXPECT_EQ(capture.messages(kImport, log::Level::kInfo),
            (std::vector<std::string>{
                "Checking for legacy (Python qx-server) database at " + legacy_.string(),
                "No legacy database found at " + legacy_.string() + ", skipping import"}));
}

TEST_F(LegacyImportTest, ImportsBucketsAndConvertsEvents) {
  // Three of the six rows are stored. The duration that is too long, the text that is not JSON and
  // the JSON that is not an object each cost only their own row and leave a warning.
  make_legacy_db(legacy_, {kWindow, kAfk},
                 {{1, "2017-05-02 10:00:01.250000+00:00", 2.5e-9, R"({"title":"b","app":"a"})"},
                  {1, "2017-05-02T12:00:00+02:00", 1.5, R"({"app":"early"})"},
                  {1, "2017-05-02 10:00:02+00:00", 1e10, R"({"app":"too long"})"},
                  {1, "2017-05-02 10:00:03+00:00", 1.0, R"(not json)"},
                  {1, "2017-05-02 10:00:04+00:00", 1.0, R"([1])"},
                  {2, "2017-05-02 10:00:05+00:00", -0.5, R"({"status":"afk"})"}});
  // Read before the import so that the file can be compared byte for byte afterwards.
  auto legacy_bytes = platform::read_file(legacy_).value();
  log::Capture capture;
  auto r = import(legacy_.string());
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_TRUE(*r);

  std::vector<models::Event> window = store_.all("qx-watcher-window_host");
  ASSERT_EQ(window.size(), 2u);
  EXPECT_EQ(window[0].timestamp, models::Instant::from_unix(1493719201, 250'000'000).value());
  EXPECT_EQ(window[0].duration, models::Span::from_nanos(3));  // 2.5 ns, half away from zero
  EXPECT_EQ(window[0].data, (Json{{"app", "a"}, {"title", "b"}}));
  // 12:00 at +02:00 is 10:00 UTC. As the earlier event it comes second, because the store returns
  // the newest first.
  EXPECT_EQ(window[1].timestamp, models::Instant::from_unix(1493719200, 0).value());  // +02:00
  EXPECT_EQ(window[1].duration, models::Span::from_millis(1500));
  std::vector<models::Event> afk = store_.all("qx-watcher-afk_host");
  ASSERT_EQ(afk.size(), 1u);
  // A negative duration is not rejected: -0.5 s is kept as -500 ms.
  EXPECT_EQ(afk[0].duration, models::Span::from_millis(-500));

  const models::Bucket& bucket = store_.instance().buckets.at("qx-watcher-window_host");
  EXPECT_EQ(bucket._type, "currentwindow");
  EXPECT_EQ(bucket.client, "qx-watcher-window");
  EXPECT_EQ(bucket.created, models::Instant::from_unix(1493719200, 123'456'000).value());
  // The legacy bucket table has no data column, so the imported bucket gets an empty object.
  EXPECT_EQ(bucket.data, Json::object());

  // The counts cover stored events only: bucket 1 had five rows, of which three were skipped.
  EXPECT_EQ(capture.messages(kImport, log::Level::kInfo),
            (std::vector<std::string>{
                "Checking for legacy (Python qx-server) database at " + legacy_.string(),
                "Found legacy database at " + legacy_.string() + ", importing",
                "Legacy database has 2 bucket(s) to import",
                "Imported legacy bucket 'qx-watcher-window_host' (2 events)",
                "Imported legacy bucket 'qx-watcher-afk_host' (1 events)"}));
  auto warnings = capture.messages(kImport, log::Level::kWarn);
  ASSERT_EQ(warnings.size(), 3u);
  // Newest first: the rows come in descending timestamp order.
  EXPECT_EQ(warnings[0],
            "Unable to parse JSON data in event from bucket 1\n"
            "invalid type: sequence, expected a map at line 1 column 0\n[1]");
  EXPECT_TRUE(warnings[1].starts_with("Unable to parse JSON data in event from bucket 1\n"))
      << warnings[1];
  // The message ends with the row's raw text, so the bad row can be found in the legacy file.
  EXPECT_TRUE(warnings[1].ends_with("\nnot json")) << warnings[1];
  // 1e10 s would be 1e19 ns, more than the roughly 9.22e18 that int64_t can hold.
  EXPECT_EQ(warnings[2], "Skipping event with invalid duration 10000000000 in bucket 1");
  // Only read: the legacy file is unchanged and nothing appeared beside it.
  EXPECT_EQ(platform::read_file(legacy_).value(), legacy_bytes);
  EXPECT_FALSE(fs::exists(dir_ / "peewee-sqlite.v2.db-journal"));
  EXPECT_FALSE(fs::exists(dir_ / "peewee-sqlite.v2.db-wal"));
}

TEST_F(LegacyImportTest, ExistingBucketsReceiveOnlyMissingEvents) {
  models::Bucket existing = make_bucket("qx-watcher-window_host");
  store_.add_bucket(existing);
  // Starts at 2017-05-02 10:00:00 UTC and lasts 1000 ms, which makes it equal to the first legacy
  // row below.
  store_.add("qx-watcher-window_host", {make_event(1493719200, 1000, Json{{"app", "a"}})});
  store_.add_bucket(make_bucket("qx-watcher-afk_host"));
  // An event counts as present only if start, duration and data all match. One nanosecond more or
  // a different letter case makes a new event, so two rows are added to the one already there.
  make_legacy_db(legacy_, {kWindow, kAfk},
                 {{1, "2017-05-02 10:00:00+00:00", 1.0, R"({"app":"a"})"},          // present
                  {1, "2017-05-02 10:00:00+00:00", 1.000000001, R"({"app":"a"})"},  // +1 ns
                  {1, "2017-05-02 10:00:00+00:00", 1.0, R"({"app":"A"})"}});
  log::Capture capture;
  auto r = import(legacy_.string());
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(store_.all("qx-watcher-window_host").size(), 3u);
  auto infos = capture.messages(kImport, log::Level::kInfo);
  // Three messages about the file come first, then one for each bucket, so index 3 is the window
  // bucket and 4 the afk bucket.
  ASSERT_EQ(infos.size(), 5u);
  EXPECT_EQ(infos[3],
            "Bucket 'qx-watcher-window_host' already existed; merged 2 new event(s), skipped 1 "
            "already-present event(s)");
  EXPECT_EQ(infos[4],
            "Bucket 'qx-watcher-afk_host' already existed; merged 0 new event(s), skipped 0 "
            "already-present event(s)");
  // The existing bucket keeps its own fields.
  EXPECT_EQ(store_.instance().buckets.at("qx-watcher-window_host")._type, "test");

  // Again: everything is present now.
  log::Capture again;
  // Repeating the import must not double anything: all three legacy rows now find their match, so
  // 0 are merged and 3 skipped.
  ASSERT_TRUE(import(legacy_.string()).has_value());
  EXPECT_EQ(again.messages(kImport, log::Level::kInfo)[3],
            "Bucket 'qx-watcher-window_host' already existed; merged 0 new event(s), skipped 3 "
            "already-present event(s)");
  EXPECT_EQ(store_.all("qx-watcher-window_host").size(), 3u);
}

TEST_F(LegacyImportTest, UnreadableRowsFailTheImport) {
  struct Case {
    std::vector<std::string> bucket;
    LegacyEvent event;
    std::string error;
  };
  // A timestamp cut off after the minutes ends the whole import, while one that lacks only its
  // offset just loses its row. In the second case the event is readable and the bucket's creation
  // time is not. The error text nests strings, and each level escapes the quotes again, hence the
  // runs of backslashes.
  const std::vector<Case> cases = {
      {kWindow,
       {1, "2017-05-02 10:00", 1.0, "{}"},
       R"(Import("Timestamp string 2017-05-02T10:00: premature end of input"))"},
      {{"1", "b", "t", "c", "h", "yesterday"},
       {1, "2017-05-02 10:00:00+00:00", 1.0, "{}"},
       "Import(\"FromSqlConversionFailure(5, Text, \\\"cannot read the date-time text "
       "\\\\\\\"yesterday\\\\\\\"\\\")\")"},
  };
  for (const Case& c : cases) {
    // A new folder and store for each case, so nothing left by one failed import can affect the
    // next.
    qx::testing::TempDir dir;
    fs::path legacy = dir / "legacy.db";
    make_legacy_db(legacy, {c.bucket}, {c.event});
    DirectStore store(dir / "store.db");
    auto r = import_legacy_database(store.instance(), store.connection(), legacy.string());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().debug(), c.error);
  }
  // A file that is not the older layout at all.
  qx::testing::TempDir dir;
  DirectStore store(dir / "store.db");
  fs::path other = dir / "other.db";
  // This database has no bucketmodel table, so the import already fails when it prepares its query
  // and not on a row.
  testing::make_sample_db(other, 10);
  auto r = import_legacy_database(store.instance(), store.connection(), other.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (LegacyImportError{LegacyImportError::Kind::kSQLPrepareError,
                                          "no such table: bucketmodel"}));
}

// A timestamp that is a date-time but for its offset cannot be placed in time: that row is
// skipped with a warning, the rest is imported (also on every later forced run).
TEST_F(LegacyImportTest, RowWithoutOffsetIsSkippedWithAWarning) {
  make_legacy_db(legacy_, {kWindow},
                 {{1, "2017-05-02 10:00:00", 1.0, R"({"app":"naive"})"},
                  {1, "2017-05-02 10:00:01.5", 1.0, R"({"app":"naive"})"},
                  {1, "2017-05-02 09:00:00+00:00", 1.0, R"({"app":"placed"})"}});
  // The second run finds the placed event present and must give the same two warnings again, since
  // skipped rows are not remembered.
  for (int run = 0; run < 2; ++run) {
    log::Capture capture;
    auto r = import(legacy_.string());
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    std::vector<models::Event> events = store_.all("qx-watcher-window_host");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, (Json{{"app", "placed"}}));
    // Rows are read newest first, so 10:00:01.5 is reported before 10:00:00. The T stands where
    // the stored text has a space.
    EXPECT_EQ(capture.messages(kImport, log::Level::kWarn),
              (std::vector<std::string>{
                  "Skipping event with timestamp 2017-05-02T10:00:01.5 without a UTC offset in "
                  "bucket 1",
                  "Skipping event with timestamp 2017-05-02T10:00:00 without a UTC offset in "
                  "bucket 1"}));
  }
}

TEST_F(LegacyImportTest, DefaultLocationIsUnderTheLocalDataFolder) {
  const char* saved = getenv("XDG_DATA_HOME");
  // Copied at once because setenv may change or free the text that getenv pointed to. The pointer
  // is used later only to tell an unset variable from a set one.
  std::string saved_value = saved ? saved : "";
  setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
  fs::path expected = dir_ / "quorvix" / "quorvix" / "qx-server" / "peewee-sqlite.v2.db";
  EXPECT_EQ(default_legacy_db_path(), expected);
  fs::create_directories(expected.parent_path());
  make_legacy_db(expected, {kAfk}, {});
  // With nullopt the import has to find the file through the changed variable, so the variable may
  // be put back only after this call.
  auto r = import(std::nullopt);
  // Restored before the result is asserted: a failed ASSERT leaves the test at once, and later
  // tests in this process would then see the temporary folder.
  if (saved)
    setenv("XDG_DATA_HOME", saved_value.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_TRUE(*r);
  EXPECT_EQ(store_.instance().buckets.count("qx-watcher-afk_host"), 1u);
}

// ---- The worker's start-up step

TEST(LegacyImportAtStartTest, RunsOnFirstOpeningOnlyUnlessForced) {
  qx::testing::TempDir dir;
  fs::path legacy = dir / "legacy.db";
  make_legacy_db(legacy, {kWindow}, {{1, "2017-05-02 10:00:00+00:00", 1.0, R"({"app":"a"})"}});
  std::string db = (dir / "store.db").string();
  LegacyImportOptions options{legacy.string(), /*enabled=*/true, /*force=*/false};
  {
    // Set up before the store is opened, because the import writes its messages during start-up.
    log::Capture capture;
    Datastore store = Datastore::open(db, options);
    // The first request must already see the imported event, so the import has to come before any
    // request is answered.
    auto events = store.call(
        request::GetEvents{"qx-watcher-window_host", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(events.has_value()) << events.error().debug();
    EXPECT_EQ(events->size(), 1u);
    store.close();
    EXPECT_EQ(capture.messages(kStore, log::Level::kInfo).back(),
              "Successfully imported legacy database");
  }
  {
    log::Capture capture;
    // Same file and same options as before. The database now exists, and that alone must be enough
    // to skip the import.
    Datastore store = Datastore::open(db, options);
    ASSERT_TRUE(store.call(request::GetBuckets{}).has_value());
    store.close();
    auto infos = capture.messages(kStore, log::Level::kInfo);
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "Datastore was already initialized, skipping legacy import (use "
                        "`qx-server --import-legacy` to run it explicitly)"),
              infos.end());
    // Not even the "Checking for legacy" message may appear, which shows that the import function
    // was not entered.
    EXPECT_TRUE(capture.messages(kImport, log::Level::kInfo).empty());
  }
  {
    // The recovery marker forces it, and is marked done afterwards.
    {
      // This opening serves to store the marker. The capture below starts after it is closed, so
      // it holds only messages from the forced run.
      Datastore store = Datastore::open(db, LegacyImportOptions{});
      ASSERT_TRUE(
          store.call(request::SetKeyValue{"windows_python_recovery", "pending"}).has_value());
      store.close();
    }
    log::Capture capture;
    Datastore store = Datastore::open(db, options);
    ASSERT_TRUE(store.call(request::GetBuckets{}).has_value());
    store.close();
    auto infos = capture.messages(kImport, log::Level::kInfo);
    ASSERT_FALSE(infos.empty());
    // The import ran although force is false in the options, and it recognised the event from the
    // first opening, so nothing was doubled.
    EXPECT_EQ(infos.back(),
              "Bucket 'qx-watcher-window_host' already existed; merged 0 new event(s), skipped 1 "
              "already-present event(s)");
    // The second argument carries a WHERE clause after the table name, so this counts only a
    // marker whose value has become "done".
    EXPECT_EQ(testing::count_rows(db,
                                  "key_value WHERE key = 'windows_python_recovery' AND "
                                  "value = 'done'"),
              1);
  }
}

TEST(LegacyImportAtStartTest, FailedImportIsRolledBackWhole) {
  qx::testing::TempDir dir;
  fs::path legacy = dir / "legacy.db";
  // The first bucket imports, the second one's event cannot be read: nothing may remain.
  make_legacy_db(
      legacy, {kWindow, kAfk},
      {{1, "2017-05-02 10:00:00+00:00", 1.0, R"({"app":"a"})"}, {2, "not a time", 1.0, "{}"}});
  std::string db = (dir / "store.db").string();
  log::Capture capture;
  // Opening does not report the failed import to the caller; it shows only in the log and in the
  // missing data.
  Datastore store = Datastore::open(db, LegacyImportOptions{legacy.string(), true, false});
  // The store still answers requests, and the window bucket, which was imported before the
  // failure, must be gone from the answer as well.
  auto buckets = store.call(request::GetBuckets{});
  ASSERT_TRUE(buckets.has_value()) << buckets.error().debug();
  EXPECT_TRUE(buckets->empty());
  store.close();
  auto warnings = capture.messages(kStore, log::Level::kWarn);
  ASSERT_EQ(warnings.size(), 1u);
  // Each space in the timestamp is turned into T before parsing, so "not a time" appears as
  // notTaTtime.
  EXPECT_TRUE(warnings[0].starts_with(
      "Failed to import legacy database: Import(\"Timestamp string notTaTtime: "))
      << warnings[0];
  auto errors = capture.messages(kWorker, log::Level::kError);
  // The worker's message carries no cause, only (); the reason is in the store's warning checked
  // above.
  EXPECT_NE(
      std::find(errors.begin(), errors.end(), "Failed to do legacy import (rolling back): ()"),
      errors.end());
  // The rollback must hold in the file too, not just in what the running store answered.
  EXPECT_EQ(testing::count_rows(db, "buckets"), 0);
  EXPECT_EQ(testing::count_rows(db, "events"), 0);
}

}  // namespace
}  // namespace qx::datastore

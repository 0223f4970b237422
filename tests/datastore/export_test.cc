/*
 * Checks the two exports, a JSON bundle of buckets and a CSV table of one bucket's events, by
 * comparing the text they write. The ExportTest cases call the writers directly on a store's
 * connection and cached bucket list, each run going into a new file that is flushed and read back.
 * The later cases send export requests through a Datastore: a staging file travels in with the
 * request and comes back in the result, to be rewound before reading. They also cover a second,
 * reading store, which sees only what the writer has committed, and the progress object through
 * which an export is followed or stopped.
 */
#include "datastore/internal/export.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "datastore/datastore.h"
#include "models/bucket.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "tests/datastore/db_files.h"
#include "tests/support/temp_dir.h"

namespace qx::datastore {
namespace {

using models::Json;
using testing::at_nanos;
using testing::at_secs;
using testing::make_bucket;
using testing::make_event;

// The log target under which the exports' warnings are captured.
constexpr std::string_view kExportTarget = "qx_datastore::export";
constexpr int64_t kT = 1'700'000'000;  // 2023-11-14T22:13:20Z

class ExportTest : public ::testing::Test {
 protected:
  // Runs one export into a fresh file; the file's content, or the error.
  StoreResult<std::string> run(const std::function<StoreResult<void>(BufferedFileWriter&)>& f) {
    // A test may export many times, and O_EXCL makes open fail on a name already used, so each run
    // counts files_ up to get a new one.
    std::filesystem::path path = dir_ / ("out" + std::to_string(++files_));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    BufferedFileWriter writer(fd);
    StoreResult<void> r = f(writer);
    // The writer buffers, so the file is complete only after a flush. After an error nothing is
    // flushed here, and the file shows just what the export itself had sent out by then.
    if (r) {
      EXPECT_TRUE(writer.flush().has_value());
    }
    ::close(fd);
    if (!r) {
      // Kept for tests that check what a failed export left behind. "?" stands for a file that
      // could not be read, so that this case does not pass for an empty file.
      last_partial_ = platform::read_file(path).value_or("?");
      return Err(r.error());
    }
    return platform::read_file(path).value();
  }
  // Without a bucket id the bundle holds every bucket. The writer gets the cached bucket list
  // along with the connection, as it takes the buckets' properties from the one and the events
  // from the other.
  StoreResult<std::string> json(std::optional<std::string> bucket_id = std::nullopt) {
    return run([&](BufferedFileWriter& w) {
      return write_buckets_json(store_.connection(), store_.instance().schema_version,
                                store_.instance().buckets, bucket_id, w);
    });
  }
  StoreResult<std::string> csv(std::string bucket_id,
                               std::optional<models::Instant> start = std::nullopt,
                               std::optional<models::Instant> end = std::nullopt,
                               std::optional<uint64_t> limit = std::nullopt) {
    return run([&](BufferedFileWriter& w) {
      return write_events_csv(store_.connection(), store_.instance().schema_version,
                              store_.instance().buckets, bucket_id, start, end, limit, w);
    });
  }
  // Writes a row past the store's own checks, which is how a test gets data into the table that an
  // insert would refuse. Times are in nanoseconds and the third value is the end, not a duration.
  // The cached bounds are not touched.
  void raw_insert(int64_t bid, int64_t start, int64_t end, const std::string& data) {
    auto s = store_.connection().prepare(
        "INSERT INTO events(bucketrow, starttime, endtime, data) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->bind(1, bid).has_value());
    ASSERT_TRUE(s->bind(2, start).has_value());
    ASSERT_TRUE(s->bind(3, end).has_value());
    ASSERT_TRUE(s->bind(4, std::string_view(data)).has_value());
    ASSERT_TRUE(s->execute().has_value());
  }
  // The events table refers to a bucket by this number and not by its name.
  int64_t bid(const std::string& id) { return *store_.instance().buckets.at(id).bid; }

  // Must stay declared before store_, whose path is built from it. Members are destroyed in
  // reverse order, so the store also goes before its directory does.
  qx::testing::TempDir dir_;
  testing::DirectStore store_{dir_ / "store.db"};
  int files_ = 0;
  // Set only by a failed run; a later successful run leaves the old content here.
  std::string last_partial_;
};

// ---- JSON bundle

TEST_F(ExportTest, EmptyStoreAndBucketWithoutEvents) {
  EXPECT_EQ(json().value(), R"({"buckets":{}})");
  // A bucket without events still gets its "events" array, and its unknown bounds are written as
  // null rather than left out.
  store_.add_bucket(make_bucket("b"));
  EXPECT_EQ(json().value(),
            R"({"buckets":{"b":{"client":"client","created":"2023-11-14T22:13:20Z","data":{},)"
            R"("hostname":"host","id":"b","last_updated":null,)"
            R"("metadata":{"end":null,"start":null},"type":"test","events":[]}}})");
}

TEST_F(ExportTest, BundleHoldsEventsNewestFirstWithTiesByEndThenId) {
  // The quote in the id must be escaped both as the bundle's key and in the "id" field.
  models::Bucket b = make_bucket("w\"1");
  b.data = Json{{"z", 1}, {"a", "x"}};
  store_.add_bucket(b);
  // Ids follow the list, 1 to 4. Event 2 starts last and so comes first. The other three share a
  // start: 3 and 4 end after 1 s and go by id, and 1 ends after 2 s, which gives 2, 3, 4, 1. Keys
  // come out sorted, and 1.0 stays a float while -2 stays an integer.
  store_.add("w\"1", {make_event(kT, 2000, Json{{"b", 1.0}, {"a", -2}}), make_event(kT + 10, 500),
                      make_event(kT, 1000), make_event(kT, 1000, Json{{"k", "v"}})});
  std::string expected =
      R"({"buckets":{"w\"1":{"client":"client","created":"2023-11-14T22:13:20Z",)"
      R"("data":{"a":"x","z":1},"hostname":"host","id":"w\"1","last_updated":null,)"
      R"("metadata":{"end":"2023-11-14T22:13:30.500Z","start":"2023-11-14T22:13:20Z"},)"
      R"("type":"test","events":[)"
      R"({"id":2,"timestamp":"2023-11-14T22:13:30Z","duration":0.5,"data":{}},)"
      R"({"id":3,"timestamp":"2023-11-14T22:13:20Z","duration":1.0,"data":{}},)"
      R"({"id":4,"timestamp":"2023-11-14T22:13:20Z","duration":1.0,"data":{"k":"v"}},)"
      R"({"id":1,"timestamp":"2023-11-14T22:13:20Z","duration":2.0,"data":{"a":-2,"b":1.0}}]}}})";
  EXPECT_EQ(json().value(), expected);
  // With a single bucket in the store, asking for it by name must give the same bytes as asking
  // for all.
  EXPECT_EQ(json("w\"1").value(), expected);
}

TEST_F(ExportTest, BundleReadsBackAsTheSameBuckets) {
  for (std::string id : {"a", "b", "c"}) {
    store_.add_bucket(make_bucket(id));
    // The first event's data carries the bucket's id, so events put under the wrong bucket would
    // be noticed below.
    store_.add(id, {make_event(kT, 1, Json{{"id", id}}), make_event(kT + 5, 1500)});
  }
  auto text = json();
  ASSERT_TRUE(text.has_value());
  auto bundle = models::BucketsExport::deserialize(*text);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message;
  ASSERT_EQ(bundle->buckets.size(), 3u);
  for (std::string id : {"a", "b", "c"}) {
    const models::Bucket& b = bundle->buckets.at(id);
    EXPECT_EQ(b.id, id);
    ASSERT_TRUE(b.events.has_value());
    std::vector<models::Event> events = b.events->events();
    // Events come back newest first, the reverse of the order they were added in.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], make_event(kT + 5, 1500));
    EXPECT_EQ(events[1], make_event(kT, 1, Json{{"id", id}}));
  }
  // One requested bucket only.
  auto one = models::BucketsExport::deserialize(json("b").value());
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->buckets.size(), 1u);
  EXPECT_EQ(one->buckets.count("b"), 1u);
}

// Event and bucket data as deep as the store takes them: the bundle around them still reads.
TEST_F(ExportTest, DeepestStorableDataReadsBackFromTheBundle) {
  Json deepest = Json::object();
  // One empty object plus 127 wraps makes 128 levels. In the bundle, event data lies inside five
  // more (the bundle, its buckets, the bucket, the events array and the event), 133 in all, so the
  // bundle's reader must allow more depth than the store does.
  for (int i = 1; i < 128; ++i) deepest = Json{{"k", std::move(deepest)}};
  models::Bucket b = make_bucket("b");
  b.data = deepest;
  store_.add_bucket(b);
  store_.add("b", {make_event(kT, 1, deepest)});
  auto bundle = models::BucketsExport::deserialize(json().value());
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message;
  EXPECT_EQ(bundle->buckets.at("b").data, deepest);
  ASSERT_EQ(bundle->buckets.at("b").events->events().size(), 1u);
  EXPECT_EQ(bundle->buckets.at("b").events->events()[0].data, deepest);
}

TEST_F(ExportTest, MissingBucketWritesNothing) {
  store_.add_bucket(make_bucket("b"));
  auto j = json("nope");
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error(), DatastoreError::no_such_bucket("nope"));
  // run() reads the file back after the failure, so this is about the bytes that reached it: no
  // opening part of a bundle may be there when the bucket is unknown. The same holds for the CSV
  // header below.
  EXPECT_EQ(last_partial_, "");
  auto c = csv("nope");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), DatastoreError::no_such_bucket("nope"));
  EXPECT_EQ(last_partial_, "");
}

TEST_F(ExportTest, CorruptRowsAreSkippedWithAWarning) {
  store_.add_bucket(make_bucket("b"));
  store_.add("b", {make_event(kT, 1000, Json{{"app", "x"}})});
  // The corrupt row starts 1 s after the good one and is therefore met first. Skipping it must not
  // leave a comma in front of the first event written, which the search for "events":[{"id":1
  // checks.
  raw_insert(bid("b"), (kT + 1) * 1'000'000'000, (kT + 2) * 1'000'000'000, "[]");
  log::Capture capture;
  auto j = json();
  ASSERT_TRUE(j.has_value());
  EXPECT_NE(j->find(R"("events":[{"id":1,)"), std::string::npos) << *j;
  EXPECT_NE(j->find(R"("data":{"app":"x"}}]}}})"), std::string::npos) << *j;
  auto c = csv("b");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, "id,timestamp,duration,app\r\n1,2023-11-14T22:13:20+00:00,1.000000000,x\r\n");
  auto warnings = capture.messages(kExportTarget, log::Level::kWarn);
  // One warning for each export. The CSV export goes over the rows twice, first for the keys and
  // then for the cells, but reports a corrupt row once.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("Corrupt event in bucket b: ")) << warnings[0];
}

TEST_F(ExportTest, WriteFailuresBecomeInternalErrors) {
  store_.add_bucket(make_bucket("b"));
  std::vector<models::Event> many;
  // Gives the export plenty to write. Neither block below calls flush, so the error must come out
  // of the export function itself.
  for (int i = 0; i < 500; ++i) many.push_back(make_event(kT + i, 1000, Json{{"n", i}}));
  store_.add("b", many);
  std::filesystem::path path = dir_ / "readonly";
  // The file has to exist beforehand, since the open below does not create it. Writing to a
  // descriptor opened for reading fails with EBADF, whose text ends both messages.
  ASSERT_TRUE(platform::write_file_atomic(path, "").has_value());
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  {
    BufferedFileWriter w(fd);
    auto r = write_buckets_json(store_.connection(), store_.instance().schema_version,
                                store_.instance().buckets, std::nullopt, w);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DatastoreError::internal("Failed to write export: Bad file descriptor"));
  }
  {
    // A new writer on the same descriptor, so the second export starts without the first one's
    // buffer or error.
    BufferedFileWriter w(fd);
    auto r = write_events_csv(store_.connection(), store_.instance().schema_version,
                              store_.instance().buckets, "b", std::nullopt, std::nullopt,
                              std::nullopt, w);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              DatastoreError::internal("Failed to write CSV export: Bad file descriptor"));
  }
  ::close(fd);
}

// ---- CSV

TEST_F(ExportTest, CsvWithoutDataKeysHasThreeColumns) {
  store_.add_bucket(make_bucket("b"));
  // Durations are written in seconds with nine decimals, so 1500 ms becomes 1.500000000 and zero
  // keeps its decimals as well.
  store_.add("b", {make_event(kT, 1500), make_event(kT + 60, 0)});
  EXPECT_EQ(csv("b").value(),
            "id,timestamp,duration\r\n"
            "2,2023-11-14T22:14:20+00:00,0.000000000\r\n"
            "1,2023-11-14T22:13:20+00:00,1.500000000\r\n");
}

TEST_F(ExportTest, CsvColumnsCellsAndEscapes) {
  store_.add_bucket(make_bucket("b"));
  models::Event older = make_event(kT, 250, Json{{"title", "=cmd()"}, {"id", 7}});
  // make_event takes whole seconds, so the timestamps are replaced to get fractions. 120 ms prints
  // as .120 and 1 ns as .000000001.
  older.timestamp = at_nanos(kT * 1'000'000'000 + 120'000'000);
  // Holds one case for each cell rule: a comma and quotes need quoting, an object is written as
  // JSON text, and a cell starting with "-" or "=" gets a leading apostrophe so that a spreadsheet
  // takes it as text. That applies to the negative duration too. A key an event lacks leaves an
  // empty cell.
  models::Event newer = make_event(kT + 10, -1500,
                                   Json{{"timestamp", "a,b"},
                                        {"app", "say \"hi\""},
                                        {"n", -5},
                                        {"obj", Json{{"y", nullptr}, {"x", {1, 2.5}}}}});
  newer.timestamp = at_nanos((kT + 10) * 1'000'000'000 + 1);
  store_.add("b", {older, newer});
  // Keys: the newest event's first, each event's in ascending order; taken names get "data.".
  EXPECT_EQ(csv("b").value(),
            "id,timestamp,duration,app,n,obj,data.timestamp,data.id,title\r\n"
            "2,2023-11-14T22:13:30.000000001+00:00,'-1.500000000,\"say \"\"hi\"\"\",'-5,"
            "\"{\"\"x\"\":[1,2.5],\"\"y\"\":null}\",\"a,b\",,\r\n"
            "1,2023-11-14T22:13:20.120+00:00,0.250000000,,,,,7,'=cmd()\r\n");
}

TEST_F(ExportTest, CsvSwitchesToOneDataColumnPastThirtyTwoKeys) {
  store_.add_bucket(make_bucket("b"));
  Json wide = Json::object();
  for (int i = 0; i < 32; ++i) wide[fmt::format("k{:02}", i)] = i;
  // k00 occurs in both events but counts once, so there are exactly 32 different keys, the most
  // that still get columns of their own.
  store_.add("b", {make_event(kT, 1000, Json{{"k00", 0}}), make_event(kT + 1, 1000, wide)});
  auto c32 = csv("b").value();
  std::string header = c32.substr(0, c32.find("\r\n"));
  // 32 key columns and the three fixed ones make 35; a header has one comma fewer than it has
  // columns.
  EXPECT_EQ(std::count(header.begin(), header.end(), ',') + 1, 35);

  // A 33rd key in the oldest event switches the whole export to the single data column.
  store_.add("b", {make_event(kT - 100, 1000, Json{{"extra", true}})});
  // The 30 characters cover the header, its line end and the first row's id. Event 2 is still the
  // newest, although the added event is the one that forced the change.
  EXPECT_EQ(csv("b").value().substr(0, 30), "id,timestamp,duration,data\r\n2,");
  auto rows = csv("b").value();
  EXPECT_NE(rows.find("\r\n3,2023-11-14T22:11:40+00:00,1.000000000,\"{\"\"extra\"\":true}\"\r\n"),
            std::string::npos)
      << rows;
}

TEST_F(ExportTest, CsvRangeCutsEventsAndLimitCountsNewestFirst) {
  store_.add_bucket(make_bucket("b"));
  store_.add("b", {make_event(kT, 10'000, Json{{"old", 1}}),        // 0..10 s: cut at 5 s
                   make_event(kT - 5, 5'000, Json{{"touch", 1}}),   // ends exactly at the start
                   make_event(kT + 20, 1'000, Json{{"new", 1}}),    // beyond the end: out
                   make_event(kT + 8, 4'000, Json{{"late", 1}})});  // cut at the end (10 s)
  auto start = at_secs(kT + 5);
  auto end = at_secs(kT + 10);
  // Event 4 runs from 8 to 12 s and keeps 2 s. Event 2 ends exactly at the start and stays in with
  // zero length, its timestamp moved up to the start. Events 1 and 2 then show the same time, but
  // their order still follows the stored starts.
  EXPECT_EQ(csv("b", at_secs(kT), end).value(),
            "id,timestamp,duration,late,old,touch\r\n"
            "4,2023-11-14T22:13:28+00:00,2.000000000,1,,\r\n"
            "1,2023-11-14T22:13:20+00:00,10.000000000,,1,\r\n"
            "2,2023-11-14T22:13:20+00:00,0.000000000,,,1\r\n");
  // With the start at 5 s event 2 no longer touches the range, so its row goes and the "touch"
  // column with it. Event 1 is cut to 5 to 10 s.
  EXPECT_EQ(csv("b", start, end).value(),
            "id,timestamp,duration,late,old\r\n"
            "4,2023-11-14T22:13:28+00:00,2.000000000,1,\r\n"
            "1,2023-11-14T22:13:25+00:00,5.000000000,,1\r\n");
  // The key pass sees only the rows that the limit lets through.
  EXPECT_EQ(csv("b", std::nullopt, std::nullopt, 1).value(),
            "id,timestamp,duration,new\r\n3,2023-11-14T22:13:40+00:00,1.000000000,1\r\n");
  // A limit of zero selects no rows, hence no keys, and leaves just the three fixed columns. The
  // largest limit acts like none.
  EXPECT_EQ(csv("b", std::nullopt, std::nullopt, 0).value(), "id,timestamp,duration\r\n");
  EXPECT_EQ(csv("b", std::nullopt, std::nullopt, UINT64_MAX).value(), csv("b").value());
}

TEST_F(ExportTest, CsvEmptyAndOutOfRangeRequests) {
  store_.add_bucket(make_bucket("b"));
  store_.add("b", {make_event(kT, 1000, Json{{"app", "x"}})});
  {
    log::Capture capture;
    // A reversed range gives a header without rows and one warning, not an error.
    EXPECT_EQ(csv("b", at_secs(kT + 10), at_secs(kT)).value(), "id,timestamp,duration\r\n");
    EXPECT_EQ(capture.messages(kExportTarget, log::Level::kWarn).size(), 1u);
  }
  // Wholly outside the storable instants: nothing selected; a bound beyond them is no bound.
  auto year_3000 = models::Instant::from_unix(32'503'680'000, 0).value();
  auto year_1000 = models::Instant::from_unix(-30'610'224'000, 0).value();
  // A start after every storable instant, or an end before them all, selects nothing. The other
  // way round, the same two years enclose everything and change nothing.
  EXPECT_EQ(csv("b", year_3000, std::nullopt).value(), "id,timestamp,duration\r\n");
  EXPECT_EQ(csv("b", std::nullopt, year_1000).value(), "id,timestamp,duration\r\n");
  EXPECT_EQ(csv("b", year_1000, year_3000).value(), csv("b").value());
}

// ---- Through the store worker

TEST(ExportThroughStoreTest, StagingFileComesBackWrittenAndFlushed) {
  qx::testing::TempDir dir;
  Datastore store = Datastore::open((dir / "s.db").string(), LegacyImportOptions{});
  ASSERT_TRUE(store.call(request::CreateBucket{make_bucket("b")}).has_value());
  // The value starts with "=" to show that the apostrophe belongs to CSV alone: the bundle below
  // has "=x" and the CSV has '=x.
  ASSERT_TRUE(store.call(request::InsertEvents{"b", {make_event(kT, 1000, Json{{"app", "=x"}})}})
                  .has_value());

  // The export leaves the file position behind what it wrote, so reading has to start with a
  // rewind. The file is taken by value, which is why callers move it in.
  auto read_back = [](StagingFile file) {
    std::rewind(file.get());
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) out.append(buf, n);
    return out;
  };
  auto json = store.call(request::ExportBucketsJson{std::nullopt, StagingFile(std::tmpfile())});
  ASSERT_TRUE(json.has_value()) << json.error().debug();
  EXPECT_TRUE(
      read_back(std::move(*json))
          .ends_with(R"("events":[{"id":1,"timestamp":"2023-11-14T22:13:20Z","duration":1.0,)"
                     R"("data":{"app":"=x"}}]}}})"));
  auto csv = store.call(request::ExportEventsCsv{"b", std::nullopt, std::nullopt, std::nullopt,
                                                 StagingFile(std::tmpfile())});
  ASSERT_TRUE(csv.has_value()) << csv.error().debug();
  EXPECT_EQ(read_back(std::move(*csv)),
            "id,timestamp,duration,app\r\n1,2023-11-14T22:13:20+00:00,1.000000000,'=x\r\n");
  // On failure the result holds the error and no staging file comes back.
  auto missing = store.call(request::ExportEventsCsv{"nope", std::nullopt, std::nullopt,
                                                     std::nullopt, StagingFile(std::tmpfile())});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), DatastoreError::no_such_bucket("nope"));
  store.close();
}

// A reader opened beside a writer before its buckets existed exports what the writer has
// committed, byte for byte the writer's own export: buckets made after it opened, and bounds
// that later inserts moved without changing the bucket list.
TEST(ExportThroughStoreTest, AReaderExportsTheWritersCommittedStateByteForByte) {
  qx::testing::TempDir dir;
  Datastore store = Datastore::open((dir / "s.db").string(), LegacyImportOptions{});
  ASSERT_TRUE(store.call(request::GetBuckets{}).has_value());  // the file exists once answered
  // Opened while the store has no buckets, so whatever the reader exports later it must have
  // picked up after opening.
  auto reader = store.open_reader();
  ASSERT_TRUE(reader.has_value()) << reader.error().debug();

  auto read_back = [](StoreResult<StagingFile> file) {
    // A failed export becomes a text, so it shows up in the comparison instead of ending the test
    // at a missing file.
    if (!file) return "error: " + file.error().debug();
    std::rewind(file->get());
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file->get())) > 0) out.append(buf, n);
    return out;
  };
  // The same three requests go to writer and reader: all buckets, bucket "b" alone, and the CSV of
  // "b".
  auto exports_of = [&](const Datastore& s) {
    return std::vector<std::string>{
        read_back(s.call(request::ExportBucketsJson{std::nullopt, StagingFile(std::tmpfile())})),
        read_back(s.call(request::ExportBucketsJson{"b", StagingFile(std::tmpfile())})),
        read_back(s.call(request::ExportEventsCsv{"b", std::nullopt, std::nullopt, std::nullopt,
                                                  StagingFile(std::tmpfile())})),
    };
  };
  ASSERT_TRUE(store.call(request::CreateBucket{make_bucket("a")}).has_value());
  ASSERT_TRUE(store.call(request::CreateBucket{make_bucket("b")}).has_value());
  // The first round ends the bucket at kT + 11 and the second at kT + 111. The reader exports
  // after both, so bounds it kept from the first round would show up in the second.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Later events than the first round's: the bucket's end moves, its list stays.
    ASSERT_TRUE(store
                    .call(request::InsertEvents{
                        "b",
                        {make_event(kT + 100 * round, 1000, Json{{"app", "x"}}),
                         make_event(kT + 100 * round + 10, 1000, Json{{"app", "y"}})}})
                    .has_value());
    // The reader sees only committed data. Without this the writer's export could hold events that
    // the reader cannot know yet.
    ASSERT_TRUE(store.call(request::ForceCommit{}).has_value());
    std::vector<std::string> want = exports_of(store);
    // Two equal error texts would also compare equal, so this first makes sure that the writer's
    // export of "b" is a real bundle.
    EXPECT_NE(want[1].find(R"("metadata":{"end":)"), std::string::npos) << want[1];
    EXPECT_EQ(exports_of(*reader), want);
  }
  // The reader works on the store's database and is closed before the writer.
  reader->close();
  store.close();
}

// The store's writer publishes what the staging file holds while the export runs, and a
// reader that gives up stops it after its next write, in both kinds of export.
TEST(ExportThroughStoreTest, ProgressFollowsTheFileAndAnAbandonedReaderStopsTheExport) {
  qx::testing::TempDir dir;
  Datastore store = Datastore::open((dir / "s.db").string(), LegacyImportOptions{});
  ASSERT_TRUE(store.call(request::CreateBucket{make_bucket("b")}).has_value());
  std::vector<models::Event> many;
  for (int i = 0; i < 3000; ++i) {
    // The titles alone come to 3000 x 100 = 300,000 characters, which is where the lower bound on
    // the published bytes below comes from.
    many.push_back(make_event(kT + i, 1000, Json{{"title", std::string(100, 't')}}));
  }
  ASSERT_TRUE(store.call(request::InsertEvents{"b", std::move(many)}).has_value());

  // Asks the descriptor beneath the FILE, so it counts what has reached the file and not what a
  // stdio buffer may still hold.
  auto file_size = [](const StagingFile& file) {
    return static_cast<uint64_t>(::lseek(fileno(file.get()), 0, SEEK_END));
  };
  using Export = std::function<StoreResult<StagingFile>(std::shared_ptr<StagingProgress>)>;
  // Both kinds go through one signature, so the loop can put them through the same two runs: one
  // followed to its end and one abandoned.
  const std::vector<std::pair<std::string, Export>> exports = {
      {"json",
       [&](std::shared_ptr<StagingProgress> p) {
         return store.call(
             request::ExportBucketsJson{std::nullopt, StagingFile(std::tmpfile()), std::move(p)});
       }},
      {"csv",
       [&](std::shared_ptr<StagingProgress> p) {
         return store.call(request::ExportEventsCsv{"b", std::nullopt, std::nullopt, std::nullopt,
                                                    StagingFile(std::tmpfile()), std::move(p)});
       }},
  };
  for (const auto& [name, run] : exports) {
    SCOPED_TRACE(name);
    auto followed = std::make_shared<StagingProgress>();
    auto whole = run(followed);
    ASSERT_TRUE(whole.has_value()) << whole.error().debug();
    followed->finish(true);
    StagingProgress::Seen seen = followed->wait_for(0);
    EXPECT_GT(seen.bytes, 300'000u);
    // The last published count must be the whole file; a smaller one would leave a follower
    // without the tail of the export.
    EXPECT_EQ(seen.bytes, file_size(*whole));

    auto abandoned = std::make_shared<StagingProgress>();
    // Given up before the export starts, so the first write that gets published already finds no
    // reader.
    abandoned->abandon();
    auto stopped = run(abandoned);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind, DatastoreError::Kind::kInternalError);
    EXPECT_NE(stopped.error().text.find("the reader of the export has gone"), std::string::npos)
        << stopped.error().debug();
    abandoned->finish(false);
    // One write carries at most one full buffer, so no more than kCapacity bytes may have been
    // published when the export stops, against more than 300,000 for a complete one.
    EXPECT_LE(abandoned->wait_for(0).bytes, BufferedFileWriter::kCapacity);
  }
  store.close();
}

}  // namespace
}  // namespace qx::datastore

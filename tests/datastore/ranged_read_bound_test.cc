// Ranged reads that bound their index range by the bucket's longest event give the same rows in
// the same order as the query without that bound, whatever the writes did to the events.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "datastore/datastore.h"
#include "datastore/internal/buckets.h"
#include "datastore/internal/events.h"
#include "datastore/internal/heartbeat_merge.h"
#include "datastore/internal/last_event_cache.h"
#include "datastore/internal/published_longest.h"
#include "datastore/internal/schema.h"
#include "datastore/internal/sqlite/connection.h"
#include "tests/datastore/db_files.h"
#include "tests/datastore/store_support.h"
#include "tests/support/temp_dir.h"

namespace qx::datastore {
namespace {

using models::Instant;
using testing::at_seconds;
using testing::bucket_named;
using testing::event_at;
using testing::Json;

// What a read returned, comparable as a whole.
struct Row {
  int64_t id;
  int64_t start, end;
  friend bool operator==(const Row&, const Row&) = default;
};

std::vector<Row> rows_of(const std::vector<models::Event>& events) {
  std::vector<Row> out;
  for (const models::Event& e : events) {
    out.push_back({*e.id, *e.timestamp.unix_nanos(), *e.endtime().unix_nanos()});
  }
  return out;
}

class RangedReadBoundTest : public testing::TransactionTest {
 protected:
  void SetUp() override {
    TransactionTest::SetUp();
    instance_.bound_ranged_reads = true;
    ASSERT_TRUE(create_bucket(instance_, *conn_, bucket_named("b")).has_value());
    bid_ = *instance_.buckets.at("b").bid;
  }

  // The same read with and without the bound, and the same count.
  void expect_same(std::optional<Instant> start, std::optional<Instant> end,
                   std::optional<uint64_t> limit, const std::string& what) {
    auto bounded = get_events(instance_, *conn_, "b", start, end, limit, EventReadMode::kUnclipped);
    auto bounded_count = get_event_count(instance_, *conn_, "b", start, end);
    instance_.bound_ranged_reads = false;
    auto plain = get_events(instance_, *conn_, "b", start, end, limit, EventReadMode::kUnclipped);
    auto plain_count = get_event_count(instance_, *conn_, "b", start, end);
    instance_.bound_ranged_reads = true;
    ASSERT_TRUE(bounded && plain && bounded_count && plain_count) << what;
    ASSERT_EQ(rows_of(*bounded), rows_of(*plain)) << what;
    ASSERT_EQ(*bounded_count, *plain_count) << what;
  }

  // A known bound never falls below the longest stored event.
  void expect_bound_holds(const std::string& what) {
    auto known = instance_.longest.find(bid_);
    if (known == instance_.longest.end()) return;
    auto longest = conn_->query_int64(
        "SELECT coalesce(max(endtime - starttime), 0) FROM events WHERE "
        "bucketrow = " +
        std::to_string(bid_));
    ASSERT_TRUE(longest.has_value());
    EXPECT_GE(known->second, *longest) << what;
  }

  int64_t bid_ = 0;
};

TEST_F(RangedReadBoundTest, RandomWritesAndWindowsReadAsWithoutTheBound) {
  std::mt19937_64 rng(20240501);
  auto uniform = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  const int64_t day = 86400;
  // Mostly seconds, some hours, a few days long; some empty or ending before they start.
  auto random_length = [&]() -> double {
    switch (uniform(0, 9)) {
      case 0:
        return static_cast<double>(uniform(3600, 3 * day));
      case 1:
        return static_cast<double>(-uniform(0, 60));
      case 2:
        return 0;
      default:
        return static_cast<double>(uniform(1, 30));
    }
  };
  LastEventCache cache;
  // The heartbeat time in seconds: after every batch, so heartbeats go to the newest event.
  int64_t clock = 1'700'000'000 + 14 * day;
  std::vector<int64_t> ids;
  for (int round = 0; round < 60; ++round) {
    const std::string what = "round " + std::to_string(round);
    switch (uniform(0, 5)) {
      case 0:
      case 1: {  // a batch anywhere in ten days
        std::vector<models::Event> batch;
        for (int i = 0; i < 40; ++i) {
          batch.push_back(event_at(static_cast<double>(1'700'000'000 + uniform(0, 10 * day)),
                                   random_length(), Json{{"n", i}}));
        }
        auto stored = insert_events(instance_, *conn_, "b", std::move(batch));
        ASSERT_TRUE(stored.has_value()) << stored.error().debug();
        for (const models::Event& e : *stored) ids.push_back(*e.id);
        break;
      }
      case 2: {  // heartbeats that merge into one event, growing past every other length
        clock += uniform(day / 2, day);
        for (int i = 0; i < 8; ++i) {
          auto merged = merge_heartbeat(instance_, *conn_, "b",
                                        event_at(static_cast<double>(clock), 0, Json{{"hb", 1}}),
                                        2.0 * static_cast<double>(day), cache);
          ASSERT_TRUE(merged.has_value()) << merged.error().debug();
          clock += uniform(600, day + day / 2);
        }
        break;
      }
      case 3: {  // an existing row rewritten as a much longer event
        if (ids.empty()) break;
        models::Event e = event_at(static_cast<double>(1'700'000'000 + uniform(0, 10 * day)),
                                   static_cast<double>(uniform(day, 5 * day)));
        e.id = ids[static_cast<size_t>(uniform(0, static_cast<int64_t>(ids.size()) - 1))];
        ASSERT_TRUE(insert_events(instance_, *conn_, "b", {e}).has_value());
        cache.mark_unknown("b");
        break;
      }
      case 4: {  // deletes leave the bound as it was
        std::vector<int64_t> gone;
        for (int i = 0; i < 10 && !ids.empty(); ++i) {
          size_t at = static_cast<size_t>(uniform(0, static_cast<int64_t>(ids.size()) - 1));
          gone.push_back(ids[at]);
          ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
        }
        ASSERT_TRUE(delete_events_by_id(instance_, *conn_, "b", gone).has_value());
        cache.remove("b");
        break;
      }
      default: {  // a reopening: the bound is read again from the table
        auto reopened = migrate_schema(*conn_, false);
        ASSERT_TRUE(reopened.has_value());
        instance_ = std::move(*reopened);
        instance_.bound_ranged_reads = true;
        cache.clear();
        break;
      }
    }
    expect_bound_holds(what);
    const int64_t first = 1'700'000'000 - 2 * day;
    const int64_t last = clock + day;
    for (int w = 0; w < 12; ++w) {
      int64_t a = uniform(first, last);
      int64_t b = a + (uniform(0, 1) == 0 ? uniform(0, 3600) : uniform(0, 3 * day));
      std::optional<Instant> start = at_seconds(static_cast<double>(a));
      std::optional<Instant> end = at_seconds(static_cast<double>(b));
      if (uniform(0, 7) == 0) start.reset();
      if (uniform(0, 7) == 0) end.reset();
      std::optional<uint64_t> limit;
      if (uniform(0, 2) == 0) limit = static_cast<uint64_t>(uniform(1, 30));
      expect_same(start, end, limit, what + ", window " + std::to_string(w));
    }
    expect_bound_holds(what);
  }
  // The bound was in use (a ranged read needs it) rather than passed over.
  EXPECT_TRUE(instance_.longest.contains(bid_));
}

TEST_F(RangedReadBoundTest, StartsAtTheEdgesOfTheStorableRangeSaturate) {
  const int64_t lowest = std::numeric_limits<int64_t>::min();
  const int64_t highest = std::numeric_limits<int64_t>::max();
  auto stored = insert_events(
      instance_, *conn_, "b",
      {event_at(0, 5), event_at(10, 0), event_at(20, -3), event_at(1e9, 3600 * 24 * 365)});
  ASSERT_TRUE(stored.has_value());
  struct Case {
    const char* name;
    std::optional<Instant> start, end;
  };
  const Case cases[] = {
      {"start at the first storable count", Instant::from_unix_nanos(lowest), std::nullopt},
      {"start just above it", Instant::from_unix_nanos(lowest + 1), at_seconds(30)},
      {"start before the first storable instant", Instant::min_storable(), std::nullopt},
      {"start at the last count", Instant::from_unix_nanos(highest), std::nullopt},
      {"window ending at the last count", at_seconds(1e9 + 100), Instant::from_unix_nanos(highest)},
      {"negative start", at_seconds(-100), at_seconds(12)},
  };
  for (const Case& k : cases) {
    expect_same(k.start, k.end, std::nullopt, k.name);
    expect_same(k.start, k.end, 1, k.name);
  }
}

// Through a store worker: a bound known from one read is raised by the heartbeats that lengthen
// an event, also after the store is opened again; and a reader beside the writer, which cannot
// see the writer's raises, reads the lengthened event too.
TEST(RangedReadBoundWorkerTest, LengthenedEventsAreFoundByWriterAndReader) {
  qx::testing::TempDir dir;
  const std::string path = (dir / "store.db").string();
  auto open = [&] {
    StartSettings s;
    s.mode = OpenMode::kFile;
    s.path = path;
    return Datastore::start(std::move(s));
  };
  auto window = [](const Datastore& store, double from, double to) {
    auto r = store.call(request::GetEvents{"b", at_seconds(from), at_seconds(to), std::nullopt});
    EXPECT_TRUE(r.has_value());
    std::vector<int64_t> out;
    if (r) {
      for (const models::Event& e : *r) out.push_back(*e.id);
    }
    return out;
  };
  {
    Datastore store = open();
    ASSERT_TRUE(store.call(request::CreateBucket{bucket_named("b")}).has_value());
    ASSERT_TRUE(store.call(request::InsertEvents{"b", {event_at(0, 1), event_at(100, 1)}}));
    EXPECT_EQ(window(store, 50, 60), std::vector<int64_t>{});  // the bound is now 1 s
    ASSERT_TRUE(store.call(request::ForceCommit{}).has_value());
    auto reader = Datastore::new_reader(path);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(window(*reader, 150, 160), std::vector<int64_t>{});
    // Heartbeats stretch event 2 from 100 s to 1000 s.
    for (double t = 100; t <= 1000; t += 50) {
      ASSERT_TRUE(store.call(request::Heartbeat{"b", event_at(t, 0), 60}).has_value());
    }
    EXPECT_EQ(window(store, 500, 510), std::vector<int64_t>{2});
    EXPECT_EQ(store.call(request::GetEventCount{"b", at_seconds(500), at_seconds(510)}).value(), 1);
    ASSERT_TRUE(store.call(request::ForceCommit{}).has_value());
    EXPECT_EQ(window(*reader, 500, 510), std::vector<int64_t>{2});
  }
  Datastore again = open();
  EXPECT_EQ(window(again, 990, 995), std::vector<int64_t>{2});
  ASSERT_TRUE(again.call(request::InsertEvents{"b", {event_at(-5000, 4000)}}));
  EXPECT_EQ(window(again, -2000, -1500), std::vector<int64_t>{3});
}

// The bounds a writer shares: a seeding serves only snapshots that began after it, and every
// length the writer stores, before or after the seeding, raises it.
TEST(PublishedLongestTest, ASeedingServesLaterSnapshotsRaisedByEveryWrite) {
  PublishedLongest p;
  const uint64_t before = p.sequence();
  EXPECT_EQ(p.bound(1, before), std::nullopt);  // never seeded
  p.raise(1, 50);
  EXPECT_EQ(p.bound(1, before), std::nullopt);  // raised, but never seeded
  p.seed(1, 10);
  EXPECT_EQ(p.bound(1, before), std::nullopt);  // seeded after that snapshot began
  const uint64_t after = p.sequence();
  EXPECT_EQ(p.bound(1, after), 50);  // the raise before the seeding counts
  p.raise(1, 70);
  EXPECT_EQ(p.bound(1, after), 70);
  p.raise(1, 5);
  EXPECT_EQ(p.bound(1, after), 70);  // never lowered
  p.seed(1, 1);                      // a second seeding changes nothing
  EXPECT_EQ(p.bound(1, p.sequence()), 70);
  EXPECT_EQ(p.bound(2, p.sequence()), std::nullopt);  // per bucket
}

StartSettings file_settings(const std::string& path) {
  StartSettings s;
  s.mode = OpenMode::kFile;
  s.path = path;
  return s;
}

std::vector<Row> read_rows(const Datastore& store, std::optional<Instant> start,
                           std::optional<Instant> end, std::optional<uint64_t> limit) {
  auto r = store.call(request::GetEvents{"b", start, end, limit, /*raw=*/true});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug());
  return r ? rows_of(*r) : std::vector<Row>{};
}

// A reader beside the writer reads with the writer's bounds what a reader on the file alone
// (which scans from the bucket's first event) reads, after random writes committed one batch at
// a time: events of mixed lengths, heartbeats stretching the newest one far past every other
// length, rewrites by id into much longer events, deletes of long events, and the bucket
// deleted and created again.
TEST(RangedReadBoundWorkerTest, ReaderBesideTheWriterReadsAsAReaderAlone) {
  qx::testing::TempDir dir;
  const std::string path = (dir / "store.db").string();
  Datastore writer = Datastore::start(file_settings(path));
  ASSERT_TRUE(writer.call(request::CreateBucket{bucket_named("b")}).has_value());
  ASSERT_TRUE(writer.call(request::ForceCommit{}).has_value());
  auto beside = writer.open_reader();
  auto alone = Datastore::new_reader(path);
  ASSERT_TRUE(beside.has_value()) << beside.error().debug();
  ASSERT_TRUE(alone.has_value()) << alone.error().debug();

  std::mt19937_64 rng(77031);
  auto uniform = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  const int64_t day = 86400;
  const int64_t base = 1'700'000'000;
  int64_t clock = base + 12 * day;
  std::vector<int64_t> ids;
  for (int round = 0; round < 50; ++round) {
    const std::string what = "round " + std::to_string(round);
    switch (uniform(0, 6)) {
      case 0:
      case 1: {
        std::vector<models::Event> batch;
        for (int i = 0; i < 30; ++i) {
          double length = uniform(0, 9) == 0 ? static_cast<double>(uniform(3600, 2 * day))
                                             : static_cast<double>(uniform(0, 30));
          batch.push_back(event_at(static_cast<double>(base + uniform(0, 10 * day)), length));
        }
        auto stored = writer.call(request::InsertEvents{"b", std::move(batch)});
        ASSERT_TRUE(stored.has_value()) << what;
        for (const models::Event& e : *stored) ids.push_back(*e.id);
        break;
      }
      case 2:
      case 3: {  // heartbeats stretch the newest event by hours to days
        clock += uniform(day / 4, day);
        for (int i = 0; i < 10; ++i) {
          ASSERT_TRUE(writer
                          .call(request::Heartbeat{"b", event_at(static_cast<double>(clock), 0),
                                                   3.0 * static_cast<double>(day)})
                          .has_value())
              << what;
          clock += uniform(600, day);
        }
        break;
      }
      case 4: {  // a row rewritten by id as a much longer event
        if (ids.empty()) break;
        models::Event e = event_at(static_cast<double>(base + uniform(0, 10 * day)),
                                   static_cast<double>(uniform(day, 6 * day)));
        e.id = ids[static_cast<size_t>(uniform(0, static_cast<int64_t>(ids.size()) - 1))];
        ASSERT_TRUE(writer.call(request::InsertEvents{"b", {e}}).has_value()) << what;
        break;
      }
      case 5: {  // deletes, the long rewrites among them
        std::vector<int64_t> gone;
        for (int i = 0; i < 8 && !ids.empty(); ++i) {
          size_t at = static_cast<size_t>(uniform(0, static_cast<int64_t>(ids.size()) - 1));
          gone.push_back(ids[at]);
          ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
        }
        ASSERT_TRUE(writer.call(request::DeleteEventsById{"b", gone}).has_value()) << what;
        break;
      }
      default: {  // the bucket goes and comes back under a new row
        if (uniform(0, 2) != 0) break;
        ASSERT_TRUE(writer.call(request::DeleteBucket{"b"}).has_value()) << what;
        ASSERT_TRUE(writer.call(request::CreateBucket{bucket_named("b")}).has_value()) << what;
        ids.clear();
        break;
      }
    }
    ASSERT_TRUE(writer.call(request::ForceCommit{}).has_value()) << what;
    for (int w = 0; w < 10; ++w) {
      int64_t a = uniform(base - day, clock + day);
      int64_t b = a + (uniform(0, 1) == 0 ? uniform(0, 3600) : uniform(0, 2 * day));
      std::optional<Instant> start = at_seconds(static_cast<double>(a));
      std::optional<Instant> end = at_seconds(static_cast<double>(b));
      if (uniform(0, 9) == 0) end.reset();
      std::optional<uint64_t> limit;
      if (uniform(0, 3) == 0) limit = static_cast<uint64_t>(uniform(1, 20));
      const std::string where = what + ", window " + std::to_string(w);
      ASSERT_EQ(read_rows(*beside, start, end, limit), read_rows(*alone, start, end, limit))
          << where;
      EXPECT_EQ(beside->call(request::GetEventCount{"b", start, end}).value(),
                alone->call(request::GetEventCount{"b", start, end}).value())
          << where;
    }
  }
}

// While a writer thread keeps stretching one event by heartbeats and committing, a reader beside
// it reads a short window at the end the event had at its last commit: it must always find the
// event, which starts far before the window.
TEST(RangedReadBoundWorkerTest, ReaderFindsAnEventTheWriterStretchesMeanwhile) {
  qx::testing::TempDir dir;
  const std::string path = (dir / "store.db").string();
  Datastore writer = Datastore::start(file_settings(path));
  ASSERT_TRUE(writer.call(request::CreateBucket{bucket_named("b")}).has_value());
  ASSERT_TRUE(writer.call(request::InsertEvents{"b", {event_at(0, 1), event_at(10, 1)}}));
  const Json beat{{"hb", 1}};
  ASSERT_TRUE(writer.call(request::Heartbeat{"b", event_at(100, 0, beat), 1e9}).has_value());
  ASSERT_TRUE(writer.call(request::ForceCommit{}).has_value());
  auto reader = writer.open_reader();
  ASSERT_TRUE(reader.has_value());
  // Seeds the shared bound while every event is short.
  ASSERT_EQ(read_rows(*reader, at_seconds(50), at_seconds(60), std::nullopt).size(), 0u);

  std::atomic<int64_t> committed_end{100};
  std::atomic<bool> failed{false};
  std::thread stretch([&] {
    for (int64_t t = 200; t <= 200 * 400; t += 200) {
      if (!writer.call(request::Heartbeat{"b", event_at(static_cast<double>(t), 0, beat), 1e9}) ||
          (t % 1000 == 0 && !writer.call(request::ForceCommit{}))) {
        failed = true;
        return;
      }
      if (t % 1000 == 0) committed_end = t;
    }
  });
  int reads = 0;
  for (int64_t seen = 0; seen < 200 * 400 - 1000; ++reads) {
    seen = committed_end.load();
    auto rows = read_rows(*reader, at_seconds(static_cast<double>(seen) - 1),
                          at_seconds(static_cast<double>(seen)), std::nullopt);
    ASSERT_EQ(rows.size(), 1u) << "window at " << seen << " after " << reads << " reads";
    ASSERT_EQ(rows[0].start, *at_seconds(100).unix_nanos());
    if (failed) break;
  }
  stretch.join();
  EXPECT_FALSE(failed);
}

// A reader opened on the file alone keeps the unbounded statement: another connection may write
// the file, so nothing it read earlier bounds later events. Here a plain SQLite connection
// stretches an event after the reader's first reads.
TEST(RangedReadBoundWorkerTest, ReaderAloneFindsEventsAnotherConnectionStretched) {
  qx::testing::TempDir dir;
  const std::string path = (dir / "store.db").string();
  {
    Datastore writer = Datastore::start(file_settings(path));
    ASSERT_TRUE(writer.call(request::CreateBucket{bucket_named("b")}).has_value());
    ASSERT_TRUE(writer.call(request::InsertEvents{"b", {event_at(0, 1), event_at(100, 1)}}));
    ASSERT_TRUE(writer.call(request::ForceCommit{}).has_value());
  }
  auto reader = Datastore::new_reader(path);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(read_rows(*reader, at_seconds(50), at_seconds(60), std::nullopt).size(), 0u);
  EXPECT_EQ(read_rows(*reader, at_seconds(150), at_seconds(160), std::nullopt).size(), 0u);
  {
    auto other = sqlite::Connection::open(path, sqlite::kOpenReadWrite);
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(
        other->execute("UPDATE events SET endtime = endtime + 100000000000000 WHERE "
                       "starttime = 0"));
  }
  auto rows = read_rows(*reader, at_seconds(90000), at_seconds(90010), std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].start, 0);
  EXPECT_EQ(reader->call(request::GetEventCount{"b", at_seconds(90000), at_seconds(90010)}).value(),
            1);
  // A reader handle opens no reader beside it.
  auto second = reader->open_reader();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), DatastoreError::internal("Only a writer opens a reader beside it"));
}

}  // namespace
}  // namespace qx::datastore

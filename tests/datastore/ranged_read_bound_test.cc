// Ranged reads that bound their index range by the bucket's longest event give the same rows in
// the same order as the query without that bound, whatever the writes did to the events.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "datastore/datastore.h"
#include "datastore/internal/buckets.h"
#include "datastore/internal/events.h"
#include "datastore/internal/heartbeat_merge.h"
#include "datastore/internal/last_event_cache.h"
#include "datastore/internal/longest_seeding.h"
#include "datastore/internal/published_longest.h"
#include "datastore/internal/schema.h"
#include "datastore/internal/sqlite/connection.h"
#include "platform/log.h"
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

// Where a writer's bound comes from: its own cache, read from the events at the bucket's first
// ranged read; or the bounds it shares, seeded at once for every bucket (as its background
// seeding does after it opens) and raised by its writes.
enum class Source { kCache, kSeeding };

class RangedReadBoundTest : public testing::TransactionTest,
                            public ::testing::WithParamInterface<Source> {
 protected:
  void SetUp() override {
    TransactionTest::SetUp();
    instance_.bound_ranged_reads = true;
    if (GetParam() == Source::kSeeding) share_bounds();
    ASSERT_TRUE(create_bucket(instance_, *conn_, bucket_named("b")).has_value());
    bid_ = *instance_.buckets.at("b").bid;
  }

  // Fresh shared bounds for the writer, not seeded yet.
  void share_bounds() {
    instance_.published = std::make_shared<PublishedLongest>();
    instance_.reads_published = false;
  }

  // The background seeding's reading, here from the writer's own transaction.
  void seed_every_bucket() {
    auto s = conn_->prepare("SELECT bucketrow, max(endtime - starttime) FROM events GROUP BY 1");
    ASSERT_TRUE(s.has_value());
    std::vector<std::pair<int64_t, int64_t>> lengths;
    while (s->step().value_or(false)) lengths.emplace_back(s->column_int64(0), s->column_int64(1));
    instance_.published->seed_all(lengths);
  }

  // The same read with and without the bound, and the same count.
  void expect_same(std::optional<Instant> start, std::optional<Instant> end,
                   std::optional<uint64_t> limit, const std::string& what) {
    auto bounded = get_events(instance_, *conn_, "b", start, end, limit, EventReadMode::kUnclipped);
    auto bounded_count = get_event_count(instance_, *conn_, "b", start, end);
    auto published = std::exchange(instance_.published, nullptr);
    instance_.bound_ranged_reads = false;
    auto plain = get_events(instance_, *conn_, "b", start, end, limit, EventReadMode::kUnclipped);
    auto plain_count = get_event_count(instance_, *conn_, "b", start, end);
    instance_.bound_ranged_reads = true;
    instance_.published = std::move(published);
    ASSERT_TRUE(bounded && plain && bounded_count && plain_count) << what;
    ASSERT_EQ(rows_of(*bounded), rows_of(*plain)) << what;
    ASSERT_EQ(*bounded_count, *plain_count) << what;
  }

  // A known bound, cached or shared, never falls below the longest stored event.
  void expect_bound_holds(const std::string& what) {
    std::optional<int64_t> known;
    if (auto cached = instance_.longest.find(bid_); cached != instance_.longest.end()) {
      known = cached->second;
    }
    if (instance_.published) known = instance_.published->writer_bound(bid_);
    if (!known) return;
    auto longest = conn_->query_int64(
        "SELECT coalesce(max(endtime - starttime), 0) FROM events WHERE "
        "bucketrow = " +
        std::to_string(bid_));
    ASSERT_TRUE(longest.has_value());
    EXPECT_GE(*known, *longest) << what;
  }

  int64_t bid_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Sources, RangedReadBoundTest,
                         ::testing::Values(Source::kCache, Source::kSeeding), [](const auto& info) {
                           return info.param == Source::kCache ? "Cache" : "Seeding";
                         });

TEST_P(RangedReadBoundTest, RandomWritesAndWindowsReadAsWithoutTheBound) {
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
  bool seeded = false;
  for (int round = 0; round < 60; ++round) {
    const std::string what = "round " + std::to_string(round);
    // The seeding comes at some round after the writes of the rounds before.
    if (GetParam() == Source::kSeeding && !seeded && uniform(0, 5) == 0) {
      seed_every_bucket();
      seeded = true;
    }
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
        if (GetParam() == Source::kSeeding) {
          share_bounds();
          seeded = false;
        }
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
  // The bound was in use (a ranged read needs it) rather than passed over: the writer's own
  // cache, or only the shared bounds once seeded.
  if (GetParam() == Source::kCache) {
    EXPECT_TRUE(instance_.longest.contains(bid_));
  } else {
    if (!seeded) seed_every_bucket();
    EXPECT_TRUE(instance_.published->writer_bound(bid_).has_value());
    EXPECT_TRUE(instance_.longest.empty());
  }
}

TEST_P(RangedReadBoundTest, StartsAtTheEdgesOfTheStorableRangeSaturate) {
  const int64_t lowest = std::numeric_limits<int64_t>::min();
  const int64_t highest = std::numeric_limits<int64_t>::max();
  auto stored = insert_events(
      instance_, *conn_, "b",
      {event_at(0, 5), event_at(10, 0), event_at(20, -3), event_at(1e9, 3600 * 24 * 365)});
  ASSERT_TRUE(stored.has_value());
  // Longer than the 64-bit counts hold (only another program writes such a row): no bound.
  ASSERT_TRUE(conn_->execute("INSERT INTO events(bucketrow, starttime, endtime, data) VALUES (" +
                             std::to_string(bid_) +
                             ", -9223372036854775808, 9223372036854775807, '{}')"));
  if (GetParam() == Source::kSeeding) {
    auto s = conn_->prepare("SELECT bucketrow, max(endtime - starttime) FROM events GROUP BY 1");
    ASSERT_TRUE(s && s->step().value_or(false));
    ASSERT_NE(s->column_type(1), sqlite::ColumnType::kInteger);  // a real
    instance_.published->seed_all({{bid_, std::numeric_limits<int64_t>::max()}});
  }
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

// The complete seeding of a writer's background: a bucket it does not name had no event in its
// snapshot, so only the writer's raises bound it; a bucket a reader seeded first keeps that.
TEST(PublishedLongestTest, ACompleteSeedingBoundsEveryBucket) {
  PublishedLongest p;
  p.raise(1, 40);
  p.seed(2, 7);
  const uint64_t before = p.sequence();
  EXPECT_EQ(p.seeding(), PublishedLongest::Seeding::kRunning);
  EXPECT_EQ(p.writer_bound(1), std::nullopt);
  p.seed_all({{1, 30}, {2, 900}, {3, 5}});
  EXPECT_EQ(p.seeding(), PublishedLongest::Seeding::kDone);
  const uint64_t after = p.sequence();
  EXPECT_EQ(p.writer_bound(1), 40);  // raised past the seeding
  EXPECT_EQ(p.writer_bound(2), 7);   // the reader's seeding stays
  EXPECT_EQ(p.writer_bound(3), 5);
  EXPECT_EQ(p.writer_bound(4), 0);  // no event when seeded, none written since
  p.raise(4, 12);
  EXPECT_EQ(p.writer_bound(4), 12);
  EXPECT_EQ(p.bound(4, after), 12);
  EXPECT_EQ(p.bound(4, before), std::nullopt);  // a snapshot from before the seeding
  EXPECT_EQ(p.bound(3, before), std::nullopt);
  EXPECT_EQ(p.bound(2, before), 7);
  p.seeding_failed();  // too late: it is done
  EXPECT_EQ(p.seeding(), PublishedLongest::Seeding::kDone);
  PublishedLongest failed;
  failed.seeding_failed();
  EXPECT_EQ(failed.seeding(), PublishedLongest::Seeding::kFailed);
  EXPECT_EQ(failed.writer_bound(1), std::nullopt);
}

StartSettings file_settings(const std::string& path) {
  StartSettings s;
  s.mode = OpenMode::kFile;
  s.path = path;
  return s;
}

// The background seeding reads only what is committed: a long event the writer holds
// uncommitted meanwhile is covered by the writer's raise, so the writer's read finds it.
TEST(LongestSeedingTest, WritesTheSeedingCannotSeeAreCoveredByTheRaises) {
  qx::testing::TempDir dir;
  const std::string path = (dir / "store.db").string();
  auto c = sqlite::Connection::open(path, sqlite::kOpenReadWriteCreate);
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->query_text("PRAGMA journal_mode=WAL").value_or(""), "wal");
  auto instance = migrate_schema(*c, true);
  ASSERT_TRUE(instance.has_value());
  auto published = std::make_shared<PublishedLongest>();
  instance->published = published;
  ASSERT_TRUE(create_bucket(*instance, *c, bucket_named("b")).has_value());
  ASSERT_TRUE(insert_events(*instance, *c, "b", {event_at(0, 1), event_at(100, 1)}));
  ASSERT_TRUE(c->execute("BEGIN"));
  ASSERT_TRUE(insert_events(*instance, *c, "b", {event_at(0, 100000)}));
  {
    LongestSeeding seeding;
    ASSERT_TRUE(seeding.start(path, published).has_value());
    ASSERT_TRUE(testing::eventually(
        [&] { return published->seeding() != PublishedLongest::Seeding::kRunning; }));
  }
  ASSERT_EQ(published->seeding(), PublishedLongest::Seeding::kDone);
  const int64_t bid = *instance->buckets.at("b").bid;
  EXPECT_EQ(published->writer_bound(bid), int64_t{100000} * 1'000'000'000);
  auto found = get_events(*instance, *c, "b", at_seconds(50000), at_seconds(50010), std::nullopt,
                          EventReadMode::kUnclipped);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), 1u);
  ASSERT_TRUE(c->execute("COMMIT"));
}

// How a writer's background seeding of the bounds ends in a worker test: done, or failed, so
// that the writer bounds its reads by its own cache and a reader beside it by its own
// seedings.
enum class Seeding { kDone, kFailed };

class RangedReadBoundWorkerTest : public ::testing::TestWithParam<Seeding> {
 protected:
  void SetUp() override {
    if (GetParam() == Seeding::kFailed) {
      hooks().watch(path_);
      hooks().interrupt_statements_beginning("SELECT bucketrow, max(endtime - starttime)");
    }
  }
  void TearDown() override {
    hooks().interrupt_statements_beginning("");
    hooks().watch({});
  }
  static testing::SqliteHooks& hooks() { return testing::SqliteHooks::instance(); }

  // A writer on the file, once its seeding has ended as the parameter says.
  Datastore open_writer() const { return open_writer_on(path_); }
  Datastore open_writer_on(const std::string& path) const {
    log::Capture capture;
    Datastore store = Datastore::start(file_settings(path));
    const bool done = GetParam() == Seeding::kDone;
    const std::string_view ending =
        done ? "Read the longest event of" : "Could not read the longest event of each bucket";
    EXPECT_TRUE(testing::eventually([&] {
      for (const std::string& m : capture.messages("qx_datastore::worker",
                                                   done ? log::Level::kDebug : log::Level::kWarn)) {
        if (m.rfind(ending, 0) == 0) return true;
      }
      return false;
    })) << ending;
    return store;
  }

  qx::testing::TempDir dir_;
  const std::string path_ = (dir_ / "store.db").string();
};

INSTANTIATE_TEST_SUITE_P(Seedings, RangedReadBoundWorkerTest,
                         ::testing::Values(Seeding::kDone, Seeding::kFailed), [](const auto& info) {
                           return info.param == Seeding::kDone ? "Done" : "Failed";
                         });

std::vector<Row> read_rows(const Datastore& store, std::optional<Instant> start,
                           std::optional<Instant> end, std::optional<uint64_t> limit) {
  auto r = store.call(request::GetEvents{"b", start, end, limit, /*raw=*/true});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug());
  return r ? rows_of(*r) : std::vector<Row>{};
}

// The same read straight from the committed file, by a plain query without any bound.
std::vector<Row> rows_in_file(const std::string& path, std::optional<Instant> start,
                              std::optional<Instant> end, std::optional<uint64_t> limit) {
  std::vector<Row> out;
  auto c = sqlite::Connection::open(path, sqlite::kOpenReadOnly);
  EXPECT_TRUE(c.has_value());
  if (!c) return out;
  auto s = c->prepare(
      "SELECT e.id, e.starttime, e.endtime FROM events e JOIN buckets b ON e.bucketrow = b.id "
      "WHERE b.name = 'b' AND e.endtime >= ?1 AND e.starttime <= ?2 "
      "ORDER BY e.starttime DESC, e.endtime ASC, e.id ASC LIMIT ?3");
  EXPECT_TRUE(s.has_value());
  if (!s) return out;
  const int64_t lo = start ? *start->unix_nanos() : std::numeric_limits<int64_t>::min();
  const int64_t hi = end ? *end->unix_nanos() : std::numeric_limits<int64_t>::max();
  EXPECT_TRUE(s->bind(1, lo) && s->bind(2, hi) &&
              s->bind(3, limit ? static_cast<int64_t>(*limit) : int64_t{-1}));
  for (;;) {
    auto row = s->step();
    EXPECT_TRUE(row.has_value());
    if (!row || !*row) break;
    out.push_back({s->column_int64(0), s->column_int64(1), s->column_int64(2)});
  }
  return out;
}

// Through a store worker: a bound known from one read is raised by the heartbeats that lengthen
// an event, also after the store is opened again; and a reader beside the writer, which cannot
// see the writer's raises, reads the lengthened event too.
TEST_P(RangedReadBoundWorkerTest, LengthenedEventsAreFoundByWriterAndReader) {
  const std::string& path = path_;
  auto open = [&] { return open_writer(); };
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

// The writer and a reader beside it read with their bounds what a reader on the file alone
// (which scans from the bucket's first event) and a plain query of the file read, after random
// writes committed one batch at a time: events of mixed lengths, heartbeats stretching the
// newest one far past every other length, rewrites by id into much longer events, deletes of
// long events, and the bucket deleted and created again.
// `before_round` runs before each of the rounds, numbered from 0.
void random_writes_read_alike(const std::string& path, Datastore& writer,
                              const std::function<void(int)>& before_round) {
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
    before_round(round);
    if (::testing::Test::HasFatalFailure()) return;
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
      const std::vector<Row> expected = rows_in_file(path, start, end, limit);
      ASSERT_EQ(read_rows(*beside, start, end, limit), expected) << where;
      ASSERT_EQ(read_rows(*alone, start, end, limit), expected) << where;
      ASSERT_EQ(read_rows(writer, start, end, limit), expected) << where;
      const int64_t count = static_cast<int64_t>(rows_in_file(path, start, end, {}).size());
      EXPECT_EQ(beside->call(request::GetEventCount{"b", start, end}).value(), count) << where;
      EXPECT_EQ(alone->call(request::GetEventCount{"b", start, end}).value(), count) << where;
      EXPECT_EQ(writer.call(request::GetEventCount{"b", start, end}).value(), count) << where;
    }
  }
}

TEST_P(RangedReadBoundWorkerTest, ReaderBesideTheWriterReadsAsAReaderAlone) {
  Datastore writer = open_writer();
  random_writes_read_alike(path_, writer, [](int) {});
}

// The same while the writer's background seeding is held inside its snapshot, which began
// before any event was written: until it ends the reads go without its bounds, and once it ends
// (halfway) it names no bucket, so the writes it could not see are bounded by the writer's
// raises alone.
TEST(RangedReadBoundSeedingTest, WritesWhileTheSeedingRunsAreCoveredOnceItEnds) {
  qx::testing::TempDir dir;
  const std::string path = (dir / "store.db").string();
  testing::SqliteHooks& hooks = testing::SqliteHooks::instance();
  hooks.watch(path);
  log::Capture capture;
  hooks.hold_statements_beginning("SELECT bucketrow, max(endtime - starttime)");
  Datastore writer = Datastore::start(file_settings(path));
  // Destroyed before the writer, whose closing waits for the seeding.
  struct Release {
    ~Release() {
      testing::SqliteHooks::instance().hold_statements_beginning("");
      testing::SqliteHooks::instance().watch({});
    }
  } release;
  ASSERT_TRUE(testing::eventually([&] { return hooks.holding(); }));
  auto seeding_ended = [&] {
    for (const std::string& m : capture.messages("qx_datastore::worker", log::Level::kDebug)) {
      if (m.rfind("Read the longest event of 0 buckets", 0) == 0) return true;
    }
    return false;
  };
  random_writes_read_alike(path, writer, [&](int round) {
    if (round < 25) {
      EXPECT_TRUE(hooks.holding()) << round;
      return;
    }
    if (round > 25) return;
    hooks.hold_statements_beginning("");
    ASSERT_TRUE(testing::eventually(seeding_ended));
  });
}

// While a writer thread keeps stretching one event by heartbeats and committing, a reader beside
// it reads a short window at the end the event had at its last commit: it must always find the
// event, which starts far before the window.
TEST_P(RangedReadBoundWorkerTest, ReaderFindsAnEventTheWriterStretchesMeanwhile) {
  Datastore writer = open_writer();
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
TEST_P(RangedReadBoundWorkerTest, ReaderAloneFindsEventsAnotherConnectionStretched) {
  const std::string& path = path_;
  {
    Datastore writer = open_writer();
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

// Between two openings of the writer a program that knows nothing of the bounds (an older
// version of this one, a plain SQLite connection) lengthens, adds, replaces or moves events:
// the writer opened afterwards, and a reader that was open meanwhile, still find them.
TEST_P(RangedReadBoundWorkerTest, EventsAnotherProgramWroteBetweenOpeningsAreFound) {
  constexpr const char* kLong = "100000000000000";  // 100,000 s in ns
  struct Case {
    const char* name;
    std::string sql;  // {b}, {o}: the bucket rows of "b" and "o"
    double from, to;  // a window that only the changed event overlaps
  };
  const Case cases[] = {
      {"an update stretches an end",
       std::string("UPDATE events SET endtime = endtime + ") + kLong + " WHERE id = 1", 90000,
       90010},
      {"an update moves a start earlier",
       std::string("UPDATE events SET starttime = starttime - ") + kLong + " WHERE id = 2", -50000,
       -49990},
      {"update or replace",
       std::string("UPDATE OR REPLACE events SET endtime = ") + kLong + " WHERE id = 1", 90000,
       90010},
      {"a plain insert",
       std::string("INSERT INTO events(bucketrow, starttime, endtime, data) "
                   "VALUES ({b}, 0, ") +
           kLong + ", '{{}}')",
       90000, 90010},
      {"insert or ignore",
       std::string("INSERT OR IGNORE INTO events(bucketrow, starttime, "
                   "endtime, data) VALUES ({b}, 0, ") +
           kLong + ", '{{}}')",
       90000, 90010},
      {"insert or replace over an id",
       std::string("INSERT OR REPLACE INTO events(id, bucketrow, starttime, endtime, data) "
                   "VALUES (2, {b}, 0, ") +
           kLong + ", '{{}}')",
       90000, 90010},
      {"an event moved from another bucket", "UPDATE events SET bucketrow = {b} WHERE id = 3",
       90000, 90010},
      {"an event over every storable instant",
       "INSERT INTO events(bucketrow, starttime, endtime, data) VALUES ({b}, "
       "-9223372036854775808, 9223372036854775807, '{{}}')",
       5000, 5001},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    qx::testing::TempDir dir;
    const std::string path = (dir / "store.db").string();
    if (GetParam() == Seeding::kFailed) hooks().watch(path);
    {
      Datastore writer = Datastore::start(file_settings(path));
      ASSERT_TRUE(writer.call(request::CreateBucket{bucket_named("b")}).has_value());
      ASSERT_TRUE(writer.call(request::CreateBucket{bucket_named("o")}).has_value());
      ASSERT_TRUE(writer.call(request::InsertEvents{"b", {event_at(0, 1), event_at(100, 1)}}));
      ASSERT_TRUE(writer.call(request::InsertEvents{"o", {event_at(0, 200000)}}));
      writer.close();
    }
    auto reader = Datastore::new_reader(path);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(read_rows(*reader, at_seconds(k.from), at_seconds(k.to), std::nullopt).size(), 0u);
    {
      auto other = sqlite::Connection::open(path, sqlite::kOpenReadWrite);
      ASSERT_TRUE(other.has_value());
      auto b = other->query_int64("SELECT id FROM buckets WHERE name = 'b'");
      auto o = other->query_int64("SELECT id FROM buckets WHERE name = 'o'");
      ASSERT_TRUE(b && o);
      const std::string sql =
          fmt::format(fmt::runtime(k.sql), fmt::arg("b", *b), fmt::arg("o", *o));
      ASSERT_TRUE(other->execute(sql)) << sql;
    }
    const std::vector<Row> expected = rows_in_file(path, at_seconds(k.from), at_seconds(k.to), {});
    ASSERT_EQ(expected.size(), 1u);
    Datastore writer = open_writer_on(path);
    for (const Datastore* store : {&*reader, &writer}) {
      EXPECT_EQ(read_rows(*store, at_seconds(k.from), at_seconds(k.to), std::nullopt), expected);
      EXPECT_EQ(
          store->call(request::GetEventCount{"b", at_seconds(k.from), at_seconds(k.to)}).value(),
          1);
    }
  }
}

}  // namespace
}  // namespace qx::datastore

// Bucket, event and key/value operations on a real database, called directly on a connection
// and its StoreInstance.
#include "datastore/internal/events.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "datastore/internal/buckets.h"
#include "datastore/internal/created_text.h"
#include "datastore/internal/key_value.h"
#include "platform/log.h"
#include "tests/datastore/db_files.h"
#include "tests/datastore/store_support.h"

namespace qx::datastore {
namespace {

using models::Instant;
using testing::at_seconds;
using testing::bucket_named;
using testing::event_at;
using testing::Json;

// The operations take a connection together with a StoreInstance, and the base class supplies both
// as conn_ and instance_. A test can therefore look at stored rows through c() and at the cached
// bucket list and bounds through instance_.buckets.
class OperationsTest : public testing::TransactionTest {
 protected:
  sqlite::Connection& c() { return *conn_; }
  // An ASSERT in a void helper returns from the helper alone: after a failure the calling test
  // carries on without the bucket, with the failure already recorded.
  void create(const std::string& id) {
    ASSERT_TRUE(create_bucket(instance_, c(), bucket_named(id)).has_value());
  }
  // Returns the ids in the order insert_events hands the events back, so ids[i] belongs to the
  // i-th event given. A failed insert is recorded with EXPECT and gives an empty list, which is
  // why tests that expect a refusal call insert_events themselves.
  std::vector<int64_t> insert(const std::string& bucket, std::vector<models::Event> events) {
    auto r = insert_events(instance_, c(), bucket, std::move(events));
    EXPECT_TRUE(r.has_value()) << r.error().debug();
    std::vector<int64_t> ids;
    if (r) {
      for (auto& e : *r) ids.push_back(*e.id);
    }
    return ids;
  }
  // A failed read is recorded as a test failure and returned as an empty list, so a test that
  // expects no events still fails when the read itself went wrong. Leaving out the bucket reads
  // "b", the one most tests create.
  std::vector<models::Event> read(std::optional<Instant> start, std::optional<Instant> end,
                                  std::optional<uint64_t> limit = std::nullopt,
                                  EventReadMode mode = EventReadMode::kClipped,
                                  const std::string& bucket = "b") {
    auto r = get_events(instance_, c(), bucket, start, end, limit, mode);
    EXPECT_TRUE(r.has_value()) << r.error().debug();
    return r ? *r : std::vector<models::Event>{};
  }
};

// Only the year is set; the other civil fields keep their defaults. The tests use 1000 and 3000,
// which lie outside what signed 64-bit nanoseconds around 1970 can hold (roughly 1677 to 2262),
// although Instant itself represents them.
Instant year(int64_t y) {
  models::CivilTime t;
  t.year = y;
  return *Instant::from_civil(t);
}

// One set of five events is read under many ranges, limits and modes. The set holds two events
// with the same start, one without length and one whose end lies before its start, so that
// sorting, overlap and clipping each meet their edge cases.
TEST_F(OperationsTest, RangeReadsSelectOverlapsNewestFirstAndClip) {
  create("b");
  // ids 1..5: A 0-10, B 10-20, C 10-15, D 30-30, E 40 with a negative duration (ends at 35).
  auto ids = insert(
      "b", {event_at(0, 10), event_at(10, 10), event_at(10, 5), event_at(30, 0), event_at(40, -5)});
  ASSERT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  struct Case {
    const char* name;
    std::optional<Instant> start, end;
    std::optional<uint64_t> limit;
    EventReadMode mode;
    std::vector<int64_t> ids;
    std::vector<double> durations;  // seconds
  };
  const std::nullopt_t none = std::nullopt;
  // Order is by start descending, then end ascending: B and C both start at 10, and C (end 15)
  // comes before B (end 20). Range ends are inclusive, so A, which ends at 10, is found by the
  // range 10 to 10. For 5 to 12, C and B keep 10 to 12, which is 2 s, and A keeps 5 to 10, which
  // is 5 s. E has start 40 and end 35, so the range 35 to 40 touches it and D at 30 stays out.
  const Case cases[] = {
      {"all, newest first, ties by end then id",
       none,
       none,
       none,
       EventReadMode::kClipped,
       {5, 4, 3, 2, 1},
       {-5, 0, 5, 10, 10}},
      {"instant range: what covers it, cut to zero",
       at_seconds(10),
       at_seconds(10),
       none,
       EventReadMode::kClipped,
       {3, 2, 1},
       {0, 0, 0}},
      {"unclipped keeps stored durations",
       at_seconds(10),
       at_seconds(10),
       none,
       EventReadMode::kUnclipped,
       {3, 2, 1},
       {5, 10, 10}},
      {"cut at both ends",
       at_seconds(5),
       at_seconds(12),
       none,
       EventReadMode::kClipped,
       {3, 2, 1},
       {2, 2, 5}},
      {"limit counts newest first", none, none, 2, EventReadMode::kClipped, {5, 4}, {-5, 0}},
      {"limit zero", none, none, 0, EventReadMode::kClipped, {}, {}},
      {"limit of 2^63 or more is no limit",
       none,
       none,
       std::numeric_limits<uint64_t>::max(),
       EventReadMode::kClipped,
       {5, 4, 3, 2, 1},
       {-5, 0, 5, 10, 10}},
      {"negative duration overlaps by its stored end",
       at_seconds(35),
       at_seconds(40),
       none,
       EventReadMode::kUnclipped,
       {5},
       {-5}},
      {"start in year 3000", year(3000), none, none, EventReadMode::kClipped, {}, {}},
      {"end in year 1000", none, year(1000), none, EventReadMode::kClipped, {}, {}},
      {"start in year 1000 is no start, end in 3000 no end",
       year(1000),
       year(3000),
       none,
       EventReadMode::kClipped,
       {5, 4, 3, 2, 1},
       {-5, 0, 5, 10, 10}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<models::Event> got = read(k.start, k.end, k.limit, k.mode);
    std::vector<int64_t> got_ids;
    std::vector<double> got_durations;
    for (const auto& e : got) {
      got_ids.push_back(*e.id);
      got_durations.push_back(e.duration.seconds());
    }
    EXPECT_EQ(got_ids, k.ids);
    // Comparing doubles for equality works here because every duration in the table is a small
    // whole number of seconds, which a double holds exactly.
    EXPECT_EQ(got_durations, k.durations);
    auto n = get_event_count(instance_, c(), "b", k.start, k.end);
    ASSERT_TRUE(n.has_value());
    // get_event_count takes no limit, so its result can be compared with the listed ids only in
    // the cases that set none. There it must count the same overlaps that the read returns,
    // including for bounds in the years 1000 and 3000.
    if (!k.limit) {
      EXPECT_EQ(*n, static_cast<int64_t>(k.ids.size()));
    }
  }
  // Clipping moves the timestamp as well as the duration. Index 2 is A, stored as starting at 0,
  // which comes back starting at the range's start.
  EXPECT_EQ(read(at_seconds(5), at_seconds(12))[2].timestamp, at_seconds(5));
}

// A reversed range is no error: the read gives no events and the count gives 0, and each logs one
// warning. The event at 0 to 10 covers both bounds, so the empty result comes from the reversed
// order and not from a lack of data.
TEST_F(OperationsTest, EndBeforeStartIsEmptyWithAWarning) {
  create("b");
  insert("b", {event_at(0, 10)});
  log::Capture capture;
  EXPECT_TRUE(read(at_seconds(5), at_seconds(4)).empty());
  EXPECT_EQ(*get_event_count(instance_, c(), "b", at_seconds(5), at_seconds(4)), 0);
  EXPECT_EQ(capture.messages("qx_datastore::datastore", log::Level::kWarn),
            (std::vector<std::string>{"Starttime in event query was lower than endtime!",
                                      "Endtime in event count query was lower than starttime!"}));
  // An unknown bucket, unlike a reversed range, is an error, so a caller can tell it from a bucket
  // without matching events.
  EXPECT_EQ(get_events(instance_, c(), "x", std::nullopt, std::nullopt, std::nullopt,
                       EventReadMode::kClipped)
                .error(),
            DatastoreError::no_such_bucket("x"));
}

TEST_F(OperationsTest, EndtimeIndexOnlyForUnlimitedQueriesOverTheRecentEnd) {
  // The bounds are set by hand because use_endtime_index decides from the cached metadata alone
  // and this bucket is not stored. The bucket spans 100 s, and the range qualifies when four times
  // the distance from its start to the bucket's end is less than that span.
  models::Bucket b = bucket_named("b");
  b.metadata.start = at_seconds(0);
  b.metadata.end = at_seconds(100);
  const int64_t s = 1'000'000'000;
  EXPECT_TRUE(use_endtime_index(b, 90 * s, INT64_MAX, false));   // 4 x 10 < 100
  EXPECT_FALSE(use_endtime_index(b, 70 * s, INT64_MAX, false));  // 4 x 30 >= 100
  // The same range as in the first check, with only the last argument changed, so that argument
  // alone turns the answer round.
  EXPECT_FALSE(use_endtime_index(b, 90 * s, INT64_MAX, true));
  EXPECT_FALSE(use_endtime_index(b, INT64_MIN, -5 * s, false));  // ends before the bucket
  EXPECT_FALSE(use_endtime_index(b, INT64_MIN, INT64_MAX, false));
  // No start or end is set on this bucket, so there is no span to measure against and the answer
  // must be no.
  models::Bucket empty = bucket_named("e");
  EXPECT_FALSE(use_endtime_index(empty, 90 * s, INT64_MAX, false));

  // The first argument decides which index may be named at all: none at 4, the starttime one at 5,
  // and from 6 the endtime one if the flag asks for it. SQLite refuses a statement whose INDEXED
  // BY names an index that does not exist, so a name given too early would make reads fail rather
  // than run slowly.
  EXPECT_EQ(events_table(4, true), "events");
  EXPECT_EQ(events_table(5, true), "events INDEXED BY events_bucketrow_starttime_endtime_index");
  EXPECT_EQ(events_table(6, true), "events INDEXED BY events_bucketrow_endtime_starttime_index");
  EXPECT_EQ(events_table(6, false), "events INDEXED BY events_bucketrow_starttime_endtime_index");

  // The endtime-first path gives the same rows as the other.
  create("b");
  std::vector<models::Event> many;
  // Events cover 0 to 100 without gaps. A read from 95 leaves 5 s to the end, and 4 x 5 < 100, so
  // by the rule checked above it qualifies for the endtime index.
  for (int i = 0; i < 100; ++i) many.push_back(event_at(i, 1));
  insert("b", many);
  auto recent = read(at_seconds(95), std::nullopt);
  // The six are the event ending at 95 and those starting at 95, 96, 97, 98 and 99.
  ASSERT_EQ(recent.size(), 6u);  // 94..95 ends at the start: included
  EXPECT_EQ(recent.front().timestamp, at_seconds(99));
}

// Event ids are shared by all buckets of the store, so an id given by the caller may already be in
// use. Within the same bucket that means replacing the event, in another bucket it must be
// refused, and an unused id is taken as it is.
TEST_F(OperationsTest, IdOfAnotherBucketsEventIsRefusedIdOfThisBucketReplaces) {
  create("a");
  create("b");
  auto a_ids = insert("a", {event_at(0, 1, Json{{"who", "a"}})});
  auto b_ids = insert("b", {event_at(5, 1, Json{{"who", "b"}})});
  models::Event stolen = event_at(100, 1, Json{{"who", "intruder"}});
  stolen.id = a_ids[0];
  auto r = insert_events(instance_, c(), "b", {stolen});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DatastoreError::Kind::kInternalError);
  EXPECT_NE(r.error().text.find("belongs to another bucket"), std::string::npos) << r.error().text;
  // The error alone would not show that the row was left as it was, so the event is read again
  // through its own bucket.
  auto still = get_event(instance_, c(), "a", a_ids[0]);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->data, (Json{{"who", "a"}}));

  models::Event replacement = event_at(6, 2, Json{{"who", "b2"}});
  replacement.id = b_ids[0];
  EXPECT_EQ(insert("b", {replacement}), b_ids);
  auto b_events = read(std::nullopt, std::nullopt, std::nullopt, EventReadMode::kClipped, "b");
  // The replacement has a new time, duration and data but the old id, so a single event must be
  // left.
  ASSERT_EQ(b_events.size(), 1u);
  EXPECT_EQ(b_events[0].data, (Json{{"who", "b2"}}));
  models::Event fresh_id = event_at(7, 1);
  fresh_id.id = 1000;
  EXPECT_EQ(insert("b", {fresh_id}), (std::vector<int64_t>{1000}));

  // A lookup by id is bound to the bucket as well: the event exists in "a", yet asking "b" for it
  // gives no_such_event.
  EXPECT_EQ(get_event(instance_, c(), "b", a_ids[0]).error(),
            DatastoreError::no_such_event("b", a_ids[0]));
}

TEST_F(OperationsTest, UnstorableEventStopsTheListAfterTheEventsBeforeIt) {
  create("b");
  models::Event huge = event_at(10, 0);
  // 300 years are 9,460,800,000 s, or about 9.46e18 ns, while a signed 64-bit integer ends near
  // 9.22e18. The LL keeps the multiplication itself from overflowing an int.
  huge.duration = models::Span::from_seconds(300LL * 365 * 24 * 3600);  // beyond 292 years
  auto r = insert_events(instance_, c(), "b", {event_at(0, 1), huge, event_at(20, 1)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DatastoreError::internal("Failed to convert duration to nanoseconds"));
  // The list is not undone as a whole: the event before the refused one stays and the event after
  // it is not written. The cached bounds must match that, so the end is 1 s and not 21 s.
  EXPECT_EQ(read(std::nullopt, std::nullopt).size(), 1u);
  EXPECT_EQ(instance_.buckets.at("b").metadata.end, at_seconds(1));

  models::Event far;
  far.timestamp = year(3000);
  auto r2 = insert_events(instance_, c(), "b", {far});
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind, DatastoreError::Kind::kInternalError);
  // Start and duration each fit by themselves, but their sum lies 1 s past the last storable
  // instant. Since rows hold an end time, the sum has to be checked too.
  models::Event overflow = event_at(0, 0);
  overflow.timestamp = Instant::max_storable() - models::Span::from_seconds(1);
  overflow.duration = models::Span::from_seconds(2);
  EXPECT_FALSE(insert_events(instance_, c(), "b", {overflow}).has_value());
  EXPECT_EQ(read(std::nullopt, std::nullopt).size(), 1u);
}

// Long lists are written many rows to a statement: what comes back and what is stored must be
// what one row at a time gives, with events carrying their own ids amid the new ones, a long
// event inside a group still found by a ranged read that begins after it starts, and an
// unstorable event at any place refused by name with the events before it kept.
TEST_F(OperationsTest, LongListsStoreWhatRowByRowWritesStore) {
  // Switched on before anything else happens, so that the ranged reads below run with it from the
  // start.
  instance_.bound_ranged_reads = true;
  create("b");
  std::vector<models::Event> events;
  // Events are 10 s apart, so their starts differ and the read order is simply the reverse of the
  // list. The comparison below depends on that, because the given id 5000 breaks the id order.
  for (int i = 0; i < 75; ++i) events.push_back(event_at(10.0 * i, 1, Json{{"n", i}}));
  events[40].id = 5000;                                    // breaks the second group
  events[12].duration = models::Span::from_seconds(2000);  // inside the first group
  read(at_seconds(0), at_seconds(1), 10);  // the bucket's longest event is known from here on
  auto stored = insert_events(instance_, c(), "b", events);
  ASSERT_TRUE(stored.has_value()) << stored.error().debug();
  ASSERT_EQ(stored->size(), events.size());
  auto back = read(std::nullopt, std::nullopt);
  ASSERT_EQ(back.size(), events.size());
  std::set<int64_t> ids;
  for (size_t i = 0; i < events.size(); ++i) {
    // With 75 events, list index 0 is matched with the last row read, index 74. Pairing by
    // position shows that every returned id was given to the event it belongs to.
    const models::Event& row = back[events.size() - 1 - i];  // newest first
    ASSERT_TRUE((*stored)[i].id.has_value());
    EXPECT_EQ(*(*stored)[i].id, *row.id) << "event " << i;
    EXPECT_EQ(row.data, events[i].data) << "event " << i;
    EXPECT_EQ(row.timestamp, events[i].timestamp);
    EXPECT_EQ(row.duration, events[i].duration);
    ids.insert(*row.id);
  }
  EXPECT_EQ(ids.size(), events.size());
  EXPECT_EQ(*(*stored)[40].id, 5000);
  EXPECT_EQ(instance_.buckets.at("b").metadata.start, at_seconds(0));
  // Event 12 starts at 120 and lasts 2000 s, so it ends at 2120, long after the last event in the
  // list, which ends at 741. The bucket's end must come from the largest end and not from the last
  // event.
  EXPECT_EQ(instance_.buckets.at("b").metadata.end, at_seconds(2120));
  // Two events cover this instant: number 50 (500 to 501) and number 12, which began 380 s
  // earlier. A read that limits how far back it looks by an outdated longest duration would lose
  // number 12.
  auto spanning = read(at_seconds(500.5), at_seconds(500.6), 10);
  ASSERT_EQ(spanning.size(), 2u);
  EXPECT_EQ(spanning[1].data, (Json{{"n", 12}}));

  // The unstorable event stands first, last and at places between. Its index equals the number of
  // events before it, so for 45 the events 0 to 44 must remain. Each round has its own bucket,
  // which keeps the counts apart.
  for (size_t bad : {size_t{0}, size_t{31}, size_t{32}, size_t{45}, size_t{69}}) {
    create("u" + std::to_string(bad));
    std::vector<models::Event> list;
    for (int i = 0; i < 70; ++i) list.push_back(event_at(i, 1));
    list[bad].duration = models::Span::from_seconds(300LL * 365 * 24 * 3600);
    auto r = insert_events(instance_, c(), "u" + std::to_string(bad), list);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DatastoreError::internal("Failed to convert duration to nanoseconds"));
    EXPECT_EQ(read(std::nullopt, std::nullopt, std::nullopt, EventReadMode::kClipped,
                   "u" + std::to_string(bad))
                  .size(),
              bad);
  }
}

// Data that the reader would refuse when the row is read back (a string that is not UTF-8,
// nesting past the reader's limit, the data object itself counted) is refused when stored, so
// nothing unreadable enters the store; the deepest readable data goes in and comes back.
TEST_F(OperationsTest, DataThatCannotBeReadBackIsRefused) {
  create("b");
  // The innermost empty object counts as one level and the loop adds levels - 1 around it, so
  // nested(128) is exactly 128 objects deep.
  auto nested = [](int levels) {
    Json value = Json::object();
    for (int i = 1; i < levels; ++i) value = Json{{"k", std::move(value)}};
    return value;
  };
  // The bad bytes stand in a value, in a key and inside an array, so the check has to walk the
  // whole tree. The third string encodes a surrogate, which has the shape of a three-byte sequence
  // but is not allowed in UTF-8.
  const std::vector<std::pair<Json, std::string>> refused = {
      {Json{{"title", "caf\xe9"}}, "a string is not valid UTF-8"},
      {Json{{"t\xff", 1}}, "a string is not valid UTF-8"},
      {Json{{"a", Json::array({1, "\xed\xa0\x80"})}}, "a string is not valid UTF-8"},
      {nested(129), "nested more than 128 levels deep"},
  };
  for (const auto& [data, message] : refused) {
    models::Event event = event_at(0, 1);
    event.data = data;
    auto r = insert_events(instance_, c(), "b", {event});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DatastoreError::Kind::kInternalError);
    EXPECT_TRUE(r.error().text.ends_with(", " + message)) << r.error().text;
    // Bucket data goes through the same check as event data, with the message after a colon
    // instead of a comma.
    models::Bucket bucket = bucket_named("c");
    bucket.data = data;
    auto created = create_bucket(instance_, c(), bucket);
    ASSERT_FALSE(created.has_value());
    EXPECT_TRUE(created.error().text.ends_with(": " + message)) << created.error().text;
  }
  EXPECT_TRUE(read(std::nullopt, std::nullopt).empty());
  models::Event deepest = event_at(0, 1);
  deepest.data = nested(128);
  insert("b", {deepest});
  auto back = read(std::nullopt, std::nullopt);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].data, deepest.data);
}

TEST_F(OperationsTest, DeletingByIdRecomputesTheBounds) {
  create("b");
  auto ids = insert("b", {event_at(0, 1), event_at(10, 1), event_at(20, 5)});
  // An id that matches no event does not make the call fail. Once 20 to 25 is gone, the end falls
  // back from 25 to 11, the end of the latest event left.
  ASSERT_TRUE(delete_events_by_id(instance_, c(), "b", {ids[2], 12345}).has_value());
  EXPECT_EQ(instance_.buckets.at("b").metadata.start, at_seconds(0));
  EXPECT_EQ(instance_.buckets.at("b").metadata.end, at_seconds(11));
  ASSERT_TRUE(delete_events_by_id(instance_, c(), "b", {ids[0], ids[1]}).has_value());
  // With no events left there is nothing to take bounds from, so they are cleared rather than kept
  // at their last values.
  EXPECT_FALSE(instance_.buckets.at("b").metadata.start.has_value());
  EXPECT_FALSE(instance_.buckets.at("b").metadata.end.has_value());
  // The bucket is checked even when the list of ids is empty.
  EXPECT_EQ(delete_events_by_id(instance_, c(), "x", {}).error(),
            DatastoreError::no_such_bucket("x"));
}

TEST_F(OperationsTest, UnreadableRowsAreSkippedOrRefusedByMode) {
  create("b");
  insert("b", {event_at(0, 1), event_at(10, 1)});
  // An array is valid JSON but not the object that event data must be, and insert_events would not
  // have stored it, so the row is changed directly.
  ASSERT_TRUE(c().execute("UPDATE events SET data = '[]' WHERE id = 1"));
  log::Capture capture;
  EXPECT_EQ(read(std::nullopt, std::nullopt).size(), 1u);
  EXPECT_EQ(read(std::nullopt, std::nullopt, std::nullopt, EventReadMode::kUnclipped).size(), 1u);
  auto warns = capture.messages("qx_datastore::datastore", log::Level::kWarn);
  // The clipped and the unclipped read each skip the row and warn once. The strict read below
  // fails as a whole instead, and so does get_event, which has no other row to return.
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0].rfind("Corrupt event in bucket b: ", 0), 0u) << warns[0];
  auto strict = get_events(instance_, c(), "b", std::nullopt, std::nullopt, std::nullopt,
                           EventReadMode::kStrict);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().kind, DatastoreError::Kind::kCorruptEvent);
  auto one = get_event(instance_, c(), "b", 1);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().text.rfind("Failed to map get_event SQL statement: ", 0), 0u);
}

TEST_F(OperationsTest, BucketsAreCachedAndTheirCreationTimeStoredAsText) {
  models::Bucket b = bucket_named("b");
  b.created = Instant::from_unix(1714566896, 250'000'000);
  b.data = Json{{"k", "v"}};
  ASSERT_TRUE(create_bucket(instance_, c(), b).has_value());
  EXPECT_EQ(create_bucket(instance_, c(), b).error(), DatastoreError::bucket_already_exists("b"));
  // These queries name no bucket, so they must run while "b" is the only row in the table.
  EXPECT_EQ(*c().query_text("SELECT created FROM buckets"), "2024-05-01 12:34:56.250+00:00");
  EXPECT_EQ(*c().query_text("SELECT data FROM buckets"), R"({"k":"v"})");
  ASSERT_TRUE(create_bucket(instance_, c(), bucket_named("now")).has_value());
  EXPECT_TRUE(instance_.buckets.at("now").created.has_value());

  // A new instance has an empty cache, so what it holds after loading can have come only from the
  // database.
  StoreInstance fresh;
  ASSERT_TRUE(get_stored_buckets(fresh, c()).has_value());
  EXPECT_EQ(fresh.buckets.at("b").created, b.created);
  EXPECT_EQ(fresh.buckets.at("b").data, b.data);
  EXPECT_EQ(fresh.signature, (BucketSignature{2, 2, ""}));  // ids are never reused

  ASSERT_TRUE(c().execute("UPDATE buckets SET data = '[1]' WHERE name = 'now'"));
  auto bad = get_stored_buckets(fresh, c());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text.rfind("Failed to parse bucket from SQLite, database is corrupt! "
                                   "Failed to parse data to JSON: ",
                                   0),
            0u)
      << bad.error().text;
  // A load that fails midway must leave the cached list as it was, not cleared and not half
  // filled.
  EXPECT_EQ(fresh.buckets.size(), 2u);  // unchanged

  ASSERT_TRUE(delete_bucket(instance_, c(), "b").has_value());
  EXPECT_EQ(get_bucket(instance_, "b").error(), DatastoreError::no_such_bucket("b"));
  EXPECT_EQ(delete_bucket(instance_, c(), "b").error(), DatastoreError::no_such_bucket("b"));
}

TEST(CreatedTextTest, WritesFractionOnlyWhenNeededAndReadsBothSeparators) {
  struct Case {
    int64_t secs, nanos;
    const char* text;
  };
  // The fraction is written with three, six or nine digits, the fewest that lose nothing:
  // 250,500,000 ns need six. Each text must also parse back to the same instant.
  for (Case k : {Case{1714566896, 0, "2024-05-01 12:34:56+00:00"},
                 Case{1714566896, 250'000'000, "2024-05-01 12:34:56.250+00:00"},
                 Case{1714566896, 250'500'000, "2024-05-01 12:34:56.250500+00:00"},
                 Case{1714566896, 1, "2024-05-01 12:34:56.000000001+00:00"}}) {
    Instant t = *Instant::from_unix(k.secs, k.nanos);
    EXPECT_EQ(created_text(t), k.text);
    EXPECT_EQ(parse_created_text(k.text), t);
  }
  Instant t = *Instant::from_unix(1714566896, 0);
  // A text without an offset is read as UTC, and an offset is subtracted: 14:34:56+02:00 is
  // 12:34:56 UTC. A date without a time gives no value instead of midnight.
  EXPECT_EQ(parse_created_text("2024-05-01T12:34:56"), t);
  EXPECT_EQ(parse_created_text("2024-05-01T14:34:56+02:00"), t);
  EXPECT_EQ(parse_created_text("2024-05-01 12:34:56Z"), t);
  EXPECT_EQ(parse_created_text("2024-05-01"), std::nullopt);
  EXPECT_EQ(parse_created_text("garbage"), std::nullopt);
}

TEST_F(OperationsTest, KeyValueRows) {
  EXPECT_EQ(get_value(c(), "settings.x").error(), DatastoreError::no_such_key("settings.x"));
  ASSERT_TRUE(insert_value(c(), "settings.x", "1").has_value());
  // Writing an existing key replaces its value; the count below shows that no second row appears.
  ASSERT_TRUE(insert_value(c(), "settings.x", "2").has_value());
  ASSERT_TRUE(insert_value(c(), "settings.Y", "y").has_value());
  ASSERT_TRUE(insert_value(c(), "windows_python_recovery", "pending").has_value());
  EXPECT_EQ(*get_value(c(), "settings.x"), "2");
  EXPECT_EQ(*c().query_int64("SELECT count(*) FROM key_value WHERE key = 'settings.x'"), 1);
  EXPECT_EQ(*c().query_text("SELECT typeof(last_modified) FROM key_value LIMIT 1"), "integer");
  // The pattern follows SQL LIKE, so % matches everything and ASCII letters match in either case.
  // Keys outside "settings." stay out of the result even when the pattern names them, as the
  // "windows%" query shows.
  EXPECT_EQ(*get_key_values(c(), "%"), (KeyValueMap{{"settings.Y", "y"}, {"settings.x", "2"}}));
  EXPECT_EQ(*get_key_values(c(), "SETTINGS.X"), (KeyValueMap{{"settings.x", "2"}}));
  EXPECT_EQ(*get_key_values(c(), "windows%"), KeyValueMap{});
  ASSERT_TRUE(delete_value(c(), "settings.x").has_value());
  // Deleting a key that is already gone succeeds, so callers need not look first.
  ASSERT_TRUE(delete_value(c(), "settings.x").has_value());
  EXPECT_EQ(get_value(c(), "settings.x").error(), DatastoreError::no_such_key("settings.x"));
  // A row whose value is NULL exists but cannot be read as text. It is reported as an internal
  // error, which keeps it apart from a missing key.
  ASSERT_TRUE(c().execute("INSERT INTO key_value VALUES ('settings.null', NULL, 0)"));
  EXPECT_EQ(get_value(c(), "settings.null").error(),
            DatastoreError::internal("Get value query failed for key settings.null"));
}

}  // namespace
}  // namespace qx::datastore

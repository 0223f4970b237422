// The store's heartbeat path: merge into the remembered last event, insert otherwise, and read
// the table only when nothing is remembered.
#include "datastore/internal/heartbeat_merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datastore/datastore.h"
#include "datastore/internal/buckets.h"
#include "datastore/internal/events.h"
#include "platform/log.h"
#include "tests/datastore/db_files.h"
#include "tests/datastore/store_support.h"
#include "tests/support/temp_dir.h"

namespace qx::datastore {
namespace {

using testing::at_seconds;
using testing::bucket_named;
using testing::event_at;
using testing::Json;

const Json kA = Json{{"app", "a"}};
const Json kB = Json{{"app", "b"}};

// Gives each test the buckets "b" and "other" and one cache that lives through the whole test, so
// every heartbeat meets the entry left by the ones before it.
class HeartbeatMergeTest : public testing::TransactionTest {
 protected:
  void SetUp() override {
    TransactionTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // code below would go on with a connection that may not exist.
    if (HasFatalFailure()) return;
    for (const char* id : {"b", "other"}) {
      ASSERT_TRUE(create_bucket(instance_, *conn_, bucket_named(id)).has_value());
    }
  }
  models::Event beat(double t, const Json& data, const std::string& bucket = "b",
                     double pulse = 10) {
    // Sends a zero-length event at t seconds; pulse is the longest gap, in seconds, that still
    // merges. On an error the test is marked failed and a blank event is returned, so the caller
    // runs on.
    auto r = merge_heartbeat(instance_, *conn_, bucket, event_at(t, 0, data), pulse, cache_);
    EXPECT_TRUE(r.has_value()) << r.error().debug();
    return r ? *r : models::Event{};
  }
  std::vector<models::Event> stored(const std::string& bucket = "b") {
    return *get_events(instance_, *conn_, bucket, std::nullopt, std::nullopt, std::nullopt,
                       EventReadMode::kUnclipped);
  }

  LastEventCache cache_;
};

TEST_F(HeartbeatMergeTest, FirstIsStoredUncachedThenMergesAreCached) {
  models::Event first = beat(0, kA);
  EXPECT_TRUE(first.id.has_value());
  EXPECT_EQ(cache_.known("b"), nullptr);  // the next one reads the table
  models::Event merged = beat(5, kA);
  EXPECT_EQ(merged.id, first.id);
  EXPECT_EQ(merged.timestamp, at_seconds(0));
  EXPECT_EQ(merged.duration.seconds(), 5);
  ASSERT_NE(cache_.known("b"), nullptr);
  EXPECT_EQ(cache_.known("b")->duration.seconds(), 5);
  // The gap counts from the end of the merged event, not its start: 12 - 5 = 7 is within the pulse
  // of 10, while 12 - 0 would not be.
  beat(12, kA);
  auto all = stored();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].duration.seconds(), 12);
  EXPECT_EQ(instance_.buckets.at("b").metadata.end, at_seconds(12));
}

TEST_F(HeartbeatMergeTest, DifferentDataOrOlderHeartbeatIsStoredAndBecomesTheLastEvent) {
  beat(0, kA);
  beat(2, kA);
  // Only 1 s after the end at 2, so time alone would allow a merge; the different data prevents
  // it.
  models::Event other = beat(3, kB);
  // Events come newest first, so back() is the one covering 0 to 2.
  EXPECT_NE(other.id, stored().back().id);
  EXPECT_EQ(cache_.known("b")->id, other.id);
  // Older than the last event: stored new, and the next heartbeat compares with it.
  models::Event old = beat(1, kB);
  EXPECT_EQ(cache_.known("b")->id, old.id);
  models::Event after = beat(1.5, kB);
  EXPECT_EQ(after.id, old.id);
  // The three rows are 0 to 2, the one at 3, and 1 to 1.5.
  EXPECT_EQ(stored().size(), 3u);
}

TEST_F(HeartbeatMergeTest, InsertAndDeleteMakeTheNextHeartbeatReadTheTable) {
  beat(0, kA);
  beat(1, kA);
  // insert_events is not given the cache, so the remembered entry still describes 0 to 1 although
  // the newest event now covers 20 to 21.
  auto inserted = insert_events(instance_, *conn_, "b", {event_at(20, 1, kA)});
  ASSERT_TRUE(inserted.has_value());
  cache_.mark_unknown("b");  // what the worker does after InsertEvents
  // Read from the table, the gap is 25 - 21 = 4 and the heartbeat merges. Measured from the old
  // entry it would be 24, and a new row would be stored.
  models::Event into_inserted = beat(25, kA);
  EXPECT_EQ(into_inserted.id, (*inserted)[0].id);

  cache_.remove("b");  // what the worker does before DeleteEventsById
  ASSERT_TRUE(delete_events_by_id(instance_, *conn_, "b", {*into_inserted.id}).has_value());
  models::Event back = beat(2, kA);  // newest remaining is the first event (0..1)
  EXPECT_EQ(back.id, stored().back().id);
  EXPECT_EQ(back.duration.seconds(), 2);
}

TEST_F(HeartbeatMergeTest, EqualStartsTakeTheEarlierEndAndBucketsKeepTheirOwnEntry) {
  auto two = insert_events(instance_, *conn_, "b", {event_at(0, 5, kA), event_at(0, 2, kA)});
  ASSERT_TRUE(two.has_value());
  models::Event m = beat(2.4, kA, "b", 0.5);  // within 2 + 0.5 of the shorter one
  EXPECT_EQ(m.id, (*two)[1].id);
  models::Event o1 = beat(100, kB, "other");
  // 2.6 fits because the merge at 2.4 moved the end, so the limit is now 2.9 instead of 2.5. The
  // heartbeat sent to "other" in between must not count as the last event of "b".
  models::Event b2 = beat(2.6, kA, "b", 0.5);
  models::Event o2 = beat(101, kB, "other");
  EXPECT_EQ(b2.id, m.id);
  EXPECT_EQ(o2.id, o1.id);
}

TEST_F(HeartbeatMergeTest, FailuresLeaveTheEntryAbsent) {
  EXPECT_EQ(merge_heartbeat(instance_, *conn_, "nope", event_at(0, 0, kA), 1, cache_).error(),
            DatastoreError::no_such_bucket("nope"));
  beat(0, kA);
  models::Event cached = beat(1, kA);
  // The remembered row vanished behind the cache's back.
  ASSERT_TRUE(conn_->execute("DELETE FROM events"));
  // The entry still names the deleted row, so the update matches nothing. That has to be reported
  // as an error and the entry dropped, or each later heartbeat would fail in the same way.
  auto r = merge_heartbeat(instance_, *conn_, "b", event_at(2, 0, kA), 10, cache_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            DatastoreError::internal("replace_last_event matched 0 rows for event_id " +
                                     std::to_string(*cached.id) + " - cache/DB inconsistency"));
  EXPECT_EQ(cache_.size(), 0u);
  EXPECT_TRUE(beat(3, kA).id.has_value());  // starts again from the table
}

TEST(HeartbeatStatementsTest, SteadyHeartbeatCostsOneUpdateAndNoSelect) {
  qx::testing::TempDir dir;
  std::filesystem::path db = dir / "steady.db";
  auto& hooks = testing::SqliteHooks::instance();
  hooks.watch(db);
  // Must exist before the store is opened, because the wait below looks for a message that the
  // worker logs after opening.
  log::Capture log;
  Datastore store = Datastore::open(db.string(), {});
  ASSERT_TRUE(store.call(request::CreateBucket{bucket_named("w")}).has_value());
  ASSERT_TRUE(store.call(request::Heartbeat{"w", event_at(0, 0, kA), 5}).has_value());
  ASSERT_TRUE(
      store.call(request::Heartbeat{"w", event_at(1, 0, kA), 5}).has_value());  // reads, merges
  // The bounds read in the background after opening is a SELECT of its own: counts begin after.
  ASSERT_TRUE(testing::eventually([&] {
    for (const std::string& m : log.messages("qx_datastore::worker", log::Level::kDebug))
      if (m.starts_with("Read the longest event of")) return true;
    return false;
  }));
  hooks.reset_counts();
  constexpr int kBeats = 50;
  // Heartbeats at 2 to 51, each 1 s after the last and within the pulse of 5, so all of them
  // extend the same row.
  for (int i = 2; i < 2 + kBeats; ++i) {
    auto r = store.call(request::Heartbeat{"w", event_at(i, 0, kA), 5});
    ASSERT_TRUE(r.has_value());
  }
  EXPECT_EQ(hooks.count("UPDATE"), kBeats);
  // The remembered event takes the place of the read, which leaves one UPDATE per heartbeat, 50 in
  // all.
  EXPECT_EQ(hooks.count("SELECT"), 0);
  EXPECT_EQ(hooks.count("INSERT"), 0);
  hooks.watch({});
}

}  // namespace
}  // namespace qx::datastore

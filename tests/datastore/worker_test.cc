// The store worker's commit rules, close, failures and reader, observed through the handle and
// through a second connection that sees only committed data.
#include "datastore/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "datastore/datastore.h"
#include "datastore/sqlite/connection.h"
#include "platform/log.h"
#include "tests/datastore/store_support.h"
#include "tests/support/temp_dir.h"

namespace qx::datastore {
namespace {

using namespace std::chrono_literals;
using testing::bucket_named;
using testing::committed_count;
using testing::event_at;
using testing::eventually;
using testing::FakeClock;
using testing::Json;

constexpr const char* kCountEvents = "SELECT count(*) FROM events";

class WorkerTest : public ::testing::Test {
 protected:
  Datastore open_store() {
    StartSettings s;
    s.mode = OpenMode::kFile;
    s.path = db_.string();
    s.clock = clock_;
    return Datastore::start(std::move(s));
  }
  int64_t committed_events() { return committed_count(db_, kCountEvents); }
  std::vector<models::Event> events(int n, double from = 0) {
    std::vector<models::Event> out;
    for (int i = 0; i < n; ++i) out.push_back(event_at(from + i, 1, Json{{"i", i}}));
    return out;
  }

  qx::testing::TempDir dir_;
  std::filesystem::path db_ = dir_ / "store.db";
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(WorkerTest, HundredEventsStayUncommittedTheRequestPastItIsCommittedAfterItsReply) {
  Datastore store = open_store();
  ASSERT_TRUE(store.create_bucket(bucket_named("b")).has_value());
  ASSERT_TRUE(store.insert_events("b", events(100)).has_value());
  ASSERT_TRUE(store.get_buckets().has_value());  // served after any commit of the previous one
  EXPECT_EQ(committed_events(), 0);
  ASSERT_TRUE(store.heartbeat("b", event_at(500, 1), 0).has_value());  // counts 1: 101
  ASSERT_TRUE(store.get_buckets().has_value());  // waits for the commit after the heartbeat
  EXPECT_EQ(committed_events(), 101);
}

TEST_F(WorkerTest, StopwatchWritesAreCommittedBeforeTheReplyOtherCasesAreNot) {
  Datastore store = open_store();
  ASSERT_TRUE(store.create_bucket(bucket_named("sw", "general.stopwatch")).has_value());
  ASSERT_TRUE(store.create_bucket(bucket_named("other", "general.Stopwatch")).has_value());
  ASSERT_TRUE(store.insert_events("other", events(1)).has_value());
  ASSERT_TRUE(store.get_buckets().has_value());
  EXPECT_EQ(committed_events(), 0);
  ASSERT_TRUE(store.insert_events("sw", events(1, 10)).has_value());
  EXPECT_EQ(committed_events(), 2);  // the stopwatch write commits the whole transaction
  ASSERT_TRUE(store.heartbeat("sw", event_at(20, 1), 0).has_value());
  EXPECT_EQ(committed_events(), 3);
}

TEST_F(WorkerTest, IdleWriteWaitsForForceCommit) {
  Datastore store = open_store();
  ASSERT_TRUE(store.create_bucket(bucket_named("b")).has_value());
  ASSERT_TRUE(store.insert_events("b", events(1)).has_value());
  ASSERT_TRUE(store.get_buckets().has_value());
  EXPECT_EQ(committed_events(), 0);
  ASSERT_TRUE(store.force_commit().has_value());
  EXPECT_EQ(committed_events(), 1);
}

TEST_F(WorkerTest, TransactionOlderThanFifteenSecondsCommitsAfterTheNextReply) {
  Datastore store = open_store();
  ASSERT_TRUE(store.create_bucket(bucket_named("b")).has_value());  // new transaction from here
  clock_->advance(20s);
  ASSERT_TRUE(store.get_bucket("b").has_value());  // a read also ends an old transaction
  ASSERT_TRUE(store.insert_events("b", events(1)).has_value());
  clock_->advance(15s);  // exactly 15 s old: not yet
  ASSERT_TRUE(store.insert_events("b", events(1, 5)).has_value());
  ASSERT_TRUE(store.get_buckets().has_value());
  EXPECT_EQ(committed_events(), 0);
  clock_->advance(1s);
  ASSERT_TRUE(store.get_buckets().has_value());  // answered first, then committed
  ASSERT_TRUE(store.get_buckets().has_value());
  EXPECT_EQ(committed_events(), 2);
}

TEST_F(WorkerTest, IdleTransactionWithWritesCommitsOnceOlderThanFifteenSeconds) {
  Datastore store = open_store();
  ASSERT_TRUE(store.create_bucket(bucket_named("b")).has_value());
  ASSERT_TRUE(store.insert_events("b", events(3)).has_value());
  clock_->advance(15s);
  ASSERT_TRUE(store.get_buckets().has_value());
  EXPECT_EQ(committed_events(), 0);
  clock_->advance(1ns);
  EXPECT_TRUE(eventually([&] { return committed_events() == 3; }));
  // The worker began a fresh transaction and goes on serving.
  ASSERT_TRUE(store.insert_events("b", events(1, 50)).has_value());
  clock_->advance(16s);
  EXPECT_TRUE(eventually([&] { return committed_events() == 4; }));
}

TEST_F(WorkerTest, DroppingTheLastHandleCommitsAndEnds) {
  {
    Datastore store = open_store();
    Datastore copy = store;
    ASSERT_TRUE(store.create_bucket(bucket_named("b")).has_value());
    ASSERT_TRUE(copy.insert_events("b", events(2)).has_value());
    EXPECT_EQ(committed_events(), 0);
  }
  EXPECT_EQ(committed_events(), 2);
}

TEST_F(WorkerTest, CloseCommitsTruncatesTheLogAndLaterCallsFailToSend) {
  qx::log::Capture capture;
  Datastore store = open_store();
  Datastore other = store;
  ASSERT_TRUE(store.create_bucket(bucket_named("b")).has_value());
  ASSERT_TRUE(store.insert_events("b", events(5)).has_value());
  store.close();
  EXPECT_EQ(committed_events(), 5);
  std::filesystem::path wal = db_.string() + "-wal";
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);

  auto after = store.get_buckets();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), DatastoreError::internal(
                               "Failed to send request, datastore worker is gone: SendError"));
  other.close();
  auto infos = capture.messages("qx_datastore::worker", log::Level::kInfo);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "Sending close request to database"), 2);
  auto warns = capture.messages("qx_datastore::worker", log::Level::kWarn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0],
            "Error closing database: InternalError(\"Failed to send request, datastore worker is "
            "gone: SendError\")");
}

TEST_F(WorkerTest, StoreThatCannotOpenFailsEveryRequestWithAChannelError) {
  qx::log::Capture capture;
  Datastore store = Datastore::open((dir_ / "missing" / "x.db").string(), {});
  auto r = store.get_buckets();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DatastoreError::Kind::kInternalError);
  EXPECT_TRUE(
      r.error().text == "Failed to send request, datastore worker is gone: SendError" ||
      r.error().text ==
          "Failed to receive response, datastore worker died while handling request: RecvError")
      << r.error().text;
  auto errors = capture.messages("qx_datastore::worker", log::Level::kError);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].rfind("Failed to create datastore: ", 0), 0u) << errors[0];
}

// A failed COMMIT rolls back what the worker remembers too: a bucket created in the lost
// transaction must not keep its row id, which SQLite hands to the next bucket.
TEST_F(WorkerTest, FailedCommitReloadsBucketsAndForgetsLastEvents) {
  auto& hooks = testing::SqliteHooks::instance();
  hooks.watch(db_);
  qx::log::Capture capture;
  Datastore store = open_store();
  ASSERT_TRUE(store.create_bucket(bucket_named("a")).has_value());
  ASSERT_TRUE(store.heartbeat("a", event_at(0, 1, Json{{"k", 1}}), 10).has_value());
  ASSERT_TRUE(store.heartbeat("a", event_at(100, 1, Json{{"k", 2}}), 10).has_value());

  hooks.fail_commits(1);
  auto lost = store.create_bucket(bucket_named("lost"));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().text.rfind("Failed to commit datastore transaction: ", 0), 0u)
      << lost.error().text;
  auto errors = capture.messages("qx_datastore::worker", log::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Failed to commit datastore transaction (2 events lost): ", 0), 0u)
      << errors[0];

  EXPECT_EQ(store.get_bucket("lost").error(), DatastoreError::no_such_bucket("lost"));
  ASSERT_TRUE(store.create_bucket(bucket_named("c")).has_value());
  EXPECT_EQ(store.insert_events("lost", events(1)).error(), DatastoreError::no_such_bucket("lost"));
  // The heartbeat's remembered event was rolled back: the next one reads the table and
  // stores a fresh event instead of failing on a missing row.
  auto hb = store.heartbeat("a", event_at(101, 1, Json{{"k", 2}}), 10);
  ASSERT_TRUE(hb.has_value()) << hb.error().debug();
  ASSERT_TRUE(store.force_commit().has_value());
  EXPECT_EQ(committed_count(db_, "SELECT count(*) FROM events"), 1);
  EXPECT_EQ(committed_count(db_, "SELECT count(*) FROM buckets WHERE name = 'c'"), 1);
  hooks.watch({});
}

TEST_F(WorkerTest, FailedCommitPutsBackThePrivacyRulesOfTheTransactionStart) {
  auto& hooks = testing::SqliteHooks::instance();
  hooks.watch(db_);
  Datastore store = open_store();
  ASSERT_TRUE(store.create_bucket(bucket_named("b")).has_value());
  const std::string drop_all = R"([{"enabled":true,"field":"title","pattern":"","action":"drop"}])";
  ASSERT_TRUE(store.set_key_value("settings.privacy_filters", drop_all).has_value());
  auto dropped = store.insert_events("b", {event_at(0, 1, Json{{"title", "x"}})});
  ASSERT_TRUE(dropped.has_value());
  EXPECT_TRUE(dropped->empty());  // the new rules are in force inside the transaction
  hooks.fail_commits(1);
  EXPECT_FALSE(store.force_commit().has_value());
  auto kept = store.insert_events("b", {event_at(0, 1, Json{{"title", "x"}})});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->size(), 1u);
  EXPECT_EQ(store.get_key_value("settings.privacy_filters").error(),
            DatastoreError::no_such_key("settings.privacy_filters"));
  hooks.watch({});
}

TEST_F(WorkerTest, ReaderRequiresWalAndVersionSixAndFollowsTheWriter) {
  // A database in rollback-journal mode at version 5.
  {
    auto c = sqlite::Connection::open(db_.string(), sqlite::kOpenReadWriteCreate);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->execute("PRAGMA user_version = 5").has_value());
  }
  auto r1 = Datastore::new_reader(db_.string());
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error(), DatastoreError::internal(
                            "Reader requires WAL mode, database is in journal_mode=delete"));
  {
    auto c = sqlite::Connection::open(db_.string(), sqlite::kOpenReadWriteCreate);
    ASSERT_TRUE(c->query_text("PRAGMA journal_mode=WAL").has_value());
  }
  auto r2 = Datastore::new_reader(db_.string());
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error(),
            DatastoreError::old_db_version(
                "Reader expects a fully migrated database (version 6), found version 5"));
  auto r3 = Datastore::new_reader((dir_ / "absent.db").string());
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().text.rfind("reader open failed for ", 0), 0u) << r3.error().text;

  std::filesystem::remove(db_);
  Datastore writer = open_store();
  ASSERT_TRUE(writer.create_bucket(bucket_named("b")).has_value());
  auto reader = Datastore::new_reader(db_.string());
  ASSERT_TRUE(reader.has_value()) << reader.error().debug();
  int64_t first_bid = reader->get_bucket("b")->bid.value();

  ASSERT_TRUE(writer.create_bucket(bucket_named("late")).has_value());
  EXPECT_TRUE(reader->get_bucket("late").has_value());
  ASSERT_TRUE(writer.delete_bucket("b").has_value());
  ASSERT_TRUE(writer.create_bucket(bucket_named("b")).has_value());
  ASSERT_TRUE(writer.insert_events("b", events(2)).has_value());
  ASSERT_TRUE(writer.force_commit().has_value());
  auto again = reader->get_bucket("b");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->bid.value(), first_bid);
  EXPECT_EQ(reader->get_events("b", std::nullopt, std::nullopt, std::nullopt)->size(), 2u);
}

TEST_F(WorkerTest, PrivacyFiltersActOnArrivingEventsOnly) {
  Datastore store = open_store();
  ASSERT_TRUE(store.create_bucket(bucket_named("win")).has_value());
  ASSERT_TRUE(store.insert_events("win", {event_at(0, 1, Json{{"title", "bank secret"}})}));
  ASSERT_TRUE(store
                  .set_key_value("settings.privacy_filters",
                                 R"([{"enabled":true,"field":"title","pattern":"secret",
                                      "action":"redact","replacement":"R"},
                                     {"enabled":true,"field":"title","pattern":"^drop",
                                      "action":"drop"}])")
                  .has_value());
  // All dropped: an empty list, also for a bucket that does not exist.
  auto none = store.insert_events("nope", {event_at(0, 1, Json{{"title", "drop me"}})});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto stored = store.insert_events("win", {event_at(10, 1, Json{{"title", "my secret"}}),
                                            event_at(20, 1, Json{{"title", "drop this"}})});
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].data, (Json{{"title", "R"}}));

  auto preview = store.preview_privacy_filters(
      "any", {event_at(0, 1, Json{{"title", "a"}}), event_at(0, 1, Json{{"title", "drop"}}),
              event_at(0, 1, Json{{"title", "secret"}})});
  ASSERT_TRUE(preview.has_value());
  ASSERT_EQ(preview->size(), 3u);
  EXPECT_TRUE((*preview)[0].has_value());
  EXPECT_FALSE((*preview)[1].has_value());
  EXPECT_EQ((*preview)[2]->data, (Json{{"title", "R"}}));

  // A dropped heartbeat stores nothing and answers with the known last event, or itself.
  auto hb = store.heartbeat("win", event_at(30, 1, Json{{"title", "x"}}), 5);
  ASSERT_TRUE(hb.has_value());
  auto dropped_hb = store.heartbeat("win", event_at(31, 1, Json{{"title", "drop"}}), 5);
  ASSERT_TRUE(dropped_hb.has_value());
  EXPECT_EQ(dropped_hb->id, hb->id);
  auto unknown = store.heartbeat("elsewhere", event_at(1, 2, Json{{"title", "drop"}}), 5);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->id.has_value());

  // Stored events are never rewritten; deleting the setting removes every rule.
  auto all = store.get_events("win", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->back().data, (Json{{"title", "bank secret"}}));
  ASSERT_TRUE(store.delete_key_value("settings.privacy_filters").has_value());
  auto plain = store.insert_events("win", {event_at(40, 1, Json{{"title", "drop secret"}})});
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ((*plain)[0].data, (Json{{"title", "drop secret"}}));
}

TEST_F(WorkerTest, CreateBucketStoresTheEventsThatSurviveTheFilters) {
  Datastore store = open_store();
  ASSERT_TRUE(store
                  .set_key_value("settings.privacy_filters",
                                 R"([{"enabled":true,"field":"t","pattern":"x","action":"drop"}])")
                  .has_value());
  models::Bucket b = bucket_named("with-events");
  b.events = models::TryVec{};
  for (const char* t : {"a", "x", "b"}) {
    b.events->inner.push_back(
        models::ParseOutcome{models::ParseOutcome::Parsed{event_at(1, 1, Json{{"t", t}})}});
  }
  ASSERT_TRUE(store.create_bucket(b).has_value());
  EXPECT_EQ(committed_events(), 2);  // bucket creation commits before it replies
  auto got = store.get_bucket("with-events");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->events.has_value());
  EXPECT_EQ(store.create_bucket(b).error(), DatastoreError::bucket_already_exists("with-events"));
}

}  // namespace
}  // namespace qx::datastore

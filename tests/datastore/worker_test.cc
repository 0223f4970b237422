// The store worker's commit rules, close, failures and reader, observed through the handle and
// through a second connection that sees only committed data.
#include "datastore/internal/worker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "datastore/datastore.h"
#include "datastore/internal/sqlite/connection.h"
#include "datastore/refusals.h"
#include "platform/log.h"
#include "platform/mutex.h"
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
  ASSERT_TRUE(store.call(request::CreateBucket{bucket_named("b")}).has_value());
  ASSERT_TRUE(store.call(request::InsertEvents{"b", events(100)}).has_value());
  ASSERT_TRUE(store.call(request::GetBuckets{})
                  .has_value());  // served after any commit of the previous one
  EXPECT_EQ(committed_events(), 0);
  ASSERT_TRUE(
      store.call(request::Heartbeat{"b", event_at(500, 1), 0}).has_value());  // counts 1: 101
  ASSERT_TRUE(
      store.call(request::GetBuckets{}).has_value());  // waits for the commit after the heartbeat
  EXPECT_EQ(committed_events(), 101);
}

TEST_F(WorkerTest, StopwatchWritesAreCommittedBeforeTheReplyOtherCasesAreNot) {
  Datastore store = open_store();
  ASSERT_TRUE(
      store.call(request::CreateBucket{bucket_named("sw", "general.stopwatch")}).has_value());
  ASSERT_TRUE(
      store.call(request::CreateBucket{bucket_named("other", "general.Stopwatch")}).has_value());
  ASSERT_TRUE(store.call(request::InsertEvents{"other", events(1)}).has_value());
  ASSERT_TRUE(store.call(request::GetBuckets{}).has_value());
  EXPECT_EQ(committed_events(), 0);
  ASSERT_TRUE(store.call(request::InsertEvents{"sw", events(1, 10)}).has_value());
  EXPECT_EQ(committed_events(), 2);  // the stopwatch write commits the whole transaction
  ASSERT_TRUE(store.call(request::Heartbeat{"sw", event_at(20, 1), 0}).has_value());
  EXPECT_EQ(committed_events(), 3);
}

TEST_F(WorkerTest, IdleWriteWaitsForForceCommit) {
  Datastore store = open_store();
  ASSERT_TRUE(store.call(request::CreateBucket{bucket_named("b")}).has_value());
  ASSERT_TRUE(store.call(request::InsertEvents{"b", events(1)}).has_value());
  ASSERT_TRUE(store.call(request::GetBuckets{}).has_value());
  EXPECT_EQ(committed_events(), 0);
  ASSERT_TRUE(store.call(request::ForceCommit{}).has_value());
  EXPECT_EQ(committed_events(), 1);
}

TEST_F(WorkerTest, TransactionOlderThanFifteenSecondsCommitsAfterTheNextReply) {
  Datastore store = open_store();
  ASSERT_TRUE(store.call(request::CreateBucket{bucket_named("b")})
                  .has_value());  // new transaction from here
  clock_->advance(20s);
  ASSERT_TRUE(
      store.call(request::GetBucket{"b"}).has_value());  // a read also ends an old transaction
  ASSERT_TRUE(store.call(request::InsertEvents{"b", events(1)}).has_value());
  clock_->advance(15s);  // exactly 15 s old: not yet
  ASSERT_TRUE(store.call(request::InsertEvents{"b", events(1, 5)}).has_value());
  ASSERT_TRUE(store.call(request::GetBuckets{}).has_value());
  EXPECT_EQ(committed_events(), 0);
  clock_->advance(1s);
  ASSERT_TRUE(store.call(request::GetBuckets{}).has_value());  // answered first, then committed
  ASSERT_TRUE(store.call(request::GetBuckets{}).has_value());
  EXPECT_EQ(committed_events(), 2);
}

TEST_F(WorkerTest, IdleTransactionWithWritesCommitsOnceOlderThanFifteenSeconds) {
  Datastore store = open_store();
  ASSERT_TRUE(store.call(request::CreateBucket{bucket_named("b")}).has_value());
  ASSERT_TRUE(store.call(request::InsertEvents{"b", events(3)}).has_value());
  clock_->advance(15s);
  ASSERT_TRUE(store.call(request::GetBuckets{}).has_value());
  EXPECT_EQ(committed_events(), 0);
  clock_->advance(1ns);
  EXPECT_TRUE(eventually([&] { return committed_events() == 3; }));
  // The worker began a fresh transaction and goes on serving.
  ASSERT_TRUE(store.call(request::InsertEvents{"b", events(1, 50)}).has_value());
  clock_->advance(16s);
  EXPECT_TRUE(eventually([&] { return committed_events() == 4; }));
}

TEST_F(WorkerTest, DroppingTheLastHandleCommitsAndEnds) {
  {
    Datastore store = open_store();
    Datastore copy = store;
    ASSERT_TRUE(store.call(request::CreateBucket{bucket_named("b")}).has_value());
    ASSERT_TRUE(copy.call(request::InsertEvents{"b", events(2)}).has_value());
    EXPECT_EQ(committed_events(), 0);
  }
  EXPECT_EQ(committed_events(), 2);
}

TEST_F(WorkerTest, CloseCommitsTruncatesTheLogAndLaterCallsFailToSend) {
  qx::log::Capture capture;
  Datastore store = open_store();
  Datastore other = store;
  ASSERT_TRUE(store.call(request::CreateBucket{bucket_named("b")}).has_value());
  ASSERT_TRUE(store.call(request::InsertEvents{"b", events(5)}).has_value());
  store.close();
  EXPECT_EQ(committed_events(), 5);
  std::filesystem::path wal = db_.string() + "-wal";
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);

  auto after = store.call(request::GetBuckets{});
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
  auto r = store.call(request::GetBuckets{});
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
  ASSERT_TRUE(store.call(request::CreateBucket{bucket_named("a")}).has_value());
  ASSERT_TRUE(store.call(request::Heartbeat{"a", event_at(0, 1, Json{{"k", 1}}), 10}).has_value());
  ASSERT_TRUE(
      store.call(request::Heartbeat{"a", event_at(100, 1, Json{{"k", 2}}), 10}).has_value());

  hooks.fail_commits(1);
  auto lost = store.call(request::CreateBucket{bucket_named("lost")});
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().text.rfind("Failed to commit datastore transaction: ", 0), 0u)
      << lost.error().text;
  auto errors = capture.messages("qx_datastore::worker", log::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Failed to commit datastore transaction (2 events lost): ", 0), 0u)
      << errors[0];

  EXPECT_EQ(store.call(request::GetBucket{"lost"}).error(), DatastoreError::no_such_bucket("lost"));
  ASSERT_TRUE(store.call(request::CreateBucket{bucket_named("c")}).has_value());
  EXPECT_EQ(store.call(request::InsertEvents{"lost", events(1)}).error(),
            DatastoreError::no_such_bucket("lost"));
  // The heartbeat's remembered event was rolled back: the next one reads the table and
  // stores a fresh event instead of failing on a missing row.
  auto hb = store.call(request::Heartbeat{"a", event_at(101, 1, Json{{"k", 2}}), 10});
  ASSERT_TRUE(hb.has_value()) << hb.error().debug();
  // The heartbeats acknowledged before the failed commit are gone: the next barrier says so
  // (once), though the commits since then went through.
  EXPECT_EQ(store.call(request::ForceCommit{}).error(), lost.error());
  ASSERT_TRUE(store.call(request::ForceCommit{}).has_value());
  EXPECT_EQ(committed_count(db_, "SELECT count(*) FROM events"), 1);
  EXPECT_EQ(committed_count(db_, "SELECT count(*) FROM buckets WHERE name = 'c'"), 1);
  hooks.watch({});
}

TEST_F(WorkerTest, CommitThatFailedOnItsOwnFailsTheNextForceCommitAndClose) {
  auto& hooks = testing::SqliteHooks::instance();
  hooks.watch(db_);
  qx::log::Capture capture;
  Datastore store = open_store();
  ASSERT_TRUE(store.call(request::CreateBucket{bucket_named("b")}).has_value());

  // The worker's own commit after 101 acknowledged events fails (a full disk, say).
  hooks.fail_commits(1);
  ASSERT_TRUE(store.call(request::InsertEvents{"b", events(101)}).has_value());
  auto forced = store.call(request::ForceCommit{});
  ASSERT_FALSE(forced.has_value());
  EXPECT_EQ(forced.error().kind, DatastoreError::Kind::kInternalError);
  EXPECT_TRUE(forced.error().text.starts_with("Failed to commit datastore transaction: "))
      << forced.error().text;
  EXPECT_TRUE(store.call(request::ForceCommit{}).has_value());  // reported once

  // A write committed on its own ends the failed state, so that the next batch is acknowledged
  // before its commit again.
  ASSERT_TRUE(store.call(request::InsertEvents{"b", events(1, 400)}).has_value());
  EXPECT_EQ(committed_events(), 1);

  // The same for Close, which logs what it cannot return.
  hooks.fail_commits(1);
  ASSERT_TRUE(store.call(request::InsertEvents{"b", events(101, 500)}).has_value());
  store.close();
  auto warnings = capture.messages("qx_datastore::worker", log::Level::kWarn);
  ASSERT_FALSE(warnings.empty());
  EXPECT_TRUE(warnings.back().starts_with(
      "Error closing database: InternalError(\"Failed to commit datastore transaction: "))
      << warnings.back();
  EXPECT_EQ(committed_events(), 1);
  hooks.watch({});
}

// Once a commit has failed, no write is acknowledged before it is stored: each is committed
// before its reply and refused with the commit's error when that fails too. Reads and an empty
// ForceCommit do not end the failed state; a write that is stored does, and batching resumes.
TEST_F(WorkerTest, AfterAFailedCommitEachWriteIsCommittedBeforeItsReply) {
  using Outcome = std::optional<DatastoreError>;
  auto outcome = [](auto reply) -> Outcome {
    if (reply) return std::nullopt;
    return reply.error();
  };
  struct Case {
    const char* name;
    std::function<Outcome(Datastore&, int)> write;  // the int makes each write distinct
    const char* committed;                          // counts what the writes stored
  } cases[] = {
      {"insert",
       [&](Datastore& s, int i) {
         return outcome(s.call(request::InsertEvents{"b", {event_at(1000 + i, 1)}}));
       },
       "SELECT count(*) FROM events WHERE starttime >= 1000000000000"},
      {"heartbeat",
       [&](Datastore& s, int i) {
         return outcome(s.call(request::Heartbeat{"b", event_at(2000 + i, 1, Json{{"i", i}}), 0}));
       },
       "SELECT count(*) FROM events WHERE starttime >= 2000000000000"},
      {"setting",
       [&](Datastore& s, int i) {
         return outcome(s.call(request::SetKeyValue{"settings.k" + std::to_string(i), "v"}));
       },
       "SELECT count(*) FROM key_value WHERE key LIKE 'settings.k%'"},
  };
  auto& hooks = testing::SqliteHooks::instance();
  hooks.watch(db_);
  Datastore store = open_store();
  ASSERT_TRUE(store.call(request::CreateBucket{bucket_named("b")}).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 101 acknowledged events whose commit fails: the design's window, reported at the
    // next barrier.
    hooks.fail_commits(1);
    ASSERT_TRUE(store.call(request::InsertEvents{"b", events(101)}).has_value());
    EXPECT_FALSE(store.call(request::ForceCommit{}).has_value());
    ASSERT_TRUE(store.call(request::ForceCommit{}).has_value());
    ASSERT_TRUE(store.call(request::GetEvents{"b", std::nullopt, std::nullopt, 1}).has_value());

    hooks.fail_commits(1);
    Outcome refused = c.write(store, 1);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->kind, DatastoreError::Kind::kInternalError);
    EXPECT_TRUE(refused->commit_failed);
    EXPECT_TRUE(refused->text.starts_with("Failed to commit datastore transaction: "))
        << refused->text;
    EXPECT_EQ(committed_count(db_, c.committed), 0);
    EXPECT_TRUE(store.call(request::ForceCommit{}).has_value());  // nothing acknowledged was lost

    EXPECT_FALSE(c.write(store, 2).has_value());
    EXPECT_EQ(committed_count(db_, c.committed), 1);  // stored before its reply
    EXPECT_FALSE(c.write(store, 3).has_value());
    EXPECT_EQ(committed_count(db_, c.committed), 1);  // batched again
    ASSERT_TRUE(store.call(request::ForceCommit{}).has_value());
    EXPECT_EQ(committed_count(db_, c.committed), 2);
  }
  hooks.watch({});
}

// SQLite may roll a transaction back on its own when a write fails halfway (an interrupt here;
// a full disk or an I/O error while pages go out before the commit): the acknowledged writes
// are lost as if the commit had failed, and they are reported so.
TEST_F(WorkerTest, ATransactionThatSqliteRolledBackCountsAsAFailedCommit) {
  auto& hooks = testing::SqliteHooks::instance();
  hooks.watch(db_);
  qx::log::Capture capture;
  Datastore store = open_store();
  ASSERT_TRUE(store.call(request::CreateBucket{bucket_named("b")}).has_value());
  ASSERT_TRUE(store.call(request::InsertEvents{"b", events(3)}).has_value());
  hooks.interrupt_next_insert();
  auto refused = store.call(request::InsertEvents{"b", events(1, 10)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().commit_failed);
  // The reason is the failed write's error.
  EXPECT_TRUE(
      refused.error().text.starts_with("Failed to commit datastore transaction: Failed to "
                                       "insert event: "))
      << refused.error().text;
  EXPECT_TRUE(refused.error().text.ends_with("interrupted")) << refused.error().text;
  auto errors = capture.messages("qx_datastore::worker", log::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Failed to commit datastore transaction (3 events lost): "))
      << errors[0];
  EXPECT_EQ(store.call(request::ForceCommit{}).error(), refused.error());

  // The worker goes on in a transaction of its own: a write is stored before its reply, then
  // batching resumes.
  ASSERT_TRUE(store.call(request::InsertEvents{"b", events(2, 20)}).has_value());
  EXPECT_EQ(committed_events(), 2);
  ASSERT_TRUE(store.call(request::InsertEvents{"b", events(1, 30)}).has_value());
  EXPECT_EQ(committed_events(), 2);
  store.close();
  EXPECT_EQ(committed_events(), 3);
  hooks.watch({});
}

TEST_F(WorkerTest, RefusedInsertStoresNothingAndTheNextHeartbeatReadsTheTable) {
  Datastore store = open_store();
  ASSERT_TRUE(store.call(request::CreateBucket{bucket_named("a")}).has_value());
  ASSERT_TRUE(store.call(request::CreateBucket{bucket_named("other")}).has_value());
  auto theirs = store.call(request::InsertEvents{"other", {event_at(0, 1)}});
  ASSERT_TRUE(theirs.has_value());
  const Json data{{"app", "x"}};
  ASSERT_TRUE(store.call(request::Heartbeat{"a", event_at(0, 1, data), 10}).has_value());

  // The second event takes the id of the other bucket's event: the whole list is refused.
  models::Event foreign = event_at(60, 1, data);
  foreign.id = theirs->front().id;
  auto refused = store.call(request::InsertEvents{"a", {event_at(50, 1, data), foreign}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(is_foreign_event_id(refused.error()));
  // The outcome is the error's, not its words: another failure with the same text is not it.
  EXPECT_FALSE(is_foreign_event_id(DatastoreError::internal(refused.error().text)));
  EXPECT_EQ(*store.call(request::GetEventCount{"a", std::nullopt, std::nullopt}), 1);

  // A heartbeat that continues the first event merges into what the table holds, so no two
  // events of the bucket overlap.
  ASSERT_TRUE(store.call(request::Heartbeat{"a", event_at(5, 1, data), 10}).has_value());
  auto stored = store.call(request::GetEvents{"a", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].timestamp, testing::at_seconds(0));
  EXPECT_EQ((*stored)[0].duration, models::Span::from_nanos(6'000'000'000));
}

TEST_F(WorkerTest, FailedBeginIsRetriedOnTheWorkerClock) {
  auto& hooks = testing::SqliteHooks::instance();
  hooks.watch(db_);
  Datastore store = open_store();
  ASSERT_TRUE(store.call(request::CreateBucket{bucket_named("b")}).has_value());
  hooks.refuse_begins(true);
  int refused_before = hooks.refused_begins();
  // The next BEGIN is refused: the one after this commit, or one the worker is starting now, in
  // which case the commit waits for the retry. Both calls therefore run beside the test.
  auto commit = std::async(std::launch::async, [&] { return store.call(request::ForceCommit{}); });
  ASSERT_TRUE(eventually([&] { return hooks.refused_begins() > refused_before; }));
  const int refused = hooks.refused_begins();
  // The clock stands still, so the worker waits longer than the pause of real time.
  std::this_thread::sleep_for(kBeginRetryPause + 300ms);
  EXPECT_EQ(hooks.refused_begins(), refused);
  hooks.refuse_begins(false);
  auto buckets = std::async(std::launch::async, [&] { return store.call(request::GetBuckets{}); });
  // The worker may not have read the clock for its pause yet: advance it until both are served.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  do {
    clock_->advance(kBeginRetryPause);
  } while (buckets.wait_for(10ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < give_up);
  ASSERT_EQ(buckets.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(commit.get().has_value());
  EXPECT_TRUE(buckets.get().has_value());
  hooks.watch({});
}

TEST_F(WorkerTest, FailedCommitPutsBackThePrivacyRulesOfTheTransactionStart) {
  auto& hooks = testing::SqliteHooks::instance();
  hooks.watch(db_);
  Datastore store = open_store();
  ASSERT_TRUE(store.call(request::CreateBucket{bucket_named("b")}).has_value());
  const std::string drop_all = R"([{"enabled":true,"field":"title","pattern":"","action":"drop"}])";
  ASSERT_TRUE(store.call(request::SetKeyValue{"settings.privacy_filters", drop_all}).has_value());
  auto dropped = store.call(request::InsertEvents{"b", {event_at(0, 1, Json{{"title", "x"}})}});
  ASSERT_TRUE(dropped.has_value());
  EXPECT_TRUE(dropped->empty());  // the new rules are in force inside the transaction
  hooks.fail_commits(1);
  EXPECT_FALSE(store.call(request::ForceCommit{}).has_value());
  auto kept = store.call(request::InsertEvents{"b", {event_at(0, 1, Json{{"title", "x"}})}});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->size(), 1u);
  EXPECT_EQ(store.call(request::GetKeyValue{"settings.privacy_filters"}).error(),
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
  ASSERT_TRUE(writer.call(request::CreateBucket{bucket_named("b")}).has_value());
  auto reader = Datastore::new_reader(db_.string());
  ASSERT_TRUE(reader.has_value()) << reader.error().debug();
  int64_t first_bid = reader->call(request::GetBucket{"b"})->bid.value();

  ASSERT_TRUE(writer.call(request::CreateBucket{bucket_named("late")}).has_value());
  EXPECT_TRUE(reader->call(request::GetBucket{"late"}).has_value());
  ASSERT_TRUE(writer.call(request::DeleteBucket{"b"}).has_value());
  ASSERT_TRUE(writer.call(request::CreateBucket{bucket_named("b")}).has_value());
  ASSERT_TRUE(writer.call(request::InsertEvents{"b", events(2)}).has_value());
  ASSERT_TRUE(writer.call(request::ForceCommit{}).has_value());
  auto again = reader->call(request::GetBucket{"b"});
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->bid.value(), first_bid);
  EXPECT_EQ(reader->call(request::GetEvents{"b", std::nullopt, std::nullopt, std::nullopt})->size(),
            2u);
}

// Another connection (another program) changes the bucket list behind the reader: each change
// shows at the reader's next request, while commits that leave the buckets alone do not make
// it reload them. A buckets table without AUTOINCREMENT hands a deleted last row id out again;
// the reader still tells the new bucket from the old one.
TEST_F(WorkerTest, ReaderSeesBucketChangesOfAnotherConnection) {
  for (bool autoincrement : {true, false}) {
    SCOPED_TRACE(autoincrement ? "AUTOINCREMENT" : "row ids reused");
    std::filesystem::remove(db_);
    std::filesystem::remove(db_.string() + "-wal");
    std::filesystem::remove(db_.string() + "-shm");
    if (autoincrement) {
      Datastore writer = open_store();
      ASSERT_TRUE(writer.call(request::CreateBucket{bucket_named("a")}).has_value());
    } else {
      auto c = sqlite::Connection::open(db_.string(), sqlite::kOpenReadWriteCreate);
      ASSERT_TRUE(c->execute_batch(R"(
          CREATE TABLE buckets (id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL,
              type TEXT NOT NULL, client TEXT NOT NULL, hostname TEXT NOT NULL,
              created TEXT NOT NULL, data TEXT NOT NULL DEFAULT '{}');
          CREATE TABLE events (id INTEGER PRIMARY KEY, bucketrow INTEGER NOT NULL,
              starttime INTEGER NOT NULL, endtime INTEGER NOT NULL, data TEXT NOT NULL);
          CREATE INDEX events_bucketrow_starttime_endtime_index
              ON events(bucketrow, starttime DESC, endtime);
          CREATE INDEX events_bucketrow_endtime_starttime_index
              ON events(bucketrow, endtime, starttime DESC);
          CREATE TABLE key_value (key TEXT PRIMARY KEY, value TEXT, last_modified NUMBER NOT NULL);
          INSERT INTO buckets (name, type, client, hostname, created)
              VALUES ('a', 't', 'c', 'h', '2024-01-01 00:00:00+00:00');
          PRAGMA user_version = 6;)"));
      ASSERT_EQ(*c->query_text("PRAGMA journal_mode=WAL"), "wal");
    }
    auto other = sqlite::Connection::open(db_.string(), sqlite::kOpenReadWrite);
    ASSERT_TRUE(other.has_value());
    auto reader = Datastore::new_reader(db_.string());
    ASSERT_TRUE(reader.has_value()) << reader.error().debug();
    auto names = [&] {
      std::vector<std::string> out;
      auto all = reader->call(request::GetBuckets{});
      EXPECT_TRUE(all.has_value());
      if (all) {
        for (const auto& [id, b] : *all) out.push_back(id);
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(names(), std::vector<std::string>{"a"});
    auto insert = [&](const std::string& name) {
      ASSERT_TRUE(
          other->execute("INSERT INTO buckets (name, type, client, hostname, created) VALUES ('" +
                         name + "', 't', 'c', 'h', '2024-01-01 00:00:00+00:00')"));
    };
    insert("x");
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "x"}));
    ASSERT_TRUE(other->execute("INSERT INTO key_value VALUES ('k', 'v', 0)"));
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "x"}));
    // The last bucket replaced by another in one commit: same count, same largest id without
    // AUTOINCREMENT.
    ASSERT_TRUE(other->execute_batch(
        "BEGIN; DELETE FROM buckets WHERE name = 'x'; INSERT INTO buckets (name, type, client, "
        "hostname, created) VALUES ('y', 't', 'c', 'h', '2024-01-01 00:00:00+00:00'); COMMIT;"));
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "y"}));
    ASSERT_TRUE(other->execute("DELETE FROM buckets WHERE name = 'a'"));
    EXPECT_EQ(reader->call(request::GetBucket{"a"}).error(), DatastoreError::no_such_bucket("a"));
  }
}

// The threads on which the store served each kind of request, from the worker's "Serving …"
// trace records, which are written on the thread that serves.
class ServingThreads {
 public:
  ServingThreads()
      : sink_(log::add_sink([this](const log::Record& r) {
          if (r.target != "qx_datastore::worker" || !r.message.starts_with("Serving ")) return;
          MutexLock lock(mu_);
          threads_[r.message.substr(8)].insert(std::this_thread::get_id());
        })) {}
  ~ServingThreads() { log::remove_sink(sink_); }

  std::set<std::thread::id> of(const std::string& request) const {
    MutexLock lock(mu_);
    auto it = threads_.find(request);
    return it == threads_.end() ? std::set<std::thread::id>{} : it->second;
  }
  void forget() {
    MutexLock lock(mu_);
    threads_.clear();
  }

 private:
  log::Capture trace_;  // lets the trace records through
  mutable Mutex mu_;
  std::map<std::string, std::set<std::thread::id>> threads_ QX_GUARDED_BY(mu_);
  const int sink_;
};

// A reader that nothing else keeps busy serves a read on its caller's thread; reads from many
// threads at once, while the writer commits and changes the bucket list, each see a committed
// state and never less than the one before; after Close nothing is served, on any thread.
TEST_F(WorkerTest, AnIdleReaderServesReadsOnTheCallersThreadOneAtATime) {
  Datastore writer = open_store();
  ASSERT_TRUE(writer.call(request::CreateBucket{bucket_named("b")}).has_value());
  ASSERT_TRUE(writer.call(request::ForceCommit{}).has_value());
  ServingThreads served;
  StartSettings s;
  s.mode = OpenMode::kReader;
  s.path = db_.string();
  Datastore reader = Datastore::start(std::move(s));
  auto count = [&] {
    auto n = reader.call(request::GetEventCount{"b", std::nullopt, std::nullopt});
    return n ? *n : -1;
  };
  // The first request waits for the reader to open, and its worker serves it.
  ASSERT_EQ(count(), 0);
  served.forget();
  ASSERT_EQ(count(), 0);
  EXPECT_EQ(served.of("GetEventCount"), std::set<std::thread::id>{std::this_thread::get_id()});

  constexpr int kBatches = 40;
  constexpr int kPerBatch = 5;
  std::atomic<bool> written{false};
  std::jthread writes([&] {
    for (int i = 0; i < kBatches; ++i) {
      EXPECT_TRUE(writer.call(request::InsertEvents{"b", events(kPerBatch, i * kPerBatch)}));
      EXPECT_TRUE(writer.call(request::ForceCommit{}));
      // A bucket list that changes under the reads makes the reader reload its cache.
      EXPECT_TRUE(writer.call(request::CreateBucket{bucket_named(fmt::format("x{}", i))}));
    }
    written = true;
  });
  std::vector<std::jthread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      int64_t last = 0;
      for (;;) {
        const bool done = written;  // before the reads, which then see every write
        const int64_t n = count();
        EXPECT_EQ(n % kPerBatch, 0) << n;
        EXPECT_GE(n, last);
        last = n;
        auto events = reader.call(request::GetEvents{"b", std::nullopt, std::nullopt, 3});
        ASSERT_TRUE(events.has_value());
        EXPECT_LE(events->size(), 3u);
        EXPECT_GE(events->size(), static_cast<size_t>(std::min<int64_t>(n, 3)));
        auto x = reader.call(request::GetBucket{fmt::format("x{}", kBatches - 1)});
        if (done) {
          EXPECT_TRUE(x.has_value());
          break;
        }
      }
      EXPECT_EQ(last, kBatches * kPerBatch);
    });
  }
  readers.clear();
  writes.join();

  reader.close();
  served.forget();
  auto after = reader.call(request::GetBuckets{});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), DatastoreError::internal(
                               "Failed to send request, datastore worker is gone: SendError"));
  EXPECT_TRUE(served.of("GetBuckets").empty());
}

TEST_F(WorkerTest, PrivacyFiltersActOnArrivingEventsOnly) {
  Datastore store = open_store();
  ASSERT_TRUE(store.call(request::CreateBucket{bucket_named("win")}).has_value());
  ASSERT_TRUE(
      store.call(request::InsertEvents{"win", {event_at(0, 1, Json{{"title", "bank secret"}})}}));
  ASSERT_TRUE(store
                  .call(request::SetKeyValue{"settings.privacy_filters",
                                             R"([{"enabled":true,"field":"title","pattern":"secret",
                                      "action":"redact","replacement":"R"},
                                     {"enabled":true,"field":"title","pattern":"^drop",
                                      "action":"drop"}])"})
                  .has_value());
  // All dropped: an empty list, also for a bucket that does not exist.
  auto none =
      store.call(request::InsertEvents{"nope", {event_at(0, 1, Json{{"title", "drop me"}})}});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto stored = store.call(request::InsertEvents{"win",
                                                 {event_at(10, 1, Json{{"title", "my secret"}}),
                                                  event_at(20, 1, Json{{"title", "drop this"}})}});
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].data, (Json{{"title", "R"}}));

  auto preview = store.call(request::PreviewPrivacyFilters{
      "any",
      {event_at(0, 1, Json{{"title", "a"}}), event_at(0, 1, Json{{"title", "drop"}}),
       event_at(0, 1, Json{{"title", "secret"}})}});
  ASSERT_TRUE(preview.has_value());
  ASSERT_EQ(preview->size(), 3u);
  EXPECT_TRUE((*preview)[0].has_value());
  EXPECT_FALSE((*preview)[1].has_value());
  EXPECT_EQ((*preview)[2]->data, (Json{{"title", "R"}}));

  // A dropped heartbeat stores nothing and answers with the known last event, or itself.
  auto hb = store.call(request::Heartbeat{"win", event_at(30, 1, Json{{"title", "x"}}), 5});
  ASSERT_TRUE(hb.has_value());
  auto dropped_hb =
      store.call(request::Heartbeat{"win", event_at(31, 1, Json{{"title", "drop"}}), 5});
  ASSERT_TRUE(dropped_hb.has_value());
  EXPECT_EQ(dropped_hb->id, hb->id);
  auto unknown =
      store.call(request::Heartbeat{"elsewhere", event_at(1, 2, Json{{"title", "drop"}}), 5});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->id.has_value());

  // Stored events are never rewritten; deleting the setting removes every rule.
  auto all = store.call(request::GetEvents{"win", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->back().data, (Json{{"title", "bank secret"}}));
  ASSERT_TRUE(store.call(request::DeleteKeyValue{"settings.privacy_filters"}).has_value());
  auto plain =
      store.call(request::InsertEvents{"win", {event_at(40, 1, Json{{"title", "drop secret"}})}});
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ((*plain)[0].data, (Json{{"title", "drop secret"}}));
}

// A privacy filter that drops the events whose "t" holds an x.
void drop_events_with_x(const Datastore& store) {
  ASSERT_TRUE(store
                  .call(request::SetKeyValue{
                      "settings.privacy_filters",
                      R"([{"enabled":true,"field":"t","pattern":"x","action":"drop"}])"})
                  .has_value());
}

TEST_F(WorkerTest, CreateBucketStoresTheEventsThatSurviveTheFilters) {
  Datastore store = open_store();
  ASSERT_NO_FATAL_FAILURE(drop_events_with_x(store));
  models::Bucket b = bucket_named("with-events");
  b.events = models::TryVec{};
  for (const char* t : {"a", "x", "b"}) {
    b.events->inner.push_back(
        models::ParseOutcome{models::ParseOutcome::Parsed{event_at(1, 1, Json{{"t", t}})}});
  }
  ASSERT_TRUE(store.call(request::CreateBucket{b}).has_value());
  EXPECT_EQ(committed_events(), 2);  // bucket creation commits before it replies
  auto got = store.call(request::GetBucket{"with-events"});
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->events.has_value());
  EXPECT_EQ(store.call(request::CreateBucket{b}).error(),
            DatastoreError::bucket_already_exists("with-events"));
}

// Events pulled batch by batch from the request's source are filtered and stored with the new
// bucket, after the bucket's own events, in order; a source that fails, or a batch that cannot
// be stored, leaves neither the bucket nor any of its events.
TEST_F(WorkerTest, CreateBucketStoresTheEventsOfItsSourceAllOrNothing) {
  Datastore store = open_store();
  ASSERT_NO_FATAL_FAILURE(drop_events_with_x(store));
  auto batches = [](std::vector<std::vector<const char*>> texts, int fail_at) {
    return [texts, fail_at, n = 0]() mutable -> Result<std::vector<models::Event>, std::string> {
      if (n == fail_at) return Err(std::string("the text went"));
      std::vector<models::Event> batch;
      if (n < static_cast<int>(texts.size())) {
        for (const char* t : texts[static_cast<size_t>(n)]) {
          // "late" cannot be stored: it ends after the last storable instant.
          const double at = 10.0 * n + static_cast<double>(batch.size());
          batch.push_back(std::string_view(t) == "late" ? event_at(9.2e9, 1e8, Json{{"t", t}})
                                                        : event_at(at, 1, Json{{"t", t}}));
        }
      }
      ++n;
      return batch;
    };
  };
  models::Bucket b = bucket_named("pulled");
  b.events = models::TryVec{};
  b.events->inner.push_back(
      models::ParseOutcome{models::ParseOutcome::Parsed{event_at(-1, 1, Json{{"t", "own"}})}});
  ASSERT_TRUE(store.call(request::CreateBucket{b, batches({{"a", "x"}, {"x"}, {"b", "c"}}, -1)}));
  auto events = store.call(request::GetEvents{"pulled", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(events.has_value());
  std::vector<std::string> texts;
  for (const models::Event& e : *events) texts.push_back(e.data.at("t").get<std::string>());
  EXPECT_EQ(texts, (std::vector<std::string>{"c", "b", "a", "own"}));  // newest first
  EXPECT_EQ(committed_events(), 4);

  struct Failing {
    const char* name;
    int fail_at;
    std::vector<std::vector<const char*>> texts;
    const char* error;
  };
  const Failing failing[] = {
      {"the source fails", 1, {{"a"}}, "Failed to read the events of bucket gone: the text went"},
      {"a batch cannot be stored", -1, {{"a"}, {"b", "late"}}, nullptr},
  };
  for (const Failing& k : failing) {
    SCOPED_TRACE(k.name);
    auto created =
        store.call(request::CreateBucket{bucket_named("gone"), batches(k.texts, k.fail_at)});
    ASSERT_FALSE(created.has_value());
    if (k.error != nullptr) {
      EXPECT_EQ(created.error(), DatastoreError::internal(k.error));
    }
    EXPECT_EQ(store.call(request::GetBucket{"gone"}).error(),
              DatastoreError::no_such_bucket("gone"));
    ASSERT_TRUE(store.call(request::ForceCommit{}).has_value());
    EXPECT_EQ(committed_events(), 4);
  }
}

}  // namespace
}  // namespace qx::datastore

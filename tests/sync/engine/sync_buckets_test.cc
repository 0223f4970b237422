// The bucket loop of a copy: selection, the scope's list, provenance, failures of single
// buckets and of all, and a copy stopped after n writes that the next pass completes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <type_traits>

#include "platform/log.h"
#include "sync/engine/sync.h"
#include "tests/support/temp_dir.h"
#include "tests/sync/engine/sync_support.h"

namespace qx::sync::engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Nanoseconds, the unit Instant::from_unix_nanos takes, so offsets are added as multiples of
// kSecond.
constexpr int64_t kSyncBucketsBase = 1'700'000'000 * kSecond;

// The events lie end to end: number k covers the second from start + k to start + k + 1, so a run
// of 3 ends at start + 3 seconds. `first` shifts the "i" values, which lets a test tell the events
// of two runs apart even when their times are equal.
std::vector<Event> run_of(int64_t start, int n, int first = 0) {
  std::vector<Event> out;
  for (int k = 0; k < n; ++k)
    out.push_back(ev(start + k * kSecond, kSecond, Json{{"i", first + k}}));
  return out;
}

// Selection works on the bucket map alone, so plain metadata is enough here and no store is
// opened.
TEST(SelectSourceBucketsTest, SkipsCopiesAppliesTheListAndOrdersByEnd) {
  datastore::BucketMap map;
  auto add = [&](std::string id, std::optional<int64_t> end, std::string host = "h") {
    Bucket b = bucket(id, host);
    if (end) b.metadata.end = Instant::from_unix_nanos(*end);
    map[id] = b;
  };
  // The ends are 30, none, 10 and 1. A bucket without an end sorts first, then the earliest end,
  // which gives b, c, a. The fourth has the lowest end but is dropped for the "-synced-from-" in
  // its id.
  add("a", 30);
  add("b", std::nullopt);
  add("c", 10);
  add("x-synced-from-y", 1);
  log::Capture capture;
  auto all = select_source_buckets(map, SyncScope{}, std::nullopt);
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> ids;
  for (const auto& b : *all) ids.push_back(b.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(capture.messages(kSyncTarget, log::Level::kDebug),
            std::vector<std::string>{" - Skipping already-synced bucket 'x-synced-from-y'"});

  // A listed id that the source lacks is logged as an error and does not fail the selection: "a"
  // is still returned.
  SyncScope scope;
  scope.buckets = std::vector<std::string>{"a", "zz"};
  auto some = select_source_buckets(map, scope, std::nullopt);
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ(capture.messages(kSyncTarget, log::Level::kError),
            std::vector<std::string>{" ! Bucket \"zz\" not found in source datastore"});
  // A "*" in the list selects what no list at all would: the three buckets that are not copies.
  scope.buckets = std::vector<std::string>{"*"};
  EXPECT_EQ(select_source_buckets(map, scope, std::nullopt)->size(), 3u);

  // One bucket with the hostname "unknown" refuses the whole selection, not just itself, as long
  // as no source device id can stand in for the hostname.
  add("u", 5, "unknown");
  auto refused = select_source_buckets(map, SyncScope{}, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Bucket 'u' has an unknown hostname/device ID and there is no source device ID to "
            "substitute; refusing to sync it without provenance");
  // With a device id given, it replaces the hostname in the returned bucket. The end of 5 puts "u"
  // after "b", which has no end, and before "c" with 10, hence index 1.
  auto substituted = select_source_buckets(map, SyncScope{}, std::string("dev-9"));
  ASSERT_TRUE(substituted.has_value());
  EXPECT_EQ((*substituted)[1].hostname, "dev-9");
}

TEST(SyncBucketsTest, OneFailingBucketAndAllFailing) {
  qx::testing::TempDir dir;
  auto src = datastore::Datastore::open((dir / "src.db").string(), {});
  ASSERT_TRUE(src.call(datastore::request::CreateBucket{bucket("good", "host")}).has_value());
  // The hostname "!!" is not the literal "unknown", so the bucket passes selection and fails only
  // in its own copy, where sanitizing leaves nothing usable. That makes it a failure of a single
  // bucket.
  ASSERT_TRUE(src.call(datastore::request::CreateBucket{bucket("bad", "!!")}).has_value());
  ASSERT_TRUE(
      src.call(datastore::request::InsertEvents{"good", run_of(kSyncBucketsBase, 3)}).has_value());
  auto dst = datastore::Datastore::open((dir / "dst.db").string(), {});
  DatastoreAccess source(src), dest(dst);
  // One bucket copied is enough for the call to succeed, and the failed one is missing from the
  // reports. This source side has no device id, so the bucket created here records none, which the
  // pass for dev-2 below relies on.
  auto r = sync_buckets(source, dest, SourceSide{}, SyncScope{});
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->buckets.size(), 1u);
  EXPECT_EQ(r->buckets[0], (BucketReport{"good-synced-from-host", 3, std::nullopt}));

  // The same failure becomes an error of the whole call once no other bucket succeeds.
  SyncScope only_bad;
  only_bad.buckets = std::vector<std::string>{"bad"};
  auto all_failed = sync_buckets(source, dest, SourceSide{}, only_bad);
  ASSERT_FALSE(all_failed.has_value());
  EXPECT_EQ(all_failed.error(),
            "all 1 buckets failed; last error: Bucket 'bad' hostname sanitizes to the unknown "
            "sentinel; refusing to sync it without provenance");

  // A destination of another device with the same host name: kept apart with a report
  // warning, and not a failure (nothing else was attempted).
  SourceSide other;
  other.origin_device_id = "dev-2";
  SourceSide first;
  first.origin_device_id = "dev-1";
  SyncScope good_only;
  good_only.buckets = std::vector<std::string>{"good"};
  auto mixed = sync_buckets(source, dest, other, good_only);
  ASSERT_TRUE(mixed.has_value()) << mixed.error();  // the old bucket records no device
  EXPECT_TRUE(mixed->warnings.empty());
  // The bucket is deleted so that the next pass creates it anew with dev-1 as its recorded origin.
  // Without a recorded device there would be nothing for dev-2 to conflict with.
  ASSERT_TRUE(dst.call(datastore::request::DeleteBucket{"good-synced-from-host"}).has_value());
  ASSERT_TRUE(sync_buckets(source, dest, first, good_only).has_value());
  // dev-2's bucket has more events than dev-1's: none of them comes in.
  auto src2 = store_with(dir / "src2.db", bucket("good", "host"), run_of(kSyncBucketsBase, 5, 100));
  DatastoreAccess source2(src2);
  auto refused = sync_buckets(source2, dest, other, good_only);
  src2.close();
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_TRUE(refused->buckets.empty());
  EXPECT_EQ(refused->kept_apart, std::vector<std::string>{"good"});
  ASSERT_EQ(refused->warnings.size(), 1u);
  EXPECT_NE(refused->warnings[0].find("refusing to mix the two histories"), std::string::npos);
  EXPECT_NE(refused->warnings[0].find("device dev-1"), std::string::npos) << refused->warnings[0];
  EXPECT_NE(refused->warnings[0].find("device dev-2"), std::string::npos) << refused->warnings[0];
  // Still the three events of dev-1. The refused source offered five over the same start time,
  // marked 100 to 104.
  EXPECT_EQ(rows_in(dst, "good-synced-from-host").size(), 3u);

  // A start date resumes an empty destination there.
  SyncScope dated;
  dated.buckets = std::vector<std::string>{"good"};
  // The run covers seconds 0 to 3 after the base and the start date is second 2. The first event
  // ends at 1 and is left out, the second ends exactly at 2 and counts, the third starts there:
  // two events.
  dated.start_date = Instant::from_unix_nanos(kSyncBucketsBase + 2 * kSecond);
  // A push keeps the bucket's id, so the copy is called "good" with no "-synced-from-" suffix.
  SourceSide push;
  push.push = true;
  auto staged = datastore::Datastore::open((dir / "staging.db").string(), {});
  DatastoreAccess staging(staged);
  auto pushed = sync_buckets(source, staging, push, dated);
  ASSERT_TRUE(pushed.has_value()) << pushed.error();
  // The event that ends at the start date arrives whole.
  EXPECT_EQ(pushed->buckets[0], (BucketReport{"good", 2, dated.start_date}));
  EXPECT_EQ(rows_in(staged, "good"),
            rows_of({ev(kSyncBucketsBase + kSecond, kSecond, Json{{"i", 1}}),
                     ev(kSyncBucketsBase + 2 * kSecond, kSecond, Json{{"i", 2}})}));
  staged.close();
  src.close();
  dst.close();
}

TEST(SyncBucketsTest, ThisDevicesOwnBucketComingBackFromAPeerIsRefused) {
  qx::testing::TempDir dir;
  auto own = datastore::Datastore::open((dir / "own.db").string(), {});
  ASSERT_TRUE(own.call(datastore::request::CreateBucket{bucket("w")}).has_value());
  ASSERT_TRUE(
      own.call(datastore::request::InsertEvents{"w", run_of(kSyncBucketsBase, 3)}).has_value());
  auto staged = datastore::Datastore::open((dir / "staging.db").string(), {});
  DatastoreAccess server(own), staging(staged);
  SourceSide push;
  push.push = true;
  // The push leaves a staging file that holds "w" under its own id, which the next step reads back
  // as if it were a peer's database.
  ASSERT_TRUE(sync_buckets(server, staging, push, SyncScope{}).has_value());
  // The staging file read as a peer under another device id: the push kept id and creation.
  SourceSide copied;
  copied.origin_device_id = "dev-copy";
  copied.origin_folder = "/sync/laptop/dev-copy";
  auto refused = sync_buckets(staging, server, copied, SyncScope{});
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_TRUE(refused->buckets.empty());
  EXPECT_EQ(refused->kept_apart, std::vector<std::string>{"w"});
  ASSERT_EQ(refused->warnings.size(), 1u);
  EXPECT_EQ(refused->warnings[0].rfind(
                "Bucket 'w' has the id and creation time of this device's own bucket", 0),
            0u)
      << refused->warnings[0];
  EXPECT_NE(refused->warnings[0].find("remove /sync/laptop/dev-copy from the sync folder"),
            std::string::npos)
      << refused->warnings[0];
  // The refusal comes before the destination bucket is created, so not even an empty copy is left
  // behind.
  EXPECT_FALSE(own.call(datastore::request::GetBucket{"w-synced-from-laptop"}).has_value());

  // Another device's bucket of that id and host name, created at another time, comes in.
  Bucket other = bucket("w");
  // Id, host name, device id and folder are the same as in the refused copy. Only the creation
  // time differs, so it alone decides whether a bucket counts as this device's own.
  other.created = Instant::from_unix_nanos(kSyncBucketsBase);
  auto peer = store_with(dir / "peer.db", other, run_of(kSyncBucketsBase, 4));
  DatastoreAccess from_peer(peer);
  auto pulled = sync_buckets(from_peer, server, copied, SyncScope{});
  ASSERT_TRUE(pulled.has_value()) << pulled.error();
  EXPECT_EQ(pulled->buckets[0], (BucketReport{"w-synced-from-laptop", 4, std::nullopt}));
  peer.close();
  staged.close();
  own.close();
}

// Forwards to another side and notes whether two calls ever ran on it at once; with
// `fail_pages_of` set, that bucket's page reads (those with a limit) fail.
class OneCallAtATime final : public AccessMethod {
 public:
  explicit OneCallAtATime(AccessMethod& inner) : inner_(inner) {}

  // Read without a lock by whichever thread makes the call, so it is set before the pass starts.
  std::string fail_pages_of;
  // Once true it stays true, so a test can read it after the pass. It is atomic because the two
  // overlapping calls would come from different threads.
  std::atomic<bool> overlapped{false};

  std::string debug() const override { return inner_.debug(); }
  TextResult<datastore::BucketMap> get_buckets() override {
    return one([&] { return inner_.get_buckets(); });
  }
  datastore::StoreResult<Bucket> get_bucket(std::string_view id) override {
    return one([&] { return inner_.get_bucket(id); });
  }
  datastore::StoreResult<void> create_bucket(const Bucket& b) override {
    return one([&] { return inner_.create_bucket(b); });
  }
  TextResult<std::vector<Event>> get_events(std::string_view id, std::optional<Instant> start,
                                            std::optional<Instant> end,
                                            std::optional<uint64_t> limit) override {
    return one([&]() -> TextResult<std::vector<Event>> {
      // The refusal happens inside one(), so a failing read counts towards overlaps like any
      // other. Reads without a limit still reach the inner side.
      if (limit && id == fail_pages_of) return Err(std::string("page refused"));
      return inner_.get_events(id, start, end, limit);
    });
  }
  TextResult<Event> get_event(std::string_view id, int64_t event_id) override {
    return one([&] { return inner_.get_event(id, event_id); });
  }
  TextResult<void> insert_events(std::string_view id, std::vector<Event> events) override {
    return one([&] { return inner_.insert_events(id, std::move(events)); });
  }
  TextResult<int64_t> get_event_count(std::string_view id) override {
    return one([&] { return inner_.get_event_count(id); });
  }
  TextResult<void> heartbeat(std::string_view id, Event e, double pulsetime) override {
    return one([&] { return inner_.heartbeat(id, std::move(e), pulsetime); });
  }
  TextResult<void> delete_events(std::string_view id, std::vector<int64_t> ids) override {
    return one([&] { return inner_.delete_events(id, std::move(ids)); });
  }

 private:
  template <class F>
  std::invoke_result_t<F> one(F call) {
    // fetch_add returns the count before the increment: 0 when the side is idle, 1 or more when
    // another call is still inside. The overlap is only noted, not prevented, and both calls go on
    // to the inner side.
    if (busy_.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::microseconds(50));  // widen a race to be seen
    // The result is held in a local so that the count drops only after the inner call has
    // returned.
    auto r = call();
    busy_.fetch_sub(1);
    return r;
  }

  AccessMethod& inner_;
  std::atomic<int> busy_{0};
};

// A bucket's events are written while the next bucket's source is read: each side still takes
// one call at a time, every bucket arrives whole, and a bucket whose source fails while the one
// before it is written is skipped by name without touching the others.
TEST(SyncBucketsTest, BucketsCopiedSideBySideStayWholeAndApart) {
  qx::testing::TempDir dir;
  auto src = datastore::Datastore::open((dir / "src.db").string(), {});
  std::map<std::string, std::vector<Event>> events;
  for (int b = 0; b < 4; ++b) {
    const std::string id = std::string(1, static_cast<char>('a' + b));
    ASSERT_TRUE(src.call(datastore::request::CreateBucket{bucket(id, "host")}).has_value());
    // Later buckets end later, so they are copied in the order a, b, c, d.
    events[id] = run_of(kSyncBucketsBase + b * 20000 * kSecond, 12000, 100000 * b);
    ASSERT_TRUE(src.call(datastore::request::InsertEvents{id, events[id]}).has_value());
  }
  auto dst = datastore::Datastore::open((dir / "dst.db").string(), {});
  DatastoreAccess source_store(src), dest_store(dst);
  OneCallAtATime source(source_store), dest(dest_store);
  // "c" has a bucket before it and one after it, so the test sees both that "b" is finished and
  // that "d" is still copied.
  source.fail_pages_of = "c";
  log::Capture capture;
  auto r = sync_buckets(source, dest, SourceSide{}, SyncScope{});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(source.overlapped);
  EXPECT_FALSE(dest.overlapped);
  std::vector<BucketReport> expected;
  for (const char* id : {"a", "b", "d"}) {
    expected.push_back({std::string(id) + "-synced-from-host", 12000, std::nullopt});
    EXPECT_EQ(rows_in(dst, std::string(id) + "-synced-from-host"), rows_of(events[id])) << id;
  }
  EXPECT_EQ(r->buckets, expected);
  EXPECT_TRUE(rows_in(dst, "c-synced-from-host").empty());
  // Only the skip messages are collected, so other warnings of the pass do not disturb the count.
  std::vector<std::string> skipped;
  for (const auto& m : capture.messages(kSyncTarget, log::Level::kWarn)) {
    if (m.starts_with(" ! Skipping")) skipped.push_back(m);
  }
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_TRUE(skipped[0].starts_with(" ! Skipping sync for bucket 'c': page refused."))
      << skipped[0];
  src.close();
  dst.close();
}

// Runs one pass in a child that kills itself after `n` writes to the destination.
void pass_killed_after(const fs::path& src_path, const fs::path& dst_path, int n) {
  // Both stores are opened after the fork, inside the child, because an SQLite connection must not
  // be carried across a fork.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto src = datastore::Datastore::open(src_path.string(), {});
    auto dst = datastore::Datastore::open(dst_path.string(), {});
    DatastoreAccess source(src), dest(dst);
    RecordingAccess counted(dest);
    counted.kill_after_writes = n;
    SourceSide side;
    side.origin_device_id = "dev-1";
    auto r = sync_buckets(source, counted, side, SyncScope{});
    ::_exit(r.has_value() ? 0 : 1);
  }
  // The parent waits for the child to end before it returns, since the caller opens the same two
  // files next.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(SyncBucketsTest, StoppedCopyIsCompletedByTheNextPass) {
  // Writes of the second pass: bucket creation happened in the first; then one heartbeat and
  // chunks of 5000.
  for (int n : {1, 2, 3, 4}) {
    SCOPED_TRACE(n);
    qx::testing::TempDir dir;
    std::vector<Event> history = run_of(kSyncBucketsBase, 10);
    // The new events begin where the history ends, at second 10, and count from 100, so they
    // cannot be mistaken for the old ones marked 0 to 9.
    std::vector<Event> more = run_of(kSyncBucketsBase + 10 * kSecond, 12000, 100);
    std::vector<Event> all = history;
    all.insert(all.end(), more.begin(), more.end());
    {
      auto src = store_with(dir / "src.db", bucket("w"), history);
      auto dst = datastore::Datastore::open((dir / "dst.db").string(), {});
      DatastoreAccess source(src), dest(dst);
      SourceSide side;
      side.origin_device_id = "dev-1";
      ASSERT_TRUE(sync_buckets(source, dest, side, SyncScope{}).has_value());
      ASSERT_TRUE(src.call(datastore::request::InsertEvents{"w", more}).has_value());
      // Both stores are closed before the fork below, so the child inherits no open database.
      src.close();
      dst.close();
    }
    pass_killed_after(dir / "src.db", dir / "dst.db", n);
    auto src = datastore::Datastore::open((dir / "src.db").string(), {});
    auto dst = datastore::Datastore::open((dir / "dst.db").string(), {});
    DatastoreAccess source(src), dest(dst);
    SourceSide side;
    // The device id has to be the one of the first pass. Under another id the bucket would be kept
    // apart instead of completed.
    side.origin_device_id = "dev-1";
    ASSERT_TRUE(sync_buckets(source, dest, side, SyncScope{}).has_value());
    // The comparison covers all 12010 events, so a chunk lost at the stop or written a second time
    // by the resumed copy would show.
    EXPECT_EQ(rows_in(dst, "w-synced-from-laptop"), rows_of(all));
    src.close();
    dst.close();
  }
}

}  // namespace
}  // namespace qx::sync::engine

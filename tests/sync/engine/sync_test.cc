// Bucket synchronisation store to store, checked against a model: after a pass the
// destination's multiset of (timestamp, duration, data) is the source's (with the one change a
// pass leaves alone), and a further pass writes nothing.
#include "sync/engine/sync.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "platform/log.h"
#include "tests/support/temp_dir.h"
#include "tests/sync/engine/sync_support.h"

namespace qx::sync::engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr int64_t kSyncBase = 1'700'000'000 * kSecond;
constexpr int64_t kDay = 86'400 * kSecond;

// n back-to-back events of one second from `start`, data {"i": first + k}.
std::vector<Event> event_run(int64_t start, int n, int first = 0, int64_t step = kSecond,
                             int64_t dur = kSecond) {
  std::vector<Event> out;
  for (int k = 0; k < n; ++k) out.push_back(ev(start + k * step, dur, Json{{"i", first + k}}));
  return out;
}

std::vector<Event> operator+(std::vector<Event> a, const std::vector<Event>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct History {
  std::string name;
  std::vector<Event> first;   // the source at the first pass (copied from the beginning)
  std::vector<Event> second;  // the source at the second pass
  // The destination after the second pass, when it is not `second`.
  std::optional<std::vector<Event>> expected = std::nullopt;
};

// Ten back-to-back events ending at kSyncBase + 10 s, the last one the boundary event.
std::vector<Event> ten() { return event_run(kSyncBase, 10, 1000); }

std::vector<History> make_histories() {
  std::vector<History> h;
  for (int n : {0, 1, 4999, 5000, 5001, 12000}) {
    h.push_back(
        {std::to_string(n) + " new events", ten(), ten() + event_run(kSyncBase + 10 * kSecond, n)});
  }
  // Many events at one time stamp, across the page boundary and the old 2000-event dedup.
  for (int n : {4999, 5000, 5001, 10001}) {
    std::vector<Event> crowd = event_run(kSyncBase + 20 * kSecond, n, 0, 0, 0);
    h.push_back({std::to_string(n) + " at one time stamp", ten(), ten() + crowd});
    h.push_back({std::to_string(n) + " at one time stamp, first pass", crowd,
                 crowd + event_run(kSyncBase + 30 * kSecond, 3, 90000)});
  }
  {
    // Each event overlaps the next two, so every page bound cuts events that straddle it.
    std::vector<Event> overlapping = event_run(kSyncBase, 12000, 0, kSecond / 2, 3 * kSecond / 2);
    std::vector<Event> zero_and_back = event_run(kSyncBase + kDay, 7000, 50000, kSecond, 0) +
                                       event_run(kSyncBase + 2 * kDay, 6000, 60000);
    h.push_back({"overlapping and straddling", overlapping,
                 overlapping + event_run(kSyncBase + kDay, 5003, 20000, kSecond / 3, kSecond)});
    h.push_back({"zero-length and back-to-back", zero_and_back,
                 zero_and_back + event_run(kSyncBase + 3 * kDay, 10)});
    // One long event that spans many full pages of short ones.
    std::vector<Event> spanning =
        event_run(kSyncBase, 11000) +
        std::vector<Event>{ev(kSyncBase + 100 * kSecond, 9000 * kSecond, Json{{"long", true}})};
    h.push_back(
        {"one event across many pages", spanning, spanning + event_run(kSyncBase + kDay, 2)});
  }
  {
    std::vector<Event> grown = ten();
    grown.back().duration = Span::from_nanos(5 * kSecond);
    h.push_back({"boundary event grown", ten(), grown});
    h.push_back({"boundary event grown, with 12000 new", ten(),
                 grown + event_run(kSyncBase + 15 * kSecond, 12000)});
    std::vector<Event> edited = ten();
    edited.back().data = Json{{"edited", true}};
    h.push_back({"boundary event edited", ten(), edited + event_run(kSyncBase + 10 * kSecond, 3)});
  }
  {
    // Events that begin before the newest one and end after its start, or lie inside it: each
    // arrives whole and once.
    std::vector<Event> layered = event_run(kSyncBase, 20, 0, kSecond / 10, kSecond);
    h.push_back(
        {"new events begun before the newest", layered,
         layered + event_run(kSyncBase + 15 * kSecond / 10, 20, 100, kSecond / 10, kSecond)});
    std::vector<Event> inside =
        ten() + std::vector<Event>{ev(kSyncBase + 10 * kSecond, 10 * kSecond, Json{{"long", 1}})};
    h.push_back({"new events inside the newest and around it", inside,
                 inside + std::vector<Event>{
                              ev(kSyncBase + 12 * kSecond, kSecond, Json{{"inside", 1}}),
                              ev(kSyncBase + 5 * kSecond, 20 * kSecond, Json{{"around", 1}})}});
    std::vector<Event> straddled = {ev(kSyncBase, 10 * kSecond, Json{{"a", 1}}),
                                    ev(kSyncBase + 5 * kSecond, kSecond, Json{{"b", 1}})};
    std::vector<Event> grown = straddled;
    grown[0].duration = Span::from_nanos(15 * kSecond);
    h.push_back({"event across the newest grown", straddled, grown});
    std::vector<Event> older = {
        ev(kSyncBase - 10 * kDay, 10 * kDay + 5 * kSecond, Json{{"long", 1}}),
        ev(kSyncBase, kSecond, Json{{"x", 1}})};
    h.push_back({"event begun before the window across the newest", older,
                 older + event_run(kSyncBase + kSecond, 2, 200)});
  }
  {
    // Resume point kSyncBase + 8 days; window start kSyncBase + 1 day.
    std::vector<Event> base = {ev(kSyncBase, 2 * kDay, Json{{"across", "start"}}),
                               ev(kSyncBase + 3 * kDay, kSecond, Json{{"in", "window"}}),
                               ev(kSyncBase + 8 * kDay - kSecond, kSecond, Json{{"last", 1}})};
    std::vector<Event> in_window = base;
    in_window[1].data = Json{{"in", "edited"}};
    h.push_back({"edit in the window", base, in_window});
    std::vector<Event> at_start = base;
    at_start[0].data = Json{{"across", "edited"}};
    // An event begun before the window comes back cut: the destination keeps it whole.
    h.push_back({"edit at the start of the window", base, at_start, base});
  }
  return h;
}

const std::vector<History>& histories() {
  static const std::vector<History> all = make_histories();  // built once per process
  return all;
}

class SyncModelTest : public ::testing::Test {
 public:
 protected:
  // One pass from a fresh source store holding `events` into the destination.
  TextResult<SyncedBuckets> pass(const std::vector<Event>& events, RecordingAccess** recorded) {
    fs::path src_path = dir_ / ("source-" + std::to_string(passes_++) + ".db");
    datastore::Datastore src = store_with(src_path, bucket("w"), events);
    DatastoreAccess source(src);
    recorder_ = std::make_unique<RecordingAccess>(*dest_access_);
    if (recorded) *recorded = recorder_.get();
    SourceSide side;
    side.origin_device_id = "dev-1";
    auto r = sync_buckets(source, *recorder_, side, SyncScope{});
    src.close();
    return r;
  }

  void SetUp() override {
    dest_ = datastore::Datastore::open((dir_ / "dest.db").string(), {});
    dest_access_ = std::make_unique<DatastoreAccess>(*dest_);
  }
  void TearDown() override { dest_->close(); }

  qx::testing::TempDir dir_;
  int passes_ = 0;
  std::optional<datastore::Datastore> dest_;
  std::unique_ptr<DatastoreAccess> dest_access_;
  std::unique_ptr<RecordingAccess> recorder_;
};

class SyncHistoryTest : public SyncModelTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(SyncHistoryTest, ReachesTheModelAndAFurtherPassWritesNothing) {
  const History& h = histories()[GetParam()];
  const std::string id = "w-synced-from-laptop";
  auto first = pass(h.first, nullptr);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(first->buckets.size(), 1u);
  EXPECT_EQ(first->buckets[0].bucket_id, id);
  EXPECT_FALSE(first->buckets[0].resumed_at.has_value());
  EXPECT_EQ(first->buckets[0].events_new, static_cast<int64_t>(h.first.size()));
  ASSERT_EQ(rows_in(*dest_, id), rows_of(h.first));

  auto second = pass(h.second, nullptr);
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_EQ(second->buckets.size(), 1u);
  EXPECT_TRUE(second->buckets[0].resumed_at.has_value());
  ASSERT_EQ(rows_in(*dest_, id), rows_of(h.expected.value_or(h.second)));

  RecordingAccess* third_calls = nullptr;
  auto third = pass(h.second, &third_calls);
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ(third_calls->writes, 0) << ::testing::PrintToString(third_calls->calls);
  EXPECT_EQ(third->buckets[0].events_new, 0);
}

INSTANTIATE_TEST_SUITE_P(Histories, SyncHistoryTest,
                         ::testing::Range(size_t{0}, histories().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name;
                           for (char c : histories()[info.param].name) {
                             name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
                           }
                           return name;
                         });

TEST_F(SyncModelTest, PagesAreWrittenOldestFirstAndTheFirstByHeartbeat) {
  auto first = pass(ten(), nullptr);
  ASSERT_TRUE(first.has_value());
  RecordingAccess* calls = nullptr;
  auto second = pass(ten() + event_run(kSyncBase + 10 * kSecond, 12000), &calls);
  ASSERT_TRUE(second.has_value());
  std::vector<std::string> writes;
  for (const auto& c : calls->calls) {
    if (c.rfind("insert", 0) == 0 || c == "heartbeat") writes.push_back(c);
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"heartbeat", "insert_events 5000",
                                              "insert_events 5000", "insert_events 1999"}));
  EXPECT_EQ(second->buckets[0].events_new, 12000);
  EXPECT_EQ(models::time_z(*second->buckets[0].resumed_at),
            models::time_z(Instant::from_unix_nanos(kSyncBase + 10 * kSecond)));
}

// Chunks are stored while the next is read: a refused one must still end the copy there, with
// the chunks before it whole in the destination and none after it sent.
TEST_F(SyncModelTest, ARefusedChunkEndsTheCopyWithTheOlderChunksStored) {
  const std::string id = "w-synced-from-laptop";
  ASSERT_TRUE(pass(ten(), nullptr).has_value());
  const std::vector<Event> source = ten() + event_run(kSyncBase + 10 * kSecond, 17000);
  int stored = 0;
  for (int refused : {1, 2, 3}) {
    SCOPED_TRACE(refused);
    fs::path src_path = dir_ / ("refused-" + std::to_string(refused) + ".db");
    datastore::Datastore src = store_with(src_path, bucket("w"), source);
    DatastoreAccess from(src);
    RecordingAccess to(*dest_access_);
    to.refuse_insert = refused;
    SourceSide side;
    side.origin_device_id = "dev-1";
    auto r = sync_buckets(from, to, side, SyncScope{});
    src.close();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("insert refused"), std::string::npos) << r.error();
    EXPECT_EQ(to.count("insert_events"), refused);
    EXPECT_EQ(to.count("delete_events"), 0);
    // The oldest new events: the first one if written by heartbeat, then the whole chunks of
    // 5000 before the refused one; each try resumes where the one before stopped.
    stored += to.count("heartbeat") + 5000 * (refused - 1);
    EXPECT_EQ(rows_in(*dest_, id), rows_of(ten() + event_run(kSyncBase + 10 * kSecond, stored)));
  }
  ASSERT_TRUE(pass(source, nullptr).has_value());
  EXPECT_EQ(rows_in(*dest_, id), rows_of(source));
}

TEST_F(SyncModelTest, CutCopiesLeftByAnEarlierVersionGetNoWholeCopyBeside) {
  const std::string id = "w-synced-from-laptop";
  ASSERT_TRUE(pass(ten(), nullptr).has_value());
  // An earlier version copied an event begun before its resume point cut there, and again cut
  // at the next one.
  const Event across = ev(kSyncBase + 5 * kSecond, 20 * kSecond, Json{{"across", 1}});
  const Event between = ev(kSyncBase + 11 * kSecond, kSecond, Json{{"i", 2000}});
  std::vector<Event> cut = {ev(kSyncBase + 10 * kSecond, 15 * kSecond, Json{{"across", 1}}),
                            between,
                            ev(kSyncBase + 12 * kSecond, 13 * kSecond, Json{{"across", 1}})};
  ASSERT_TRUE(dest_->call(datastore::request::InsertEvents{id, cut}).has_value());
  const std::vector<Event> later = {ev(kSyncBase + 13 * kSecond, kSecond, Json{{"i", 2001}})};
  const std::vector<Event> source = ten() + std::vector<Event>{across, between} + later;

  auto second = pass(source, nullptr);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(rows_in(*dest_, id), rows_of(ten() + cut + later));
  RecordingAccess* calls = nullptr;
  ASSERT_TRUE(pass(source, &calls).has_value());
  EXPECT_EQ(calls->writes, 0) << ::testing::PrintToString(calls->calls);
}

}  // namespace
}  // namespace qx::sync::engine

/*
 * Checks heartbeat(), which extends the last event by a new one when their data are equal and the
 * new one starts within the window from the last start to the last end plus the pulse time. A
 * table covers both outcomes: a merge must log nothing, and a refusal must return an empty result
 * and log exactly one debug message with its reason. The remaining tests look at the id and data
 * of a merged event, at logging when debug is off, and at values on the edges of the time range.
 */
#include "transform/heartbeat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/log.h"
#include "tests/transform/event_helpers.h"

namespace qx::transform {
namespace {

using models::Event;
using models::Json;
using testing::describe;
using testing::ev;
using testing::ev_ns;
using testing::kSec;

constexpr std::string_view kHeartbeatTarget = "qx_transform::heartbeat";
// The refusal texts are compared in full, so a change of wording in heartbeat() has to be repeated
// here.
constexpr char kDifferent[] = "Can't merge, data is different";
constexpr char kBefore[] = "Can't merge, last event timestamp is after heartbeat timestamp";
constexpr char kAfter[] = "Can't merge, heartbeat timestamp is after last event endtime";
constexpr char kNegative[] =
    "Merging heartbeats would result in a negative duration, refusing to merge!";

struct HeartbeatCase {
  const char* name;
  Event last;
  Event beat;
  double pulsetime;
  // Exactly one of this and refusal is set. A null here selects the refusal branch, which builds a
  // std::string from refusal and so needs it to be non-null.
  const char* merged;   // describe() of the merged event, or nullptr when refused
  const char* refusal;  // the debug message of a refusal
};

TEST(Heartbeat, MergesOrRefusesByWindowDataAndDuration) {
  const Json a = {{"app", "x"}};
  // The window end is rounded to whole nanoseconds: a pulse of 0.0000000025 s is 2.5 ns and
  // becomes 3 ns, so a start 3 ns after the end merges and one 4 ns after it does not. In the last
  // case the ends are 8 s and 7 s; the later one still lies 2 s before the start at 10 s, hence
  // the negative duration.
  const std::vector<HeartbeatCase> cases = {
      {"same timestamp", ev(0, 10, a), ev(0, 0, a), 5, "0s+10s {\"app\":\"x\"}", nullptr},
      {"inside the event", ev(0, 10, a), ev(4, 2, a), 5, "0s+10s {\"app\":\"x\"}", nullptr},
      {"exactly at end + pulse", ev(0, 10, a), ev(15, 2, a), 5, "0s+17s {\"app\":\"x\"}", nullptr},
      {"1 ns after end + pulse", ev(0, 10, a), ev_ns(15 * kSec + 1, 0, a), 5, nullptr, kAfter},
      {"1 ns before last start", ev(10, 10, a), ev_ns(10 * kSec - 1, 5 * kSec, a), 5, nullptr,
       kBefore},
      {"different data", ev(0, 10, a), ev(1, 1, {{"app", "y"}}), 5, nullptr, kDifferent},
      {"integer 1 against double 1.0", ev(0, 10, {{"a", 1}}), ev(1, 1, {{"a", 1.0}}), 5, nullptr,
       kDifferent},
      {"pulse 0, inside", ev(0, 10, a), ev(5, 1, a), 0, "0s+10s {\"app\":\"x\"}", nullptr},
      {"pulse 0, at the end", ev(0, 10, a), ev(10, 1, a), 0, "0s+11s {\"app\":\"x\"}", nullptr},
      {"pulse 0, 1 ns after the end", ev(0, 10, a), ev_ns(10 * kSec + 1, 0, a), 0, nullptr, kAfter},
      {"NaN pulse is 0", ev(0, 10, a), ev_ns(10 * kSec + 1, 0, a),
       std::numeric_limits<double>::quiet_NaN(), nullptr, kAfter},
      {"NaN pulse merges at the end", ev(0, 10, a), ev(10, 0, a),
       std::numeric_limits<double>::quiet_NaN(), "0s+10s {\"app\":\"x\"}", nullptr},
      {"huge pulse", ev(0, 10, a), ev(100'000'000, 1, a), 1e300, "0s+100000001s {\"app\":\"x\"}",
       nullptr},
      {"infinite pulse", ev(0, 10, a), ev(100'000'000, 1, a),
       std::numeric_limits<double>::infinity(), "0s+100000001s {\"app\":\"x\"}", nullptr},
      {"huge negative pulse", ev(0, 10, a), ev(0, 1, a), -1e300, nullptr, kAfter},
      {"negative pulse moves the window end back", ev(0, 10, a), ev(7, 1, a), -3,
       "0s+10s {\"app\":\"x\"}", nullptr},
      {"negative pulse, 1 s too late", ev(0, 10, a), ev(8, 1, a), -3, nullptr, kAfter},
      {"pulse rounded half away from zero (3 ns)", ev(0, 10, a), ev_ns(10 * kSec + 3, 0, a),
       0.0000000025, "0s+10.000000003s {\"app\":\"x\"}", nullptr},
      {"pulse rounded half away from zero (4 ns refused)", ev(0, 10, a), ev_ns(10 * kSec + 4, 0, a),
       0.0000000025, nullptr, kAfter},
      {"both negative, heartbeat ends before last start", ev(10, -2, a), ev(10, -3, a), 5, nullptr,
       kNegative},
  };
  for (const HeartbeatCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so that the exact comparison below sees only this call's
    // messages.
    log::Capture capture;
    auto merged = heartbeat(c.last, c.beat, c.pulsetime);
    auto messages = capture.messages(kHeartbeatTarget, log::Level::kDebug);
    if (c.merged) {
      ASSERT_TRUE(merged.has_value());
      EXPECT_EQ(describe(*merged), c.merged);
      EXPECT_TRUE(messages.empty());
    } else {
      EXPECT_FALSE(merged.has_value());
      EXPECT_EQ(messages, std::vector<std::string>{c.refusal});
    }
  }
}

TEST(Heartbeat, MergedEventHasNoIdAndTheLastEventsData) {
  // Equal data by kind-strict equality, but the merged data is the last event's own copy.
  Event last = ev(0, 10, {{"title", "t"}, {"n", 1}}, 7);
  // Starts at 12 s, within the window that ends at 10 s + 5 s, and ends at 15 s, so the merged
  // event lasts 15 s. The keys are given in the other order, which does not make the data
  // different.
  Event beat = ev(12, 3, {{"n", 1}, {"title", "t"}}, 8);
  auto merged = heartbeat(last, beat, 5);
  ASSERT_TRUE(merged.has_value());
  // Both inputs have an id, so this shows that neither of them is carried over.
  EXPECT_FALSE(merged->id.has_value());
  EXPECT_EQ(describe(*merged), "0s+15s {\"n\":1,\"title\":\"t\"}");
}

TEST(Heartbeat, NoDebugRecordsWhenDebugIsOff) {
  log::Capture capture;
  const log::Level saved = log::level();
  log::set_level(log::Level::kInfo);
  // The data differ, so this call is refused and would log a debug message at the debug level.
  auto merged = heartbeat(ev(0, 10, {{"a", 1}}), ev(1, 1, {{"a", 2}}), 5);
  // The level outlives this test, so it is put back before anything is checked.
  log::set_level(saved);
  EXPECT_FALSE(merged.has_value());
  EXPECT_TRUE(capture.records().empty());
}

TEST(Heartbeat, RangeEdgesSaturateInsteadOfOverflowing) {
  const Json a = {{"a", 1}};
  // A last event that already reaches the end of the instant range, with the largest pulse.
  Event last;
  last.timestamp = models::Instant::max() - models::Span::from_seconds(10);
  last.duration = models::Span::max();
  last.data = a;
  // Copied to get equal data; with other data the merge would be refused before the range
  // mattered.
  Event beat = last;
  beat.timestamp = models::Instant::max();
  beat.duration = models::Span::max();
  auto merged = heartbeat(last, beat, 1e300);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->timestamp, last.timestamp);
  // The merged end stops at the last instant, and the start lies 10 s before it, so 10 s is all
  // that remains of the largest duration.
  EXPECT_EQ(merged->duration, models::Span::from_seconds(10));

  // The most negative duration and pulse at the start of the range: the end and the window
  // end both stop at the first instant.
  Event early;
  early.timestamp = models::Instant::min();
  early.duration = models::Span::min();
  early.data = a;
  // The same event serves as last and as heartbeat. Its start equals both the last start and the
  // window end, and both limits are inclusive, so it merges; the end equals the start, and a zero
  // duration is not refused as negative.
  auto at_start = heartbeat(early, early, -1e300);
  ASSERT_TRUE(at_start.has_value());
  EXPECT_EQ(at_start->timestamp, models::Instant::min());
  EXPECT_TRUE(at_start->duration.is_zero());
}

}  // namespace
}  // namespace qx::transform

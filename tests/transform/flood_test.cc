/*
 * Checks flood(), which closes short gaps between events, merges neighbours with equal data and
 * cuts overlaps between different ones. A table gives exact results and warnings for chosen cases.
 * Random lists are then compared with plain_flood, a direct version of the same rules that first
 * adjusts neighbouring pairs and then builds a list without overlaps. Further tests check
 * properties of the result that hold whatever the input, the scope of the warnings and the
 * behaviour at the ends of the time range. Random seeds are fixed, so a failing list comes up
 * again on the next run.
 */
#include "transform/flood.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/log.h"
#include "tests/transform/event_helpers.h"

namespace qx::transform {
namespace {

using models::Event;
using models::Json;
using models::Span;
using testing::describe;
using testing::ev;
using testing::ev_ns;
using testing::kSec;

// The capture is filtered by this target, so it has to equal the one flood() logs under; otherwise
// the cases that expect warnings would see none.
constexpr std::string_view kFloodTarget = "qx_transform::flood";
constexpr int64_t kMs = 1'000'000;

// The gap is passed as its printed duration, such as "-PT7S" for an event that starts 7 s before
// the previous one ends.
std::string safe_warning(const std::string& gap) {
  return "Gap was of negative duration (" + gap +
         "s), but could be safely merged. This warning will only show once per batch.";
}
std::string unsafe_warning(const std::string& gap) {
  return "Gap was of negative duration and could NOT be safely merged (" + gap +
         "s). This warning will only show once per batch.";
}

const Json kA = {{"app", "a"}};
const Json kB = {{"app", "b"}};
const Json kW = {{"app", "w"}};
const Json kX = {{"app", "x"}};
const Json kY = {{"app", "y"}};

struct FloodCase {
  const char* name;
  std::vector<Event> input;
  int64_t pulse_s;
  std::vector<std::string> expected;
  // Compared in full and in order, so an empty list demands that no warning is logged.
  std::vector<std::string> warnings;
};

TEST(Flood, ClosesGapsMergesAndSplitsNeighbours) {
  // In the midpoint case the first event ends at 10 s and the second starts at 9.95 s. Half of the
  // -0.05 s gap is -0.025 s, so they meet at 9.975 s, and the second keeps its end at 20 s and
  // lasts 10.025 s.
  const std::vector<FloodCase> cases = {
      {"empty", {}, 5, {}, {}},
      {"one empty event", {ev(0, 0, kA)}, 5, {}, {}},
      {"one event", {ev(0, 10, kA, 1)}, 5, {"#1 0s+10s {\"app\":\"a\"}"}, {}},
      {"gaps of -0.2 s with different data warn once",
       {ev(0, 10, kA), ev_ns(9800 * kMs, 10200 * kMs, kB), ev_ns(19800 * kMs, 10200 * kMs, kA)},
       5,
       {"0s+9.8s {\"app\":\"a\"}", "9.8s+10s {\"app\":\"b\"}", "19.8s+10.2s {\"app\":\"a\"}"},
       {unsafe_warning("-PT0.2S")}},
      {"gap of exactly -0.1 s is kept without warning",
       {ev(0, 10, kA), ev_ns(9900 * kMs, 5 * kSec, kB)},
       5,
       {"0s+9.9s {\"app\":\"a\"}", "9.9s+5s {\"app\":\"b\"}"},
       {}},
      {"gap of -0.05 s is split at the midpoint",
       {ev(0, 10, kA), ev_ns(9950 * kMs, 10050 * kMs, kB)},
       5,
       {"0s+9.975s {\"app\":\"a\"}", "9.975s+10.025s {\"app\":\"b\"}"},
       {}},
      {"equal data, gap of exactly the pulse time",
       {ev(0, 10, kA, 1), ev(15, 5, kA, 2)},
       5,
       {"#1 0s+20s {\"app\":\"a\"}"},
       {}},
      {"equal data, gap 1 ns over the pulse time",
       {ev(0, 10, kA, 1), ev_ns(15 * kSec + 1, 5 * kSec, kA, 2)},
       5,
       {"#1 0s+10s {\"app\":\"a\"}", "#2 15.000000001s+5s {\"app\":\"a\"}"},
       {}},
      {"the longer event absorbs its neighbour",
       {ev(0, 2, kA, 1), ev(3, 10, kA, 2)},
       5,
       {"#2 0s+13s {\"app\":\"a\"}"},
       {}},
      {"equal durations: the earlier event absorbs",
       {ev(0, 5, kA, 1), ev(6, 5, kA, 2)},
       5,
       {"#1 0s+11s {\"app\":\"a\"}"},
       {}},
      {"overlap with equal data is merged whatever its size",
       {ev(0, 10, kA, 1), ev(3, 20, kA, 2)},
       5,
       {"#1 0s+23s {\"app\":\"a\"}"},
       {safe_warning("-PT7S")}},
      {"equal timestamps: the shorter event comes first",
       {ev(0, 10, kA, 1), ev(0, 3, kA, 2)},
       5,
       {"#2 0s+10s {\"app\":\"a\"}"},
       {safe_warning("-PT3S")}},
      {"nested equal event, then a different one inside",
       {ev(0, 10, kA), ev(5, 1, kA), ev(7, 1, kB)},
       5,
       {"0s+7s {\"app\":\"a\"}", "7s+1s {\"app\":\"b\"}"},
       {safe_warning("-PT5S"), unsafe_warning("-PT3S")}},
      {"different data meet at the midpoint",
       {ev(12, 8, kB), ev(0, 10, kA)},
       5,
       {"0s+11s {\"app\":\"a\"}", "11s+9s {\"app\":\"b\"}"},
       {}},
      {"different data beyond the pulse time stay apart",
       {ev(0, 10, kA), ev(16, 1, kB)},
       5,
       {"0s+10s {\"app\":\"a\"}", "16s+1s {\"app\":\"b\"}"},
       {}},
      {"odd gap: half rounded down",
       {ev(0, 10, kA), ev_ns(10 * kSec + 3, kSec, kB)},
       5,
       {"0s+10.000000001s {\"app\":\"a\"}", "10.000000001s+1.000000002s {\"app\":\"b\"}"},
       {}},
      {"odd negative gap: half rounded towards minus infinity",
       {ev(0, 10, kA), ev_ns(10 * kSec - 3, kSec, kB)},
       5,
       {"0s+9.999999998s {\"app\":\"a\"}", "9.999999998s+0.999999999s {\"app\":\"b\"}"},
       {}},
      {"pulse 0 still splits small overlaps",
       {ev(0, 10, kA), ev_ns(9950 * kMs, kSec, kB)},
       0,
       {"0s+9.975s {\"app\":\"a\"}", "9.975s+0.975s {\"app\":\"b\"}"},
       {}},
      {"a cut that empties an event removes it",
       {ev(0, 10, kW), ev_ns(9980 * kMs, 500 * kMs, kX), ev_ns(9990 * kMs, 10 * kMs, kY)},
       5,
       {"0s+9.99s {\"app\":\"w\"}", "9.99s+0.01s {\"app\":\"y\"}"},
       {unsafe_warning("-PT0.49S")}},
  };
  for (const FloodCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop and before the call, so that each case sees its own warnings and no
    // others.
    log::Capture capture;
    auto result = flood(c.input, Span::from_seconds(c.pulse_s));
    EXPECT_EQ(describe(result), c.expected);
    EXPECT_EQ(capture.messages(kFloodTarget, log::Level::kWarn), c.warnings);
  }
}

TEST(Flood, WarningFlagsBelongToOneCall) {
  log::Capture capture;
  // The second event starts at 9.5 s, 0.5 s before the first ends, and has the same data, so one
  // call logs one safe warning. Two calls must log two, which fails if the once-per-batch flag
  // outlives a call.
  const std::vector<Event> input = {ev(0, 10, kA), ev_ns(9500 * kMs, 5 * kSec, kA)};
  flood(input, Span::from_seconds(5));
  flood(input, Span::from_seconds(5));
  EXPECT_EQ(capture.messages(kFloodTarget, log::Level::kWarn),
            (std::vector<std::string>{safe_warning("-PT0.5S"), safe_warning("-PT0.5S")}));
}

// The two passes written plainly: a full stable sort, every data comparison made afresh and the
// result built in a list of its own.
std::vector<Event> plain_flood(std::vector<Event> events, Span pulsetime) {
  // At equal starts the shorter event comes first. Events equal in both keep their input order,
  // which matters because it decides whose id survives a merge.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return a.timestamp != b.timestamp ? a.timestamp < b.timestamp : a.duration < b.duration;
  });
  for (size_t i = 1; i < events.size(); ++i) {
    Event& prev = events[i - 1];
    Event& cur = events[i];
    const models::Instant prev_end = prev.endtime();
    const Span gap = cur.timestamp - prev_end;
    const bool same = models::json_equal(prev.data, cur.data);
    // Overlapping equal events become their union, held by the earlier one. The later one is left
    // empty at the union's end, because the next round takes it as prev and must measure its gap
    // from there.
    if (gap.is_negative() && same) {
      const auto start = std::min(prev.timestamp, cur.timestamp);
      const auto end = std::max(prev_end, cur.endtime());
      prev.timestamp = start;
      prev.duration = end - start;
      cur.timestamp = end;
      cur.duration = Span::zero();
    } else if (gap <= Span::from_millis(-100) || gap > pulsetime) {
    } else if (same) {
      const auto cur_end = cur.endtime();
      // The longer event survives with its id, and a tie goes to the earlier one. With 0 s+2 s and
      // 3 s+10 s the second takes over and becomes 0 s+13 s. The loser gets a zero duration and is
      // dropped in the second pass, so indices stay valid during this loop.
      if (prev.duration >= cur.duration) {
        prev.duration = cur_end - prev.timestamp;
        cur.timestamp = cur_end;
        cur.duration = Span::zero();
      } else {
        cur.timestamp = prev.timestamp;
        cur.duration = cur_end - prev.timestamp;
        prev.duration = Span::zero();
      }
    } else {
      // The gap is above -100 ms and at most the pulse time here, and the random tests use pulses
      // of at most 2 s, so the count of nanoseconds is small.
      const int64_t gap_ns = *gap.total_nanos();
      // C++ division rounds towards zero, so negative gaps need their own form to round down: for
      // -3 ns it gives -((3 + 1) / 2) = -2, where -3 / 2 would give -1.
      const int64_t half = gap_ns >= 0 ? gap_ns / 2 : -((-gap_ns + 1) / 2);
      const auto midpoint = prev_end + Span::from_nanos(half);
      const auto cur_end = cur.endtime();
      prev.duration = midpoint - prev.timestamp;
      cur.timestamp = midpoint;
      cur.duration = cur_end - midpoint;
    }
  }
  std::vector<Event> result;
  for (Event& cur : events) {
    // Removes the events emptied by the first pass, and also input events whose duration was zero
    // or negative from the start.
    if (cur.duration <= Span::zero()) continue;
    // Repeats only after a pop, when cur has to be compared with the event before the one removed.
    // Each round either ends the loop or shortens the result, so it always finishes.
    while (true) {
      if (result.empty()) {
        result.push_back(cur);
        break;
      }
      Event& last = result.back();
      const auto last_end = last.endtime();
      const bool same = models::json_equal(last.data, cur.data);
      // Events that merely touch stay separate if their data differ; touching events with equal
      // data go on to be joined below.
      if (last_end < cur.timestamp || (last_end == cur.timestamp && !same)) {
        result.push_back(cur);
        break;
      }
      if (same) {
        // Taking the later end keeps a nested event from shortening the one around it.
        last.duration = std::max(last_end, cur.endtime()) - last.timestamp;
        break;
      }
      // A different event cuts the last one at its own start, and whatever the last one had beyond
      // that is lost: 0 s+10 s followed by 7 s+1 s becomes 0 s+7 s and 7 s+1 s, with nothing from
      // 8 s to 10 s.
      last.duration = cur.timestamp - last.timestamp;
      if (last.duration > Span::zero()) {
        result.push_back(cur);
        break;
      }
      // The cut left nothing, because both start at the same time or cur starts earlier. In the
      // table's last case "x" and "y" both start at 9.99 s by now, so "x" goes and "y" is then
      // placed after "w".
      result.pop_back();
    }
  }
  return result;
}

std::vector<Event> random_events(std::mt19937& rng) {
  const Json datas[] = {kA, kB, kX};
  std::vector<Event> events;
  const int n = static_cast<int>(rng() % 12);
  // Gives 0 to 11 events, so the empty list is covered too.
  for (int k = 0; k < n; ++k) {
    // Steps of 50 ms so that gaps of exactly -0.1 s and the pulse time occur.
    const int64_t start = static_cast<int64_t>(rng() % 400) * 50 * kMs;
    // Ranges from -0.2 s to 3.75 s, so zero and negative durations occur as well.
    const int64_t duration = (static_cast<int64_t>(rng() % 80) - 4) * 50 * kMs;
    // The ids run from 0 to n - 1 and are given before any sorting, so each stays unique and can
    // serve as an index.
    events.push_back(ev_ns(start, duration, datas[rng() % 3], k));
  }
  // Also lists already in order and in reverse order, which skip the full sort.
  const int order = static_cast<int>(rng() % 3);
  // Compares starts only, so events with equal starts may still be out of order by duration even
  // in a list sorted this way.
  auto by_time = [](const Event& a, const Event& b) { return a.timestamp < b.timestamp; };
  if (order == 1) std::stable_sort(events.begin(), events.end(), by_time);
  if (order == 2) {
    std::stable_sort(events.begin(), events.end(), by_time);
    std::reverse(events.begin(), events.end());
  }
  return events;
}

TEST(Flood, MatchesThePlainTwoPasses) {
  log::Capture quiet;  // the warnings are checked above
  std::mt19937 rng(99);
  for (int round = 0; round < 5000; ++round) {
    auto input = random_events(rng);
    // One of 0, 0.5, 1, 1.5 or 2 s, all multiples of the 50 ms step, so gaps can equal the pulse
    // time exactly.
    const Span pulse = Span::from_nanos(static_cast<int64_t>(rng() % 5) * 500 * kMs);
    // Prints the whole input with a failure, since the round number alone would say little about
    // it.
    SCOPED_TRACE(::testing::PrintToString(describe(input)));
    ASSERT_EQ(describe(flood(input, pulse)), describe(plain_flood(input, pulse)));
  }
}

// On random lists the result is ordered, free of overlaps and of empty events, and each input
// event appears at most once.
TEST(Flood, RandomListsGiveOrderedDisjointEvents) {
  log::Capture quiet;  // the warnings are not checked here
  std::mt19937 rng(20240501);
  for (int round = 0; round < 2000; ++round) {
    auto input = random_events(rng);
    const int n = static_cast<int>(input.size());
    const Span pulse = Span::from_nanos(static_cast<int64_t>(rng() % 5) * 500 * kMs);
    auto result = flood(input, pulse);
    SCOPED_TRACE(::testing::PrintToString(describe(input)));
    std::vector<bool> seen(n, false);
    for (size_t k = 0; k < result.size(); ++k) {
      EXPECT_GT(result[k].duration, Span::zero());
      // Has to stop the test when the id is missing, because the next lines dereference it as an
      // index.
      ASSERT_TRUE(result[k].id.has_value());
      EXPECT_FALSE(seen[*result[k].id]);
      seen[*result[k].id] = true;
      if (k > 0) {
        // Equality is allowed, since different events may touch.
        EXPECT_LE(result[k - 1].endtime(), result[k].timestamp);
      }
    }
  }
}

TEST(Flood, HugeSpansSaturate) {
  // Events at the ends of the instant range with the largest pulse: defined, no overflow.
  Event first;
  first.timestamp = models::Instant::min();
  first.duration = Span::max();
  first.data = kA;
  Event second = first;
  second.timestamp = models::Instant::max();
  second.data = kB;
  auto result = flood({first, second}, Span::max());
  // The first event's end saturates at the last instant, where the second one starts: the
  // second is left empty.
  ASSERT_EQ(result.size(), 1u);
  // Only the first event starts at the first instant, so this also tells which of the two
  // survived.
  EXPECT_EQ(result[0].timestamp, models::Instant::min());
}

}  // namespace
}  // namespace qx::transform

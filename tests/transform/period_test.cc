/*
 * Checks filter_period_intersect, which cuts events to the parts covered by filter periods, and
 * period_union, which joins the periods of two lists. Tables fix the edge cases as describe
 * strings. Random lists on whole seconds are then compared with independent models: single_sweep
 * for events that do not overlap each other, a count of covered seconds for arbitrary events, and
 * a sort-and-join pass for the union. The generators have constant seeds, so a failing round can
 * be repeated.
 */
#include "transform/period.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>

#include "tests/transform/event_helpers.h"

namespace qx::transform {
namespace {

using models::Event;
using models::Instant;
using models::Json;
using testing::describe;
using testing::ev;
using testing::kSec;
using testing::second_of;

// Given to the table events so that the strings show that an intersection keeps an event's data
// while a union drops it.
const Json kAppA = {{"app", "a"}};

// One row for both tables. In the union table, events and filters are the first and the second
// list.
struct PeriodCase {
  const char* name;
  std::vector<Event> events;
  std::vector<Event> filters;
  std::vector<std::string> expected;
};

// In the first row the event runs from 0 to 20 and the filters from 0 to 10 and 5 to 15. The
// second filter adds only 10 to 15, because 5 to 10 was already emitted. Touching ends do not
// overlap, yet an empty event on a filter's edge is kept.
TEST(FilterPeriodIntersect, CutsEventsToFilterPeriods) {
  const std::vector<PeriodCase> cases = {
      {"overlapping filters emit each part once",
       {ev(0, 20, kAppA, 1)},
       {ev(0, 10), ev(5, 10)},
       {"#1 0s+10s {\"app\":\"a\"}", "#1 10s+5s {\"app\":\"a\"}"}},
      {"an event ending at a filter's start", {ev(0, 10, kAppA)}, {ev(10, 5)}, {}},
      {"an event starting at a filter's end", {ev(10, 10, kAppA)}, {ev(0, 10)}, {}},
      {"zero-duration event inside", {ev(5, 0, kAppA)}, {ev(0, 10)}, {"5s+0s {\"app\":\"a\"}"}},
      {"zero-duration event at the start",
       {ev(0, 0, kAppA)},
       {ev(0, 10)},
       {"0s+0s {\"app\":\"a\"}"}},
      {"zero-duration event at the end",
       {ev(10, 0, kAppA)},
       {ev(0, 10)},
       {"10s+0s {\"app\":\"a\"}"}},
      {"event across several filters",
       {ev(0, 100, kAppA, 3)},
       {ev(90, 20), ev(10, 10), ev(40, 5)},
       {"#3 10s+10s {\"app\":\"a\"}", "#3 40s+5s {\"app\":\"a\"}", "#3 90s+10s {\"app\":\"a\"}"}},
      {"a long filter and events in timestamp order",
       {ev(50, 10, kAppA, 2), ev(5, 10, kAppA, 1), ev(95, 10, kAppA, 3)},
       {ev(0, 100)},
       {"#1 5s+10s {\"app\":\"a\"}", "#2 50s+10s {\"app\":\"a\"}", "#3 95s+5s {\"app\":\"a\"}"}},
      {"overlapping events are all cut",
       {ev(0, 100, kAppA, 1), ev(2, 2, kAppA, 2)},
       {ev(0, 5), ev(50, 10)},
       {"#1 0s+5s {\"app\":\"a\"}", "#1 50s+10s {\"app\":\"a\"}", "#2 2s+2s {\"app\":\"a\"}"}},
      {"no filters", {ev(0, 10, kAppA)}, {}, {}},
      {"no events", {}, {ev(0, 10)}, {}},
  };
  for (const PeriodCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(filter_period_intersect(c.events, c.filters)), c.expected);
  }
}

// The sweep written step by step as the single merge over both sorted lists, for comparison on
// lists whose events do not overlap each other (where a single sweep is exact).
std::vector<Event> single_sweep(std::vector<Event> events, std::vector<Event> filters) {
  auto by_time = [](const Event& a, const Event& b) { return a.timestamp < b.timestamp; };
  std::stable_sort(events.begin(), events.end(), by_time);
  std::stable_sort(filters.begin(), filters.end(), by_time);
  std::vector<Event> out;
  size_t i = 0, j = 0;
  // End of the last piece cut from events[i], unset while that event is uncut. It raises the
  // event's start so that overlapping filters cannot emit a stretch twice.
  std::optional<Instant> cursor;
  while (i < events.size() && j < filters.size()) {
    const Instant s = cursor ? std::max(events[i].timestamp, *cursor) : events[i].timestamp;
    const Instant e = events[i].endtime();
    const Instant fs = filters[j].timestamp;
    const Instant fe = filters[j].endtime();
    std::optional<std::pair<Instant, Instant>> piece;
    // The filter starts at or after s. Event 0 to 20 with filter 5 to 15 gives 5 to 15; event 0 to
    // 10 with the same filter gives 5 to 10.
    if (s <= fs) {
      if (fe <= e) {
        piece.emplace(fs, fe);
      } else if (fs < e) {
        piece.emplace(fs, e);
      }
    }
    // The filter started before s and ends within the event. With the cursor at 10, event 0 to 20
    // and filter 5 to 15 give 10 to 15.
    if (!piece && s < fe && fe <= e) piece.emplace(s, fe);
    // The rest of the event lies inside the filter. This also keeps an empty event, such as 10 to
    // 10 at the end of filter 0 to 10, which the case above rejects because s < fe fails.
    if (!piece && fs <= s && e <= fe) piece.emplace(s, e);
    if (piece) {
      Event p = events[i];
      p.timestamp = piece->first;
      p.duration = piece->second - piece->first;
      out.push_back(p);
      // A filter reaching to e or past it stays for the next event. The cursor belongs to one
      // event and must be cleared with it.
      if (e <= fe) {
        ++i;
        cursor.reset();
      } else {
        ++j;
        cursor = piece->second;
      }
    } else if (e <= fs) {
      ++i;
      cursor.reset();
    } else {
      // The filter ends at or before s, so no later part of this event can meet it.
      ++j;
    }
  }
  return out;
}

// Random filters (overlapping, nested, empty) over events on a grid of whole seconds.
std::vector<Event> random_filters(std::mt19937& rng) {
  std::vector<Event> filters;
  const int m = static_cast<int>(rng() % 7);
  for (int k = 0; k < m; ++k) filters.push_back(ev(rng() % 30, rng() % 12));
  return filters;
}

TEST(FilterPeriodIntersect, MatchesASingleSweepOnDisjointEvents) {
  std::mt19937 rng(7);
  for (int round = 0; round < 5000; ++round) {
    std::vector<Event> events;
    int64_t t = rng() % 3;
    const int n = static_cast<int>(rng() % 7);
    for (int k = 0; k < n; ++k) {
      const int64_t d = rng() % 6;
      events.push_back(ev(t, d, {{"n", k}}, k));
      // Touching or apart; timestamps strictly increase, so that after sorting no empty event
      // stands inside the one before it.
      t += d + rng() % 4 + (d == 0 ? 1 : 0);
    }
    std::shuffle(events.begin(), events.end(), rng);
    auto filters = random_filters(rng);
    SCOPED_TRACE(::testing::PrintToString(describe(events)) + " / " +
                 ::testing::PrintToString(describe(filters)));
    ASSERT_EQ(describe(filter_period_intersect(events, filters)),
              describe(single_sweep(events, filters)));
  }
}

// For each event, the pieces lie inside it and inside one filter each, do not overlap each
// other, and cover exactly the seconds of the event that some filter covers.
TEST(FilterPeriodIntersect, CoversExactlyTheFilteredPartOfEveryEvent) {
  std::mt19937 rng(11);
  for (int round = 0; round < 5000; ++round) {
    std::vector<Event> events;
    const int n = static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) events.push_back(ev(rng() % 30, rng() % 12, {}, k));
    auto filters = random_filters(rng);
    SCOPED_TRACE(::testing::PrintToString(describe(events)) + " / " +
                 ::testing::PrintToString(describe(filters)));
    auto pieces = filter_period_intersect(events, filters);
    for (int k = 0; k < n; ++k) {
      // Second s stands for the stretch from s to s + 1. A set holds it once however many filters
      // cover it.
      std::set<int64_t> expected;
      for (int64_t s = second_of(events[k].timestamp); s < second_of(events[k].endtime()); ++s) {
        for (const Event& f : filters) {
          if (second_of(f.timestamp) <= s && s < second_of(f.endtime())) expected.insert(s);
        }
      }
      // A multiset keeps repeats. The first comparison below shows which seconds are covered, and
      // the size comparison then catches a second that lies in two pieces.
      std::multiset<int64_t> covered;
      for (const Event& p : pieces) {
        if (*p.id != k) continue;
        EXPECT_GE(p.timestamp, events[k].timestamp);
        EXPECT_LE(p.endtime(), events[k].endtime());
        // One single filter must contain the piece, so a piece running across two touching filters
        // fails here.
        EXPECT_TRUE(std::any_of(filters.begin(), filters.end(), [&](const Event& f) {
          return f.timestamp <= p.timestamp && p.endtime() <= f.endtime();
        }));
        for (int64_t s = second_of(p.timestamp); s < second_of(p.endtime()); ++s) covered.insert(s);
      }
      EXPECT_EQ(std::set<int64_t>(covered.begin(), covered.end()), expected);
      EXPECT_EQ(covered.size(), expected.size()) << "a second emitted twice";
    }
  }
}

TEST(FilterPeriodIntersect, RangeEdgesDoNotOverflow) {
  Event huge;
  huge.timestamp = Instant::min();
  huge.duration = models::Span::max();
  Event filter = huge;
  // The filter starts one second before Instant::max() with the longest span, so a plain start
  // plus length would leave the range. The expected piece is that last second, ending exactly at
  // Instant::max().
  filter.timestamp = Instant::max() - models::Span::from_seconds(1);
  auto pieces = filter_period_intersect({huge}, {filter});
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].timestamp, filter.timestamp);
  EXPECT_EQ(pieces[0].endtime(), Instant::max());
}

// In the third row 0 to 20, 5 to 8 and 18 to 22 join into 0 to 22 under id 2, the id of the
// earliest period. Periods that only touch join too.
TEST(PeriodUnion, UnitesTouchingAndOverlappingPeriods) {
  const std::vector<PeriodCase> cases = {
      {"touching", {ev(0, 10, kAppA, 1)}, {ev(10, 10, kAppA, 2)}, {"#1 0s+20s"}},
      {"gap of one second",
       {ev(0, 10, kAppA, 1)},
       {ev(11, 10, kAppA, 2)},
       {"#1 0s+10s", "#2 11s+10s"}},
      {"nested and out of order",
       {ev(30, 5, kAppA, 1), ev(0, 20, kAppA, 2)},
       {ev(5, 3, kAppA, 3), ev(18, 4, kAppA, 4)},
       {"#2 0s+22s", "#1 30s+5s"}},
      {"equal timestamps: the first list's id",
       {ev(0, 5, kAppA, 1)},
       {ev(0, 9, kAppA, 2)},
       {"#1 0s+9s"}},
      {"zero-duration event at an end",
       {ev(0, 10, kAppA, 1), ev(10, 0, kAppA, 2)},
       {},
       {"#1 0s+10s"}},
      {"both empty", {}, {}, {}},
  };
  for (const PeriodCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(period_union(c.events, c.filters)), c.expected);
  }
}

TEST(PeriodUnion, MatchesTheUnionOfSeconds) {
  std::mt19937 rng(3);
  for (int round = 0; round < 3000; ++round) {
    std::vector<Event> list1, list2;
    for (int k = 0, n = rng() % 6; k < n; ++k) list1.push_back(ev(rng() % 40, 1 + rng() % 8));
    for (int k = 0, n = rng() % 6; k < n; ++k) list2.push_back(ev(rng() % 40, 1 + rng() % 8));
    auto result = period_union(list1, list2);
    // Components of the closed intervals: seconds s where [s, s+1] lies in some event, joined
    // when they share an end point.
    std::vector<std::pair<int64_t, int64_t>> expected;
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (const auto* list : {&list1, &list2}) {
      for (const Event& e : *list)
        spans.emplace_back(second_of(e.timestamp), second_of(e.endtime()));
    }
    // Once sorted by start, a span can only join the last component, so one pass is enough.
    std::sort(spans.begin(), spans.end());
    for (auto [s, e] : spans) {
      // The >= joins spans that only touch. The max keeps the longer end when a span is nested:
      // after 0 to 20, span 5 to 8 leaves 20.
      if (!expected.empty() && expected.back().second >= s) {
        expected.back().second = std::max(expected.back().second, e);
      } else {
        expected.emplace_back(s, e);
      }
    }
    ASSERT_EQ(result.size(), expected.size());
    for (size_t k = 0; k < result.size(); ++k) {
      EXPECT_EQ(second_of(result[k].timestamp), expected[k].first);
      EXPECT_EQ(second_of(result[k].endtime()), expected[k].second);
      EXPECT_TRUE(result[k].data.empty());
    }
  }
}

}  // namespace
}  // namespace qx::transform

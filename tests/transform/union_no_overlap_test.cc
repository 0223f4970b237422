/*
 * Tests union_no_overlap, which merges two event lists so that the first list's events stay whole
 * and the second list fills only the time around them. A table holds results worked out by hand.
 * Two random tests follow: one compares with the simpler single_sweep, the other checks general
 * properties on lists that may overlap in any way. Seeds are fixed, and times are whole seconds so
 * that coverage can be counted second by second.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "tests/transform/event_helpers.h"
#include "transform/period.h"

namespace qx::transform {
namespace {

using models::Event;
using models::Instant;
using models::Json;
using testing::describe;
using testing::ev;
using testing::second_of;

const Json kA = {{"app", "a"}};
const Json kB = {{"app", "b"}};

// In expected, a piece cut from a second-list event has no # prefix because cutting clears the id;
// an event that passes whole keeps it.
struct UnionNoOverlapCase {
  const char* name;
  std::vector<Event> list1;
  std::vector<Event> list2;
  std::vector<std::string> expected;
};

TEST(UnionNoOverlap, FirstListTakesPrecedence) {
  // In the first case the second event spans 5s to 25s and the first 10s to 20s, which leaves
  // 5s+5s and 20s+5s. Among the empty second events, the one at 7s stays, while those at 12s and
  // 16s lie inside the first event and go.
  const std::vector<UnionNoOverlapCase> cases = {
      {"second event around the first",
       {ev(10, 10, kA, 1)},
       {ev(5, 20, kB, 2)},
       {"5s+5s {\"app\":\"b\"}", "#1 10s+10s {\"app\":\"a\"}", "20s+5s {\"app\":\"b\"}"}},
      {"second event inside the first is dropped",
       {ev(0, 10, kA, 1)},
       {ev(2, 3, kB, 2)},
       {"#1 0s+10s {\"app\":\"a\"}"}},
      {"ending at the first's start passes whole",
       {ev(10, 10, kA, 1)},
       {ev(5, 5, kB, 2)},
       {"#2 5s+5s {\"app\":\"b\"}", "#1 10s+10s {\"app\":\"a\"}"}},
      {"starting at the first's end passes whole",
       {ev(10, 10, kA, 1)},
       {ev(20, 5, kB, 2)},
       {"#1 10s+10s {\"app\":\"a\"}", "#2 20s+5s {\"app\":\"b\"}"}},
      {"one second event over two first events",
       {ev(10, 5, kA, 1), ev(20, 5, kA, 2)},
       {ev(0, 30, kB, 3)},
       {"0s+10s {\"app\":\"b\"}", "#1 10s+5s {\"app\":\"a\"}", "15s+5s {\"app\":\"b\"}",
        "#2 20s+5s {\"app\":\"a\"}", "25s+5s {\"app\":\"b\"}"}},
      {"empty second events before and inside a first event",
       {ev(10, 10, kA, 1)},
       {ev(5, 10, kB, 2), ev(7, 0, kB, 3), ev(12, 0, kB, 4), ev(16, 0, kB, 5)},
       {"5s+5s {\"app\":\"b\"}", "#3 7s+0s {\"app\":\"b\"}", "#1 10s+10s {\"app\":\"a\"}"}},
      {"second events overlapping each other are all cut",
       {ev(50, 10, kA, 1)},
       {ev(0, 100, kB, 2), ev(52, 6, kB, 3), ev(55, 10, kB, 4)},
       {"0s+50s {\"app\":\"b\"}", "#1 50s+10s {\"app\":\"a\"}", "60s+40s {\"app\":\"b\"}",
        "60s+5s {\"app\":\"b\"}"}},
      {"first list empty: the second sorted",
       {},
       {ev(5, 1, kB, 2), ev(1, 1, kB, 3)},
       {"#3 1s+1s {\"app\":\"b\"}", "#2 5s+1s {\"app\":\"b\"}"}},
      {"second list empty: the first sorted",
       {ev(5, 1, kA, 2), ev(1, 1, kA, 3)},
       {},
       {"#3 1s+1s {\"app\":\"a\"}", "#2 5s+1s {\"app\":\"a\"}"}},
  };
  for (const UnionNoOverlapCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(union_no_overlap(c.list1, c.list2)), c.expected);
  }
}

// The merge written as one sweep with a single current second-list event, for comparison on
// second lists whose events do not overlap each other.
std::vector<Event> single_sweep(std::vector<Event> list1, std::vector<Event> list2) {
  auto by_time = [](const Event& a, const Event& b) { return a.timestamp < b.timestamp; };
  std::stable_sort(list1.begin(), list1.end(), by_time);
  std::stable_sort(list2.begin(), list2.end(), by_time);
  std::vector<Event> out;
  size_t i = 0, j = 0;
  while (i < list1.size() && j < list2.size()) {
    // References, because e2 is trimmed in place and the next round goes on with what is left of
    // it.
    Event& e1 = list1[i];
    Event& e2 = list2[j];
    const Instant e1_end = e1.endtime();
    const Instant e2_end = e2.endtime();
    if (e2.timestamp < e1.timestamp) {
      if (e1.timestamp < e2_end) {
        // The part of e2 before e1 goes out now. With e1 at 10s+10s and e2 at 5s+20s, head is
        // 5s+5s and e2 becomes 10s+15s; the next round moves it on to 20s+5s.
        Event head = e2;
        head.id.reset();
        head.duration = e1.timestamp - e2.timestamp;
        out.push_back(head);
        // Empty events that start before e1 go out here, or the erasing loop further down could
        // drop them as covered.
        while (j + 1 < list2.size() && list2[j + 1].duration.is_zero() &&
               list2[j + 1].timestamp < e1.timestamp) {
          out.push_back(list2[j + 1]);
          // Erasing behind index j keeps the reference e2 valid.
          list2.erase(list2.begin() + static_cast<std::ptrdiff_t>(j) + 1);
        }
        e2.id.reset();
        // The duration must change before the timestamp, since it is worked out from the old
        // start.
        e2.duration = e2.duration - (e1.timestamp - e2.timestamp);
        e2.timestamp = e1.timestamp;
      } else {
        out.push_back(e2);
        ++j;
      }
    } else if (e2.timestamp >= e1_end) {
      out.push_back(e1);
      ++i;
    } else if (e2_end <= e1_end) {
      // e2 ends within e1, or exactly at its end, so nothing of it is left.
      ++j;
    } else {
      e2.id.reset();
      e2.timestamp = e1_end;
      e2.duration = e2_end - e1_end;
      // Empty events before e1's end are covered by it. If they stayed, they would go out later as
      // if they were free.
      while (j + 1 < list2.size() && list2[j + 1].duration.is_zero() &&
             list2[j + 1].timestamp < e1_end) {
        list2.erase(list2.begin() + static_cast<std::ptrdiff_t>(j) + 1);
      }
      out.push_back(e1);
      ++i;
    }
  }
  // One list is used up by now, so at most one of these loops has work.
  for (; i < list1.size(); ++i) out.push_back(list1[i]);
  for (; j < list2.size(); ++j) out.push_back(list2[j]);
  return out;
}

// Gives 0 to max_count - 1 events that start at 0s to 39s and last 0 to 9 seconds, so overlaps,
// ties and empty events can all occur. The id is repeated as n in the data, which survives a cut.
std::vector<Event> random_list(std::mt19937& rng, int max_count, int64_t id_base) {
  std::vector<Event> list;
  for (int k = 0, n = rng() % max_count; k < n; ++k) {
    list.push_back(ev(rng() % 40, rng() % 10, {{"n", id_base + k}}, id_base + k));
  }
  return list;
}

TEST(UnionNoOverlap, MatchesASingleSweepOnDisjointSecondLists) {
  std::mt19937 rng(5);
  for (int round = 0; round < 5000; ++round) {
    auto list1 = random_list(rng, 5, 0);
    std::vector<Event> list2;
    // Each event starts 0 to 2 seconds after the end of the one before, so none overlap, but
    // touching and empty ones occur.
    int64_t t = rng() % 4;
    for (int k = 0, n = rng() % 7; k < n; ++k) {
      const int64_t d = rng() % 3 == 0 ? 0 : rng() % 8;
      list2.push_back(ev(t, d, {{"n", 100 + k}}, 100 + k));
      t += d + rng() % 3;
    }
    std::shuffle(list2.begin(), list2.end(), rng);
    SCOPED_TRACE(::testing::PrintToString(describe(list1)) + " / " +
                 ::testing::PrintToString(describe(list2)));
    ASSERT_EQ(describe(union_no_overlap(list1, list2)), describe(single_sweep(list1, list2)));
  }
}

// On any lists: the first list's events all pass whole, no piece of the second list overlaps
// one of them, and together they cover exactly the seconds of both lists.
TEST(UnionNoOverlap, KeepsTheFirstListAndTheRestOfTheSecond) {
  std::mt19937 rng(9);
  for (int round = 0; round < 5000; ++round) {
    auto list1 = random_list(rng, 5, 0);
    auto list2 = random_list(rng, 7, 100);
    SCOPED_TRACE(::testing::PrintToString(describe(list1)) + " / " +
                 ::testing::PrintToString(describe(list2)));
    auto result = union_no_overlap(list1, list2);
    std::set<int64_t> expected, covered;
    for (const auto* list : {&list1, &list2}) {
      for (const Event& e : *list) {
        // The end is excluded: 0s+2s adds seconds 0 and 1, and an empty event adds none.
        for (auto s = second_of(e.timestamp); s < second_of(e.endtime()); ++s) expected.insert(s);
      }
    }
    size_t whole_first = 0;
    for (const Event& r : result) {
      for (auto s = second_of(r.timestamp); s < second_of(r.endtime()); ++s) covered.insert(s);
      // Values of n from 100 up belong to the second list.
      if (r.data["n"].get<int64_t>() < 100) {
        ++whole_first;
        continue;
      }
      for (const Event& e1 : list1) {
        // Pieces that only touch e1 pass, but an empty piece strictly inside it counts as an
        // overlap.
        EXPECT_FALSE(r.timestamp < e1.endtime() && e1.timestamp < r.endtime())
            << describe(r) << " overlaps " << describe(e1);
      }
    }
    EXPECT_EQ(whole_first, list1.size());
    EXPECT_EQ(covered, expected);
  }
}

}  // namespace
}  // namespace qx::transform

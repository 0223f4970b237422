/*
 * Checks that one sort orders events by start time ascending and the other by duration descending,
 * and that events with equal keys keep their input order. The lists give each event its own id,
 * and the tests compare the text from describe, so the id prefix shows which of two tied events
 * came first.
 */
#include "transform/sort.h"

#include <gtest/gtest.h>

#include "tests/transform/event_helpers.h"

namespace qx::transform {
namespace {

using testing::describe;
using testing::ev;
using testing::ev_ns;

TEST(Sort, ByTimestampIsStable) {
  // Events 2 and 5 both start at 2s, and 1 and 3 both at 5s. Each pair must keep its input order
  // although the durations differ, and the event one nanosecond before zero must come first.
  auto sorted = sort_by_timestamp(
      {ev(5, 1, {}, 1), ev(2, 9, {}, 2), ev(5, 0, {}, 3), ev_ns(-1, 4, {}, 4), ev(2, 1, {}, 5)});
  EXPECT_EQ(describe(sorted), (std::vector<std::string>{"#4 -0.000000001s+0.000000004s", "#2 2s+9s",
                                                        "#5 2s+1s", "#1 5s+1s", "#3 5s+0s"}));
}

TEST(Sort, ByDurationLongestFirstIsStable) {
  // The ties are 2 and 4 at 3s and 1 and 5 at 1s; the negative duration counts as the shortest and
  // goes last.
  auto sorted = sort_by_duration(
      {ev(0, 1, {}, 1), ev(1, 3, {}, 2), ev(2, -2, {}, 3), ev(3, 3, {}, 4), ev(4, 1, {}, 5)});
  EXPECT_EQ(describe(sorted), (std::vector<std::string>{"#2 1s+3s", "#4 3s+3s", "#1 0s+1s",
                                                        "#5 4s+1s", "#3 2s+-2s"}));
}

// Lists already in order or in reverse order take a linear path; ties must stay in input order.
TEST(Sort, OrderedAndReversedListsStayStable) {
  EXPECT_EQ(describe(sort_by_timestamp({ev(5, 1, {}, 1), ev(5, 2, {}, 2), ev(2, 1, {}, 3),
                                        ev(2, 2, {}, 4), ev(0, 1, {}, 5)})),
            (std::vector<std::string>{"#5 0s+1s", "#3 2s+1s", "#4 2s+2s", "#1 5s+1s", "#2 5s+2s"}));
  EXPECT_EQ(describe(sort_by_timestamp({ev(0, 1, {}, 1), ev(0, 2, {}, 2), ev(3, 1, {}, 3)})),
            (std::vector<std::string>{"#1 0s+1s", "#2 0s+2s", "#3 3s+1s"}));
  EXPECT_EQ(describe(sort_by_duration({ev(0, 1, {}, 1), ev(1, 1, {}, 2), ev(2, 3, {}, 3)})),
            (std::vector<std::string>{"#3 2s+3s", "#1 0s+1s", "#2 1s+1s"}));
  EXPECT_EQ(describe(sort_by_duration({ev(0, 3, {}, 1), ev(1, 1, {}, 2), ev(2, 1, {}, 3)})),
            (std::vector<std::string>{"#1 0s+3s", "#2 1s+1s", "#3 2s+1s"}));
}

TEST(Sort, EmptyLists) {
  EXPECT_TRUE(sort_by_timestamp({}).empty());
  EXPECT_TRUE(sort_by_duration({}).empty());
}

}  // namespace
}  // namespace qx::transform

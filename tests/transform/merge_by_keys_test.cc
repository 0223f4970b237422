/*
 * Checks merge_events_by_keys, which groups events by their values under the given keys and
 * returns one event per group. Each group takes start and data from its first event and the sum of
 * all its durations. The table compares results as describe() text, which also shows that values
 * of different kinds stay apart and that ids are not kept. A last test covers sums too large for a
 * span.
 */
#include "transform/merge_by_keys.h"

#include <gtest/gtest.h>

#include "tests/transform/event_helpers.h"

namespace qx::transform {
namespace {

using models::Event;
using models::Json;
using testing::describe;
using testing::ev;

struct MergeByKeysCase {
  const char* name;
  std::vector<Event> events;
  // An event must have all of these keys to be counted. In the two-key case the fourth event lacks
  // "b", so its 1 s appears in no group.
  std::vector<std::string> keys;
  std::vector<std::string> expected;
};

TEST(MergeEventsByKeys, SumsDurationsPerCombinationInOrderOfFirstAppearance) {
  // Groups stand in order of first appearance, not of time: "x" is first seen at 50 s and comes
  // before "y" at 0 s. Its duration is 1 s + 30 s = 31 s, although its second event starts at 5 s.
  const std::vector<MergeByKeysCase> cases = {
      {"no keys", {ev(0, 1, {{"a", 1}})}, {}, {}},
      {"events lacking the key vanish",
       {ev(0, 1, {{"a", 1}}, 1), ev(1, 2, {{"b", 1}}, 2), ev(2, 3, {{"a", 1}}, 3)},
       {"a"},
       {"0s+4s {\"a\":1}"}},
      {"string 1 and integer 1 form two groups",
       {ev(0, 1, {{"a", "1"}}), ev(1, 2, {{"a", 1}}), ev(2, 4, {{"a", "1"}})},
       {"a"},
       {"0s+5s {\"a\":\"1\"}", "1s+2s {\"a\":1}"}},
      {"integer 1 and double 1.0 form two groups",
       {ev(0, 1, {{"a", 1.0}}), ev(1, 2, {{"a", 1}})},
       {"a"},
       {"0s+1s {\"a\":1.0}", "1s+2s {\"a\":1}"}},
      {"the first event's whole data, gaps and overlaps ignored",
       {ev(50, 1, {{"app", "x"}, {"title", "t1"}}), ev(0, 10, {{"app", "y"}}),
        ev(5, 30, {{"app", "x"}, {"title", "t2"}})},
       {"app"},
       {"50s+31s {\"app\":\"x\",\"title\":\"t1\"}", "0s+10s {\"app\":\"y\"}"}},
      {"two keys",
       {ev(0, 1, {{"a", "x"}, {"b", 2}}), ev(1, 1, {{"a", "x"}, {"b", 3}}),
        ev(2, 1, {{"a", "x"}, {"b", 2}}), ev(3, 1, {{"a", "x"}})},
       {"a", "b"},
       {"0s+2s {\"a\":\"x\",\"b\":2}", "1s+1s {\"a\":\"x\",\"b\":3}"}},
      // The joined texts could collide if the separator were not outside every string: "x.y"
      // with "z" against "x" with "y.z".
      {"values holding the separator",
       {ev(0, 1, {{"a", "x.y"}, {"b", "z"}}), ev(1, 1, {{"a", "x"}, {"b", "y.z"}})},
       {"a", "b"},
       {"0s+1s {\"a\":\"x.y\",\"b\":\"z\"}", "1s+1s {\"a\":\"x\",\"b\":\"y.z\"}"}},
      // Joined with "." the texts of 1 and 5.2 and of 1.5 and 2 are both "1.5.2".
      {"numbers whose joined texts agree",
       {ev(0, 1, {{"a", 1}, {"b", 5.2}}), ev(1, 1, {{"a", 1.5}, {"b", 2}})},
       {"a", "b"},
       {"0s+1s {\"a\":1,\"b\":5.2}", "1s+1s {\"a\":1.5,\"b\":2}"}},
      {"arrays and objects as values",
       {ev(0, 1, {{"a", Json::array({1, 2})}}), ev(1, 1, {{"a", Json::array({1, 2})}}),
        ev(2, 1, {{"a", {{"k", nullptr}}}})},
       {"a"},
       {"0s+2s {\"a\":[1,2]}", "2s+1s {\"a\":{\"k\":null}}"}},
  };
  for (const MergeByKeysCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(merge_events_by_keys(c.events, c.keys)), c.expected);
  }
}

TEST(MergeEventsByKeys, SumBeyondTheSpanRangeSaturates) {
  Event a = ev(0, 1, {{"a", 1}});
  a.duration = models::Span::max();
  // Three copies make two additions that pass the limit, so the total must also stay put when it
  // is already at the maximum.
  auto merged = merge_events_by_keys({a, a, a}, {"a"});
  // Stops the test if the group is missing, since the next line reads its first element.
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].duration, models::Span::max());
}

}  // namespace
}  // namespace qx::transform

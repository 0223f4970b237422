/*
 * Runs chunk_events_by_key over a table of event lists and compares each result, as describe()
 * text, with the expected chunks, so that id, start, duration and data are all checked in one
 * string.
 */
#include "transform/chunk.h"

#include <gtest/gtest.h>

#include "tests/transform/event_helpers.h"

namespace qx::transform {
namespace {

using models::Event;
using models::Json;
using testing::describe;
using testing::ev;

struct ChunkCase {
  const char* name;
  std::vector<Event> events;
  std::vector<std::string> expected;
};

TEST(ChunkEventsByKey, JoinsRunsOfEqualValues) {
  // A chunk lasts the sum of its events' durations, not the time it spans: in the second case
  // events 1 and 3 give 1 s + 4 s = 5 s although event 3 ends at 7 s, and the 2 s of the keyless
  // event between them are left out.
  const std::vector<ChunkCase> cases = {
      {"empty", {}, {}},
      {"a missing key neither counts nor ends a run",
       {ev(0, 1, {{"k", "A"}}, 1), ev(1, 2, {{"x", 1}}, 2), ev(3, 4, {{"k", "A"}}, 3),
        ev(7, 8, {{"k", "B"}}, 4), ev(15, 16, {{"k", "A"}}, 5)},
       {"#1 0s+5s {\"k\":\"A\"}", "#4 7s+8s {\"k\":\"B\"}", "#5 15s+16s {\"k\":\"A\"}"}},
      {"gaps do not matter; other data keys are the first event's",
       {ev(0, 1, {{"k", 1}, {"t", "first"}}, 1), ev(100, 2, {{"k", 1}, {"t", "second"}}, 2)},
       {"#1 0s+3s {\"k\":1,\"t\":\"first\"}"}},
      {"integer 1 and double 1.0 are different runs",
       {ev(0, 1, {{"k", 1}}), ev(1, 1, {{"k", 1.0}})},
       {"0s+1s {\"k\":1}", "1s+1s {\"k\":1.0}"}},
      {"input order, not time order",
       {ev(10, 1, {{"k", "A"}}), ev(0, 1, {{"k", "A"}})},
       {"10s+2s {\"k\":\"A\"}"}},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(chunk_events_by_key(c.events, "k")), c.expected);
  }
}

}  // namespace
}  // namespace qx::transform

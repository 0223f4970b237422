// The events around the point where a copy resumes: putting cut answers back together, the
// plan of what to write and remove for each shape of overlap, and when the first write may go
// by heartbeat.
#include "sync/engine/boundary.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/sync/engine/sync_support.h"

namespace qx::sync::engine {
namespace {

using namespace testing;

// Tests the decisions made around a resume point, with no database involved. events_around
// rebuilds whole events from two cut answers, plan_boundary compares them with what the
// destination holds and says what to write and remove, and heartbeat_first tells whether the first
// write may be a heartbeat. All times are seconds counted from one base, so 100 is the point
// throughout and an event written as (90, 40) spans 90 to 130.
constexpr int64_t kBoundaryBase = 1'700'000'000 * kSecond;

// An event of seconds from kBoundaryBase, with an id when given.
Event at(double start, double seconds, const std::string& what, std::optional<int64_t> id = {}) {
  // Start and length are scaled to whole nanoseconds. A negative start such as -50 is fine, as the
  // base is far above zero.
  Event e = ev(kBoundaryBase + static_cast<int64_t>(start * kSecond),
               static_cast<int64_t>(seconds * kSecond), Json{{"w", what}});
  e.id = id;
  return e;
}
// Uses the same base as at(), so that a boundary instant and an event's start compare equal.
Instant t(double seconds) {
  return Instant::from_unix_nanos(kBoundaryBase + int64_t(seconds * kSecond));
}

std::vector<Row> rows(const std::vector<Event>& events) { return rows_of(events); }

TEST(EventsAroundTest, PutsCutAnswersBackTogetherByIdAndFetchesWhatTheyCannotTell) {
  // Whole events as stored; the window is [0, 100], the point 100.
  std::map<int64_t, Event> stored = {
      {1, at(10, 10, "inside", 1)},           {2, at(90, 40, "straddles", 2)},
      {3, at(100, 5, "starts at point", 3)},  {4, at(-50, 250, "before window", 4)},
      {5, at(95, 25, "unseen by window", 5)}, {6, at(50, 60, "grew", 6)},
      {7, at(80, 70, "fetched whole", 7)},    {8, at(0, 30, "at window start", 8)},
  };
  // The window's answer, cut to [0, 100] (event 6 still short then, 5 not there yet).
  std::vector<Event> window = {
      at(10, 10, "inside", 1),        at(90, 10, "straddles", 2), at(100, 0, "starts at point", 3),
      at(0, 100, "before window", 4), at(50, 20, "grew", 6),      at(80, 20, "fetched whole", 7),
      at(0, 30, "at window start", 8)};
  // The answer from the point on, cut at it, but 7 already fetched whole at a page bound.
  std::vector<Event> reaching = {
      at(100, 30, "straddles", 2),      at(100, 5, "starts at point", 3),
      at(100, 100, "before window", 4), at(100, 20, "unseen by window", 5),
      at(100, 10, "grew", 6),           at(80, 70, "fetched whole", 7)};
  // Records each id that is asked for, since an unneeded fetch is as much a failure here as a
  // missing one.
  std::vector<int64_t> fetched;
  auto fetch = [&](int64_t id) -> TextResult<Event> {
    fetched.push_back(id);
    return stored.at(id);
  };
  auto around = events_around(window, reaching, t(0), t(100), fetch);
  ASSERT_TRUE(around.has_value()) << around.error();
  std::vector<Event> expected;
  // Event 8 is left out: it ends at 30, well before the point, and as it starts right at the
  // window's edge its true start is unknown. Event 1 also ends early, but it lies clear of that
  // edge and is kept.
  for (int64_t id : {1, 2, 3, 4, 5, 6, 7}) expected.push_back(stored.at(id));
  EXPECT_EQ(rows(*around), rows(expected));
  // Event 2 needs no fetch, as its parts 90 to 100 and 100 to 130 meet at the point. Event 4
  // touches the window's start and may have begun earlier, which it did, at -50. Event 5 has no
  // part in the window. The parts of event 6, 50 to 70 and 100 to 110, do not meet.
  EXPECT_EQ(fetched, (std::vector<int64_t>{4, 5, 6}));

  auto failing = [](int64_t) -> TextResult<Event> { return Err(std::string("gone")); };
  auto failed = events_around(window, reaching, t(0), t(100), failing);
  ASSERT_FALSE(failed.has_value());
  // A failed fetch fails the whole call, with its text passed on unchanged.
  EXPECT_EQ(failed.error(), "gone");
}

struct PlanCase {
  std::string name;
  std::vector<Event> source;  // whole, beginning at or before the point (100)
  std::vector<Event> dest;    // whole, with ids; the newest begins at 100
  std::vector<Event> write;
  std::vector<int64_t> remove;
  // How many source events the destination already holds. Two equal source events against one
  // stored copy give 1, and so does one source event against two stored copies.
  int64_t present;
  // The starts at which something was removed or replaced. It stays empty in the cases that remove
  // nothing.
  std::set<Instant> reconciled = {};
};

TEST(PlanBoundaryTest, EveryShapeOfOverlapIsWrittenWholeAndOnce) {
  const Event newest = at(100, 10, "a", 1);
  // The source's copy has no id, so matching has to go by time and data.
  const Event same = at(100, 10, "a");
  // A changed event is replaced: when 100 to 110 has grown to 100 to 115, id 1 is removed, the
  // longer event is written and nothing counts as present. An event ending exactly at the point
  // (90 to 100) is still written, but one that ended at 90 is not. An old cut copy from 100 to 130
  // stands for a source event from 90 to 130, as both end together with the same data. It can do
  // so once, so a second event from 95 to 130 is written.
  const PlanCase cases[] = {
      {"newest unchanged", {same}, {newest}, {}, {}, 1},
      {"straddler held whole", {at(95, 25, "b"), same}, {at(95, 25, "b", 2), newest}, {}, {}, 2},
      {"new straddler begun before the point",
       {at(90, 40, "c"), same},
       {newest},
       {at(90, 40, "c")},
       {},
       1},
      {"new event inside the newest", {same, at(100, 4, "d")}, {newest}, {at(100, 4, "d")}, {}, 1},
      {"new event ending at the point",
       {at(90, 10, "f"), same},
       {newest},
       {at(90, 10, "f")},
       {},
       1},
      {"new event ended before the point", {at(80, 10, "e"), same}, {newest}, {}, {}, 1},
      {"event containing the newest",
       {at(50, 100, "g"), same},
       {at(50, 100, "g", 2), newest},
       {},
       {},
       2},
      {"newest grown", {at(100, 15, "a")}, {newest}, {at(100, 15, "a")}, {1}, 0, {t(100)}},
      {"newest shortened", {at(100, 5, "a")}, {newest}, {at(100, 5, "a")}, {1}, 0, {t(100)}},
      {"newest edited", {at(100, 10, "z")}, {newest}, {at(100, 10, "z")}, {1}, 0, {t(100)}},
      {"straddler grown",
       {at(95, 30, "b"), same},
       {at(95, 25, "b", 2), newest},
       {at(95, 30, "b")},
       {2},
       1,
       {t(95)}},
      {"edited in the window",
       {at(50, 10, "x2"), same},
       {at(50, 10, "x", 3), newest},
       {at(50, 10, "x2")},
       {3},
       1,
       {t(50)}},
      {"only one of two at a span left on the source",
       {same},
       {newest, at(100, 10, "b", 6)},
       {},
       {6},
       1,
       {t(100)}},
      {"ended before the point, gone from the source",
       {same},
       {at(80, 10, "e", 2), newest},
       {},
       {},
       1},
      // Cut copies that an earlier version left, with the start of an old resume point.
      {"old cut copy stands for the whole event",
       {at(90, 40, "c"), same},
       {at(100, 30, "c", 4), newest},
       {},
       {},
       2},
      {"old cut copy stands for one event only",
       {at(90, 40, "c"), at(95, 35, "c"), same},
       {at(100, 30, "c", 4), newest},
       {at(95, 35, "c")},
       {},
       2},
      {"surplus copy at the destination left alone",
       {same},
       {newest, at(100, 10, "a", 5)},
       {},
       {},
       1},
      {"two equal source events, one held", {same, same}, {newest}, {same}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last two arguments are the start and the end of the destination's newest event, 100 and
    // 110.
    BoundaryPlan plan = plan_boundary(c.source, c.dest, t(100), t(110));
    EXPECT_EQ(rows(plan.write), rows(c.write));
    // Ids belong to the store that gave them, so events to be written must carry none.
    for (const auto& e : plan.write) EXPECT_FALSE(e.id.has_value());
    // Writes must come out in order of start, whatever order the source events had.
    EXPECT_TRUE(
        std::is_sorted(plan.write.begin(), plan.write.end(),
                       [](const Event& a, const Event& b) { return a.timestamp < b.timestamp; }));
    EXPECT_EQ(plan.remove, c.remove);
    EXPECT_EQ(plan.present, c.present);
    EXPECT_EQ(plan.reconciled, c.reconciled);
  }
}

TEST(HeartbeatFirstTest, OnlyWhenTheStoreCannotMergeItIntoAnotherEvent) {
  const Event newest = at(100, 10, "a", 1);
  struct Case {
    std::string name;
    // Absent when the destination is empty, in which case nothing is there to merge with.
    std::optional<Event> newest;
    Event first;
    std::vector<Event> dest;
    std::vector<int64_t> remove;
    bool heartbeat;
    // What is left to delete afterwards. A heartbeat that extends the newest event in place takes
    // that event's id off the list, as deleting it would lose the extended event.
    std::vector<int64_t> remove_after;
  };
  // The newest event ends at 110. The same data at 111 starts clear of it, while at 110 it would
  // merge, so only the first may go by heartbeat. Growth to 115 can be done by extending id 1, but
  // only if that event was to be replaced and no other event shares its start. Shortening to 105
  // cannot be done by extending, so the delete stays.
  const Case cases[] = {
      {"empty destination", std::nullopt, at(0, 1, "a"), {}, {}, true, {}},
      {"after the newest, other data", newest, at(101, 1, "b"), {newest}, {}, true, {}},
      {"after the newest's end, same data", newest, at(111, 1, "a"), {newest}, {}, true, {}},
      {"within the newest, same data", newest, at(105, 10, "a"), {newest}, {}, false, {}},
      {"at the newest's end, same data", newest, at(110, 1, "a"), {newest}, {}, false, {}},
      {"before the newest", newest, at(90, 30, "b"), {newest}, {}, false, {}},
      {"at the newest's start, other data", newest, at(100, 10, "b"), {newest}, {}, false, {}},
      {"grown newest that replaces it", newest, at(100, 15, "a"), {newest}, {1}, true, {}},
      {"grown newest beside another start",
       newest,
       at(100, 15, "a"),
       {newest, at(100, 3, "c", 2)},
       {1},
       false,
       {1}},
      {"grown newest while the newest stays", newest, at(100, 15, "a"), {newest}, {}, false, {}},
      {"shortened newest", newest, at(100, 5, "a"), {newest}, {1}, false, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // heartbeat_first may change the list it is given, so it gets a copy and the case stays as
    // written.
    std::vector<int64_t> remove = c.remove;
    EXPECT_EQ(heartbeat_first(c.newest, c.first, c.dest, remove), c.heartbeat);
    EXPECT_EQ(remove, c.remove_after);
  }
}

}  // namespace
}  // namespace qx::sync::engine

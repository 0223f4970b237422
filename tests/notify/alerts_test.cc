/*
 * Runs an AlertMonitor against a fake clock, a fake API and a sink that records what is sent. A
 * test sets the minutes of the day, moves the clock, runs a check and reads the sink. The order
 * matters: a lookup is repeated once enough time has passed for the next threshold to be
 * reachable, so a changed figure goes unseen until the clock has moved that far.
 */
#include "notify/alerts.h"

#include <gtest/gtest.h>

#include "service_fakes.h"

namespace qx::notify {
namespace {

using namespace std::chrono_literals;
using models::Json;
using models::Span;
using testing::FakeApi;
using testing::FakeClock;
using testing::RecordingSink;
using testing::Sent;

// Today's minutes per category path, as the server would group them.
Json day_of(const std::vector<std::pair<std::vector<std::string>, double>>& minutes) {
  Json events = Json::array();
  double total = 0;
  for (const auto& [path, m] : minutes) {
    events.push_back(Json{{"duration", m * 60}, {"data", {{"$category", path}}}});
    total += m * 60;
  }
  return Json{{"duration", total}, {"cat_events", events}};
}

// Members are built in the order declared, so the clock and the API come before the source that
// takes them. The responder captures this, so a fixture has to stay where it was built.
struct AlertsFixture {
  explicit AlertsFixture(std::vector<AlertConfig> alerts)
      : clock("Europe/Berlin"), source(clock, api) {
    clock.set_local("2024-05-06 09:00:00");
    // Runs at the time of a query and reads social and work then, so a test changes the day by
    // assigning them before the check.
    api.responder_ = [this](const FakeApi::Query&) {
      return day_of({{{"Media", "Social Media"}, social}, {{"Work"}, work}});
    };
    monitor.emplace(source, sink.sink(), alerts);
  }
  // Moves the clock past the answer cache and runs one check.
  void check_after(std::chrono::seconds d) {
    clock.advance(d);
    monitor->check();
  }
  FakeClock clock;
  FakeApi api;
  TimeSource source;
  RecordingSink sink;
  double social = 0;  // minutes today
  double work = 0;
  std::optional<AlertMonitor> monitor;
};

// The final false gives the title "Time spent"; an alert with true there is announced as "Goal
// reached!".
AlertConfig social_limit(std::vector<uint64_t> minutes) {
  return {"Media > Social Media", std::string("Social"), std::move(minutes), false};
}

TEST(AlertsTest, TheSilentPassMarksWhatIsAlreadyPassed) {
  AlertsFixture f({social_limit({15, 30, 60})});
  f.social = 45;
  f.monitor->silent_pass();
  EXPECT_EQ(f.monitor->states()[0].last_notified, Span::from_seconds(30 * 60));
  f.monitor->check();
  EXPECT_TRUE(f.sink.take().empty());
  f.social = 60;
  // From 45 minutes the hour is 15 minutes away at the earliest, so 16 minutes later the figure is
  // looked up again. A time equal to the threshold counts as reached.
  f.check_after(16min);
  EXPECT_EQ(f.sink.take(),
            (std::vector<Sent>{{NotificationKind::kThreshold, "Time spent", "Social: 1h"}}));
}

TEST(AlertsTest, AJumpNotifiesOnlyTheHighestThresholdReached) {
  AlertsFixture f({social_limit({15, 30, 60})});
  f.social = 10;
  f.monitor->silent_pass();
  f.social = 70;
  // At 10 minutes the next threshold is 5 away, and 6 minutes get past that. The jump to 70 passes
  // 15, 30 and 60 together; 60 is sent and settles the lower ones, so the second check adds
  // nothing.
  f.check_after(6min);
  f.check_after(2min);
  EXPECT_EQ(
      f.sink.take(),
      (std::vector<Sent>{{NotificationKind::kThreshold, "Time spent", "Social: 1h  (1h 10m)"}}));
  EXPECT_TRUE(pending_thresholds(f.monitor->states()[0]).empty());
}

TEST(AlertsTest, SeveralAlertsInOneCheckAndTheirTexts) {
  AlertsFixture f({social_limit({15}), AlertConfig{"Work", std::nullopt, {0, 30}, true},
                   AlertConfig{"All", std::nullopt, {0}, false}});
  f.monitor->silent_pass();
  f.social = 20;
  f.work = 31;
  f.check_after(31min);
  EXPECT_EQ(
      f.sink.take(),
      (std::vector<Sent>{{NotificationKind::kThreshold, "Time spent", "Social: 15m  (20m)"},
                         {NotificationKind::kThreshold, "Goal reached!", "Work: 30m  (31m)"}}));
  // A threshold of 0 is never pending.
  EXPECT_TRUE(pending_thresholds(f.monitor->states()[2]).empty());
}

TEST(AlertsTest, ACategoryWithoutTimeKeepsItsLastFigure) {
  AlertsFixture f({AlertConfig{"Games", std::nullopt, {30}, false}});
  // Plants ten minutes through the const view. The answer holds Media and Work but no Games, so
  // the lookup succeeds without a value for this alert, and the figure must not drop to zero.
  AlertState& s = const_cast<AlertState&>(f.monitor->states()[0]);
  s.time_spent = Span::from_seconds(600);
  f.monitor->check();
  EXPECT_EQ(f.monitor->states()[0].time_spent, Span::from_seconds(600));
  EXPECT_EQ(f.api.queries().size(), 1u);
}

TEST(AlertsTest, AFailedLookupIsTriedWhenItsTimeHasPassedAgain) {
  AlertsFixture f({social_limit({15})});
  f.api.query_error_ = "down";
  f.monitor->check();
  EXPECT_EQ(f.api.queries().size(), 1u);
  f.api.query_error_.reset();
  // The failed attempt counts as a refresh: 15 minutes have to pass from it, so after 10 no query
  // is made and after 16 the next one is.
  f.check_after(10min);
  EXPECT_EQ(f.api.queries().size(), 1u);
  f.social = 16;
  f.check_after(6min);
  EXPECT_EQ(f.api.queries().size(), 2u);
  EXPECT_EQ(f.sink.take().size(), 1u);
}

TEST(AlertsTest, ANewLocalDayRearmsTheAlertsWithoutYesterdaysTime) {
  AlertsFixture f({social_limit({15})});
  f.clock.set_local("2024-05-06 22:00:00");
  f.monitor->silent_pass();
  f.social = 20;
  f.check_after(20min);
  ASSERT_EQ(f.sink.take().size(), 1u);
  // Just before midnight today's answer is kept; just after it, the new day is asked for.
  f.clock.set_local("2024-05-06 23:59:40");
  f.monitor->check();
  f.social = 0;
  f.check_after(30s);  // 00:00:10, within the minute of the kept answer
  EXPECT_TRUE(f.sink.take().empty());
  EXPECT_EQ(f.monitor->states()[0].time_spent, Span::zero());
  auto last = f.api.queries().back();
  EXPECT_EQ(to_sys(last.periods[0].first), f.clock.local("2024-05-07 00:00:00"));
  f.social = 16;
  // The new day's lookup was at 00:00:10, so this is 00:15:10, exactly 15 minutes later. The
  // comparison is strict, and the 10 seconds added below bring the lookup.
  f.check_after(15min);  // not later than the earliest moment 15 min can be reached
  EXPECT_TRUE(f.sink.take().empty());
  f.check_after(10s);
  EXPECT_EQ(
      f.sink.take(),
      (std::vector<Sent>{{NotificationKind::kThreshold, "Time spent", "Social: 15m  (16m)"}}));
}

TEST(AlertsTest, QueriesOverASimulatedDay) {
  // One alert of 15 min and one of 3 h; an hour of social media in the morning.
  AlertsFixture f({social_limit({15}), AlertConfig{"Work", std::nullopt, {180}, false}});
  f.clock.set_local("2024-05-06 00:00:00");
  f.monitor->silent_pass();
  size_t checks = 0;
  size_t max_per_check = 0;
  for (auto t = 0s; t < 24h; t += 10s) {
    const auto local = f.clock.local("2024-05-06 00:00:00") + t;
    f.clock.set(local);
    // Grows by a minute per minute from 08:00 to 09:00, then stays at 60. Work stays at 0, so the
    // single notification expected below is the one for 15 minutes.
    f.social = t >= 8h && t < 9h ? std::chrono::duration<double>(t - 8h).count() / 60
               : t >= 9h         ? 60
                                 : 0;
    size_t before = f.api.queries().size();
    f.monitor->check();
    max_per_check = std::max(max_per_check, f.api.queries().size() - before);
    ++checks;
  }
  EXPECT_LE(max_per_check, 2u);
  EXPECT_EQ(f.sink.take().size(), 1u);
  // Growth no faster than the clock: a handful of lookups, none once the 15 min have passed
  // and the 3 h of work are still that far away.
  EXPECT_LT(f.api.queries().size(), 200u) << checks;
  auto at_noon = f.api.queries().size();
  for (std::chrono::seconds t = 12h; t < 12h + 60min; t += 10s) {
    f.clock.set(f.clock.local("2024-05-06 00:00:00") + t);
    f.monitor->check();
  }
  EXPECT_LE(f.api.queries().size() - at_noon, 1u);
}

TEST(AlertsTest, LabelAndThresholdsFromTheConfiguration) {
  AlertState s = alert_state(AlertConfig{"Work", std::nullopt, {1, 90}, true});
  EXPECT_EQ(s.label, "Work");
  EXPECT_EQ(s.thresholds, (std::vector<Span>{Span::from_seconds(60), Span::from_seconds(5400)}));
  EXPECT_FALSE(s.last_refresh.has_value());
  AlertState huge = alert_state(AlertConfig{"All", std::nullopt, {kMaxThresholdMinutes}, false});
  FakeClock clock;
  FakeApi api;
  TimeSource source(clock, api);
  refresh_time_spent(huge, source);  // asks once: never refreshed before
  EXPECT_EQ(api.queries().size(), 1u);
  // The threshold is still out of reach after 100 hours. They also cross midnight, so
  // refresh_time_spent alone does not ask because of a new day.
  clock.advance(100h);
  refresh_time_spent(huge, source);
  EXPECT_EQ(api.queries().size(), 1u);
}

}  // namespace
}  // namespace qx::notify

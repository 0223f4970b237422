/*
 * Drives the notification workers with a fake clock, a fake API and a recording sink, so days pass
 * without real waiting. The time functions are checked first, mostly around clock changes and the
 * 04:00 start of a logical day. The hourly check, the new-day greeter and the server monitor are
 * then called step by step: a test sets the clock or the API's answers, calls the worker once, and
 * empties the sink with take() to see what that call sent.
 */
#include "notify/workers.h"

#include <gtest/gtest.h>

#include "service_fakes.h"

namespace qx::notify {
namespace {

using namespace std::chrono_literals;
using models::Json;
using testing::FakeApi;
using testing::FakeClock;
using testing::RecordingSink;
using testing::Sent;

TEST(WorkersTest, NextWholeHourAcrossClockChanges) {
  struct Case {
    const char* zone;
    const char* now;       // local
    const char* expected;  // local, the earlier instant when repeated
    // Real time between the two instants, which shows what local times hide: on 2024-03-31 the
    // step from 01:30 to 03:00 lasts 30 minutes, since the hour between 02:00 and 03:00 does not
    // exist.
    std::chrono::minutes wait;
  };
  const Case cases[] = {
      {"Europe/Berlin", "2024-05-06 10:20:00", "2024-05-06 11:00:00", 40min},
      {"Europe/Berlin", "2024-05-06 23:30:00", "2024-05-07 00:00:00", 30min},
      {"Europe/Berlin", "2024-05-06 11:00:00", "2024-05-06 12:00:00", 60min},
      // 02:00 is skipped: the change itself, 03:00 local.
      {"Europe/Berlin", "2024-03-31 01:30:00", "2024-03-31 03:00:00", 30min},
      // 02:00 comes twice: the first one.
      {"Europe/Berlin", "2024-10-27 01:30:00", "2024-10-27 02:00:00", 30min},
      // Santiago skips midnight.
      {"America/Santiago", "2024-09-07 23:30:00", "2024-09-08 01:00:00", 30min},
      {"UTC", "2024-12-31 23:59:00", "2025-01-01 00:00:00", 1min},
  };
  for (const auto& c : cases) {
    FakeClock clock(c.zone);
    clock.set_local(c.now);
    auto next = next_whole_hour(clock.zone(), clock.now());
    ASSERT_TRUE(next.has_value()) << c.zone << " " << c.now;
    EXPECT_EQ(*next, clock.local(c.expected)) << c.zone << " " << c.now;
    EXPECT_EQ(*next - clock.now(), c.wait) << c.zone << " " << c.now;
  }
  // Within the repeated hour, after its second start: a wait that is not negative.
  FakeClock berlin("Europe/Berlin");
  // local() gives the first 02:00. Adding 90 minutes of real time passes the change back at 03:00
  // and lands on the second 02:30, so the next whole hour is 03:00 and not a 02:00 that has gone
  // by.
  berlin.set(berlin.local("2024-10-27 02:00:00") + 90min);  // 02:30, the second time
  auto next = next_whole_hour(berlin.zone(), berlin.now());
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next, berlin.now());
  EXPECT_EQ(*next, berlin.local("2024-10-27 03:00:00"));
}

TEST(WorkersTest, LogicalDayAndGreeting) {
  FakeClock clock("Europe/Berlin");
  // A logical day runs from 04:00 to 04:00. One second before four on January 2 still belongs to
  // January 1, and half past midnight on New Year's Day belongs to the old year.
  const std::pair<const char*, date::year_month_day> cases[] = {
      {"2024-01-02 03:59:59", date::year{2024} / 1 / 1},
      {"2024-01-02 04:00:00", date::year{2024} / 1 / 2},
      {"2024-01-01 00:30:00", date::year{2023} / 12 / 31},
  };
  for (const auto& [now, day] : cases) {
    clock.set_local(now);
    EXPECT_EQ(logical_day(clock.zone(), clock.now()), day) << now;
  }
  EXPECT_EQ(new_day_body(date::year{2024} / 1 / 2), "It is Tuesday, 2024-01-02");
  EXPECT_EQ(new_day_body(date::year{2024} / 3 / 31), "It is Sunday, 2024-03-31");
  clock.set_local("2024-05-06 10:20:30");
  EXPECT_EQ(local_time_text(clock.zone(), clock.now()), "2024-05-06 10:20:30 +0200");
}

// Joins the fakes to a TimeSource. The members are built in declaration order, so clock and api
// have to stay above source, which is given both. The responder captures this, so a fixture must
// not be copied or moved.
struct WorkersFixture {
  WorkersFixture() : clock("Europe/Berlin"), source(clock, api) {
    api.responder_ = [this](const FakeApi::Query& q) {
      // Queries are told apart by their last statement: one that returns nothing but a duration
      // asks how long the user was active, and any other gets a fixed hour of "Work".
      if (q.text.ends_with("RETURN = {\"duration\": duration};")) {
        return Json{{"duration", active_seconds}};
      }
      return Json{{"duration", 3600},
                  {"cat_events", {Json{{"duration", 3600}, {"data", {{"$category", {"Work"}}}}}}}};
    };
  }
  FakeClock clock;
  FakeApi api;
  TimeSource source;
  RecordingSink sink;
  // Zero means the user is away. It is read at each query, so a test can change it between two
  // checks.
  double active_seconds = 0;
};

TEST(WorkersTest, HourlyCheckinOnlyForAnActiveUser) {
  WorkersFixture f;
  f.clock.set_local("2024-05-06 11:00:00");
  hourly_check(f.source, f.sink.sink(), "box");
  EXPECT_TRUE(f.sink.take().empty());
  // For an inactive user the activity query is the single one made; the summary is not asked for.
  EXPECT_EQ(f.api.queries().size(), 1u);
  f.active_seconds = 60;
  hourly_check(f.source, f.sink.sink(), "box");
  EXPECT_EQ(
      f.sink.take(),
      (std::vector<Sent>{{NotificationKind::kCheckin, "Hourly summary", "- \U0001F4BC Work: 1h"}}));
  // The user still counts as active here, so the silence comes from the failed query alone.
  f.api.query_error_ = "down";
  hourly_check(f.source, f.sink.sink(), "box");
  EXPECT_TRUE(f.sink.take().empty());
}

TEST(WorkersTest, NewDayGreetsOnceTheUserIsBackAfterFour) {
  struct Case {
    const char* start;
    const char* first_greeting_day;  // the logical day greeted at the first active check
    const char* greeted_at;          // the local time of that check
  };
  // At 03:00 the logical day is still January 1, so the greeting comes an hour later, at 04:00. At
  // 05:00 January 2 has already begun and counts as seen, so the first greeting is for January 3.
  const Case cases[] = {
      {"2024-01-02 03:00:00", "2024-01-02", "2024-01-02 04:00:00"},
      {"2024-01-02 05:00:00", "2024-01-03", "2024-01-03 04:00:00"},
  };
  for (const auto& c : cases) {
    WorkersFixture f;
    f.clock.set_local(c.start);
    f.active_seconds = 60;
    int sleeps = 0;
    NewDayGreeter greeter(f.source, f.sink.sink(), "box", false,
                          [&](std::chrono::seconds) { ++sleeps; });
    std::optional<SysTime> greeted;
    // Two days in steps of five minutes, 576 checks at the most, so a greeter that stays silent
    // fails the test instead of looping forever.
    for (int i = 0; i < 2 * 24 * 12 && !greeted; ++i) {
      greeter.check();
      if (!f.sink.take().empty())
        greeted = f.clock.now();
      else
        f.clock.advance(300s);
    }
    ASSERT_TRUE(greeted.has_value()) << c.start;
    EXPECT_EQ(*greeted, f.clock.local(c.greeted_at)) << c.start;
    EXPECT_EQ(date::format("%Y-%m-%d", greeter.last_greeted()), c.first_greeting_day);
    EXPECT_EQ(sleeps, 0);
  }

  // Away from 04:00 to 09:12: greeted at the first check after the return, once.
  WorkersFixture f;
  f.clock.set_local("2024-01-01 22:00:00");
  NewDayGreeter greeter(f.source, f.sink.sink(), "box", true, [](std::chrono::seconds) {});
  f.api.set_setting("classes", Json::array({{{"name", {"Work"}},
                                             {"rule", {{"type", "regex"}, {"regex", "vim"}}},
                                             {"data", {{"score", 1}}}}}));
  std::vector<Sent> sent;
  for (auto t = 0s; t < 14h; t += 300s) {
    f.clock.set(f.clock.local("2024-01-01 22:00:00") + t);
    // Checks fall on multiples of five minutes, so a return at 09:12 is first noticed at 09:15.
    // The loop goes on until shortly before noon with the user active, which shows that the
    // greeting is not repeated.
    f.active_seconds = f.clock.now() >= f.clock.local("2024-01-02 09:12:00") ? 60 : 0;
    greeter.check();
    for (auto& s : f.sink.take()) {
      EXPECT_EQ(f.clock.now(), f.clock.local("2024-01-02 09:15:00"));
      sent.push_back(s);
    }
  }
  EXPECT_EQ(sent,
            (std::vector<Sent>{{NotificationKind::kNewDay, "New day", "It is Tuesday, 2024-01-02"},
                               {NotificationKind::kProductivityScore, "Productivity Score",
                                "+1.0 (100.0% productive)"}}));
}

TEST(WorkersTest, ServerMonitorNotifiesEachChangeOnce) {
  FakeApi api;
  RecordingSink sink;
  ServerMonitor monitor(api, sink.sink());
  monitor.probe();
  EXPECT_TRUE(sink.take().empty());
  api.reachable_ = false;
  // Five failed probes in a row must give one message, because it is the change of state that is
  // reported and not each failure.
  for (int i = 0; i < 5; ++i) monitor.probe();
  EXPECT_EQ(sink.take(), (std::vector<Sent>{{NotificationKind::kServerStatus, "Server Unavailable",
                                             "Quorvix server is down. Data may not be saved!"}}));
  api.reachable_ = true;
  monitor.probe();
  monitor.probe();
  EXPECT_EQ(sink.take(), (std::vector<Sent>{{NotificationKind::kServerStatus, "Server Available",
                                             "Quorvix server is back online."}}));
  // Without a client the probe fails; a refused queue still changes the state.
  api.ready_ = false;
  sink.refuse_ = true;
  monitor.probe();
  EXPECT_FALSE(monitor.server_up());
}

}  // namespace
}  // namespace qx::notify

/*
 * Covers the texts of the check-ins and of the productivity score, and the functions that send
 * them. The text tests work on a CategoryMap directly. The sending tests go the whole way: the
 * fake API answers the query, the source builds the map, and the recording sink shows what was
 * queued. Errors and empty days are tested too, because check-ins report a failure while the score
 * stays silent.
 */
#include "notify/checkin.h"

#include <gtest/gtest.h>

#include "notify/score.h"
#include "service_fakes.h"

namespace qx::notify {
namespace {

using namespace std::chrono_literals;
using models::Json;
using testing::FakeApi;
using testing::FakeClock;
using testing::RecordingSink;
using testing::Sent;

TEST(CheckinTextTest, FormatDuration) {
  // Units that are zero are left out, and seconds appear just for times under a minute. 90061 is a
  // day, an hour, a minute and a second and gives "1d 1h 1m"; 86459 loses its 59 seconds and gives
  // "1d".
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},          {59, "59s"},   {60, "1m"},          {3601, "1h"},  {3900, "1h 5m"},
      {86399, "23h 59m"}, {86400, "1d"}, {90061, "1d 1h 1m"}, {86459, "1d"}, {172800 + 61, "2d 1m"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_duration(seconds), text) << seconds;
}

TEST(CheckinTextTest, CategoryEmoji) {
  // The whole name has to match, ignoring case. A trailing space or a subcategory path gets the
  // default emoji, and a byte that is not valid UTF-8 passes through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"Work", "\U0001F4BC Work"},
      {"WORK", "\U0001F4BC WORK"},
      {"Coding", "\U0001F4BB Coding"},
      {"YouTube", "\U0001F4FA YouTube"},
      {"Writing", "\u270D\uFE0F Writing"},
      {"Comms", "\U0001F4CA Comms"},
      {"Work > Programming", "\U0001F4CA Work > Programming"},
      {"work ", "\U0001F4CA work "},
      {"", "\U0001F4CA "},
      // Only a full lowercasing maps the Kelvin sign to k; the name stays as given.
      {"WOR\u212A", "\U0001F4BC WOR\u212A"},
      {"\xff", "\U0001F4CA \xff"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(category_emoji(name), label) << name;
}

TEST(CheckinTextTest, RankCategories) {
  struct Case {
    CategoryMap map;
    size_t n;
    std::vector<CheckinEntry> expected;
  };
  // An entry needs more than 2 % of All. In the first case Games has 100 of 7200, about 1.4 %, and
  // is dropped; Comms has about 6.9 % and stays, its 500 seconds cut to 8m. In the third, the
  // limit of four drops E and F. With All at zero or absent there is no share to compare, and the
  // list is empty.
  const Case cases[] = {
      {{{"All", 7200}, {"Work", 3600}, {"Media", 3000}, {"Comms", 500}, {"Games", 100}},
       4,
       {{"Work", "1h"}, {"Media", "50m"}, {"Comms", "8m"}}},
      // Exactly 2 % is left out.
      {{{"All", 1000}, {"A", 20}, {"B", 20.5}}, 4, {{"B", "20s"}}},
      {{{"All", 600}, {"A", 100}, {"B", 90}, {"C", 80}, {"D", 70}, {"E", 60}, {"F", 50}},
       4,
       {{"A", "1m"}, {"B", "1m"}, {"C", "1m"}, {"D", "1m"}}},
      {{{"All", 0}, {"A", 10}}, 4, {}},
      {{{"A", 10}}, 4, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(rank_categories(c.map, c.n), c.expected);
}

TEST(CheckinTextTest, CheckinBodyOfTheLeadingTopLevelCategories) {
  const CategoryMap map{
      {"All", 7200}, {"Work", 3600}, {"Media", 3000}, {"Comms", 500}, {"Games", 100}};
  EXPECT_EQ(checkin_body(build_checkin_message(map)),
            "- \U0001F4BC Work: 1h\n- \U0001F4F1 Media: 50m\n- \U0001F4CA Comms: 8m");
  // Subcategories count towards their top level: 1800 + 1200 seconds give Work 50m, and Media gets
  // its 10m from Video alone.
  const CategoryMap nested{
      {"All", 3600}, {"Work > Programming", 1800}, {"Work", 1200}, {"Media > Video", 600}};
  EXPECT_EQ(checkin_body(build_checkin_message(nested)),
            "- \U0001F4BC Work: 50m\n- \U0001F4F1 Media: 10m");
}

struct CheckinFixture {
  CheckinFixture() : clock("Europe/Berlin"), source(clock, api) {
    clock.set_local("2024-05-06 15:00:00");
  }
  static Json cat(std::vector<std::string> path, double seconds) {
    return Json{{"duration", seconds}, {"data", {{"$category", path}}}};
  }
  FakeClock clock;
  FakeApi api;
  TimeSource source;
  RecordingSink sink;
};

TEST(SendCheckinTest, QueuesTheDayOrNothing) {
  CheckinFixture f;
  f.api.answer(Json{
      {"duration", 3600},
      {"cat_events",
       {CheckinFixture::cat({"Work", "Programming"}, 3000), CheckinFixture::cat({"Media"}, 600)}}});
  ASSERT_TRUE(send_checkin(f.source, f.sink.sink(), "Time today", std::nullopt));
  EXPECT_EQ(f.sink.take(),
            (std::vector<Sent>{{NotificationKind::kCheckin, "Time today",
                                "- \U0001F4BC Work: 50m\n- \U0001F4F1 Media: 10m"}}));

  // The detailed form lists parents beside their subcategories, so the same 50 minutes appear
  // under Work and under Work > Programming.
  ASSERT_TRUE(send_detailed_checkin(f.source, f.sink.sink()));
  EXPECT_EQ(f.sink.take(),
            (std::vector<Sent>{{NotificationKind::kCheckin, "Detailed Time Summary",
                                "- \U0001F4BC Work: 50m\n- \U0001F4CA Work > Programming: 50m\n"
                                "- \U0001F4F1 Media: 10m"}}));

  CheckinFixture empty;
  empty.api.answer(Json{{"duration", 0}, {"cat_events", Json::array()}});
  // A day without time is a success that queues nothing, not an error.
  ASSERT_TRUE(send_checkin(empty.source, empty.sink.sink(), "Hourly summary", std::nullopt));
  ASSERT_TRUE(send_detailed_checkin(empty.source, empty.sink.sink()));
  EXPECT_TRUE(empty.sink.take().empty());

  CheckinFixture failing;
  failing.api.query_error_ = "down";
  EXPECT_EQ(send_checkin(failing.source, failing.sink.sink(), "Time today", std::nullopt).error(),
            "down");
  failing.api.query_error_.reset();
  failing.api.answer(Json{{"duration", 60}, {"cat_events", {CheckinFixture::cat({"A"}, 60)}}});
  // The query works again, so the error expected now comes from the sink and is handed back to the
  // caller.
  failing.sink.refuse_ = true;
  EXPECT_EQ(send_checkin(failing.source, failing.sink.sink(), "Time today", std::nullopt).error(),
            "sending on a closed channel");
}

ClassSetting scored(std::vector<std::string> name, Json score) {
  ClassSetting c;
  c.name = std::move(name);
  c.rule = {"none", "", false};
  c.data = Json{{"score", std::move(score)}};
  return c;
}

TEST(ScoreTest, ClassScoreInheritsFromTheParent) {
  ClassSetting unscored;
  unscored.name = {"Media"};
  // Programming and Media are listed twice on purpose: the first entry of a name decides, even
  // when it has no score.
  const std::vector<ClassSetting> classes{
      scored({"Work"}, 1),
      scored({"Work", "Programming"}, 2),
      scored({"Fun"}, "1.5"),
      scored({"Bad"}, true),
      scored({"Work", "Programming"}, 9),
      unscored,
      scored({"Media"}, 4),
      scored({"Odd"}, "1.5x"),
  };
  struct Case {
    std::vector<std::string> names;
    double expected;
  };
  // A path without a class of its own takes the score of its nearest listed parent: "Work > Other"
  // gets 1 and "Work > Programming > X" gets 2. A string counts when all of it is a number, so
  // "1.5" works and "1.5x" gives 0, as does true.
  const Case cases[] = {
      {{"Work"}, 1},          {{"Work", "Programming"}, 2},
      {{"Work", "Other"}, 1}, {{"Work", "Programming", "X"}, 2},
      {{"Fun"}, 1.5},         {{"Bad"}, 0},
      {{"Unknown"}, 0},       {{"Media"}, 0},
      {{"Odd"}, 0},           {{}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(class_score(c.names, classes), c.expected) << c.names.size();
  }
}

TEST(ScoreTest, Body) {
  const std::vector<ClassSetting> classes{scored({"Work"}, 1), scored({"Work", "Programming"}, 2),
                                          scored({"Media"}, -1)};
  struct Case {
    CategoryMap map;
    std::optional<std::string> expected;
  };
  // The score is hours times class score, summed: one hour at 1 and one at 2 give +3.0. The
  // percentage is the share of time with a positive score. In the fourth case half an hour
  // inherits 1 from Work and gives +0.5, and 1800 of 5400 seconds are 33.3 %. A day with no time
  // has no body.
  const Case cases[] = {
      {{{"All", 7200}, {"Work", 3600}, {"Work > Programming", 3600}}, "+3.0 (100.0% productive)"},
      {{{"All", 7200}, {"Media", 3600}, {"Work", 3600}}, "+0.0 (50.0% productive)"},
      {{{"All", 3600}, {"Media", 3600}}, "-1.0 (0.0% productive)"},
      {{{"All", 5400}, {"Work > Other", 1800}, {"Unknown", 3600}}, "+0.5 (33.3% productive)"},
      {{{"All", 0}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(productivity_score_body(c.map, classes), c.expected);
}

TEST(ScoreTest, SendsYesterdaysScore) {
  CheckinFixture f;
  f.api.set_setting("classes", Json::array({{{"name", {"Work"}},
                                             {"rule", {{"type", "regex"}, {"regex", "vim"}}},
                                             {"data", {{"score", 2}}}}}));
  // 5400 seconds are 1.5 hours, and at a score of 2 that is +3.0.
  f.api.answer(Json{{"duration", 5400}, {"cat_events", {CheckinFixture::cat({"Work"}, 5400)}}});
  ASSERT_TRUE(send_productivity_score(f.source, f.sink.sink()));
  EXPECT_EQ(f.sink.take(), (std::vector<Sent>{{NotificationKind::kProductivityScore,
                                               "Productivity Score", "+3.0 (100.0% productive)"}}));
  auto q = f.api.queries();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(to_sys(q[0].periods[0].first), f.clock.local("2024-05-05 00:00:00"));

  // No classes on the server, or a failed query: silently nothing.
  CheckinFixture bare;
  bare.api.answer(Json{{"duration", 5400}, {"cat_events", {CheckinFixture::cat({"Work"}, 5400)}}});
  // Unlike the queries for category time, the score does not fall back to the built-in classes.
  ASSERT_TRUE(send_productivity_score(bare.source, bare.sink.sink()));
  bare.api.query_error_ = "down";
  ASSERT_TRUE(send_productivity_score(bare.source, bare.sink.sink()));
  EXPECT_TRUE(bare.sink.take().empty());
}

TEST(ScoreTest, YesterdayAcrossAClockChange) {
  // 02:30 of 31 March 2024 does not exist in Berlin: the moment taken is the earlier one.
  FakeClock clock("Europe/Berlin");
  // A day earlier is 02:30 on 31 March, inside the hour that Berlin skips. The result must still
  // fall on that date.
  clock.set_local("2024-04-01 02:30:00");
  auto y = yesterday_instant(clock);
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(local_date_in(clock.zone(), to_sys(*y)), date::year{2024} / 3 / 31);
}

}  // namespace
}  // namespace qx::notify

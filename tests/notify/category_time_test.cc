/*
 * Checks how TimeSource turns server answers into an activity state or seconds per category, and
 * what it asks to get them. Answers for a day are kept for a minute and the class settings for 300
 * seconds, so many tests set a new answer, move the clock and count the requests to see whether
 * the old one was still used. The pure steps, reading the result, adding up levels and finding the
 * bounds of a local day, are tested from tables.
 */
#include "notify/category_time.h"

#include <gtest/gtest.h>

#include "service_fakes.h"

namespace qx::notify {
namespace {

using namespace std::chrono_literals;
using models::Json;
using testing::FakeApi;
using testing::FakeClock;

struct CategoryTimeFixture {
  explicit CategoryTimeFixture(const char* zone = "UTC") : clock(zone), source(clock, api) {
    clock.set_local("2024-05-06 12:00:00");
  }
  FakeClock clock;
  FakeApi api;
  TimeSource source{clock, api};
};

TEST(ActivityTest, ReadsTheSumOfTheLastThreeMinutes) {
  struct Case {
    std::optional<Json> answer;  // nothing: an empty result list
    std::optional<Activity> expected;
    std::string error;
  };
  // More than 10 seconds within the three minutes is active; exactly 10 is not. A missing or
  // non-numeric duration gives kUndetermined and no error, while an empty result list is an error.
  const Case cases[] = {
      {Json{{"duration", 10.0}}, Activity::kInactive, ""},
      {Json{{"duration", 10.000001}}, Activity::kActive, ""},
      {Json{{"duration", 11}}, Activity::kActive, ""},
      {Json::object(), Activity::kUndetermined, ""},
      {Json{{"duration", "12"}}, Activity::kUndetermined, ""},
      {Json::array(), Activity::kUndetermined, ""},
      {std::nullopt, std::nullopt, "No query results"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the count of queries at one and carries no answer over.
    CategoryTimeFixture f;
    if (c.answer) f.api.answer(*c.answer);
    auto active = f.source.is_user_active("box");
    if (c.expected) {
      ASSERT_TRUE(active.has_value()) << active.error();
      EXPECT_EQ(*active, *c.expected) << (c.answer ? c.answer->dump() : "");
    } else {
      ASSERT_FALSE(active.has_value());
      EXPECT_EQ(active.error(), c.error);
    }
    auto queries = f.api.queries();
    ASSERT_EQ(queries.size(), 1u);
    ASSERT_EQ(queries[0].periods.size(), 1u);
    EXPECT_EQ(queries[0].periods[0].second - queries[0].periods[0].first,
              models::Span::from_nanos(180'000'000'000));
    EXPECT_NE(queries[0].text.find("qx-watcher-window_box"), std::string::npos);
    EXPECT_TRUE(queries[0].text.ends_with(
        "\nduration = sum_durations(events);\nRETURN = {\"duration\": duration};"));
  }
}

TEST(ActivityTest, ErrorsBeforeAndFromTheServer) {
  CategoryTimeFixture f;
  // A client that is not ready is reported before anything is asked. The hostname matters to
  // query_category_time, which takes none as an argument. Errors from the server are passed on
  // word for word.
  f.api.ready_ = false;
  EXPECT_EQ(f.source.is_user_active("box").error(), "Client not initialized");
  EXPECT_EQ(f.source.query_category_time(std::nullopt, CategoryAggregation::kFull).error(),
            "Client not initialized");
  f.api.ready_ = true;
  f.api.hostname_.reset();
  EXPECT_EQ(f.source.query_category_time(std::nullopt, CategoryAggregation::kFull).error(),
            "Hostname not initialized");
  f.api.hostname_ = "box";
  f.api.query_error_ = "Request failed with status 500: boom";
  EXPECT_EQ(f.source.is_user_active("box").error(), "Request failed with status 500: boom");
  EXPECT_EQ(f.source.query_category_time(std::nullopt, CategoryAggregation::kFull).error(),
            "Request failed with status 500: boom");
}

TEST(CategoryMapTest, ReadsTheGroupedEvents) {
  struct Case {
    Json result;
    CategoryMap expected;
  };
  auto ev = [](Json category, Json duration) {
    return Json{{"duration", duration}, {"data", {{"$category", category}}}};
  };
  // Path parts are joined with " > ". In the second case an empty path becomes Unknown, the number
  // 1 is dropped from its path and a plain string counts as a name; with no total given, All is
  // the sum 5 + 7 + 3 = 15. In the third, events without data or with a text duration add nothing,
  // and true as a category is Unknown, so All is 2 + 1 = 3. A result that is no object gives All
  // 0.
  const Case cases[] = {
      {Json{{"duration", 90.0}, {"cat_events", {ev({"Work", "Programming"}, 60)}}},
       {{"Work > Programming", 60}, {"All", 90}}},
      {Json{{"cat_events", {ev(Json::array(), 5), ev({1, "Media"}, 7), ev("Comms", 3)}}},
       {{"Unknown", 5}, {"Media", 7}, {"Comms", 3}, {"All", 15}}},
      {Json{{"cat_events",
             {Json{{"duration", 4}}, ev({"A"}, "9"), Json(3), ev(true, 2), ev({"A"}, 1)}}},
       {{"Unknown", 2}, {"A", 1}, {"All", 3}}},
      {Json{{"duration", 0}, {"cat_events", Json::array()}}, {{"All", 0}}},
      {Json{{"cat_events", Json::array()}}, {{"All", 0}}},
      {Json::array(), {{"All", 0}}},
      {Json{{"duration", 12.5}}, {{"All", 12.5}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(category_map_from_result(c.result), c.expected) << c.result.dump();
  }
}

TEST(CategoryMapTest, Aggregations) {
  // The time of an entry is its own, without its subcategories. Both functions therefore add 60 +
  // 30 to get 90 for Work; all_levels also keeps the deeper entries and creates missing parents
  // such as "A > B". All is carried over and not added to.
  const CategoryMap full{{"Work > Programming", 60}, {"Work", 30}, {"All", 90}};
  EXPECT_EQ(top_level_totals(full), (CategoryMap{{"Work", 90}, {"All", 90}}));
  EXPECT_EQ(all_levels(full), (CategoryMap{{"Work > Programming", 60}, {"Work", 90}, {"All", 90}}));
  const CategoryMap deep{{"A > B > C", 10}, {"All", 10}};
  EXPECT_EQ(all_levels(deep),
            (CategoryMap{{"A > B > C", 10}, {"A > B", 10}, {"A", 10}, {"All", 10}}));
  EXPECT_EQ(top_level_totals(deep), (CategoryMap{{"A", 10}, {"All", 10}}));
}

TEST(CategoryTimeTest, QueriesTheLocalDayOnceAMinute) {
  CategoryTimeFixture f("Europe/Berlin");
  f.api.answer(Json{{"duration", 100}, {"cat_events", Json::array()}});
  auto first = f.source.query_category_time(std::nullopt, CategoryAggregation::kFull);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, (CategoryMap{{"All", 100}}));
  auto q = f.api.queries();
  ASSERT_EQ(q.size(), 1u);
  ASSERT_EQ(q[0].periods.size(), 1u);
  EXPECT_EQ(to_sys(q[0].periods[0].first), f.clock.local("2024-05-06 00:00:00"));
  EXPECT_EQ(to_sys(q[0].periods[0].second), f.clock.local("2024-05-07 00:00:00"));
  EXPECT_TRUE(q[0].text.ends_with(
      "\nduration = sum_durations(events);"
      "\ncat_events = sort_by_duration(merge_events_by_keys(events, [\"$category\"]));"
      "\nRETURN = {\"duration\": duration, \"cat_events\": cat_events};"));

  f.api.answer(Json{{"duration", 200}});
  f.clock.advance(59s);
  // Still the first answer, although another aggregation is asked for: what is kept is shared
  // between aggregations, and the 200 set above is not seen yet.
  EXPECT_EQ(f.source.query_category_time(std::nullopt, CategoryAggregation::kTopLevel)->at("All"),
            100);
  EXPECT_EQ(f.api.queries().size(), 1u);
  f.clock.advance(2s);  // 61 s after the first answer
  // The read at 59 s did not extend the life of the entry, which counts from the first answer.
  EXPECT_EQ(f.source.query_category_time(std::nullopt, CategoryAggregation::kFull)->at("All"), 200);
  EXPECT_EQ(f.api.queries().size(), 2u);
  // Another reference instant is an entry of its own.
  auto yesterday = to_instant(f.clock.local("2024-05-05 08:00:00"));
  EXPECT_TRUE(f.source.query_category_time(yesterday, CategoryAggregation::kFull).has_value());
  EXPECT_EQ(f.api.queries().size(), 3u);
  EXPECT_EQ(to_sys(f.api.queries()[2].periods[0].first), f.clock.local("2024-05-05 00:00:00"));
}

TEST(CategoryTimeTest, AnAnswerForNowNeverServesTheNextDay) {
  CategoryTimeFixture f("Europe/Berlin");
  f.clock.set_local("2024-05-06 23:59:30");
  f.api.answer(Json{{"duration", 5000}});
  EXPECT_EQ(f.source.query_category_time(std::nullopt, CategoryAggregation::kFull)->at("All"),
            5000);
  // The kept answer is 40 s old and would still be fresh by age. It belongs to the previous day,
  // though, so the 5000 seconds must not be reported as today's.
  f.clock.advance(40s);  // 00:00:10 of the next day, within the minute
  f.api.answer(Json{{"duration", 3}});
  EXPECT_EQ(f.source.query_category_time(std::nullopt, CategoryAggregation::kFull)->at("All"), 3);
  auto q = f.api.queries();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(to_sys(q[1].periods[0].first), f.clock.local("2024-05-07 00:00:00"));
}

TEST(CategoryTimeTest, AFailedQueryIsNotKept) {
  CategoryTimeFixture f;
  f.api.query_error_ = "down";
  EXPECT_FALSE(f.source.query_category_time(std::nullopt, CategoryAggregation::kFull));
  // The clock does not move between the two calls, so the second query shows that the error was
  // not stored.
  f.api.query_error_.reset();
  f.api.answer(Json{{"duration", 1}});
  EXPECT_TRUE(f.source.query_category_time(std::nullopt, CategoryAggregation::kFull));
  EXPECT_EQ(f.api.queries().size(), 2u);
}

TEST(ClassCacheTest, AMalformedSettingFallsBackAndIsNotAskedAgainFor300s) {
  CategoryTimeFixture f;
  // An object where a list of classes is expected. The text looked for below comes from the
  // built-in rules, so the fallback reaches the query.
  f.api.set_setting("classes", Json{{"name", "Work"}});
  f.api.answer(Json{{"duration", 1}});
  ASSERT_TRUE(f.source.query_category_time(std::nullopt, CategoryAggregation::kFull));
  EXPECT_NE(f.api.queries()[0].text.find("Google Docs|libreoffice|ReText"), std::string::npos);
  EXPECT_EQ(f.api.setting_requests("classes"), 1u);
  f.clock.advance(299s);
  EXPECT_EQ(f.source.classes().get_classes(), builtin_classes());
  EXPECT_EQ(f.api.setting_requests("classes"), 1u);
  f.api.set_setting(
      "classes",
      Json::array({{{"name", {"Deep", "Work"}}, {"rule", {{"type", "regex"}, {"regex", "vim"}}}}}));
  // Makes exactly 300 s since the request, which is already too old. The fallback was kept for as
  // long as a good answer would be.
  f.clock.advance(1s);
  auto classes = f.source.classes().get_classes();
  EXPECT_EQ(f.api.setting_requests("classes"), 2u);
  ASSERT_EQ(classes.size(), 1u);
  EXPECT_EQ(classes[0].first, (client::CategoryPath{"Deep", "Work"}));
  EXPECT_EQ(classes[0].second.regex, "vim");
}

TEST(ClassCacheTest, UnreachableOrUnsetSettingsGiveTheBuiltInClasses) {
  CategoryTimeFixture f;
  f.api.settings_fail_ = true;
  // fetch_server_classes reports a failure as an empty list; get_classes is the one that replaces
  // it with the built-in classes.
  EXPECT_TRUE(f.source.classes().fetch_server_classes().empty());
  EXPECT_EQ(f.source.classes().get_classes().size(), 13u);
  CategoryTimeFixture unset;
  EXPECT_EQ(unset.source.classes().get_classes(), builtin_classes());
}

TEST(ClassCacheTest, AlwaysActivePattern) {
  struct Case {
    std::optional<Json> value;  // nothing: the request fails
    std::optional<std::string> expected;
  };
  // Trimming covers Unicode spaces too, here U+3000 and U+00A0. A pattern of nothing but spaces
  // gives no value, as do a value that is no string and a failed request.
  const Case cases[] = {
      {Json(" \t\n\u3000 "), std::nullopt}, {Json("  zoom|meet\u00a0"), "zoom|meet"},
      {Json(nullptr), std::nullopt},        {Json(5), std::nullopt},
      {std::nullopt, std::nullopt},         {Json("x"), "x"},
  };
  for (const auto& c : cases) {
    FakeApi api;
    if (c.value) {
      api.set_setting("always_active_pattern", *c.value);
    } else {
      api.settings_fail_ = true;
    }
    EXPECT_EQ(fetch_always_active_pattern(api), c.expected);
  }
}

TEST(LocalDayBoundsTest, DaysOfNamedZones) {
  using namespace date;
  struct Case {
    const char* zone;
    year_month_day day;
    const char* start_utc;
    std::chrono::hours length;
  };
  // Berlin is two hours ahead of UTC in May, so its day starts at 22:00 UTC the evening before.
  // The day on which clocks go forward has 23 hours and the one on which they go back has 25. In
  // Santiago, midnight of 8 September does not exist; the day begins at 01:00 local time, which is
  // 04:00 UTC, and ends at 03:00 UTC the next day.
  const Case cases[] = {
      {"Europe/Berlin", 2024_y / May / 6, "2024-05-05 22:00:00", 24h},
      {"Europe/Berlin", 2024_y / March / 31, "2024-03-30 23:00:00", 23h},
      {"Europe/Berlin", 2024_y / October / 27, "2024-10-26 22:00:00", 25h},
      // Santiago moves from 00:00 to 01:00: the day starts at the change.
      {"America/Santiago", 2024_y / September / 8, "2024-09-08 04:00:00", 23h},
      {"America/Santiago", 2024_y / September / 7, "2024-09-07 04:00:00", 24h},
      {"UTC", 2024_y / February / 29, "2024-02-29 00:00:00", 24h},
  };
  for (const auto& c : cases) {
    auto bounds = local_day_bounds(locate_zone(c.zone), c.day);
    ASSERT_TRUE(bounds.has_value()) << c.zone;
    std::istringstream in(c.start_utc);
    sys_seconds start;
    in >> parse("%Y-%m-%d %H:%M:%S", start);
    EXPECT_EQ(to_sys(bounds->first), start) << c.zone << " " << c.day;
    EXPECT_EQ(to_sys(bounds->second) - to_sys(bounds->first), c.length) << c.zone << " " << c.day;
  }
  // The end of a day is the start of the next, and here that would fall in the year 10000, so
  // there are no bounds.
  EXPECT_FALSE(local_day_bounds(locate_zone("UTC"), 9999_y / December / 31).has_value());
}

}  // namespace
}  // namespace qx::notify

#include "platform/local_zone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/local_time.h"

namespace qx::platform {
namespace {

TEST(LocalZone, TzNamesAZoneElseTheSystemZone) {
  const auto* system = resolve_local_zone(std::nullopt);
  ASSERT_NE(system, nullptr);
  struct Case {
    std::optional<std::string_view> tz;
    std::string_view zone;  // empty: the system's zone
  } cases[] = {
      {"Europe/Paris", "Europe/Paris"},
      {":Asia/Tokyo", "Asia/Tokyo"},
      {"UTC", "UTC"},
      {"", ""},
      {":", ""},
      {"Not/AZone", ""},
      {"CET-1CEST,M3.5.0,M10.5.0/3", ""},  // a POSIX rule, not a tz name
  };
  for (const Case& c : cases) {
    const auto* zone = resolve_local_zone(c.tz);
    ASSERT_NE(zone, nullptr) << *c.tz;
    EXPECT_EQ(zone->name(), c.zone.empty() ? system->name() : std::string(c.zone)) << *c.tz;
  }
}

TEST(LocalZone, FormatsTheLocalWallClockInWholeSeconds) {
  using namespace std::chrono;
  const auto* paris = resolve_local_zone("Europe/Paris");
  ASSERT_NE(paris, nullptr);
  // 2024-07-01T10:00:00.750Z is noon in Paris (summer time).
  sys_time<milliseconds> t{seconds(1719828000) + milliseconds(750)};
  auto local = paris->to_local(t);
  EXPECT_EQ(date::format("%Y-%m-%d %H:%M:%S", time_point_cast<seconds>(local)),
            "2024-07-01 12:00:00");
  // The process-wide form gives the same shape of text, whatever the machine's zone.
  EXPECT_EQ(format_local_time(system_clock::now(), "%Y-%m-%d %H:%M:%S").size(), 19u);
}

}  // namespace
}  // namespace qx::platform

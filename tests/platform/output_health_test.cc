#include "platform/output_health.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qx::log {
namespace {

using namespace std::chrono_literals;

// One output through a failure that lasts 70 s: reported at once, tried once a second, reported
// again after a minute, and its return reported once with what it missed.
TEST(OutputHealth, FailureIsRetriedEverySecondAndReportedAtMostOnceAMinute) {
  const OutputHealth::Clock::time_point t0{1000s};
  struct Step {
    std::chrono::milliseconds at;
    bool tried;                 // should_try
    std::optional<bool> works;  // the outcome of the try: true worked, false failed
    const char* report;         // the line reported, "" for none
  } steps[] = {
      {0ms, true, true, ""},
      {10ms, true, false,
       "[log] cannot write the file (disk full); its records are skipped until "
       "it works again\n"},
      {500ms, false, std::nullopt, ""},
      {1009ms, false, std::nullopt, ""},
      {1010ms, true, false, ""},
      {30'000ms, true, false, ""},
      {60'009ms, true, false, ""},
      {60'010ms, false, std::nullopt, ""},
      {61'010ms, true, false,
       "[log] the file still fails (disk full); 8 records not written to it "
       "so far\n"},
      {70'000ms, true, true, "[log] the file works again; 8 records were not written to it\n"},
      {70'001ms, true, true, ""},
  };
  OutputHealth health;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    ASSERT_EQ(health.should_try(t0 + s.at), s.tried);
    if (!s.works) continue;
    std::optional<std::string> line =
        *s.works ? health.worked() : health.failed(t0 + s.at, "the file", "disk full");
    EXPECT_EQ(line.value_or(""), s.report);
    EXPECT_EQ(health.failing(), !*s.works);
  }
}

}  // namespace
}  // namespace qx::log

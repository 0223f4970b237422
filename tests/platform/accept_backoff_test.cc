/*
 * Feeds a scripted list of accept results to AcceptBackoff and checks the pause and the logging
 * decision for each failure. Times are passed in as arguments, so nothing sleeps.
 */
#include "platform/accept_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace qx::platform {
namespace {

using namespace std::chrono_literals;

TEST(AcceptBackoff, PausesGrowWhileFailingAndLogsAtMostOnceASecond) {
  struct Step {
    std::chrono::milliseconds at;  // since the start
    bool failed;                   // else an accept succeeded
    std::chrono::milliseconds pause = 0ms;
    bool log = false;
    uint64_t unlogged = 0;
  };
  // Pauses double from 50ms and stop at 1000ms. The failures at 50, 150, 350 and 750ms fall within
  // a second of the first log, so the log at 1550ms reports 4 unlogged ones.
  const std::vector<Step> steps = {
      {0ms, true, 50ms, true, 0},
      {50ms, true, 100ms, false},
      {150ms, true, 200ms, false},
      {350ms, true, 400ms, false},
      {750ms, true, 800ms, false},
      {1550ms, true, 1000ms, true, 4},
      {2550ms, true, 1000ms, true, 0},
      {2600ms, false},
      // A success starts the pauses over, not the count of the second.
      {2700ms, true, 50ms, false},
      {3550ms, true, 100ms, true, 1},
  };
  AcceptBackoff backoff;
  const auto start = AcceptBackoff::Clock::now();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    if (!step.failed) {
      backoff.succeeded();
      continue;
    }
    const auto failure = backoff.failed(start + step.at);
    EXPECT_EQ(failure.pause, step.pause);
    EXPECT_EQ(failure.log, step.log);
    if (step.log) {
      EXPECT_EQ(failure.unlogged, step.unlogged);
    }
  }
}

}  // namespace
}  // namespace qx::platform

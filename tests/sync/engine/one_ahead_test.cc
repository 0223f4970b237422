// The one-step-ahead runner of the copy: values come back in the order the steps were given,
// and a runner dropped with a step in flight lets that step finish before what it uses goes.
#include "sync/engine/one_ahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qx::sync::engine {
namespace {

TEST(OneAheadTest, EachWaitGivesTheValueOfTheStepStartedBeforeIt) {
  OneAhead<std::string> ahead;
  EXPECT_FALSE(ahead.wait().has_value());
  std::vector<std::string> got;
  for (const char* word : {"first", "second", "third"}) {
    ahead.start([word] { return std::string(word); });
    EXPECT_TRUE(ahead.in_flight());
    got.push_back(ahead.wait().value_or("none"));
    EXPECT_FALSE(ahead.in_flight());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_FALSE(ahead.wait().has_value());
}

TEST(OneAheadTest, DroppedWithAStepInFlightTheStepRunsToItsEnd) {
  std::vector<int> written;
  {
    OneAhead<bool> ahead;
    ahead.start([&written] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      written.push_back(1);
      return true;
    });
  }
  EXPECT_EQ(written, std::vector<int>{1});
}

}  // namespace
}  // namespace qx::sync::engine

#include "platform/alarm_set.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qx::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::unique_ptr<AlarmSet> make(size_t n) {
  auto set = AlarmSet::create(n);
  EXPECT_TRUE(set) << (set ? "" : set.error());
  return set ? std::move(*set) : nullptr;
}

// How long wait() took.
Clock::duration timed_wait(AlarmSet& set, std::optional<std::chrono::nanoseconds> timeout) {
  auto start = Clock::now();
  set.wait(timeout);
  return Clock::now() - start;
}

TEST(AlarmSet, AnArmedAlarmEndsTheWaitOnceAndADisarmedOneNever) {
  auto set = make(3);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 3u);
  set->arm(2, 30ms);
  EXPECT_GE(timed_wait(*set, std::nullopt), 25ms);
  // Gone off and seen: the next wait runs to its time-out.
  EXPECT_GE(timed_wait(*set, 50ms), 45ms);
  // Disarmed in time: it never goes off. Arming again replaces the earlier setting.
  set->arm(0, 20ms);
  set->disarm(0);
  set->arm(1, 10s);
  set->arm(1, 20ms);
  EXPECT_LT(timed_wait(*set, 5s), 4s);
  EXPECT_GE(timed_wait(*set, 100ms), 90ms);
}

TEST(AlarmSet, AnInterruptEndsTheWaitEvenWhenItCameFirst) {
  auto set = make(1);
  ASSERT_TRUE(set);
  set->interrupt();
  EXPECT_LT(timed_wait(*set, 10s), 5s);
  std::thread other([&] {
    std::this_thread::sleep_for(20ms);
    set->interrupt();
  });
  EXPECT_LT(timed_wait(*set, std::nullopt), 10s);
  other.join();
  // Seen once: nothing is left pending.
  EXPECT_GE(timed_wait(*set, 30ms), 25ms);
}

}  // namespace
}  // namespace qx::platform

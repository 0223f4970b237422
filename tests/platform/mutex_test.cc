#include "platform/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace qx {
namespace {

using namespace std::chrono_literals;

struct Shared {
  Mutex mu;
  CondVar cv;
  bool ready QX_GUARDED_BY(mu) = false;
  int after QX_GUARDED_BY(mu) = 0;
};

// Each wait returns once another thread has made its predicate true, and returns holding the
// mutex: the waiter's own lock releases it afterwards (a wait that let go of it too would make
// that a second unlock, which ThreadSanitizer reports).
TEST(CondVar, WaitsReturnHoldingTheMutexOnceThePredicateHolds) {
  using Wait = std::function<bool(Shared&)>;
  const std::vector<std::pair<std::string, Wait>> waits = {
      {"wait",
       [](Shared& s) QX_REQUIRES(s.mu) {
         s.cv.wait(s.mu, [&]() QX_REQUIRES(s.mu) { return s.ready; });
         return true;
       }},
      {"wait_for with a predicate",
       [](Shared& s) QX_REQUIRES(s.mu) {
         return s.cv.wait_for(s.mu, 1h, [&]() QX_REQUIRES(s.mu) { return s.ready; });
       }},
  };
  for (const auto& [name, wait] : waits) {
    SCOPED_TRACE(name);
    Shared s;
    bool woken = false;
    std::thread waiter([&] {
      MutexLock lock(s.mu);
      woken = wait(s);
      ++s.after;
    });
    {
      MutexLock lock(s.mu);
      s.ready = true;
    }
    s.cv.notify_all();
    waiter.join();
    EXPECT_TRUE(woken);
    MutexLock lock(s.mu);
    EXPECT_EQ(s.after, 1);
  }
}

TEST(CondVar, TimedWaitsGiveUpAndKeepTheMutex) {
  Shared s;
  {
    MutexLock lock(s.mu);
    EXPECT_FALSE(s.cv.wait_for(s.mu, 1ms, [&]() QX_REQUIRES(s.mu) { return s.ready; }));
    (void)s.cv.wait_for(s.mu, 1ms);  // a time-out, or a spurious wake-up: either way held
    ++s.after;
  }
  std::thread other([&] {
    MutexLock lock(s.mu);
    ++s.after;
  });
  other.join();
  MutexLock lock(s.mu);
  EXPECT_EQ(s.after, 2);
}

TEST(MutexLock, UnlockLetsOthersInUntilLockTakesItBack) {
  Shared s;
  MutexLock lock(s.mu);
  lock.unlock();
  std::thread other([&] {
    MutexLock inner(s.mu);
    ++s.after;
  });
  other.join();  // would never return if unlock() kept the mutex
  lock.lock();
  EXPECT_EQ(s.after, 1);
}

TEST(SharedLock, ReadersHoldTheMutexTogether) {
  SharedMutex mu;
  std::latch both_in(2);
  auto reader = [&] {
    SharedLock lock(mu);
    both_in.arrive_and_wait();  // never returns if one reader kept the other out
  };
  std::thread first(reader), second(reader);
  first.join();
  second.join();
  MutexLock writer(mu);  // the readers let go of it
}

}  // namespace
}  // namespace qx

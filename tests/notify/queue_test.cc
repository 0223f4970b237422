#include "notify/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace qx::notify {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

// Time that moves only when the worker sleeps or the test advances it.
class FakeClock final : public PacingClock {
 public:
  Time now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void sleep_until(Time when) override {
    std::lock_guard lock(mu_);
    if (when > now_) now_ = when;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  std::mutex mu_;
  Time now_{std::chrono::hours(1000)};
};

struct Shown {
  std::string title;
  Time at;
};

// Runs the worker on a thread; every display is recorded with the clock's time and reported
// on a channel, so the test waits for displays without polling.
class WorkerRun {
 public:
  explicit WorkerRun(bool fail_every_display = false) {
    thread_ = std::thread([this, fail_every_display] {
      notification_worker(queue, shutdown, clock, [&](const NotificationMessage& m) {
        shown.send({m.title, clock.now()});
        if (fail_every_display) return Result<void, std::string>(Err(std::string("refused")));
        return Result<void, std::string>();
      });
      ended = true;
    });
  }
  ~WorkerRun() {
    if (!thread_.joinable()) return;
    (void)shutdown.try_send({});  // full or closed: the worker has its stop already
    thread_.join();
  }

  void queue_title(const std::string& title) {
    ASSERT_TRUE(queue.send({NotificationKind::kExternal, title, "body", std::nullopt}));
  }
  Shown next() {
    auto r = shown.receive_for(10s);
    EXPECT_EQ(r.status, ReceiveStatus::kValue);
    return r.value.value_or(Shown{});
  }
  void finish() { thread_.join(); }

  FakeClock clock;
  NotificationQueue queue;
  ShutdownChannel shutdown{1};
  Channel<Shown> shown;
  std::atomic<bool> ended{false};

 private:
  std::thread thread_;
};

TEST(NotificationWorker, PacesABurstOneSecondApartAndShowsALateOneAtOnce) {
  WorkerRun run;
  const Time start = run.clock.now();
  for (const char* t : {"a", "b", "c"}) run.queue_title(t);
  Shown a = run.next(), b = run.next(), c = run.next();
  EXPECT_EQ(a.title, "a");
  EXPECT_EQ(b.title, "b");
  EXPECT_EQ(c.title, "c");
  EXPECT_EQ(a.at - start, 0s);
  EXPECT_EQ(b.at - start, 1s);
  EXPECT_EQ(c.at - start, 2s);
  run.clock.advance(5s);
  run.queue_title("d");
  EXPECT_EQ(run.next().at - start, 7s);
  // Half a second after a display the next waits for the rest of the second.
  run.clock.advance(500ms);
  run.queue_title("e");
  EXPECT_EQ(run.next().at - start, 8s);
}

TEST(NotificationWorker, StopsOnTheSignalWithoutShowingWhatWaits) {
  WorkerRun run;
  ASSERT_TRUE(run.shutdown.try_send({}));
  run.finish();
  EXPECT_TRUE(run.ended);
  run.queue_title("late");
  EXPECT_FALSE(run.shown.try_receive());
  EXPECT_EQ(run.queue.size(), 1u);
}

TEST(NotificationWorker, EndsWhenTheShutdownChannelOrTheQueueCloses) {
  {
    WorkerRun run;
    run.shutdown.close();
    run.finish();
    EXPECT_TRUE(run.ended);
  }
  {
    WorkerRun run;
    run.queue.close();
    run.finish();
    EXPECT_TRUE(run.ended);
  }
}

TEST(NotificationWorker, AFailedDisplayDoesNotStopTheWorker) {
  WorkerRun run(/*fail_every_display=*/true);
  run.queue_title("one");
  run.queue_title("two");
  EXPECT_EQ(run.next().title, "one");
  EXPECT_EQ(run.next().title, "two");
  EXPECT_FALSE(run.ended);
}

TEST(ShutdownChannel, HoldsOneSignal) {
  auto channel = make_shutdown_channel();
  EXPECT_TRUE(channel->try_send({}));
  EXPECT_FALSE(channel->try_send({}));
}

}  // namespace
}  // namespace qx::notify

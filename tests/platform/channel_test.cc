/*
 * Exercises Channel, a queue between threads that can be bounded and closed, and select(), which
 * waits on two channels at once. The tests cover order, close, time limits, stop tokens, blocking
 * when full and wake-ups. Threads that must be seen waiting are given a short sleep to get there,
 * and each is joined before its channel goes out of scope. Closing refuses new values, while those
 * already queued can still be taken.
 */
#include "platform/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace qx {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndDrainsAfterClose) {
  Channel<int> ch;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ch.send(i));
  ch.close();
  EXPECT_FALSE(ch.send(99));  // refused after close
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.receive(), i);
  std::deque<int> rest = ch.drain();
  EXPECT_EQ(rest, (std::deque<int>{3, 4}));
  EXPECT_EQ(ch.receive(), std::nullopt);
  // Closed and empty is reported at once; the hour is there to make a wrong wait obvious.
  EXPECT_EQ(ch.receive_for(1h).status, ReceiveStatus::kClosed);
}

TEST(Channel, MoveOnlyValues) {
  Channel<std::unique_ptr<int>> ch;
  ASSERT_TRUE(ch.send(std::make_unique<int>(7)));
  auto v = ch.receive();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 7);
}

TEST(Channel, TimeoutWithoutValue) {
  Channel<int> ch;
  EXPECT_EQ(ch.receive_for(1ms).status, ReceiveStatus::kTimeout);
  EXPECT_EQ(ch.receive_until(std::chrono::steady_clock::now() - 1s).status,
            ReceiveStatus::kTimeout);
  ASSERT_TRUE(ch.send(3));
  // A limit of zero still takes a value that is already queued.
  Received<int> r = ch.receive_for(0ms);
  EXPECT_EQ(r.status, ReceiveStatus::kValue);
  EXPECT_EQ(r.value, 3);
  // A limit too large to add to the clock waits without a limit instead of overflowing.
  ASSERT_TRUE(ch.send(4));
  EXPECT_EQ(ch.receive_for(std::chrono::steady_clock::duration::max()).value, 4);
}

TEST(Channel, CloseWakesWaitingReceiver) {
  Channel<int> ch;
  std::thread closer([&] {
    std::this_thread::sleep_for(10ms);
    ch.close();
  });
  EXPECT_EQ(ch.receive(), std::nullopt);
  closer.join();
}

TEST(Channel, StopTokenEndsWait) {
  Channel<int> ch;
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  EXPECT_EQ(ch.receive(stop.get_token()).status, ReceiveStatus::kStopped);
  stopper.join();
  ASSERT_TRUE(ch.send(1));
  // A stop request cannot be withdrawn, so a later wait needs a new source.
  std::stop_source fresh;
  EXPECT_EQ(ch.receive(fresh.get_token()).value, 1);
}

TEST(Channel, BoundedSendWaitsForRoomAndCloseReleasesIt) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.send(1));
  EXPECT_FALSE(ch.try_send(2));  // full
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.send(2));
    sent = true;
  });
  // Gives the sender time to block on the full channel. The flag must still be false, and taking
  // the first value is what lets the send finish.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.receive(), 1);
  sender.join();
  EXPECT_EQ(ch.receive(), 2);

  ASSERT_TRUE(ch.send(3));
  // The channel is full again, so this send waits until close() ends it, and it then has to report
  // failure because its value was not queued.
  std::thread blocked([&] { EXPECT_FALSE(ch.send(4)); });
  std::this_thread::sleep_for(10ms);
  ch.close();
  blocked.join();
}

TEST(Channel, ManyProducersManyConsumersLoseNothing) {
  Channel<int> ch(16);
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
  std::vector<std::thread> producers, consumers;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // The values of all producers together are 0 to 7999, each once, so the count and the sum
      // checked below would show a lost or a repeated value.
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.send(p * kPerProducer + i));
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      while (auto v = ch.receive()) {
        sum += *v;
        ++count;
      }
    });
  }
  for (auto& t : producers) t.join();
  // Closing comes after the producers have ended, or their sends would be refused, and before the
  // consumers are joined, since they leave their loops only when receive() gives no value.
  ch.close();
  for (auto& t : consumers) t.join();
  constexpr long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(Channel, SendTellsWhetherAReceiverWasAsleep) {
  Channel<int> ch;
  // Starts as true so that the send has to write false itself.
  bool woke = true;
  ASSERT_TRUE(ch.send(1, woke));
  EXPECT_FALSE(woke);  // nobody waits
  EXPECT_EQ(ch.receive(), 1);
  // Each wait of the receiver, by every kind of receive, is seen by a send. The receiver takes
  // values until -1; a send that finds it not yet asleep just queues one more.
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    std::thread receiver([&] {
      std::stop_source stop;
      for (;;) {
        std::optional<int> v;
        if (kind == 0) v = ch.receive();
        if (kind == 1) v = ch.receive_for(1h).value;
        if (kind == 2) v = ch.receive(stop.get_token()).value;
        if (!v || *v == -1) return;
      }
    });
    woke = false;
    // A send may come before the receiver has gone to sleep, so it is tried up to 500 times, 10ms
    // apart, until one reports a sleeping receiver.
    for (int i = 0; i < 500 && !woke; ++i) {
      std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(ch.send(i, woke));
    }
    EXPECT_TRUE(woke);
    ASSERT_TRUE(ch.send(-1));
    receiver.join();
  }
}

TEST(Channel, PollReadyReportsAValueOrTheCloseWithinItsLimit) {
  Channel<int> ch;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ch.poll_ready(2ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2ms);
  EXPECT_FALSE(ch.poll_ready(0ns));
  std::thread sender([&] {
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ch.send(3));
  });
  EXPECT_TRUE(ch.poll_ready(1h));  // returns as the value comes
  sender.join();
  // Polling does not take the value: it is reported a second time and is still there for
  // receive().
  EXPECT_TRUE(ch.poll_ready(0ns));
  EXPECT_EQ(ch.receive(), 3);
  EXPECT_FALSE(ch.poll_ready(0ns));
  ch.close();
  // A closed channel counts as ready, since a receive on it would not wait.
  EXPECT_TRUE(ch.poll_ready(0ns));
}

TEST(ChannelSelect, TakesWhicheverIsReadyOrClosed) {
  Channel<int> a;
  Channel<std::string> b;
  ASSERT_TRUE(b.send("x"));
  auto first = select(a, b);
  EXPECT_EQ(first.index, 1);
  EXPECT_EQ(first.second.value, "x");
  ASSERT_TRUE(a.send(1));
  ASSERT_TRUE(b.send("y"));
  auto both = select(a, b);  // both ready: the first is taken
  EXPECT_EQ(both.index, 0);
  EXPECT_EQ(both.first.value, 1);
  a.close();
  // A closed channel is a result of its own: the first one wins although the second still holds
  // "y".
  auto closed = select(a, b);
  EXPECT_EQ(closed.index, 0);
  EXPECT_EQ(closed.first.status, ReceiveStatus::kClosed);
}

TEST(ChannelSelect, WakesOnASendToEitherChannel) {
  for (int which : {0, 1}) {
    Channel<int> a;
    Channel<int> b(1);
    std::atomic<bool> done{false};
    Selected<int, int> got;
    std::thread waiter([&] {
      got = select(a, b);
      done = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done.load());
    ASSERT_TRUE(which == 0 ? a.send(7) : b.try_send(7));
    // The join also makes it correct to read got here, which the waiter wrote without a lock.
    waiter.join();
    EXPECT_EQ(got.index, which);
    EXPECT_EQ(which == 0 ? got.first.value : got.second.value, 7);
    // The selection left no registration behind: later sends only queue.
    ASSERT_TRUE(a.send(8));
    EXPECT_EQ(a.try_receive(), 8);
  }
}

TEST(ChannelSelect, ManySendersNoLostWakeUp) {
  Channel<int> a;
  Channel<int> b;
  constexpr int kEach = 2000;
  std::thread p1([&] {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(a.send(i));
  });
  std::thread p2([&] {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(b.send(i));
  });
  int received = 0;
  while (received < 2 * kEach) {
    auto s = select(a, b);
    // Neither channel is closed, so each selection has to bring a value. A lost wake-up would show
    // as a test that hangs in select().
    ASSERT_EQ(s.index == 0 ? s.first.status : s.second.status, ReceiveStatus::kValue);
    ++received;
  }
  p1.join();
  p2.join();
}

}  // namespace
}  // namespace qx
